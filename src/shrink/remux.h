// One pass of qvshrink: demux the input with libavformat, send each MPEG video stream through its
// own stream pass, copy every other packet, and mux the result in the input's packet order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "run/pass_result.h"
#include "run/progress.h"

namespace qvslim {

struct InputInfo {
  uint64_t file_bytes = 0;   // size of the input file
  uint64_t video_bytes = 0;  // payload of the MPEG video streams
  uint64_t other_bytes = 0;  // payload of every other stream that is copied
  uint64_t fixed_bytes = 0;  // container bytes that do not shrink with the video (DVD NAV packs)
  int video_streams = 0;
  bool same_format = false;     // the output format is the input's: a byte copy is a valid output
  bool m2ts = false;            // a transport stream output of 192-byte packets (time code first)
  int dropped_attachments = 0;  // attachments that the output format cannot carry
};

struct PassSettings {
  std::string input;
  std::string output;  // as named on the command line, for messages
  std::string format;  // muxer name, resolved by choose_format
  float factor = 1.25f;
  bool quality = false;          // the closed loop (-Q)
  int threads = 1;               // of the closed loop, per video stream (-j)
  Progress* progress = nullptr;  // the self-updating line, told of this pass's progress
  int pass = 1, expected_passes = 1;
  bool m2ts = false;              // see InputInfo
  std::vector<std::string> maps;  // -map selections (map_selects)
  // Bytes of the input to read, 0 for all: a VOB cut inside a pack is read to its last whole pack.
  uint64_t input_bytes = 0;
  // A DVD VOB's own packer: where its NAV packs say VOBUs begin (VobScan, dvd/vob_pass.h).
  std::vector<int64_t> vobu_starts;
};

// Opens the input and checks that it can be shrunk: a readable format with at least one MPEG-1 or
// MPEG-2 video stream among those `maps` keeps. With count set, reads every packet to fill in the
// payload sizes. Also picks the output format: `format` (-F) when given, else the output name's
// extension, else the input's. A transport stream output keeps the packet size of a transport
// stream input (192 bytes for M2TS), and one named .m2ts or .mts has 192-byte packets, as ffmpeg
// writes them. Returns 0, 1 (input problems) or 2 (an unknown -F), with a message in *error.
int probe_input(const std::string& input, const std::string& format, const std::string& output,
                const std::vector<std::string>& maps, bool count, InputInfo* info,
                std::string* muxer, std::string* error);

// Whether `map` reads as one of ffmpeg's -map selections of the one input: "0", or "0:" and a
// stream specifier ("0:a", "0:s:1", "0:3", "0:m:language:fre"), with "-" in front to drop what
// it names.
bool valid_map(const std::string& map);

// Runs one pass to out_fd (seekable when it is a regular file; -1 counts the bytes only). Returns
// false with a message.
bool run_pass(const PassSettings& p, int out_fd, PassResult* r, std::string* error);

}  // namespace qvslim
