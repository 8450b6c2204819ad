#include "recon/motion_comp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "bitstream/vlc_tables.h"
#include "syntax/macroblock_syntax.h"

namespace qvslim {
namespace {

// A frame whose planes are separate exact-size allocations, so that AddressSanitizer sees any
// read outside them.
struct TestFrame {
  std::vector<uint8_t> y, cb, cr;
  Frame f;
  TestFrame(int width, int height, int chroma_format, std::mt19937& rng) {
    const int cw = width / 2, ch = chroma_format == 2 ? height : height / 2;
    y.resize(width * height);
    cb.resize(cw * ch);
    cr.resize(cw * ch);
    for (auto* v : {&y, &cb, &cr})
      for (uint8_t& s : *v) s = static_cast<uint8_t>(rng());
    f.y = Plane{y.data(), width, width, height};
    f.cb = Plane{cb.data(), cw, cw, ch};
    f.cr = Plane{cr.data(), cw, cw, ch};
  }
};

// The independent referee: every prediction sample from its own formula (7.6.3 to 7.6.7).

int floor_half(int v) {
  return static_cast<int>(std::floor(v / 2.0));
}
int half_toward_zero(int v) {
  return v < 0 ? -(-v / 2) : v / 2;
}

// Sample (x, y) of component `comp` of frame f, in frame rows (field -1) or in the rows of one
// field, at the nearest position inside the plane.
int sample(const Frame& f, int comp, int field, int x, int y) {
  const Plane& pl = comp == 0 ? f.y : comp == 1 ? f.cb : f.cr;
  x = std::clamp(x, 0, pl.width - 1);
  if (field < 0) {
    y = std::clamp(y, 0, pl.height - 1);
  } else {
    y = 2 * std::clamp(y, 0, pl.height / 2 - 1) + field;
  }
  return pl.data[y * pl.stride + x];
}

// 7.6.4: the prediction at (x, y) displaced by vector (vx, vy) in half samples of the component.
int pel(const Frame* f, int comp, int field, int x, int y, int vx, int vy) {
  if (!f) return 128;
  const int xi = x + floor_half(vx), yi = y + floor_half(vy);
  const bool hx = vx - 2 * floor_half(vx), hy = vy - 2 * floor_half(vy);
  const int a = sample(*f, comp, field, xi, yi), b = sample(*f, comp, field, xi + 1, yi);
  const int c = sample(*f, comp, field, xi, yi + 1), d = sample(*f, comp, field, xi + 1, yi + 1);
  if (hx && hy) return (a + b + c + d + 2) / 4;
  if (hx) return (a + b + 1) / 2;
  if (hy) return (a + c + 1) / 2;
  return a;
}

struct Vec {
  int x, y;
};

// Tables 7-11 and 7-12, as m[parity_ref][parity_pred] and e[parity_ref][parity_pred].
Vec dual_prime(Vec v, const int8_t dmv[2], bool frame_picture, bool top_field_first, int ref,
               int pred) {
  int m = 1;
  if (frame_picture) {
    const int m_tff[2][2] = {{0, 3}, {1, 0}}, m_bff[2][2] = {{0, 1}, {3, 0}};
    m = top_field_first ? m_tff[ref][pred] : m_bff[ref][pred];
  }
  const int e[2][2] = {{0, 1}, {-1, 0}};
  auto scale = [m](int c) { return floor_half(c * m + (c > 0 ? 1 : 0)); };
  return {scale(v.x) + dmv[0], scale(v.y) + e[ref][pred] + dmv[1]};
}

struct Case {
  const char* what;
  int structure;
  int modes;
  int top_field_first;
};

// The prediction sample of component comp at row i, column j of the macroblock's prediction.
int reference_sample(const PictureParams& p, const References& refs, int mb_x, int mb_y, int modes,
                     const MotionVectors& mv, int comp, int i, int j) {
  const bool frame_picture = p.picture_structure == 3;
  const int parity = p.picture_structure == 2;
  const bool c420 = p.chroma_format == 1;
  const int rows = comp == 0 || !c420 ? 16 : 8;  // of this component's macroblock
  const int x = (comp == 0 ? 16 : 8) * mb_x + j;
  auto chroma = [&](Vec v) -> Vec {
    if (comp == 0) return v;
    return {half_toward_zero(v.x), c420 ? half_toward_zero(v.y) : v.y};
  };
  auto vec = [&](int r, int s) { return Vec{mv.mv[r][s][0], mv.mv[r][s][1]}; };
  int motion = modes & MODE_MOTION_TYPE;
  bool dirs[2] = {(modes & MODE_FORWARD) != 0, (modes & MODE_BACKWARD) != 0};
  MotionVectors zero;
  const MotionVectors* m = &mv;
  if (!dirs[0] && !dirs[1]) {
    dirs[0] = true;
    motion = frame_picture ? MOTION_FRAME : MOTION_FIELD;
    zero.field_select[0][0] = static_cast<uint8_t>(parity);
    m = &zero;
    auto zvec = [](int, int) { return Vec{0, 0}; };
    (void)zvec;
  }
  int pred[2] = {};
  for (int s = 0; s < 2; ++s) {
    if (!dirs[s]) continue;
    Vec v = m == &zero ? Vec{0, 0} : vec(0, s);
    if (frame_picture && motion == MOTION_FRAME) {
      pred[s] = pel(refs.src[s][0], comp, -1, x, rows * mb_y + i, chroma(v).x, chroma(v).y);
    } else if (frame_picture && motion == MOTION_FIELD) {
      const int r = i % 2, fs = m->field_select[r][s];
      v = vec(r, s);
      pred[s] =
          pel(refs.src[s][fs], comp, fs, x, rows / 2 * mb_y + i / 2, chroma(v).x, chroma(v).y);
    } else if (frame_picture) {  // dual prime
      const int r = i % 2, y = rows / 2 * mb_y + i / 2;
      const Vec d = dual_prime(v, m->dmvector, true, p.top_field_first, 1 - r, r);
      const int same = pel(refs.src[0][r], comp, r, x, y, chroma(v).x, chroma(v).y);
      const int opposite = pel(refs.src[0][1 - r], comp, 1 - r, x, y, chroma(d).x, chroma(d).y);
      pred[s] = (same + opposite + 1) / 2;
    } else if (motion == MOTION_FIELD) {
      const int fs = m->field_select[0][s];
      pred[s] = pel(refs.src[s][fs], comp, fs, x, rows * mb_y + i, chroma(v).x, chroma(v).y);
    } else if (motion == MOTION_16X8) {
      const int r = i / (rows / 2), fs = m->field_select[r][s];
      v = vec(r, s);
      pred[s] = pel(refs.src[s][fs], comp, fs, x, rows * mb_y + i, chroma(v).x, chroma(v).y);
    } else {  // dual prime, field picture
      const int y = rows * mb_y + i;
      const Vec d = dual_prime(v, m->dmvector, false, false, 1 - parity, parity);
      const int same = pel(refs.src[0][parity], comp, parity, x, y, chroma(v).x, chroma(v).y);
      const int opposite =
          pel(refs.src[0][1 - parity], comp, 1 - parity, x, y, chroma(d).x, chroma(d).y);
      pred[s] = (same + opposite + 1) / 2;
    }
  }
  if (dirs[0] && dirs[1]) return (pred[0] + pred[1] + 1) / 2;
  return dirs[0] ? pred[0] : pred[1];
}

void expect_matches_reference(const PictureParams& p, const References& refs, int mb_x, int mb_y,
                              int modes, const MotionVectors& mv, const PredictionBlock& got,
                              const std::string& where) {
  const int crows = p.chroma_format == 2 ? 16 : 8;
  for (int comp = 0; comp < 3; ++comp) {
    const int rows = comp == 0 ? 16 : crows, cols = comp == 0 ? 16 : 8;
    const uint8_t* g = comp == 0 ? got.y : comp == 1 ? got.cb : got.cr;
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        const int want = reference_sample(p, refs, mb_x, mb_y, modes, mv, comp, i, j);
        ASSERT_EQ(g[i * cols + j], want)
            << where << " component " << comp << " row " << i << " column " << j;
      }
    }
  }
}

