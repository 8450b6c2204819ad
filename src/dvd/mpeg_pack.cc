#include "dvd/mpeg_pack.h"

#include <cstring>

#include "dvd/be.h"

namespace qvslim {

uint64_t pack_scr(const uint8_t* p) {
  // '01' SCR_base[32..30] marker [29..15] marker [14..0] marker SCR_extension marker
  const uint8_t* b = p + 4;
  const uint64_t base = uint64_t((b[0] >> 3) & 7) << 30 | uint64_t(b[0] & 3) << 28 |
                        uint64_t(b[1]) << 20 | uint64_t(b[2] >> 3) << 15 |
                        uint64_t(b[2] & 3) << 13 | uint64_t(b[3]) << 5 | uint64_t(b[4] >> 3);
  const uint64_t ext = uint64_t(b[4] & 3) << 7 | uint64_t(b[5] >> 1);
  return base * 300 + ext;
}

bool read_pack(const uint8_t* p, PackInfo* info, std::string* why) {
  *info = PackInfo{};
  if (p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] != 0xba) {
    *why = "no pack header";
    return false;
  }
  if ((p[4] & 0xc0) != 0x40) {
    *why = "an MPEG-1 pack";
    return false;
  }
  info->scr = pack_scr(p);
  size_t pos = kPackHeaderSize + (p[13] & 7);
  int index = 0;
  bool pci = false, dsi = false, system_header = false;
  while (pos + 6 <= kSectorSize) {
    if (p[pos] != 0 || p[pos + 1] != 0 || p[pos + 2] != 1) {
      *why = "bytes that are no PES packet";
      return false;
    }
    const uint8_t id = p[pos + 3];
    if (id == kProgramEndId) break;
    const size_t end = pos + 6 + get_be16(p + pos + 4);
    if (id < kSystemHeaderId || end > kSectorSize) {
      *why = "a PES packet crossing the pack's end";
      return false;
    }
    if (id == kSystemHeaderId) {
      system_header = index == 0;
    } else if (id == kPrivateStream2) {
      if (end > pos + 6 && p[pos + 6] == 0) pci = index == 1 && system_header;
      if (end > pos + 6 && p[pos + 6] == 1) dsi = index == 2 && pci;
    } else if (id != kPaddingStream) {
      // The PES header of ISO/IEC 13818-1 (2.4.3.7) for every other stream a DVD carries.
      if (end < pos + kPesHeaderSize || (p[pos + 6] & 0xc0) != 0x80 ||
          pos + kPesHeaderSize + p[pos + 8] > end) {
        *why = "a PES packet without an MPEG-2 header";
        return false;
      }
      if ((p[pos + 6] & 0x30) != 0) info->scrambled = true;
      if (info->stream_id == 0 && (id < 0xe0 || id > 0xef)) {
        info->stream_id = id;
        const size_t sub = pos + kPesHeaderSize + p[pos + 8];
        if (id == kPrivateStream1 && sub < end) info->substream = p[sub];
      }
      if (id >= 0xe0 && id <= 0xef) {
        if (id != kVideoStream) {
          *why = "a second video stream";
          return false;
        }
        VideoPes v;
        v.flags1 = p[pos + 6];
        v.pts_dts_flags = p[pos + 7] >> 6;
        const size_t ts = v.pts_dts_flags == 3 ? 10 : v.pts_dts_flags == 2 ? 5 : 0;
        if (p[pos + 8] < ts) {
          *why = "a PES header shorter than its timestamps";
          return false;
        }
        std::memcpy(v.ts, p + pos + kPesHeaderSize, ts);
        v.payload = pos + kPesHeaderSize + p[pos + 8];
        v.size = end - v.payload;
        info->video.push_back(v);
      }
    }
    ++index;
    pos = end;
  }
  if (pci && dsi) {
    if (!info->video.empty()) {
      *why = "a NAV pack with video";
      return false;
    }
    info->kind = PackKind::kNav;
  } else if (!info->video.empty()) {
    info->kind = PackKind::kVideo;
  }
  return true;
}

void write_video_pack(uint8_t* out, const uint8_t* header_from, uint8_t flags1, int pts_dts_flags,
                      const uint8_t* ts, const uint8_t* payload, size_t n) {
  std::memcpy(out, header_from, kPackHeaderSize);
  out[13] &= 0xf8;  // no pack_stuffing
  const size_t ts_len = pts_dts_flags == 3 ? 10 : pts_dts_flags == 2 ? 5 : 0;
  const size_t room = video_pack_capacity(pts_dts_flags) - n;
  const size_t stuffing = room < 6 ? room : 0;
  uint8_t* q = out + kPackHeaderSize;
  const size_t header_data = ts_len + stuffing;
  q[0] = 0, q[1] = 0, q[2] = 1, q[3] = kVideoStream;
  put_be16(q + 4, static_cast<uint16_t>(3 + header_data + n));
  q[6] = static_cast<uint8_t>((flags1 & ~0x34) | 0x80);  // not scrambled, no alignment claimed
  q[7] = static_cast<uint8_t>(pts_dts_flags << 6);
  q[8] = static_cast<uint8_t>(header_data);
  q += kPesHeaderSize;
  if (ts_len > 0) std::memcpy(q, ts, ts_len);
  q += ts_len;
  std::memset(q, 0xff, stuffing);
  q += stuffing;
  std::memcpy(q, payload, n);
  q += n;
  if (room >= 6) {
    q[0] = 0, q[1] = 0, q[2] = 1, q[3] = kPaddingStream;
    put_be16(q + 4, static_cast<uint16_t>(room - 6));
    std::memset(q + 6, 0xff, room - 6);
  }
}

}  // namespace qvslim
