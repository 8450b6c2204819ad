#include "shrink/shrink_cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "driver/cli.h"
#include "dvd/folder.h"
#include "dvd/vob_pass.h"
#include "pool/work_pool.h"
#include "quant/rate_control.h"
#include "run/picture_stats.h"
#include "run/progress.h"
#include "shrink/disc_image.h"
#include "shrink/dvd_cli.h"
#include "shrink/output_file.h"
#include "shrink/remux.h"
#include "shrink/size_search.h"

namespace qvslim {

namespace {

constexpr const char* kVersionLine = "qvshrink (quorvex v" QVSLIM_VERSION ")\n";
constexpr const char* kUsage =
    "Usage: qvshrink [-f factor | -s size] [-Q] [-j N] [-F format] [-map streams] [-y] [-q] -i "
    "input "
    "-o output\n"
    "       qvshrink [-f factor | -s size] [-Q] [--audio LIST] [--subtitles LIST]\n"
    "                [--main-feature] [--title-factor N=F,...] [--extras F] [--still N,...]\n"
    "                [--menus F] [-y] [-q]\n"
    "                -i DVD-Video folder or image -o folder or image.iso\n"
    "       qvshrink -n [-f factor | -s size] [-Q] [--main-feature] [--title-factor N=F,...]\n"
    "                [--extras F] [--still N,...] [--menus F] -i DVD-Video folder or image\n"
    "\t -i input          input file (VOB, program or transport stream, Matroska, ...),\n"
    "\t                   or a DVD-Video folder (VIDEO_TS or the folder holding it) or image\n"
    "\t -o output         output file, - for standard output; a new folder for a folder,\n"
    "\t                   or with a DVD-Video input a name ending in .iso for an image\n"
    "\t -f factor         requantize factor [1.25]\n"
    "\t -s size           size of the whole output: bytes, or with K, M or G, or dvd5, dvd9\n"
    "\t -Q                quality mode (closed loop); -s takes it where needed\n"
    "\t -j N              threads of the quality mode [cores]; the same output for any N\n"
    "\t -F format         output format (dvd, vob, mpeg, mpegts, matroska, ...)\n"
    "\t -map [-]0[:streams]\n"
    "\t                   keep only the streams named (ffmpeg's stream specifiers), or with -\n"
    "\t                   drop them; repeatable\n"
    "\t --stats file      one CSV line a picture (type, bytes, quantiser, Y PSNR); takes -Q\n"
    "\t --plot file.svg   a chart of bytes and Y PSNR a picture; takes -Q\n"
    "\t -y                overwrite an existing output\n"
    "\t --audio LIST      for a DVD-Video input: keep only these audio streams (numbers\n"
    "\t                   from 1 as lsdvd lists them, or language codes: 1,2 or en,fr)\n"
    "\t --subtitles LIST  the same for subpicture streams, or none\n"
    "\t --main-feature    for a DVD-Video input: a disc of its longest title alone (its\n"
    "\t                   chapters, streams and cells), no menus, first play starts it;\n"
    "\t                   --title-factor may name that title, not --extras, --still or --menus\n"
    "\t --title-factor N=F[,N=F...]\n"
    "\t                   for a DVD-Video input: title N (as lsdvd lists them) at factor F;\n"
    "\t                   -s then finds the factor of the other titles\n"
    "\t --extras F        factor F for every title but the main (longest) one\n"
    "\t --still N[,N...]  title N cut to one still picture per VOBU, its length and\n"
    "\t                   chapters kept\n"
    "\t --menus F         the menus' VOBs at factor F (else copied as they are)\n"
    "\t -n, --dry-run     for a DVD-Video input: its bytes, the factor and mode a run\n"
    "\t                   would take and an estimate of the time; nothing is written\n"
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

// A factor as -f takes it: a number, clamped to the range qvslim clamps it to.
bool parse_factor(const char* a, float* f) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(a, &end);
  if (end == a || *end != '\0' || std::isnan(v)) return false;
  *f = static_cast<float>(std::clamp(v, double(kMinFactor), double(kMaxFactor)));
  return true;
}

// A thread count as -j takes it: a whole number from 1, more than kMaxThreads taken as that.
bool parse_threads(const char* a, int* n) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(a, &end, 10);
  if (end == a || *end != '\0' || v < 1) return false;
  *n = static_cast<int>(std::min<long>(v, kMaxThreads));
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
  if (video <= 0) return kMaxFactor;
  return static_cast<float>(
      std::clamp(double(in.video_bytes) / video, double(kMinFactor), double(kMaxFactor)));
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

// The output as a byte copy of an input that already fits `target`, said in a message.
int copy_fitting(const std::string& input, const std::string& output, bool overwrite, uint64_t size,
                 uint64_t target) {
  OutputFile out;
  std::string error;
  uint64_t copied = 0;
  if (!out.open(output, overwrite, &error) || !out.copy_from(input, &copied, &error) ||
      !out.commit(&error)) {
    return fail(error);
  }
  std::fprintf(stderr,
               "[qvshrink] %s already fits the target (%llu of %llu bytes): copied as it is\n",
               input.c_str(), static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(target));
  return 0;
}

// Long options without a short letter.
constexpr int kStatsOption = 1000;
constexpr int kPlotOption = 1001;
constexpr int kMainFeatureOption = 1002;
constexpr int kTitleFactorOption = 1003;
constexpr int kExtrasOption = 1004;
constexpr int kStillOption = 1005;
constexpr int kMenusOption = 1006;

struct Options {
  std::string input, output, format;
  float factor = 1.25f;
  uint64_t target = 0;
  bool have_factor = false, overwrite = false, quiet = false, quality = false, dry_run = false;
  int threads = default_threads();  // -j
  std::vector<std::string> maps;    // -map, in order
  std::string stats, plot;          // --stats FILE (CSV), --plot FILE (SVG) of the pictures
  StreamList audio, subtitles;      // --audio, --subtitles (folder mode)
  bool main_feature = false;        // --main-feature (folder mode)
  TitleChoice titles;               // --title-factor, --extras, --still, --menus (folder mode)
};

// Reads the command line into *o. Returns -1 to go on, else the exit status: 0 after -v or -h,
// 2 for a usage error (said).
int parse_options(int argc, char** argv, Options* o) {
  // ffmpeg's single-dash -map, read as the long option it is.
  std::vector<std::string> words(argv, argv + argc);
  std::vector<char*> args;
  for (std::string& w : words) {
    if (w == "-map") w = "--map";
    args.push_back(w.data());
  }
  args.push_back(nullptr);
  opterr = 0;  // one message of our own
  optind = 1;
  int ch;
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'v'},
                                 {"map", required_argument, nullptr, 'm'},
                                 {"stats", required_argument, nullptr, kStatsOption},
                                 {"plot", required_argument, nullptr, kPlotOption},
                                 {"dry-run", no_argument, nullptr, 'n'},
                                 {"audio", required_argument, nullptr, 'A'},
                                 {"subtitles", required_argument, nullptr, 'S'},
                                 {"main-feature", no_argument, nullptr, kMainFeatureOption},
                                 {"title-factor", required_argument, nullptr, kTitleFactorOption},
                                 {"extras", required_argument, nullptr, kExtrasOption},
                                 {"still", required_argument, nullptr, kStillOption},
                                 {"menus", required_argument, nullptr, kMenusOption},
                                 {}};
  while ((ch = ::getopt_long(argc, args.data(), ":f:s:QF:j:yqni:o:vh", kLong, nullptr)) != -1) {
    switch (ch) {
      case 'f':
        if (!parse_factor(optarg, &o->factor))
          return usage_error("Bad factor: " + std::string(optarg));
        o->have_factor = true;
        break;
      case 's':
        if (!parse_disc_size(optarg, &o->target) && !parse_size(optarg, &o->target))
          return usage_error("Bad size: " + std::string(optarg));
        break;
      case 'F':
        o->format = optarg;
        break;
      case 'Q':
        o->quality = true;
        break;
      case 'j':
        if (!parse_threads(optarg, &o->threads))
          return usage_error("Bad thread count: " + std::string(optarg));
        break;
      case 'y':
        o->overwrite = true;
        break;
      case 'n':
        o->dry_run = true;
        break;
      case 'A':
        if (!parse_stream_list(optarg, 8, &o->audio))
          return usage_error("Bad --audio list: " + std::string(optarg) +
                             " (stream numbers 1 to 8, language codes such as en, or none)");
        break;
      case 'S':
        if (!parse_stream_list(optarg, 32, &o->subtitles))
          return usage_error("Bad --subtitles list: " + std::string(optarg) +
                             " (stream numbers 1 to 32, language codes such as en, or none)");
        break;
      case kMainFeatureOption:
        o->main_feature = true;
        break;
      case kTitleFactorOption:
        if (!parse_title_factors(optarg, &o->titles.factor))
          return usage_error("Bad --title-factor: " + std::string(optarg) +
                             " (title=factor pairs such as 1=1.5,3=4: titles 1 to 99 once each, "
                             "factors 1 to 900)");
        break;
      case kExtrasOption:
        if (!parse_own_factor(optarg, &o->titles.extras))
          return usage_error("Bad --extras factor: " + std::string(optarg) + " (1 to 900)");
        break;
      case kMenusOption:
        if (!parse_own_factor(optarg, &o->titles.menus))
          return usage_error("Bad --menus factor: " + std::string(optarg) + " (1 to 900)");
        break;
      case kStillOption:
        if (!parse_title_list(optarg, &o->titles.still))
          return usage_error("Bad --still list: " + std::string(optarg) +
                             " (title numbers 1 to 99, such as 2,3)");
        break;
      case 'q':
        o->quiet = true;
        break;
      case 'i':
        o->input = optarg;
        break;
      case 'o':
        o->output = optarg;
        break;
      case 'm':
        if (!valid_map(optarg)) return usage_error("Bad -map: " + std::string(optarg));
        o->maps.emplace_back(optarg);
        break;
      case kStatsOption:
      case kPlotOption:
        // The pictures are measured by the closed loop: asking for them asks for it.
        (ch == kStatsOption ? o->stats : o->plot) = optarg;
        o->quality = true;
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
        if (optopt == 'm') return usage_error("Option -map needs an argument");
        if (optopt == kStatsOption) return usage_error("Option --stats needs an argument");
        if (optopt == kPlotOption) return usage_error("Option --plot needs an argument");
        if (optopt == kTitleFactorOption) {
          return usage_error("Option --title-factor needs an argument");
        }
        if (optopt == kExtrasOption) return usage_error("Option --extras needs an argument");
        if (optopt == kStillOption) return usage_error("Option --still needs an argument");
        if (optopt == kMenusOption) return usage_error("Option --menus needs an argument");
        return usage_error(std::string("Option -") + char(optopt) + " needs an argument");
      default:
        if (optopt == kMainFeatureOption) {
          return usage_error("Option --main-feature takes no argument");
        }
        // optopt is 0 for a long option, which getopt_long has stepped over.
        if (optopt == 0) return usage_error("Unknown option " + std::string(argv[optind - 1]));
        return usage_error(std::string("Unknown option -") + char(optopt));
    }
  }
  if (optind < argc) return usage_error("Unexpected argument: " + std::string(argv[optind]));
  if (o->have_factor && o->target != 0) return usage_error("-f and -s exclude each other");
  if (o->input.empty()) return usage_error("No input (-i)");
  if (o->input == "-") {
    return usage_error("Standard input cannot be the input (-i -): it is read more than once");
  }
  if (o->output.empty() && !o->dry_run) return usage_error("No output (-o)");
  return -1;
}

