// The self-updating progress line of qvshrink on standard error, over all passes of a run.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvslim {

class Progress {
 public:
  // Shown only when on is set and standard error is a terminal.
  explicit Progress(bool on);
  // A pass begins over an input of total bytes (<= 0 when unknown): its number from 1, and the
  // passes the run is expected to take (1 for a single pass), which the time left counts on.
  void begin_pass(int pass, int expected, int64_t total);
  // Input read so far in this pass, and the payload bytes of the packets it wrote so far before
  // and after; redraws at most a few times a second.
  void update(int64_t read, uint64_t done_in, uint64_t done_out);
  // Clears the line (before any other message, and at the end).
  void finish();

 private:
  bool on_;
  bool drawn_ = false;
  int pass_ = 1, expected_ = 1;
  int64_t total_ = 0;
  int64_t read_before_ = 0;  // input read by the passes before this one
  int64_t read_ = 0;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace qvslim
