// One MPEG video stream of a container through the stream pass, in a thread of its own: the
// demuxer's packet payloads go in, and each packet's share of the output comes back.
//
// The pass sees the concatenated payloads as one elementary stream, so its output is what qvslim
// gives for the demuxed stream. Packet boundaries of the MPEG video parser lie on start codes; the
// pass reports (consumed, produced) at every start-code prefix, which maps the end of each input
// packet to a position in the output. A boundary between start codes (a damaged picture start
// code in a packet-based format) maps to its own byte where the pass copied the bytes around it
// unchanged, else to the next start code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loop/closed_loop.h"
#include "pool/work_pool.h"
#include "state/state.h"

namespace qvslim {

class VideoWorker {
 public:
  // Starts the pass at factor fact_x (clamped as qvslim clamps it), in the quality mode (-Q) with
  // `quality`, whose slices run on `threads` threads of the worker's own (the same output for
  // any number); false when its buffers cannot be allocated.
  bool start(float fact_x, int byte_stuff, bool quality = false, int threads = 1);
  // Queues the payload of the next packet; blocks while more than kQueueLimit bytes wait unread.
  void push(const uint8_t* data, size_t n);
  // No more input: the pass reads to the end and finishes.
  void end_input();
  // Ends the input and waits for the thread (harmless when it was never started).
  void stop();

  // The output bytes of the next packet in order, whose payload ended at input offset `end` (the
  // sum of all pushed payloads up to it). False when they are not known yet; with wait set, waits
  // for them instead (only safe once the input is complete or ended). With marks set, the
  // (consumed, produced) marks passed on the way are appended to it, also when it returns false.
  struct Mark {
    uint64_t consumed;
    uint64_t produced;
  };
  bool take(uint64_t end, std::string* out, bool wait, std::vector<Mark>* marks = nullptr);

  // Consumed and produced byte counts of a finished pass (after stop()).
  uint64_t bytes_in() const { return pushed_; }
  uint64_t bytes_out() const { return handed_; }
  // The quality mode's Y PSNR of the output against the input (after stop(); no frames without
  // the closed loop).
  // The closed loop's record of each picture (after stop()); none in the default mode.
  std::vector<PictureStat> picture_stats() const {
    return loop_ != nullptr ? loop_->picture_stats(pushed_, handed_) : std::vector<PictureStat>{};
  }
  ClosedLoop::Psnr psnr_y() const {
    return loop_ != nullptr ? loop_->psnr_y() : ClosedLoop::Psnr{};
  }

  ~VideoWorker() { stop(); }

 private:
  static ssize_t read_hook(State& s, uint8_t* p, size_t n);
  static bool write_hook(State& s, const uint8_t* p, size_t n);
  static void mark_hook(State& s, uint64_t consumed, uint64_t produced);
  void run(int byte_stuff);
  void publish(const uint8_t* p, size_t n);  // with m_ held

  static constexpr size_t kQueueLimit = 8u << 20;

  std::unique_ptr<State> s_;
  std::unique_ptr<WorkPool> pool_;  // the quality mode's threads, when more than one
  std::unique_ptr<ClosedLoop> loop_;
  std::thread thread_;
  std::vector<Mark> local_marks_;  // the pass thread's own, published with the output
  size_t pending_handed_ = 0;      // bytes at the pass's owbuf already handed over

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;  // payloads not yet read by the pass
  size_t in_front_used_ = 0;             // bytes of in_.front() already read
  size_t in_queued_ = 0;                 // unread bytes in in_
  bool in_end_ = false;
  bool done_ = false;
  std::deque<Mark> marks_;  // published marks, in order
  Mark passed_ = {0, 0};    // the last mark that take() passed (the start before the first)
  std::string out_;         // output not yet taken, from offset out_base_
  size_t out_used_ = 0;     // bytes at the front of out_ already taken
  uint64_t out_base_ = 0;   // output offset of out_[out_used_]
  uint64_t pushed_ = 0;
  uint64_t handed_ = 0;
};

}  // namespace qvslim
