// A fixed set of threads that runs the jobs of one batch and returns when all are done. Owned by
// the caller of the stream pass (qvslim's main, qvshrink's video worker); its threads end with it,
// so none outlives the run. Jobs never depend on which thread runs them: any thread count gives
// the same results.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvslim {

class WorkPool {
 public:
  // `threads` workers in all, the caller's thread one of them (at least 1). Where a thread cannot
  // be started the pool runs with the ones it has.
  explicit WorkPool(int threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Workers, the caller's thread included.
  int threads() const { return static_cast<int>(helpers_.size()) + 1; }

  // Runs job(i, worker) for every i in [0, n) on the workers (worker 0 is the caller's thread,
  // the others 1 .. threads() - 1) and returns when all have returned. One batch at a time.
  void run(int n, const std::function<void(int job, int worker)>& job);

 private:
  void help(int worker);
  void work(int worker);

  std::vector<std::thread> helpers_;
  std::mutex m_;
  std::condition_variable start_, done_;
  const std::function<void(int, int)>* job_ = nullptr;
  std::atomic<uint64_t> batch_{0};  // number of the latest batch (also read unlocked, to spin)
  int jobs_ = 0;                    // jobs of the batch
  int next_ = 0;                    // next job to hand out
  std::atomic<int> running_{0};     // workers inside the batch (also read unlocked, to spin)
  bool closing_ = false;
};

// Step k (0, 1, ...) of a wait that polls: a processor pause (x86 PAUSE), and every 64th step the
// rest of the time slice given up, so that on a busy machine the thread waited for gets to run
// (measured on the 60 s benchmark stream with 8 threads at a load of twice the cores: half the wall
// time and a third less CPU than pauses alone; the same on two threads).
inline void spin_pause(int k) {
  if (k % 64 == 63) {
    std::this_thread::yield();
    return;
  }
#if defined(__SSE2__)
  _mm_pause();
#endif
}

// Most threads a pool is given (more cores than this are not put to work).
inline constexpr int kMaxThreads = 64;

// The default thread count: the machine's cores (1 when unknown).
int default_threads();

}  // namespace qvslim
