// An independent model of the stream pass for streams in which no slice is requantised (no
// sequence header in the input): the expected output of the byte-level rules alone.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace qvslim {

// Scans as the pass does (6 bytes of look-ahead with byte-stuffing removal, 3 without), drops the
// first zero of every run of six, copies header bytes as blocks and sets vbv_delay to 0xFFFF in
// picture headers of coding type 1, 2 and 3 (ISO/IEC 13818-2, 6.2.3). What is left when the
// look-ahead fails is copied as it is.
inline std::string reference_pass(std::string_view in, bool byte_stuff) {
  std::string out;
  const size_t n = in.size();
  const size_t need = byte_stuff ? 6 : 3;
  auto at = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
  size_t i = 0;
  auto rest = [&] {
    out.append(in.substr(i));
    return out;
  };
  for (;;) {
    for (;;) {
      if (n - i < need) return rest();
      if (at(i) != 0) {
        out += in[i++];
      } else if (byte_stuff && in.substr(i, 6) == std::string_view("\0\0\0\0\0\0", 6)) {
        ++i;
        out += in[i++];
      } else if (at(i + 1) == 0 && at(i + 2) == 1) {
        break;
      } else {
        out += in[i++];
      }
    }
    out.append(in.substr(i, 3));
    i += 3;
    if (i == n) return out;
    const uint8_t id = at(i);
    out += in[i++];
    size_t len = 0;
    if (id == 0x00 || id == 0xB8) len = 4;
    if (id == 0xB3) len = 8;
    if (id == 0xB5) {
      if (i == n) return out;
      len = (at(i) >> 4) == 8 ? 5 : 1;
    }
    if (n - i < len) return rest();
    std::string h(in.substr(i, len));
    const int type = id == 0x00 ? (static_cast<uint8_t>(h[1]) >> 3) & 7 : 0;
    if (type >= 1 && type <= 3) {
      h[1] = static_cast<char>(h[1] | 0x07);
      h[2] = static_cast<char>(0xFF);
      h[3] = static_cast<char>(h[3] | 0xF8);
    }
    out += h;
    i += len;
  }
}

// Random stream material of `size` bytes without sequence headers: non-zero bytes, zero runs of 1
// to 14 bytes, picture headers of every coding type, GOP, extension, user data and slice start
// codes. 00 00 01 appears only as a start-code prefix chosen here.
inline std::string random_stream(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 16);
  auto put = [&](uint8_t b) {
    const size_t k = s.size();
    if (b == 1 && k >= 2 && s[k - 1] == 0 && s[k - 2] == 0) b = 2;
    s += static_cast<char>(b);
  };
  static constexpr uint8_t kIds[] = {0x00, 0x01, 0x2A, 0xAF, 0xB2, 0xB5, 0xB7, 0xB8};
  while (s.size() < size) {
    const uint32_t r = rng() % 100;
    if (r < 70) {
      put(static_cast<uint8_t>(1 + rng() % 255));
    } else if (r < 95) {
      for (uint32_t z = 1 + rng() % 14; z > 0; --z) s += '\0';
    } else {
      s.append("\0\0\1", 3);
      s += static_cast<char>(kIds[rng() % sizeof kIds]);
      for (int k = 0; k < 5; ++k) put(static_cast<uint8_t>(rng()));
    }
  }
  s.resize(size);
  return s;
}

}  // namespace qvslim
