#include "shrink/timestamps.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace qvslim {

namespace {

constexpr int64_t kFarUs = static_cast<int64_t>(WildTimestamps::kFar * 1e6);
constexpr int64_t kWaitUs = static_cast<int64_t>(WildTimestamps::kWait * 1e6);

// Sums of damaged values stay in range (they are compared, never written as they are).
int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN + 1;
  return r;
}

bool near(int64_t a, int64_t b) {
  return (a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b)
                : static_cast<uint64_t>(b) - static_cast<uint64_t>(a)) <=
         static_cast<uint64_t>(kFarUs);
}

}  // namespace

WildTimestamps::WildTimestamps(std::vector<TimeBase> time_bases)
    : tb_(std::move(time_bases)), course_(tb_.size()) {}

int64_t WildTimestamps::micros(int stream, int64_t ticks) const {
  const TimeBase& t = tb_[stream];
  if (t.den <= 0) return ticks;
  constexpr __int128 kLimit = int64_t{1} << 62;
  const __int128 us = static_cast<__int128>(ticks) * t.num * 1000000 / t.den;
  return static_cast<int64_t>(std::clamp(us, -kLimit, kLimit));
}

bool WildTimestamps::near_other_clock(int stream, int64_t us) const {
  for (size_t j = 0; j < course_.size(); ++j) {
    if (static_cast<int>(j) != stream && course_[j].known &&
        near(micros(static_cast<int>(j), course_[j].dts), us))
      return true;
  }
  return false;
}

void WildTimestamps::take(const Stamp& s) {
  if (s.dts == kNoTimestamp) return;
  Course& c = course_[s.stream];
  c.known = true;
  c.dts = s.dts;
  c.duration = s.duration > 0 ? s.duration : 0;
}

// A packet with no value in doubt: decided at once unless its dts is far from its stream's course
// and from every other stream's clock.
void WildTimestamps::examine(const Stamp& s) {
  const Course& c = course_[s.stream];
  if (s.dts != kNoTimestamp && c.known && c.duration > 0 && s.duration == c.duration &&
      s.dts == add(c.dts, 2 * c.duration)) {
    // One frame ahead of its course: the demuxer gives a frame whose first bytes end a PES packet
    // the timestamp of the next PES packet, which belongs to the frame after it. Decided by the
    // stream's next packet: it repeats the value when that was so.
    doubt_ = s.stream;
    ahead_ = s.dts;
    wait_until_us_ = add(micros(s.stream, s.dts), kWaitUs);
    return;
  }
  if (s.dts != kNoTimestamp && c.known) {
    const int64_t us = micros(s.stream, s.dts);
    const int64_t next = micros(s.stream, add(c.dts, c.duration));
    if (!near(us, next) && !near_other_clock(s.stream, us)) {
      doubt_ = s.stream;
      run_last_us_ = us;
      run_us_ = micros(s.stream, s.duration > 0 ? s.duration : 0);
      old_next_us_ = next;
      int64_t clock = next;
      bool first = true;
      for (size_t j = 0; j < course_.size(); ++j) {
        if (static_cast<int>(j) == s.stream || !course_[j].known) continue;
        const int64_t t = micros(static_cast<int>(j), course_[j].dts);
        clock = first ? t : std::max(clock, t);
        first = false;
      }
      wait_until_us_ = add(clock, kWaitUs);
      return;
    }
  }
  take(s);
  decided_ = q_.size();
}

void WildTimestamps::push(const Stamp& s) {
  if (s.stream < 0 || static_cast<size_t>(s.stream) >= tb_.size()) {
    q_.push_back(s);
    if (doubt_ < 0) decided_ = q_.size();
    return;
  }
  q_.push_back(s);
  if (doubt_ < 0) {
    examine(s);
    return;
  }
  const int64_t us = s.dts == kNoTimestamp ? 0 : micros(s.stream, s.dts);
  if (s.stream == doubt_ && ahead_ != kNoTimestamp) {
    q_.pop_back();
    resolve(s.dts == ahead_, s.dts);
    q_.push_back(s);
    examine(s);
    return;
  }
  if (s.stream == doubt_) {
    if (s.dts != kNoTimestamp &&
        (near(us, add(old_next_us_, run_us_)) || near_other_clock(doubt_, us))) {
      // Back on the old course: the held values of this stream were wild.
      q_.pop_back();
      resolve(true, s.dts);
      q_.push_back(s);
      examine(s);
      return;
    }
    if (s.dts != kNoTimestamp) run_last_us_ = us;
    run_us_ = add(run_us_, micros(s.stream, s.duration > 0 ? s.duration : 0));
    // One stream alone on its new course for this long is no single wild value.
    if (run_us_ > kWaitUs) resolve(false, kNoTimestamp);
  } else if (s.dts != kNoTimestamp) {
    take(s);
    if (ahead_ == kNoTimestamp && near(us, run_last_us_)) {
      resolve(false, kNoTimestamp);  // another stream follows: a real discontinuity
    } else if (us > wait_until_us_) {
      resolve(false, kNoTimestamp);  // nothing decided it while the other streams ran on
    }
  }
  if (doubt_ >= 0 && q_.size() - decided_ > kMaxHeld) resolve(false, kNoTimestamp);
}