// A DVD-Video folder or image in: a DVD-Video folder or image out (dvd/folder.h,
// shrink/disc_image.h), and no other.
int shrink_dvd_folder(const Options& o) {
  if (o.output == "-") {
    return usage_error("The output of a DVD-Video folder is a folder, not standard output (-o -)");
  }
  if (!o.format.empty()) {
    return usage_error("The output of a DVD-Video folder is a DVD-Video folder: -F " + o.format +
                       " does not apply");
  }
  if (!o.maps.empty()) {
    return usage_error("-map does not apply to a DVD-Video folder, whose streams all stay");
  }
  if (!o.stats.empty() || !o.plot.empty()) {
    return usage_error("--stats and --plot are for a movie file, not a DVD-Video folder");
  }
  // The disc of the main title has no extras, no menus, and its one title plays as it is.
  if (o.main_feature && o.titles.extras > 0) {
    return usage_error("--extras does not apply with --main-feature, which keeps no other title");
  }
  if (o.main_feature && o.titles.menus > 0) {
    return usage_error("--menus does not apply with --main-feature, which keeps no menus");
  }
  if (o.main_feature && !o.titles.still.empty()) {
    return usage_error(
        "--still does not apply with --main-feature, which keeps the main title alone, as it "
        "plays");
  }
  FolderOptions f;
  f.input = o.input;
  f.output = o.output;
  f.factor = o.factor;
  f.target = o.target;
  f.quiet = o.quiet;
  f.quality = o.quality;
  f.dry_run = o.dry_run;
  f.audio = o.audio;
  f.subtitles = o.subtitles;
  f.main_feature = o.main_feature;
  f.titles = o.titles;
  if (!is_folder(o.input) || ends_with_iso(o.output)) return shrink_disc(f, o.overwrite);
  return shrink_folder(f);
}

