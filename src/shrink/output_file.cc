#include "shrink/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "run/temp_output.h"

namespace qvslim {

namespace {

std::string errno_text(int err) {
  return std::strerror(err);
}

// Directory part of a path ("." for a bare name).
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool OutputFile::open(const std::string& name, bool overwrite, std::string* error) {
  name_ = name;
  overwrite_ = overwrite;
  if (name == "-") {
    fd_ = 1;
    return true;
  }
  struct stat st;
  const bool exists = ::stat(name.c_str(), &st) == 0;  // follows symbolic links
  if (exists && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      *error = "Cannot write output " + name + ": " + errno_text(EISDIR);
      return false;
    }
    // A device, FIFO, socket or terminal: written in place, never replaced.
    fd_ = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      *error = "Cannot open output " + name + ": " + errno_text(errno);
      return false;
    }
    return true;
  }
  if (exists && !overwrite) {
    *error = "Output " + name + " exists (use -y to overwrite it)";
    return false;
  }
  target_ = name;
  if (exists) {
    char* real = ::realpath(name.c_str(), nullptr);
    if (real != nullptr) {
      target_ = real;
      std::free(real);
    }
  } else {
    struct stat lst;
    if (::lstat(name.c_str(), &lst) == 0) {
      // A symbolic link to nothing yet: create what it points to, in place.
      fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0) {
        *error = "Cannot open output " + name + ": " + errno_text(errno);
        return false;
      }
      target_.clear();
      return true;
    }
  }
  const std::string dir = directory_of(target_);
  const size_t slash = target_.rfind('/');
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string templ = dir + "/." + base + ".qvshrink-XXXXXX";
  fd_ = ::mkostemp(templ.data(), O_CLOEXEC);
  if (fd_ < 0) {
    *error = "Cannot create output in " + dir + ": " + errno_text(errno);
    return false;
  }
  temp_ = templ;
  remove_on_signal(temp_);
  // The finished file gets the mode of the one it replaces, or 0644 as qvslim creates its output.
  mode_t mode = 0644;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  ::fchmod(fd_, mode);
  return true;
}

bool OutputFile::rewind(std::string* error) {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) {
    *error = "Cannot write output " + name_ + ": " + errno_text(errno);
    return false;
  }
  return true;
}

bool OutputFile::copy_from(const std::string& input, uint64_t* bytes, std::string* error) {
  *bytes = 0;
  const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "Cannot open input " + input + ": " + errno_text(errno);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "Cannot read input " + input + ": " + errno_text(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd_, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = "Cannot write output " + name_ + ": " + errno_text(w < 0 ? errno : EIO);
        ::close(in);
        return false;
      }
      done += w;
    }
    *bytes += static_cast<uint64_t>(n);
  }
  ::close(in);
  return ok;
}

bool OutputFile::commit(std::string* error) {
  if (fd_ < 0) return true;
  int err = 0;
  if (!temp_.empty() && ::fsync(fd_) != 0) err = errno;
  if (fd_ > 2 && ::close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  bool appeared = false;
  if (err == 0 && !temp_.empty()) {
    test_hold_before_rename();
    struct stat st;
    if (!overwrite_) {
      // Nothing is replaced: a file that took the name during the run (another run with the same
      // -o) stays.
      err = rename_new(temp_, target_);
      appeared = err == EEXIST;
    } else if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      err = EEXIST;  // -y replaces only what is still a regular file or nothing at all
    } else if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      err = errno;
    }
    if (err == 0) {
      forget_on_signal();  // the name is the output's now
      temp_.clear();
    }
  }
  if (appeared) {
    *error = "Output " + name_ + " appeared during the run and is not replaced (use -y to " +
             "overwrite it)";
    discard();
    return false;
  }
  if (err != 0) {
    *error = "Cannot write output " + name_ + ": " + errno_text(err);
    discard();
    return false;
  }
  return true;
}

void OutputFile::discard() {
  if (fd_ > 2) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  forget_on_signal();
  temp_.clear();
}

}  // namespace qvslim
