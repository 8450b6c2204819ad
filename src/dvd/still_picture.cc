/*
 * Finds the first picture in a VOBU's video, clears its temporal_reference in place and returns
 * the offset of the start code that ends it.
 */
#include "dvd/still_picture.h"

#include "dvd/vobu_video.h"

namespace qvslim {

namespace {

constexpr uint8_t kPictureStartCode = 0x00;
constexpr uint8_t kSequenceHeaderCode = 0xb3;
constexpr uint8_t kSequenceEnd = 0xb7;
constexpr uint8_t kGroupStartCode = 0xb8;
constexpr int kIPicture = 1;

}  // namespace

size_t cut_to_still(uint8_t* es, size_t n) {
  // Staying at n means no picture was found, which the length test below turns into 0.
  size_t at = n;
  each_start_code(es, n, [&](size_t s, uint8_t code) {
    if (code != kPictureStartCode) return true;
    at = s;
    return false;
  });
  // picture_header: temporal_reference (10 bits), picture_coding_type (3 bits) (6.2.3).
  if (at + 6 > n || ((es[at + 5] >> 3) & 7) != kIPicture) return 0;
  // The ten bits fill this byte and the top two of the next: 0x4b becomes 0x0b, its coding type
  // kept.
  es[at + 4] = 0;
  es[at + 5] &= 0x3f;
  size_t end = n;
  // Offsets here count from at + 4. Slice and extension codes belong to the picture and are passed
  // over.
  each_start_code(es + at + 4, n - (at + 4), [&](size_t s, uint8_t code) {
    if (code != kPictureStartCode && code != kSequenceHeaderCode && code != kSequenceEnd &&
        code != kGroupStartCode) {
      return true;
    }
    end = at + 4 + s;
    return false;
  });
  return end;
}

}  // namespace qvslim
