// The stream pass through the hooks of the state record, as a front end runs it in-process: the
// same output as from descriptors, whatever pieces the input comes in, and a mark at every
// start-code prefix that maps input positions to output positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "driver/fd_helpers.h"
#include "driver/stream_buffers.h"
#include "driver/stream_pass.h"
#include "state/state.h"
#include "support/stream_gen.h"

namespace qvslim {
namespace {

struct HookRun {
  std::string in;
  size_t at = 0;
  std::mt19937 rng;
  std::string out;
  std::vector<std::pair<uint64_t, uint64_t>> marks;
};

ssize_t read_piece(State& s, uint8_t* p, size_t n) {
  HookRun& h = *static_cast<HookRun*>(s.hook_data);
  const size_t piece = std::uniform_int_distribution<size_t>(1, 5000)(h.rng);
  const size_t k = std::min({n, piece, h.in.size() - h.at});
  std::memcpy(p, h.in.data() + h.at, k);
  h.at += k;
  return static_cast<ssize_t>(k);
}

bool write_out(State& s, const uint8_t* p, size_t n) {
  static_cast<HookRun*>(s.hook_data)->out.append(reinterpret_cast<const char*>(p), n);
  return true;
}

void mark(State& s, uint64_t consumed, uint64_t produced) {
  static_cast<HookRun*>(s.hook_data)->marks.emplace_back(consumed, produced);
}

bool prefix_at(const std::string& b, uint64_t at) {
  return at + 3 <= b.size() && b.compare(at, 3, std::string("\0\0\1", 3)) == 0;
}

TEST(StreamHooks, SameOutputAndMarksAtStartCodes) {
  StreamGenConfig cfg;
  cfg.seed = 21;
  cfg.width = 720;
  cfg.height = 576;
  cfg.frames = 12;
  cfg.dense = true;
  const GeneratedStream g = generate_stream(cfg);
  const std::string in(g.bytes.begin(), g.bytes.end());
  for (const float factor : {1.0f, 3.0f}) {
    SCOPED_TRACE(factor);
    const int fd = memory_file(in);
    const PassResult expected = run_stream_pass(fd, 1, factor);
    ::close(fd);
    ASSERT_EQ(expected.status, 0);

    HookRun h;
    h.in = in;
    h.rng.seed(5);
    static State s;
    s = State{};
    s.fact_x = factor;
    s.read_hook = read_piece;
    s.write_hook = write_out;
    s.mark_hook = mark;
    s.hook_data = &h;
    ASSERT_TRUE(open_buffers(s));
    EXPECT_EQ(stream_pass(s, 1), 0);
    close_buffers(s);
    EXPECT_TRUE(h.out == expected.out) << "the hooks changed the output";

    ASSERT_GT(h.marks.size(), size_t(g.stats.pictures));
    std::pair<uint64_t, uint64_t> last = {0, 0};
    for (const auto& m : h.marks) {
      EXPECT_TRUE(prefix_at(in, m.first)) << "input " << m.first;
      EXPECT_TRUE(prefix_at(h.out, m.second)) << "output " << m.second;
      EXPECT_GE(m.first, last.first);
      EXPECT_GE(m.second, last.second);
      last = m;
    }
  }
}

}  // namespace
}  // namespace qvslim
