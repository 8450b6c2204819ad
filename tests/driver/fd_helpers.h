// Descriptors for in-process tests of the buffers and the stream pass: memory files, and a pipe fed
// by a thread that writes a few bytes at a time with pauses.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "driver/stream_buffers.h"
#include "driver/stream_pass.h"
#include "state/state.h"

namespace qvslim {

// A memory file holding data, positioned at its start.
inline int memory_file(std::string_view data = {}) {
  const int fd = ::memfd_create("qvslim-test", MFD_CLOEXEC);
  for (size_t done = 0; done < data.size();) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Everything in a file, from its start.
inline std::string fd_contents(int fd) {
  std::string out;
  char buf[65536];
  ssize_t r;
  for (off_t at = 0; (r = ::pread(fd, buf, sizeof buf, at)) > 0; at += r) out.append(buf, r);
  return out;
}

// The read end of a pipe into which a thread writes data in pieces of `piece` bytes (0: all at
// once), pausing `pause_us` after each, then closes it.
class PipeFeeder {
 public:
  PipeFeeder(std::string data, size_t piece, int pause_us) : data_(std::move(data)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    read_fd_ = p[0];
    thread_ = std::thread([this, w = p[1], piece, pause_us] {
      for (size_t done = 0; done < data_.size();) {
        size_t len = data_.size() - done;
        if (piece > 0 && len > piece) len = piece;
        const ssize_t n = ::write(w, data_.data() + done, len);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
      }
      ::close(w);
    });
  }
  ~PipeFeeder() {
    if (read_fd_ >= 0) ::close(read_fd_);  // first, so that a blocked writer gives up
    if (thread_.joinable()) thread_.join();
  }
  PipeFeeder(const PipeFeeder&) = delete;
  PipeFeeder& operator=(const PipeFeeder&) = delete;
  int fd() const { return read_fd_; }

 private:
  std::string data_;
  int read_fd_ = -1;
  std::thread thread_;
};

// The write end of a pipe that a thread drains, reading at most `piece` bytes at a time and pausing
// `pause_us` after each read; finish() closes the write end and returns all that was read.
class PipeDrain {
 public:
  PipeDrain(size_t piece, int pause_us) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    write_fd_ = p[1];
    thread_ = std::thread([this, r = p[0], piece, pause_us] {
      std::string buf(piece, '\0');
      ssize_t n;
      while ((n = ::read(r, buf.data(), piece)) > 0) {
        got_.append(buf.data(), static_cast<size_t>(n));
        if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
      }
      ::close(r);
    });
  }
  ~PipeDrain() { finish(); }
  PipeDrain(const PipeDrain&) = delete;
  PipeDrain& operator=(const PipeDrain&) = delete;
  int fd() const { return write_fd_; }
  const std::string& finish() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
    if (thread_.joinable()) thread_.join();
    return got_;
  }

 private:
  std::string got_;
  int write_fd_ = -1;
  std::thread thread_;
};

// Runs the whole stream pass in-process from in_fd; returns its status and what it wrote.
// `factor` is fact_x; the byte counters start at `consumed_before` and `produced_before`, as if
// that much input had been read and output written before the stream began.
struct PassResult {
  int status = -1;
  std::string out;
};
inline PassResult run_stream_pass(int in_fd, int byte_stuff, float factor = 1.25f,
                                  uint64_t consumed_before = 0, uint64_t produced_before = 0) {
  PassResult r;
  static State s;
  s = State{};
  s.ifd = in_fd;
  s.ofd = memory_file();
  s.fact_x = factor;
  if (!open_buffers(s)) return r;
  s.inbytecnt = consumed_before;
  s.outbytecnt = produced_before;
  r.status = stream_pass(s, byte_stuff);
  close_buffers(s);
  r.out = fd_contents(s.ofd);
  ::close(s.ofd);
  return r;
}

}  // namespace qvslim
