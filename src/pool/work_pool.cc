#include "pool/work_pool.h"

#include <system_error>

namespace qvslim {

namespace {

// Polls before sleeping: the quality mode's batches come tens of microseconds apart, and a sleeping
// thread takes about as long to wake. 4000 pauses are some tens to two hundred microseconds,
// by processor; measured against 1000 and 20000 on the 60 s benchmark stream with 8 threads.
constexpr int kSpins = 4000;

}  // namespace

WorkPool::WorkPool(int threads) {
  for (int k = 1; k < threads; ++k) {
    try {
      helpers_.emplace_back([this, k] { help(k); });
    } catch (const std::system_error&) {
      break;
    }
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard<std::mutex> l(m_);
    closing_ = true;
  }
  start_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void WorkPool::work(int worker) {
  std::unique_lock<std::mutex> l(m_);
  ++running_;
  while (next_ < jobs_) {
    const int i = next_++;
    const std::function<void(int, int)>& job = *job_;
    l.unlock();
    job(i, worker);
    l.lock();
  }
  if (--running_ == 0) done_.notify_all();
}

void WorkPool::help(int worker) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    l.unlock();
    for (int k = 0; k < kSpins && batch_.load(std::memory_order_relaxed) == seen; ++k)
      spin_pause(k);
    l.lock();
    start_.wait(l, [&] { return closing_ || batch_ != seen; });
    if (closing_) return;
    seen = batch_;
    l.unlock();
    work(worker);
    l.lock();
  }
}

void WorkPool::run(int n, const std::function<void(int, int)>& job) {
  if (helpers_.empty() || n <= 1) {
    for (int i = 0; i < n; ++i) job(i, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_);
    job_ = &job;
    jobs_ = n;
    next_ = 0;
    ++batch_;
  }
  start_.notify_all();
  work(0);
  // Every job is handed out once the caller leaves work(); wait for those still running. A helper
  // that wakes late finds no job left and leaves at once.
  for (int k = 0; k < kSpins && running_.load(std::memory_order_relaxed) != 0; ++k) spin_pause(k);
  std::unique_lock<std::mutex> l(m_);
  done_.wait(l, [&] { return running_ == 0; });
  job_ = nullptr;
}

int default_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace qvslim
