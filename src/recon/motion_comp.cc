#include "recon/motion_comp.h"

#include <algorithm>
#include <cstring>

#include "bitstream/vlc_tables.h"
#include "syntax/macroblock_syntax.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qvslim {

namespace {

inline uint8_t clip_pixel(int v) {
  return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

void fill_grey(int w, int h, bool average, uint8_t* dst, int dst_stride) {
  for (int i = 0; i < h; ++i) {
    uint8_t* d = dst + i * dst_stride;
    for (int j = 0; j < w; ++j) d[j] = average ? static_cast<uint8_t>((d[j] + 129) >> 1) : 128;
  }
}

#if defined(__SSE2__)
// The interpolation of 7.6.4 for one shape: kW (8 or 16) samples a row, half-sample flags kHx,
// kHy, averaged into dst with kAverage (7.6.7). The four-sample mean keeps the horizontal sums of
// the row below for the next row.
template <int kW, bool kHx, bool kHy, bool kAverage>
void interpolate_shape(const uint8_t* src, int stride, int h, uint8_t* dst, int dst_stride) {
  auto load = [](const uint8_t* s) {
    return kW == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(s))
                    : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
  };
  auto store = [](uint8_t* d, __m128i v) {
    if (kW == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
    }
  };
  const __m128i zero = _mm_setzero_si128();
  if constexpr (kHx && kHy) {
    const __m128i two = _mm_set1_epi16(2);
    // The sums a + b of a row in 16 bits, low and high eight samples.
    auto sums = [&](const uint8_t* s, __m128i& lo, __m128i& hi) {
      const __m128i a = load(s), b = load(s + 1);
      lo = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
      if (kW == 16) hi = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
    };
    __m128i top_lo, top_hi = zero;
    sums(src, top_lo, top_hi);
    for (int i = 0; i < h; ++i, dst += dst_stride) {
      src += stride;
      __m128i lo, hi = zero;
      sums(src, lo, hi);
      const __m128i l = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(top_lo, lo), two), 2);
      const __m128i u =
          kW == 16 ? _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(top_hi, hi), two), 2) : zero;
      __m128i p = _mm_packus_epi16(l, u);
      if (kAverage) p = _mm_avg_epu8(p, load(dst));
      store(dst, p);
      top_lo = lo;
      top_hi = hi;
    }
  } else {
    for (int i = 0; i < h; ++i, src += stride, dst += dst_stride) {
      __m128i p = load(src);
      if (kHx) p = _mm_avg_epu8(p, load(src + 1));
      if (kHy) p = _mm_avg_epu8(p, load(src + stride));
      if (kAverage) p = _mm_avg_epu8(p, load(dst));
      store(dst, p);
    }
  }
}

using ShapeKernel = void (*)(const uint8_t*, int, int, uint8_t*, int);

template <int kW>
constexpr ShapeKernel kShapes[8] = {
    interpolate_shape<kW, false, false, false>, interpolate_shape<kW, false, false, true>,
    interpolate_shape<kW, false, true, false>,  interpolate_shape<kW, false, true, true>,
    interpolate_shape<kW, true, false, false>,  interpolate_shape<kW, true, false, true>,
    interpolate_shape<kW, true, true, false>,   interpolate_shape<kW, true, true, true>,
};
#endif

// The interpolation of 7.6.4 on a source block that holds every sample it reads
// ((w + hx) x (h + hy) from src).
void interpolate(const uint8_t* src, int stride, int hx, int hy, int w, int h, bool average,
                 uint8_t* dst, int dst_stride) {
#if defined(__SSE2__)
  const int shape = hx * 4 + hy * 2 + (average ? 1 : 0);
  (w == 16 ? kShapes<16> : kShapes<8>)[shape](src, stride, h, dst, dst_stride);
#else
  for (int i = 0; i < h; ++i, src += stride, dst += dst_stride) {
    const uint8_t* below = src + (hy ? stride : 0);
    for (int j = 0; j < w; ++j) {
      int v;
      if (hx && hy) {
        v = (src[j] + src[j + 1] + below[j] + below[j + 1] + 2) >> 2;
      } else if (hx) {
        v = (src[j] + src[j + 1] + 1) >> 1;
      } else {
        v = (src[j] + below[j] + 1) >> 1;  // below is src itself without hy
      }
      dst[j] = static_cast<uint8_t>(average ? (v + dst[j] + 1) >> 1 : v);
    }
  }
#endif
}

}  // namespace

