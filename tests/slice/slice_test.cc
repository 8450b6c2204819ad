#include "slice/slice.h"

#include <gtest/gtest.h>

#include <string>

#include "bitstream/vlc_tables.h"
#include "slice/macroblock.h"
#include "slice/motion.h"
#include "support/bit_harness.h"

namespace qvslim {
namespace {

using test::BitHarness;
using test::strip_blanks;

struct Picture {
  uint32_t type = 1;       // picture_coding_type
  uint32_t structure = 3;  // frame picture
  uint32_t fpfd = 1;       // frame_pred_frame_dct
  uint32_t width = 352, height = 480;
};

void set_picture(State& s, const Picture& p) {
  s.picture_coding_type = p.type;
  s.picture_structure = p.structure;
  s.frame_pred_frame_dct = p.fpfd;
  s.horizontal_size_value = p.width;
  s.vertical_size_value = p.height;
  s.fact_x = 1.25f;
  s.f_code[0][0] = s.f_code[0][1] = s.f_code[1][0] = s.f_code[1][1] = 0;
}

TEST(MacroblockModes, ReadAndWriteBack) {
  struct Case {
    const char* name;
    Picture pic;
    const char* bits;  // macroblock_type, motion type, dct_type as coded
    int consumed;
    int modes;
    int rewrite;          // flags written back
    const char* written;  // what putmbdata writes for them
  };
  const Case cases[] = {
      {"I frame, quant, field DCT", {1, 3, 0}, "01 1", 3, 0x31, 0x31, "011"},
      {"I frame, quant cleared", {1, 3, 0}, "01 1", 3, 0x31, 0x21, "11"},
      {"P field, 16x8 forward coded", {2, 1, 0}, "1 10", 3, 0x8A, 0x8A, "110"},
      {"P frame, coded without MC", {2, 3, 0}, "01 1", 3, 0x22, 0x22, "011"},
      {"P frame fpfd, forward", {2, 3, 1}, "001", 3, 0x88, 0x88, "001"},
      {"B frame fpfd, intra: no motion type", {3, 3, 1}, "00011", 5, 0x01, 0x01, "00011"},
      {"B frame, interpolated coded field", {3, 3, 0}, "11 01 0", 5, 0x4E, 0x4C, "1001"},
      {"B field, intra", {3, 2, 0}, "00011", 5, 0x01, 0x01, "00011"},
      {"B invalid 000000 reads no type", {3, 3, 1}, "000000", 0, 0x00, 0x00, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h(c.bits);
    set_picture(h.s, c.pic);
    EXPECT_EQ(get_macroblock_modes(h.s), c.modes);
    EXPECT_EQ(h.consumed(), c.consumed);
    putmbdata(h.s, c.rewrite);
    EXPECT_EQ(h.written(), c.written);
  }
}

TEST(MotionVectors, CopiedBitForBit) {
  struct Case {
    const char* name;
    int r_size;
    const char* bits;
  };
  const Case cases[] = {
      {"motion_code 0", 8, "1"},
      {"motion_code -3, r_size 0", 0, "0001 1"},
      {"motion_code 16, r_size 8", 8, "0000001100 0 10101010"},
      {"motion_code 4 (six-bit code)", 2, "000011 1 01"},
      {"invalid ten-bit code", 1, "0000000101 1 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h(std::string(c.bits) + " 1111");
    get_motion_delta(h.s, c.r_size);
    EXPECT_EQ(h.written(), strip_blanks(c.bits));
  }
}

TEST(MotionVectors, EachLayoutCopiesItsElements) {
  // Zero motion codes ("1"), field selects and dmvectors "0": the bits copied show the element
  // order of each prediction.
  struct Case {
    const char* name;
    bool frame;
    int motion_type;
    const char* bits;
  };
  const Case cases[] = {
      {"frame picture, frame", true, MOTION_FRAME, "11"},
      {"frame picture, field", true, MOTION_FIELD, "011011"},
      {"frame picture, dual prime", true, MOTION_DUAL_PRIME, "1010"},
      {"field picture, field", false, MOTION_FIELD, "011"},
      {"field picture, 16x8", false, MOTION_16X8, "011011"},
      {"field picture, dual prime", false, MOTION_DUAL_PRIME, "1010"},
      {"reserved motion type", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h(std::string(c.bits) + " 1111 1111");
    const uint32_t fc[2] = {0, 0};
    pass_direction(h.s, c.frame, c.motion_type, fc);
    EXPECT_EQ(h.written(), c.bits);
  }
  // Concealment: field select only in field pictures, then the marker bit.
  BitHarness fr("1 1 1 0000");
  fr.s.picture_structure = 3;
  copy_concealment_vectors(fr.s);
  EXPECT_EQ(fr.written(), "111");
  BitHarness fi("0 1 1 1 0000");
  fi.s.picture_structure = 1;
  copy_concealment_vectors(fi.s);
  EXPECT_EQ(fi.written(), "0111");
}

// One intra macroblock per case in a 352x480 I frame picture, each block a size-0 DC and an
// end of block.
const char* const kEmptyIntraBlocks = "100 10 100 10 100 10 100 10 00 10 00 10";

TEST(Slice, IntraMacroblockRequantised) {
  BitHarness h(std::string("00101 0 1 1 ") + kEmptyIntraBlocks);
  set_picture(h.s, Picture{});
  mpeg2_slice(h.s, 1);
  EXPECT_EQ(h.s.sliceError, 0);
  // Scale 10 -> 12 in the slice header; the macroblock keeps 12, so it carries no quantiser.
  EXPECT_EQ(h.written(), strip_blanks(std::string("00110 0 1 1 ") + kEmptyIntraBlocks));
}

TEST(Slice, HeaderCases) {
  struct Case {
    const char* name;
    uint32_t type;
    int code;  // slice_vertical_position
    std::string in;
    std::string out;  // "" when slice_init gives up before any macroblock
    int errors;
  };
  const std::string mb = std::string(" 1 ") + kEmptyIntraBlocks;
  const Case cases[] = {
      {"quantiser_scale_code 0", 1, 1, "00000 0 1" + mb, "00010 0 1" + mb, 1},
      {"intra_slice with two extra bytes", 1, 1, "00101 1 1 0000000 1 10101010 1 01010101 0 1" + mb,
       "00110 0 1" + mb, 0},
      {"P picture keeps the code", 2, 1, std::string("00101 0 1 00011 ") + kEmptyIntraBlocks,
       std::string("00101 0 1 000001 00110 ") + kEmptyIntraBlocks, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h(c.in);
    Picture p;
    p.type = c.type;
    set_picture(h.s, p);
    mpeg2_slice(h.s, c.code);
    EXPECT_EQ(h.s.sliceError, c.errors);
    EXPECT_EQ(h.written().substr(0, strip_blanks(c.out).size()), strip_blanks(c.out));
  }
}

TEST(Slice, FirstAddressWithEscapes) {
  // 71 = two escapes and the code for 5 (0010): column 70 on a 720-wide picture.
  BitHarness h("00101 0 00000001000 00000001000 0010 0000");
  Picture p;
  p.width = 720;
  set_picture(h.s, p);
  EXPECT_EQ(slice_init(h.s, 1), 0);
  EXPECT_EQ(h.s.h_offset, 400);
  EXPECT_EQ(h.s.v_offset, 16);
  EXPECT_EQ(h.written(), strip_blanks("00110 0 00000001000 00000001000 0010"));
}

TEST(Slice, RowBelowPictureAbandoned) {
  BitHarness h("00101 0 1 1111");
  set_picture(h.s, Picture{});
  EXPECT_EQ(slice_init(h.s, 31), 1);  // row 30 of a 30-row picture
  EXPECT_EQ(h.s.sliceError, 0);
  EXPECT_EQ(h.written(), "0011001");
}

TEST(Slice, BMacroblockWhoseBlocksVanish) {
  // Forward coded (0011), zero vectors, cbp 100000, block 0 = level 1 at position 0.
  BitHarness h("00010 0 1 0011 1 1 1010 10 10");
  Picture p;
  p.type = 3;
  set_picture(h.s, p);
  mpeg2_slice(h.s, 1);
  EXPECT_EQ(h.s.sliceError, 0);
  // Scale 4 -> 6; the block drops (tst 2): the macroblock becomes forward, not coded (0010).
  EXPECT_EQ(h.written(), strip_blanks("00011 0 1 0010 1 1"));
}

TEST(Slice, FourTwoTwoMacroblocks) {
  // 4:2:2: eight blocks, coded_block_pattern_1 (two bits, blocks 6 and 7) after the Table B-9
  // code. B cases: scale 4 -> 6 (tst 2), so a level 1 vanishes and a level 3 becomes 2. The
  // forward coded macroblock (0011) has zero vectors (1 1).
  struct Case {
    const char* name;
    uint32_t type;
    std::string in;
    std::string out;
  };
  const std::string intra8 = std::string(kEmptyIntraBlocks) + " 00 10 00 10";
  const Case cases[] = {
      {"intra, eight blocks", 1, "00101 0 1 1 " + intra8, "00110 0 1 1 " + intra8},
      {"4:2:0 part empties: its code for 0", 3, "00010 0 1 0011 1 1 1010 01 10 10 00101 0 10",
       "00011 0 1 0011 1 1 000000001 01 0100 0 10"},
      {"a block of coded_block_pattern_1 empties", 3, "00010 0 1 0011 1 1 1010 10 00101 0 10 10 10",
       "00011 0 1 0011 1 1 1010 00 0100 0 10"},
      {"all blocks empty", 3, "00010 0 1 0011 1 1 1010 11 10 10 11 10 10 10", "00011 0 1 0010 1 1"},
      {"P: pattern as read", 2, "00101 0 1 1 1 1 000000001 11 10 10 11 10",
       "00101 0 1 1 1 1 000000001 11 10 10 11 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitHarness h(c.in);
    Picture p;
    p.type = c.type;
    set_picture(h.s, p);
    h.s.chroma_format = 2;
    mpeg2_slice(h.s, 1);
    EXPECT_EQ(h.s.sliceError, 0);
    EXPECT_EQ(h.written(), strip_blanks(c.out));
  }
}

TEST(Slice, MacroblockStuffingEndsTheSlice) {
  BitHarness h(std::string("00101 0 1 1 ") + kEmptyIntraBlocks + " 00000001111 1 " +
               kEmptyIntraBlocks);
  set_picture(h.s, Picture{});
  mpeg2_slice(h.s, 1);
  EXPECT_EQ(h.written(), strip_blanks(std::string("00110 0 1 1 ") + kEmptyIntraBlocks));
}

TEST(Slice, SkippedMacroblocksAndTheLastRow) {
  // Bottom row of a 352-wide picture (22 macroblocks): macroblock at column 0, then an increment
  // of 21 reaches the last column; the slice ends there without looking at more bits.
  const std::string mb = std::string(" 1 ") + kEmptyIntraBlocks;
  BitHarness h("00101 0 1" + mb + " 0000 0100 10" + mb + " 1111");
  set_picture(h.s, Picture{});
  mpeg2_slice(h.s, 30);
  EXPECT_EQ(h.s.h_offset, 352);  // advanced past the last macroblock
  EXPECT_EQ(h.s.sliceError, 0);
  EXPECT_EQ(h.written(), strip_blanks("00110 0 1" + mb + " 0000 0100 10" + mb));
}

}  // namespace
}  // namespace qvslim
