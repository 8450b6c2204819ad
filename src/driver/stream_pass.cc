#include "driver/stream_pass.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "accel/block_copy.h"
#include "bitstream/bit_reader.h"
#include "bitstream/bit_writer.h"
#include "driver/stream_buffers.h"
#include "loop/closed_loop.h"
#include "quant/rate_control.h"
#include "slice/slice.h"

namespace qvslim {

namespace {

// The largest slice (data plus the next start-code prefix) the look-ahead holds; a longer one is
// copied by the scan unchanged.
constexpr size_t kMaxSliceBytes = kBufferSize - kReadSize;

enum class Step { kGo, kEnd, kFail };

// First position q in [p, end) where two zero bytes begin (q + 1 < end); otherwise end, or end - 1
// when the last byte is a zero that may begin a pair with bytes not read yet. A start-code prefix
// and a run of six zeros both begin with two zeros, and a zero followed by a non-zero byte is
// copied like any other byte, so everything before q can be copied in one piece.
const uint8_t* find_zero_pair(const uint8_t* p, const uint8_t* end) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (end - p >= 33) {
    const __m128i* v = reinterpret_cast<const __m128i*>(p);
    const __m128i* w = reinterpret_cast<const __m128i*>(p + 1);
    const __m128i lo = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(v), zero),
                                     _mm_cmpeq_epi8(_mm_loadu_si128(w), zero));
    const __m128i hi = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(v + 1), zero),
                                     _mm_cmpeq_epi8(_mm_loadu_si128(w + 1), zero));
    const uint32_t m = static_cast<uint32_t>(_mm_movemask_epi8(lo)) |
                       (static_cast<uint32_t>(_mm_movemask_epi8(hi)) << 16);
    if (m != 0) return p + std::countr_zero(m);
    p += 32;
  }
#endif
  for (; end - p >= 2; ++p) {
    if (p[0] == 0 && p[1] == 0) return p;
  }
  return p < end && *p == 0 ? p : end;
}

// Scans for the next start-code prefix, copying (and thinning) the bytes before it.
Step scan(State& s, int byte_stuff) {
  const size_t need = byte_stuff ? 6 : 3;
  for (;;) {
    if (lock_input(s, need) != Lock::kOk) return Step::kEnd;
    const uint8_t* p = s.cbuf;
    const uint8_t* q = find_zero_pair(p, s.rbuf);
    if (q != p) {
      if (!copy_through(s, static_cast<size_t>(q - p))) return Step::kFail;
      continue;
    }
    // p[0] and p[1] are 0, and at least `need` bytes are present.
    if (byte_stuff && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0) {
      // Six zeros: drop one, copy the next (it cannot begin a start code) and go on after it.
      if (!settle_held(s)) return Step::kFail;
      ++s.cbuf;
      if (!copy_through(s, 1)) return Step::kFail;
      continue;
    }
    if (p[2] == 1) return Step::kGo;
    if (!copy_through(s, 1)) return Step::kFail;
  }
}

void picture_header(State& s) {
  uint8_t* b = s.cbuf;
  s.picture_coding_type = (b[1] >> 3) & 7;
  if (s.picture_coding_type >= 1 && s.picture_coding_type <= 3) {
    s.validPicHeader = 1;
    b[1] |= 0x07;  // vbv_delay = 0xFFFF
    b[2] = 0xFF;
    b[3] |= 0xF8;
  } else {
    s.validPicHeader = 0;
  }
  s.validExtHeader = 0;  // until this picture's own picture coding extension
}

void sequence_header(State& s) {
  const uint8_t* b = s.cbuf;
  s.horizontal_size_value = (uint32_t(b[0]) << 4) | (b[1] >> 4);
  s.vertical_size_value = (uint32_t(b[1] & 0x0F) << 8) | b[2];
  const uint32_t w = s.horizontal_size_value, h = s.vertical_size_value;
  s.validSeqHeader = w >= 352 && w <= 720 && h >= 480 && h <= 576 && w % 16 == 0 && h % 16 == 0;
  s.validExtHeader = 0;
  s.validSeqExtHeader = 0;  // until this sequence's own sequence extension
}

// Chroma formats whose macroblocks the slice layer parses (ISO/IEC 13818-2, 6.3.5, Table 6-5).
bool chroma_format_handled(uint32_t chroma_format) {
  return chroma_format == 1 || chroma_format == 2;  // 4:2:0, 4:2:2; not 4:4:4
}

// Sequence extension (identifier 1): chroma_format is bits 2 and 1 of its second byte.
void sequence_extension(State& s) {
  s.chroma_format = (s.cbuf[1] >> 1) & 3;
  s.validSeqExtHeader = chroma_format_handled(s.chroma_format);
}

