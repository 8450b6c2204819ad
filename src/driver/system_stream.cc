#include "driver/system_stream.h"

namespace qvslim {

namespace {

// Sync bytes (0x47) at offset, offset + stride, ... as far as n bytes and five packets reach; at
// least two are needed, so one stray 0x47 is no transport stream.
bool transport_sync(const uint8_t* p, size_t n, size_t offset, size_t stride) {
  int seen = 0;
  for (size_t at = offset; at < n && seen < 5; at += stride, ++seen) {
    if (p[at] != 0x47) return false;
  }
  return seen >= 2;
}

}  // namespace

const char* system_stream_kind(const uint8_t* p, size_t n) {
  // Zero bytes may precede the first start code (stuffing, ISO/IEC 13818-2, 5.2.3).
  size_t z = 0;
  while (z < n && p[z] == 0) ++z;
  if (z >= 2 && z + 1 < n && p[z] == 1) {
    const uint8_t id = p[z + 1];
    if (id < 0xB9) return nullptr;  // a video start code comes first
    // ISO/IEC 13818-1, 2.5.3: pack start, system header and end code; 0xBC on are stream ids.
    return id <= 0xBB ? "an MPEG program stream" : "a stream of PES packets";
  }
  if (transport_sync(p, n, 0, 188)) return "an MPEG transport stream";
  if (transport_sync(p, n, 4, 192)) return "an M2TS transport stream";
  return nullptr;
}

}  // namespace qvslim
