// What the quality mode measured of each picture, written for the user: one CSV line a picture
// (qvshrink --stats), and a chart of bits and Y PSNR a picture (qvshrink --plot, SVG).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvslim {

struct PictureStat {
  uint64_t number = 0;  // in coding order, from 0
  char type = '?';      // I, P or B
  uint64_t in_bytes = 0;
  uint64_t out_bytes = 0;
  double quantiser_in = 0;   // mean quantiser_scale of the coded macroblocks
  double quantiser_out = 0;  //
  double y_psnr = 0;         // of the output's picture against the input's, in dB (99 when equal)
};

// The CSV text: a header line, then one line a picture.
std::string stats_csv(const std::vector<PictureStat>& pictures);

// An SVG chart: bytes in and out a picture on top, Y PSNR a picture below, picture types marked.
std::string stats_svg(const std::vector<PictureStat>& pictures, const std::string& title);

// Writes text to path (created, or replaced: the user named it); false with a message.
bool write_text_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace qvslim
