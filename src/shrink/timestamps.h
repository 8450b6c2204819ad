// Wild timestamps of a demuxed file: one packet whose dts lies far from its own stream's course and
// from every other stream's clock, while the stream returns to its course after it (a damaged PTS
// field, a flipped bit); or one frame ahead of its course with the stream's next packet repeating
// it (libavformat's parser gives a frame whose first bytes end one PES packet the timestamp of the
// next, which belongs to the frame after it). Such a value is replaced by the one its stream's
// course gives; everything else, real discontinuities included (all streams jump together), keeps
// its timestamps.
//
// Plain integers in the streams' time bases, no FFmpeg: the remuxer feeds every packet in demux
// order and writes them in the same order once they are decided.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qvslim {

constexpr int64_t kNoTimestamp = INT64_MIN;  // AV_NOPTS_VALUE

struct Stamp {
  int stream = 0;  // index into the time bases
  int64_t pts = kNoTimestamp;
  int64_t dts = kNoTimestamp;
  int64_t duration = 0;  // 0 when unknown
};

struct TimeBase {
  int num = 1;
  int den = 90000;
};

class WildTimestamps {
 public:
  // How far (in seconds) a dts must lie from its stream's course and from the other streams'
  // clocks to be in doubt, and how far the other streams may run on before a doubtful value that
  // nothing has decided is kept as it is.
  static constexpr double kFar = 3.0;
  static constexpr double kWait = 10.0;
  // The most packets held for one decision (a bound on memory whatever the streams do).
  static constexpr size_t kMaxHeld = 20000;

  explicit WildTimestamps(std::vector<TimeBase> time_bases);

  // The next packet in demux order.
  void push(const Stamp& s);
  // No more packets: a pending decision keeps the values as they are.
  void end();
  // True when the oldest packet not yet popped is decided.
  bool ready() const { return decided_ > 0; }
  // The oldest packet, with the timestamps to write; only when ready().
  Stamp pop();
  // Packets whose timestamps were replaced so far.
  uint64_t mended() const { return mended_; }

 private:
  struct Course {
    bool known = false;
    int64_t dts = 0;       // last dts, in the stream's ticks
    int64_t duration = 0;  // of that packet
  };
  int64_t micros(int stream, int64_t ticks) const;
  bool near_other_clock(int stream, int64_t us) const;
  void take(const Stamp& s);  // updates the stream's course
  void examine(const Stamp& s);
  void resolve(bool wild, int64_t next_dts);

  std::vector<TimeBase> tb_;
  std::vector<Course> course_;
  std::deque<Stamp> q_;
  size_t decided_ = 0;  // packets at the front of q_ that are decided
  uint64_t mended_ = 0;

  // The value in doubt: q_[decided_] is its first packet, of stream doubt_.
  int doubt_ = -1;
  int64_t run_last_us_ = 0;       // dts of the doubtful stream's latest held packet
  int64_t run_us_ = 0;            // durations of its held packets
  int64_t old_next_us_ = 0;       // where its course would have been at the doubtful packet
  int64_t wait_until_us_ = 0;     // the other streams' clock at which it is kept undecided
  int64_t ahead_ = kNoTimestamp;  // a value in doubt one frame ahead: its dts
};

// The decode times of pictures, made consistent with their presentation times, which stay as they
// are. Matroska stores only pts; libavformat derives the dts from the pictures' coding types, so
// a picture whose header is damaged gets its pts as dts, out of order, and the mending a muxer
// needs would then move the pts of the pictures after it. A program or transport stream's dts
// where its PES header had none (B pictures) are derived the same way. A picture's dts is kept
// where it is no earlier than its stream's last one and no later than its own pts or the pts of
// the stream's next kAhead packets; otherwise it becomes what the reorder of the pts gives (the
// (R+1)-th latest pts so far, R the stream's reorder depth, as libavformat derives it where no
// picture is damaged), held within those bounds. A missing dts stays missing.
//
// Plain integers, no FFmpeg, fed in demux order like WildTimestamps and written in the same order.
class DecodeTimes {
 public:
  static constexpr size_t kAhead = 16;      // later packets of its stream seen before a decision
  static constexpr size_t kRecent = 32;     // latest pts of a stream that give its reorder
  static constexpr size_t kMaxHeld = 4000;  // packets held at most, whatever the streams do

  // pictures[i]: stream i is video, whose dts are checked; every other packet passes as it is.
  explicit DecodeTimes(std::vector<bool> pictures);

  void push(const Stamp& s);
  // No more packets: every held one is decided.
  void end();
  bool ready() const { return !q_.empty() && q_.front().decided; }
  Stamp pop();
  // Packets whose dts were replaced so far.
  uint64_t mended() const { return mended_; }

 private:
  struct Held {
    Stamp s;
    bool decided = false;
  };
  struct Stream {
    bool pictures = false;
    int64_t last_dts = kNoTimestamp;  // of its latest decided packet that has one
    std::deque<uint64_t> held;        // positions of its undecided packets, oldest first
    std::deque<int64_t> seen;         // pts of its latest packets, held ones included
    std::deque<int> depth;            // of its latest packets: earlier pts in `seen` above theirs
  };
  void decide(Stream& t);  // its oldest undecided packet
  int64_t reordered(const Stream& t, size_t later) const;

  std::vector<Stream> st_;
  std::deque<Held> q_;
  uint64_t front_ = 0;  // position of q_.front() since the first packet
  uint64_t mended_ = 0;
};

}  // namespace qvslim
