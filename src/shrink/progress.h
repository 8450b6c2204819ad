// The self-updating progress line of qvshrink on standard error.
#pragma once

#include <chrono>
#include <cstdint>

namespace qvslim {

class Progress {
 public:
  // Shown only when on is set and standard error is a terminal; total is the input size (<= 0
  // when unknown).
  Progress(bool on, int64_t total);
  // Input read so far, and the payload bytes of the packets written so far before and after;
  // redraws at most a few times a second.
  void update(int64_t read, uint64_t done_in, uint64_t done_out);
  // Clears the line.
  void finish();

 private:
  bool on_;
  bool drawn_ = false;
  int64_t total_;
  std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace qvslim
