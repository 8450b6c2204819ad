// The pool behind the quality mode's threads: every job of every batch runs once, on a worker
// number in range, and run() returns only when all have returned, for batches of any size one
// after another (a lost wake-up hangs here; ThreadSanitizer sees a missing order).
#include "pool/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace qvslim {
namespace {

TEST(WorkPool, EveryJobOnceBatchAfterBatch) {
  for (const int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    WorkPool pool(threads);
    EXPECT_GE(pool.threads(), 1);
    EXPECT_LE(pool.threads(), threads);
    for (int batch = 0; batch < 300; ++batch) {
      const int n = batch % 40;  // empty and one-job batches too
      std::vector<int> runs(static_cast<size_t>(n), 0);
      std::atomic<int> bad_worker{0};
      pool.run(n, [&](int job, int worker) {
        ++runs[static_cast<size_t>(job)];
        if (worker < 0 || worker >= pool.threads()) ++bad_worker;
      });
      for (int k = 0; k < n; ++k) ASSERT_EQ(runs[static_cast<size_t>(k)], 1) << "job " << k;
      ASSERT_EQ(bad_worker.load(), 0);
    }
  }
}

}  // namespace
}  // namespace qvslim
