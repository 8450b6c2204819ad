// The requantiser state: every piece of working state of one run, in one record.
// One instance per stream pass (qvslim has one per run); every unit takes it by reference (role
// name `s`).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qvslim {

class ClosedLoop;

// Size of each stream buffer (input and output).
inline constexpr size_t kBufferSize = 16777216;
// Zeroed bytes allocated behind the input buffer, never part of the data: they keep every pointer
// the reader forms (one past a limit, a few bytes of look-ahead) inside the allocation.
inline constexpr size_t kBufferPad = 64;

// One stored coefficient of a non-intra block: zero coefficients before it, and its value.
struct RunLevel {
  uint8_t run;
  int16_t level;
};

// Number of records in one block list: 64 coefficients and the terminator (level 0).
inline constexpr int kBlockListSize = 65;
// Most blocks in a macroblock the slice layer handles: 8 in 4:2:2 (ISO/IEC 13818-2 6.3.17,
// block_count).
inline constexpr int kMaxBlocks = 8;

struct State {
  // Stream buffers and positions (stream_buffers.h).
  uint8_t* cbuf = nullptr;   // first input byte not yet consumed (or loaded into inbitbuf)
  uint8_t* rbuf = nullptr;   // end of the input read so far
  uint8_t* wbuf = nullptr;   // where the next output byte is stored
  uint8_t* orbuf = nullptr;  // start of the input buffer
  uint8_t* owbuf = nullptr;  // start of the output buffer (diverted with wbuf by the slice loop)

  // Bit reader and bit writer registers (bit_reader.h, bit_writer.h).
  int32_t inbitcnt = 0;    // valid bits in inbitbuf, 0 to 32
  int32_t outbitcnt = 0;   // free bit positions in the pending output byte, 1 to 8
  uint32_t inbitbuf = 0;   // next input bits, left-aligned
  uint32_t outbitbuf = 0;  // bits of the pending output byte, right-aligned

  // Byte counters: consumed = inbytecnt - (rbuf - cbuf),
  // produced = outbytecnt + (wbuf - owbuf) + held.
  uint64_t inbytecnt = 0;
  uint64_t outbytecnt = 0;

  // With hold_copies set, copied bytes are not stored in the output buffer but left where they
  // are: the output is [owbuf, wbuf) followed by the `held` input bytes just before cbuf, written
  // straight from the input buffer. Saves the copy of every passed-through byte.
  size_t held = 0;
  bool hold_copies = false;

  // Settings, scratch and files. mloka1 is the buffer routines' scratch byte count (the latest
  // read's result, the latest write's size, the bytes kept at a compaction); nothing else reads it.
  float fact_x = 1.25f;
  int32_t mloka1 = 0;
  int32_t ifd = 0;
  int32_t ofd = 1;

  // Captured header fields (stream_pass.cc).
  uint32_t horizontal_size_value = 0;
  uint32_t vertical_size_value = 0;
  uint32_t picture_coding_type = 0;
  uint32_t f_code[2][2] = {{0, 0}, {0, 0}};
  uint32_t picture_structure = 0;
  uint32_t frame_pred_frame_dct = 0;
  uint32_t concealment_motion_vectors = 0;
  uint32_t q_scale_type = 0;
  uint32_t intra_vlc_format = 0;
  uint32_t chroma_format = 0;  // of the sequence extension; 0 (reserved) until one is seen

  // Header validity flags: a slice is requantised only while all four are 1. validExtHeader is
  // cleared at every picture and sequence header, so each picture is judged by its own picture
  // coding extension; validSeqExtHeader is cleared at every sequence header and set by a sequence
  // extension whose chroma format the slice layer handles, unless a sequence scalable extension
  // follows (data partitioning and the scalable modes change the slice syntax).
  int32_t validPicHeader = 0;
  int32_t validSeqHeader = 0;
  int32_t validExtHeader = 0;
  int32_t validSeqExtHeader = 0;

  // Problems met while requantising the current slice; any count keeps its input bytes.
  int32_t sliceError = 0;

  // Quantiser and macroblock position of the slice layer.
  uint32_t quantizer_scale = 0;
  uint32_t new_quantizer_scale = 0;
  uint32_t last_coded_scale = 0;
  int32_t h_offset = 0;
  int32_t v_offset = 0;

  // Rate-control correction, in units of 131072 bytes; negative when output is over target.
  double quant_corr = 0.0;

  // Coefficient storage of one non-intra macroblock, in stream order: 4 luminance blocks, then
  // Cb, Cr, and in 4:2:2 Cb, Cr once more.
  RunLevel block[kMaxBlocks][kBlockListSize] = {};

  int32_t verbose = 0;

  // Bounds of the bit reader and writer. The reader never loads a byte at or past `inlimit`; loads
  // beyond it yield zero bits and are counted in `inphantom` (a slice error). The writer never
  // stores at or past `outlimit`; bytes it cannot store are counted in `outoverflow`.
  const uint8_t* inlimit = nullptr;
  int32_t inphantom = 0;
  uint8_t* outlimit = nullptr;
  int32_t outoverflow = 0;

  // errno of a failed read of the input (not a normal end) and of a failed write of the output.
  int32_t read_errno = 0;
  int32_t write_errno = 0;

  // A front end that runs the pass in-process sets these; unset, the pass reads ifd and writes ofd.
  // The read hook returns what read(2) would; the write hook true when it took all n bytes (false
  // with errno set otherwise). The mark hook is called at each start-code prefix the scan finds,
  // with the input consumed and the output produced before the prefix. The pass never changes
  // output below wbuf once it asks for input, so a read hook may hand over [owbuf, wbuf) before it
  // waits (qvshrink does, or its muxer would wait for output the pass holds back).
  ssize_t (*read_hook)(State& s, uint8_t* p, size_t n) = nullptr;
  bool (*write_hook)(State& s, const uint8_t* p, size_t n) = nullptr;
  void (*mark_hook)(State& s, uint64_t consumed, uint64_t produced) = nullptr;
  void* hook_data = nullptr;  // the front end's own, for its hooks

  // The quality mode (-Q): every slice of a picture the loop handles goes through it instead of
  // the slice decision (loop/closed_loop.h).
  ClosedLoop* loop = nullptr;
};

// The input consumed so far.
inline uint64_t consumed_bytes(const State& s) {
  return s.inbytecnt - static_cast<uint64_t>(s.rbuf - s.cbuf);
}

// The output produced so far.
inline uint64_t produced_bytes(const State& s) {
  return s.outbytecnt + static_cast<uint64_t>(s.wbuf - s.owbuf) + s.held;
}

}  // namespace qvslim