// One movie file: the input probed, the output opened, the passes (a search over factors for a
// target size), and an output never larger than the input.
class FileRun {
 public:
  explicit FileRun(const Options& o) : o_(o), factor_(o.factor), progress_(!o.quiet) {}

  int run() {
    if (const int r = probe(); r >= 0) return r;
    if (!out_.open(o_.output, o_.overwrite, &error_)) return fail(error_);
    // A VOB with NAV packs written as a DVD stream to a file keeps its structure: our own packer
    // (it completes the NAV packs at the end). To a pipe, FFmpeg's dvd muxer as before.
    own_packer_ = muxer_ == "dvd" && vob_nav_ && ::lseek(out_.fd(), 0, SEEK_CUR) >= 0;
    if (own_packer_ && !o_.maps.empty()) {
      return failed("-map cannot be used where the DVD structure is kept (" + o_.output +
                    " is a DVD VOB written by our packer, which keeps every stream): name another "
                    "format with -F, such as -F vob");
    }
    for (const std::string& note :
         damage_notes(o_.input, scan_, own_packer_ ? DamageWay::kPacker : DamageWay::kDemuxer)) {
      std::fprintf(stderr, "[qvshrink] %s\n", note.c_str());
    }
    ps_.input = o_.input;
    ps_.output = o_.output;
    ps_.format = muxer_;
    ps_.quality = quality_;
    ps_.threads = o_.threads;
    ps_.progress = &progress_;
    ps_.m2ts = info_.m2ts;
    ps_.maps = o_.maps;
    if (vob_nav_ && scan_.partial_bytes > 0) ps_.input_bytes = scan_.sectors * 2048;
    ps_.vobu_starts = std::move(scan_.vobu_starts);
    if (o_.target != 0 && !search()) return failed(error_);
    if (!write_final()) return failed(error_);
    progress_.finish();
    if (const int r = settle_size(); r >= 0) return r;
    if (!out_.commit(&error_)) return fail(error_);
    if (!res_.notice.empty()) std::fprintf(stderr, "[qvshrink] %s\n", res_.notice.c_str());
    if (!o_.quiet) summary(res_, ps_.pass, factor_, ps_.quality);
    if (!write_reports()) return fail(error_);
    if (!reached_) {
      return fail("Target of " + std::to_string(o_.target) +
                  " bytes cannot be reached: the output has " + std::to_string(res_.out_bytes) +
                  " bytes");
    }
    return 0;
  }

