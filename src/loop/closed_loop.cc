#include "loop/closed_loop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "loop/headers.h"
#include "loop/rd.h"
#include "loop/slice_parse.h"
#include "loop/slice_write.h"
#include "pool/work_pool.h"
#include "quant/quality_rate.h"
#include "recon/dequant.h"
#include "recon/fdct.h"
#include "recon/idct.h"
#include "recon/motion_comp.h"
#include "recon/plane.h"
#include "recon/quantise.h"
#include "recon/sample_ops.h"
#include "syntax/macroblock_record.h"

namespace qvslim {

namespace {

// The largest picture the stream pass requantises (720x576) in 4:2:2.
constexpr int kMaxWidth = 720;
constexpr int kMaxHeight = 576;
constexpr int kMaxMacroblocks = (kMaxWidth / 16) * (kMaxHeight / 16);

// Rounding of the output's levels before rd_levels lowers them, in sixteenths of a step (8 is to
// nearest): a small dead zone, so that rd_levels has fewer levels to weigh. Measured on the quality
// benchmark's ff_ipb and m2e_ilace streams at factor 2: 0.05 dB below rounding to nearest, at 20 %
// less CPU time.
constexpr int kIntraRounding = 6;
constexpr int kNonIntraRounding = 7;

// The weight of a reference picture's distortion against a B picture's: its error is seen again in
// the pictures predicted from it, the next reference picture and the B pictures on either side
// (half each, as they average two references), each of those this share of it. The whole share
// (1.0) measured on five benchmark streams at factors 1.5 and 3 against 0.25 and 0.5: best or
// within 0.2 dB in each cell.
constexpr double kReferenceShare = 1.0;

// One frame's samples, grey until written (a stream that starts on a P or B picture predicts from
// the same grey in both reconstructions, so it starts without drift).
struct FrameBuffer {
  std::vector<uint8_t> y, cb, cr;
  Frame f;

  void allocate(int width, int height, int chroma_format) {
    const int cw = width / 2;
    const int ch = chroma_format == 2 ? height : height / 2;
    y.assign(static_cast<size_t>(width) * height, 128);
    cb.assign(static_cast<size_t>(cw) * ch, 128);
    cr.assign(static_cast<size_t>(cw) * ch, 128);
    f.y = Plane{y.data(), width, width, height};
    f.cb = Plane{cb.data(), cw, cw, ch};
    f.cr = Plane{cr.data(), cw, cw, ch};
  }
};

// The input's and the output's reconstruction of one picture slot, and the squared luminance
// error between them, output against input, of each row of each macroblock column (index
// row * macroblock columns + column): a stored macroblock sets its own, so the frame's error is
// their sum even where slices are missing or overlap, and a B picture, which nothing predicts
// from, needs no stored samples for it.
struct Slot {
  FrameBuffer in, out;
  std::vector<uint32_t> errors;
};

// Samples of one macroblock in its own coordinates: luma 16x16, chroma 8 wide and 8 or 16 high.
struct MacroblockSamples {
  uint8_t y[16 * 16];
  uint8_t cb[8 * 16];
  uint8_t cr[8 * 16];
};

// Where block i of a macroblock lies in MacroblockSamples (ISO/IEC 13818-2 6.1.3, Figures 6-12
// and 6-13): which component, its first row and column, and the row step (2 for field DCT).
struct BlockPlace {
  int component;  // 0 Y, 1 Cb, 2 Cr
  int x, y, step;
};

BlockPlace block_place(int i, bool field_dct, int chroma_format) {
  if (i < 4) {
    if (field_dct) return {0, (i & 1) * 8, i >> 1, 2};
    return {0, (i & 1) * 8, (i >> 1) * 8, 1};
  }
  const int component = 1 + ((i - 4) & 1);
  if (chroma_format != 2) return {component, 0, 0, 1};
  const int lower = i >= 6;
  if (field_dct) return {component, 0, lower, 2};
  return {component, 0, lower * 8, 1};
}

uint8_t* samples_of(MacroblockSamples& m, int component) {
  return component == 0 ? m.y : component == 1 ? m.cb : m.cr;
}
const uint8_t* samples_of(const MacroblockSamples& m, int component) {
  return component == 0 ? m.y : component == 1 ? m.cb : m.cr;
}
const uint8_t* samples_of(const PredictionBlock& m, int component) {
  return component == 0 ? m.y : component == 1 ? m.cb : m.cr;
}
int stride_of(int component) {
  return component == 0 ? 16 : 8;
}

// Copies block b of a macroblock's samples out (8x8, as the DCT sees it) or back in.
void get_block(const uint8_t* src, const BlockPlace& b, uint8_t out[64]) {
  const int stride = stride_of(b.component), pitch = stride * b.step;
  src += b.y * stride + b.x;
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) std::memcpy(out + v * 8, src + v * pitch, 8);
}
void put_block(uint8_t* dst, const BlockPlace& b, const uint8_t in[64]) {
  const int stride = stride_of(b.component), pitch = stride * b.step;
  dst += b.y * stride + b.x;
#pragma GCC unroll 8
  for (int v = 0; v < 8; ++v) std::memcpy(dst + v * pitch, in + v * 8, 8);
}

// Inverse transform of dequantised coefficients.
void inverse_transform(const int32_t f[64], int16_t out[64]) {
  narrow_block(f, out);
  idct(out);
}

}  // namespace

// What the first pass over a job found: its parsed slice (records in the batch's store, or none
// kept where the slice holds more macroblocks than a row), whether it parsed whole, where its
// macroblocks lie and the mean scale the input codes it with.
// The quantisers of a slice's coded macroblocks, in and out, for the frame's record.
struct QuantiserSums {
  double in = 0, out = 0;
  uint64_t coded_in = 0, coded_out = 0;
};

struct ParsedJob {
  SliceRecord in;
  bool parsed = false, kept = false;
  int first = 0, last = 0;
  double scale = 0;
  QuantiserSums sums;  // of its last coding
};

// Room for the macroblock records of a slice (kMaxMacroblocks), in memory that stays zero until
// written: a slice of DVD video fills a row of them, and the pages it never reaches cost nothing.
// The records are aggregates whose zero bytes are their initial values, so calloc's memory holds
// them as they are.
class RecordStore {
 public:
  bool allocate() {
    if (p_ == nullptr) {
      p_.reset(
          static_cast<MacroblockRecord*>(std::calloc(kMaxMacroblocks, sizeof(MacroblockRecord))));
    }
    return p_ != nullptr;
  }
  MacroblockRecord* data() const { return p_.get(); }

