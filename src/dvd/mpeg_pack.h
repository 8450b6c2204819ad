// The 2048-byte packs of a DVD program stream (ISO/IEC 13818-1 pack header, system header, PES
// packets): reading one pack's layout, and writing a video pack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvslim {

constexpr size_t kSectorSize = 2048;
constexpr size_t kPackHeaderSize = 14;  // MPEG-2 pack header without pack_stuffing
constexpr size_t kPesHeaderSize = 9;    // start code, stream_id, length, flags, header length
constexpr uint8_t kSystemHeaderId = 0xbb;
constexpr uint8_t kPrivateStream1 = 0xbd;
constexpr uint8_t kPaddingStream = 0xbe;
constexpr uint8_t kPrivateStream2 = 0xbf;
constexpr uint8_t kVideoStream = 0xe0;
constexpr uint8_t kProgramEndId = 0xb9;

// A DVD is read at 10.08 Mbit/s at most: a 2048-byte pack takes 43885.7 ticks of the 27 MHz
// system clock, so consecutive packs are at least this many apart.
constexpr uint64_t kDvdPackTicks = 43886;

enum class PackKind { kNav, kVideo, kOther };

// One video PES packet of a pack.
struct VideoPes {
  size_t payload = 0;  // offset of the payload in the pack
  size_t size = 0;
  uint8_t flags1 = 0;         // first flag byte of the PES header (scrambling, alignment, ...)
  uint8_t pts_dts_flags = 0;  // 0, 2 (PTS) or 3 (PTS and DTS)
  uint8_t ts[10] = {};        // the PTS and DTS fields as written
};

struct PackInfo {
  PackKind kind = PackKind::kOther;
  uint64_t scr = 0;        // system_clock_reference in 27 MHz ticks
  bool scrambled = false;  // a PES packet with PES_scrambling_control other than 0
  std::vector<VideoPes> video;
  // The stream of its first PES packet other than video, padding and private_stream_2:
  // stream_id, and for private_stream_1 the substream number (0 else).
  uint8_t stream_id = 0;
  uint8_t substream = 0;
};

// Reads the layout of one 2048-byte pack. False with a reason for what is not an MPEG-2 pack of
// whole PES packets (MPEG-1 packs and PES headers, a packet crossing the pack's end), or a video
// stream other than 0xe0.
bool read_pack(const uint8_t* pack, PackInfo* info, std::string* why);

// The system_clock_reference of an MPEG-2 pack header in 27 MHz ticks.
uint64_t pack_scr(const uint8_t* pack);

// Payload bytes a video pack holds with and without PTS, PTS and DTS.
constexpr size_t video_pack_capacity(int pts_dts_flags) {
  return kSectorSize - kPackHeaderSize - kPesHeaderSize -
         (pts_dts_flags == 3   ? 10
          : pts_dts_flags == 2 ? 5
                               : 0);
}

// Writes a video pack: the pack header of `header_from` (its SCR and program_mux_rate, without
// stuffing), one PES packet of stream 0xe0 with flag byte flags1, the timestamps ts of
// pts_dts_flags, and n <= video_pack_capacity(pts_dts_flags) payload bytes; the rest of the
// 2048 bytes is a padding packet, or PES header stuffing when fewer than 6 bytes remain.
void write_video_pack(uint8_t* out, const uint8_t* header_from, uint8_t flags1, int pts_dts_flags,
                      const uint8_t* ts, const uint8_t* payload, size_t n);

}  // namespace qvslim