 private:
  // Reads what the input holds. -1 to go on, else the exit status (a copy of an input that
  // already fits, or a failure).
  int probe() {
    av_log_set_level(AV_LOG_QUIET);  // FFmpeg's findings come back as results, said once by us
    uint64_t nav_packs = 0;
    if (check_vob_input(o_.input, &vob_nav_, &error_, &nav_packs, &scan_) != 0) {
      return fail(error_);
    }
    if (const int r = probe_input(o_.input, o_.format, o_.output, o_.maps, o_.target != 0, &info_,
                                  &muxer_, &error_)) {
      return r == 2 ? usage_error(error_) : fail(error_);
    }
    // A DVD output keeps one NAV pack per VOBU (ours are the input's; FFmpeg's muxer writes as
    // many).
    if (muxer_ == "dvd") info_.fixed_bytes = nav_packs * 2048;
    if (info_.dropped_attachments > 0) {
      std::fprintf(stderr, "[qvshrink] %d attachment%s of %s not kept: the %s format has none\n",
                   info_.dropped_attachments, info_.dropped_attachments == 1 ? "" : "s",
                   o_.input.c_str(), muxer_.c_str());
    }
    quality_ = o_.quality;
    const uint64_t target = o_.target;
    // A target the input already meets: the input itself, where it is an output of the format.
    if (target != 0 && info_.file_bytes <= target && info_.same_format && o_.maps.empty())
      return copy_fitting(o_.input, o_.output, o_.overwrite, info_.file_bytes, target);
    if (target != 0) {
      if (target <= info_.other_bytes) {
        return fail("Target of " + std::to_string(target) + " bytes is below the " +
                    std::to_string(info_.other_bytes) + " bytes of the streams other than video");
      }
      factor_ = factor_for(info_, target);
      // Past what the default requantiser reaches (it requantises I and P pictures only far over
      // its target), or where it fails below, the closed loop takes over.
      if (factor_ > kDefaultReach) quality_ = true;
    }
    return -1;
  }

