/*
 * Turns the command line into one configured State, prepares descriptors and buffers, and hands
 * over to stream_pass, whose result becomes the exit status. The order of the start-up steps
 * matters: option parsing, the same-file test, opening the input, allocating the buffers and
 * probing the first bytes all precede the open that truncates the output, so a run rejected by one
 * of them leaves an existing file intact. Once the buffers are open, each return path closes them
 * first.
 */
#include "driver/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/stream_buffers.h"
#include "driver/stream_pass.h"
#include "driver/system_stream.h"
#include "loop/closed_loop.h"
#include "pool/work_pool.h"
#include "quant/rate_control.h"
#include "state/state.h"

namespace qvslim {

namespace {

constexpr const char* kProgram = "qvslim";
constexpr const char* kPackage = "quorvex";
constexpr const char* kVersion = "1.0.2";

// atoi's reading (optional blanks and sign, leading decimal digits, none gives 0), saturated at the
// int range instead of overflowing.
int parse_int(const char* a) {
  const long long v = std::strtoll(a, nullptr, 10);  // saturates at LLONG_MIN/LLONG_MAX
  if (v > 2147483647LL) return 2147483647;
  // 2147483648 does not fit an int, so the minimum is spelled as -2147483647 - 1.
  if (v < -2147483647LL - 1) return -2147483647 - 1;
  return static_cast<int>(v);
}

// atof's reading; out-of-range values come back as +-HUGE_VAL or 0, never undefined.
float parse_float(const char* a) {
  const double v = std::strtod(a, nullptr);
  // The bound lies just below the largest float (about 3.4028e38), so the cast below gets no
  // finite value beyond float's range, which would be undefined. 1e39 becomes infinity here, and
  // the clamp in cli_main brings that down to kMaxFactor.
  if (v > 3.4e38) return __builtin_huge_valf();
  if (v < -3.4e38) return -__builtin_huge_valf();
  return static_cast<float>(v);
}

}  // namespace

bool output_is_input(const char* ifile, const char* ofile) {
  struct stat si, so;
  // Without a name, descriptor 0 is examined itself, which also reveals a file the shell
  // redirected.
  const int r = ifile != nullptr ? ::stat(ifile, &si) : ::fstat(0, &si);
  if (r != 0 || ::stat(ofile, &so) != 0) return false;
  // Only regular files count: a terminal or /dev/null may serve as both ends, since opening it for
  // writing destroys nothing.
  return si.st_dev == so.st_dev && si.st_ino == so.st_ino && S_ISREG(si.st_mode);
}

void version(const char* exe) {
  std::fprintf(stderr, "%s (%s v%s)\n", exe, kPackage, kVersion);
}

int usage(int status) {
  version(kProgram);
  std::fprintf(stderr, "\nUsage: %s [options]\n", kProgram);
  std::fprintf(stderr, "\t -i name           input file name [stdin]\n");
  std::fprintf(stderr, "\t -o file           output file name [stdout]\n");
  std::fprintf(stderr, "\t -d mode           verbosity mode\n");
  std::fprintf(stderr, "\t -f factor         requantize factor [1.5]\n");
  std::fprintf(stderr, "\t -b N              remove byte stuffing [1]\n");
  std::fprintf(stderr, "\t -Q                quality mode (closed loop)\n");
  std::fprintf(stderr, "\t -j N              threads of the quality mode [cores]; same output\n");
  std::fprintf(stderr, "\t -v                print version\n");
  return status;
}

int cli_main(int argc, char** argv) {
  static State s;  // the one instance of this run
  // The static outlives the call, so this assignment clears whatever an earlier call left in it.
  s = State{};
  const char* ifile = nullptr;
  const char* ofile = nullptr;
  int byte_stuff = 1;
  bool quality = false;
  int threads = default_threads();

  // getopt keeps its position in this global; a second call would otherwise resume where the last
  // one stopped.
  optind = 1;
  int ch;
  while ((ch = ::getopt(argc, argv, "b:d:i:o:f:j:Qv?h")) != -1) {
    switch (ch) {
      case 'i':
      case 'o':
      case 'd':
      case 'f':
      case 'b':
      case 'j':
        // Catches a forgotten value: in "-i -Q" getopt hands over "-Q" as the file name. Negative
        // numbers are refused by the same test.
        if (optarg[0] == '-') return usage(1);
        if (ch == 'i') ifile = optarg;
        if (ch == 'o') ofile = optarg;
        if (ch == 'd') s.verbose = parse_int(optarg);
        if (ch == 'f') s.fact_x = parse_float(optarg);
        if (ch == 'b') byte_stuff = parse_int(optarg);
        if (ch == 'j') threads = parse_int(optarg);
        // Text without digits parses as 0, so "-j abc" ends here too.
        if (ch == 'j' && threads < 1) return usage(1);
        break;
      case 'Q':
        quality = true;
        break;
      case 'v':
        version(kProgram);
        return 0;
      default:  // -h, -? and whatever the parser reports
        return usage(0);
    }
  }

  if (ofile != nullptr && output_is_input(ifile, ofile)) {
    std::fprintf(stderr, "[%s] Input and output are the same file: %s\n", kProgram, ofile);
    return 1;
  }
  s.ifd = 0;
  if (ifile != nullptr) {
    s.ifd = ::open(ifile, O_RDONLY);
    if (s.ifd < 0) {
      std::fprintf(stderr, "[%s] Cannot open input file: %s\n", kProgram, std::strerror(errno));
      return 1;
    }
  }
  if (!open_buffers(s)) {
    std::fprintf(stderr, "[%s] malloc() failed at %s:%d\n", kProgram, __FILE__, __LINE__);
    return 1;
  }
  // The first bytes the pass reads anyway, looked at before the output is touched; they stay in
  // the input buffer for the pass.
  lock_input(s, kSystemProbeBytes);
  // The length is what was actually read, because a short input can end before kSystemProbeBytes.
  if (const char* kind = system_stream_kind(s.cbuf, static_cast<size_t>(s.rbuf - s.cbuf))) {
    close_buffers(s);
    std::fprintf(stderr,
                 "[%s] The input is %s, not a video elementary stream: shrink it with qvshrink\n",
                 kProgram, kind);
    return 1;
  }
  s.ofd = 1;
  if (ofile != nullptr) {
    s.ofd = ::open(ofile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (s.ofd < 0) {
      close_buffers(s);
      std::fprintf(stderr, "[%s] Cannot open output file: %s\n", kProgram, std::strerror(errno));
      return 1;
    }
  }

  if (s.fact_x < kMinFactor) {
    s.fact_x = kMinFactor;
  } else if (s.fact_x > kMaxFactor) {
    s.fact_x = kMaxFactor;
  }
  if (byte_stuff != 0) byte_stuff = 1;
  static ClosedLoop loop;
  // The quality mode's threads, ending with the pass; the default mode has none.
  std::unique_ptr<WorkPool> pool;
  // With one thread the pool stays null and loop.open receives a null pointer. Otherwise the pool
  // lives until this function returns, after stream_pass has finished with it.
  if (quality && threads > 1) pool = std::make_unique<WorkPool>(std::min(threads, kMaxThreads));
  if (quality) {
    if (!loop.open(s.fact_x, pool.get())) {
      close_buffers(s);
      std::fprintf(stderr, "[%s] Cannot allocate the quality mode's pictures\n", kProgram);
      return 1;
    }
    // A non-null loop is what makes stream_pass take the closed-loop path for slices, so it is set
    // only once open has succeeded.
    s.loop = &loop;
  }
  if (s.verbose > 1) {
    std::fprintf(stderr, "[%s] MPEG2 Requantiser.\n", kProgram);
    std::fprintf(stderr, "[%s] Using %f as factor.\n", kProgram, static_cast<double>(s.fact_x));
  }
  // The pass writes its pending output before it reports success, so the buffers can be freed
  // right afterwards.
  const int status = stream_pass(s, byte_stuff);
  close_buffers(s);
  return status;
}

}  // namespace qvslim
