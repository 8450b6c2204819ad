// Writes streams of the test stream generator (tests/support/stream_gen.h) for the fuzz seeds:
// field pictures, dual prime, skipped macroblocks, address escapes, escape-coded levels, optional
// slice header parts, zero stuffing and 4:2:2 macroblocks with a 4:2:0 pattern part of 0, which
// the encoders in make_seeds.sh do not all produce.
//   qvslim_fuzz_gen_streams OUTDIR
#include <cstdio>
#include <fstream>
#include <string>

#include "support/stream_gen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  using qvslim::PictureLayout;
  struct Kind {
    const char* name;
    PictureLayout layout;
    bool b_frames;
    bool dual_prime;
    bool progressive;
    int chroma_format;
  };
  const Kind kinds[] = {
      {"gen_field", PictureLayout::kField, true, false, false, 1},
      {"gen_mixed", PictureLayout::kMixed, true, false, false, 1},
      {"gen_dual_prime", PictureLayout::kMixed, false, true, false, 1},
      {"gen_progressive", PictureLayout::kFrame, true, false, true, 1},
      {"gen_field_422", PictureLayout::kField, true, false, false, 2},
      {"gen_dual_prime_422", PictureLayout::kMixed, false, true, false, 2},
      {"gen_mixed_444", PictureLayout::kMixed, true, false, false, 3},
  };
  uint32_t seed = 11;
  for (const Kind& k : kinds) {
    qvslim::StreamGenConfig cfg;
    cfg.seed = seed++;
    cfg.frames = 4;
    cfg.gop_frames = 4;
    cfg.layout = k.layout;
    cfg.b_frames = k.b_frames;
    cfg.dual_prime = k.dual_prime;
    cfg.progressive = k.progressive;
    cfg.chroma_format = k.chroma_format;
    const qvslim::GeneratedStream g = qvslim::generate_stream(cfg);
    const std::string path = std::string(argv[1]) + "/" + k.name + ".m2v";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(g.bytes.data()),
               static_cast<std::streamsize>(g.bytes.size()));
    std::printf("%s: %zu bytes, %d pictures (%d field pictures)\n", path.c_str(), g.bytes.size(),
                g.stats.pictures, g.stats.field_pictures);
  }
  return 0;
}
