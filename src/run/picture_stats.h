// What the quality mode measured of each picture, written for the user: one CSV line a picture
// (qvshrink --stats), and a chart of bits and Y PSNR a picture (qvshrink --plot, SVG).
#pragma once

#include <string>
#include <vector>

#include "loop/picture_stat.h"

namespace qvslim {

// The CSV text: a header line, then one line a picture.
std::string stats_csv(const std::vector<PictureStat>& pictures);

// An SVG chart: bytes in and out a picture on top, Y PSNR a picture below, picture types marked.
std::string stats_svg(const std::vector<PictureStat>& pictures, const std::string& title);

// Writes text to path (created, or replaced: the user named it); false with a message.
bool write_text_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace qvslim