 private:
  static_assert(std::is_aggregate_v<MacroblockRecord> &&
                std::is_trivially_destructible_v<MacroblockRecord>);
  struct Free {
    void operator()(MacroblockRecord* p) const { std::free(p); }
  };
  std::unique_ptr<MacroblockRecord, Free> p_;
};

// One thread's scratch for ClosedLoop::slices: its own bit reader and writer, and records.
struct LoopWorker {
  State s;
  RecordStore in_records, out_records;
};

struct ClosedLoopState {
  double fact_x = 1.0;
  StreamHeaders headers;
  QualityRate rate;

  int width = 0, height = 0, chroma_format = 0;  // of the allocated frames
  Slot slots[3];
  int older = 0, newer = 1, bidir = 2;  // the two reference slots and the B picture's
  int current = -1;                     // slot of the picture being coded
  bool picture_started = false;         // a picture header since the last slice
  int open_field = 0;                   // parity + 1 of a first field whose second is to come
  bool open_field_reference = false;

  RecordStore in_records, out_records;

  // The threads of ClosedLoop::slices (none without a pool) and each one's own scratch.
  WorkPool* pool = nullptr;
  std::vector<std::unique_ptr<LoopWorker>> workers;
  std::vector<ParsedJob> parsed_jobs;
  std::vector<MacroblockRecord> job_records;   // a row of records for each job of a batch
  std::vector<uint8_t> row_slices, job_coded;  // ClosedLoop::slices' own
  std::vector<int> job_order;

  ClosedLoop::PictureHook hook = nullptr;
  void* hook_ctx = nullptr;
  int current_type = 0;  // picture_coding_type of the frame in `current` (of its first field)

  // Pictures seen, for the weight of a reference picture's distortion; the current picture's
  // weight and lambda.
  uint64_t reference_pictures = 0, b_pictures = 0;
  double weight = 1.0, lambda = 1.0;

  // Luminance squared errors of the complete frames, output against input.
  uint64_t measured_frames = 0;
  double mse_sum = 0, worst_mse = 0;

  // One record a frame begun, for picture_stats, in coding order: in_bytes and out_bytes hold
  // the counts at the frame's first slice until the next frame's give its size; the quantisers
  // are summed as its slices are coded. Frames are measured in the order they begin, so the k-th
  // measured is frames[k].
  struct FrameStat {
    PictureStat stat;
    QuantiserSums sums;
  };
  std::vector<FrameStat> frames;
  uint64_t frames_begun = 0;
};

namespace {

// A frame is complete: its squared error counted, and the frame reported to the picture hook.
void frame_measured(ClosedLoopState& c, int slot, int type) {
  uint64_t sum = 0;
  for (const uint32_t e : c.slots[slot].errors) sum += e;
  const double mse = static_cast<double>(sum) / (static_cast<double>(c.width) * c.height);
  ++c.measured_frames;
  c.mse_sum += mse;
  c.worst_mse = std::max(c.worst_mse, mse);
  if (c.measured_frames <= c.frames.size()) {
    c.frames[c.measured_frames - 1].stat.y_psnr =
        mse > 0 ? std::min(99.0, 10.0 * std::log10(255.0 * 255.0 / mse)) : 99.0;
  }
  if (c.hook != nullptr) c.hook(c.hook_ctx, c.slots[slot].out.f, type);
}

// The frame in `current` is complete: its error measured, and reported to the picture hook.
void frame_complete(ClosedLoopState& c) {
  if (c.current >= 0) frame_measured(c, c.current, c.current_type);
}

}  // namespace

