#include "support/media.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/process.h"

namespace qvslim {

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string cached_script_output(const std::string& script, const std::string& cache_root,
                                 std::string* error) {
  std::string text = read_file(script);
  if (text.empty()) {
    *error = "cannot read " + script;
    return "";
  }
  // The scripts source the shared ffmpeg helper: its text is part of what makes the fixtures.
  text +=
      read_file((std::filesystem::path(script).parent_path() / "../support/ffmpeg.sh").string());
  uint64_t hash = 14695981039346656037u;  // FNV-1a
  for (const char c : text) hash = (hash ^ uint8_t(c)) * 1099511628211u;
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
  std::error_code ec;
  std::filesystem::create_directories(cache_root, ec);
  const std::string dir = cache_root + "/" + name;
  const std::string done = dir + "/.complete";

  const int lock = ::open((cache_root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    *error = "cannot lock " + cache_root;
    if (lock >= 0) ::close(lock);
    return "";
  }
  std::string result = dir;
  if (!file_exists(done)) {
    const std::string work = dir + ".part";
    std::filesystem::remove_all(work, ec);
    std::filesystem::remove_all(dir, ec);
    RunOptions opt;
    opt.timeout_s = 600;
    const RunResult r = run_process({"/bin/sh", script, work}, opt);
    if (r.status != 0) {
      *error = script + " failed (status " + std::to_string(r.status) + "):\n" + r.err;
      result = "";
    } else {
      write_file(work + "/.complete", "");
      std::filesystem::rename(work, dir, ec);
      if (ec) {
        *error = "cannot rename " + work;
        result = "";
      }
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return result;
}

bool stream_picture_size(std::string_view s, int* width, int* height) {
  for (size_t i = 0; i + 7 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && uint8_t(s[i + 3]) == 0xB3) {
      const auto b = [&](size_t k) { return unsigned(uint8_t(s[i + 4 + k])); };
      *width = int((b(0) << 4) | (b(1) >> 4));
      *height = int(((b(1) & 0x0F) << 8) | b(2));
      return true;
    }
  }
  return false;
}

int stream_chroma_format(std::string_view s) {
  for (size_t i = 0; i + 6 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && uint8_t(s[i + 3]) == 0xB5 &&
        (uint8_t(s[i + 4]) >> 4) == 1) {
      const int c = (uint8_t(s[i + 5]) >> 1) & 3;
      return c == 0 ? 1 : c;
    }
  }
  return 1;
}

Decoded ffmpeg_decode(const std::string& path) {
  Decoded d;
  const std::string stream = read_file(path);
  if (!stream_picture_size(stream, &d.frames.width, &d.frames.height)) {
    d.errors = "no sequence header";
    return d;
  }
  const int chroma = stream_chroma_format(stream);
  d.frames.chroma_width = chroma == 3 ? d.frames.width : d.frames.width / 2;
  d.frames.chroma_height = chroma == 1 ? d.frames.height / 2 : d.frames.height;
  const char* const pix_fmt = chroma == 3 ? "yuv444p" : chroma == 2 ? "yuv422p" : "yuv420p";
  // Not -err_detect bitstream: it also reports legal zero stuffing after a picture's last slice.
  const RunResult r =
      run_process({find_program("ffmpeg"), "-nostdin", "-v", "error", "-threads", "1", "-i", path,
                   "-f", "rawvideo", "-pix_fmt", pix_fmt, "-fps_mode", "passthrough", "-"});
  d.ok = r.status == 0 && !r.timed_out;
  d.errors = r.err;
  d.frames.data = r.out;
  if (d.frames.frame_size() != 0 && d.frames.data.size() % d.frames.frame_size() != 0) {
    d.errors += "partial picture in the decoded output\n";
  }
  return d;
}

namespace {

// One "P5\n<w> <h>\n255\n" header; returns the offset of the samples or npos.
size_t parse_pgm_header(const std::string& s, size_t at, int* w, int* h) {
  std::istringstream in(s.substr(at, 32));
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> *w >> *h >> maxval) || magic != "P5" || maxval != 255) {
    return std::string::npos;
  }
  const auto consumed = static_cast<size_t>(in.tellg());
  return at + consumed + 1;  // one whitespace byte after maxval
}

}  // namespace