  bool pass(int out_fd) {
    res_ = PassResult{};
    return (own_packer_ ? run_vob_pass : qvslim::run_pass)(ps_, out_fd, &res_, &error_);
  }

  // A target size takes a search over several passes. Into our own temporary file each attempt
  // simply goes again; anything else is written once, after attempts that only count the bytes.
  bool search() {
    for (int mode = 0; mode < 2; ++mode) {
      SizeSearch search(o_.target, factor_for(info_, o_.target));
      PassResult best;
      // A stream output takes one more pass, which writes it.
      const int extra = out_.replaces() ? 0 : 1;
      for (;;) {
        ps_.factor = search.factor();
        ps_.pass = search.attempts() + 1;
        ps_.expected_passes = search.expected_attempts() + extra;
        if (!pass(out_.replaces() ? out_.fd() : -1)) return false;
        written_ = out_.replaces();
        const bool more = search.record(res_.out_bytes, res_.video_in, res_.video_out);
        if (search.best_factor() == ps_.factor) best = res_;
        if (!more) break;
        if (out_.replaces() && !out_.rewind(&error_)) return false;
      }
      factor_ = search.best_factor();
      reached_ = search.reached();
      if (search.last_factor() != factor_) {
        // An earlier attempt fitted better: it is written again.
        if (written_ && !out_.rewind(&error_)) return false;
        written_ = false;
      }
      res_ = best;
      ps_.pass = search.attempts();  // the passes so far; one more where it is written again
      ps_.expected_passes = ps_.pass + (written_ ? 0 : 1);
      if (reached_ || ps_.quality) break;
      // The default requantiser cannot reach the target: the search again in the quality mode.
      ps_.quality = true;
      if (written_ && !out_.rewind(&error_)) return false;
      written_ = false;
    }
    return true;
  }

  // The pass that writes the output, unless the search's last attempt did or foretold an output
  // larger than the input without writing it (so a stream can take the copy too).
  bool write_final() {
    const bool foretold = !written_ && o_.target != 0 && res_.out_bytes > info_.file_bytes;
    if (written_ || foretold) return true;
    ps_.factor = factor_;
    ps_.pass = ps_.expected_passes;
    if (!pass(out_.fd())) return false;
    written_ = true;
    return true;
  }

