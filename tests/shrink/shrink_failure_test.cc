// qvshrink's failures and outputs that are not plain new files, and qvslim's refusal of the
// container fixtures. Every failure gives one message and its status, and leaves no file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "shrink/fixtures.h"
#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

const std::string kShrink = QVSHRINK_BINARY;

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> s;
  for (const auto& e : std::filesystem::directory_iterator(dir)) s.insert(e.path().filename());
  return s;
}

// Payload bytes of a file's audio packets, as ffprobe counts them.
std::string audio_bytes(const std::string& path) {
  const RunResult r = run_process({find_program("ffprobe"), "-v", "error", "-select_streams", "a",
                                   "-show_entries", "packet=size", "-of", "csv=p=0", path});
  unsigned long long sum = 0;
  for (size_t at = 0; at < r.out.size();) {
    sum += std::strtoull(r.out.c_str() + at, nullptr, 10);
    const size_t nl = r.out.find('\n', at);
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  return std::to_string(sum);
}

bool is_char_device(const char* path) {
  struct stat st;
  return ::lstat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

class ShrinkFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
    std::string error;
    dir_ = shrink_fixture_dir("make_containers.sh", &error);
    ASSERT_FALSE(dir_.empty()) << error;
    tmp_ = make_temp_dir();
    ASSERT_FALSE(tmp_.empty());
    // Readable for the unprivileged user of the read-only directory case.
    std::filesystem::permissions(tmp_, std::filesystem::perms(0755));
  }
  void TearDown() override {
    std::error_code ec;
    if (!tmp_.empty()) {
      std::filesystem::permissions(tmp_ + "/ro", std::filesystem::perms(0755), ec);
      std::filesystem::remove_all(tmp_, ec);
    }
  }
  std::string fx(const char* name) const { return dir_ + "/" + name; }
  std::string dir_, tmp_;
};

