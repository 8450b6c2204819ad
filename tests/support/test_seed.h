// The seed of the randomised tests: --gtest_random_seed=N when it is given, else a fixed one, so
// that every run can be replayed. Printed once per process, and named in a failure's trace.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace qvslim {

inline uint32_t test_seed() {
  const int flag = GTEST_FLAG_GET(random_seed);
  const uint32_t seed = flag != 0 ? static_cast<uint32_t>(flag) : 20170103u;
  static bool printed = false;
  if (!printed) {
    std::printf("random seed %u (--gtest_random_seed=N gives another)\n", seed);
    printed = true;
  }
  return seed;
}

inline std::string seed_trace(uint32_t seed) {
  return "seed " + std::to_string(seed) +
         " (replay with --gtest_random_seed=" + std::to_string(seed) + ")";
}

}  // namespace qvslim
