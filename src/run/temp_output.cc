#include "run/temp_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvslim {

namespace {

// The path to remove, written before g_armed is set and read only by the handler.
char g_path[4096];
volatile sig_atomic_t g_armed = 0;

// The folder levels gone into: the temporary folder, and its VIDEO_TS and AUDIO_TS.
constexpr int kDepth = 2;

// Removes name (relative to the folder parent) and what it holds, going into `depth` folder levels,
// with system calls only: the handler may interrupt malloc, so no opendir and no strings.
void remove_at(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  if (depth <= 0) {
    ::unlinkat(parent, name, AT_REMOVEDIR);
    return;
  }
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Entries removed while the folder is read may be stepped over: read it again until it empties
  // (another thread of the run may still be making a file in it).
  for (int round = 0; round < 8 && ::unlinkat(parent, name, AT_REMOVEDIR) != 0; ++round) {
    if (errno != ENOTEMPTY && errno != EEXIST) break;
    ::lseek(fd, 0, SEEK_SET);
    alignas(dirent64) char buf[4096];
    for (;;) {
      const ssize_t n = ::getdents64(fd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const dirent64* e = reinterpret_cast<const dirent64*>(buf + at);
        at += e->d_reclen;
        const char* d = e->d_name;
        if (d[0] == '.' && (d[1] == 0 || (d[1] == '.' && d[2] == 0))) continue;
        remove_at(fd, d, depth - 1);
      }
    }
  }
  ::close(fd);
}

void remove_and_die(int sig) {
  if (g_armed) remove_at(AT_FDCWD, g_path, kDepth);
  // The signal is blocked while this runs: once it returns, the default action ends the run with
  // the status a signal gives.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void remove_on_signal(const std::string& path) {
  g_armed = 0;
  if (path.size() >= sizeof g_path) return;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_armed = 1;
  struct sigaction sa = {};
  sa.sa_handler = remove_and_die;
  sigemptyset(&sa.sa_mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void forget_on_signal() {
  g_armed = 0;
}

int rename_new(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  return rename_new_without_renameat2(from, to);  // NFS, some FUSE filesystems
}

int rename_new_without_renameat2(const std::string& from, const std::string& to) {
  // A file: link() never replaces. A folder: mkdir() claims the name, and rename() replaces only
  // a folder that is still empty.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
    // No hard links either (FAT through FUSE): a look, then rename(); only on such filesystems
    // does a moment remain in which another run's file could be replaced.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int err = errno;
  ::rmdir(to.c_str());
  return err;
}

void test_hold_before_rename() {
  const char* hold = std::getenv("QVSHRINK_TEST_HOLD");
  if (hold == nullptr || *hold == 0) return;
  std::fputs("[qvshrink] holding before the rename\n", stderr);
  std::fflush(stderr);
  for (char c;;) {
    const ssize_t r = ::read(0, &c, 1);
    if (r == 0 || (r < 0 && errno != EINTR)) break;
  }
}

}  // namespace qvslim
