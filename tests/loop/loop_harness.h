// Shared pieces of the loop's slice tests: a walk over the start codes of a stream that feeds the
// header capture, and parse / write calls on exact-size buffers (so that AddressSanitizer sees
// any access outside them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"
#include "bitstream/vlc_tables.h"
#include "loop/headers.h"
#include "loop/slice_parse.h"
#include "loop/slice_write.h"
#include "state/state.h"

namespace qvslim::test {

// Every start code of the stream in order: its value and the bytes up to the next start code
// prefix (zero stuffing included). Headers are fed to h before `slice` sees a slice.
inline void walk_stream(const std::vector<uint8_t>& bytes, StreamHeaders& h,
                        const std::function<void(int code, const std::vector<uint8_t>&)>& slice) {
  const size_t n = bytes.size();
  std::vector<size_t> starts;  // positions of the value bytes
  for (size_t i = 0; i + 3 < n; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t begin = starts[k] + 1;
    const size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : n;
    const std::vector<uint8_t> payload(bytes.begin() + begin, bytes.begin() + end);
    const uint8_t id = bytes[starts[k]];
    if (id >= 0x01 && id <= 0xAF) {
      if (h.seq_valid && h.pic_valid) slice(id, payload);
    } else {
      headers_start_code(h, id, payload.data(), payload.size());
    }
  }
}

// A state record with its reader on `in` and its writer on `out`.
struct LoopState {
  std::unique_ptr<State> s = std::make_unique<State>();
  void read(std::vector<uint8_t>& in) {
    s->cbuf = in.data();
    s->inlimit = in.data() + in.size();
    s->sliceError = 0;
    start_reader(*s);
  }
  void write(std::vector<uint8_t>& out) {
    s->wbuf = s->owbuf = out.data();
    s->outlimit = out.data() + out.size();
    s->sliceError = 0;
    start_writer(*s);
  }
  size_t written(const std::vector<uint8_t>& out) const { return size_t(s->wbuf - out.data()); }
};

// Parses one slice into `mbs` (resized to the picture's macroblock count); the parser's result.
inline int parse(const PictureParams& p, int code, std::vector<uint8_t> bytes,
                 std::vector<MacroblockRecord>& mbs, SliceRecord& r, int capacity = -1) {
  mbs.resize(size_t(p.mb_width) * size_t(p.mb_height));
  r = SliceRecord{};
  r.slice_code = code;
  r.mbs = mbs.data();
  r.capacity = capacity >= 0 ? capacity : static_cast<int>(mbs.size());
  LoopState ls;
  bytes.shrink_to_fit();
  ls.read(bytes);
  return parse_slice(*ls.s, p, &r);
}

// Writes a slice into an `room`-byte buffer; the written bytes, and the writer's result in *rc.
inline std::vector<uint8_t> write(const PictureParams& p, const SliceRecord& r,
                                  const WriteOptions& o, int* rc, size_t room = 1 << 18) {
  std::vector<uint8_t> out(room);
  LoopState ls;
  ls.write(out);
  *rc = write_slice(*ls.s, p, r, o);
  out.resize(ls.written(out));
  return out;
}

// The prediction a record stands for, in one form: P macroblocks without a forward vector (No MC,
// skipped) as their zero forward vector; only the vectors and selects the motion type uses.
struct Prediction {
  int modes = 0;  // directions and motion type
  int mv[2][2][2] = {};
  int sel[2][2] = {};
  int dmv[2] = {};
  bool operator==(const Prediction&) const = default;
};

inline Prediction prediction_of(const MacroblockRecord& m, const PictureParams& p) {
  Prediction r;
  if (m.modes & MODE_INTRA) return r;
  const bool frame = p.picture_structure == 3;
  int modes = m.modes & (MODE_FORWARD | MODE_BACKWARD | MODE_MOTION_TYPE);
  MotionVectors mv = m.mv;
  if (p.picture_coding_type == 2 && !(modes & MODE_FORWARD)) {
    modes = MODE_FORWARD | (frame ? MOTION_FRAME : MOTION_FIELD);
    mv = MotionVectors{};
    mv.field_select[0][0] = p.picture_structure == 2 ? 1 : 0;
  }
  r.modes = modes;
  const int type = modes & MODE_MOTION_TYPE;
  const bool selects = !frame || type == MOTION_FIELD;
  for (int sdir = 0; sdir < 2; ++sdir) {
    if (!(modes & (sdir == 0 ? MODE_FORWARD : MODE_BACKWARD))) continue;
    const int n = frame ? (type == MOTION_FIELD ? 2 : 1) : (type == MOTION_16X8 ? 2 : 1);
    for (int k = 0; k < n; ++k) {
      r.mv[k][sdir][0] = mv.mv[k][sdir][0];
      r.mv[k][sdir][1] = mv.mv[k][sdir][1];
      if (selects && type != MOTION_DUAL_PRIME) r.sel[k][sdir] = mv.field_select[k][sdir];
    }
  }
  if (type == MOTION_DUAL_PRIME) {
    r.dmv[0] = mv.dmvector[0];
    r.dmv[1] = mv.dmvector[1];
  }
  return r;
}

inline std::string describe_prediction(const Prediction& p) {
  std::string r = "modes " + std::to_string(p.modes) + " mv";
  for (auto& a : p.mv)
    for (auto& b : a) r += " " + std::to_string(b[0]) + "," + std::to_string(b[1]);
  r += " sel " + std::to_string(p.sel[0][0]) + std::to_string(p.sel[0][1]) +
       std::to_string(p.sel[1][0]) + std::to_string(p.sel[1][1]);
  return r;
}

}  // namespace qvslim::test
