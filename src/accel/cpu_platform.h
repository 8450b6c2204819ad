// The processor's own answers to the CPU probe, behind one replaceable record so that tests can
// stand in for any processor.
#pragma once

#include <cstdint>

namespace qvslim {

// The four registers CPUID returns for one leaf.
struct CpuidRegs {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

struct CpuPlatform {
  // True when bit 21 (ID) of the flags register can be toggled, i.e. CPUID exists.
  bool (*can_toggle_id)();
  // CPUID for one leaf (sub-leaf 0); only called when can_toggle_id() is true.
  CpuidRegs (*cpuid)(uint32_t leaf);
};

// The real processor: x86-64 asks the hardware; other architectures have no CPUID.
const CpuPlatform& native_cpu_platform();

// The platform the probe asks (the native one unless a test installed another).
const CpuPlatform& cpu_platform();

// Installs a stand-in processor; nullptr goes back to the native one. The record must outlive its
// use.
void set_cpu_platform(const CpuPlatform* platform);

}  // namespace qvslim
