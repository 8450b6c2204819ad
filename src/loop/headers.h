// Header capture for the closed loop: the sequence, picture and extension fields that the slice
// parser, the slice writer and the reconstruction need (ISO/IEC 13818-2 6.2.2, 6.2.3, 6.3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "syntax/macroblock_record.h"

namespace qvslim {

struct StreamHeaders {
  // Sequence header and sequence extension.
  int horizontal_size = 0;  // with horizontal_size_extension
  int vertical_size = 0;
  int progressive_sequence = 0;
  // seq_valid: a sequence header and then a sequence extension with 4:2:0 or 4:2:2 were seen
  // (MPEG-1, 4:4:4, sizes past 2800 rows and scalable extensions stay invalid).
  bool seq_valid = false;
  bool seq_ext_seen = false;
  // pic_valid: the current picture header was followed by its picture coding extension, inside a
  // valid sequence, with values the slice layer can take.
  bool pic_valid = false;
  bool pic_header_seen = false;
  PictureParams params;
};

// Feeds one start code: id is the start code value, p the n bytes after it that are present
// (never read past n; a header cut short leaves the headers invalid). Handles the sequence header
// (0xB3), sequence extension, quant matrix extension and picture coding extension (0xB5) and the
// picture header (0x00); any other start code is ignored.
void headers_start_code(StreamHeaders& h, uint8_t id, const uint8_t* p, size_t n);

}  // namespace qvslim