namespace {

// Prediction of one macroblock from the given reconstruction side (0 input, 1 output).
void predict(const ClosedLoopState& c, const PictureParams& p, int side, const MacroblockRecord& r,
             int mb_x, int mb_y, PredictionBlock* out) {
  References refs;
  auto frame = [&](int slot) { return side == 0 ? &c.slots[slot].in.f : &c.slots[slot].out.f; };
  // P pictures predict from the previous reference frame, B pictures from both.
  refs.src[0][0] = refs.src[0][1] = frame(c.older);
  refs.src[1][0] = refs.src[1][1] = frame(c.newer);
  // The second field of a reference frame predicts the first field of its own frame as the field
  // of opposite parity (7.6.3.5).
  if (p.picture_structure != 3 && p.picture_coding_type == 2 && c.open_field == 0 &&
      c.current == c.newer) {
    const int own = p.picture_structure == 1 ? 0 : 1;
    refs.src[0][own ^ 1] = frame(c.current);
  }
  int modes = r.modes;
  if (r.skipped && p.picture_coding_type == 2) modes = 0;
  predict_macroblock(p, refs, mb_x, mb_y, modes, r.mv, out);
}

// Copies an n-wide block of rows (n a constant, so that each row is one or two stores).
template <int n>
void copy_rows(uint8_t* dst, int dst_stride, const uint8_t* src, int rows) {
  for (int row = 0; row < rows; ++row) std::memcpy(dst + row * dst_stride, src + row * n, n);
}

// Stores a macroblock's samples into a frame at its position (a field picture's rows are every
// other row of the frame).
void store(const PictureParams& p, Frame& f, int mb_x, int mb_y, const MacroblockSamples& m) {
  const int chroma_h = p.chroma_format == 2 ? 16 : 8;
  Plane planes[3] = {f.y, f.cb, f.cr};
  if (p.picture_structure != 3) {
    const int parity = p.picture_structure == 1 ? 0 : 1;
    for (Plane& pl : planes) pl = pl.field(parity);
  }
  if (mb_x * 16 + 16 <= planes[0].width && mb_y * 16 + 16 <= planes[0].height) {
    copy_rows<16>(planes[0].row(mb_y * 16) + mb_x * 16, planes[0].stride, m.y, 16);
  }
  for (int k = 1; k < 3; ++k) {
    const Plane& pl = planes[k];
    if (mb_x * 8 + 8 > pl.width || (mb_y + 1) * chroma_h > pl.height) continue;
    copy_rows<8>(pl.row(mb_y * chroma_h) + mb_x * 8, pl.stride, k == 1 ? m.cb : m.cr, chroma_h);
  }
}

// Keeps both reconstructions of a macroblock in the current slot: the squared error of its
// luminance rows, and its samples where a later picture may predict from them (not in B pictures,
// but for the picture hook).
void keep(ClosedLoopState& c, const PictureParams& p, int mb_x, int mb_y,
          const MacroblockSamples& in, const MacroblockSamples& out) {
  Slot& slot = c.slots[c.current];
  const bool field = p.picture_structure != 3;
  if (mb_x * 16 + 16 <= c.width && mb_y * 16 + 16 <= (field ? c.height / 2 : c.height)) {
    uint32_t rows[16];
    luma_row_errors(in.y, out.y, rows);
    const int columns = c.width / 16;
    for (int r = 0; r < 16; ++r) {
      const int y = field ? 2 * (mb_y * 16 + r) + (p.picture_structure == 2) : mb_y * 16 + r;
      slot.errors[static_cast<size_t>(y) * columns + mb_x] = rows[r];
    }
  }
  if (slot.in.y.empty()) return;  // the B pictures' slot without a picture hook
  store(p, slot.in.f, mb_x, mb_y, in);
  store(p, slot.out.f, mb_x, mb_y, out);
}

int matrix_index(int block, bool intra) {
  return (block < 4 ? 0 : 2) + (intra ? 0 : 1);
}

// Reconstructs one macroblock of a record as a decoder would, into `out` (no requantisation).
void reconstruct(const ClosedLoopState& c, const PictureParams& p, int side,
                 const MacroblockRecord& r, int blocks, MacroblockSamples* out) {
  const int mb_x = r.address % p.mb_width, mb_y = r.address / p.mb_width;
  const bool intra = (r.modes & MODE_INTRA) && !r.skipped;
  const bool field_dct = (r.modes & MODE_DCT_FIELD) && !r.skipped;
  PredictionBlock pred;
  if (intra) {
    std::memset(&pred, 0, sizeof pred);
  } else {
    predict(c, p, side, r, mb_x, mb_y, &pred);
  }
  std::memcpy(out->y, pred.y, sizeof out->y);
  std::memcpy(out->cb, pred.cb, sizeof out->cb);
  std::memcpy(out->cr, pred.cr, sizeof out->cr);
  const int scale = quantiser_scale(p.q_scale_type, r.quantiser_scale_code);
  for (int i = 0; i < blocks; ++i) {
    const bool coded = intra || (!r.skipped && (r.coded_block_pattern >> (blocks - 1 - i)) & 1);
    if (!coded) continue;
    int32_t f[64];
    int16_t res[64];
    if (intra) {
      dequant_intra(r.qfs[i], f, p.quant_matrix[matrix_index(i, true)], scale, p.intra_dc_precision,
                    p.alternate_scan);
    } else {
      dequant_non_intra(r.qfs[i], f, p.quant_matrix[matrix_index(i, false)], scale,
                        p.alternate_scan);
    }
    inverse_transform(f, res);
    const BlockPlace b = block_place(i, field_dct, p.chroma_format);
    uint8_t* dst = samples_of(*out, b.component);
    uint8_t s[64];
    if (intra) {
      clip_block(res, s);
    } else {
      get_block(dst, b, s);
      add_clip_block(s, res, s);
    }
    put_block(dst, b, s);
  }
}

// True when a block of drift with this sum of absolute values quantises to nothing at `scale`:
// no coefficient of its transform exceeds sad / 4 (the basis functions are at most 1/4), the
// transform rounds by at most 1.5, and a non-intra level needs 256 |F| >= (24 - rounding) w q.
bool drift_below_step(int sad, const uint8_t w[64], int scale) {
  int w_min = 255;
  for (int k = 0; k < 64; ++k) w_min = std::min<int>(w_min, w[k]);
  return 64 * sad + 384 < (24 - kNonIntraRounding) * w_min * scale;
}

// What a macroblock's choice of quantiser depends on: fixed for the picture (lambda for its
// weight and the code of the base scale that lambda stands for) and the quantiser_scale_code in
// force before it in the slice (0 before the first coded macroblock, whose code the slice header
// carries for free).
struct MacroblockChoice {
  double lambda = 0;
  int nearest = 1;  // the quantiser_scale_code nearest to the base scale
  int code_in_force = 0;
  const MacroblockRecord* previous = nullptr;  // the slice's previous macroblock as written
};

// Squared error of a prediction against a macroblock's samples.
double sample_error(const MacroblockSamples& m, const PredictionBlock& pred, int chroma_format) {
  const int chroma = chroma_format == 2 ? 128 : 64;
  return static_cast<double>(squared_error(m.y, pred.y, 256)) +
         static_cast<double>(squared_error(m.cb, pred.cb, chroma) +
                             squared_error(m.cr, pred.cr, chroma));
}

// The prediction of a macroblock coded as nothing, where it differs from its own (ISO/IEC
// 13818-2 7.6.6): in a P picture the zero vector, in a B picture the previous macroblock's
// directions and vectors (frame motion in frame pictures, same-parity field motion in field
// pictures). False where there is none to try.
bool skipped_prediction(const PictureParams& p, const MacroblockRecord& r,
                        const MacroblockRecord* previous, MacroblockRecord* alt) {
  const bool frame = p.picture_structure == 3;
  const int want_type = frame ? MOTION_FRAME : MOTION_FIELD;
  const uint8_t own = p.picture_structure == 2 ? 1 : 0;
  alt->address = r.address;
  alt->skipped = true;
  alt->mv = MotionVectors{};
  if (p.picture_coding_type == 2) {
    const bool zero = !(r.modes & MODE_FORWARD) ||
                      ((r.modes & MODE_MOTION_TYPE) == want_type && r.mv.mv[0][0][0] == 0 &&
                       r.mv.mv[0][0][1] == 0 && (frame || r.mv.field_select[0][0] == own));
    alt->modes = 0;
    return !zero;
  }
  if (p.picture_coding_type != 3 || previous == nullptr || (previous->modes & MODE_INTRA) ||
      (previous->modes & MODE_MOTION_TYPE) != want_type)
    return false;
  alt->modes = (previous->modes & (MODE_FORWARD | MODE_BACKWARD)) | want_type;
  // The previous macroblock's vectors may point outside the picture from here, which 7.6.3
  // forbids (decoders then differ).
  const int mb_x = r.address % p.mb_width, mb_y = r.address / p.mb_width;
  const int rows = frame ? p.height : p.height / 2;
  for (int sdir = 0; sdir < 2; ++sdir) {
    const int x = previous->mv.mv[0][sdir][0], y = previous->mv.mv[0][sdir][1];
    alt->mv.mv[0][sdir][0] = static_cast<int16_t>(x);
    alt->mv.mv[0][sdir][1] = static_cast<int16_t>(y);
    alt->mv.field_select[0][sdir] = own;
    if (!(alt->modes & (sdir == 0 ? MODE_FORWARD : MODE_BACKWARD))) continue;
    const int left = mb_x * 16 + (x >> 1), top = mb_y * 16 + (y >> 1);
    if (left < 0 || top < 0 || left + 16 + (x & 1) > p.width || top + 16 + (y & 1) > rows)
      return false;
  }
  return (alt->modes & (MODE_FORWARD | MODE_BACKWARD)) != 0;
}

// The quantiser_scale_code whose scale is nearest to `scale`.
int nearest_code(int q_scale_type, double scale) {
  int best = 1;
  for (int k = 2; k <= 31; ++k) {
    if (std::abs(quantiser_scale(q_scale_type, k) - scale) <
        std::abs(quantiser_scale(q_scale_type, best) - scale))
      best = k;
  }
  return best;
}

// The quantiser_scale_code candidates of a macroblock whose input code is `in`: the input's own
// and the base scale's (`nearest`) where it is coarser. Returns their count. (Its neighbours as
// well gave 0.04 dB on the quality benchmark's ff_ipb at factor 2 for 13 % more CPU time.)
int candidate_codes(int in, int nearest, int codes[2]) {
  codes[0] = in;
  if (nearest <= in) return 1;
  codes[1] = nearest;
  return 2;
}

// Bits of macroblock_quant in a macroblock of these modes: quantiser_scale_code and the longer
// macroblock_type (Table B-2 to B-4).
int quant_bits(const PictureParams& p, int modes) {
  const VLCtable* t = mbtypetab[p.picture_coding_type - 1];
  const int with = t[(modes | MODE_QUANT) & 0x1F].len, without = t[modes & 0x1F].len;
  return 5 + (with > 0 && without > 0 ? with - without : 0);
}

// Sum of f^2 from natural index `from` (0 or 1). The targets are dequantised levels (saturated to
// 2048) plus a transformed drift of at most 8 * 255: 64 * 4088^2 stays below 2^32.
double energy(const int32_t f[64], int from) {
  uint32_t e = 0;
  for (int k = 0; k < 64; ++k) e += static_cast<uint32_t>(f[k] * f[k]);
  if (from > 0) e -= static_cast<uint32_t>(f[0] * f[0]);
  return static_cast<double>(e);
}

// Block i of the output reconstructs as the input's where it has the input's levels at the input's
// scale (over the same prediction, or none): then copied over from in_mb, and true.
bool same_block(const MacroblockRecord& r, const MacroblockRecord& o, int i, int in_scale,
                int out_scale, const MacroblockSamples& in_mb, const BlockPlace& b,
                MacroblockSamples* out_mb) {
  if (out_scale != in_scale || std::memcmp(o.qfs[i], r.qfs[i], sizeof o.qfs[i]) != 0) return false;
  uint8_t s[64];
  get_block(samples_of(in_mb, b.component), b, s);
  put_block(samples_of(*out_mb, b.component), b, s);
  return true;
}

// Requantises one macroblock: the input's reconstruction goes to in_mb, the new coefficients to
// `out` (the input record's fields; the coefficients of blocks it leaves out of
// coded_block_pattern are not written), the output's reconstruction to out_mb. A predicted
// block's target coefficients are its dequantised input residual plus the transform of the
// prediction's drift (input's prediction minus output's); an intra block's are its own. Each
// candidate quantiser_scale_code quantises the targets, levels chosen by rd_levels, and the one of
// least weighted error + lambda * bits is kept.
void requantise(const ClosedLoopState& c, const PictureParams& p, const MacroblockRecord& r,
                int blocks, const MacroblockChoice& choice, MacroblockRecord* o,
                MacroblockSamples* in_mb, MacroblockSamples* out_mb) {
  const int mb_x = r.address % p.mb_width, mb_y = r.address / p.mb_width;
  const bool intra = (r.modes & MODE_INTRA) && !r.skipped;
  const bool field_dct = (r.modes & MODE_DCT_FIELD) && !r.skipped;
  const int in_code = std::clamp(r.quantiser_scale_code, 1, 31);
  const int in_scale = quantiser_scale(p.q_scale_type, in_code);
  o->address = r.address;
  o->modes = r.skipped ? r.modes & ~(MODE_PATTERN | MODE_QUANT | MODE_DCT_FIELD) : r.modes;
  o->skipped = r.skipped;
  o->mv = r.mv;

  int32_t target[kMaxBlocks][64];
  double target_energy[kMaxBlocks];
  bool has_target[kMaxBlocks], coded_in[kMaxBlocks];
  int drift_sad[kMaxBlocks];
  PredictionBlock pin, pout;
  if (intra) {
    for (int i = 0; i < blocks; ++i) {
      const uint8_t* w = p.quant_matrix[matrix_index(i, true)];
      const BlockPlace b = block_place(i, field_dct, p.chroma_format);
      int16_t res[64];
      uint8_t s_in[64];
      dequant_intra(r.qfs[i], target[i], w, in_scale, p.intra_dc_precision, p.alternate_scan);
      inverse_transform(target[i], res);
      clip_block(res, s_in);
      put_block(samples_of(*in_mb, b.component), b, s_in);
      target_energy[i] = energy(target[i], 1);
      has_target[i] = coded_in[i] = true;
      drift_sad[i] = 0;
    }
  } else {
    predict(c, p, 0, r, mb_x, mb_y, &pin);
    predict(c, p, 1, r, mb_x, mb_y, &pout);
    for (int i = 0; i < blocks; ++i) {
      const bool coded = !r.skipped && (r.coded_block_pattern >> (blocks - 1 - i)) & 1;
      const uint8_t* w = p.quant_matrix[matrix_index(i, false)];
      const BlockPlace b = block_place(i, field_dct, p.chroma_format);
      uint8_t pred_in[64], pred_out[64], s[64];
      get_block(samples_of(pin, b.component), b, pred_in);
      get_block(samples_of(pout, b.component), b, pred_out);
      int32_t* f = target[i];
      if (coded) {
        int16_t res[64];
        dequant_non_intra(r.qfs[i], f, w, in_scale, p.alternate_scan);
        inverse_transform(f, res);
        add_clip_block(pred_in, res, s);
        put_block(samples_of(*in_mb, b.component), b, s);
      } else {
        put_block(samples_of(*in_mb, b.component), b, pred_in);
      }
      int16_t drift[64];
      const int sad = drift_block(pred_in, pred_out, drift), drifted = sad;
      if (drifted != 0) {
        int32_t fd[64];
        fdct(drift, fd);
        if (coded) {
          for (int k = 0; k < 64; ++k) f[k] += fd[k];
        } else {
          std::memcpy(f, fd, sizeof fd);
        }
      }
      coded_in[i] = coded;
      has_target[i] = coded || drifted != 0;
      drift_sad[i] = sad;
      target_energy[i] = has_target[i] ? energy(f, 0) : 0;
    }
  }

  int codes[2];
  int16_t levels[2][kMaxBlocks][64];
  int patterns[2];
  RdCost costs[2];
  const int extra = blocks - 6;
  const int modes = r.modes & (MODE_INTRA | MODE_FORWARD | MODE_BACKWARD);
  int n = candidate_codes(in_code, choice.nearest, codes);
  for (int k = 0; k < n; ++k) {
    const int scale = quantiser_scale(p.q_scale_type, codes[k]);
    RdCost cost;
    int cbp = 0;
    for (int i = 0; i < blocks; ++i) {
      int16_t* q = levels[k][i];
      const uint8_t* w = p.quant_matrix[matrix_index(i, intra)];
      int bits = 0;
      if (intra) {
        quantise_intra(target[i], q, w, scale, p.intra_dc_precision, p.alternate_scan,
                       kIntraRounding);
        cost.distortion += rd_levels(target[i], q, w, scale, true, 1, p.alternate_scan,
                                     p.intra_vlc_format, choice.lambda, target_energy[i], &bits);
        cost.bits += bits;
        continue;
      }
      // An uncoded block whose drift is too small to leave a level: skipped exactly.
      const bool below = !coded_in[i] && drift_below_step(drift_sad[i], w, scale);
      if (!has_target[i] || below ||
          quantise_non_intra(target[i], q, w, scale, p.alternate_scan, kNonIntraRounding) == 0) {
        cost.distortion += target_energy[i];
        continue;
      }
      const double d = rd_levels(target[i], q, w, scale, false, 0, p.alternate_scan, 0,
                                 choice.lambda, target_energy[i], &bits);
      // The block left out where its levels cost more than they bring.
      if (bits == 0 || target_energy[i] <= d + choice.lambda * bits) {
        cost.distortion += target_energy[i];
        continue;
      }
      cost.distortion += d;
      cost.bits += bits;
      cbp |= 1 << (blocks - 1 - i);
    }
    if (!intra && cbp != 0) cost.bits += cbptable[cbp >> extra].len + 2 * (extra != 0);
    if ((intra || cbp != 0) && choice.code_in_force != 0 && codes[k] != choice.code_in_force)
      cost.bits += quant_bits(p, modes | (intra ? 0 : MODE_PATTERN));
    costs[k] = cost;
    patterns[k] = cbp;
    // Nothing left at the input's own scale: a coarser one leaves nothing either.
    if (!intra && cbp == 0) n = k + 1;
  }
  const int best = rd_choose(costs, n, choice.lambda);
  const int out_scale = quantiser_scale(p.q_scale_type, codes[best]);
  o->quantiser_scale_code = codes[best];

  // A predicted macroblock coded as nothing with the prediction a skipped one has, where that
  // costs less than its header, vectors and blocks bring (its bits as the input spent them).
  MacroblockRecord alt;
  if (!intra && !r.skipped && skipped_prediction(p, r, choice.previous, &alt)) {
    const int header = std::max(
        1, r.header_bits - ((r.modes & MODE_QUANT) ? quant_bits(p, modes | MODE_PATTERN) : 0));
    const double kept = costs[best].distortion + choice.lambda * (costs[best].bits + header);
    PredictionBlock pa;
    predict(c, p, 1, alt, mb_x, mb_y, &pa);
    if (sample_error(*in_mb, pa, p.chroma_format) < kept) {
      o->modes = alt.modes;
      o->mv = alt.mv;
      o->skipped = true;
      o->coded_block_pattern = 0;
      if (choice.code_in_force != 0) o->quantiser_scale_code = choice.code_in_force;
      std::memcpy(out_mb->y, pa.y, sizeof out_mb->y);
      std::memcpy(out_mb->cb, pa.cb, sizeof out_mb->cb);
      std::memcpy(out_mb->cr, pa.cr, sizeof out_mb->cr);
      return;
    }
  }

  if (intra) {
    for (int i = 0; i < blocks; ++i) {
      const uint8_t* w = p.quant_matrix[matrix_index(i, true)];
      const BlockPlace b = block_place(i, field_dct, p.chroma_format);
      int32_t f[64];
      int16_t res[64];
      uint8_t s_out[64];
      std::memcpy(o->qfs[i], levels[best][i], sizeof o->qfs[i]);
      if (same_block(r, *o, i, in_scale, out_scale, *in_mb, b, out_mb)) continue;
      dequant_intra(o->qfs[i], f, w, out_scale, p.intra_dc_precision, p.alternate_scan);
      inverse_transform(f, res);
      clip_block(res, s_out);
      put_block(samples_of(*out_mb, b.component), b, s_out);
    }
    o->coded_block_pattern = (1 << blocks) - 1;
    return;
  }

  const int cbp = patterns[best];
  if (cbp == 0 && choice.code_in_force != 0) o->quantiser_scale_code = choice.code_in_force;
  for (int i = 0; i < blocks; ++i) {
    const BlockPlace b = block_place(i, field_dct, p.chroma_format);
    uint8_t pred_out[64], s[64];
    get_block(samples_of(pout, b.component), b, pred_out);
    if (!(cbp & (1 << (blocks - 1 - i)))) {
      put_block(samples_of(*out_mb, b.component), b, pred_out);
      continue;
    }
    const uint8_t* w = p.quant_matrix[matrix_index(i, false)];
    int32_t f[64];
    int16_t res[64];
    std::memcpy(o->qfs[i], levels[best][i], sizeof o->qfs[i]);
    if (coded_in[i] && drift_sad[i] == 0 &&
        same_block(r, *o, i, in_scale, out_scale, *in_mb, b, out_mb))
      continue;
    dequant_non_intra(o->qfs[i], f, w, out_scale, p.alternate_scan);
    inverse_transform(f, res);
    add_clip_block(pred_out, res, s);
    put_block(samples_of(*out_mb, b.component), b, s);
  }
  o->coded_block_pattern = cbp;
  if (r.skipped) o->skipped = cbp == 0;
  if (cbp == 0) o->modes &= ~MODE_DCT_FIELD;
}

// The weight of a picture's distortion (B pictures 1), from the picture types seen so far.
double picture_weight(ClosedLoopState& c, int picture_coding_type) {
  if (picture_coding_type == 3) {
    ++c.b_pictures;
    return 1.0;
  }
  ++c.reference_pictures;
  const double b_per_reference =
      static_cast<double>(c.b_pictures) / static_cast<double>(c.reference_pictures);
  return 1.0 + kReferenceShare * (1.0 + b_per_reference);
}

// A new picture: picks its slot, turning the reference slots over at each reference frame.
void begin_picture(ClosedLoopState& c, const PictureParams& p) {
  const bool reference = p.picture_coding_type != 3;
  const int parity = p.picture_structure == 1 ? 1 : p.picture_structure == 2 ? 2 : 0;
  if (parity != 0 && c.open_field != 0 && c.open_field != parity &&
      c.open_field_reference == reference) {
    c.open_field = 0;  // the second field of the open frame: same slot
    return;
  }
  c.open_field = parity;
  c.open_field_reference = reference;
  frame_complete(c);
  ++c.frames_begun;
  c.current_type = p.picture_coding_type;
  if (reference) {
    std::swap(c.older, c.newer);
    c.current = c.newer;
  } else {
    c.current = c.bidir;
  }
}

}  // namespace

