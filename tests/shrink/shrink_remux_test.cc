// What qvshrink keeps of a container beyond its packets, on the fixtures of make_remux.sh: an
// input that cannot shrink (copied, never a larger file), 192-byte transport packets, programs,
// Matroska attachments and DefaultDuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shrink/fixtures.h"
#include "support/process.h"

namespace qvslim {
namespace {

const std::string kShrink = QVSHRINK_BINARY;

RunResult tool(const std::string& name, std::vector<std::string> args) {
  args.insert(args.begin(), find_program(name));
  return run_process(args);
}

class ShrinkRemux : public ShrinkFixtureTest {
 protected:
  ShrinkRemux() : ShrinkFixtureTest("make_remux.sh", {"ffmpeg", "ffprobe", "mkvmerge"}) {}
};

// HD video passes through, and the muxer's tables make the remux larger than the input: the
// output is a copy of the input, said so. Where a copy is not in the output's format, or the
// bytes went to a stream already, the run fails.
TEST_F(ShrinkRemux, NothingToShrinkNeverGivesALargerFile) {
  const std::string in = fx("hd_sparse.ts");
  const std::string data = read_file(in);
  const std::string size = std::to_string(data.size());
  const std::string nothing = "[qvshrink] Nothing in " + in +
                              " can be shrunk at factor 1.25 (its video comes out unchanged): the "
                              "output ";

  RunResult r = run_process({kShrink, "-q", "-i", in, "-o", tmp_ + "/out.ts"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind(nothing + "would have ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" bytes, more than the input's " + size + ", so the input is copied\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(read_file(tmp_ + "/out.ts") == data);

  // -s foretells the size, so a stream gets the copy as well.
  r = run_process({kShrink, "-q", "-s", "10M", "-i", in, "-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == data);

  r = run_process({kShrink, "-q", "-i", in, "-o", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind(nothing + "has ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("(written to a stream, not replaced by a copy)\n"), std::string::npos);

  // The same video in Matroska, to a transport stream (more overhead): no copy is possible.
  const std::string mkv = tmp_ + "/hd.mkv";
  ASSERT_EQ(
      tool("ffmpeg", {"-nostdin", "-v", "error", "-i", in, "-map", "0", "-c", "copy", mkv}).status,
      0);
  r = run_process({kShrink, "-q", "-i", mkv, "-o", tmp_ + "/out2.ts"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(", and a copy of the input would not be in the mpegts format\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(tmp_ + "/out2.ts"));
}

// Packet size of a transport stream: the stride at which every packet starts with its sync byte
// (after the 4-byte time code of a 192-byte packet); 0 when neither fits.
int packet_size(const std::string& data) {
  for (const size_t size : {188, 192}) {
    const size_t at = size - 188;
    bool all = data.size() % size == 0 && !data.empty();
    for (size_t i = at; all && i < data.size(); i += size) all = data[i] == 0x47;
    if (all) return static_cast<int>(size);
  }
  return 0;
}

// An M2TS input keeps its 192-byte packets, whatever the output's name; a .m2ts name asks for them.
TEST_F(ShrinkRemux, TransportPacketSize) {
  struct Case {
    const char* in;
    const char* out;
    int size;
  };
  const Case cases[] = {
      {"clip.m2ts", "out.m2ts", 192},
      {"clip.m2ts", "out.ts", 192},
      {"programs.ts", "out.m2ts", 192},
      {"programs.ts", "out.ts", 188},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    const std::string out = tmp_ + "/" + c.out;
    const RunResult r = run_process({kShrink, "-q", "-y", "-i", fx(c.in), "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string data = read_file(out);
    EXPECT_EQ(packet_size(data), c.size);
    EXPECT_LT(data.size(), std::filesystem::file_size(fx(c.in)));
    const RunResult probe = tool("ffprobe", {"-v", "error", "-count_packets", "-show_entries",
                                             "stream=nb_read_packets", "-of", "csv=p=0", out});
    EXPECT_EQ(probe.err, "");
  }
}

// The programs of a transport stream as ffprobe lists them: numbers, service names and providers,
// and the PIDs of their streams.
std::string programs_of(const std::string& path) {
  return tool("ffprobe", {"-v", "error", "-show_entries",
                          "program=program_id:program_tags=service_name,service_provider:program_"
                          "stream=id,codec_type",
                          "-of", "compact", path})
      .out;
}

// Three programs stay three, with their services and PIDs; in M2TS, which has room for one, they
// become one.
TEST_F(ShrinkRemux, TransportStreamPrograms) {
  const std::string in = fx("programs.ts"), out = tmp_ + "/out.ts";
  const RunResult r = run_process({kShrink, "-q", "-i", in, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want = programs_of(in);
  ASSERT_NE(want.find("program_id=303|tag:service_name=Three|tag:service_provider=ProviderC"),
            std::string::npos)
      << want;
  EXPECT_EQ(programs_of(out), want);

  const std::string m2ts = tmp_ + "/out.m2ts";
  ASSERT_EQ(run_process({kShrink, "-q", "-i", in, "-o", m2ts}).status, 0);
  const std::string one = programs_of(m2ts);
  EXPECT_EQ(one.find("program|"), one.rfind("program|")) << one;
}

// The streams' PIDs and the PMT PIDs of a transport stream, as ffprobe lists them.
struct Pids {
  std::vector<std::string> streams;
  std::vector<std::string> pmts;
};
Pids pids_of(const std::string& path) {
  auto list = [&](const char* entries) {
    std::vector<std::string> v;
    std::istringstream lines(
        tool("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", path}).out);
    for (std::string l; std::getline(lines, l);) {
      l = l.substr(0, l.find(','));
      if (!l.empty()) v.push_back(l);
    }
    std::sort(v.begin(), v.end());  // the streams are listed with their program too
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  return {list("stream=id"), list("program=pmt_pid")};
}

// The input's PIDs stay where the output format allows them, and the muxer's PMT goes where no
// stream is: video on 0x100 (ffmpeg's first PID) to a transport stream, or on 0x1000 (ffmpeg's
// first PMT PID) to either kind. An M2TS muxer keeps its PMT on 0x100: a stream there is moved.
TEST_F(ShrinkRemux, TransportStreamPidsAndPmt) {
  struct Case {
    const char* in;
    const char* out;
    bool video_moves;
  };
  const Case cases[] = {
      {"pid100.ts", "out.ts", false},    {"pid100.ts", "out.m2ts", true},
      {"pid100.ts", "out.mts", true},    {"pid1000.ts", "out.ts", false},
      {"pid1000.ts", "out.m2ts", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    const std::string out = tmp_ + "/" + c.out;
    const RunResult r = run_process({kShrink, "-q", "-y", "-i", fx(c.in), "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    const Pids in = pids_of(fx(c.in)), got = pids_of(out);
    ASSERT_EQ(in.streams.size(), 2u);
    ASSERT_EQ(got.streams.size(), 2u);
    ASSERT_EQ(got.pmts.size(), 1u);
    if (c.video_moves) {
      EXPECT_EQ(got.streams[0], in.streams[1]) << "the audio PID is kept";
      EXPECT_NE(got.streams[1], in.streams[0]);
    } else {
      EXPECT_EQ(got.streams, in.streams);
    }
    for (const std::string& s : got.streams)
      EXPECT_NE(std::stoi(s, nullptr, 16), std::stoi(got.pmts[0]));
  }
}

// A stream that a transport stream would carry only as unrecognisable private data is refused,
// named, and no output is left; the same file to Matroska is shrunk.
TEST_F(ShrinkRemux, PrivateDataInATransportStreamIsRefused) {
  struct Case {
    const char* in;
    const char* kind;
  };
  const Case cases[] = {{"lpcm.vob", "pcm_dvd audio"}, {"pcm.mov", "pcm_s16le audio"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = tmp_ + "/out.ts";
    const RunResult r = run_process({kShrink, "-q", "-i", fx(c.in), "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[qvshrink] Cannot write output " + out +
                         ": the mpegts muxer refuses stream 1 (" + c.kind +
                         "): a transport stream carries it only as private data that readers do "
                         "not recognise\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  const RunResult mkv = run_process({kShrink, "-q", "-i", fx("pcm.mov"), "-o", tmp_ + "/out.mkv"});
  EXPECT_EQ(mkv.status, 0) << mkv.err;
}

// -map keeps the streams it names and drops those it names with "-", as ffmpeg's -map does: the
// streams a format cannot carry can go, and the rest is shrunk as without it.
TEST_F(ShrinkRemux, MapSelectsStreams) {
  struct Case {
    const char* in;
    const char* out;
    std::vector<std::string> maps;
    std::string streams;  // codec names of the output, in order
  };
  const Case cases[] = {
      {"programs.ts", "out.ts", {"-map", "0:p:202"}, "mpeg2video,mp2,"},
      {"programs.ts",
       "out.mkv",
       {"-map", "0", "-map", "-0:a"},
       "mpeg2video,mpeg2video,mpeg2video,"},
      {"lpcm.vob", "out.ts", {"-map", "-0:a"}, "mpeg2video,"},
      {"pid100.ts", "out.ts", {"-map", "0:v", "-map", "0:a:0"}, "mpeg2video,mp2,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    const std::string out = tmp_ + "/" + c.out;
    std::vector<std::string> args = {kShrink, "-q", "-y", "-f", "1.5", "-i", fx(c.in), "-o", out};
    args.insert(args.end(), c.maps.begin(), c.maps.end());
    const RunResult r = run_process(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // (Streams are listed with their program too: by index once.)
    const RunResult probe = tool("ffprobe", {"-v", "error", "-show_entries",
                                             "stream=index,codec_name", "-of", "csv=p=0", out});
    std::map<int, std::string> by_index;
    std::istringstream lines(probe.out);
    for (std::string l; std::getline(lines, l);) {
      const size_t comma = l.find(',');
      if (comma == std::string::npos) continue;
      by_index[std::stoi(l)] = l.substr(comma + 1, l.find(',', comma + 1) - comma - 1);
    }
    std::string streams;
    for (const auto& [index, name] : by_index) streams += name + ",";
    EXPECT_EQ(streams, c.streams);
  }
  struct Refusal {
    std::vector<std::string> maps;
    int status;
    std::string err;
  };
  const std::string in = fx("pid100.ts"), out = tmp_ + "/refused.ts";
  const Refusal refusals[] = {
      {{"-map", "-0:v"}, 1, "No MPEG-2 video stream in " + in + " among those -map keeps"},
      {{"-map", "0:x"}, 2, "Bad -map: 0:x (qvshrink -h shows the usage)"},
      {{"-map", "1:v"}, 2, "Bad -map: 1:v (qvshrink -h shows the usage)"},
      {{"-map"}, 2, "Option -map needs an argument (qvshrink -h shows the usage)"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.maps.back());
    std::vector<std::string> args = {kShrink, "-q", "-i", in, "-o", out};
    args.insert(args.end(), c.maps.begin(), c.maps.end());
    const RunResult r = run_process(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "[qvshrink] " + c.err + "\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // A DVD VOB keeps its structure only with every stream: there -map is refused.
  std::string error;
  const std::string dvd = shrink_fixture_dir("make_containers.sh", &error) + "/dvd.vob";
  ASSERT_TRUE(error.empty()) << error;
  const std::string vob = tmp_ + "/out.vob";
  const RunResult r = run_process({kShrink, "-q", "-i", dvd, "-o", vob, "-map", "-0:a:1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[qvshrink] -map cannot be used where the DVD structure is kept (" + vob +
                       " is a DVD VOB written by our packer, which keeps every stream): name "
                       "another format with -F, such as -F vob\n");
  EXPECT_FALSE(std::filesystem::exists(vob));
}

// Matroska from mkvmerge keeps its attachments (the files byte for byte, with their names and MIME
// types) and the video track's DefaultDuration; mkvmerge's statistics of the video, which no
// longer hold, go. A format without attachments says that it leaves them out.
TEST_F(ShrinkRemux, MatroskaAttachmentsAndDefaultDuration) {
  if (find_program("mkvextract").empty()) GTEST_SKIP() << "mkvextract is not installed";
  const std::string in = fx("attachments.mkv"), out = tmp_ + "/out.mkv";
  RunResult r = run_process({kShrink, "-q", "-i", in, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_LT(std::filesystem::file_size(out), std::filesystem::file_size(in));
  const std::string json = tool("mkvmerge", {"-J", out}).out;
  for (const char* want : {"\"file_name\": \"font.ttf\"", "\"file_name\": \"notes.txt\"",
                           "\"content_type\": \"application/x-truetype-font\"",
                           "\"content_type\": \"text/plain\"", "\"default_duration\": 40000000"}) {
    EXPECT_NE(json.find(want), std::string::npos) << want << " in\n" << json;
  }
  for (const auto& [file, dir] : {std::pair{in, tmp_ + "/a_in"}, {out, tmp_ + "/a_out"}}) {
    std::filesystem::create_directory(dir);
    ASSERT_EQ(
        tool("mkvextract", {file, "attachments", "1:" + dir + "/1", "2:" + dir + "/2"}).status, 0);
  }
  for (const char* n : {"/1", "/2"}) {
    const std::string a = read_file(tmp_ + "/a_in" + n);
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(read_file(tmp_ + "/a_out" + n) == a) << n;
  }
  const std::string tags = tool("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                            "stream_tags", "-of", "compact", out})
                               .out;
  EXPECT_EQ(tags.find("NUMBER_OF_BYTES"), std::string::npos) << tags;

  r = run_process({kShrink, "-q", "-i", in, "-o", tmp_ + "/out.ts"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "[qvshrink] 2 attachments of " + in + " not kept: the mpegts format has none\n");
}

}  // namespace
}  // namespace qvslim
