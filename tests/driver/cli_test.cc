// The command line as a user meets it: the built program run as a child process, its standard
// error compared byte for byte and its exit status checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/pass_reference.h"
#include "support/process.h"

namespace qvslim {
namespace {

const std::string kBinary = QVSLIM_BINARY;
const std::string kVersionLine = "qvslim (quorvex v1.0.2)\n";
const std::string kUsage = kVersionLine +
                           "\nUsage: qvslim [options]\n"
                           "\t -i name           input file name [stdin]\n"
                           "\t -o file           output file name [stdout]\n"
                           "\t -d mode           verbosity mode\n"
                           "\t -f factor         requantize factor [1.5]\n"
                           "\t -b N              remove byte stuffing [1]\n"
                           "\t -Q                quality mode (closed loop)\n"
                           "\t -j N              threads of the quality mode [cores]; same output\n"
                           "\t -v                print version\n";

std::string banner(const std::string& factor) {
  return "[qvslim] MPEG2 Requantiser.\n[qvslim] Using " + factor + " as factor.\n";
}

// The option parser's own diagnostics name the program as it was started (argv[0]).
std::string invalid_option(char c) {
  return kBinary + ": invalid option -- '" + c + "'\n" + kUsage;
}
std::string missing_argument(char c) {
  return kBinary + ": option requires an argument -- '" + c + "'\n" + kUsage;
}

RunResult run_qvslim(std::vector<std::string> args, const RunOptions& opt = {}) {
  args.insert(args.begin(), kBinary);
  return run_process(args, opt);
}

struct CliCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

// Empty input throughout: a run that gets past the options ends at once with nothing written.
TEST(Cli, OptionsMessagesAndStatuses) {
  const std::string huge = "99999999999999999999";
  const std::vector<CliCase> cases = {
      {{"-v"}, 0, kVersionLine},
      {{"-v", "-h"}, 0, kVersionLine},
      {{"-v", "-x"}, 0, kVersionLine},
      {{"-h"}, 0, kUsage},
      {{"-?"}, 0, kUsage},
      {{"-h", "-v"}, 0, kUsage},
      {{"-x"}, 0, invalid_option('x')},
      {{"-i"}, 0, missing_argument('i')},
      {{"-d", "2", "-f"}, 0, missing_argument('f')},
      // Every option with an argument refuses one beginning with "-"; -v after it is never reached.
      {{"-i", "-o", "out"}, 1, kUsage},
      {{"-o", "-"}, 1, kUsage},
      {{"-d", "-1"}, 1, kUsage},
      {{"-f", "-2"}, 1, kUsage},
      {{"-b", "-0"}, 1, kUsage},
      {{"-j", "-2"}, 1, kUsage},
      {{"-j", "0"}, 1, kUsage},
      {{"-Q", "-j", "4"}, 0, ""},
      {{"-f", "-1", "-v"}, 1, kUsage},
      // Start-up messages: only above verbosity 1, with the clamped factor.
      {{}, 0, ""},
      {{"-d", "1"}, 0, ""},
      {{"-d", "0", "-f", "abc"}, 0, ""},
      {{"-d", "abc"}, 0, ""},
      {{"-d", "2"}, 0, banner("1.250000")},
      {{"-d", "2x"}, 0, banner("1.250000")},
      {{"-d", huge}, 0, banner("1.250000")},  // saturates instead of overflowing
      {{"-d", "2", "-f", "0.5"}, 0, banner("1.000000")},
      {{"-d", "2", "-f", "1"}, 0, banner("1.000000")},
      {{"-d", "2", "-f", "2.5"}, 0, banner("2.500000")},
      {{"-d", "2", "-f", "900"}, 0, banner("900.000000")},
      {{"-d", "2", "-f", "1000"}, 0, banner("900.000000")},
      {{"-d", "2", "-f", "abc"}, 0, banner("1.000000")},
      {{"-d", "2", "-f", huge}, 0, banner("900.000000")},
      {{"-d", "2", "-f", "1e999"}, 0, banner("900.000000")},
      {{"-d", "2", "-f", "1e-999"}, 0, banner("1.000000")},
      {{"-d", "2", "-f", "nan"}, 0, banner("nan")},  // fails both comparisons, kept
      {{"-f", "3", "-d", "5", "-f", "4"}, 0, banner("4.000000")},
      {{"-d", "2", "-b", huge}, 0, banner("1.250000")},
      {{"operand", "-d", "2"}, 0, banner("1.250000")},
  };
  for (const CliCase& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("qvslim" + line);
    const RunResult r = run_qvslim(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

class CliFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

std::string open_failure(const char* what, int err) {
  return std::string("[qvslim] Cannot open ") + what + " file: " + std::strerror(err) + "\n";
}

TEST_F(CliFiles, OpenFailures) {
  write_file(path("in"), "\x11\x22\x33");
  std::filesystem::create_directory(path("dir"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"-i", path("missing"), "-o", path("out")}, open_failure("input", ENOENT)},
      {{"-o", path("out"), "-i", path("missing")}, open_failure("input", ENOENT)},
      {{"-i", path("in"), "-o", path("nodir/out")}, open_failure("output", ENOENT)},
      {{"-i", path("in"), "-o", path("dir")}, open_failure("output", EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    const RunResult r = run_qvslim(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(path("out")));  // nothing is created before the input is open
  }
}

TEST_F(CliFiles, SameFileForInputAndOutputIsRefused) {
  const std::string data = random_stream(5000, 7);
  write_file(path("in"), data);
  ASSERT_EQ(::link(path("in").c_str(), path("link").c_str()), 0);
  for (const std::string& out : {path("in"), dir_ + "/./in", path("link")}) {
    SCOPED_TRACE(out);
    const RunResult r = run_qvslim({"-i", path("in"), "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[qvslim] Input and output are the same file: " + out + "\n");
    EXPECT_EQ(read_file(path("in")), data);
  }
  // Standard input redirected from the file named by -o.
  const std::string in = path("in");
  RunOptions from_file;
  from_file.input_file = in.c_str();
  const RunResult r = run_qvslim({"-o", path("link")}, from_file);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[qvslim] Input and output are the same file: " + path("link") + "\n");
  EXPECT_EQ(read_file(path("in")), data);
}

TEST_F(CliFiles, FilesAndStandardStreams) {
  const std::string data = random_stream(300000, 11);
  const std::string expected = reference_pass(data, true);
  ASSERT_NE(expected, data);  // the material exercises the byte-level rules
  write_file(path("in"), data);
  write_file(path("out"), std::string(1000000, 'X'));  // an existing output is truncated

  RunResult r = run_qvslim({"-i", path("in"), "-o", path("out")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(path("out")), expected);

  r = run_qvslim({"-i", path("in")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected);

  // A failed read (here: of a directory) ends the input, and is reported with status 1.
  std::filesystem::create_directory(path("dir"));
  r = run_qvslim({"-i", path("dir")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[qvslim] Cannot read input: " + std::string(std::strerror(EISDIR)) + "\n");
  EXPECT_EQ(r.out, "");

  RunOptions from_stdin;
  from_stdin.input = data;
  r = run_qvslim({"-o", path("out2")}, from_stdin);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path("out2")), expected);
  struct stat st;
  ASSERT_EQ(::stat(path("out2").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);  // a created output gets 0644
}

// A full disk and a closed pipe (as `| head -c 1` leaves it): status 1 and the message, never a
// death by SIGPIPE.
TEST(CliOutput, WriteFailureIsReported) {
  RunOptions opt;
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "closed pipe" : "/dev/full");
    opt.output_closed = pipe;
    const std::vector<std::string> args =
        pipe ? std::vector<std::string>{} : std::vector<std::string>{"-o", "/dev/full"};
    const int err = pipe ? EPIPE : ENOSPC;
    for (const std::string& in : {random_stream(3000000, 5), std::string("\x42")}) {
      opt.input = in;  // more than one flush, and one byte
      const RunResult r = run_qvslim(args, opt);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, std::string("[qvslim] Cannot write output: ") + std::strerror(err) + "\n");
    }
  }
}

// Byte-stuffing removal: -b takes any non-zero integer as on, 0 (and no number) as off.
TEST(CliOutput, ByteStuffingSwitch) {
  RunOptions opt;
  opt.input = random_stream(200000, 3);
  const std::string thinned = reference_pass(opt.input, true);
  const std::string kept = reference_pass(opt.input, false);
  ASSERT_LT(thinned.size(), kept.size());
  ASSERT_EQ(kept.size(), opt.input.size());
  const struct {
    std::vector<std::string> args;
    const std::string& expected;
  } cases[] = {
      {{}, thinned},          {{"-b", "1"}, thinned},
      {{"-b", "7"}, thinned}, {{"-b", "99999999999999999999"}, thinned},
      {{"-b", "0"}, kept},    {{"-b", "abc"}, kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[1]);
    const RunResult r = run_qvslim(c.args, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == c.expected);
  }
}

// Large inputs through pipes on both sides: more than both buffers together, with no start code
// at all, and with zero runs and start codes mixed in.
TEST(CliOutput, LargeInputsThroughPipes) {
  std::mt19937 rng(1234);
  std::string plain(40u << 20, '\0');
  for (char& c : plain) c = static_cast<char>(1 + rng() % 255);
  const std::string mixed = random_stream(40u << 20, 99);
  const std::string* inputs[] = {&plain, &mixed};
  for (const std::string* in : inputs) {
    RunOptions opt;
    opt.input = *in;
    const RunResult r = run_qvslim({}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == reference_pass(*in, true));
  }
  EXPECT_EQ(reference_pass(plain, true), plain);
}

// What is too short for the scan's look-ahead is copied as it is, start codes included.
TEST(CliOutput, ShortInputsAreCopied) {
  const std::string inputs[] = {
      "",
      std::string(1, '\0'),
      std::string(2, '\0'),
      std::string("\x00\x00\x01", 3),
      std::string("\x00\x00\x01\x00", 4),
      std::string("\x00\x00\x01\xB3\x16", 5),
      std::string(5, '\0'),
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.size());
    RunOptions opt;
    opt.input = in;
    const RunResult r = run_qvslim({}, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, in);
  }
}

}  // namespace
}  // namespace qvslim