void form_prediction_plain(const Plane& ref, int x, int y, int hx, int hy, int w, int h,
                           bool average, uint8_t* dst, int dst_stride) {
  if (!ref.data || ref.width <= 0 || ref.height <= 0)
    return fill_grey(w, h, average, dst, dst_stride);
  auto at = [&ref](int xx, int yy) {
    return ref.row(std::clamp(yy, 0, ref.height - 1))[std::clamp(xx, 0, ref.width - 1)];
  };
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) {
      const int a = at(x + j, y + i), b = at(x + j + 1, y + i);
      const int c = at(x + j, y + i + 1), d = at(x + j + 1, y + i + 1);
      int v = a;
      if (hx && hy) {
        v = (a + b + c + d + 2) >> 2;
      } else if (hx) {
        v = (a + b + 1) >> 1;
      } else if (hy) {
        v = (a + c + 1) >> 1;
      }
      uint8_t& out = dst[i * dst_stride + j];
      out = static_cast<uint8_t>(average ? (v + out + 1) >> 1 : v);
    }
  }
}

void form_prediction(const Plane& ref, int x, int y, int hx, int hy, int w, int h, bool average,
                     uint8_t* dst, int dst_stride) {
  if (!ref.data || ref.width <= 0 || ref.height <= 0)
    return fill_grey(w, h, average, dst, dst_stride);
  hx &= 1;
  hy &= 1;
  if (x >= 0 && y >= 0 && x <= ref.width - w - hx && y <= ref.height - h - hy) {
    return interpolate(ref.row(y) + x, ref.stride, hx, hy, w, h, average, dst, dst_stride);
  }
  // Partly outside: a copy of the window with its coordinates clamped to the plane.
  constexpr int kEdgeStride = 17;
  uint8_t edge[kEdgeStride * 17];
  for (int i = 0; i < h + hy; ++i) {
    const uint8_t* row = ref.row(std::clamp(y + i, 0, ref.height - 1));
    for (int j = 0; j < w + hx; ++j)
      edge[i * kEdgeStride + j] = row[std::clamp(x + j, 0, ref.width - 1)];
  }
  interpolate(edge, kEdgeStride, hx, hy, w, h, average, dst, dst_stride);
}

namespace {

using Kernel = void (*)(const Plane&, int, int, int, int, int, int, bool, uint8_t*, int);

struct Predictor {
  const PictureParams& p;
  Kernel kernel;
  PredictionBlock* out;
  int mb_x, mb_y;