TEST(PredictMacroblock, EveryMotionTypeAgainstPerSampleReference) {
  const Case cases[] = {
      {"frame, forward", 3, MOTION_FRAME | MODE_FORWARD, 1},
      {"frame, backward", 3, MOTION_FRAME | MODE_BACKWARD, 1},
      {"frame, bidirectional", 3, MOTION_FRAME | MODE_FORWARD | MODE_BACKWARD, 1},
      {"frame picture field prediction", 3, MOTION_FIELD | MODE_FORWARD, 1},
      {"frame picture field prediction, bidirectional", 3,
       MOTION_FIELD | MODE_FORWARD | MODE_BACKWARD, 0},
      {"frame picture dual prime, top field first", 3, MOTION_DUAL_PRIME | MODE_FORWARD, 1},
      {"frame picture dual prime, bottom field first", 3, MOTION_DUAL_PRIME | MODE_FORWARD, 0},
      {"frame picture, no MC coded", 3, MODE_PATTERN, 1},
      {"frame picture, skipped P", 3, 0, 1},
      {"top field, field prediction", 1, MOTION_FIELD | MODE_FORWARD, 1},
      {"bottom field, field prediction backward", 2, MOTION_FIELD | MODE_BACKWARD, 1},
      {"bottom field, bidirectional", 2, MOTION_FIELD | MODE_FORWARD | MODE_BACKWARD, 1},
      {"top field, 16x8", 1, MOTION_16X8 | MODE_FORWARD, 1},
      {"bottom field, 16x8 bidirectional", 2, MOTION_16X8 | MODE_FORWARD | MODE_BACKWARD, 1},
      {"top field, dual prime", 1, MOTION_DUAL_PRIME | MODE_FORWARD, 1},
      {"bottom field, dual prime", 2, MOTION_DUAL_PRIME | MODE_FORWARD, 1},
      {"top field, skipped P", 1, 0, 1},
      {"bottom field, no MC coded", 2, MODE_PATTERN, 1},
  };
  const unsigned seed = 762;
  std::mt19937 rng(seed);
  constexpr int kWidth = 48, kHeight = 64;
  for (int chroma_format : {1, 2}) {
    std::vector<std::unique_ptr<TestFrame>> frames;
    for (int k = 0; k < 4; ++k)
      frames.push_back(std::make_unique<TestFrame>(kWidth, kHeight, chroma_format, rng));
    for (const Case& c : cases) {
      PictureParams p;
      p.width = kWidth;
      p.height = kHeight;
      p.chroma_format = chroma_format;
      p.picture_structure = c.structure;
      p.top_field_first = c.top_field_first;
      p.mb_width = kWidth / 16;
      p.mb_height = c.structure == 3 ? kHeight / 16 : kHeight / 32;
      References refs;
      for (int s = 0; s < 2; ++s)
        for (int f = 0; f < 2; ++f) refs.src[s][f] = &frames[c.structure == 3 ? s : 2 * s + f]->f;
      for (int trial = 0; trial < 60; ++trial) {
        const int range = trial % 10 == 9 ? 32000 : trial % 2 ? 70 : 9;
        std::uniform_int_distribution<int> vec(-range, range), dmv(-1, 1), bit(0, 1);
        MotionVectors mv;
        for (auto& r : mv.mv)
          for (auto& s : r)
            for (int16_t& t : s) t = static_cast<int16_t>(vec(rng));
        for (auto& r : mv.field_select)
          for (uint8_t& s : r) s = static_cast<uint8_t>(bit(rng));
        for (int8_t& d : mv.dmvector) d = static_cast<int8_t>(dmv(rng));
        const int mb_x = static_cast<int>(rng() % p.mb_width);
        const int mb_y = static_cast<int>(rng() % p.mb_height);
        const std::string where = std::string(c.what) + (chroma_format == 2 ? " 4:2:2" : " 4:2:0") +
                                  " seed " + std::to_string(seed) + " trial " +
                                  std::to_string(trial);
        PredictionBlock fast, plain;
        predict_macroblock(p, refs, mb_x, mb_y, c.modes, mv, &fast);
        predict_macroblock_plain(p, refs, mb_x, mb_y, c.modes, mv, &plain);
        expect_matches_reference(p, refs, mb_x, mb_y, c.modes, mv, fast, where + " fast");
        expect_matches_reference(p, refs, mb_x, mb_y, c.modes, mv, plain, where + " plain");
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST(PredictMacroblock, IntraIsZeroAndMissingReferenceIsGrey) {
  PictureParams p;
  p.mb_width = 2;
  p.mb_height = 2;
  References refs;  // no frames at all
  MotionVectors mv;
  PredictionBlock out;
  predict_macroblock(p, refs, 1, 1, MODE_INTRA, mv, &out);
  for (uint8_t v : out.y) ASSERT_EQ(v, 0);
  for (uint8_t v : out.cr) ASSERT_EQ(v, 0);
  predict_macroblock(p, refs, 1, 1, MOTION_FRAME | MODE_FORWARD | MODE_BACKWARD, mv, &out);
  for (uint8_t v : out.y) ASSERT_EQ(v, 128);
  for (int i = 0; i < 8 * 8; ++i) ASSERT_EQ(out.cb[i], 128);  // 4:2:0: 8 rows
}

// The SSE2 kernel against the plain one (checkasm style): random plane sizes (down to one
// sample), positions inside, across and far outside the edges, every block shape and flag.
TEST(FormPrediction, FastKernelMatchesPlain) {
  const unsigned seed = 4711;
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 20000; ++trial) {
    const int width = 1 + static_cast<int>(rng() % 40), height = 1 + static_cast<int>(rng() % 40);
    std::vector<uint8_t> samples(width * height);
    for (uint8_t& s : samples) s = static_cast<uint8_t>(rng());
    Plane plane{samples.data(), width, width, height};
    if (trial % 3 == 0 && height >= 2) plane = plane.field(static_cast<int>(rng() % 2));
    const int w = rng() % 2 ? 16 : 8;
    const int hs[] = {4, 8, 16};
    const int h = hs[rng() % 3];
    std::uniform_int_distribution<int> px(-20, width + 4), py(-20, height + 4);
    const int x = trial % 50 == 0 ? -100000 : px(rng), y = trial % 70 == 0 ? 99999 : py(rng);
    const int hx = static_cast<int>(rng() % 2), hy = static_cast<int>(rng() % 2);
    const bool average = rng() % 2;
    uint8_t a[16 * 16], b[16 * 16];
    for (int i = 0; i < 256; ++i) a[i] = b[i] = static_cast<uint8_t>(rng());
    form_prediction(plane, x, y, hx, hy, w, h, average, a, 16);
    form_prediction_plain(plane, x, y, hx, hy, w, h, average, b, 16);
    ASSERT_TRUE(std::equal(a, a + 256, b))
        << "seed " << seed << " trial " << trial << " plane " << plane.width << "x" << plane.height
        << " at " << x << "," << y << " h " << hx << hy << " " << w << "x" << h;
  }
}

// put_macroblock places every sample of every block where 6.3.17.1 puts it (frame and field DCT,
// frame and field pictures, both chroma formats), adds only coded blocks, clips, and
// sub_macroblock reads the residuals back.
TEST(PutMacroblock, BlockLayoutAndResidualRoundTrip) {
  const unsigned seed = 1317;
  std::mt19937 rng(seed);
  constexpr int kWidth = 32, kHeight = 64;
  struct Layout {
    int structure;
    bool field_dct;
  };
  const Layout layouts[] = {{3, false}, {3, true}, {1, false}, {2, false}, {2, true}};
  for (int chroma_format : {1, 2}) {
    for (const Layout& l : layouts) {
      TestFrame frame(kWidth, kHeight, chroma_format, rng);
      const std::vector<uint8_t> before_y = frame.y, before_cb = frame.cb;
      PictureParams p;
      p.chroma_format = chroma_format;
      p.picture_structure = l.structure;
      const int mb_x = 1, mb_y = 1;
      PredictionBlock pred;
      for (uint8_t& v : pred.y) v = static_cast<uint8_t>(rng());
      for (uint8_t& v : pred.cb) v = static_cast<uint8_t>(rng());
      for (uint8_t& v : pred.cr) v = static_cast<uint8_t>(rng());
      int16_t residual[8][64];
      for (auto& b : residual)
        for (int16_t& v : b) v = static_cast<int16_t>(static_cast<int>(rng() % 601) - 300);
      const int count = block_count(chroma_format);
      const int cbp = static_cast<int>(rng() % (1 << count));
      put_macroblock(p, frame.f, mb_x, mb_y, l.field_dct, pred, residual, cbp);
      // field DCT only in frame pictures
      const bool field = l.field_dct && l.structure == 3;
      const int parity = l.structure == 2;
      const int step = l.structure == 3 ? 1 : 2;  // frame rows per picture row
      auto where = [&](int comp, int i, int j) {
        return testing::Message() << "seed " << seed << " chroma " << chroma_format << " structure "
                                  << l.structure << " field_dct " << l.field_dct << " component "
                                  << comp << " row " << i << " column " << j;
      };
      for (int comp = 0; comp < 3; ++comp) {
        const bool luma = comp == 0;
        const int rows = luma || chroma_format == 2 ? 16 : 8, cols = luma ? 16 : 8;
        const Plane& pl = luma ? frame.f.y : comp == 1 ? frame.f.cb : frame.f.cr;
        const uint8_t* pr = luma ? pred.y : comp == 1 ? pred.cb : pred.cr;
        for (int i = 0; i < rows; ++i) {
          for (int j = 0; j < cols; ++j) {
            int block, bi;
            const bool split = luma || chroma_format == 2;  // two block rows
            if (!split) {
              block = 3 + comp;
              bi = i;
            } else {
              const int half = field ? i % 2 : i / 8;
              bi = field ? i / 2 : i % 8;
              block = luma ? 2 * half + j / 8 : 4 + 2 * half + (comp - 1);
            }
            const bool coded = cbp & (1 << (count - 1 - block));
            const int want =
                coded ? std::clamp(pr[i * cols + j] + residual[block][bi * 8 + j % 8], 0, 255)
                      : pr[i * cols + j];
            const int row = (rows * mb_y + i) * step + (l.structure == 3 ? 0 : parity);
            ASSERT_EQ(pl.data[row * pl.stride + cols * mb_x + j], want) << where(comp, i, j);
          }
        }
      }
      // Nothing outside the macroblock changed (luma and Cb).
      int changed_y = 0, changed_cb = 0;
      for (size_t k = 0; k < frame.y.size(); ++k) changed_y += frame.y[k] != before_y[k];
      for (size_t k = 0; k < frame.cb.size(); ++k) changed_cb += frame.cb[k] != before_cb[k];
      EXPECT_LE(changed_y, 256);
      EXPECT_LE(changed_cb, chroma_format == 2 ? 128 : 64);
      // Residuals back: exact where pred + residual did not clip, and for uncoded blocks zero.
      int16_t back[8][64];
      sub_macroblock(p, frame.f, mb_x, mb_y, l.field_dct, pred, back);
      PredictionBlock zero_pred = {};
      int16_t absolute[8][64];
      sub_macroblock(p, frame.f, mb_x, mb_y, l.field_dct, zero_pred, absolute);
      for (int b = 0; b < count; ++b) {
        const bool coded = cbp & (1 << (count - 1 - b));
        for (int k = 0; k < 64; ++k) {
          const int pic = absolute[b][k], pv = pic - back[b][k];
          const int sum = pv + residual[b][k];
          if (!coded) {
            ASSERT_EQ(back[b][k], 0) << "block " << b << " at " << k;
          } else if (sum > 0 && sum < 255) {
            ASSERT_EQ(back[b][k], residual[b][k]) << "block " << b << " at " << k;
          }
        }
      }
    }
  }
}

TEST(PutMacroblock, MacroblockOutsideThePlaneWritesNothing) {
  std::mt19937 rng(5);
  TestFrame frame(16, 16, 1, rng);
  const std::vector<uint8_t> before = frame.y;
  PictureParams p;
  PredictionBlock pred = {};
  int16_t residual[8][64] = {};
  put_macroblock(p, frame.f, 1, 0, false, pred, residual, 0x3f);
  put_macroblock(p, frame.f, 0, -1, true, pred, residual, 0x3f);
  EXPECT_EQ(frame.y, before);
}

}  // namespace
}  // namespace qvslim