Decoded mpeg2dec_decode(const std::string& path) {
  Decoded d;
  RunOptions opt;
  opt.input = read_file(path);
  const int chroma = stream_chroma_format(opt.input);
  opt.input += std::string("\0\0\1\xB7", 4);
  const RunResult r = run_process({find_program("mpeg2dec"), "-o", "pgmpipe"}, opt);
  d.ok = r.status == 0 && !r.timed_out;
  // mpeg2dec always prints its banner, a closing count and, on a slow run, progress lines (all
  // counts end in "fps)"); anything else is a complaint.
  std::istringstream lines(r.err);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.starts_with("libmpeg2-") || line.find("fps)") != std::string::npos) {
      continue;
    }
    d.errors += line + "\n";
  }
  // pgmpipe: per picture a grey image of width w and height h * 3 / 2 (4:2:0) or h * 2 (4:2:2):
  // the luminance rows, then rows holding one Cb row (w / 2 samples) followed by one Cr row.
  size_t at = 0;
  while (at < r.out.size()) {
    int w = 0, rows = 0;
    const size_t samples = parse_pgm_header(r.out, at, &w, &rows);
    if (samples == std::string::npos || samples + size_t(w) * rows > r.out.size() || chroma == 3) {
      d.errors += "unreadable pgmpipe output\n";
      break;
    }
    const int h = chroma == 1 ? rows * 2 / 3 : rows / 2;
    d.frames.width = w;
    d.frames.height = h;
    d.frames.chroma_width = w / 2;
    d.frames.chroma_height = rows - h;
    const char* img = r.out.data() + samples;
    d.frames.data.append(img, size_t(w) * h);
    for (int plane = 0; plane < 2; ++plane) {
      for (int y = 0; y < rows - h; ++y) {
        d.frames.data.append(img + size_t(h + y) * w + size_t(plane) * (w / 2), size_t(w / 2));
      }
    }
    at = samples + size_t(w) * rows;
  }
  return d;
}

std::vector<std::string> ffmpeg_framemd5(const std::string& path, std::string* errors) {
  const RunResult r =
      run_process({find_program("ffmpeg"), "-nostdin", "-v", "error", "-threads", "1", "-i", path,
                   "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  if (errors != nullptr) *errors = r.err;
  std::vector<std::string> hashes;
  if (r.status != 0) return hashes;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

namespace {

uint64_t sum_squared_error(std::string_view a, std::string_view b) {
  uint64_t sse = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int d = int(uint8_t(a[i])) - int(uint8_t(b[i]));
    sse += uint64_t(d * d);
  }
  return sse;
}

double psnr_of(uint64_t sse, size_t samples) {
  if (sse == 0) return 99;
  const double mse = double(sse) / double(samples);
  return std::min(99.0, 10 * std::log10(255.0 * 255.0 / mse));
}

}  // namespace

double picture_psnr(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return 0;
  return psnr_of(sum_squared_error(a, b), a.size());
}

PsnrStats sequence_psnr(const Frames& a, const Frames& b) {
  PsnrStats st;
  if (a.width != b.width || a.height != b.height || a.frame_size() != b.frame_size()) return st;
  const size_t n = std::min(a.count(), b.count());
  const size_t stripe = size_t(a.width) * 16;
  const size_t luma = size_t(a.width) * size_t(a.height);
  uint64_t total = 0;
  st.min = 99;
  st.min_stripe = 99;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view fa = a.frame(i), fb = b.frame(i);
    const uint64_t sse = sum_squared_error(fa, fb);
    total += sse;
    st.min = std::min(st.min, psnr_of(sse, fa.size()));
    for (size_t at = 0; at < luma; at += stripe) {
      const size_t len = std::min(stripe, luma - at);
      st.min_stripe = std::min(st.min_stripe, picture_psnr(fa.substr(at, len), fb.substr(at, len)));
    }
  }
  st.compared = n;
  st.overall = n == 0 ? 0 : psnr_of(total, n * a.frame_size());
  return st;
}

}  // namespace qvslim