  // One prediction: from field `field` of `ref` (-1: the frame), luminance vector (vx, vy), for
  // the luminance rows ly .. ly + lh - 1 of that reference's coordinates (the chroma ones
  // derived), into the output rows row0, row0 + step, ...
  void unit(const Frame* ref, int field, int vx, int vy, int ly, int lh, int row0, int step,
            bool average) const {
    const bool c420 = p.chroma_format != 2;
    const int cvx = vx / 2, cvy = c420 ? vy / 2 : vy;  // 7.6.3.7: division toward zero
    const int crow0 = step == 2 ? row0 : (c420 ? row0 / 2 : row0);
    const int cy = c420 ? ly / 2 : ly, ch = c420 ? lh / 2 : lh;
    if (!ref) {
      fill_grey(16, lh, average, out->y + row0 * 16, 16 * step);
      fill_grey(8, ch, average, out->cb + crow0 * 8, 8 * step);
      fill_grey(8, ch, average, out->cr + crow0 * 8, 8 * step);
      return;
    }
    auto plane = [field](const Plane& pl) { return field < 0 ? pl : pl.field(field); };
    kernel(plane(ref->y), 16 * mb_x + (vx >> 1), ly + (vy >> 1), vx & 1, vy & 1, 16, lh, average,
           out->y + row0 * 16, 16 * step);
    const int cx = 8 * mb_x + (cvx >> 1);
    kernel(plane(ref->cb), cx, cy + (cvy >> 1), cvx & 1, cvy & 1, 8, ch, average,
           out->cb + crow0 * 8, 8 * step);
    kernel(plane(ref->cr), cx, cy + (cvy >> 1), cvx & 1, cvy & 1, 8, ch, average,
           out->cr + crow0 * 8, 8 * step);
  }
};

// The opposite-parity vector of dual prime (7.6.3.6): vector scaled by m/2 (rounded away from
// zero), plus dmvector, plus e on the vertical (-1 predicting a top field from a bottom one, +1 the
// other way).
inline int dual_prime_component(int v, int m, int dmv, int e) {
  return ((v * m + (v > 0)) >> 1) + dmv + e;
}

void predict(const PictureParams& p, const References& refs, int mb_x, int mb_y, int modes,
             const MotionVectors& mv_in, PredictionBlock* out, Kernel kernel) {
  if (modes & MODE_INTRA) {
    std::memset(out, 0, sizeof(*out));
    return;
  }
  const Predictor pr{p, kernel, out, mb_x, mb_y};
  const bool frame_picture = p.picture_structure == 3;
  const int parity = p.picture_structure == 2 ? 1 : 0;  // of the current field
  bool use[2] = {(modes & MODE_FORWARD) != 0, (modes & MODE_BACKWARD) != 0};
  int motion_type = modes & MODE_MOTION_TYPE;
  MotionVectors zero;
  const MotionVectors* mv = &mv_in;
  if (!use[0] && !use[1]) {
    use[0] = true;
    mv = &zero;
    motion_type = frame_picture ? MOTION_FRAME : MOTION_FIELD;
    zero.field_select[0][0] = static_cast<uint8_t>(parity);
  }
  bool average = false;
  for (int s = 0; s < 2; ++s) {
    if (!use[s]) continue;
    const int16_t(*v)[2][2] = mv->mv;
    if (frame_picture) {
      if (motion_type == MOTION_FIELD || (motion_type == MOTION_DUAL_PRIME && s == 1)) {
        for (int r = 0; r < 2; ++r) {
          const int fs = mv->field_select[r][s] & 1;
          pr.unit(refs.src[s][fs], fs, v[r][s][0], v[r][s][1], 8 * mb_y, 8, r, 2, average);
        }
      } else if (motion_type == MOTION_DUAL_PRIME) {
        // Table 7-11: m for the field 1 (top field first) or 3 fields further off.
        const int m_top_from_bottom = p.top_field_first ? 1 : 3;
        const int m_bottom_from_top = p.top_field_first ? 3 : 1;
        for (int r = 0; r < 2; ++r) {
          const int m = r == 0 ? m_top_from_bottom : m_bottom_from_top;
          const int e = r == 0 ? -1 : 1;
          const int vx = v[0][0][0], vy = v[0][0][1];
          pr.unit(refs.src[0][r], r, vx, vy, 8 * mb_y, 8, r, 2, false);
          pr.unit(refs.src[0][1 - r], 1 - r, dual_prime_component(vx, m, mv->dmvector[0], 0),
                  dual_prime_component(vy, m, mv->dmvector[1], e), 8 * mb_y, 8, r, 2, true);
        }
      } else {  // frame prediction (also the reserved motion type of damaged input)
        pr.unit(refs.src[s][0], -1, v[0][s][0], v[0][s][1], 16 * mb_y, 16, 0, 1, average);
      }
    } else {
      if (motion_type == MOTION_16X8) {
        for (int r = 0; r < 2; ++r) {
          const int fs = mv->field_select[r][s] & 1;
          pr.unit(refs.src[s][fs], fs, v[r][s][0], v[r][s][1], 16 * mb_y + 8 * r, 8, 8 * r, 1,
                  average);
        }
      } else if (motion_type == MOTION_DUAL_PRIME && s == 0) {
        const int e = parity == 0 ? -1 : 1;
        const int vx = v[0][0][0], vy = v[0][0][1];
        pr.unit(refs.src[0][parity], parity, vx, vy, 16 * mb_y, 16, 0, 1, false);
        pr.unit(refs.src[0][1 - parity], 1 - parity,
                dual_prime_component(vx, 1, mv->dmvector[0], 0),
                dual_prime_component(vy, 1, mv->dmvector[1], e), 16 * mb_y, 16, 0, 1, true);
      } else {  // field prediction
        const int fs = mv->field_select[0][s] & 1;
        pr.unit(refs.src[s][fs], fs, v[0][s][0], v[0][s][1], 16 * mb_y, 16, 0, 1, average);
      }
    }
    average = true;
  }
}

}  // namespace

void predict_macroblock(const PictureParams& p, const References& refs, int mb_x, int mb_y,
                        int modes, const MotionVectors& mv, PredictionBlock* out) {
  predict(p, refs, mb_x, mb_y, modes, mv, out, form_prediction);
}

void predict_macroblock_plain(const PictureParams& p, const References& refs, int mb_x, int mb_y,
                              int modes, const MotionVectors& mv, PredictionBlock* out) {
  predict(p, refs, mb_x, mb_y, modes, mv, out, form_prediction_plain);
}