void picture_coding_extension(State& s) {
  const uint8_t* b = s.cbuf;
  const uint32_t codes[4] = {uint32_t(b[0] & 0x0F), uint32_t(b[1] >> 4), uint32_t(b[1] & 0x0F),
                             uint32_t(b[2] >> 4)};
  s.f_code[0][0] = codes[0] - 1;
  s.f_code[0][1] = codes[1] - 1;
  s.f_code[1][0] = codes[2] - 1;
  s.f_code[1][1] = codes[3] - 1;
  s.picture_structure = b[2] & 3;
  s.frame_pred_frame_dct = (b[3] >> 6) & 1;
  s.concealment_motion_vectors = (b[3] >> 5) & 1;
  s.q_scale_type = (b[3] >> 4) & 1;
  s.intra_vlc_format = (b[3] >> 3) & 1;
  int valid = s.picture_structure != 0;
  for (uint32_t c : codes) {
    if (c >= 10 && c <= 14) valid = 0;
  }
  s.validExtHeader = valid;
}

// First 00 00 01 at or after p whose three bytes lie below end, or nullptr.
const uint8_t* find_prefix(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 3) {
    const void* one = std::memchr(p + 2, 1, static_cast<size_t>(end - p - 2));
    if (one == nullptr) return nullptr;
    const uint8_t* q = static_cast<const uint8_t*>(one);
    if (q[-1] == 0 && q[-2] == 0) return q - 2;
    p = q - 1;
  }
  return nullptr;
}

// Reads on until the whole slice whose data begin `base` bytes after cbuf and the next start-code
// prefix are in the input buffer, holding no more than `limit` bytes from cbuf; *bytes is then the
// slice's size with that prefix. kGo with *bytes 0 when the slice is too long to hold (the scan
// copies it unchanged).
Step hold_slice(State& s, size_t base, size_t limit, size_t* bytes) {
  *bytes = 0;
  size_t off = base;
  for (;;) {
    const size_t have = static_cast<size_t>(s.rbuf - s.cbuf);
    if (have >= off + 3) {
      const uint8_t* nsc = find_prefix(s.cbuf + off, s.rbuf);
      if (nsc != nullptr) {
        off = static_cast<size_t>(nsc - s.cbuf);
        break;
      }
      off = have - 2;
    }
    if (off + 3 > limit) return Step::kGo;
    const Lock l = lock_input(s, off + 3);
    if (l == Lock::kNoRoom) return Step::kGo;
    if (l == Lock::kEnd) return Step::kEnd;
  }
  *bytes = off + 3 - base;
  return Step::kGo;
}

// Re-encodes the slice at cbuf: the reader bounded `readable` bytes on, the writer `room` bytes
// from wbuf. `encode` returns whether its bytes may stand; they are replaced by the slice's input
// bytes when not or when the writer ran out of room, and with kNoLarger also when an error was
// counted or they came out longer than the input (the default mode; the closed loop keeps its
// corrections whatever their size). What the reader did not take is left to the scan (and at the
// end of the stream to its finish).
template <bool kNoLarger, typename Encode>
void reencode_slice(State& s, size_t readable, size_t room, Encode encode) {
  uint8_t* const in_start = s.cbuf;
  uint8_t* const out_start = s.wbuf;
  s.inlimit = in_start + readable;
  s.outlimit = out_start + room;
  s.sliceError = 0;
  start_reader(s);
  start_writer(s);
  const bool may_stand = encode();
  align_in_bits(s);
  align_out_bits(s);
  const size_t new_size = static_cast<size_t>(s.wbuf - out_start);
  const size_t old_size = static_cast<size_t>(s.cbuf - in_start);
  const bool larger = kNoLarger && (new_size > old_size || s.sliceError > 0);
  if (!may_stand || larger || s.outoverflow > 0) {
    qv_memcpy(out_start, in_start, old_size);
    s.wbuf = out_start + old_size;
  }
  s.outlimit = s.owbuf + kBufferSize;
  s.inlimit = s.orbuf;
}

// The output room of a slice of `bytes` bytes in the quality mode: drift corrections may make it
// larger than its input, so twice its size, as far as the output buffer goes.
size_t loop_room(size_t bytes) {
  return std::min(2 * bytes + 4096, kBufferSize);
}

// The slices the quality mode's threads re-encode at once, and their outputs, taken one by one as
// the pass meets the slices.
struct Batch {
  std::vector<SliceJob> jobs;
  std::vector<uint64_t> at;  // input consumed at each slice's data
  std::vector<uint8_t> out;  // the jobs' output areas
  size_t next = 0;           // the next job the pass meets
};

// Most input bytes a batch holds (a picture of DVD video is far smaller).
constexpr size_t kBatchBytes = 4u << 20;

