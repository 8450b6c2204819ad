#include "run/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qvslim {

namespace {

void print_duration(char* buf, size_t n, double seconds) {
  const long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  std::snprintf(buf, n, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

Progress::Progress(bool on)
    : on_(on && ::isatty(2)), start_(std::chrono::steady_clock::now()), last_(start_) {}

void Progress::begin_pass(int pass, int expected, int64_t total) {
  read_before_ += read_;
  read_ = 0;
  pass_ = pass;
  expected_ = std::max(expected, pass);
  total_ = total;
}

void Progress::update(int64_t read, uint64_t done_in, uint64_t done_out) {
  read_ = read;
  if (!on_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  // The share of the whole run: the passes before this one were as long as this one.
  const double pass_share = total_ > 0 ? std::min(1.0, double(read) / double(total_)) : 0;
  const double share = (pass_ - 1 + pass_share) / expected_;
  char spent[32], left[32] = "?";
  print_duration(spent, sizeof spent, elapsed);
  if (share > 0) print_duration(left, sizeof left, elapsed / share - elapsed);
  const double ratio = done_out > 0 ? double(done_in) / double(done_out) : 0;
  const double speed = double(read_before_ + read) / 1e6 / (elapsed > 0 ? elapsed : 1);
  if (expected_ > 1) {
    std::fprintf(stderr,
                 "\r[qvshrink] pass %d of about %d, %5.1f%% done, %.1f MB/s, %s elapsed, %s left, "
                 "ratio %.3f ",
                 pass_, expected_, share * 100, speed, spent, left, ratio);
  } else {
    std::fprintf(stderr, "\r[qvshrink] %5.1f%% read, %.1f MB/s, %s elapsed, %s left, ratio %.3f ",
                 share * 100, speed, spent, left, ratio);
  }
  drawn_ = true;
}

void Progress::finish() {
  if (drawn_) std::fprintf(stderr, "\r\033[K");
  drawn_ = false;
}

}  // namespace qvslim
