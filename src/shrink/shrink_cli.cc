#include "shrink/shrink_cli.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "shrink/dvd_cli.h"
#include "shrink/dvd_folder.h"
#include "shrink/output_file.h"
#include "shrink/progress.h"
#include "shrink/remux.h"
#include "shrink/size_search.h"

namespace qvslim {

namespace {

constexpr const char* kVersionLine = "qvshrink (quorvex v" QVSLIM_VERSION ")\n";
constexpr const char* kUsage =
    "Usage: qvshrink [-f factor | -s size] [-Q] [-F format] [-y] [-q] -i input -o output\n"
    "\t -i input          input file (VOB, program or transport stream, Matroska, ...),\n"
    "\t                   or a DVD-Video folder (VIDEO_TS or the folder holding it)\n"
    "\t -o output         output file, - for standard output; a new folder for a folder\n"
    "\t -f factor         requantize factor [1.25]\n"
    "\t -s size           size of the whole output: bytes, or with K, M or G, or dvd5, dvd9\n"
    "\t -Q                quality mode (closed loop); -s takes it where needed\n"
    "\t -F format         output format (dvd, vob, mpeg, mpegts, matroska, ...)\n"
    "\t -y                overwrite an existing output\n"
    "\t -q                no progress line and no summary\n"
    "\t -v, --version     print version\n"
    "\t -h, --help        print this text\n";

// The largest video factor that -s asks of the default requantiser; beyond it the quality mode
// serves (asked for 2, the default gives 1.18 to 1.47 on DVD-rate camera footage).
constexpr float kDefaultReach = 1.15f;

int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "[qvshrink] %s\n", message.c_str());
  return status;
}

int usage_error(const std::string& message) {
  return fail(message + " (qvshrink -h shows the usage)", 2);
}

// A factor as -f takes it: a number, clamped to 1.0 .. 900.0 as qvslim clamps it.
bool parse_factor(const char* a, float* f) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(a, &end);
  if (end == a || *end != '\0' || std::isnan(v)) return false;
  *f = static_cast<float>(std::clamp(v, 1.0, 900.0));
  return true;
}

// Bytes, or a number with K, M or G for powers of 1024.
bool parse_size(const char* a, uint64_t* size) {
  char* end = nullptr;
  const double v = std::strtod(a, &end);
  if (end == a || !(v > 0)) return false;
  double scale = 1;
  if (*end == 'K' || *end == 'k')
    scale = 1024.0, ++end;
  else if (*end == 'M' || *end == 'm')
    scale = 1024.0 * 1024, ++end;
  else if (*end == 'G' || *end == 'g')
    scale = 1024.0 * 1024 * 1024, ++end;
  if (*end != '\0' || v * scale >= 1.8e19 || v * scale < 1) return false;
  *size = static_cast<uint64_t>(v * scale);
  return true;
}

// The factor that should bring the output to `target`: the video gets what the non-video streams,
// the fixed container bytes (DVD NAV packs, one per VOBU whatever its size) and the rest of the
// container (assumed to shrink with the file) leave, less a margin for the rate control, which
// ends a little off its aim.
float factor_for(const InputInfo& in, uint64_t target) {
  const double file = static_cast<double>(in.file_bytes);
  const double fixed = static_cast<double>(in.fixed_bytes);
  const double overhead =
      std::max(0.0, file - double(in.video_bytes) - double(in.other_bytes) - fixed);
  const double t = static_cast<double>(target);
  const double video =
      t - double(in.other_bytes) - fixed - overhead * std::min(1.0, t / file) - 0.005 * t;
  if (video <= 0) return 900.0f;
  return static_cast<float>(std::clamp(double(in.video_bytes) / video, 1.0, 900.0));
}

// passes: how many ran, said when more than one.
// In the quality mode also the video's Y PSNR against the input (of the mean squared error over
// the pictures, and the worst picture's), which the closed loop knows from its reconstructions.
void summary(const PassResult& r, int passes, float factor, bool quality) {
  const std::string runs = passes > 1 ? std::to_string(passes) + " passes, " : "";
  char psnr[96] = "";
  if (quality && r.psnr_y.frames > 0) {
    std::snprintf(psnr, sizeof psnr, ", Y PSNR %.2f dB (worst picture %.2f dB)", r.psnr_y.average,
                  r.psnr_y.worst);
  }
  std::fprintf(stderr,
               "[qvshrink] %" PRIu64 " -> %" PRIu64 " bytes (video %" PRIu64 " -> %" PRIu64
               "), ratio %.3f, %sfactor %.9g%s%s\n",
               r.in_bytes, r.out_bytes, r.video_in, r.video_out,
               r.out_bytes > 0 ? double(r.in_bytes) / double(r.out_bytes) : 0.0, runs.c_str(),
               double(factor), quality ? " (quality mode)" : "", psnr);
}

