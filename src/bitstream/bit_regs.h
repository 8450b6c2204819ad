// A local copy of the bit reader and writer registers (and the slice error count) for the hot
// block loops. Stores into the output and into block lists are byte stores, which the compiler
// must assume may alias any field of the state record; kept in a local the registers stay in
// machine registers. Load before the loop, store back before anything else uses the state.
#pragma once

#include <cstdint>

#include "state/state.h"

namespace qvslim {

struct BitRegs {
  uint32_t inbitbuf;
  int32_t inbitcnt;
  uint8_t* cbuf;
  const uint8_t* inlimit;
  int32_t inphantom;
  uint32_t outbitbuf;
  int32_t outbitcnt;
  uint8_t* wbuf;
  uint8_t* outlimit;
  int32_t outoverflow;
  int32_t sliceError;
};

inline BitRegs load_regs(const State& s) {
  return BitRegs{s.inbitbuf,  s.inbitcnt, s.cbuf,     s.inlimit,     s.inphantom, s.outbitbuf,
                 s.outbitcnt, s.wbuf,     s.outlimit, s.outoverflow, s.sliceError};
}

inline void store_regs(State& s, const BitRegs& r) {
  s.inbitbuf = r.inbitbuf;
  s.inbitcnt = r.inbitcnt;
  s.cbuf = r.cbuf;
  s.inphantom = r.inphantom;
  s.outbitbuf = r.outbitbuf;
  s.outbitcnt = r.outbitcnt;
  s.wbuf = r.wbuf;
  s.outoverflow = r.outoverflow;
  s.sliceError = r.sliceError;
}

}  // namespace qvslim
