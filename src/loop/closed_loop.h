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

class ClosedLoop {
 public:
  ClosedLoop();
  // Allocates the pictures and macroblock records for the largest picture the stream pass
  // requantises; false when that fails.
  bool open(double fact_x);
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

  // For checks of the loop against decoders: called with the output's reconstruction of each
  // frame once it is complete (at the next frame, or at finish), in coding order.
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
