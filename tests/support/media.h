// Reference tools for the end-to-end tests: ffmpeg and mpeg2dec as decoders, raw picture
// comparison (PSNR) and frame hashes. Tools run through run_process (fork and exec, no shell).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvslim {

// Full path of a program found on PATH, or "" when it is not installed.
std::string find_program(const std::string& name);

// Runs the stream-making script (`sh script DIR`) once per content of the script and of the
// tests/support/ffmpeg.sh it sources, and returns DIR, a directory below cache_root named after a
// hash of both. Concurrent callers (tests run in parallel) wait on a lock for the one that makes
// the streams. On failure returns "" and puts the script's messages in *error.
std::string cached_script_output(const std::string& script, const std::string& cache_root,
                                 std::string* error);

// Decoded pictures in display order, planar in the stream's chroma format (Y, then Cb, then Cr),
// one after another.
struct Frames {
  int width = 0;
  int height = 0;
  int chroma_width = 0;
  int chroma_height = 0;
  std::string data;

  size_t frame_size() const {
    return size_t(width) * size_t(height) + 2 * size_t(chroma_width) * size_t(chroma_height);
  }
  size_t count() const { return frame_size() == 0 ? 0 : data.size() / frame_size(); }
  std::string_view frame(size_t i) const {
    return std::string_view(data).substr(i * frame_size(), frame_size());
  }
};

struct Decoded {
  bool ok = false;     // the decoder ran and ended with status 0
  std::string errors;  // what it printed on standard error (ffmpeg at -v error: problems only)
  Frames frames;
};

// Picture size of the first sequence header in an MPEG-1 or MPEG-2 video stream; false if none.
bool stream_picture_size(std::string_view stream, int* width, int* height);
// chroma_format of the first sequence extension: 1 (4:2:0, also without one), 2 (4:2:2), 3 (4:4:4).
int stream_chroma_format(std::string_view stream);

// ffmpeg with -v error, strict bitstream checks and no frame-rate conversion, to raw pictures in
// the stream's chroma format.
Decoded ffmpeg_decode(const std::string& path);
// mpeg2dec (libmpeg2), -o pgmpipe. The stream is fed with a sequence_end_code appended: libmpeg2
// holds back the last pictures of a stream that ends without one. libmpeg2 reports no damage at
// all, so its pictures are meant to be compared with another decoder's.
Decoded mpeg2dec_decode(const std::string& path);
// ffmpeg -f framemd5: one hash per decoded picture. Empty when ffmpeg fails. With `errors`, what
// ffmpeg printed at -v error goes there.
std::vector<std::string> ffmpeg_framemd5(const std::string& path, std::string* errors = nullptr);

// PSNR in dB of two pictures of the same size over all samples (99 when identical).
double picture_psnr(std::string_view a, std::string_view b);

struct PsnrStats {
  double min = 0;         // worst picture
  double overall = 0;     // over all samples of all pictures
  double min_stripe = 0;  // worst 16-line stripe of luminance: one damaged slice row shows here
  size_t compared = 0;
};
// Over the pictures both sequences have; sizes must match (otherwise compared is 0).
PsnrStats sequence_psnr(const Frames& a, const Frames& b);

}  // namespace qvslim
