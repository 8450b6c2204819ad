// libFuzzer target: the whole stream pass, in-process, over an exact-size heap copy of the input,
// so that AddressSanitizer sees any byte read outside the data.
//
// Input layout: byte 0 selects the settings, the rest is the stream.
//   bit 7      byte-stuffing removal on (1) or off (0)
//   bits 0-2   factor: 1.0, 1.25, 1.5, 2, 3, 10, 900, and 1.25 again for 7
//   bits 3-5   counter preset: input and output byte counts the run starts from, so that short
//              inputs also reach the rate states of long streams (I and P slices requantised,
//              P blocks shortened, nothing requantised)
//   bit 6      the quality mode (-Q): the closed loop instead of the slice decision; its output
//              has no model, so only the checks below that do not name the model apply
//
// Checked on every input (abort() on a violation):
//   - the output is byte for byte that of the model (tests/model), the verified pass kept beside
//     the code under test (differential fuzzing);
//   - the pass ends with status 0 and its output is never longer than its input (the quality
//     mode's may be: it corrects drift);
//   - an input without a picture coding extension (00 00 01 B5 then a byte 0x8?) comes out exactly
//     as the byte-level model below says: zero runs thinned, vbv_delay set in I, P and B picture
//     headers, nothing else changed;
//   - the output run through the pass again obeys the same rules.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "driver/stream_pass.h"
#include "loop/closed_loop.h"
#include "model/driver/state.h"
#include "model/driver/stream_pass.h"
#include "pool/work_pool.h"
#include "state/state.h"

namespace qvslim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr float kFactors[8] = {1.0f, 1.25f, 1.5f, 2.0f, 3.0f, 10.0f, 900.0f, 1.25f};

// Counter presets (bytes already read, bytes already written). With 2^17 bytes per unit of
// quant_corr: 0/0 is a fresh run; 1 MiB ahead requantises I slices (below -5); 9 and 17 MiB ahead
// shorten P blocks by one or two pairs; 40 MiB ahead is far past every threshold; the last three
// put the output below its target or near it, depending on the factor (the 1 GiB counts also
// lose their low bits in the single-precision rounding of the rate correction).
struct Preset {
  uint64_t in;
  uint64_t out;
};
constexpr Preset kPresets[8] = {
    {0, 0},
    {0, uint64_t(1) << 20},
    {0, uint64_t(9) << 20},
    {0, uint64_t(17) << 20},
    {0, uint64_t(40) << 20},
    {uint64_t(8) << 20, 0},
    {uint64_t(64) << 20, uint64_t(48) << 20},
    {uint64_t(1) << 30, uint64_t(1) << 30},
};

[[noreturn]] void fail(const char* what, size_t a, size_t b) {
  std::fprintf(stderr, "fuzz_stream: %s (%zu, %zu)\n", what, a, b);
  std::abort();
}

// True when 00 00 01 B5 followed by a byte whose high four bits are 8 appears anywhere.
bool has_picture_coding_extension(const Bytes& in) {
  for (size_t i = 0; i + 4 < in.size(); ++i) {
    if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && in[i + 3] == 0xB5 &&
        (in[i + 4] >> 4) == 8) {
      return true;
    }
  }
  return false;
}

// Byte-level model of the pass for streams in which no slice is requantised. One position at a
// time: with fewer than 6 (3) bytes left the rest is copied as it is; a non-zero byte is copied;
// with removal on, six zeros in a row lose their first and keep their second, and the test
// resumes after that second zero; 00 00 01 is a start code, whose value byte and header bytes
// (4 for picture and GOP, 8 for sequence, 1 or 5 for extension) are copied as a block, picture
// headers of coding type 1 to 3 with vbv_delay set to all ones (ISO/IEC 13818-2, 6.2.3). A header
// cut short by the end is copied unpatched.
Bytes model_pass(const Bytes& in, bool byte_stuff) {
  Bytes out;
  out.reserve(in.size());
  const size_t n = in.size();
  const size_t need = byte_stuff ? 6 : 3;
  size_t i = 0;
  for (;;) {
    if (n - i < need) break;
    if (in[i] != 0) {
      out.push_back(in[i++]);
      continue;
    }
    if (byte_stuff && in[i + 1] == 0 && in[i + 2] == 0 && in[i + 3] == 0 && in[i + 4] == 0 &&
        in[i + 5] == 0) {
      out.push_back(in[i + 1]);
      i += 2;
      continue;
    }
    if (!(in[i + 1] == 0 && in[i + 2] == 1)) {
      out.push_back(in[i++]);
      continue;
    }
    out.insert(out.end(), in.begin() + i, in.begin() + i + 3);
    i += 3;
    if (i == n) break;
    const uint8_t id = in[i];
    out.push_back(in[i++]);
    size_t len = 0;
    if (id == 0x00 || id == 0xB8) len = 4;
    if (id == 0xB3) len = 8;
    if (id == 0xB5) {
      if (i == n) break;
      len = (in[i] >> 4) == 8 ? 5 : 1;
    }
    if (n - i < len) break;
    const size_t h = out.size();
    out.insert(out.end(), in.begin() + i, in.begin() + i + len);
    i += len;
    if (id == 0x00) {
      const int type = (out[h + 1] >> 3) & 7;
      if (type >= 1 && type <= 3) {
        out[h + 1] |= 0x07;
        out[h + 2] = 0xFF;
        out[h + 3] |= 0xF8;
      }
    }
  }
  out.insert(out.end(), in.begin() + i, in.end());
  return out;
}

