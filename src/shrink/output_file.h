// Where qvshrink's output goes. A regular file (or a name that does not exist yet) is written to a
// temporary file beside it and renamed over it only when everything was written, so no partial
// output ever carries its name; symbolic links are followed to that file. Anything else (standard
// output, a device, a FIFO, a terminal) is written in place and never replaced.
#pragma once

#include <cstdint>
#include <string>

namespace qvslim {

class OutputFile {
 public:
  // Opens "-" (standard output) or the file name. An existing regular file is refused unless
  // overwrite is set. False with a message in *error.
  bool open(const std::string& name, bool overwrite, std::string* error);
  int fd() const { return fd_; }
  // True for a temporary file beside a regular file: seekable, and written again by rewind().
  bool replaces() const { return !temp_.empty(); }
  // Empties the temporary file for another attempt; false with a message in *error.
  bool rewind(std::string* error);
  // Writes the bytes of the file `input` from the current position; false with a message.
  bool copy_from(const std::string& input, uint64_t* bytes, std::string* error);
  // Everything was written: renames the temporary file to the output's name; false with a
  // message. Without overwrite, a file that took the name during the run is not replaced.
  bool commit(std::string* error);
  // Removes the temporary file (the output name is left as it was); called on every failure.
  void discard();

  ~OutputFile() { discard(); }

 private:
  std::string name_;    // as given
  std::string target_;  // the regular file to replace (symbolic links resolved)
  std::string temp_;    // our temporary file beside it
  int fd_ = -1;
  bool overwrite_ = false;
};

}  // namespace qvslim