TEST_F(ShrinkFailures, MessagesStatusesAndNoOutputLeft) {
  write_file(tmp_ + "/text.vob", std::string(5000, 'x'));
  std::filesystem::create_directory(tmp_ + "/ro");
  std::filesystem::create_directory(tmp_ + "/dir.vob");
  write_file(tmp_ + "/exists.vob", "kept");
  // AAC audio, which the program-stream muxer refuses.
  const std::string aac = tmp_ + "/aac.mkv";
  const RunResult made =
      run_process({find_program("ffmpeg"), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                   "testsrc2=size=176x144:rate=25", "-f", "lavfi", "-i", "sine", "-t", "0.2",
                   "-c:v", "mpeg2video", "-c:a", "aac", aac});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string vob = fx("dvd.vob");
  const std::string out = tmp_ + "/out.vob";
  // Disc images: a VOB behind an ISO 9660 volume descriptor (sector 16) and its terminator, by
  // its bytes alone; and by the name alone.
  std::string descriptors(2048, '\0'), terminator(2048, '\0');
  descriptors.replace(0, 7,
                      "\x01"
                      "CD001\x01");
  terminator.replace(0, 7,
                     "\xff"
                     "CD001\x01");
  write_file(tmp_ + "/disc.img",
             std::string(16 * 2048, '\0') + descriptors + terminator + read_file(vob));
  write_file(tmp_ + "/named.ISO", read_file(vob));
  const auto image = [](const std::string& path) {
    return "[qvshrink] Input " + path +
           " is no DVD-Video image: libdvdread finds no UDF file VIDEO_TS/VIDEO_TS.IFO in it\n";
  };
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;      // the whole of standard error; with `reason`, its start
    bool reason = false;  // FFmpeg's reason follows, in its own words (they change between
                          // versions)
  };
  const std::string missing = tmp_ + "/missing.vob";
  const std::string usage = " (qvshrink -h shows the usage)\n";
  const std::vector<Case> cases = {
      {{"-i", missing, "-o", out},
       1,
       "[qvshrink] Cannot open input " + missing + ": No such file or directory\n"},
      {{"-i", tmp_ + "/dir.vob", "-o", out},
       1,
       "[qvshrink] No VIDEO_TS.IFO in " + tmp_ +
           "/dir.vob: a DVD-Video folder needs its IFO files\n"},  // folder mode
      {{"-i", "/dev/null", "-o", out},
       1,
       "[qvshrink] Cannot read input /dev/null: not a regular file\n"},
      {{"-i", tmp_ + "/text.vob", "-o", out},
       1,
       "[qvshrink] Cannot read input " + tmp_ +
           "/text.vob: Invalid data found when processing input\n"},
      {{"-i", fx("audio_only.mp2"), "-o", out},
       1,
       "[qvshrink] No MPEG-2 video stream in " + fx("audio_only.mp2") + "\n"},
      {{"-i", aac, "-o", out},
       1,
       "[qvshrink] Cannot write output " + out + ": the vob muxer refuses stream 1 (aac audio): ",
       true},
      {{"-i", tmp_ + "/disc.img", "-o", out}, 1, image(tmp_ + "/disc.img")},
      {{"-i", tmp_ + "/named.ISO", "-o", out}, 1, image(tmp_ + "/named.ISO")},
      {{"-i", vob, "-o", tmp_ + "/exists.vob"},
       1,
       "[qvshrink] Output " + tmp_ + "/exists.vob exists (use -y to overwrite it)\n"},
      {{"-i", vob, "-o", tmp_ + "/dir.vob", "-y"},
       1,
       "[qvshrink] Cannot write output " + tmp_ + "/dir.vob: Is a directory\n"},
      {{"-i", vob, "-o", "/dev/full"},
       1,
       "[qvshrink] Cannot write output /dev/full: No space left on device\n"},
      {{"-i", vob, "-o", out, "-s", "100K"},
       1,
       "[qvshrink] Target of 102400 bytes is below the " + audio_bytes(vob) +
           " bytes of the streams other than video\n"},
      {{}, 2, "[qvshrink] No input (-i)" + usage},
      {{"-i", vob}, 2, "[qvshrink] No output (-o)" + usage},
      {{"-i", vob, "-o", out, "-f", "1.5", "-s", "1M"},
       2,
       "[qvshrink] -f and -s exclude each other" + usage},
      {{"-i", vob, "-o", out, "-s", "12X"}, 2, "[qvshrink] Bad size: 12X" + usage},
      {{"-i", vob, "-o", out, "-f", "fast"}, 2, "[qvshrink] Bad factor: fast" + usage},
      {{"-i", vob, "-o", out, "-x"}, 2, "[qvshrink] Unknown option -x" + usage},
      {{"-i", vob, "-o", out, "--fast"}, 2, "[qvshrink] Unknown option --fast" + usage},
      {{"-i", "-", "-o", out},
       2,
       "[qvshrink] Standard input cannot be the input (-i -): it is read more than once" + usage},
      {{"-i", vob, "-o"}, 2, "[qvshrink] Option -o needs an argument" + usage},
      {{"-i", vob, "-o", out, "extra"}, 2, "[qvshrink] Unexpected argument: extra" + usage},
      {{"-i", vob, "-o", out, "-F", "nonesuch"},
       2,
       "[qvshrink] Unknown output format: nonesuch" + usage},
  };
  const std::set<std::string> before = names_in(tmp_);
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), kShrink);
    const RunResult r = run_process(argv);
    EXPECT_EQ(r.status, c.status);
    if (c.reason) {
      // One line: ours, then a reason.
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_GT(r.err.size(), c.err.size() + 1) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_in(tmp_), before);
    EXPECT_EQ(read_file(tmp_ + "/exists.vob"), "kept");
  }
  EXPECT_TRUE(is_char_device("/dev/full"));

  // -v and -h print on standard output.
  const std::string version = "qvshrink (quorvex v1.0.2)\n";
  RunResult v = run_process({kShrink, "-v"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, version);
  for (const char* help : {"-h", "--help"}) {
    v = run_process({kShrink, help});
    EXPECT_EQ(v.status, 0) << help;
    EXPECT_EQ(v.err, "") << help;
    EXPECT_EQ(v.out.rfind(version + "\nUsage: qvshrink [-f factor | -s size] [-Q] [-j N] [-F "
                                    "format] [-map streams] [-y] "
                                    "[-q] -i input -o output\n",
                          0),
              0u)
        << help;
  }

  // A directory that cannot be written: as root, by an unprivileged user. It runs a copy of the
  // program on a copy of the input, since the build tree may lie below a directory that only its
  // owner can enter.
  std::filesystem::permissions(tmp_ + "/ro", std::filesystem::perms(0555));
  const std::string readable = tmp_ + "/readable.vob", program = tmp_ + "/qvshrink";
  std::filesystem::copy_file(vob, readable);
  std::filesystem::permissions(readable, std::filesystem::perms(0644));
  std::filesystem::copy_file(kShrink, program);
  std::filesystem::permissions(program, std::filesystem::perms(0755));
  std::vector<std::string> argv = {program, "-i", readable, "-o", tmp_ + "/ro/out.vob"};
  if (::geteuid() == 0) {
    const std::string setpriv = find_program("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    argv.insert(argv.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  const RunResult r = run_process(argv);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[qvshrink] Cannot create output in " + tmp_ + "/ro: Permission denied\n");
  EXPECT_TRUE(names_in(tmp_ + "/ro").empty());
}

// Outputs written in place (devices, standard output, a closed pipe) and through a symbolic link;
// -y replaces a regular file and keeps its mode.
TEST_F(ShrinkFailures, OutputsInPlaceAndReplaced) {
  const std::string ts = fx("joined.ts");
  const std::string file = tmp_ + "/file.ts";
  RunResult r = run_process({kShrink, "-q", "-i", ts, "-o", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // -q: no summary
  const std::string expected = read_file(file);
  ASSERT_FALSE(expected.empty());

  r = run_process({kShrink, "-q", "-i", ts, "-o", "-", "-F", "mpegts"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == expected) << "standard output differs from the file";

  // With -s, trial passes only count what a stream output would get, then one pass writes it.
  const std::string target = std::to_string(expected.size() * 9 / 10);
  r = run_process({kShrink, "-q", "-i", ts, "-o", file, "-y", "-s", target});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_process({kShrink, "-q", "-i", ts, "-o", "-", "-F", "mpegts", "-s", target});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == read_file(file)) << "standard output differs from the file";

  // A pipe whose reader has gone (as `| head -c 1` leaves it): a failed write, not a death by
  // SIGPIPE.
  RunOptions closed;
  closed.output_closed = true;
  r = run_process({kShrink, "-q", "-i", ts, "-o", "-", "-F", "mpegts"}, closed);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[qvshrink] Cannot write output -: " + std::string(std::strerror(EPIPE)) + "\n");

  r = run_process({kShrink, "-q", "-i", ts, "-o", "/dev/null", "-F", "mpegts"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_char_device("/dev/null"));

  write_file(tmp_ + "/old.ts", "old");
  std::filesystem::permissions(tmp_ + "/old.ts", std::filesystem::perms(0640));
  std::filesystem::create_symlink(tmp_ + "/old.ts", tmp_ + "/link.ts");
  r = run_process({kShrink, "-q", "-y", "-i", ts, "-o", tmp_ + "/link.ts"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_ + "/link.ts"));
  EXPECT_TRUE(read_file(tmp_ + "/old.ts") == expected);
  EXPECT_EQ(std::filesystem::status(tmp_ + "/old.ts").permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(names_in(tmp_), (std::set<std::string>{"file.ts", "old.ts", "link.ts"}));
}

// -y never replaces the input, whether the output names it, a symbolic link to it or a hard link:
// status 1, the message, and the input and its directory as they were.
TEST_F(ShrinkFailures, OutputNamingTheInputIsRefused) {
  const std::string in = tmp_ + "/in.vob";
  std::filesystem::copy_file(fx("dvd.vob"), in);
  const std::string bytes = read_file(in);
  std::filesystem::create_symlink(in, tmp_ + "/link.vob");
  std::filesystem::create_hard_link(in, tmp_ + "/hard.vob");
  const std::set<std::string> before = names_in(tmp_);
  for (const std::string& out : {in, tmp_ + "/link.vob", tmp_ + "/hard.vob", tmp_ + "/./in.vob"}) {
    SCOPED_TRACE(out);
    for (const char* y : {"-y", "-q"}) {
      const RunResult r = run_process({kShrink, y, "-i", in, "-o", out});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "[qvshrink] Input and output are the same file: " + out + "\n");
      EXPECT_EQ(names_in(tmp_), before);
      EXPECT_TRUE(read_file(in) == bytes) << "the input changed";
    }
  }
  EXPECT_TRUE(std::filesystem::is_symlink(tmp_ + "/link.vob"));
}

const std::string kHold = "[qvshrink] holding before the rename\n";

// SIGINT, SIGTERM and SIGHUP while the temporary file is there, complete (the test hook holds the
// run before its rename): the file goes, and the run ends with the signal.
TEST_F(ShrinkFailures, SignalRemovesTheTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Child run;
    ASSERT_TRUE(run.start({kShrink, "-q", "-i", fx("dvd.vob"), "-o", tmp_ + "/out.vob"},
                          {"QVSHRINK_TEST_HOLD=1"}));
    ASSERT_TRUE(run.wait_for(kHold)) << run.wait().err;
    const std::set<std::string> held = names_in(tmp_);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.begin()->rfind(".out.vob.qvshrink-", 0), 0u) << *held.begin();
    EXPECT_GT(std::filesystem::file_size(tmp_ + "/" + *held.begin()), 0u);
    run.signal(sig);
    const RunResult r = run.wait();
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(r.err, kHold);
    EXPECT_TRUE(names_in(tmp_).empty());
  }
}

// Two runs with one -o (as xargs -P starts them on discs that share file names): the run that
// ends second finds the name taken. Without -y it keeps the other's file (status 1, its own
// temporary file removed); with -y it replaces it, as it would any existing output.
TEST_F(ShrinkFailures, OutputThatAppearsDuringTheRun) {
  const std::string out = tmp_ + "/out.vob", own = tmp_ + "/own.vob";
  ASSERT_EQ(run_process({kShrink, "-q", "-i", fx("dvd.vob"), "-o", own}).status, 0);
  for (const bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite ? "-y" : "no -y");
    std::filesystem::remove(out);
    std::vector<std::string> argv = {kShrink, "-q", "-i", fx("dvd.vob"), "-o", out};
    if (overwrite) argv.push_back("-y");
    Child held;
    ASSERT_TRUE(held.start(argv, {"QVSHRINK_TEST_HOLD=1"}));
    ASSERT_TRUE(held.wait_for(kHold)) << held.wait().err;
    const RunResult other = run_process({kShrink, "-q", "-i", fx("mplex.mpg"), "-o", out});
    ASSERT_EQ(other.status, 0) << other.err;
    const std::string others = read_file(out);
    ASSERT_FALSE(others == read_file(own));
    const RunResult r = held.wait();
    if (overwrite) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, kHold);
      EXPECT_TRUE(read_file(out) == read_file(own));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, kHold + "[qvshrink] Output " + out +
                           " appeared during the run and is not replaced (use -y to overwrite "
                           "it)\n");
      EXPECT_TRUE(read_file(out) == others);
    }
    EXPECT_EQ(names_in(tmp_), (std::set<std::string>{"out.vob", "own.vob"}));
  }
}

// qvslim refuses the container fixtures: status 1, the message, and nothing written.
TEST_F(ShrinkFailures, QvslimRefusesContainerFixtures) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"dvd.vob", "an MPEG program stream"},
      {"mplex.mpg", "an MPEG program stream"},
      {"joined.ts", "an MPEG transport stream"},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    RunOptions opt;
    opt.input = read_file(fx(name));
    const RunResult r = run_process({QVSLIM_BINARY, "-f", "1.5"}, opt);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("[qvslim] The input is ") + kind +
                         ", not a video elementary stream: shrink it with qvshrink\n");
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace qvslim
