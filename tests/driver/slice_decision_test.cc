// The stream pass's slice decisions, on small hand-built streams: which slices are requantised,
// and whether the re-encoded or the input bytes are kept.
#include <gtest/gtest.h>

#include <cstdint>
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
      {"4:2:2 requantised: eight blocks", Headers{.chroma = 2}, slice(1, b_in + " 00 10 00 10"),
       slice(1, b_out + " 00 10 00 10")},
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

namespace qvslim {
namespace {

// The rate correction at the slice start code against the thresholds of the decision (I -5,
// P -2.5, B 2.5, strictly below) and of the P-block shortening (-60, -80, -100, -120), at each
// threshold and one byte of output past it. With factor 1 and no bytes thinned before the slice,
// quant_corr = (consumed_before - produced_before) / 131072 exactly while the counts stay below
// 2^24. The long cases start the counters near 2^30, where single precision keeps multiples of
// 128 only: there the rounded counts, not the exact ones, decide.
TEST(SliceDecision, RateCorrectionAtTheThresholds) {
  constexpr uint64_t kUnit = 131072;
  constexpr uint64_t kLong = uint64_t(1) << 30;
  // I and B: an intra macroblock of scale 10 (code 5) goes to 12 (code 6) at the same size.
  const std::string i_in = "00101 0 1 1 " + kIntraBlocks;
  const std::string i_out = "00110 0 1 1 " + kIntraBlocks;
  const std::string b_in = "00101 0 1 00011 " + kIntraBlocks;
  const std::string b_out = "00110 0 1 00011 " + kIntraBlocks;
  // B with an intra macroblock of its own scale 14 (code 7), which becomes 16 (code 8): the slice
  // header's new scale shows through, and the sizes stay equal whichever it is.
  const std::string bq_in = "00101 0 1 000001 00111 " + kIntraBlocks;
  const std::string bq_12 = "00110 0 1 000001 01000 " + kIntraBlocks;
  const std::string bq_14 = "00111 0 1 000001 01000 " + kIntraBlocks;
  // P: a forward-predicted macroblock (zero vectors) with one coded block of seven pairs (run 0,
  // level 1); the requantised slice keeps `pairs` of them.
  auto p_slice = [](int pairs) {
    std::string bits = "00101 0 1 1 1 1 1010 10";
    for (int k = 1; k < pairs; ++k) bits += " 110";
    return bits + " 10";
  };
  struct Case {
    const char* name;
    int type;
    uint64_t consumed;  // counter presets
    uint64_t produced;
    std::string slice_in;
    std::string slice_out;  // empty: the slice passes unchanged
  };
  // Bytes before the slice's data: headers and the slice start code.
  const uint64_t k = headers({}).size() + 4;
  const Case cases[] = {
      {"I at -5", 1, 0, 5 * kUnit, i_in, ""},
      {"I below -5", 1, 0, 5 * kUnit + 1, i_in, i_out},
      {"P at -2.5", 2, 0, 5 * kUnit / 2, p_slice(7), ""},
      {"P below -2.5", 2, 0, 5 * kUnit / 2 + 1, p_slice(7), p_slice(6)},
      {"B at 2.5", 3, 5 * kUnit / 2, 0, b_in, ""},
      {"B below 2.5", 3, 5 * kUnit / 2 - 1, 0, b_in, b_out},
      {"P at -60", 2, 0, 60 * kUnit, p_slice(7), p_slice(6)},
      {"P below -60", 2, 0, 60 * kUnit + 1, p_slice(7), p_slice(5)},
      {"P at -80", 2, 0, 80 * kUnit, p_slice(7), p_slice(5)},
      {"P below -80", 2, 0, 80 * kUnit + 1, p_slice(7), p_slice(4)},
      {"P at -100", 2, 0, 100 * kUnit, p_slice(7), p_slice(4)},
      {"P below -100", 2, 0, 100 * kUnit + 1, p_slice(7), p_slice(3)},
      {"P at -120", 2, 0, 120 * kUnit, p_slice(7), p_slice(3)},
      {"P below -120", 2, 0, 120 * kUnit + 1, p_slice(7), p_slice(2)},
      // Consumed 2^30 + 4 rounds to 2^30, produced 2^30 + 60 units + 50 to 2^30 + 60 units: -60
      // exactly in single precision (one pair dropped), below it in exact arithmetic (two).
      {"long, P at -60 once rounded", 2, kLong - 40, kLong + 60 * kUnit + 50 - k, p_slice(7),
       p_slice(6)},
      // The same in the B rate control: at the slice header (4 bytes further in), consumed rounds
      // to 2^30 and produced, 3.5 units - 20 bytes ahead, to 3.5 units ahead; 10 + 3.5 = 13.5
      // rounds to scale 14, where the exact -3.4998 would give 13 and so 12.
      {"long, B at -3.5 once rounded", 3, kLong - 40, kLong + 7 * kUnit / 2 - 20 - k, bq_in, bq_14},
      {"B at -3.5, short counts", 3, 0, 7 * kUnit / 2 - 4 - 20, bq_in, bq_12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers h{.type = c.type};
    const std::string in = headers(h) + slice(1, c.slice_in) + kEnd;
    const std::string expected =
        patched(headers(h) + slice(1, c.slice_out.empty() ? c.slice_in : c.slice_out) + kEnd);
    const PassResult r = run_stream_pass(memory_file(in), 1, 1.0f, c.consumed, c.produced);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
  }
}

}  // namespace
}  // namespace qvslim