// True when the output name leads to the regular file that is the input (by a symbolic link or a
// hard link too): replacing it would lose the source. Compared by device and inode, as qvslim does.
bool output_is_input(const std::string& input, const std::string& output) {
  struct stat si, so;
  if (output == "-" || ::stat(input.c_str(), &si) != 0 || ::stat(output.c_str(), &so) != 0)
    return false;
  return si.st_dev == so.st_dev && si.st_ino == so.st_ino && S_ISREG(si.st_mode);
}

}  // namespace

int shrink_main(int argc, char** argv) {
  std::string input, output, format;
  float factor = 1.25f;
  uint64_t target = 0;
  bool have_factor = false, overwrite = false, quiet = false, quality = false;

  opterr = 0;  // one message of our own
  optind = 1;
  int ch;
  static const option kLong[] = {
      {"help", no_argument, nullptr, 'h'}, {"version", no_argument, nullptr, 'v'}, {}};
  while ((ch = ::getopt_long(argc, argv, ":f:s:QF:yqi:o:vh", kLong, nullptr)) != -1) {
    switch (ch) {
      case 'f':
        if (!parse_factor(optarg, &factor))
          return usage_error("Bad factor: " + std::string(optarg));
        have_factor = true;
        break;
      case 's':
        if (!parse_disc_size(optarg, &target) && !parse_size(optarg, &target))
          return usage_error("Bad size: " + std::string(optarg));
        break;
      case 'F':
        format = optarg;
        break;
      case 'Q':
        quality = true;
        break;
      case 'y':
        overwrite = true;
        break;
      case 'q':
        quiet = true;
        break;
      case 'i':
        input = optarg;
        break;
      case 'o':
        output = optarg;
        break;
      case 'v':
        std::fputs(kVersionLine, stdout);
        return 0;
      case 'h':
        std::fputs(kVersionLine, stdout);
        std::fputs("\n", stdout);
        std::fputs(kUsage, stdout);
        return 0;
      case ':':
        return usage_error(std::string("Option -") + char(optopt) + " needs an argument");
      default:
        // optopt is 0 for a long option, which getopt_long has stepped over.
        if (optopt == 0) return usage_error("Unknown option " + std::string(argv[optind - 1]));
        return usage_error(std::string("Unknown option -") + char(optopt));
    }
  }
  if (optind < argc) return usage_error("Unexpected argument: " + std::string(argv[optind]));
  if (have_factor && target != 0) return usage_error("-f and -s exclude each other");
  if (input.empty()) return usage_error("No input (-i)");
  if (input == "-") {
    return usage_error("Standard input cannot be the input (-i -): it is read more than once");
  }
  if (output.empty()) return usage_error("No output (-o)");
  // A DVD-Video folder in: a DVD-Video folder out (dvd_folder.h).
  if (is_folder(input)) return shrink_folder({input, output, factor, target, quiet, quality});

  if (output_is_input(input, output)) return fail("Input and output are the same file: " + output);

  av_log_set_level(AV_LOG_QUIET);  // FFmpeg's findings come back as results, said once by us
  std::string error, muxer;
  bool vob_nav = false;
  uint64_t nav_packs = 0;
  if (check_vob_input(input, &vob_nav, &error, &nav_packs) != 0) return fail(error);
  InputInfo info;
  if (const int r = probe_input(input, format, output, target != 0, &info, &muxer, &error)) {
    return r == 2 ? usage_error(error) : fail(error);
  }
  // A DVD output keeps one NAV pack per VOBU (ours are the input's; FFmpeg's muxer writes as many).
  if (muxer == "dvd") info.fixed_bytes = nav_packs * 2048;
  if (info.dropped_attachments > 0) {
    std::fprintf(stderr, "[qvshrink] %d attachment%s of %s not kept: the %s format has none\n",
                 info.dropped_attachments, info.dropped_attachments == 1 ? "" : "s", input.c_str(),
                 muxer.c_str());
  }
  if (target != 0) {
    if (target <= info.other_bytes) {
      return fail("Target of " + std::to_string(target) + " bytes is below the " +
                  std::to_string(info.other_bytes) + " bytes of the streams other than video");
    }
    factor = factor_for(info, target);
    // Past what the default requantiser reaches (it requantises I and P pictures only far over
    // its target), or where it fails below, the closed loop takes over.
    if (factor > kDefaultReach) quality = true;
  }

  OutputFile out;
  if (!out.open(output, overwrite, &error)) return fail(error);
  Progress progress(!quiet);
  auto failed = [&](const std::string& message) {
    progress.finish();
    return fail(message);
  };
  // A VOB with NAV packs written as a DVD stream to a file keeps its structure: our own packer
  // (it completes the NAV packs at the end). To a pipe, FFmpeg's dvd muxer as before.
  const bool own_packer = muxer == "dvd" && vob_nav && ::lseek(out.fd(), 0, SEEK_CUR) >= 0;
  const auto run_pass = own_packer ? run_vob_pass : qvslim::run_pass;
  // A target size takes a search over several passes. Into our own temporary file each attempt
  // simply goes again; anything else is written once, after attempts that only count the bytes.
  PassSettings ps;
  ps.input = input;
  ps.output = output;
  ps.format = muxer;
  ps.quality = quality;
  ps.progress = &progress;
  ps.m2ts = info.m2ts;
  PassResult res;
  bool reached = true;
  bool written = false;  // res describes what out.fd() holds
  for (int mode = 0; target != 0 && mode < 2; ++mode) {
    SizeSearch search(target, factor_for(info, target));
    PassResult best;
    // A stream output takes one more pass, which writes it.
    const int extra = out.replaces() ? 0 : 1;
    for (;;) {
      ps.factor = search.factor();
      ps.pass = search.attempts() + 1;
      ps.expected_passes = search.expected_attempts() + extra;
      res = PassResult{};
      if (!run_pass(ps, out.replaces() ? out.fd() : -1, &res, &error)) return failed(error);
      written = out.replaces();
      const bool more = search.record(res.out_bytes, res.video_in, res.video_out);
      if (search.best_factor() == ps.factor) best = res;
      if (!more) break;
      if (out.replaces() && !out.rewind(&error)) return failed(error);
    }
    factor = search.best_factor();
    reached = search.reached();
    if (search.last_factor() != factor) {
      // An earlier attempt fitted better: it is written again.
      if (written && !out.rewind(&error)) return failed(error);
      written = false;
    }
    res = best;
    ps.pass = search.attempts();  // the passes so far; one more where it is written again
    ps.expected_passes = ps.pass + (written ? 0 : 1);
    if (reached || ps.quality) break;
    // The default requantiser cannot reach the target: the search again in the quality mode.
    ps.quality = true;
    if (written && !out.rewind(&error)) return failed(error);
    written = false;
  }
  // Never an output larger than the input: a copy of the input where that is one in the output's
  // format, else a failure; where an attempt of -s foretold a larger output, without writing it
  // (so a stream can take the copy too).
  const bool foretold = !written && target != 0 && res.out_bytes > info.file_bytes;
  if (!written && !foretold) {
    ps.factor = factor;
    ps.pass = ps.expected_passes;
    res = PassResult{};
    if (!run_pass(ps, out.fd(), &res, &error)) return failed(error);
    written = true;
  }
  progress.finish();
  const bool larger = res.out_bytes > info.file_bytes;
  const bool nothing = res.video_in > 0 && res.video_out >= res.video_in;
  char at[48];
  std::snprintf(at, sizeof at, " at factor %.9g", double(factor));
  const std::string what =
      nothing ? "Nothing in " + input + " can be shrunk" + at + " (its video comes out unchanged)"
              : "The input does not shrink";
  const bool streamed = written && !out.replaces();  // past undoing
  const std::string sizes = "the output " + std::string(streamed ? "has " : "would have ") +
                            std::to_string(res.out_bytes) + " bytes, more than the input's " +
                            std::to_string(info.file_bytes);
  if (larger) {
    if (!info.same_format) {
      return fail(what + ": " + sizes + ", and a copy of the input would not be in the " + muxer +
                  " format");
    }
    if (streamed)
      return fail(what + ": " + sizes + " (written to a stream, not replaced by a copy)");
    uint64_t copied = 0;
    if (written && !out.rewind(&error)) return fail(error);
    if (!out.copy_from(input, &copied, &error)) return fail(error);
    std::fprintf(stderr, "[qvshrink] %s: %s, so the input is copied\n", what.c_str(),
                 sizes.c_str());
    res.in_bytes = res.out_bytes = copied;
    res.video_out = res.video_in;
    factor = 1.0f;
    reached = target == 0 || copied <= target;
  } else if (nothing) {
    std::fprintf(stderr, "[qvshrink] %s\n", what.c_str());
  }
  if (!out.commit(&error)) return fail(error);
  if (!res.notice.empty()) std::fprintf(stderr, "[qvshrink] %s\n", res.notice.c_str());
  if (!quiet) summary(res, ps.pass, factor, ps.quality);
  if (!reached) {
    return fail("Target of " + std::to_string(target) +
                " bytes cannot be reached: the output has " + std::to_string(res.out_bytes) +
                " bytes");
  }
  return 0;
}

}  // namespace qvslim
