#include "dvd/still_picture.h"

namespace qvslim {

namespace {

constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint8_t kSequenceHeaderCode = 0xb3;
constexpr uint8_t kSequenceEnd = 0xb7;
constexpr uint8_t kGroupStartCode = 0xb8;
constexpr int kIPicture = 1;

// The offset of the next start code prefix at or after `at` whose code byte lies in the buffer,
// or n.
size_t next_start(const uint8_t* es, size_t n, size_t at) {
  for (size_t i = at; i + 3 < n; ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) return i;
  }
  return n;
}

}  // namespace

size_t cut_to_still(uint8_t* es, size_t n) {
  size_t at = next_start(es, n, 0);
  while (at < n && es[at + 3] != kPictureStartCode) at = next_start(es, n, at + 3);
  // picture_header: temporal_reference (10 bits), picture_coding_type (3 bits) (6.2.3).
  if (at + 6 > n || ((es[at + 5] >> 3) & 7) != kIPicture) return 0;
  es[at + 4] = 0;
  es[at + 5] &= 0x3f;
  for (size_t s = next_start(es, n, at + 4); s < n; s = next_start(es, n, s + 3)) {
    const uint8_t code = es[s + 3];
    if (code == kPictureStartCode || code == kSequenceHeaderCode || code == kSequenceEnd ||
        code == kGroupStartCode) {
      return s;
    }
  }
  return n;
}

}  // namespace qvslim
