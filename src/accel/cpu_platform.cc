#include "accel/cpu_platform.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qvslim {

namespace {

#if defined(__x86_64__)

bool native_can_toggle_id() {
  uint64_t before, after;
  // pushfq/popfq use the stack below %rsp, which may be the red zone of the enclosing function:
  // step over its 128 bytes first. lea leaves the flags alone.
  asm volatile(
      "lea -128(%%rsp), %%rsp\n\t"
      "pushfq\n\t"
      "popq %0\n\t"
      "movq %0, %1\n\t"
      "xorq $0x200000, %1\n\t"
      "pushq %1\n\t"
      "popfq\n\t"
      "pushfq\n\t"
      "popq %1\n\t"
      "pushq %0\n\t"
      "popfq\n\t"
      "lea 128(%%rsp), %%rsp"
      : "=&r"(before), "=&r"(after)
      :
      : "cc", "memory");
  return ((before ^ after) & 0x200000) != 0;
}

CpuidRegs native_cpuid(uint32_t leaf) {
  CpuidRegs r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

#else

bool native_can_toggle_id() {
  return false;
}
CpuidRegs native_cpuid(uint32_t) {
  return {};
}

#endif

constexpr CpuPlatform kNative = {native_can_toggle_id, native_cpuid};
const CpuPlatform* current = &kNative;

}  // namespace

const CpuPlatform& native_cpu_platform() {
  return kNative;
}

const CpuPlatform& cpu_platform() {
  return *current;
}

void set_cpu_platform(const CpuPlatform* platform) {
  current = platform != nullptr ? platform : &kNative;
}

}  // namespace qvslim
