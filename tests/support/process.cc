#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace qvslim {

namespace {

int64_t now_us() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what is readable on fd; closes it at end of file.
void drain(int& fd, std::string& to) {
  char buf[65536];
  const ssize_t r = ::read(fd, buf, sizeof buf);
  if (r > 0) {
    to.append(buf, static_cast<size_t>(r));
  } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
    close_fd(fd);
  }
}

}  // namespace

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& opt) {
  RunResult res;
  // A child that exits before taking all of its input must not kill us with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);

  int in[2] = {-1, -1}, out[2], err[2];
  const bool from_file = opt.input_file != nullptr;
  if (from_file) {
    in[0] = ::open(opt.input_file, O_RDONLY | O_CLOEXEC);
    if (in[0] < 0) return res;
  } else if (::pipe2(in, O_CLOEXEC) != 0) {
    return res;
  }
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return res;

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // an ignored disposition would survive the exec
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  int to_child = in[1];
  if (to_child >= 0) ::fcntl(to_child, F_SETFL, O_NONBLOCK);  // the child's end stays blocking
  int from_out = out[0], from_err = err[0];

  size_t sent = 0;
  int64_t resume_at = 0;  // end of the current pause
  const int64_t deadline = now_us() + int64_t(opt.timeout_s) * 1000000;
  if (to_child >= 0 && opt.input.empty()) close_fd(to_child);

  while (from_out >= 0 || from_err >= 0) {
    const int64_t now = now_us();
    if (now >= deadline) {
      ::kill(pid, SIGKILL);
      res.timed_out = true;
      break;
    }
    pollfd fds[3];
    int nfds = 0;
    const bool pausing = now < resume_at;
    int wait_ms = static_cast<int>((deadline - now) / 1000) + 1;
    if (pausing) wait_ms = static_cast<int>((resume_at - now + 999) / 1000);
    int in_slot = -1, out_slot = -1, err_slot = -1;
    if (to_child >= 0 && !pausing) {
      in_slot = nfds;
      fds[nfds++] = {to_child, POLLOUT, 0};
    }
    if (from_out >= 0) {
      out_slot = nfds;
      fds[nfds++] = {from_out, POLLIN, 0};
    }
    if (from_err >= 0) {
      err_slot = nfds;
      fds[nfds++] = {from_err, POLLIN, 0};
    }
    if (::poll(fds, nfds, wait_ms) < 0 && errno != EINTR) break;
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      size_t len = opt.input.size() - sent;
      if (opt.piece > 0 && len > opt.piece) len = opt.piece;
      const ssize_t w = ::write(to_child, opt.input.data() + sent, len);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        if (opt.pause_us > 0) resume_at = now_us() + opt.pause_us;
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        close_fd(to_child);  // the child closed its input
      }
      if (sent == opt.input.size()) close_fd(to_child);
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) drain(from_out, res.out);
    if (err_slot >= 0 && fds[err_slot].revents != 0) drain(from_err, res.err);
  }
  close_fd(to_child);
  close_fd(from_out);
  close_fd(from_err);

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) res.status = 128 + WTERMSIG(wstatus);
  return res;
}

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/qvslim.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace qvslim