  // Never an output larger than the input: a copy of the input where that is one in the output's
  // format, else a failure. -1 to go on, else the exit status.
  int settle_size() {
    const bool larger = res_.out_bytes > info_.file_bytes;
    const bool nothing = res_.video_in > 0 && res_.video_out >= res_.video_in;
    char at[48];
    std::snprintf(at, sizeof at, " at factor %.9g", double(factor_));
    const std::string what = nothing ? "Nothing in " + o_.input + " can be shrunk" + at +
                                           " (its video comes out unchanged)"
                                     : "The input does not shrink";
    const bool streamed = written_ && !out_.replaces();  // past undoing
    const std::string sizes = "the output " + std::string(streamed ? "has " : "would have ") +
                              std::to_string(res_.out_bytes) + " bytes, more than the input's " +
                              std::to_string(info_.file_bytes);
    if (larger) {
      if (!info_.same_format || !o_.maps.empty()) {
        return fail(what + ": " + sizes + ", and a copy of the input would not be in the " +
                    muxer_ + " format" + (o_.maps.empty() ? "" : " with the streams -map keeps"));
      }
      if (streamed)
        return fail(what + ": " + sizes + " (written to a stream, not replaced by a copy)");
      uint64_t copied = 0;
      if (written_ && !out_.rewind(&error_)) return fail(error_);
      if (!out_.copy_from(o_.input, &copied, &error_)) return fail(error_);
      std::fprintf(stderr, "[qvshrink] %s: %s, so the input is copied\n", what.c_str(),
                   sizes.c_str());
      res_.in_bytes = res_.out_bytes = copied;
      res_.video_out = res_.video_in;
      factor_ = 1.0f;
      reached_ = o_.target == 0 || copied <= o_.target;
    } else if (nothing) {
      std::fprintf(stderr, "[qvshrink] %s\n", what.c_str());
    }
    return -1;
  }

  // --stats and --plot: the pictures of the first video stream that the closed loop measured.
  bool write_reports() {
    if (!o_.stats.empty() && !write_text_file(o_.stats, stats_csv(res_.pictures), &error_)) {
      return false;
    }
    if (!o_.plot.empty() &&
        !write_text_file(o_.plot, stats_svg(res_.pictures, o_.input), &error_)) {
      return false;
    }
    return true;
  }

  int failed(const std::string& message) {
    progress_.finish();
    return fail(message);
  }

  const Options& o_;
  float factor_;
  bool quality_ = false;
  std::string error_, muxer_;
  bool vob_nav_ = false;
  VobScan scan_;
  InputInfo info_;
  OutputFile out_;
  Progress progress_;
  bool own_packer_ = false;
  PassSettings ps_;
  PassResult res_;
  bool reached_ = true;
  bool written_ = false;  // res_ describes what out_.fd() holds
};

}  // namespace

int shrink_main(int argc, char** argv) {
  Options o;
  if (const int r = parse_options(argc, argv, &o); r >= 0) return r;
  if (is_folder(o.input)) return shrink_dvd_folder(o);
  if (o.titles.any() && !is_disc_image(o.input)) {
    return usage_error(
        "--title-factor, --extras, --still and --menus are for a DVD-Video folder or image");
  }
  if ((o.audio.given || o.subtitles.given) && !is_disc_image(o.input)) {
    return usage_error("--audio and --subtitles are for a DVD-Video folder or image (for " +
                       o.input + ", -map chooses streams)");
  }
  if (o.main_feature && !is_disc_image(o.input)) {
    return usage_error("--main-feature is for a DVD-Video folder or image, and " + o.input +
                       " is neither");
  }
  if (o.dry_run && !is_disc_image(o.input)) {
    return usage_error("-n (--dry-run) is for a DVD-Video folder or image, and " + o.input +
                       " is neither");
  }
  if (o.output != "-" && output_is_input(o.input.c_str(), o.output.c_str())) {
    return fail("Input and output are the same file: " + o.output);
  }
  if (is_disc_image(o.input)) return shrink_dvd_folder(o);
  return FileRun(o).run();
}

}  // namespace qvslim
