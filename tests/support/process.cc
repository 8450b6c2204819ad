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
#include <cstring>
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

// In a child whose exec failed: says why on its standard error (the test's captured stderr), with
// nothing but strerror and write, then exits 127 as a shell does.
[[noreturn]] void exec_failed(const char* what, const char* path) {
  const int e = errno;
  const char* reason = ::strerror(e);
  for (const char* part : {"[test] cannot ", what, " ", path, ": ", reason, "\n"}) {
    if (::write(2, part, ::strlen(part)) < 0) break;
  }
  ::_exit(127);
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
  if (opt.output_closed) close_fd(out[0]);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // an ignored disposition would survive the exec
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) exec_failed("enter", opt.cwd.c_str());
    ::execv(args[0], args.data());
    exec_failed("run", args[0]);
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

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return false;
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    exec_failed("run", args[0]);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  return pid_ > 0;
}

bool Child::wait_for(const std::string& text, int timeout_s) {
  const int64_t deadline = now_us() + int64_t(timeout_s) * 1000000;
  while (res_.err.find(text) == std::string::npos) {
    if (err_ < 0) return false;
    const int64_t now = now_us();
    if (now >= deadline) {
      signal(SIGKILL);
      res_.timed_out = true;
      return false;
    }
    pollfd fds[2] = {{err_, POLLIN, 0}, {out_, POLLIN, 0}};
    if (::poll(fds, out_ >= 0 ? 2 : 1, static_cast<int>((deadline - now) / 1000) + 1) < 0 &&
        errno != EINTR) {
      return false;
    }
    if (fds[0].revents != 0) drain(err_, res_.err);
    if (out_ >= 0 && fds[1].revents != 0) drain(out_, res_.out);
  }
  return true;
}

void Child::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::release() {
  close_fd(in_);
}

RunResult Child::wait() {
  release();
  if (pid_ <= 0) return res_;
  while (out_ >= 0 || err_ >= 0) {
    pollfd fds[2];
    int n = 0;
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    const int r = ::poll(fds, n, 300 * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::kill(pid_, SIGKILL);  // a hang
      res_.timed_out = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == err_) {
        drain(err_, res_.err);
      } else {
        drain(out_, res_.out);
      }
    }
  }
  close_fd(out_);
  close_fd(err_);
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (WIFEXITED(wstatus)) res_.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) res_.status = 128 + WTERMSIG(wstatus);
  return res_;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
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
