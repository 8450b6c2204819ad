#include "run/picture_stats.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace qvslim {

namespace {

std::string number(double v, int decimals) {
  char b[48];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
      out += c;
    }
  }
  return out;
}

const char* colour_of(char type) {
  return type == 'I' ? "#c0392b" : type == 'P' ? "#2471a3" : "#27ae60";
}

// The chart's geometry: two panels over one axis of pictures.
constexpr double kWidth = 1000, kHeight = 620, kLeft = 80, kRight = 20;
constexpr double kBytesTop = 50, kBytesBottom = 300, kPsnrTop = 360, kPsnrBottom = 570;

}  // namespace

std::string stats_csv(const std::vector<PictureStat>& pictures) {
  std::string out = "picture,type,input_bytes,output_bytes,quantiser_in,quantiser_out,y_psnr\n";
  for (const PictureStat& p : pictures) {
    out += std::to_string(p.number) + "," + p.type + "," + std::to_string(p.in_bytes) + "," +
           std::to_string(p.out_bytes) + "," + number(p.quantiser_in, 2) + "," +
           number(p.quantiser_out, 2) + "," + number(p.y_psnr, 3) + "\n";
  }
  return out;
}

std::string stats_svg(const std::vector<PictureStat>& pictures, const std::string& title) {
  const size_t n = std::max<size_t>(pictures.size(), 1);
  uint64_t most = 1;
  double lo = 1e9, hi = -1e9;
  for (const PictureStat& p : pictures) {
    most = std::max({most, p.in_bytes, p.out_bytes});
    // A picture the output keeps as it was (99 dB) is drawn at the top, not made the scale.
    if (p.y_psnr >= 99.0) continue;
    lo = std::min(lo, p.y_psnr);
    hi = std::max(hi, p.y_psnr);
  }
  if (lo > hi) lo = 30, hi = 50;
  lo = std::floor(lo / 5) * 5;
  hi = std::max(lo + 5, std::ceil(hi / 5) * 5);
  const double step = (kWidth - kLeft - kRight) / double(n);
  auto x_of = [&](size_t i) { return kLeft + step * double(i); };
  auto bytes_y = [&](uint64_t b) {
    return kBytesBottom - (kBytesBottom - kBytesTop) * double(b) / double(most);
  };
  auto psnr_y = [&](double db) {
    return kPsnrBottom - (kPsnrBottom - kPsnrTop) * (std::clamp(db, lo, hi) - lo) / (hi - lo);
  };

  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth, 0) + "\" height=\"" +
       number(kHeight, 0) + "\" viewBox=\"0 0 " + number(kWidth, 0) + " " + number(kHeight, 0) +
       "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + number(kLeft, 0) + "\" y=\"24\" font-size=\"16\">" + escaped(title) +
       "</text>\n";
  // Panels, their axes and labels.
  struct Panel {
    double top, bottom;
    const char* label;
  };
  for (const Panel& pn :
       {Panel{kBytesTop, kBytesBottom, "bytes a picture (light: input, dark: output)"},
        Panel{kPsnrTop, kPsnrBottom, "Y PSNR a picture, dB"}}) {
    s += "<rect x=\"" + number(kLeft, 1) + "\" y=\"" + number(pn.top, 1) + "\" width=\"" +
         number(kWidth - kLeft - kRight, 1) + "\" height=\"" + number(pn.bottom - pn.top, 1) +
         "\" fill=\"none\" stroke=\"#888\"/>\n";
    s += "<text x=\"" + number(kLeft, 0) + "\" y=\"" + number(pn.top - 8, 0) + "\">" + pn.label +
         "</text>\n";
  }
  s += "<text x=\"" + number(kLeft - 6, 0) + "\" y=\"" + number(kBytesTop + 4, 0) +
       "\" text-anchor=\"end\">" + std::to_string(most) + "</text>\n";
  s += "<text x=\"" + number(kLeft - 6, 0) + "\" y=\"" + number(kBytesBottom, 0) +
       "\" text-anchor=\"end\">0</text>\n";
  for (double db = lo; db <= hi + 0.01; db += 5) {
    s += "<text x=\"" + number(kLeft - 6, 0) + "\" y=\"" + number(psnr_y(db) + 4, 1) +
         "\" text-anchor=\"end\">" + number(db, 0) + "</text>\n";
    s += "<line x1=\"" + number(kLeft, 1) + "\" x2=\"" + number(kWidth - kRight, 1) + "\" y1=\"" +
         number(psnr_y(db), 1) + "\" y2=\"" + number(psnr_y(db), 1) + "\" stroke=\"#ddd\"/>\n";
  }
  // Bytes: the input's bar behind the output's, coloured by picture type.
  const double bar = std::max(step * 0.8, 0.5);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const PictureStat& p = pictures[i];
    const std::pair<uint64_t, const char*> bars[] = {{p.in_bytes, "0.3"}, {p.out_bytes, "1"}};
    for (const auto& [b, opacity] : bars) {
      const double y = bytes_y(b);
      s += "<rect x=\"" + number(x_of(i), 2) + "\" y=\"" + number(y, 2) + "\" width=\"" +
           number(bar, 2) + "\" height=\"" + number(kBytesBottom - y, 2) + "\" fill=\"" +
           colour_of(p.type) + "\" fill-opacity=\"" + opacity + "\"/>\n";
    }
  }
  // PSNR: one line through the pictures, a dot a picture in its type's colour.
  if (!pictures.empty()) {
    s += "<polyline fill=\"none\" stroke=\"#333\" stroke-width=\"1.5\" points=\"";
    for (size_t i = 0; i < pictures.size(); ++i) {
      s += number(x_of(i) + bar / 2, 2) + "," + number(psnr_y(pictures[i].y_psnr), 2) + " ";
    }
    s += "\"/>\n";
    for (size_t i = 0; i < pictures.size(); ++i) {
      s += "<circle cx=\"" + number(x_of(i) + bar / 2, 2) + "\" cy=\"" +
           number(psnr_y(pictures[i].y_psnr), 2) + "\" r=\"2.5\" fill=\"" +
           colour_of(pictures[i].type) + "\"/>\n";
    }
  }
  s += "<text x=\"" + number(kWidth - kRight, 0) + "\" y=\"" + number(kHeight - 16, 0) +
       "\" text-anchor=\"end\">picture (coding order), " + std::to_string(pictures.size()) +
       " in all; I red, P blue, B green</text>\n";
  s += "</svg>\n";
  return s;
}

bool write_text_file(const std::string& path, const std::string& text, std::string* error) {
  errno = 0;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  if (!f) {
    *error = "Cannot write " + path + ": " + std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace qvslim
