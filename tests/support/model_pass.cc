#include "support/model_pass.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "model/driver/state.h"
#include "model/driver/stream_buffers.h"
#include "model/driver/stream_pass.h"

namespace qvslim {

namespace {

int memory_file(std::string_view data) {
  const int fd = ::memfd_create("qvslim-model", MFD_CLOEXEC);
  for (size_t done = 0; fd >= 0 && done < data.size();) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  if (fd >= 0) ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

ModelResult model_pass(std::string_view in, const std::string& factor, int byte_stuff) {
  ModelResult r;
  static model::State s;  // large (the block store): one instance, as in the program
  s = model::State{};
  float f = static_cast<float>(std::strtod(factor.c_str(), nullptr));
  if (f < 1.0f) f = 1.0f;
  if (f > 900.0f) f = 900.0f;
  s.fact_x = f;
  s.ifd = memory_file(in);
  s.ofd = memory_file({});
  if (s.ifd >= 0 && s.ofd >= 0 && model::open_buffers(s)) {
    r.status = model::stream_pass(s, byte_stuff != 0 ? 1 : 0);
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = ::pread(s.ofd, buf, sizeof buf, at)) > 0; at += n) r.out.append(buf, n);
  }
  if (s.ifd >= 0) ::close(s.ifd);
  if (s.ofd >= 0) ::close(s.ofd);
  return r;
}

}  // namespace qvslim