// The slice at cbuf (start code value `id`, after held bytes were settled) and the slices that
// follow it up to the next start code of another kind: re-encoded by the loop on its threads when
// there are two or more whose ends lie in the input (the pass then meets them in turn, with the
// same bytes and counts as it would slice by slice). A slice that does not end before the input
// ends or the batch fills is left to the pass, as is any slice after a start code of another
// kind between slices (user data, a damaged header): it begins a batch of its own.
void run_batch(State& s, Batch& b, int id, uint64_t consumed, uint64_t produced) {
  b.jobs.clear();
  b.at.clear();
  b.next = 0;
  struct Span {
    size_t base, bytes;
    int code;
  };
  std::vector<Span> spans;
  size_t base = 0;
  int code = id;
  for (;;) {
    size_t bytes;
    if (hold_slice(s, base, kBatchBytes, &bytes) != Step::kGo || bytes == 0) break;
    spans.push_back({base, bytes, code});
    const size_t next = base + bytes;  // the value byte of the next start code
    if (lock_input(s, next + 1) != Lock::kOk) break;
    const uint8_t nid = s.cbuf[next];
    if (nid < 0x01 || nid > 0xAF) break;
    code = nid;
    base = next + 1;
  }
  if (spans.size() < 2) return;
  size_t total = 0;
  for (const Span& sp : spans) total += loop_room(sp.bytes);
  if (b.out.size() < total) b.out.resize(total);
  // The input no longer moves until the batch is done: pointers into it are formed now.
  size_t at = 0;
  for (const Span& sp : spans) {
    SliceJob j;
    j.code = sp.code;
    j.data = s.cbuf + sp.base;
    j.readable = sp.bytes - 3;
    j.out = b.out.data() + at;
    j.room = loop_room(sp.bytes);
    at += j.room;
    b.jobs.push_back(j);
    b.at.push_back(consumed + sp.base);
  }
  s.loop->slices(b.jobs.data(), static_cast<int>(b.jobs.size()), consumed, produced);
}

// Writes a slice the batch re-encoded, as reencode_slice would have: its output, or its input
// bytes where those stand, and the reader past what it took.
void replay_slice(State& s, const SliceJob& j) {
  const size_t n = j.stand ? j.written : j.taken;
  qv_memcpy(s.wbuf, j.stand ? j.out : s.cbuf, n);
  s.wbuf += n;
  s.cbuf += j.taken;
  s.inbitcnt = 0;
  s.outbitcnt = 8;
}

// A slice of a picture the closed loop handles: every one is re-encoded, and kept whatever its
// size unless the loop gives it up.
Step loop_slice(State& s, int id, Batch& b) {
  const uint64_t consumed = consumed_bytes(s), produced = produced_bytes(s);
  if (!settle_held(s)) return Step::kFail;
  if (b.next == b.jobs.size() && s.loop->threads() > 1) run_batch(s, b, id, consumed, produced);
  size_t slice_bytes;
  const Step held = hold_slice(s, 0, kMaxSliceBytes, &slice_bytes);
  if (held == Step::kEnd) {
    // The last slice of a stream without an end code: all of it is in the buffer, and the zero
    // bits the reader supplies past the limit end it as the next start code would.
    if (s.rbuf == s.cbuf) return Step::kEnd;
    slice_bytes = static_cast<size_t>(s.rbuf - s.cbuf);
  } else if (slice_bytes == 0) {
    return held;
  }
  size_t room = 2 * slice_bytes + 4096;
  if (static_cast<size_t>(s.owbuf + kBufferSize - s.wbuf) < room && !write_pending(s)) {
    return Step::kFail;
  }
  room = std::min(room, static_cast<size_t>(s.owbuf + kBufferSize - s.wbuf));
  // The reader stops before the next start-code prefix: a damaged slice whose codes run on must
  // not take it (the loop would miss the header behind it and decode later pictures with stale
  // parameters); the zero bits supplied past the limit end the slice as the prefix would.
  const size_t readable = held == Step::kEnd ? slice_bytes : slice_bytes - 3;
  if (b.next < b.jobs.size()) {
    const SliceJob& j = b.jobs[b.next];
    // The batch met this very slice; anything else would be a fault of the batch, whose other
    // slices are then given up (the loop has coded them, so the output would differ from one
    // thread's, which the tests compare).
    if (b.at[b.next] == consumed && j.code == id && j.readable == readable && j.room == room) {
      ++b.next;
      replay_slice(s, j);
      return Step::kGo;
    }
    b.jobs.clear();
    b.next = 0;
  }
  reencode_slice<false>(s, readable, room,
                        [&] { return s.loop->slice(s, id, consumed, produced); });
  return Step::kGo;
}