// The output block. A fresh 16 MiB block per run would cost milliseconds of shadow poisoning
// under AddressSanitizer, so the target keeps one block for its whole life. The pass leaves both
// buffers to the target, which releases the input copy per run; the model releases both of its
// buffers with free(), so the link redirects free() (-Wl,--wrap=free) to a wrapper that skips the
// release of this block.
uint8_t* output_block() {
  static uint8_t* const block = static_cast<uint8_t*>(std::malloc(kBufferSize));
  if (block == nullptr) fail("out of memory", kBufferSize, 0);
  return block;
}
uint8_t* g_output_block = nullptr;

int null_input_fd() {
  static const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open /dev/null", 0, 0);
  return fd;
}

int output_fd() {
  static const int fd = ::memfd_create("qvslim_fuzz_out", MFD_CLOEXEC);
  if (fd < 0) fail("cannot create memfd", 0, 0);
  return fd;
}

static_assert(model::kBufferSize == kBufferSize, "the model and the pass share the output block");

// One run of a pass (the code under test with State, the model with model::State) over `in`, held
// in a heap block of exactly its size; returns the output.
template <typename PassState>
Bytes run_pass(const Bytes& in, bool byte_stuff, float factor, const Preset& preset,
               ClosedLoop* loop = nullptr) {
  const size_t size = in.size();
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
  uint8_t* out = g_output_block = output_block();
  if (copy == nullptr) fail("out of memory", size, 0);
  if (size > 0) std::memcpy(copy, in.data(), size);

  const int ofd = output_fd();
  if (::ftruncate(ofd, 0) != 0 || ::lseek(ofd, 0, SEEK_SET) != 0) fail("memfd reset", 0, 0);

  PassState s;
  s.ifd = null_input_fd();  // reads as end of file at once: nothing is read into the copy
  s.ofd = ofd;
  s.fact_x = factor;
  s.orbuf = s.cbuf = copy;
  s.rbuf = copy + size;
  s.owbuf = s.wbuf = out;
  s.inbytecnt = preset.in + size;
  s.outbytecnt = preset.out;
  s.inlimit = copy;
  s.outlimit = out + kBufferSize;
  if constexpr (std::is_same_v<PassState, State>) s.loop = loop;

  const int status = stream_pass(s, byte_stuff ? 1 : 0);  // the model's releases the copy
  if constexpr (std::is_same_v<PassState, State>) std::free(copy);
  if (status != 0) fail("stream pass returned a failure status", size_t(status), size);

  struct stat st;
  if (::fstat(ofd, &st) != 0) fail("memfd stat", 0, 0);
  Bytes result(static_cast<size_t>(st.st_size));
  if (!result.empty() &&
      ::pread(ofd, result.data(), result.size(), 0) != static_cast<ssize_t>(result.size())) {
    fail("memfd read", result.size(), 0);
  }
  if (s.outbytecnt - preset.out != result.size()) {
    fail("output counter differs from the bytes written", s.outbytecnt - preset.out, result.size());
  }
  return result;
}

// One pass of the quality mode and the checks that hold for it; with `threads` also on two
// threads, which must give the same bytes.
Bytes checked_quality_pass(const Bytes& in, bool byte_stuff, float factor, const Preset& preset,
                           bool threads) {
  static ClosedLoop* const loop = new ClosedLoop;  // one allocation for the target's life
  if (!loop->open(factor)) fail("cannot allocate the closed loop", 0, 0);
  Bytes out = run_pass<State>(in, byte_stuff, factor, preset, loop);
  if (threads) {
    static WorkPool* const pool = new WorkPool(2);  // its threads live as long as the target
    static ClosedLoop* const threaded = new ClosedLoop;
    if (!threaded->open(factor, pool)) fail("cannot allocate the closed loop", 0, 0);
    const Bytes two = run_pass<State>(in, byte_stuff, factor, preset, threaded);
    if (two != out) {
      size_t k = 0;
      while (k < out.size() && k < two.size() && out[k] == two[k]) ++k;
      fail("quality mode output on two threads differs at offset", k, out.size());
    }
  }
  if (!has_picture_coding_extension(in) && out != model_pass(in, byte_stuff)) {
    fail("quality mode output differs from the byte-level model", out.size(), in.size());
  }
  return out;
}

// One pass and its checks.
Bytes checked_pass(const Bytes& in, bool byte_stuff, float factor, const Preset& preset) {
  Bytes out = run_pass<State>(in, byte_stuff, factor, preset);
  const Bytes referee = run_pass<model::State>(in, byte_stuff, factor, preset);
  if (out != referee) {
    size_t k = 0;
    while (k < out.size() && k < referee.size() && out[k] == referee[k]) ++k;
    fail("output differs from the model's at offset", k, in.size());
  }
  if (out.size() > in.size()) fail("output longer than input", out.size(), in.size());
  if (!has_picture_coding_extension(in)) {
    const Bytes want = model_pass(in, byte_stuff);
    if (out != want) {
      size_t k = 0;
      while (k < out.size() && k < want.size() && out[k] == want[k]) ++k;
      fail("output differs from the byte-level model at offset", k, in.size());
    }
  }
  return out;
}

}  // namespace
}  // namespace qvslim

extern "C" void __real_free(void* p);
extern "C" void __wrap_free(void* p) {
  if (p == nullptr || p != qvslim::g_output_block) __real_free(p);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvslim;
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const bool byte_stuff = (control & 0x80) != 0;
  const float factor = kFactors[control & 7];
  const Preset& preset = kPresets[(control >> 3) & 7];
  const Bytes in(data + 1, data + size);

  if (control & 0x40) {
    const Bytes once = checked_quality_pass(in, byte_stuff, factor, preset, true);
    checked_quality_pass(once, byte_stuff, factor, preset, false);
    return 0;
  }
  const Bytes once = checked_pass(in, byte_stuff, factor, preset);
  checked_pass(once, byte_stuff, factor, preset);
  return 0;
}
