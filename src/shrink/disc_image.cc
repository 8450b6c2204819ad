#include "shrink/disc_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef QVSHRINK_DVDREAD
extern "C" {
#include <dvdread/dvd_reader.h>
#include <dvdread/dvd_udf.h>
}
#endif

#include "run/temp_output.h"

namespace qvslim {

namespace {

constexpr uint64_t kSector = 2048;
// Room kept under a target for the image's own file system (volume descriptors, the UDF and
// ISO 9660 directories, genisoimage's padding): it took 884,736 bytes on the test disc of
// tests/dvd, with two title sets; more title sets add a few hundred bytes each.
constexpr uint64_t kImageRoom = uint64_t(2) << 20;

int fail(const std::string& message) {
  std::fprintf(stderr, "[qvshrink] %s\n", message.c_str());
  return 1;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > at ? dirs.substr(at, end - at) : ".";
    const std::string file = dir + "/" + name;
    struct stat st;
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return file;
    at = end + 1;
  }
  return "";
}

// Copies size bytes from offset of in to the end of out: in the kernel (a clone of the extents
// where the file system shares them), else through a buffer.
bool copy_range(int in, uint64_t offset, uint64_t size, int out, std::string* error) {
  off_t from = static_cast<off_t>(offset);
  while (size > 0) {
    const ssize_t n = ::copy_file_range(in, &from, out, nullptr, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not across these file systems, or the input ended: the buffer tells
    size -= uint64_t(n);
  }
  std::vector<uint8_t> buf(1 << 20);
  while (size > 0) {
    const ssize_t r = ::pread(in, buf.data(), std::min<uint64_t>(size, buf.size()), from);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *error = r < 0 ? std::strerror(errno) : "the image ends early";
      return false;
    }
    for (ssize_t done = 0; done < r;) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = std::strerror(w < 0 ? errno : EIO);
        return false;
      }
      done += w;
    }
    from += r;
    size -= uint64_t(r);
  }
  return true;
}

// The run's temporary folder beside the output, removed on signals and at the end (with the
// folders in it, two levels deep: in/, VIDEO_TS/, AUDIO_TS/) unless it became the output.
class Work {
 public:
  bool make(const std::string& beside, std::string* error) {
    std::string tmpl = parent_of(beside) + "/.qvshrink-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      *error = "Cannot create a folder beside " + beside + ": " + std::strerror(errno);
      return false;
    }
    dir_ = tmpl;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(dir_.c_str(), 0777 & ~mask);  // mkdtemp's 0700 is not what a new folder gets
    remove_on_signal(dir_);
    return true;
  }
  const std::string& dir() const { return dir_; }
  void renamed() { dir_.clear(); }
  ~Work() {
    if (dir_.empty()) return;
    remove_tree(dir_, 2);
    forget_on_signal();
  }
  static void remove_tree(const std::string& path, int depth) {
    if (::unlink(path.c_str()) == 0 || depth < 0) return;
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
          names.push_back(e->d_name);
      }
      ::closedir(d);
      for (const std::string& n : names) remove_tree(path + "/" + n, depth - 1);
    }
    ::rmdir(path.c_str());
  }

 private:
  std::string dir_;
};