void add_block(const int16_t residual[64], const uint8_t* pred, int pred_stride, uint8_t* dst,
               int dst_stride) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j)
      dst[i * dst_stride + j] = clip_pixel(pred[i * pred_stride + j] + residual[i * 8 + j]);
  }
}

void sub_block(const uint8_t* src, int src_stride, const uint8_t* pred, int pred_stride,
               int16_t residual[64]) {
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      residual[i * 8 + j] =
          static_cast<int16_t>(src[i * src_stride + j] - pred[i * pred_stride + j]);
    }
  }
}

namespace {

// Where block b of a macroblock lies: the plane, the sample offset of its first row from the
// macroblock's top left corner and its row step (in rows of the picture), and the same in the
// prediction block.
struct BlockPlace {
  const Plane* plane;
  const uint8_t* pred;
  int pred_stride;
  int x, y;  // first sample in the plane
  int row_step;
};

BlockPlace place_block(const PictureParams& p, const Plane planes[3], int mb_x, int mb_y,
                       bool field_dct, const PredictionBlock& pred, int b) {
  const bool field = field_dct && p.picture_structure == 3;
  if (b < 4) {
    const int col = (b & 1) * 8;
    const int row0 = field ? (b >> 1) : (b >> 1) * 8;
    const int step = field ? 2 : 1;
    return {&planes[0],      pred.y + row0 * 16 + col, 16 * step,
            16 * mb_x + col, 16 * mb_y + row0,         step};
  }
  const int c = (b - 4) & 1;  // 0 Cb, 1 Cr
  const uint8_t* cpred = c ? pred.cr : pred.cb;
  if (p.chroma_format != 2) return {&planes[1 + c], cpred, 8, 8 * mb_x, 8 * mb_y, 1};
  const int half = (b - 4) >> 1;  // 0 upper (top field), 1 lower (bottom field)
  const int row0 = field ? half : half * 8;
  const int step = field ? 2 : 1;
  return {&planes[1 + c], cpred + row0 * 8, 8 * step, 8 * mb_x, 16 * mb_y + row0, step};
}

void picture_planes(const PictureParams& p, const Frame& f, Plane planes[3]) {
  planes[0] = f.y;
  planes[1] = f.cb;
  planes[2] = f.cr;
  if (p.picture_structure != 3) {
    for (int i = 0; i < 3; ++i) planes[i] = planes[i].field(p.picture_structure == 2 ? 1 : 0);
  }
}

inline bool inside(const BlockPlace& bp) {
  return bp.plane->data && bp.x >= 0 && bp.y >= 0 && bp.x + 8 <= bp.plane->width &&
         bp.y + 7 * bp.row_step < bp.plane->height;
}

}  // namespace

void put_macroblock(const PictureParams& p, const Frame& dst, int mb_x, int mb_y, bool field_dct,
                    const PredictionBlock& pred, const int16_t residual[][64],
                    int coded_block_pattern) {
  Plane planes[3];
  picture_planes(p, dst, planes);
  const int count = block_count(p.chroma_format);
  for (int b = 0; b < count; ++b) {
    const BlockPlace bp = place_block(p, planes, mb_x, mb_y, field_dct, pred, b);
    if (!inside(bp)) continue;
    uint8_t* d = bp.plane->row(bp.y) + bp.x;
    const int d_stride = bp.plane->stride * bp.row_step;
    if (coded_block_pattern & (1 << (count - 1 - b))) {
      add_block(residual[b], bp.pred, bp.pred_stride, d, d_stride);
    } else {
      for (int i = 0; i < 8; ++i) std::memcpy(d + i * d_stride, bp.pred + i * bp.pred_stride, 8);
    }
  }
}

void sub_macroblock(const PictureParams& p, const Frame& src, int mb_x, int mb_y, bool field_dct,
                    const PredictionBlock& pred, int16_t residual[][64]) {
  Plane planes[3];
  picture_planes(p, src, planes);
  const int count = block_count(p.chroma_format);
  for (int b = 0; b < count; ++b) {
    const BlockPlace bp = place_block(p, planes, mb_x, mb_y, field_dct, pred, b);
    if (!inside(bp)) {
      std::memset(residual[b], 0, sizeof(residual[b]));
      continue;
    }
    sub_block(bp.plane->row(bp.y) + bp.x, bp.plane->stride * bp.row_step, bp.pred, bp.pred_stride,
              residual[b]);
  }
}

}  // namespace qvslim
