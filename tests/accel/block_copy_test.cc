#include "accel/block_copy.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accel/stand_in_cpu.h"

namespace qvslim {
namespace {

// Source bytes that end exactly at an inaccessible page, so that a copy reading one byte too far
// faults instead of passing unnoticed (the copies are assembly, out of AddressSanitizer's view).
class GuardedSource {
 public:
  explicit GuardedSource(size_t capacity) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    data_bytes_ = (capacity + page - 1) / page * page;
    map_bytes_ = data_bytes_ + page;
    void* p =
        ::mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<uint8_t*>(p);
    ::mprotect(base_ + data_bytes_, page, PROT_NONE);
    std::mt19937 rng(20240611);
    for (size_t i = 0; i < data_bytes_; ++i) base_[i] = static_cast<uint8_t>(rng());
  }
  ~GuardedSource() {
    if (base_ != nullptr) ::munmap(base_, map_bytes_);
  }
  bool ok() const { return base_ != nullptr; }
  // `bytes` source bytes ending at the guard page.
  const uint8_t* tail(size_t bytes) const { return base_ + data_bytes_ - bytes; }

 private:
  uint8_t* base_ = nullptr;
  size_t data_bytes_ = 0;
  size_t map_bytes_ = 0;
};

struct CopyCase {
  const char* name;
  CopyFn copy;
};

class AcceleratedCopy : public ::testing::TestWithParam<CopyCase> {};

// Every size from 0 to 200, and sizes around the MMX chunk (4032), the SSE chunk (8192) and the
// SSE streaming threshold (65600 after alignment, so up to 7 more before it), for every
// destination misalignment, with the source misalignment varying too. The destination sits between
// guard bytes that must come through unchanged.
TEST_P(AcceleratedCopy, MatchesMemcpyAtEverySizeAndAlignment) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  for (size_t n : {4031, 4032, 4033, 4095, 4096, 4097, 8191, 8192, 8193, 10000, 65535, 65536})
    sizes.push_back(n);
  for (size_t n = 65599; n <= 65610; ++n) sizes.push_back(n);
  for (size_t n : {65663, 65664, 65665, 131072 + 4093, 1000003}) sizes.push_back(n);

  constexpr size_t kGuard = 64;
  constexpr uint8_t kGuardByte = 0xA5;
  GuardedSource source(sizes.back() + 8);
  ASSERT_TRUE(source.ok());
  const auto is_guard = [](uint8_t b) { return b == kGuardByte; };

  for (size_t n : sizes) {
    std::vector<uint8_t> out(kGuard + 8 + 8 + n + kGuard, kGuardByte);
    for (size_t dmis = 0; dmis < 8; ++dmis) {
      // Once ending at the guard page, once a few bytes before it with another source alignment.
      for (size_t unread : {size_t{0}, 1 + (n + dmis) % 7}) {
        const uint8_t* src = source.tail(n + unread);
        // Aligned base of the destination, then dmis bytes on.
        uint8_t* base = out.data() + kGuard;
        base += (8 - reinterpret_cast<uintptr_t>(base) % 8) % 8;
        uint8_t* dst = base + dmis;
        std::fill(out.begin(), out.end(), kGuardByte);

        void* r = GetParam().copy(dst, src, n);

        SCOPED_TRACE("bytes " + std::to_string(n) + ", dest +" + std::to_string(dmis) +
                     ", source " + std::to_string(unread) + " before the guard page");
        ASSERT_EQ(r, dst);
        ASSERT_EQ(std::memcmp(dst, src, n), 0);
        ASSERT_TRUE(std::all_of(out.data(), dst, is_guard)) << "written before dest";
        ASSERT_TRUE(std::all_of(dst + n, out.data() + out.size(), is_guard)) << "written after";
      }
    }
  }
}

// The copies leave the MMX state: floating-point arithmetic right after them is exact.
TEST_P(AcceleratedCopy, FloatingPointWorksAfterwards) {
  std::vector<uint8_t> a(70000, 7), b(70000);
  for (size_t n : {100, 70000}) {
    GetParam().copy(b.data(), a.data(), n);
    volatile long double x = 1.0L;
    x = x / 3.0L * 3.0L + 0.5L;
    EXPECT_EQ(static_cast<double>(x), 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, AcceleratedCopy,
                         ::testing::Values(CopyCase{"mmx", ac_memcpy_mmx},
                                           CopyCase{"sse", ac_memcpy_sse}),
                         [](const auto& info) { return std::string(info.param.name); });

class QvMemcpyInit : public ::testing::Test {
 protected:
  void TearDown() override { qv_memcpy = std::memcpy; }
};

TEST_F(QvMemcpyInit, ChoosesFromTheFlagWord) {
  const CopyFn libc = std::memcpy;
  struct Case {
    int flags;
    CopyFn copy;
    const char* method;
  };
  const Case cases[] = {
      {0x045, ac_memcpy_sse, "sse"},  // conditional moves and SSE
      {0x044, ac_memcpy_sse, "sse"},  // ... with no MMX bit at all
      {0x3FF, ac_memcpy_sse, "sse"},
      {0x048, ac_memcpy_mmx, "mmx"},  // SSE without conditional
                                      // moves falls to MMX
      {0x00D, ac_memcpy_mmx, "mmx"},
      {0x041, libc, "libc"},  // SSE without conditional moves, no
                              // MMX
      {0x005, libc, "libc"},
      {0x001, libc, "libc"},
      {0x000, libc, "libc"},
  };
  for (const Case& c : cases) {
    qv_memcpy = nullptr;
    ::testing::internal::CaptureStderr();
    qv_memcpy_init(1, c.flags);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("qv_memcpy: using ") + c.method + " for memcpy\n")
        << "flags " << c.flags;
    EXPECT_EQ(qv_memcpy, c.copy) << "flags " << c.flags;

    qv_memcpy = nullptr;
    ::testing::internal::CaptureStderr();
    qv_memcpy_init(0, c.flags);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "flags " << c.flags;
    EXPECT_EQ(qv_memcpy, c.copy) << "flags " << c.flags;
  }
}

TEST_F(QvMemcpyInit, SwitchesBackToMemcpy) {
  const CopyFn libc = std::memcpy;
  qv_memcpy_init(0, 0x045);
  ASSERT_EQ(qv_memcpy, ac_memcpy_sse);
  qv_memcpy_init(0, 0x001);
  EXPECT_EQ(qv_memcpy, libc);
}

TEST_F(QvMemcpyInit, MinusOneProbesTheProcessor) {
  const CopyFn libc = std::memcpy;
  struct Case {
    bool has_cpuid;
    uint32_t edx1;
    CopyFn copy;
  };
  const Case cases[] = {
      {false, 0, libc},
      {true, 1u << 23, ac_memcpy_mmx},
      {true, (1u << 15) | (1u << 23) | (1u << 25), ac_memcpy_sse},
  };
  for (const Case& c : cases) {
    testing::StandInCpu cpu(c.has_cpuid, "GenuineIntel", 1, 0);
    cpu.set_leaf1(0, c.edx1);
    ::testing::internal::CaptureStderr();
    qv_memcpy_init(0, -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(qv_memcpy, c.copy) << "edx " << c.edx1;
    EXPECT_EQ(cpu.probes(), 1);
  }
}

}  // namespace
}  // namespace qvslim