ClosedLoop::ClosedLoop() = default;
ClosedLoop::~ClosedLoop() = default;

bool ClosedLoop::open(double fact_x, WorkPool* pool) {
  // Opened again (the fuzz target runs many streams): a fresh state, the allocations kept.
  std::unique_ptr<ClosedLoopState> fresh(new (std::nothrow) ClosedLoopState);
  if (fresh == nullptr) return false;
  if (c_ != nullptr) {
    std::swap(fresh->in_records, c_->in_records);
    std::swap(fresh->out_records, c_->out_records);
    fresh->workers.swap(c_->workers);
  }
  c_ = std::move(fresh);
  c_->fact_x = fact_x;
  quality_rate_start(c_->rate, fact_x);
  if (!c_->in_records.allocate() || !c_->out_records.allocate()) return false;
  const int threads = pool != nullptr ? pool->threads() : 1;
  if (threads > 1) {
    c_->pool = pool;
    while (c_->workers.size() < static_cast<size_t>(threads)) {
      auto w = std::make_unique<LoopWorker>();
      if (!w->in_records.allocate() || !w->out_records.allocate()) return false;
      c_->workers.push_back(std::move(w));
    }
  }
  return true;
}

void ClosedLoop::start_code(uint8_t id, const uint8_t* p, size_t n) {
  headers_start_code(c_->headers, id, p, n);
  if (id == 0x00) c_->picture_started = true;
}

