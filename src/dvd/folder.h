// qvshrink's folder mode: a DVD-Video folder in, a complete DVD-Video folder out, its title VOBs
// shrunk as VOB-to-VOB passes (dvd/vob_pass.h) and every sector address of the IFOs rewritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dvd/title_plan.h"

namespace qvslim {

// --audio and --subtitles: the streams kept, by number (from 1, as lsdvd lists them) or language
// code ("en"), or none; not given, all.
struct StreamList {
  bool given = false;
  bool none = false;
  std::vector<int> numbers;
  std::vector<std::string> langs;
};

// Reads "1,3", "en,fr" (mixed too) or "none"; numbers from 1 to max. False for anything else.
bool parse_stream_list(const std::string& text, int max, StreamList* list);

struct FolderOptions {
  std::string input;   // VIDEO_TS, or the folder holding it
  std::string output;  // the folder to make; VIDEO_TS goes inside it
  float factor = 1.25f;
  uint64_t target = 0;  // -s: bytes of the whole folder, 0 for none
  bool quiet = false;
  bool quality = false;  // -Q
  bool dry_run = false;  // -n: say what a run would do, and write nothing
  StreamList audio, subtitles;
  bool main_feature = false;  // a disc of the main title alone (dvd/main_title.h)
  TitleChoice titles;         // --title-factor, --extras, --still, --menus
  // When set, the output is written into this folder (VIDEO_TS and AUDIO_TS inside it), which the
  // caller made, guards against signals and renames or removes; `output` then only names it in
  // messages.
  std::string work;
  std::string shown_input;  // the input as messages name it, when not `input` (an ISO image)
};

// Whether the input names a folder (then shrink_main hands over to shrink_folder).
bool is_folder(const std::string& input);

// Sizes by disc name for -s: "dvd5" (4,700,372,992 bytes) and "dvd9" (8,543,666,176 bytes).
bool parse_disc_size(const char* name, uint64_t* size);

// Whether the disc is rewritten even where it fits a target: streams or titles are left out, or
// titles or menus get factors or stills of their own.
bool rewritten(const FolderOptions& o);

// Runs folder mode; returns the exit status (0, 1 with a message said, or 2 for a title that
// --title-factor or --still names and the disc lacks, or --main-feature leaves out).
int shrink_folder(const FolderOptions& o);

// Whether `output` can take a new folder or image: nothing has the name, or it is an empty folder
// (*empty set then). False with a message in *error.
bool output_is_free(const std::string& output, bool* empty, std::string* error);

// Gives the finished folder `made` the name `output`, without replacing what took the name during
// the run (an empty folder when *empty was set by output_is_free). 0, or 1 with a message said.
int rename_output(const std::string& made, const std::string& output, bool empty);

// Whether the folder that would hold `output` lies in the folder `input` (or is it), symbolic
// links resolved.
bool output_inside(const std::string& input, const std::string& output);

// The folder holding `path` ("." for a bare name).
std::string parent_of(const std::string& path);

}  // namespace qvslim
