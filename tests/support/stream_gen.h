// Generator of syntactically valid MPEG-2 video streams (ISO/IEC 13818-2, 4:2:0 main profile or
// 4:2:2 profile, or 4:4:4) with
// seeded random content: every macroblock type and motion type, skipped macroblocks, address
// escapes, quantiser changes, concealment vectors, escape-coded coefficients, optional slice
// header parts and zero stuffing. The bits are written with the project's bit writer and writer
// tables; the decoded pictures are noise, but every vector stays inside its reference picture and
// every DC value in range, so reference decoders decode the streams without complaint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvslim {

enum class PictureLayout {
  kFrame,  // frame pictures only
  kField,  // every frame as two field pictures
  kMixed,  // chosen per frame
};

struct StreamGenConfig {
  uint32_t seed = 1;
  int width = 352;  // multiples of 16
  int height = 480;
  int frames = 9;
  int gop_frames = 9;    // frames per closed GOP; a GOP always ends on a reference frame
  bool b_frames = true;  // two B frames between reference frames
  PictureLayout layout = PictureLayout::kMixed;
  bool progressive = false;   // frame pictures with frame_pred_frame_dct 1 (no field motion/DCT)
  bool dual_prime = false;    // dual-prime prediction in P pictures; needs b_frames false
  int intra_vlc_format = -1;  // 0 or 1, or -1 for a random choice per picture
  int q_scale_type = -1;      // 0 or 1, or -1 for a random choice per picture
  bool concealment = true;    // concealment motion vectors in some pictures
  bool big_levels = true;     // escape-coded coefficients, magnitudes up to 2047
  bool skips = true;          // skipped macroblocks, also runs of more than 33
  bool slice_extras = true;   // intra_slice_flag with extra_information_slice bytes
  bool stuffing = true;       // zero bytes before some start codes
  bool dense = false;         // about twice as many coefficients per block
  int chroma_format = 1;      // 1 4:2:0, 2 4:2:2, 3 4:4:4
};

// What went into a stream, so that a test can see the features it relies on were produced.
struct StreamGenStats {
  int frames = 0;  // decoded pictures (a field pair is one)
  int pictures = 0;
  int field_pictures = 0;
  int b_pictures = 0;
  int intra_mbs = 0;
  int chroma_only_mbs = 0;  // non-intra macroblocks whose 4:2:0 pattern part is 0
  int skipped_mbs = 0;
  int mb_escapes = 0;  // macroblock_escape codes
  int quant_mbs = 0;   // macroblocks with macroblock_quant
  int frame_mv = 0;
  int field_mv = 0;
  int mv_16x8 = 0;
  int dual_prime_mv = 0;
  int concealment_mv = 0;
  int escape_levels = 0;  // coefficients in the escape form
  int big_levels = 0;     // magnitudes above 255
  int slice_extras = 0;   // slices with intra_slice_flag and extra information bytes
};

struct GeneratedStream {
  std::vector<uint8_t> bytes;
  StreamGenStats stats;
};

GeneratedStream generate_stream(const StreamGenConfig& cfg);

// Short readable description of a configuration (for test names and failure messages).
std::string describe(const StreamGenConfig& cfg);

}  // namespace qvslim