void ClosedLoop::set_picture_hook(PictureHook hook, void* ctx) {
  c_->hook = hook;
  c_->hook_ctx = ctx;
}

void ClosedLoop::finish() {
  ClosedLoopState& c = *c_;
  frame_complete(c);
  c.current = -1;
}

ClosedLoop::Psnr ClosedLoop::psnr_y() const {
  const ClosedLoopState& c = *c_;
  auto db = [](double mse) {
    return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse)
                   : std::numeric_limits<double>::infinity();
  };
  Psnr r;
  r.frames = c.measured_frames;
  if (r.frames == 0) return r;
  r.average = db(c.mse_sum / static_cast<double>(r.frames));
  r.worst = db(c.worst_mse);
  return r;
}

std::vector<PictureStat> ClosedLoop::picture_stats(uint64_t consumed_end,
                                                   uint64_t produced_end) const {
  const std::vector<ClosedLoopState::FrameStat>& frames = c_->frames;
  std::vector<PictureStat> out;
  out.reserve(frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    PictureStat s = frames[k].stat;
    const uint64_t next_in = k + 1 < frames.size() ? frames[k + 1].stat.in_bytes : consumed_end;
    const uint64_t next_out = k + 1 < frames.size() ? frames[k + 1].stat.out_bytes : produced_end;
    s.in_bytes = next_in >= s.in_bytes ? next_in - s.in_bytes : 0;
    s.out_bytes = next_out >= s.out_bytes ? next_out - s.out_bytes : 0;
    const QuantiserSums& q = frames[k].sums;
    if (q.coded_in > 0) s.quantiser_in = q.in / double(q.coded_in);
    if (q.coded_out > 0) s.quantiser_out = q.out / double(q.coded_out);
    out.push_back(s);
  }
  return out;
}

