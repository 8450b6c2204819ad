// A stand-in processor for the CPU probe: installs itself as the platform while it lives and
// forgets the probe's cached flag word on the way in and out.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>

#include "accel/cpu_features.h"
#include "accel/cpu_platform.h"

namespace qvslim::testing {

class StandInCpu {
 public:
  // has_cpuid false: the ID flag does not toggle. Otherwise leaf 0 reports max_std and the 12
  // vendor characters; leaf 0x80000000 reports max_ext.
  StandInCpu(bool has_cpuid, const char* vendor, uint32_t max_std, uint32_t max_ext) {
    has_cpuid_ = has_cpuid;
    leaves_.clear();
    probes_ = 0;
    CpuidRegs l0;
    l0.eax = max_std;
    std::memcpy(&l0.ebx, vendor, 4);
    std::memcpy(&l0.edx, vendor + 4, 4);
    std::memcpy(&l0.ecx, vendor + 8, 4);
    leaves_[0] = l0;
    leaves_[0x80000000u].eax = max_ext;
    set_cpu_platform(&kPlatform);
    ac_mmflag_reset();
  }
  ~StandInCpu() {
    set_cpu_platform(nullptr);
    ac_mmflag_reset();
  }
  StandInCpu(const StandInCpu&) = delete;
  StandInCpu& operator=(const StandInCpu&) = delete;

  void set_leaf1(uint32_t ecx, uint32_t edx) {
    leaves_[1].ecx = ecx;
    leaves_[1].edx = edx;
  }
  void set_ext_edx(uint32_t edx) { leaves_[0x80000001u].edx = edx; }
  // Times the probe asked whether CPUID exists (once per mm_support call).
  int probes() const { return probes_; }

 private:
  static bool can_toggle_id() {
    ++probes_;
    return has_cpuid_;
  }
  static CpuidRegs cpuid(uint32_t leaf) {
    auto it = leaves_.find(leaf);
    return it == leaves_.end() ? CpuidRegs{} : it->second;
  }

  static inline bool has_cpuid_ = false;
  static inline std::map<uint32_t, CpuidRegs> leaves_;
  static inline int probes_ = 0;
  static constexpr CpuPlatform kPlatform = {can_toggle_id, cpuid};
};

}  // namespace qvslim::testing
