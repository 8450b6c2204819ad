// The stream pass's slice decisions, on small hand-built streams: which slices are requantised,
// and whether the re-encoded or the input bytes are kept.
#include <gtest/gtest.h>

#include <string>

#include "driver/fd_helpers.h"
#include "support/bit_harness.h"

namespace qvslim {
namespace {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

std::string from_bits(const std::string& bits) {
  const std::vector<uint8_t> b = test::pack_bits(bits);
  return std::string(b.begin(), b.end());
}

struct Headers {
  int width = 352, height = 480;
  int type = 3;  // picture_coding_type
  int f_code = 1;
  int structure = 3;
  int chroma = 1;         // chroma_format of the sequence extension; 0: no sequence extension
  bool scalable = false;  // a sequence scalable extension (spatial scalability) follows
};

// Sequence header, sequence extension (main profile at main level), picture header (vbv_delay
// 0x1234) and picture coding extension (frame_pred_frame_dct 1, linear quantiser scale, B-14).
std::string headers(const Headers& h) {
  std::string s = bytes({0, 0, 1, 0xB3, h.width >> 4, ((h.width & 15) << 4) | (h.height >> 8),
                         h.height & 0xFF, 0x13, 0xFF, 0xFF, 0xE0, 0x18});
  if (h.chroma != 0) s += bytes({0, 0, 1, 0xB5, 0x14, 0x80 | (h.chroma << 1), 0x00, 0x01, 0, 0});
  if (h.scalable) s += bytes({0, 0, 1, 0xB5, 0x54, 0x11, 0x22, 0x33, 0x44});
  s += bytes({0, 0, 1, 0x00, 0x00, (h.type << 3) | 0x01, 0x23, 0x47, 0xF8});
  const int f = h.f_code;
  s += bytes({0, 0, 1, 0xB5, 0x80 | f, (f << 4) | f, (f << 4) | h.structure, 0x40, 0x80});
  return s;
}

// The picture header's vbv_delay as the pass writes it for coding types 1 to 3.
std::string patched(std::string s) {
  const size_t p = s.find(bytes({0, 0, 1, 0x00}));
  s[p + 5] = static_cast<char>(s[p + 5] | 0x07);
  s[p + 6] = static_cast<char>(0xFF);
  s[p + 7] = static_cast<char>(s[p + 7] | 0xF8);
  return s;
}

const std::string kEnd = bytes({0, 0, 1, 0xB7});  // sequence_end_code
// An intra macroblock of six empty blocks (size-0 DC, end of block).
const std::string kIntraBlocks = "100 10 100 10 100 10 100 10 00 10 00 10";

std::string slice(int row, const std::string& bits) {
  return bytes({0, 0, 1, row}) + from_bits(bits);
}

TEST(SliceDecision, WhichSlicesChangeAndWhichBytesWin) {
  // B-picture slice, scale 10 (code 5), an intra macroblock (B-4 code 00011): it is requantised
  // to scale 12 (code 6) at the same size, so the re-encoded bytes are kept.
  const std::string b_in = "00101 0 1 00011 " + kIntraBlocks;
  const std::string b_out = "00110 0 1 00011 " + kIntraBlocks;
  struct Case {
    const char* name;
    Headers h;
    std::string slice_in;
    std::string slice_out;  // empty: the slice passes unchanged
    bool end_code = true;
  };
  const Case cases[] = {
      {"B slice requantised, equal size keeps the new bytes", {}, slice(1, b_in), slice(1, b_out)},
      {"I slice below its threshold", Headers{.type = 1}, slice(1, "00101 0 1 1 " + kIntraBlocks),
       ""},
      {"picture coding type 4", Headers{.type = 4}, slice(1, b_in), ""},
      {"f_code 12", Headers{.f_code = 12}, slice(1, b_in), ""},
      {"f_code 15 passes", Headers{.f_code = 15}, slice(1, b_in), slice(1, b_out)},
      {"picture_structure 0", Headers{.structure = 0}, slice(1, b_in), ""},
      {"height 486", Headers{.height = 486}, slice(1, b_in), ""},
      {"720x576 accepted", Headers{.width = 720, .height = 576}, slice(1, b_in), slice(1, b_out)},
      {"quantiser_scale_code 0 keeps the input",
       {},
       slice(1, "00000 0 1 00011 " + kIntraBlocks),
       ""},
      // Last macroblock of the picture (row 30, column 22), then a 1 before the byte boundary.
      {"non-zero bit after the last macroblock",
       {},
       slice(30, "00101 0 0000 0100 011 00011 " + kIntraBlocks + " 1"),
       ""},
      {"last slice without a following start code", {}, slice(1, b_in), "", false},
      {"no sequence extension", Headers{.chroma = 0}, slice(1, b_in), ""},
      {"4:2:2", Headers{.chroma = 2}, slice(1, b_in), ""},
      {"4:4:4", Headers{.chroma = 3}, slice(1, b_in), ""},
      {"sequence scalable extension", Headers{.scalable = true}, slice(1, b_in), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tail = c.end_code ? kEnd : "";
    const std::string in = headers(c.h) + c.slice_in + tail;
    std::string expected = headers(c.h) + (c.slice_out.empty() ? c.slice_in : c.slice_out) + tail;
    if (c.h.type >= 1 && c.h.type <= 3) expected = patched(expected);
    const PassResult r = run_stream_pass(memory_file(in), 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
  }
}

// Each picture is judged by its own picture coding extension, each sequence by its own sequence
// extension: a picture header without an extension (MPEG-1 after MPEG-2, or a lost extension) and
// a sequence header without a sequence extension leave their slices unchanged.
TEST(SliceDecision, HeadersOfEarlierPicturesAndSequencesDoNotCount) {
  const std::string b_in = "00101 0 1 00011 " + kIntraBlocks;
  const std::string b_out = "00110 0 1 00011 " + kIntraBlocks;
  const std::string first = headers({}) + slice(1, b_in);
  const std::string first_out = patched(headers({})) + slice(1, b_out);
  const std::string picture = bytes({0, 0, 1, 0x00, 0x00, (3 << 3) | 0x01, 0x23, 0x47, 0xF8});
  struct Case {
    const char* name;
    std::string second_in;
    std::string second_out;
  };
  const std::string seq = headers({}).substr(0, 12);  // the sequence header alone
  const std::string pic_ext = headers({}).substr(headers({}).size() - 9);
  const Case cases[] = {
      {"picture without its extension", picture + slice(1, b_in),
       patched(picture) + slice(1, b_in)},
      {"picture with its extension", picture + pic_ext + slice(1, b_in),
       patched(picture) + pic_ext + slice(1, b_out)},
      {"new sequence without a sequence extension", seq + picture + pic_ext + slice(1, b_in),
       seq + patched(picture) + pic_ext + slice(1, b_in)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PassResult r = run_stream_pass(memory_file(first + c.second_in + kEnd), 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, first_out + c.second_out + kEnd);
  }
}

}  // namespace
}  // namespace qvslim