bool ClosedLoop::active() const {
  const PictureParams& p = c_->headers.params;
  return c_->headers.seq_valid && c_->headers.pic_valid && p.width <= kMaxWidth &&
         p.height <= kMaxHeight && p.width > 0 && p.height > 0 &&
         (p.chroma_format == 1 || p.chroma_format == 2) && p.picture_coding_type >= 1 &&
         p.picture_coding_type <= 3;
}

namespace {

// A slice of the current picture is met: the frames allocated again when the picture's size
// changed, and its slot picked at its first slice. True at the picture's first slice.
bool prepare_slice(ClosedLoopState& c, const PictureParams& p) {
  if (p.width != c.width || p.height != c.height || p.chroma_format != c.chroma_format) {
    frame_complete(c);
    c.current = -1;
    c.picture_started = true;
    for (Slot& slot : c.slots) {
      // The B pictures' slot holds samples only for the picture hook.
      if (&slot != &c.slots[c.bidir] || c.hook != nullptr) {
        slot.in.allocate(p.width, p.height, p.chroma_format);
        slot.out.allocate(p.width, p.height, p.chroma_format);
      }
      slot.errors.assign(static_cast<size_t>(p.height) * (p.width / 16), 0);
    }
    c.width = p.width;
    c.height = p.height;
    c.chroma_format = p.chroma_format;
    c.open_field = 0;
  }
  const bool new_picture = c.picture_started;
  if (new_picture) {
    begin_picture(c, p);
    c.picture_started = false;
  }
  return new_picture;
}

// The record of a frame begun at this slice, with the byte counts at it.
void note_frame(ClosedLoopState& c, uint64_t consumed, uint64_t produced) {
  if (c.frames.size() >= c.frames_begun) return;
  ClosedLoopState::FrameStat f;
  f.stat.number = c.frames.size();
  f.stat.type = "?IPB"[std::clamp(c.current_type, 0, 3)];
  f.stat.in_bytes = consumed;
  f.stat.out_bytes = produced;
  c.frames.push_back(f);
}

// Adds a coded slice's quantisers to the current frame's record.
void count_quantisers(ClosedLoopState& c, const QuantiserSums& q) {
  if (c.frames.empty()) return;
  QuantiserSums& f = c.frames.back().sums;
  f.in += q.in;
  f.out += q.out;
  f.coded_in += q.coded_in;
  f.coded_out += q.coded_out;
}

// Parses the slice at the reader into `in` (records in `mbs`, kMaxMacroblocks of them). True when
// it parsed whole, with only zeros left before the next start code.
bool parse(State& s, const PictureParams& p, int code, MacroblockRecord* mbs, SliceRecord* in) {
  in->slice_code = code;
  in->mbs = mbs;
  in->capacity = kMaxMacroblocks;
  bool parsed = parse_slice(s, p, in) == 0 && s.sliceError == 0;
  // A damaged slice can end early with codes left before the next start code (the picture's last
  // macroblock reached): those bytes would follow the new slice, so only zeros may remain.
  for (const uint8_t* q = s.cbuf; parsed && q < s.inlimit; ++q) parsed = *q == 0;
  return parsed;
}

// The mean quantiser_scale of a slice as the input codes it.
double input_scale(const PictureParams& p, const SliceRecord& in) {
  double scale = 0;
  for (int k = 0; k < in.count; ++k)
    scale += quantiser_scale(p.q_scale_type, std::clamp(in.mbs[k].quantiser_scale_code, 1, 31));
  if (in.count > 0) scale /= in.count;
  return scale;
}

// The decisions of a picture, at its first slice: its base scale, weight and lambda.
void decide_picture(ClosedLoopState& c, const PictureParams& p, double scale, uint64_t consumed,
                    uint64_t produced) {
  quality_rate_picture(c.rate, consumed, produced, c.fact_x, scale, p.picture_coding_type);
  c.weight = picture_weight(c, p.picture_coding_type);
  c.lambda = quality_lambda(c.rate, c.weight);
}

// Codes a parsed slice with the picture's decisions and stores both reconstructions of its
// macroblocks; reads the reference frames and writes only this slice's macroblocks of the current
// one. True when the written bytes stand.
bool code_slice(ClosedLoopState& c, const PictureParams& p, State& s, const SliceRecord& in,
                bool parsed, MacroblockRecord* out_records, QuantiserSums* sums) {
  *sums = QuantiserSums{};
  const int blocks = p.chroma_format == 2 ? 8 : 6;
  MacroblockSamples in_mb, out_mb;
  auto position = [&](const MacroblockRecord& r, int* x, int* y) {
    *x = r.address % p.mb_width;
    *y = r.address / p.mb_width;
  };
  if (!parsed) {
    // The input's bytes stand: both sides decode them (as far as they parse).
    for (int k = 0; k < in.count; ++k) {
      int x, y;
      position(in.mbs[k], &x, &y);
      reconstruct(c, p, 0, in.mbs[k], blocks, &in_mb);
      reconstruct(c, p, 1, in.mbs[k], blocks, &out_mb);
      keep(c, p, x, y, in_mb, out_mb);
    }
    return false;
  }

  SliceRecord out = in;
  out.mbs = out_records;
  MacroblockChoice choice;
  choice.lambda = c.lambda;
  choice.nearest = nearest_code(p.q_scale_type, c.rate.base_scale / std::sqrt(c.weight));
  for (int k = 0; k < in.count; ++k) {
    const MacroblockRecord& r = in.mbs[k];
    MacroblockRecord& m = out.mbs[k];
    requantise(c, p, r, blocks, choice, &m, &in_mb, &out_mb);
    if (!r.skipped) {
      sums->in += quantiser_scale(p.q_scale_type, std::clamp(r.quantiser_scale_code, 1, 31));
      ++sums->coded_in;
    }
    if (!m.skipped) {
      sums->out += quantiser_scale(p.q_scale_type, std::clamp(m.quantiser_scale_code, 1, 31));
      ++sums->coded_out;
    }
    if (!m.skipped && ((m.modes & MODE_INTRA) || m.coded_block_pattern != 0))
      choice.code_in_force = m.quantiser_scale_code;
    choice.previous = &m;
    int x, y;
    position(r, &x, &y);
    keep(c, p, x, y, in_mb, out_mb);
  }
  // The slice header carries the first coded macroblock's scale (the first not skipped one's when
  // none is coded).
  int header_code = 0;
  for (int k = 0; k < out.count; ++k) {
    const MacroblockRecord& m = out.mbs[k];
    if (m.skipped) continue;
    if (header_code == 0) header_code = m.quantiser_scale_code;
    if ((m.modes & MODE_INTRA) || m.coded_block_pattern != 0) {
      header_code = m.quantiser_scale_code;
      break;
    }
  }
  if (header_code != 0) out.quantiser_scale_code = header_code;
  WriteOptions o;
  o.allow_skip = true;
  const int32_t errors = s.sliceError;
  if (write_slice(s, p, out, o) == 0 && s.sliceError == errors && s.outoverflow == 0) return true;

  // Not codable: the input's bytes stand, and the output decodes them on its own references (the
  // input's side again too, for the error, where it was not stored).
  sums->out = sums->in;
  sums->coded_out = sums->coded_in;
  for (int k = 0; k < in.count; ++k) {
    int x, y;
    position(in.mbs[k], &x, &y);
    reconstruct(c, p, 0, in.mbs[k], blocks, &in_mb);
    reconstruct(c, p, 1, in.mbs[k], blocks, &out_mb);
    keep(c, p, x, y, in_mb, out_mb);
  }
  return false;
}

// Starts a worker's reader and writer on a job's bytes, as the stream pass does for a slice.
void start_job(State& s, SliceJob& j) {
  s.cbuf = j.data;
  s.inlimit = j.data + j.readable;
  s.owbuf = s.wbuf = j.out;
  s.outlimit = j.out + j.room;
  s.sliceError = 0;
  start_reader(s);
  start_writer(s);
}

// First pass over job k: the slice parsed (by the reader as the stream pass ends it), its records
// kept in the store at k * row.
void parse_job(const PictureParams& p, SliceJob& j, ParsedJob& pj, MacroblockRecord* store, int row,
               LoopWorker& w) {
  start_job(w.s, j);
  pj.parsed = parse(w.s, p, j.code, w.in_records.data(), &pj.in);
  align_in_bits(w.s);
  j.taken = static_cast<size_t>(w.s.cbuf - j.data);
  const SliceRecord& in = pj.in;
  pj.scale = input_scale(p, in);
  pj.first = pj.last = 0;
  for (int k = 0; k < in.count; ++k) {
    const int a = in.mbs[k].address;
    if (k == 0 || a < pj.first) pj.first = a;
    if (k == 0 || a > pj.last) pj.last = a;
  }
  pj.kept = in.count <= row;
  if (pj.kept) {
    std::copy(in.mbs, in.mbs + in.count, store);
    pj.in.mbs = store;
    pj.in.capacity = row;
  }
}

// Second pass: the slice coded from its records (parsed again where they were not kept).
void code_job(ClosedLoopState& c, const PictureParams& p, SliceJob& j, ParsedJob& pj,
              LoopWorker& w) {
  start_job(w.s, j);
  if (!pj.kept) pj.parsed = parse(w.s, p, j.code, w.in_records.data(), &pj.in);
  const bool stand = code_slice(c, p, w.s, pj.in, pj.parsed, w.out_records.data(), &pj.sums);
  j.stand = stand && w.s.outoverflow == 0;
  align_out_bits(w.s);
  j.written = static_cast<size_t>(w.s.wbuf - j.out);
}

}  // namespace

bool ClosedLoop::slice(State& s, int code, uint64_t consumed, uint64_t produced) {
  ClosedLoopState& c = *c_;
  const PictureParams& p = c.headers.params;
  const bool new_picture = prepare_slice(c, p);
  note_frame(c, consumed, produced);
  SliceRecord in;
  const bool parsed = parse(s, p, code, c.in_records.data(), &in);
  if (new_picture) decide_picture(c, p, input_scale(p, in), consumed, produced);
  QuantiserSums sums;
  const bool stand = code_slice(c, p, s, in, parsed, c.out_records.data(), &sums);
  count_quantisers(c, sums);
  return stand;
}

int ClosedLoop::threads() const {
  return c_->pool != nullptr ? c_->pool->threads() : 1;
}

void ClosedLoop::slices(SliceJob* jobs, int n, uint64_t consumed, uint64_t produced) {
  ClosedLoopState& c = *c_;
  if (n <= 0) return;
  const PictureParams& p = c.headers.params;
  const bool new_picture = prepare_slice(c, p);
  note_frame(c, consumed, produced);

  auto worker = [&](int w) -> LoopWorker& { return *c.workers[static_cast<size_t>(w)]; };
  const int row = std::max(p.mb_width, 1);
  if (c.parsed_jobs.size() < static_cast<size_t>(n)) c.parsed_jobs.resize(static_cast<size_t>(n));
  const size_t records = static_cast<size_t>(n) * static_cast<size_t>(row);
  if (c.job_records.size() < records) c.job_records.resize(records);
  auto parsed = [&](int j) -> ParsedJob& { return c.parsed_jobs[static_cast<size_t>(j)]; };
  auto parse_at = [&](int j, int w) {
    parse_job(p, jobs[j], parsed(j), c.job_records.data() + static_cast<size_t>(j) * row, row,
              worker(w));
  };
  // A slice whose macroblocks all lie in its own row (as they do but in damaged streams), and
  // whose row no other slice of the batch has, stores where no other does: it is coded at once.
  // The others wait for the stream order below.
  std::vector<uint8_t>& rows = c.row_slices;
  rows.assign(256, 0);
  for (int j = 0; j < n; ++j) {
    uint8_t& k = rows[static_cast<size_t>(jobs[j].code & 0xFF)];
    if (k < 2) ++k;
  }
  auto own_row = [&](int j) {
    const ParsedJob& pj = parsed(j);
    const int start = (jobs[j].code - 1) * p.mb_width;
    return rows[static_cast<size_t>(jobs[j].code & 0xFF)] == 1 &&
           (pj.in.count == 0 || (pj.first >= start && pj.last < start + p.mb_width));
  };
  std::vector<uint8_t>& coded = c.job_coded;
  coded.assign(static_cast<size_t>(n), 0);

  // The largest slices first, so that the picture's last jobs are short ones and its threads end
  // together (any order gives the same bytes: each job writes its own). At a new picture the
  // first slice comes first: the picture's decisions need its scales, and the other jobs parse
  // their slices meanwhile and wait for the decisions before they code.
  std::vector<int>& order = c.job_order;
  order.resize(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) order[static_cast<size_t>(j)] = j;
  std::stable_sort(order.begin() + (new_picture ? 1 : 0), order.end(),
                   [&](int a, int b) { return jobs[a].readable > jobs[b].readable; });
  std::atomic<bool> decided{!new_picture};
  c.pool->run(n, [&](int k, int w) {
    const int j = order[static_cast<size_t>(k)];
    parse_at(j, w);
    if (j == 0 && new_picture) {
      decide_picture(c, p, parsed(0).scale, consumed, produced);
      decided.store(true, std::memory_order_release);
    }
    if (!own_row(j)) return;
    // Job 0 is handed out before any other, so it is running or done here.
    for (int k = 0; !decided.load(std::memory_order_acquire); ++k) spin_pause(k);
    code_job(c, p, jobs[j], parsed(j), worker(w));
    coded[static_cast<size_t>(j)] = 1;
  });
  // From the first slice not coded on, every one in stream order: the later ones store again
  // (the same bytes) over what an earlier one left.
  int from = 0;
  while (from < n && coded[static_cast<size_t>(from)]) ++from;
  for (int j = from; j < n; ++j) code_job(c, p, jobs[j], parsed(j), worker(0));
  for (int j = 0; j < n; ++j) count_quantisers(c, parsed(j).sums);
}

}  // namespace qvslim