// A volume identifier for an image made from a folder: the name of the folder holding VIDEO_TS,
// in the characters ISO 9660 allows, at most 32.
std::string label_of(const std::string& input) {
  std::string p = input;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (::strcasecmp(name.c_str(), "VIDEO_TS") == 0) {
    const std::string up = parent_of(p);
    name = up == "." || up == "/" ? "" : up.substr(up.rfind('/') + 1);
  }
  std::string label;
  for (const char ch : name) {
    if (label.size() == 32) break;
    const char c = ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch;
    label += (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  }
  return label.empty() || label == "." ? "DVD_VIDEO" : label;
}

// Runs a program, its standard output to /dev/null and its standard error kept in *err; the exit
// status, or 128 + the signal that ended it.
int run_tool(const std::vector<std::string>& args, std::string* err) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return -1;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(p[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  char buf[4096];
  for (;;) {
    const ssize_t r = ::read(p[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (err->size() < 65536) err->append(buf, size_t(r));
  }
  ::close(p[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The last line of a tool's messages, for ours.
std::string last_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  const size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

#ifdef QVSHRINK_DVDREAD
struct ImageFile {
  std::string name;  // in VIDEO_TS, in upper case
  uint32_t lb = 0;   // its first sector in the image
  uint32_t size = 0;
};

void drop_log(void*, dvd_logger_level_t, const char*, va_list) {}

// The DVD-Video files of an image, by libdvdread's UDF reader (which, as players, takes each file
// as one run of sectors), and its volume identifier. False with a message.
bool image_files(const std::string& image, std::vector<ImageFile>* files, std::string* label,
                 std::string* error) {
  // Its messages (no CSS library, and the like) are not ours to pass on.
  const dvd_logger_cb quiet = {drop_log};
  dvd_reader_t* dvd = DVDOpen2(nullptr, &quiet, image.c_str());
  if (dvd == nullptr) {
    *error = "Cannot read " + image + " as a DVD-Video image (libdvdread cannot open it)";
    return false;
  }
  const auto add = [&](const std::string& name) {
    uint32_t size = 0;
    const uint32_t lb = UDFFindFile(dvd, ("/VIDEO_TS/" + name).c_str(), &size);
    if (lb == 0) return false;
    files->push_back({name, lb, size});
    return true;
  };
  if (!add("VIDEO_TS.IFO")) {
    DVDClose(dvd);
    *error = "Input " + image +
             " is no DVD-Video image: libdvdread finds no UDF file VIDEO_TS/VIDEO_TS.IFO in it";
    return false;
  }
  add("VIDEO_TS.BUP");
  add("VIDEO_TS.VOB");
  for (int n = 1; n <= 99; ++n) {
    char base[16];
    std::snprintf(base, sizeof base, "VTS_%02d_", n);
    const bool ifo = add(base + std::string("0.IFO"));
    const bool bup = add(base + std::string("0.BUP"));
    if (!ifo && !bup) break;
    add(base + std::string("0.VOB"));
    for (int k = 1; k <= 9 && add(base + std::to_string(k) + ".VOB"); ++k) {
    }
  }
  char id[33] = {};
  if (DVDUDFVolumeInfo(dvd, id, sizeof id, nullptr, 0) == 0) *label = id;
  DVDClose(dvd);
  const uint64_t bytes = file_size(image);
  for (const ImageFile& f : *files) {
    if (uint64_t(f.lb) * kSector + f.size > bytes) {
      *error = "Input " + image + " is short (an interrupted copy?): VIDEO_TS/" + f.name +
               " lies past its end, at sector " + std::to_string(f.lb);
      return false;
    }
  }
  return true;
}

// Copies the image's files into the folder `to`; their bytes in *bytes.
bool extract(const std::string& image, const std::vector<ImageFile>& files, const std::string& to,
             uint64_t* bytes, std::string* error) {
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "Cannot open " + image + ": " + std::strerror(errno);
    return false;
  }
  *bytes = 0;
  bool ok = true;
  for (const ImageFile& f : files) {
    const std::string path = to + "/" + f.name;
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::string why;
    if (out < 0) {
      *error = "Cannot create " + path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    ok = copy_range(in, uint64_t(f.lb) * kSector, f.size, out, &why);
    if (::close(out) != 0 && ok) why = std::strerror(errno), ok = false;
    if (!ok) {
      *error = "Cannot copy VIDEO_TS/" + f.name + " out of " + image + " into " + to + ": " + why;
      break;
    }
    *bytes += f.size;
  }
  ::close(in);
  return ok;
}
#endif

}  // namespace

bool ends_with_iso(const std::string& name) {
  return name.size() >= 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".iso") == 0;
}

bool is_disc_image(const std::string& input) {
  struct stat st;
  if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (ends_with_iso(input)) return true;
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char id[5];
  const bool read = ::pread(fd, id, sizeof id, 16 * 2048 + 1) == sizeof id;
  ::close(fd);
  return read && (std::string(id, 5) == "CD001" || std::string(id, 5) == "BEA01");
}

int shrink_disc(const FolderOptions& o, bool overwrite) {
  const bool in_image = !is_folder(o.input);
  const bool out_image = ends_with_iso(o.output);
  std::string error;
#ifndef QVSHRINK_DVDREAD
  if (in_image) {
    return fail("Input " + o.input +
                " is a disc image (ISO), and this qvshrink was built without libdvdread, which "
                "reads them: give its VIDEO_TS folder");
  }
#endif
  if (o.dry_run) {
    FolderOptions f = o;
    if (out_image && o.target > kImageRoom) f.target = o.target - kImageRoom;
    if (!in_image) return shrink_folder(f);
#ifdef QVSHRINK_DVDREAD
    // The VOBs' packs are read from files, so an image's are copied out (as a run does) into a
    // temporary folder, beside the output where one is named, else in TMPDIR.
    std::vector<ImageFile> files;
    std::string label;
    if (!image_files(o.input, &files, &label, &error)) return fail(error);
    const char* tmp = std::getenv("TMPDIR");
    Work work;
    if (!work.make(!o.output.empty() ? o.output : std::string(tmp ? tmp : "/tmp") + "/image",
                   &error)) {
      return fail(error);
    }
    const std::string in = work.dir() + "/in";
    uint64_t bytes = 0;
    if (::mkdir(in.c_str(), 0755) != 0)
      return fail("Cannot create " + in + ": " + std::strerror(errno));
    if (!extract(o.input, files, in, &bytes, &error)) return fail(error);
    std::fprintf(stderr,
                 "[qvshrink] %s: %" PRIu64
                 " bytes of VIDEO_TS copied out of the image for the dry run, into %s, and "
                 "removed after it\n",
                 o.input.c_str(), bytes, in.c_str());
    f.input = in;
    f.shown_input = o.input;
    return shrink_folder(f);
#endif
  }
  // xorriso writes no UDF, which DVD players read; genisoimage (mkisofs) does.
  const std::string writer = out_image ? find_in_path("genisoimage") : "";
  bool empty = false;
  if (out_image) {
    if (writer.empty()) {
      return fail("Cannot write the ISO image " + o.output +
                  ": genisoimage is not installed (Debian: genisoimage), which writes the UDF "
                  "file system of a DVD-Video image; give a folder as the output, or install it");
    }
    struct stat st;
    if (::lstat(o.output.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || !overwrite)) {
      return fail("Output " + o.output + " exists" +
                  (S_ISREG(st.st_mode) ? " (use -y to overwrite it)" : " and is not a file"));
    }
    if (!in_image && output_inside(o.input, o.output)) {
      return fail("Output " + o.output + " is inside the input folder " + o.input +
                  ": give a name outside it");
    }
    if (o.target != 0 && o.target <= kImageRoom) {
      return fail("Target of " + std::to_string(o.target) + " bytes leaves no room for a disc");
    }
  } else if (!output_is_free(o.output, &empty, &error)) {
    return fail(error);
  }

  Work work;
  FolderOptions f = o;
  std::string label = in_image ? "" : label_of(o.input);
#ifdef QVSHRINK_DVDREAD
  std::vector<ImageFile> files;
  if (in_image && !image_files(o.input, &files, &label, &error)) return fail(error);
#endif
  if (!work.make(o.output, &error)) return fail(error);
  const std::string image_out = work.dir() + "/image.iso";
  if (in_image && out_image && o.target != 0 && file_size(o.input) <= o.target && !rewritten(o)) {
    // The image as it is: it already fits.
    const int in = ::open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(image_out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::string why = std::strerror(errno);
    const bool ok = in >= 0 && out >= 0 && copy_range(in, 0, file_size(o.input), out, &why);
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) why = std::strerror(errno);
    if (!ok) return fail("Cannot copy " + o.input + " to " + o.output + ": " + why);
    std::fprintf(stderr,
                 "[qvshrink] %s already fits the target (%" PRIu64 " of %" PRIu64
                 " bytes): copied as it is\n",
                 o.input.c_str(), file_size(o.input), o.target);
  } else {
#ifdef QVSHRINK_DVDREAD
    if (in_image) {
      // The passes read the title VOBs several times, and the packer reads by file name: the
      // files are copied out once, beside the output, whose room the run needs anyway.
      const std::string in = work.dir() + "/in";
      if (::mkdir(in.c_str(), 0755) != 0) {
        return fail("Cannot create " + in + ": " + std::strerror(errno));
      }
      uint64_t bytes = 0;
      if (!extract(o.input, files, in, &bytes, &error)) return fail(error);
      if (!o.quiet) {
        std::fprintf(stderr,
                     "[qvshrink] %s: %" PRIu64
                     " bytes of VIDEO_TS copied out of the image for the run, into %s\n",
                     o.input.c_str(), bytes, in.c_str());
      }
      f.input = in;
      f.shown_input = o.input;
    }
#endif
    f.work = work.dir();
    if (out_image && o.target != 0) f.target = o.target - kImageRoom;
    if (const int r = shrink_folder(f)) return r;
    Work::remove_tree(work.dir() + "/in", 1);
    // Players look for AUDIO_TS beside VIDEO_TS; a disc made from an image keeps it.
    const std::string audio = work.dir() + "/AUDIO_TS";
    if ((in_image || out_image) && ::mkdir(audio.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail("Cannot create " + audio + ": " + std::strerror(errno));
    }
    if (out_image) {
      std::string err;
      const int st = run_tool({writer, "-quiet", "-dvd-video", "-V", label, "-o", image_out, "-x",
                               image_out, work.dir()},
                              &err);
      if (st != 0 || file_size(image_out) == 0) {
        return fail("genisoimage could not write the image of " + o.output + " (status " +
                    std::to_string(st) + "): " + last_line(err));
      }
      if (o.target != 0 && file_size(image_out) > o.target) {
        return fail("Target of " + std::to_string(o.target) + " bytes is not reached: the image " +
                    o.output + " would have " + std::to_string(file_size(image_out)) + " bytes");
      }
    }
  }
  test_hold_before_rename();
  if (!out_image) {
    if (const int r = rename_output(work.dir(), o.output, empty)) return r;
    work.renamed();
    forget_on_signal();
    return 0;
  }
  // As a file output: nothing that took the name during the run is replaced, without -y.
  const int err = overwrite ? (::rename(image_out.c_str(), o.output.c_str()) == 0 ? 0 : errno)
                            : rename_new(image_out, o.output);
  if (err == EEXIST) {
    return fail("Output " + o.output +
                " appeared during the run and is not replaced (use -y to "
                "overwrite it)");
  }
  if (err != 0) {
    return fail("Cannot rename " + image_out + " to " + o.output + ": " + std::strerror(err));
  }
  if (!o.quiet) {
    std::fprintf(stderr, "[qvshrink] %s: an image of %" PRIu64 " bytes (UDF and ISO 9660)\n",
                 o.output.c_str(), file_size(o.output));
  }
  return 0;
}

}  // namespace qvslim
