#include "shrink/pack_times.h"

#include <algorithm>

namespace qvslim {

namespace {

constexpr uint64_t kClock = uint64_t{1} << 33;

uint64_t moved(uint64_t v, int64_t ticks) {
  return (v + static_cast<uint64_t>(ticks % static_cast<int64_t>(kClock)) + kClock) & (kClock - 1);
}

// PTS or DTS: '001x' v[32..30] 1, v[29..15] 1, v[14..0] 1 (2.4.3.7).
void shift_pes_time(uint8_t* b, int64_t ticks) {
  uint64_t v = uint64_t(b[0] >> 1 & 7) << 30 | uint64_t(b[1]) << 22 | uint64_t(b[2] >> 1) << 15 |
               uint64_t(b[3]) << 7 | uint64_t(b[4] >> 1);
  v = moved(v, ticks);
  b[0] = static_cast<uint8_t>((b[0] & 0xF1) | (v >> 30 & 7) << 1);
  b[1] = static_cast<uint8_t>(v >> 22);
  b[2] = static_cast<uint8_t>((v >> 15 & 0x7F) << 1 | 1);
  b[3] = static_cast<uint8_t>(v >> 7);
  b[4] = static_cast<uint8_t>((v & 0x7F) << 1 | 1);
}

// SCR of an MPEG-2 pack header: '01' base[32..30] 1 base[29..15] 1 base[14..0] 1 ext 1 (2.5.3.4).
void shift_scr(uint8_t* b, int64_t ticks) {
  uint64_t v = uint64_t(b[0] >> 3 & 7) << 30 | uint64_t(b[0] & 3) << 28 | uint64_t(b[1]) << 20 |
               uint64_t(b[2] >> 3) << 15 | uint64_t(b[2] & 3) << 13 | uint64_t(b[3]) << 5 |
               uint64_t(b[4] >> 3);
  v = moved(v, ticks);
  b[0] = static_cast<uint8_t>((b[0] & 0xC4) | (v >> 30 & 7) << 3 | (v >> 28 & 3));
  b[1] = static_cast<uint8_t>(v >> 20);
  b[2] = static_cast<uint8_t>((b[2] & 0x04) | (v >> 15 & 0x1F) << 3 | (v >> 13 & 3));
  b[3] = static_cast<uint8_t>(v >> 5);
  b[4] = static_cast<uint8_t>((b[4] & 0x07) | (v & 0x1F) << 3);
}

bool has_mpeg2_header(uint8_t id) {
  // Not program_stream_map, padding_stream, private_stream_2, ECM, EMM, directory, DSMCC (2.4.3.7).
  return id != 0xBC && id != 0xBE && id != 0xBF && id != 0xF0 && id != 0xF1 && id != 0xF2 &&
         id != 0xF8 && id != 0xFF;
}

}  // namespace

void PackTimes::shift(const uint8_t* p, size_t n, std::string* out) {
  held_.append(reinterpret_cast<const char*>(p), n);
  size_t at = 0;
  const size_t size = held_.size();
  uint8_t* b = reinterpret_cast<uint8_t*>(held_.data());
  while (at < size) {
    if (skip_ > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(skip_, size - at));
      at += k;
      skip_ -= k;
      continue;
    }
    // Bytes between units (none from the muxer) pass one at a time until a start code.
    if (size - at < 4) break;
    if (b[at] != 0 || b[at + 1] != 0 || b[at + 2] != 1) {
      ++at;
      continue;
    }
    const uint8_t id = b[at + 3];
    if (id == 0xBA) {
      if (size - at < 14) break;
      if ((b[at + 4] & 0xC0) != 0x40) {  // an MPEG-1 pack: not written by the muxers used here
        at += 4;
        continue;
      }
      shift_scr(b + at + 4, ticks_);
      skip_ = b[at + 13] & 7;  // pack_stuffing_length: its bytes may not have come yet
      at += 14;
      continue;
    }
    if (id <= 0xB9) {  // not a system start code, or the end code
      at += 4;
      continue;
    }
    if (size - at < 6) break;
    const size_t length = size_t(b[at + 4]) << 8 | b[at + 5];
    if (id >= 0xBD && has_mpeg2_header(id)) {
      if (size - at < 9) break;
      if ((b[at + 6] & 0xC0) == 0x80) {
        const size_t header = b[at + 8];
        if (size - at < 9 + std::min<size_t>(header, 10)) break;
        const int flags = b[at + 7] >> 6;
        if (flags >= 2 && header >= 5) shift_pes_time(b + at + 9, ticks_);
        if (flags == 3 && header >= 10) shift_pes_time(b + at + 14, ticks_);
      }
    }
    at += 6;
    skip_ = length;
  }
  out->append(held_, 0, at);
  held_.erase(0, at);
}

void PackTimes::finish(std::string* out) {
  out->append(held_);
  held_.clear();
  skip_ = 0;
}

}  // namespace qvslim
