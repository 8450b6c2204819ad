#include "shrink/progress.h"

#include <unistd.h>

#include <cstdio>

namespace qvslim {

namespace {

void print_duration(char* buf, size_t n, double seconds) {
  const long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  std::snprintf(buf, n, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace

Progress::Progress(bool on, int64_t total)
    : on_(on && ::isatty(2)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

void Progress::update(int64_t read, uint64_t done_in, uint64_t done_out) {
  if (!on_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::milliseconds(250)) return;
  last_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double share = total_ > 0 ? static_cast<double>(read) / static_cast<double>(total_) : 0;
  char spent[32], left[32] = "?";
  print_duration(spent, sizeof spent, elapsed);
  if (share > 0) print_duration(left, sizeof left, elapsed / share - elapsed);
  const double ratio = done_out > 0 ? double(done_in) / double(done_out) : 0;
  std::fprintf(stderr, "\r[qvshrink] %5.1f%% read, %.1f MB/s, %s elapsed, %s left, ratio %.3f ",
               share * 100, static_cast<double>(read) / 1e6 / (elapsed > 0 ? elapsed : 1), spent,
               left, ratio);
  drawn_ = true;
}

void Progress::finish() {
  if (drawn_) std::fprintf(stderr, "\r\033[K");
  drawn_ = false;
}

}  // namespace qvslim