// Ends the doubt. Kept: the doubtful stream's course follows its held values. Wild: they
// are replaced by the course (each dts the last plus its duration, kept below next_dts, the
// stream's next value on its old course), pts moved with them.
void WildTimestamps::resolve(bool wild, int64_t next_dts) {
  size_t run = 0;
  for (size_t i = decided_; i < q_.size(); ++i) {
    if (q_[i].stream == doubt_ && q_[i].dts != kNoTimestamp) ++run;
  }
  for (size_t i = decided_; i < q_.size(); ++i) {
    Stamp& s = q_[i];
    if (s.stream != doubt_ || s.dts == kNoTimestamp) continue;
    if (wild) {
      const Course& c = course_[s.stream];
      int64_t dts = add(c.dts, c.duration);
      if (next_dts != kNoTimestamp) dts = std::min(dts, add(next_dts, -static_cast<int64_t>(run)));
      --run;
      if (s.pts != kNoTimestamp) {
        int64_t delay;  // pts after dts, as the packet had it
        if (__builtin_sub_overflow(s.pts, s.dts, &delay)) delay = 0;
        s.pts = add(dts, delay);
      }
      s.dts = dts;
      ++mended_;
    }
    take(s);
  }
  decided_ = q_.size();
  doubt_ = -1;
  ahead_ = kNoTimestamp;
}

void WildTimestamps::end() {
  if (doubt_ >= 0) resolve(false, kNoTimestamp);
}

Stamp WildTimestamps::pop() {
  Stamp s = q_.front();
  q_.pop_front();
  --decided_;
  return s;
}

DecodeTimes::DecodeTimes(std::vector<bool> pictures) : st_(pictures.size()) {
  for (size_t i = 0; i < pictures.size(); ++i) st_[i].pictures = pictures[i];
}

void DecodeTimes::push(const Stamp& s) {
  const bool checked =
      s.stream >= 0 && static_cast<size_t>(s.stream) < st_.size() && st_[s.stream].pictures;
  q_.push_back({s, !checked});
  if (checked) {
    Stream& t = st_[s.stream];
    t.held.push_back(front_ + q_.size() - 1);
    if (s.pts != kNoTimestamp) {
      const size_t from = t.seen.size() > kRecent ? t.seen.size() - kRecent : 0;
      t.depth.push_back(
          static_cast<int>(std::count_if(t.seen.begin() + static_cast<long>(from), t.seen.end(),
                                         [&](int64_t p) { return p > s.pts; })));
      if (t.depth.size() > kRecent) t.depth.pop_front();
      t.seen.push_back(s.pts);
      // What a decision still reads: the held packets' pts and kRecent before them.
      if (t.seen.size() > kRecent + kAhead + 1) t.seen.pop_front();
    }
    if (t.held.size() > kAhead) decide(t);
  }
  while (q_.size() > kMaxHeld && !q_.front().decided) decide(st_[q_.front().s.stream]);
}

void DecodeTimes::end() {
  for (Stream& t : st_) {
    while (!t.held.empty()) decide(t);
  }
}

Stamp DecodeTimes::pop() {
  Stamp s = q_.front().s;
  q_.pop_front();
  ++front_;
  return s;
}

// The (R+1)-th latest of the stream's pts up to its oldest held packet, where `later` held
// packets with a pts come after it; kNoTimestamp when there are too few.
int64_t DecodeTimes::reordered(const Stream& t, size_t later) const {
  if (t.depth.empty() || later >= t.seen.size()) return kNoTimestamp;
  const size_t depth = static_cast<size_t>(*std::max_element(t.depth.begin(), t.depth.end()));
  const size_t end = t.seen.size() - later;
  const size_t from = end > kRecent ? end - kRecent : 0;
  if (end - from < depth + 1) return kNoTimestamp;
  std::vector<int64_t> v(t.seen.begin() + static_cast<long>(from),
                         t.seen.begin() + static_cast<long>(end));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(depth), v.end(), std::greater<>());
  return v[depth];
}

void DecodeTimes::decide(Stream& t) {
  Held& h = q_[t.held.front() - front_];
  t.held.pop_front();
  h.decided = true;
  Stamp& s = h.s;
  if (s.dts == kNoTimestamp) return;
  // Latest: its pts and every later pts (each later packet's dts lies between); `room` keeps a
  // tick between the decode times of the packets before each of them.
  int64_t latest = s.pts != kNoTimestamp ? s.pts : INT64_MAX, room = latest;
  size_t later = 0, n = 0;
  for (const uint64_t at : t.held) {
    const Stamp& next = q_[at - front_].s;
    ++n;
    if (next.pts == kNoTimestamp) continue;
    ++later;
    latest = std::min(latest, next.pts);
    room = std::min(room, add(next.pts, -static_cast<int64_t>(n)));
  }
  const int64_t earliest = t.last_dts != kNoTimestamp ? t.last_dts : INT64_MIN;
  if (s.dts < earliest || s.dts > latest) {
    const int64_t lo = earliest == INT64_MIN ? INT64_MIN : add(earliest, 1);
    int64_t dts = s.pts != kNoTimestamp ? reordered(t, later) : kNoTimestamp;
    if (dts == kNoTimestamp) dts = lo != INT64_MIN ? lo : room;
    dts = std::clamp(dts, lo, std::max(lo, room));
    if (dts != s.dts) ++mended_;
    s.dts = dts;
  }
  t.last_dts = s.dts;
}

}  // namespace qvslim
