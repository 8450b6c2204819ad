// The quality mode's closed loop: every picture is reconstructed twice, as the input decodes and
// as the output decodes, and each block is requantised against the output's own prediction, so
// that the error a coarser reference picture leaves is fed back instead of drifting through every
// picture predicted from it. Picture types and structures never change, nor the prediction of a
// macroblock that keeps coefficients; coefficients, coded_block_pattern, quantiser_scale_code and
// skipping do, and a predicted macroblock coded as nothing may take a skipped one's prediction
// (P: the zero vector, B: the previous macroblock's vectors) where that costs less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "loop/picture_stat.h"
#include "recon/plane.h"
#include "state/state.h"

namespace qvslim {

struct ClosedLoopState;
class WorkPool;

// One slice of a batch for ClosedLoop::slices: where its bytes are and where its output goes,
// and what came of it, as the stream pass would see it for the slice alone.
struct SliceJob {
  int code = 0;             // slice start code value
  uint8_t* data = nullptr;  // the bytes after the start code (only read)
  size_t readable = 0;      // bytes the reader may take
  uint8_t* out = nullptr;   // the slice's own output area
  size_t room = 0;          // its size
  // Results.
  size_t taken = 0;    // input bytes the reader took, to its byte boundary
  size_t written = 0;  // output bytes at `out`
  bool stand = false;  // the written bytes stand; otherwise the `taken` input bytes do
};

class ClosedLoop {
 public:
  ClosedLoop();
  // Allocates the pictures and macroblock records for the largest picture the stream pass
  // requantises; false when that fails. With a pool of more than one thread, slices() runs on it
  // (the pool must outlive the stream pass).
  bool open(double fact_x, WorkPool* pool = nullptr);
  ~ClosedLoop();

  // A start code whose value byte is `id`, followed by the n bytes at p that are present.
  void start_code(uint8_t id, const uint8_t* p, size_t n);
  // Whether the slices of the current picture go through the loop (headers the loop handles).
  bool active() const;
  // Re-encodes one slice (start code value `code`): the reader is started on the bytes after its
  // start code and bounded by s.inlimit, the writer is started at s.wbuf and bounded by
  // s.outlimit. consumed and produced are the byte counts at the slice start. True when the written
  // bytes stand; false when the caller must write the slice's input bytes instead (the loop has
  // reconstructed those).
  bool slice(State& s, int code, uint64_t consumed, uint64_t produced);

  // Threads of the pool given to open (1 without one).
  int threads() const;
  // Re-encodes consecutive slices of the current picture, with nothing but slice start codes
  // between them, on the pool's threads: each job comes out as slice() would leave that slice,
  // called in stream order with the job's bytes at the reader and its area at the writer (the
  // same bytes for every thread count). consumed and produced are the byte counts at the first.
  void slices(SliceJob* jobs, int n, uint64_t consumed, uint64_t produced);

  // For checks of the loop against decoders: called with the output's reconstruction of each
  // frame once it is complete (at the next frame, or at finish), in coding order. Set before the
  // first slice: without a hook, B pictures (which nothing predicts from) are not stored.
  using PictureHook = void (*)(void* ctx, const Frame& out, int picture_coding_type);
  void set_picture_hook(PictureHook hook, void* ctx);
  // The end of the stream: reports the last frame to the picture hook.
  void finish();

  // Y PSNR of the output against the input over the frames the loop has reconstructed (complete
  // at the next frame, or at finish): of the mean squared error over the frames, as ffmpeg's psnr
  // filter gives it, and of the worst frame; infinity where they are the same.
  struct Psnr {
    uint64_t frames = 0;
    double average = 0, worst = 0;
  };
  Psnr psnr_y() const;

  // One record a frame in coding order (after finish), for the user's report: its type, the
  // bytes from its first slice to the next frame's (to consumed_end and produced_end, the stream's
  // totals, for the last), the mean quantiser_scale of its coded macroblocks in and out, and its
  // Y PSNR (99 where the output's frame is the input's).
  std::vector<PictureStat> picture_stats(uint64_t consumed_end, uint64_t produced_end) const;

 private:
  std::unique_ptr<ClosedLoopState> c_;
};

}  // namespace qvslim
