#include "run/video_worker.h"

#include <algorithm>
#include <cstring>

#include "driver/stream_buffers.h"
#include "driver/stream_pass.h"
#include "loop/closed_loop.h"
#include "quant/rate_control.h"

namespace qvslim {

bool VideoWorker::start(float fact_x, int byte_stuff, bool quality, int threads) {
  s_ = std::make_unique<State>();
  State& s = *s_;
  s.fact_x = std::clamp(fact_x, kMinFactor, kMaxFactor);
  if (quality) {
    loop_ = std::make_unique<ClosedLoop>();
    if (threads > 1) pool_ = std::make_unique<WorkPool>(std::min(threads, kMaxThreads));
    if (!loop_->open(s.fact_x, pool_.get())) return false;
    s.loop = loop_.get();
  }
  s.read_hook = read_hook;
  s.write_hook = write_hook;
  s.mark_hook = mark_hook;
  s.hook_data = this;
  if (!open_buffers(s)) return false;
  thread_ = std::thread([this, byte_stuff] { run(byte_stuff); });
  return true;
}

void VideoWorker::run(int byte_stuff) {
  stream_pass(*s_, byte_stuff);  // the hooks neither fail nor report errors
  close_buffers(*s_);
  if (loop_ != nullptr) loop_->finish();  // the last frame counts in psnr_y()
  std::lock_guard<std::mutex> l(m_);
  done_ = true;
  cv_.notify_all();
}

void VideoWorker::push(const uint8_t* data, size_t n) {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return in_queued_ <= kQueueLimit || done_; });
  in_.emplace_back(data, data + n);
  in_queued_ += n;
  pushed_ += n;
  cv_.notify_all();
}

void VideoWorker::end_input() {
  std::lock_guard<std::mutex> l(m_);
  in_end_ = true;
  cv_.notify_all();
}

void VideoWorker::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    in_end_ = true;
    in_.clear();
    in_queued_ = 0;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void VideoWorker::publish(const uint8_t* p, size_t n) {
  out_.append(reinterpret_cast<const char*>(p), n);
  handed_ += n;
  marks_.insert(marks_.end(), local_marks_.begin(), local_marks_.end());
  local_marks_.clear();
}

ssize_t VideoWorker::read_hook(State& s, uint8_t* p, size_t n) {
  VideoWorker& w = *static_cast<VideoWorker*>(s.hook_data);
  std::unique_lock<std::mutex> l(w.m_);
  if (w.in_.empty() && !w.in_end_) {
    // Before waiting for more input, hand over the output produced so far, or the front end could
    // wait for it forever. Bytes below wbuf are final whenever the pass asks for input (a slice
    // is only ever rewritten above wbuf), so they are copied without touching the pass's state.
    const size_t pending = static_cast<size_t>(s.wbuf - s.owbuf);
    w.publish(s.owbuf + w.pending_handed_, pending - w.pending_handed_);
    w.pending_handed_ = pending;
    w.cv_.notify_all();
    w.cv_.wait(l, [&w] { return !w.in_.empty() || w.in_end_; });
  }
  size_t got = 0;
  while (got < n && !w.in_.empty()) {
    const std::vector<uint8_t>& front = w.in_.front();
    const size_t k = std::min(n - got, front.size() - w.in_front_used_);
    std::memcpy(p + got, front.data() + w.in_front_used_, k);
    got += k;
    w.in_front_used_ += k;
    if (w.in_front_used_ == front.size()) {
      w.in_.pop_front();
      w.in_front_used_ = 0;
    }
  }
  w.in_queued_ -= got;
  w.cv_.notify_all();
  return static_cast<ssize_t>(got);
}

bool VideoWorker::write_hook(State& s, const uint8_t* p, size_t n) {
  VideoWorker& w = *static_cast<VideoWorker*>(s.hook_data);
  std::lock_guard<std::mutex> l(w.m_);
  w.publish(p + w.pending_handed_, n - w.pending_handed_);
  w.pending_handed_ = 0;
  w.cv_.notify_all();
  return true;
}

void VideoWorker::mark_hook(State& s, uint64_t consumed, uint64_t produced) {
  static_cast<VideoWorker*>(s.hook_data)->local_marks_.push_back({consumed, produced});
}

bool VideoWorker::take(uint64_t end, std::string* out, bool wait, std::vector<Mark>* marks) {
  std::unique_lock<std::mutex> l(m_);
  Mark next;
  for (;;) {
    while (!marks_.empty() && marks_.front().consumed < end) {
      if (marks != nullptr) marks->push_back(marks_.front());
      passed_ = marks_.front();
      marks_.pop_front();
    }
    if (!marks_.empty()) {
      next = marks_.front();
      break;
    }
    if (done_) {
      next = {pushed_, handed_};
      break;
    }
    if (!wait) return false;
    cv_.wait(l);
  }
  uint64_t stop = next.produced;
  // A packet that ends between start codes (its picture start code damaged) ends at the same
  // byte of the output where the pass copied those bytes as they were, as the decoder of a
  // packet-based format met them in the input.
  if (next.consumed > end && end > passed_.consumed &&
      next.produced - passed_.produced == next.consumed - passed_.consumed &&
      passed_.produced + (end - passed_.consumed) >= out_base_)
    stop = passed_.produced + (end - passed_.consumed);
  const size_t n = static_cast<size_t>(stop - out_base_);
  out->assign(out_, out_used_, n);
  out_used_ += n;
  out_base_ = stop;
  if (out_used_ > (1u << 20) && out_used_ * 2 > out_.size()) {
    out_.erase(0, out_used_);
    out_used_ = 0;
  }
  return true;
}

}  // namespace qvslim
