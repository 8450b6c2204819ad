// A VOBU's video cut to one still picture (--still): the headers before its first picture and
// that picture, an I picture, with its temporal_reference 0 (the pictures around it are gone),
// then a sequence_end_code, so that a decoder shows the picture until the next VOBU's sequence
// header (ISO/IEC 13818-2 6.2.1, 6.2.3).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvslim {

constexpr uint8_t kSequenceEndCode[4] = {0x00, 0x00, 0x01, 0xb7};

// The bytes of `es` (a VOBU's video) to keep: up to the start code after its first picture (a
// picture, group_of_pictures or sequence header, or a sequence end), or all of it when that picture
// ends the VOBU. 0 when the first picture is no I picture or there is none: the VOBU stays whole.
// Sets the kept picture's temporal_reference to 0.
size_t cut_to_still(uint8_t* es, size_t n);

}  // namespace qvslim
