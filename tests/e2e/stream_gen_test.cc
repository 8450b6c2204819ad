// The stream generator checked against the reference decoders, independently of qvslim: every
// generated stream must decode in ffmpeg without a message and with the expected number of
// pictures, and libmpeg2 must produce the same pictures (it reports no errors itself, so a
// disagreement between the two decoders is what shows a stream they read differently).
#include "support/stream_gen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

struct GenCase {
  const char* name;
  StreamGenConfig cfg;
};

StreamGenConfig base(uint32_t seed, int w, int h, PictureLayout layout) {
  StreamGenConfig c;
  c.seed = seed;
  c.width = w;
  c.height = h;
  c.layout = layout;
  c.frames = 7;
  c.gop_frames = 4;
  return c;
}

std::vector<GenCase> gen_cases() {
  std::vector<GenCase> v;
  v.push_back({"progressive_cif", base(1, 352, 480, PictureLayout::kFrame)});
  v.back().cfg.progressive = true;
  v.push_back({"frame_pal", base(2, 720, 576, PictureLayout::kFrame)});
  v.push_back({"field_ntsc", base(3, 720, 480, PictureLayout::kField)});
  v.push_back({"mixed_b15_nonlinear", base(4, 720, 576, PictureLayout::kMixed)});
  v.back().cfg.intra_vlc_format = 1;
  v.back().cfg.q_scale_type = 1;
  v.push_back({"dual_prime_field", base(5, 720, 576, PictureLayout::kField)});
  v.back().cfg.b_frames = false;
  v.back().cfg.dual_prime = true;
  v.push_back({"dual_prime_mixed", base(6, 704, 480, PictureLayout::kMixed)});
  v.back().cfg.b_frames = false;
  v.back().cfg.dual_prime = true;
  v.push_back({"mixed_seed7", base(7, 544, 576, PictureLayout::kMixed)});
  v.push_back({"field_422", base(8, 720, 576, PictureLayout::kField)});
  v.back().cfg.chroma_format = 2;
  v.push_back({"dual_prime_422", base(9, 720, 480, PictureLayout::kMixed)});
  v.back().cfg.chroma_format = 2;
  v.back().cfg.b_frames = false;
  v.back().cfg.dual_prime = true;
  return v;
}

void PrintTo(const GenCase& c, std::ostream* os) {
  *os << c.name;
}

class StreamGenTest : public ::testing::TestWithParam<GenCase> {};

TEST_P(StreamGenTest, ReferenceDecodersAgree) {
  const StreamGenConfig& cfg = GetParam().cfg;
  SCOPED_TRACE(describe(cfg));
  const GeneratedStream g = generate_stream(cfg);
  const std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/gen.m2v";
  write_file(path, std::string(g.bytes.begin(), g.bytes.end()));

  const Decoded ff = ffmpeg_decode(path);
  EXPECT_TRUE(ff.ok);
  EXPECT_EQ(ff.errors, "");
  EXPECT_EQ(ff.frames.count(), size_t(g.stats.frames));

  const Decoded m2 = mpeg2dec_decode(path);
  EXPECT_TRUE(m2.ok);
  EXPECT_EQ(m2.errors, "");
  EXPECT_EQ(m2.frames.count(), size_t(g.stats.frames));
  const PsnrStats cross = sequence_psnr(ff.frames, m2.frames);
  EXPECT_EQ(cross.compared, size_t(g.stats.frames));
  EXPECT_GT(cross.min, 40.0) << "ffmpeg and libmpeg2 decode the stream differently";

  // The configuration's features were really produced.
  const StreamGenStats& st = g.stats;
  EXPECT_GT(st.skipped_mbs, 0);
  EXPECT_GT(st.quant_mbs, 0);
  EXPECT_GT(st.escape_levels, 0);
  EXPECT_GT(st.big_levels, 0);
  EXPECT_GT(st.slice_extras, 0);
  EXPECT_GT(st.concealment_mv, 0);
  if (cfg.width / 16 > 33) {
    EXPECT_GT(st.mb_escapes, 0);
  }
  if (cfg.layout != PictureLayout::kFrame) {
    EXPECT_GT(st.mv_16x8, 0);
  }
  if (cfg.layout == PictureLayout::kField) {
    EXPECT_EQ(st.field_pictures, st.pictures);
  }
  if (!cfg.progressive) {
    EXPECT_GT(st.field_mv, 0);
  }
  if (cfg.b_frames) {
    EXPECT_GT(st.b_pictures, 0);
  }
  if (cfg.dual_prime) {
    EXPECT_GT(st.dual_prime_mv, 0);
  }
  if (cfg.chroma_format != 1) {
    EXPECT_GT(st.chroma_only_mbs, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Configs, StreamGenTest, ::testing::ValuesIn(gen_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvslim
