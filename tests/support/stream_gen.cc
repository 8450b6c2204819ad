#include "support/stream_gen.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "state/state.h"

namespace qvslim {

namespace {

// A code word: its bits right-aligned and its length.
struct Code {
  uint32_t bits;
  int len;
};

// Table B-1, macroblock_address_increment 1 to 33 (entry 0 unused).
constexpr Code kAddressIncrement[34] = {
    {0, 0},   {1, 1},   {3, 3},   {2, 3},   {3, 4},   {2, 4},   {3, 5},   {2, 5},   {7, 7},
    {6, 7},   {11, 8},  {10, 8},  {9, 8},   {8, 8},   {7, 8},   {6, 8},   {23, 10}, {22, 10},
    {21, 10}, {20, 10}, {19, 10}, {18, 10}, {35, 11}, {34, 11}, {33, 11}, {32, 11}, {31, 11},
    {30, 11}, {29, 11}, {28, 11}, {27, 11}, {26, 11}, {25, 11}, {24, 11}};
constexpr Code kMacroblockEscape = {8, 11};  // 0000 0001 000

// Table B-10, motion_code by magnitude 0 to 16, without the sign bit.
constexpr Code kMotionCode[17] = {{1, 1},   {1, 2},   {1, 3},   {1, 4},   {3, 6},  {5, 7},
                                  {4, 7},   {3, 7},   {11, 9},  {10, 9},  {9, 9},  {17, 10},
                                  {16, 10}, {15, 10}, {14, 10}, {13, 10}, {12, 10}};

// Table B-11, dmvector -1, 0, +1.
constexpr Code kDmvector[3] = {{3, 2}, {0, 1}, {2, 2}};

// Tables B-12 and B-13, dct_dc_size_luminance and dct_dc_size_chrominance by size 0 to 11.
constexpr Code kDcSizeLuma[12] = {{4, 3},  {0, 2},  {1, 2},   {5, 3},   {6, 3},   {14, 4},
                                  {30, 5}, {62, 6}, {126, 7}, {254, 8}, {510, 9}, {511, 9}};
constexpr Code kDcSizeChroma[12] = {{0, 2},  {1, 2},   {2, 2},   {6, 3},   {14, 4},    {30, 5},
                                    {62, 6}, {126, 7}, {254, 8}, {510, 9}, {1022, 10}, {1023, 10}};

constexpr int kPictureI = 1, kPictureP = 2, kPictureB = 3;
constexpr int kTopField = 1, kBottomField = 2, kFramePicture = 3;

class Rng {
 public:
  explicit Rng(uint32_t seed) : gen_(seed) {}
  // Uniform in lo..hi, both included (lo <= hi).
  int range(int lo, int hi) { return lo + int(gen_() % uint32_t(hi - lo + 1)); }
  bool chance(int percent) { return range(0, 99) < percent; }
  int bit() { return range(0, 1); }

 private:
  std::mt19937 gen_;
};

// The project's put_bits into a growing byte vector.
class BitSink {
 public:
  BitSink() : s_(std::make_unique<State>()) {
    start_writer(*s_);
    grow(1 << 20);
  }
  void put(uint32_t val, int n) { put_bits(*s_, val, n); }
  void put(Code c) { put(c.bits, c.len); }
  // Keeps room for n more bytes; called between syntax elements, never inside one.
  void reserve(size_t n) {
    if (size_t(s_->outlimit - s_->wbuf) < n) grow(n);
  }
  void align() { align_out_bits(*s_); }
  void start_code(uint8_t value, int stuffing) {
    align();
    reserve(64);
    for (int i = 0; i < stuffing; ++i) put(0, 8);
    put(1, 24);
    put(value, 8);
  }
  std::vector<uint8_t> finish() {
    align();
    if (s_->outoverflow != 0) throw std::logic_error("stream generator overflowed its buffer");
    buf_.resize(pos());
    return std::move(buf_);
  }

 private:
  size_t pos() const { return s_->wbuf == nullptr ? 0 : size_t(s_->wbuf - buf_.data()); }
  void grow(size_t n) {
    const size_t at = pos();
    buf_.resize(std::max(buf_.size() * 2, at + n + 65536));
    s_->owbuf = buf_.data();
    s_->wbuf = buf_.data() + at;
    s_->outlimit = buf_.data() + buf_.size();
  }

  std::unique_ptr<State> s_;
  std::vector<uint8_t> buf_;
};

struct Vec {
  int x = 0, y = 0;
};

// One picture's coding parameters.
struct Picture {
  int type = kPictureI;
  int structure = kFramePicture;
  int temporal_reference = 0;
  int frame_pred_frame_dct = 0;
  int progressive_frame = 0;
  int concealment = 0;
  int q_scale_type = 0;
  int intra_vlc_format = 0;
  int alternate_scan = 0;
  int intra_dc_precision = 0;
  int f_code[2][2] = {{15, 15}, {15, 15}};
  // The P field after the I field of the same frame: it may refer to that field only.
  bool refers_to_first_field_only = false;
  bool dual_prime = false;
  int mb_width = 0;
  int mb_rows = 0;
};

class Generator {
 public:
  explicit Generator(const StreamGenConfig& cfg) : cfg_(cfg), rng_(cfg.seed) {}

  GeneratedStream run() {
    if (cfg_.width % 16 != 0 || cfg_.height % 32 != 0 || cfg_.width < 32 || cfg_.height < 64 ||
        cfg_.frames < 1 || cfg_.gop_frames < 1 || (cfg_.dual_prime && cfg_.b_frames) ||
        cfg_.chroma_format < 1 || cfg_.chroma_format > 3) {
      throw std::invalid_argument("unsupported stream generator configuration");
    }
    for (int start = 0; start < cfg_.frames; start += cfg_.gop_frames) {
      const int frames = std::min(cfg_.gop_frames, cfg_.frames - start);
      put_sequence_header();
      put_gop_header(start);
      // Reference frames at display positions 0, 3, 6, ... (every frame without B frames) and
      // always at the GOP's last frame; each reference is followed by the B frames before it.
      int prev_ref = 0;
      put_frame(0, kPictureI);
      for (int d = 1; d < frames; ++d) {
        if (cfg_.b_frames && d != frames - 1 && d - prev_ref < 3) continue;
        put_frame(d, kPictureP);
        for (int b = prev_ref + 1; b < d; ++b) put_frame(b, kPictureB);
        prev_ref = d;
      }
    }
    sink_.start_code(0xB7, stuffing());  // sequence_end_code
    GeneratedStream out;
    out.bytes = sink_.finish();
    out.stats = stats_;
    return out;
  }

 private:
  int stuffing() { return cfg_.stuffing && rng_.chance(15) ? rng_.range(1, 8) : 0; }

  // ISO/IEC 13818-2 6.2.2.1 and 6.2.2.3: main profile at main level for 4:2:0, 4:2:2 profile at
  // main level for 4:2:2, high profile at high level for 4:4:4 (which no profile allows);
  // interlaced allowed.
  void put_sequence_header() {
    sink_.start_code(0xB3, stuffing());
    sink_.put(uint32_t(cfg_.width), 12);
    sink_.put(uint32_t(cfg_.height), 12);
    sink_.put(2, 4);                           // aspect_ratio_information 4:3
    sink_.put(cfg_.height == 576 ? 3 : 4, 4);  // frame_rate_code 25 or 30000/1001
    sink_.put(37500, 18);                      // bit_rate_value: 15 Mbit/s
    sink_.put(1, 1);                           // marker_bit
    sink_.put(112, 10);                        // vbv_buffer_size_value
    sink_.put(0, 3);  // constrained_parameters_flag, load_intra/non_intra_quantiser_matrix
    sink_.start_code(0xB5, 0);
    sink_.put(1, 4);  // sequence extension
    sink_.put(cfg_.chroma_format == 1 ? 0x48 : cfg_.chroma_format == 2 ? 0x85 : 0x14, 8);
    sink_.put(0, 1);  // progressive_sequence
    sink_.put(uint32_t(cfg_.chroma_format), 2);
    sink_.put(0, 4);   // horizontal and vertical size extensions
    sink_.put(0, 12);  // bit_rate_extension
    sink_.put(1, 1);   // marker_bit
    sink_.put(0, 8);   // vbv_buffer_size_extension
    sink_.put(0, 1);   // low_delay
    sink_.put(0, 7);   // frame_rate_extension_n, frame_rate_extension_d
  }

  void put_gop_header(int first_frame) {
    sink_.start_code(0xB8, stuffing());
    const int seconds = first_frame / 25;
    sink_.put(0, 1);                              // drop_frame_flag
    sink_.put(uint32_t(seconds / 3600 % 24), 5);  // hours
    sink_.put(uint32_t(seconds / 60 % 60), 6);    // minutes
    sink_.put(1, 1);                              // marker_bit
    sink_.put(uint32_t(seconds % 60), 6);         // seconds
    sink_.put(uint32_t(first_frame % 25), 6);     // pictures
    sink_.put(1, 1);                              // closed_gop
    sink_.put(0, 1);                              // broken_link
  }

  void put_frame(int temporal_reference, int type) {
    bool as_fields = cfg_.layout == PictureLayout::kField ||
                     (cfg_.layout == PictureLayout::kMixed && rng_.bit() == 1);
    if (cfg_.progressive) as_fields = false;
    ++stats_.frames;
    if (!as_fields) {
      Picture p = new_picture(type, kFramePicture, temporal_reference);
      put_picture(p);
    } else {
      Picture first = new_picture(type, kTopField, temporal_reference);
      put_picture(first);
      // An I frame may be coded as an I field and a P field predicted from it.
      const int second_type = type == kPictureI && rng_.bit() == 1 ? kPictureP : type;
      Picture second = new_picture(second_type, kBottomField, temporal_reference);
      second.refers_to_first_field_only = type == kPictureI && second_type == kPictureP;
      if (second.refers_to_first_field_only) second.dual_prime = false;
      put_picture(second);
    }
  }

  Picture new_picture(int type, int structure, int temporal_reference) {
    Picture p;
    p.type = type;
    p.structure = structure;
    p.temporal_reference = temporal_reference;
    if (structure == kFramePicture) {
      p.frame_pred_frame_dct = cfg_.progressive || rng_.chance(20) ? 1 : 0;
      p.progressive_frame = p.frame_pred_frame_dct == 1 && rng_.bit() == 1 ? 1 : 0;
    }
    p.concealment = cfg_.concealment && rng_.chance(40) ? 1 : 0;
    p.q_scale_type = cfg_.q_scale_type >= 0 ? cfg_.q_scale_type : rng_.bit();
    p.intra_vlc_format = cfg_.intra_vlc_format >= 0 ? cfg_.intra_vlc_format : rng_.bit();
    p.alternate_scan = rng_.bit();
    p.intra_dc_precision = rng_.range(0, 2);  // 8 to 10 bits: main profile
    const bool forward = type != kPictureI || p.concealment == 1;
    for (int s = 0; s < 2; ++s) {
      for (int t = 0; t < 2; ++t) {
        const bool used = s == 0 ? forward : type == kPictureB;
        p.f_code[s][t] = used ? rng_.range(1, 4) : 15;
      }
    }
    p.dual_prime = cfg_.dual_prime && type == kPictureP &&
                   (structure != kFramePicture || p.frame_pred_frame_dct == 0);
    p.mb_width = cfg_.width / 16;
    p.mb_rows = structure == kFramePicture ? cfg_.height / 16 : cfg_.height / 32;
    return p;
  }

  void put_picture(const Picture& p) {
    pic_ = p;
    ++stats_.pictures;
    if (p.structure != kFramePicture) ++stats_.field_pictures;
    if (p.type == kPictureB) ++stats_.b_pictures;

    sink_.start_code(0x00, stuffing());
    sink_.put(uint32_t(p.temporal_reference % 1024), 10);
    sink_.put(uint32_t(p.type), 3);
    sink_.put(0xFFFF, 16);                     // vbv_delay
    if (p.type != kPictureI) sink_.put(7, 4);  // full_pel_forward_vector 0, forward_f_code 7
    if (p.type == kPictureB) sink_.put(7, 4);
    sink_.put(0, 1);  // extra_bit_picture

    sink_.start_code(0xB5, 0);
    sink_.put(8, 4);  // picture coding extension
    for (int s = 0; s < 2; ++s) {
      for (int t = 0; t < 2; ++t) sink_.put(uint32_t(p.f_code[s][t]), 4);
    }
    sink_.put(uint32_t(p.intra_dc_precision), 2);
    sink_.put(uint32_t(p.structure), 2);
    sink_.put(p.structure == kFramePicture ? 1 : 0, 1);  // top_field_first
    sink_.put(uint32_t(p.frame_pred_frame_dct), 1);
    sink_.put(uint32_t(p.concealment), 1);
    sink_.put(uint32_t(p.q_scale_type), 1);
    sink_.put(uint32_t(p.intra_vlc_format), 1);
    sink_.put(uint32_t(p.alternate_scan), 1);
    sink_.put(0, 1);  // repeat_first_field
    // chroma_420_type: progressive_frame in 4:2:0, else 0.
    sink_.put(cfg_.chroma_format == 1 ? uint32_t(p.progressive_frame) : 0, 1);
    sink_.put(uint32_t(p.progressive_frame), 1);
    sink_.put(0, 1);  // composite_display_flag

    for (int row = 0; row < p.mb_rows; ++row) {
      // One to three slices cover the row without gaps.
      int cuts[4] = {0, p.mb_width, p.mb_width, p.mb_width};
      int n = rng_.chance(50) ? 1 : rng_.chance(60) ? 2 : 3;
      n = std::min(n, p.mb_width);
      for (int k = 1; k < n; ++k) cuts[k] = rng_.range(cuts[k - 1] + 1, p.mb_width - (n - k));
      cuts[n] = p.mb_width;
      for (int k = 0; k < n; ++k) put_slice(row, cuts[k], cuts[k + 1] - 1);
    }
  }

  // ---- Slices and macroblocks ----------------------------------------------------------------

  void reset_pmv() { std::fill(&pmv_[0][0][0], &pmv_[0][0][0] + 8, 0); }
  void reset_dc() { std::fill(dc_pred_, dc_pred_ + 3, 1 << (7 + pic_.intra_dc_precision)); }

  // Code 1 comes more often: only the finest scales carry large levels.
  int new_quantiser_code() { return rng_.chance(10) ? 1 : rng_.range(1, 31); }

  void put_slice(int row, int first, int last) {
    sink_.start_code(uint8_t(row + 1), stuffing());
    qcode_ = new_quantiser_code();
    sink_.put(uint32_t(qcode_), 5);
    // intra_slice must tell the truth: a slice marked intra gets only intra macroblocks, one
    // marked otherwise begins with a non-intra macroblock.
    force_intra_ = false;
    force_non_intra_ = false;
    if (cfg_.slice_extras && rng_.chance(15)) {
      ++stats_.slice_extras;
      const bool intra_slice = pic_.type == kPictureI || rng_.chance(30);
      force_intra_ = intra_slice;
      force_non_intra_ = !intra_slice;
      sink_.put(1, 1);  // intra_slice_flag
      sink_.put(intra_slice ? 1 : 0, 1);
      sink_.put(0, 7);  // reserved_bits
      for (int i = rng_.range(0, 3); i > 0; --i) {
        sink_.put(1, 1);  // extra_bit_slice
        sink_.put(uint32_t(rng_.range(0, 255)), 8);
      }
    }
    sink_.put(0, 1);  // extra_bit_slice
    reset_pmv();
    reset_dc();
    b_skip_allowed_ = false;

    const bool p_skips_allowed = pic_.type == kPictureP && !pic_.refers_to_first_field_only;
    const bool may_skip = cfg_.skips && pic_.type != kPictureI && !force_intra_;
    // Now and then a slice skips everything between its first and last macroblock (long runs
    // need macroblock_escape).
    const bool skip_all = may_skip && last - first > 2 && rng_.chance(8);
    int previous = -1;  // the first address increment counts from the row start
    for (int col = first; col <= last; ++col) {
      const bool edge = col == first || col == last;
      bool skip = false;
      if (!edge && may_skip) {
        const bool allowed = pic_.type == kPictureP ? p_skips_allowed : b_skip_allowed_;
        skip = allowed && (skip_all || rng_.chance(20));
      }
      if (skip) {
        ++stats_.skipped_mbs;
        continue;
      }
      if (col - previous > 1 && previous >= first) {
        // ISO/IEC 13818-2 7.6.6: skipped macroblocks reset the DC predictors, in P pictures also
        // the motion vector predictors.
        reset_dc();
        if (pic_.type == kPictureP) reset_pmv();
      }
      sink_.reserve(8192);
      int increment = col - previous;
      while (increment > 33) {
        sink_.put(kMacroblockEscape);
        ++stats_.mb_escapes;
        increment -= 33;
      }
      sink_.put(kAddressIncrement[increment]);
      put_macroblock(row, col, col == first, skip_all && col == first);
      previous = col;
    }
  }

  // Macroblock type flags for the current picture.
  int choose_modes(bool first_in_slice, bool want_skippable) {
    if (pic_.type == kPictureI || force_intra_) {
      return MODE_INTRA | (rng_.chance(20) ? MODE_QUANT : 0);
    }
    const bool no_intra = first_in_slice && force_non_intra_;
    int modes = 0;
    if (pic_.type == kPictureP) {
      const int r = rng_.range(0, 99);
      if (r < 8 && !no_intra && !want_skippable) {
        modes = MODE_INTRA;
      } else if (r < 20 && !pic_.refers_to_first_field_only) {
        modes = MODE_PATTERN;  // no motion compensation: zero vector, same-parity field
      } else if (r < 40) {
        modes = MODE_FORWARD;
      } else {
        modes = MODE_FORWARD | MODE_PATTERN;
      }
    } else {
      if (rng_.chance(6) && !no_intra && !want_skippable) {
        modes = MODE_INTRA;
      } else {
        const int d = rng_.range(0, 9);
        modes = d < 3 ? MODE_FORWARD : d < 6 ? MODE_BACKWARD : MODE_FORWARD | MODE_BACKWARD;
        if (rng_.chance(65)) modes |= MODE_PATTERN;
      }
    }
    if ((modes & (MODE_INTRA | MODE_PATTERN)) != 0 && rng_.chance(15)) modes |= MODE_QUANT;
    return modes;
  }

  void put_macroblock(int row, int col, bool first_in_slice, bool want_skippable) {
    const bool frame_pic = pic_.structure == kFramePicture;
    int modes = choose_modes(first_in_slice, want_skippable);
    const bool intra = (modes & MODE_INTRA) != 0;
    const bool motion = (modes & (MODE_FORWARD | MODE_BACKWARD)) != 0;
    const bool interior = row > 0 && row < pic_.mb_rows - 1 && col > 0 && col < pic_.mb_width - 1;

    // frame_motion_type / field_motion_type: 1 field, 2 frame (16x8 in field pictures), 3 dual
    // prime (P pictures only, forward only, never with B pictures in the sequence).
    int motion_type = 0;
    if (motion) {
      if (frame_pic && pic_.frame_pred_frame_dct == 1) {
        motion_type = 2;
      } else if (pic_.dual_prime && interior && !want_skippable && rng_.chance(30)) {
        motion_type = 3;
      } else if (want_skippable) {
        motion_type = frame_pic ? 2 : 1;
      } else {
        motion_type = rng_.chance(50) ? 1 : 2;
      }
    }
    const VLCtable& type_code = mbtypetab[pic_.type - 1][modes];
    if (type_code.len == 0) throw std::logic_error("macroblock type without a code");
    sink_.put(type_code.code, type_code.len);
    if (motion && !(frame_pic && pic_.frame_pred_frame_dct == 1)) {
      sink_.put(uint32_t(motion_type), 2);
    }
    if (frame_pic && pic_.frame_pred_frame_dct == 0 && (modes & (MODE_INTRA | MODE_PATTERN)) != 0) {
      sink_.put(uint32_t(rng_.bit()), 1);  // dct_type
    }
    if ((modes & MODE_QUANT) != 0) {
      ++stats_.quant_mbs;
      qcode_ = new_quantiser_code();
      sink_.put(uint32_t(qcode_), 5);
    }

    bool skippable = !intra && motion && motion_type == (frame_pic ? 2 : 1);
    if (intra) {
      ++stats_.intra_mbs;
      if (pic_.concealment == 1) {
        put_concealment_vector(row, col);
      } else {
        reset_pmv();
      }
    } else {
      reset_dc();
      if (pic_.type == kPictureP && (modes & MODE_FORWARD) == 0) reset_pmv();
      for (int s = 0; s < 2; ++s) {
        if ((modes & (s == 0 ? MODE_FORWARD : MODE_BACKWARD)) == 0) continue;
        if (!put_vectors(s, motion_type, row, col, want_skippable)) skippable = false;
      }
    }
    if (intra && pic_.concealment == 1) sink_.put(1, 1);  // marker_bit
    b_skip_allowed_ = pic_.type == kPictureB && skippable;

    // 6, 8 or 12 blocks (6.3.17, Table 6-20); coded_block_pattern_1 or _2 holds the bits of the
    // blocks past the sixth after the Table B-9 code (6.2.5.3).
    const int extra = 2 * (1 << (cfg_.chroma_format - 1)) - 2;
    const int blocks = 6 + extra;
    if (intra) {
      for (int b = 0; b < blocks; ++b) put_intra_block(b);
    } else if ((modes & MODE_PATTERN) != 0) {
      // The 4:2:0 part may be 0 only when further blocks are coded; 0 as a whole is not allowed.
      int cbp = rng_.range(1, (1 << blocks) - 1);
      if (extra > 0 && rng_.chance(10)) cbp = rng_.range(1, (1 << extra) - 1);
      if ((cbp >> extra) == 0) ++stats_.chroma_only_mbs;
      sink_.put(cbptable[cbp >> extra].code, cbptable[cbp >> extra].len);
      if (extra > 0) sink_.put(uint32_t(cbp & ((1 << extra) - 1)), extra);
      for (int b = 0; b < blocks; ++b) {
        if ((cbp & ((1 << (blocks - 1)) >> b)) != 0) put_non_intra_block();
      }
    }
  }

  // ---- Motion vectors (ISO/IEC 13818-2 6.2.5.2, 7.6.3) ----------------------------------------

  // One component: motion_code, sign and motion_residual for the difference v - pred, taken
  // modulo the vector range so that the decoder's wrap-around yields v.
  void put_component(int f_code, int pred, int v) {
    const int r_size = f_code - 1;
    const int f = 1 << r_size;
    const int range = 32 * f, low = -16 * f;
    const int delta = ((v - pred - low) % range + range) % range + low;
    if (delta == 0) {
      sink_.put(kMotionCode[0]);
      return;
    }
    const int a = std::abs(delta) - 1;
    sink_.put(kMotionCode[a / f + 1]);
    sink_.put(delta < 0 ? 1 : 0, 1);
    if (r_size > 0) sink_.put(uint32_t(a % f), r_size);
  }

  // A random vector component that keeps the samples p .. p + n - 1, moved by v half samples,
  // inside 0 .. total - 1, and that lies in the range of f_code (in half of it when halved).
  int pick_component(int p, int n, int total, int f_code, bool no_positive, bool halved = false) {
    const int reach = (halved ? 8 : 16) << (f_code - 1);
    const int lo = std::max(-2 * p, -reach);
    int hi = std::min(2 * (total - p - n), reach - 1);
    if (no_positive) hi = std::min(hi, 0);
    if (rng_.chance(60)) return rng_.range(std::max(lo, -6), std::min(hi, 6));
    return rng_.range(lo, hi);
  }

  void put_dmvector() {
    const int d = rng_.range(0, 2);
    sink_.put(kDmvector[d]);
  }

  // Field select for a field picture: the first field only when the picture may not look at the
  // previous frame, the same parity when a skipped macroblock may copy the prediction.
  int field_select(bool same_parity) {
    const int own = pic_.structure == kBottomField ? 1 : 0;
    if (pic_.refers_to_first_field_only) return 1 - own;
    if (same_parity) return own;
    return rng_.bit();
  }

  // Vectors of direction s; returns whether a skipped B macroblock may repeat the prediction
  // (every horizontal component <= 0 and, in field pictures, the same-parity field).
  bool put_vectors(int s, int motion_type, int row, int col, bool want_skippable) {
    const bool frame_pic = pic_.structure == kFramePicture;
    const int* fc = pic_.f_code[s];
    const int x = col * 16;
    const int w = cfg_.width;
    const int field_h = cfg_.height / 2;
    bool skippable = true;
    if (frame_pic && motion_type == 2) {  // frame prediction
      ++stats_.frame_mv;
      Vec v{pick_component(x, 16, w, fc[0], want_skippable),
            pick_component(row * 16, 16, cfg_.height, fc[1], false)};
      put_component(fc[0], pmv_[0][s][0], v.x);
      put_component(fc[1], pmv_[0][s][1], v.y);
      pmv_[0][s][0] = pmv_[1][s][0] = v.x;
      pmv_[0][s][1] = pmv_[1][s][1] = v.y;
      skippable = v.x <= 0;
    } else if (frame_pic && motion_type == 1) {  // field prediction in a frame picture
      ++stats_.field_mv;
      for (int r = 0; r < 2; ++r) {
        sink_.put(uint32_t(rng_.bit()), 1);
        // The vertical component is predicted from half the stored value; libmpeg2 does not
        // wrap it around, so it is kept in half the range, where no difference needs the wrap.
        Vec v{pick_component(x, 16, w, fc[0], false),
              pick_component(row * 8, 8, field_h, fc[1], false, true)};
        put_component(fc[0], pmv_[r][s][0], v.x);
        put_component(fc[1], pmv_[r][s][1] >> 1, v.y);
        pmv_[r][s][0] = v.x;
        pmv_[r][s][1] = v.y * 2;
      }
      skippable = false;
    } else if (motion_type == 3) {  // dual prime: small vectors, interior macroblocks only
      ++stats_.dual_prime_mv;
      Vec v{rng_.range(-4, 4), rng_.range(-4, 4)};
      const int shift = frame_pic ? 1 : 0;
      put_component(fc[0], pmv_[0][0][0], v.x);
      put_dmvector();
      put_component(fc[1], pmv_[0][0][1] >> shift, v.y);
      put_dmvector();
      pmv_[0][0][0] = pmv_[1][0][0] = v.x;
      pmv_[0][0][1] = pmv_[1][0][1] = v.y * (1 << shift);
      skippable = false;
    } else if (motion_type == 1) {  // field prediction in a field picture
      ++stats_.field_mv;
      const int sel = field_select(want_skippable);
      sink_.put(uint32_t(sel), 1);
      Vec v{pick_component(x, 16, w, fc[0], want_skippable),
            pick_component(row * 16, 16, field_h, fc[1], false)};
      put_component(fc[0], pmv_[0][s][0], v.x);
      put_component(fc[1], pmv_[0][s][1], v.y);
      pmv_[0][s][0] = pmv_[1][s][0] = v.x;
      pmv_[0][s][1] = pmv_[1][s][1] = v.y;
      skippable = v.x <= 0 && sel == (pic_.structure == kBottomField ? 1 : 0);
    } else {  // 16x8 prediction in a field picture
      ++stats_.mv_16x8;
      for (int r = 0; r < 2; ++r) {
        sink_.put(uint32_t(field_select(false)), 1);
        Vec v{pick_component(x, 16, w, fc[0], false),
              pick_component(row * 16 + 8 * r, 8, field_h, fc[1], false)};
        put_component(fc[0], pmv_[r][s][0], v.x);
        put_component(fc[1], pmv_[r][s][1], v.y);
        pmv_[r][s][0] = v.x;
        pmv_[r][s][1] = v.y;
      }
      skippable = false;
    }
    return skippable;
  }

  // Concealment vector of an intra macroblock: a frame vector in frame pictures, a field vector
  // with its field select in field pictures; it becomes the forward prediction (7.6.3.4).
  void put_concealment_vector(int row, int col) {
    ++stats_.concealment_mv;
    const bool frame_pic = pic_.structure == kFramePicture;
    if (!frame_pic) sink_.put(uint32_t(rng_.bit()), 1);
    const int* fc = pic_.f_code[0];
    const int plane_h = frame_pic ? cfg_.height : cfg_.height / 2;
    Vec v{pick_component(col * 16, 16, cfg_.width, fc[0], false),
          pick_component(row * 16, 16, plane_h, fc[1], false)};
    put_component(fc[0], pmv_[0][0][0], v.x);
    put_component(fc[1], pmv_[0][0][1], v.y);
    pmv_[0][0][0] = pmv_[1][0][0] = v.x;
    pmv_[0][0][1] = pmv_[1][0][1] = v.y;
  }

  // ---- Blocks (6.2.6, 7.2) ---------------------------------------------------------------------

  struct Coefficient {
    int run;
    int level;
  };

  // The quantiser scale in force (Table 7-6 for q_scale_type 1).
  int quantiser_scale() const {
    static constexpr int kNonLinear[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   10, 12,
                                           14, 16, 18, 20, 22, 24, 28, 32, 36,  40, 44,
                                           48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
    return pic_.q_scale_type == 1 ? kNonLinear[qcode_] : 2 * qcode_;
  }

  // Run/level pairs of one block. The levels are held to a budget for the sum of the
  // reconstructed magnitudes, so that coefficients never saturate and samples stay near their
  // range; now and then, at the finest scales, one large escape-coded level ends a block.
  std::vector<Coefficient> pick_coefficients(bool intra, int min_count) {
    const int scale = quantiser_scale();
    const int weight = intra ? 3 : 1;  // rough ratio of the intra matrix to the flat non-intra one
    int budget = 640;
    const int r = rng_.range(0, 99);
    int n = r < 10   ? 0
            : r < 60 ? rng_.range(1, 4)
            : r < 90 ? rng_.range(5, 12)
            : r < 98 ? rng_.range(13, 30)
                     : 63;
    if (cfg_.dense) n = std::min(2 * n + 2, 63);
    n = std::max(n, min_count);
    std::vector<Coefficient> out;
    int pos = intra ? 0 : -1;
    for (int k = 0; k < n; ++k) {
      const int q = rng_.range(0, 99);
      int run = q < 60 || n == 63 ? 0
                : q < 85          ? rng_.range(1, 3)
                : q < 97          ? rng_.range(4, 15)
                                  : rng_.range(16, 40);
      if (k == 0) run = std::min(run, 62 - pos);
      if (pos + run + 1 > 63) break;
      int mag;
      const int p = rng_.range(0, 999);
      if (cfg_.big_levels && scale <= 2 && p < 20) {
        // Largest level whose reconstruction (7.4.2.3) needs no saturation: ffmpeg does not
        // saturate, libmpeg2 does. Intra: the default matrix reaches 83.
        const int cap = intra ? 2047 * 16 / (83 * scale) : (4095 / scale - 1) / 2;
        mag = rng_.chance(50) ? rng_.range(41, std::min(cap, 255)) : rng_.range(41, cap);
        budget = 0;
        if (mag > 255) ++stats_.big_levels;
      } else {
        const int most = std::clamp(budget / (scale * weight), 1, 40);
        mag = p < 750 ? 1 : p < 900 ? rng_.range(1, std::min(3, most)) : rng_.range(1, most);
        budget -= mag * scale * weight;
        if (budget < 0 && k >= min_count) break;
      }
      pos += run + 1;
      out.push_back({run, rng_.bit() == 1 ? -mag : mag});
      if (budget <= 0) break;
    }
    return out;
  }

  // One pair with the Table B-14 or B-15 code from the project's writer tables, or the escape
  // form: 0000 01, six bits of run and twelve of level.
  void put_coefficient(const Coefficient& c, bool b15) {
    const int mag = std::abs(c.level);
    const VLCtable* e = nullptr;
    if (c.run <= 1 && mag <= 40) {
      e = &(b15 ? dct_code_tab1a : dct_code_tab1)[c.run][mag - 1];
    } else if (c.run <= 31 && mag <= 5) {
      e = &(b15 ? dct_code_tab2a : dct_code_tab2)[c.run - 2][mag - 1];
    }
    if (e != nullptr && e->len != 0) {
      sink_.put(e->code, e->len);
      sink_.put(c.level < 0 ? 1 : 0, 1);
      return;
    }
    ++stats_.escape_levels;
    sink_.put(1, 6);
    sink_.put(uint32_t(c.run), 6);
    sink_.put(uint32_t(c.level) & 0xFFF, 12);
  }

  void put_intra_block(int b) {
    // DC: a new value near the predictor, now and then anywhere in the range of the precision.
    const int c = b < 4 ? 0 : 1 + b % 2;  // Y, then Cb and Cr alternating
    const int prec = pic_.intra_dc_precision;
    const int top = (256 << prec) - 1;
    int target;
    if (rng_.chance(5)) {
      target = rng_.range(0, top);
    } else {
      const int step = (rng_.chance(80) ? 8 : 64) << prec;
      target = std::clamp(dc_pred_[c] + rng_.range(-step, step), 16 << prec, 235 << prec);
    }
    const int diff = target - dc_pred_[c];
    dc_pred_[c] = target;
    int size = 0;
    while ((std::abs(diff) >> size) != 0) ++size;
    sink_.put(c == 0 ? kDcSizeLuma[size] : kDcSizeChroma[size]);
    if (size > 0) sink_.put(uint32_t(diff > 0 ? diff : diff + (1 << size) - 1), size);

    const bool b15 = pic_.intra_vlc_format == 1;
    for (const Coefficient& k : pick_coefficients(true, 0)) put_coefficient(k, b15);
    if (b15) {
      sink_.put(6, 4);  // end of block 0110
    } else {
      sink_.put(2, 2);  // end of block 10
    }
  }

  void put_non_intra_block() {
    const std::vector<Coefficient> coefs = pick_coefficients(false, 1);
    for (size_t k = 0; k < coefs.size(); ++k) {
      const Coefficient& c = coefs[k];
      if (k == 0 && c.run == 0 && std::abs(c.level) == 1) {
        sink_.put(c.level < 0 ? 3 : 2, 2);  // first coefficient: 1s
      } else {
        put_coefficient(c, false);
      }
    }
    sink_.put(2, 2);  // end of block
  }

  const StreamGenConfig cfg_;
  Rng rng_;
  BitSink sink_;
  StreamGenStats stats_;
  Picture pic_;

  int pmv_[2][2][2] = {};  // [first or second vector][direction][component]
  int dc_pred_[3] = {};
  int qcode_ = 1;
  bool force_intra_ = false;
  bool force_non_intra_ = false;
  bool b_skip_allowed_ = false;
};

}  // namespace

GeneratedStream generate_stream(const StreamGenConfig& cfg) {
  return Generator(cfg).run();
}

std::string describe(const StreamGenConfig& cfg) {
  std::ostringstream o;
  o << "seed " << cfg.seed << ", " << cfg.width << "x" << cfg.height << ", " << cfg.frames
    << " frames, GOP " << cfg.gop_frames << (cfg.b_frames ? ", B frames" : ", no B frames")
    << (cfg.layout == PictureLayout::kFrame   ? ", frame pictures"
        : cfg.layout == PictureLayout::kField ? ", field pictures"
                                              : ", frame and field pictures")
    << (cfg.progressive ? ", progressive" : "") << (cfg.dual_prime ? ", dual prime" : "")
    << ", intra_vlc_format " << cfg.intra_vlc_format << ", q_scale_type " << cfg.q_scale_type
    << (cfg.concealment ? "" : ", no concealment") << (cfg.big_levels ? "" : ", small levels")
    << (cfg.skips ? "" : ", no skips") << (cfg.slice_extras ? "" : ", no slice extras")
    << (cfg.stuffing ? "" : ", no stuffing")
    << (cfg.chroma_format == 2   ? ", 4:2:2"
        : cfg.chroma_format == 3 ? ", 4:4:4"
                                 : "");
  return o.str();
}

}  // namespace qvslim
