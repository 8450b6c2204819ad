// Recognition of MPEG systems-layer input (ISO/IEC 13818-1): program streams, PES packets and
// transport streams are containers for video, not video elementary streams.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvslim {

// Bytes of the input's start that system_stream_kind needs to see at most: five sync bytes of
// 188-byte transport packets, or of 192-byte M2TS packets behind their 4-byte header.
inline constexpr size_t kSystemProbeBytes = 4 * 192 + 4 + 1;

// What the first n bytes at p begin as: "an MPEG program stream", "a stream of PES packets",
// "an MPEG transport stream", "an M2TS transport stream", or nullptr for anything else. Input whose
// first start code has a video value (0x00 to 0xB8, ISO/IEC 13818-2 Table 6-1) is never
// recognised, so no video elementary stream is taken for a container.
const char* system_stream_kind(const uint8_t* p, size_t n);

}  // namespace qvslim