// A slice start code whose value byte has just been copied; all three validity flags are 1.
Step slice(State& s, int id, Batch& b) {
  if (s.loop != nullptr) return loop_slice(s, id, b);
  if (!select_slice(s)) return Step::kGo;
  if (!settle_held(s)) return Step::kFail;  // the slice is written at wbuf

  // Look-ahead: the whole slice and the next start-code prefix must be in the input buffer.
  size_t slice_bytes;
  if (const Step st = hold_slice(s, 0, kMaxSliceBytes, &slice_bytes);
      st != Step::kGo || slice_bytes == 0)
    return st;

  // The re-encoded slice is never kept when it is longer than the input, so the writer is bounded
  // one byte past the longest input the slice can have.
  if (static_cast<size_t>(s.owbuf + kBufferSize - s.wbuf) < slice_bytes + 1 && !write_pending(s)) {
    return Step::kFail;
  }
  reencode_slice<true>(s, slice_bytes, slice_bytes + 1, [&] {
    mpeg2_slice(s, id);
    return true;
  });
  return Step::kGo;
}

// Header bytes the closed loop looks at: a sequence header with its two quantiser matrices, a
// quant matrix extension with four (ISO/IEC 13818-2 6.2.2.1, 6.2.3.2), the picture header and
// coding extension. Made present (as far as the input goes) before the loop sees them.
void loop_header(State& s, uint8_t id) {
  size_t want = 0;
  if (id == 0x00) want = 4;
  if (id == 0xB3) want = 8 + 64 + 64;
  if (id == 0xB5) want = 1 + 4 * 64 + 1;
  if (want != 0) lock_input(s, want);
  s.loop->start_code(id, s.cbuf, static_cast<size_t>(s.rbuf - s.cbuf));
}

// Handles the start code whose value byte `id` has just been copied.
Step handle(State& s, uint8_t id, Batch& b) {
  if (s.loop != nullptr) {
    loop_header(s, id);
    if (id >= 0x01 && id <= 0xAF && !s.loop->active()) return Step::kGo;
  }
  if (id == 0x00) {
    if (lock_input(s, 4) != Lock::kOk) return Step::kEnd;
    picture_header(s);
    return copy_through(s, 4) ? Step::kGo : Step::kFail;
  }
  if (id == 0xB3) {
    if (lock_input(s, 8) != Lock::kOk) return Step::kEnd;
    sequence_header(s);
    return copy_through(s, 8) ? Step::kGo : Step::kFail;
  }
  if (id == 0xB5) {
    if (lock_input(s, 1) != Lock::kOk) return Step::kEnd;
    const uint8_t identifier = s.cbuf[0] >> 4;
    if (identifier == 8) {
      if (lock_input(s, 5) != Lock::kOk) return Step::kEnd;
      picture_coding_extension(s);
      return copy_through(s, 5) ? Step::kGo : Step::kFail;
    }
    if (identifier == 1) {
      // Only looked at: the bytes after the identifier byte are left to the scan as before.
      if (lock_input(s, 2) != Lock::kOk) return Step::kEnd;
      sequence_extension(s);
    } else if (identifier == 5) {
      s.validSeqExtHeader = 0;  // sequence scalable extension
    }
    return copy_through(s, 1) ? Step::kGo : Step::kFail;
  }
  if (id == 0xB8) {
    if (lock_input(s, 4) != Lock::kOk) return Step::kEnd;
    return copy_through(s, 4) ? Step::kGo : Step::kFail;
  }
  if (id >= 0x01 && id <= 0xAF && s.validPicHeader && s.validSeqHeader && s.validExtHeader &&
      s.validSeqExtHeader) {
    return slice(s, id, b);
  }
  return Step::kGo;
}

}  // namespace

int stream_pass(State& s, int byte_stuff) {
  s.inlimit = s.orbuf;
  s.outlimit = s.owbuf + kBufferSize;
  // A front end's hooks see the output in the output buffer (qvshrink hands [owbuf, wbuf) over
  // from its read hook), so bytes are held in the input buffer only for plain descriptors.
  s.hold_copies = s.read_hook == nullptr && s.write_hook == nullptr;
  Batch b;
  for (;;) {
    Step st = scan(s, byte_stuff);
    if (st == Step::kGo) {
      if (s.mark_hook != nullptr) {
        s.mark_hook(s, consumed_bytes(s), produced_bytes(s));
      }
      if (!copy_through(s, 3)) {
        st = Step::kFail;
      } else if (lock_input(s, 1) != Lock::kOk) {
        st = Step::kEnd;
      } else {
        const uint8_t id = *s.cbuf;
        st = copy_through(s, 1) ? handle(s, id, b) : Step::kFail;
      }
    }
    if (st == Step::kGo && static_cast<size_t>(s.wbuf - s.owbuf) + s.held > kFlushThreshold &&
        !flush_output(s)) {
      st = Step::kFail;
    }
    if (st == Step::kEnd) return finish_stream(s);
    if (st == Step::kFail) return fail_stream(s);
  }
}

}  // namespace qvslim
