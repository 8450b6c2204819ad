#include "dvd/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "dvd/ifo.h"
#include "dvd/main_title.h"
#include "dvd/menu_ifo.h"
#include "dvd/mpeg_pack.h"
#include "dvd/title_bytes.h"
#include "dvd/title_plan.h"
#include "dvd/vob_pass.h"
#include "run/progress.h"
#include "run/temp_output.h"

namespace qvslim {

namespace {

// The largest file a DVD-Video folder holds: 1 GiB.
constexpr uint64_t kMaxVobSectors = (uint64_t(1) << 30) / kSectorSize;
// Passes at a target size before the best fitting one is taken.
constexpr int kMaxAttempts = 5;
// The largest video factor asked of the default requantiser; beyond it the quality mode serves
// (as in the file mode, shrink/shrink_cli.cc).
constexpr float kDefaultReach = 1.15f;

// The copy an image's files were taken out into for the run, and the image's name: messages name
// those files by their place in the image, which the user knows, not by the copy, which is gone
// after the run (set by shrink_folder for its run; empty for a folder).
struct InputNames {
  std::string copy, image;
};
InputNames g_input_names;

std::string shown(std::string message) {
  const InputNames& n = g_input_names;
  if (n.copy.empty()) return message;
  const std::string from = n.copy + "/", to = n.image + ":VIDEO_TS/";
  for (size_t at = 0; (at = message.find(from, at)) != std::string::npos; at += to.size()) {
    message.replace(at, from.size(), to);
  }
  return message;
}

void say(const std::string& message) {
  std::fprintf(stderr, "[qvshrink] %s\n", shown(message).c_str());
}

int fail(const std::string& message) {
  say(message);
  return 1;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

uint64_t file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

bool read_whole(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "Cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = "Cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (r == 0) break;
    out->insert(out->end(), buf, buf + r);
  }
  ::close(fd);
  return true;
}

// A title set's number in its file names: VTS_01_0.IFO.
std::string two_digits(int n) {
  char b[12];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

// The entry of folder `dir` whose name is `name` in any case (a mounted image or a copy from one
// may show video_ts/video_ts.ifo), or "" when there is none.
std::string entry_named(const std::string& dir, const std::string& name) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (const dirent* e = ::readdir(d)) {
    if (::strcasecmp(e->d_name, name.c_str()) == 0 && (found.empty() || name == e->d_name)) {
      found = e->d_name;
    }
  }
  ::closedir(d);
  return found;
}

struct TitleSet {
  int number = 0;
  std::string ifo;                   // VTS_nn_0.IFO
  std::vector<uint8_t> data;         // the IFO or its BUP, whichever read_disc took
  std::vector<int64_t> vobu_starts;  // of the title VOBs, by their NAV packs and VTS_VOBU_ADMAP
  std::string menu;                  // VTS_nn_0.VOB, "" when there is none
  std::vector<std::string> titles;   // VTS_nn_1.VOB ...
  std::vector<SectorRange> sectors;  // of the title VOBs that are read; all of them when empty
  uint64_t title_bytes = 0;          // of the title VOBs that are read
  std::string unsupported;           // why the pass cannot shrink it, "" when it can
  uint64_t in_bytes = 0;             // of every file of the title set
  uint64_t video_bytes = 0;          // of the title VOBs
  uint64_t menu_video_bytes = 0;
  // Streams left out: bit n of drop_audio / drop_subp is logical stream n + 1 (IFO); their packs
  // in the VOBs as DvdPassSettings::drop_streams names them.
  uint8_t drop_audio = 0;
  uint32_t drop_subp = 0;
  std::set<uint16_t> drop_streams;
  std::map<uint16_t, uint64_t> stream_bytes;  // of the title VOBs (VobScan::stream_bytes)
  uint64_t dropped_bytes = 0;                 // of drop_streams
  // The video bytes of each VOBU of the title VOBs by its first sector (from the NAV packs), and
  // the factor and stills of its titles.
  std::vector<std::pair<uint32_t, uint64_t>> vobu_video;
  TitlePlan plan;
};

struct Disc {
  std::string dir;  // VIDEO_TS
  // The path of a file of VIDEO_TS by its name in upper case, in the case the folder has it.
  std::string file(const std::string& name) const {
    const std::string found = entry_named(dir, name);
    return dir + "/" + (found.empty() ? name : found);
  }
  bool audio_ts = false;
  std::vector<TitleSet> sets;
  std::vector<uint8_t> vmg;       // VIDEO_TS.IFO or its BUP, whichever read_disc took
  std::string vmg_menu;           // VIDEO_TS.VOB, "" when there is none or it is left out
  std::string kept_title;         // --main-feature: the title kept, as messages name it
  uint64_t bytes = 0;             // every file of VIDEO_TS
  uint64_t title_bytes = 0;       // the title VOBs
  uint64_t video_bytes = 0;       // of the title VOBs
  uint64_t menu_video_bytes = 0;  // of VIDEO_TS.VOB
  uint64_t dropped_bytes = 0;     // of the streams left out
  std::vector<DvdTitle> titles;   // as lsdvd lists them (with --main-feature, the one kept)
  int main_title = 0;             // its number on the input, as --title-factor names it
  float menus = 0;                // --menus: the menu VOBs' factor, 0 to copy them
};

// The files of the output folder made so far, removed again on failure; a signal removes the
// whole folder (temp_output.h).
class OutputTree {
 public:
  // guard: remove the root on a signal (else the caller does).
  OutputTree(std::string root, bool guard) : root_(std::move(root)), guard_(guard) {
    if (guard_) remove_on_signal(root_);
  }
  ~OutputTree() {
    if (!keep_) {
      for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
      for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
    }
    if (guard_) forget_on_signal();
  }
  bool dir(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0755) != 0) {
      *error = "Cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
    dirs_.push_back(path);
    return true;
  }
  void adopt_dir(const std::string& path) { dirs_.push_back(path); }
  int create(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) files_.push_back(path);
    return fd;
  }
  // Removes the files made (the folders stay) for another attempt.
  void clear_files() {
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
    files_.clear();
  }
  void keep() { keep_ = true; }

 private:
  std::string root_;
  bool guard_;
  std::vector<std::string> files_, dirs_;
  bool keep_ = false;
};

bool write_file(OutputTree& made, const std::string& path, const std::vector<uint8_t>& data,
                std::string* error) {
  const int fd = made.create(path);
  if (fd < 0) {
    *error = "Cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *error = "Cannot write " + path + ": " + std::strerror(w < 0 ? errno : EIO);
      ::close(fd);
      return false;
    }
    done += size_t(w);
  }
  if (::close(fd) != 0) {
    *error = "Cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// A file copied in pieces (a title VOB is up to 1 GiB).
bool copy_file(OutputTree& made, const std::string& from, const std::string& to,
               std::string* error) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = "Cannot open " + from + ": " + std::strerror(errno);
    return false;
  }
  const int out = made.create(to);
  if (out < 0) {
    *error = "Cannot create " + to + ": " + std::strerror(errno);
    ::close(in);
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = "Cannot read " + from + ": " + std::strerror(errno);
      ok = false;
    }
    if (r <= 0) break;
    for (ssize_t done = 0; ok && done < r;) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = "Cannot write " + to + ": " + std::strerror(w < 0 ? errno : EIO);
        ok = false;
      }
      done += w > 0 ? w : 0;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    *error = "Cannot write " + to + ": " + std::strerror(errno);
    ok = false;
  }
  return ok;
}

// An IFO or its BUP as read, and its reading against the VOBs.
struct IfoCopy {
  std::string path;
  bool read = false;
  std::string unread;  // why it could not be read
  std::vector<uint8_t> bytes;
  IfoCheck check;
};

IfoCopy read_copy(const std::string& path) {
  IfoCopy c;
  c.path = path;
  if (!exists(path)) {
    c.unread = "is missing";
  } else if (!read_whole(path, &c.bytes, &c.unread)) {
    c.unread = "cannot be read (" + c.unread + ")";
  } else {
    c.read = true;
  }
  return c;
}

// Why a copy cannot be used ("" when it can): a table that does not read, or addresses past the
// end of the title VOBs (title_sectors).
std::string fault_of(const IfoCopy& c, uint64_t title_sectors) {
  if (!c.read) return c.unread;
  if (!c.check.fault.empty()) return "is damaged (" + c.check.fault + ")";
  if (c.check.reach > title_sectors) {
    return "addresses sector " + std::to_string(c.check.reach - 1) + " of title VOBs of " +
           std::to_string(title_sectors) + " sectors";
  }
  return "";
}

// Takes an IFO or its BUP (a copy players fall back to): the one that reads and addresses only
// what the title VOBs hold; of two such that differ, the one with fewer addresses that disagree
// with the VOBs (the IFO when they tie). Says which when they differ; nullptr with a message when
// neither will do. short_vob names the last title VOB, blamed when both address sectors past the
// VOBs' end.
const IfoCopy* choose_ifo(const IfoCopy& ifo, const IfoCopy& bup, uint64_t title_sectors,
                          const std::string& short_vob, std::string* error) {
  const std::string fi = fault_of(ifo, title_sectors), fb = fault_of(bup, title_sectors);
  const bool same = ifo.read && bup.read && ifo.bytes == bup.bytes;
  const auto taken = [](const IfoCopy& bad, const std::string& fault, const IfoCopy& good) {
    say(bad.path + " " + fault + ": " + good.path + " is used, and written for both");
  };
  if (fi.empty() && (same || !fb.empty())) {
    if (!same) taken(bup, fb, ifo);
    return &ifo;
  }
  if (!fi.empty() && fb.empty()) {
    taken(ifo, fi, bup);
    return &bup;
  }
  if (fi.empty()) {  // both will do, and differ
    const bool take_bup = bup.check.misses < ifo.check.misses;
    std::fprintf(
        stderr,
        "[qvshrink] %s and %s differ (addresses that disagree with the VOBs: %zu and %zu): %s "
        "is used, and written for both\n",
        ifo.path.c_str(), bup.path.c_str(), ifo.check.misses, bup.check.misses,
        (take_bup ? bup : ifo).path.c_str());
    return take_bup ? &bup : &ifo;
  }
  const auto only_short = [&](const IfoCopy& c) {
    return c.read && c.check.fault.empty() && c.check.reach > title_sectors;
  };
  if (only_short(ifo) && (only_short(bup) || !bup.read)) {
    *error = short_vob + " is short (an interrupted copy?): the title VOBs end at sector " +
             std::to_string(title_sectors) + ", but " + ifo.path + " addresses sector " +
             std::to_string(ifo.check.reach - 1);
  } else if (same) {
    *error = ifo.path + " " + fi + ", and so is its BUP";
  } else {
    *error = ifo.path + " " + fi + ", and " + bup.path + " " + fb;
  }
  return nullptr;
}

// The number of title sets of a VMG IFO copy, or -1.
int title_sets_of(const IfoCopy& c) {
  const int n = c.read ? vmg_title_sets(c.bytes) : -1;
  return n >= 1 && n <= 99 ? n : -1;
}

// Finds the folder's files, takes the IFO or BUP of each, and checks that they can be shrunk.
bool read_disc(const std::string& input, Disc* d, std::string* error) {
  // VIDEO_TS given or the folder holding it; the names in upper case, as DVD-Video writes them,
  // or in lower case, as some mounted images show them.
  const std::string sub = entry_named(input, "VIDEO_TS");
  if (!entry_named(input, "VIDEO_TS.IFO").empty()) {
    d->dir = input;
  } else if (!sub.empty() && !entry_named(input + "/" + sub, "VIDEO_TS.IFO").empty()) {
    d->dir = input + "/" + sub;
  } else {
    *error = "No VIDEO_TS.IFO in " + input + ": a DVD-Video folder needs its IFO files";
    return false;
  }
  d->audio_ts = !entry_named(d->dir + "/..", "AUDIO_TS").empty();
  // A copy that cannot be read (a damaged disc's I/O error) is one that cannot be used.
  IfoCopy vmg = read_copy(d->file("VIDEO_TS.IFO")), vmg_bup = read_copy(d->file("VIDEO_TS.BUP"));
  // The title sets of the IFO's count, or of the BUP's when the IFO's is damaged or names title
  // sets whose files are missing.
  const auto has_sets = [&](int n) {
    for (int k = 1; k <= n; ++k) {
      const std::string base = "VTS_" + two_digits(k) + "_0.";
      if (!exists(d->file(base + "IFO")) && !exists(d->file(base + "BUP"))) return false;
    }
    return n > 0;
  };
  int sets = title_sets_of(vmg);
  if (!has_sets(sets) && has_sets(title_sets_of(vmg_bup))) sets = title_sets_of(vmg_bup);
  if (sets < 0) {
    *error = d->file("VIDEO_TS.IFO") + " is not a VMG IFO, nor is its BUP";
    return false;
  }
  std::vector<std::string> vobs;
  const std::string vmg_menu = d->file("VIDEO_TS.VOB");
  if (exists(vmg_menu)) vobs.push_back(vmg_menu), d->vmg_menu = vmg_menu;
  std::vector<std::pair<IfoCopy, IfoCopy>> copies;
  for (int n = 1; n <= sets; ++n) {
    TitleSet t;
    t.number = n;
    const std::string base = "VTS_" + two_digits(n) + "_";
    t.ifo = d->file(base + "0.IFO");
    const std::string bup = d->file(base + "0.BUP");
    copies.emplace_back(read_copy(t.ifo), read_copy(bup));
    if (!exists(t.ifo) && !exists(bup)) {
      *error = "No " + t.ifo + ": a DVD-Video folder needs its IFO files";
      return false;
    }
    if (exists(d->file(base + "0.VOB"))) t.menu = d->file(base + "0.VOB"), vobs.push_back(t.menu);
    for (int k = 1; k <= 9 && exists(d->file(base + std::to_string(k) + ".VOB")); ++k) {
      t.titles.push_back(d->file(base + std::to_string(k) + ".VOB"));
    }
    d->sets.push_back(t);
  }
  // Every VOB is looked at for scrambling and damage; the title VOBs' video is counted for -s,
  // and where the menus' and titles' VOBUs lie is what the IFOs are read against.
  for (TitleSet& t : d->sets) {
    vobs.insert(vobs.end(), t.titles.begin(), t.titles.end());
  }
  VobsLayout vmg_layout;
  std::vector<VobsLayout> menus(d->sets.size()), titles(d->sets.size());
  for (const std::string& v : vobs) {
    VobScan scan;
    if (!scan_vob(v, &scan, error)) return false;
    const bool copied =
        v == vmg_menu || std::any_of(d->sets.begin(), d->sets.end(),
                                     [&v](const TitleSet& t) { return v == t.menu; });
    for (const std::string& note :
         damage_notes(v, scan, copied ? DamageWay::kCopy : DamageWay::kPacker)) {
      say(note);
    }
    if (scan.scrambled >= 0) {
      *error = v + " is scrambled (CSS) from sector " + std::to_string(scan.scrambled) +
               ": decrypt the disc first";
      return false;
    }
    const auto add = [&scan](VobsLayout* l) {
      for (uint32_t s : scan.nav_sectors) l->navs.push_back(static_cast<uint32_t>(l->sectors + s));
      l->sectors += scan.sectors;
    };
    if (v == vmg_menu) add(&vmg_layout), d->menu_video_bytes = scan.video_bytes;
    for (size_t i = 0; i < d->sets.size(); ++i) {
      TitleSet& t = d->sets[i];
      if (v == t.menu) add(&menus[i]), t.menu_video_bytes = scan.video_bytes;
      if (std::find(t.titles.begin(), t.titles.end(), v) != t.titles.end()) {
        // The files of a title set are cut by size, so only the first begins with a NAV pack.
        if (!scan.packs || (v == t.titles[0] && !scan.nav_first)) {
          *error = v + " is not a VOB of DVD packs with NAV packs";
          return false;
        }
        t.video_bytes += scan.video_bytes;
        if (!t.vobu_video.empty()) t.vobu_video.back().second += scan.lead_video;
        for (size_t k = 0; k < scan.nav_sectors.size(); ++k) {
          t.vobu_video.emplace_back(static_cast<uint32_t>(titles[i].sectors + scan.nav_sectors[k]),
                                    scan.nav_video[k]);
        }
        for (const auto& [key, bytes] : scan.stream_bytes) t.stream_bytes[key] += bytes;
        for (int64_t s : scan.vobu_starts) {
          t.vobu_starts.push_back(static_cast<int64_t>(titles[i].sectors) + s);
        }
        add(&titles[i]);
      }
    }
  }
  vmg.check = vmg.read ? check_vmg_ifo(vmg.bytes, vmg_layout) : IfoCheck{};
  vmg_bup.check = vmg_bup.read ? check_vmg_ifo(vmg_bup.bytes, vmg_layout) : IfoCheck{};
  const IfoCopy* vmg_taken = choose_ifo(vmg, vmg_bup, 0, "", error);
  if (vmg_taken == nullptr) return false;
  d->vmg = vmg_taken->bytes;
  if (vmg_title_sets(d->vmg) != sets) {
    *error = vmg.path + " and its BUP differ in the number of title sets";
    return false;
  }
  for (size_t i = 0; i < d->sets.size(); ++i) {
    TitleSet& t = d->sets[i];
    auto& [ifo, bup] = copies[i];
    for (IfoCopy* c : {&ifo, &bup}) {
      if (c->read) c->check = check_vts_ifo(c->bytes, menus[i], titles[i]);
    }
    std::string why;
    const std::string last = t.titles.empty() ? t.ifo : t.titles.back();
    const IfoCopy* taken = choose_ifo(ifo, bup, titles[i].sectors, last, &why);
    if (taken != nullptr) t.data = taken->bytes;
    if (taken == nullptr) {
      *error = "Cannot shrink title set " + std::to_string(t.number) + ": " + why;
      return false;
    }
    // Said once the title sets to shrink are known (--main-feature keeps one).
    if (!vts_ifo_supported(t.data, &why)) {
      t.unsupported = "Cannot shrink title set " + std::to_string(t.number) + ": " + why;
    }
    // Where the NAV packs and the IFO say VOBUs begin: a damaged pack there held a NAV pack.
    t.vobu_starts.insert(t.vobu_starts.end(), taken->check.vobu_admap.begin(),
                         taken->check.vobu_admap.end());
    std::sort(t.vobu_starts.begin(), t.vobu_starts.end());
    t.vobu_starts.erase(std::unique(t.vobu_starts.begin(), t.vobu_starts.end()),
                        t.vobu_starts.end());
  }
  DIR* dir = ::opendir(d->dir.c_str());
  if (dir != nullptr) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') d->bytes += file_size(d->dir + "/" + e->d_name);
    }
    ::closedir(dir);
  }
  for (TitleSet& t : d->sets) {
    for (const std::string& v : t.titles) t.title_bytes += file_size(v);
    d->title_bytes += t.title_bytes;
    t.in_bytes = t.data.size() * 2 + (t.menu.empty() ? 0 : file_size(t.menu)) + t.title_bytes;
    d->video_bytes += t.video_bytes;
  }
  return true;
}

// --main-feature: the disc becomes its main title alone (dvd/main_title.h), one title set whose
// IFOs are made from the input's and whose title VOBs are read only where the title's cells lie;
// what -s and -n count is that. The title keeps its number on the input in d->titles (as
// --title-factor names it), in title set 1, and its cells their sectors of the stream read.
bool keep_main_title(Disc* d, std::string* error) {
  std::vector<std::vector<uint8_t>> ifos;
  for (const TitleSet& t : d->sets) ifos.push_back(t.data);
  MainTitle m;
  if (!find_main_title(d->vmg, ifos, &m, error)) return false;
  TitleSet t = d->sets[size_t(m.vts - 1)];
  std::vector<uint8_t> vts, vmg;
  if (!main_title_vts_ifo(t.data, m, &vts, &t.sectors, error) ||
      !main_title_vmg_ifo(d->vmg, m, &vmg, error)) {
    *error =
        "Cannot make a disc of the main title (title " + std::to_string(m.title) + "): " + *error;
    return false;
  }
  if (!count_streams(t.titles, t.sectors, &t.video_bytes, &t.stream_bytes, error)) return false;
  t.title_bytes = 0;
  for (const SectorRange& r : t.sectors) {
    t.title_bytes += (uint64_t(r.last) - r.first + 1) * kSectorSize;
  }
  t.vobu_starts.erase(std::remove_if(t.vobu_starts.begin(), t.vobu_starts.end(),
                                     [&t](int64_t s) { return !in_sectors(t.sectors, s); }),
                      t.vobu_starts.end());
  t.vobu_video.erase(
      std::remove_if(t.vobu_video.begin(), t.vobu_video.end(),
                     [&t](const auto& v) { return !in_sectors(t.sectors, v.first); }),
      t.vobu_video.end());
  std::string why;
  t.unsupported = vts_ifo_supported(vts, &why)
                      ? ""
                      : "Cannot shrink title " + std::to_string(m.title) + ": " + why;
  t.number = 1;
  t.data = vts;
  t.menu.clear();
  t.menu_video_bytes = 0;
  t.in_bytes = 2 * vts.size() + t.title_bytes;
  d->kept_title = main_title_name(m);
  std::vector<DvdTitle> kept;
  for (const DvdTitle& x : d->titles) {
    if (x.number == m.title) kept.push_back(x), kept.back().vts = 1, kept.back().vts_ttn = 1;
  }
  d->titles = kept;
  d->main_title = m.title;
  d->vmg = vmg;
  d->vmg_menu.clear();
  d->menu_video_bytes = 0;
  d->sets = {t};
  d->title_bytes = t.title_bytes;
  d->video_bytes = t.video_bytes;
  d->bytes = 2 * vmg.size() + t.in_bytes;
  return true;
}

// The streams of a title set that --audio and --subtitles leave out, said in a message. A list
// that names none of a title set's streams (a language it lacks) keeps them all, with a message.
void choose_streams(TitleSet* t, const StreamList& audio, const StreamList& subs, bool quiet) {
  const VtsStreams v = vts_streams(t->data);
  const std::string vts = "VTS_" + two_digits(t->number);
  const auto keep = [&](const StreamList& l, const std::vector<std::string>& langs,
                        const char* what) {
    const uint32_t all = langs.size() >= 32 ? 0xffffffffu : (1u << langs.size()) - 1;
    if (!l.given) return all;
    if (l.none) return 0u;
    uint32_t mask = 0;
    for (size_t n = 0; n < langs.size(); ++n) {
      const bool by_number =
          std::find(l.numbers.begin(), l.numbers.end(), int(n + 1)) != l.numbers.end();
      const bool by_lang =
          !langs[n].empty() && std::find(l.langs.begin(), l.langs.end(), langs[n]) != l.langs.end();
      if (by_number || by_lang) mask |= 1u << n;
    }
    if (mask == 0 && all != 0) {
      std::string have;
      for (size_t n = 0; n < langs.size(); ++n) {
        have += (n ? ", " : "") + std::to_string(n + 1) + (langs[n].empty() ? "" : " " + langs[n]);
      }
      std::fprintf(stderr,
                   "[qvshrink] %s: the list names none of its %s streams (%s): all are kept\n",
                   vts.c_str(), what, have.c_str());
      return all;
    }
    return mask;
  };
  const uint32_t audio_all = (1u << v.audio_lang.size()) - 1;
  const uint32_t subp_all = v.subp_lang.size() >= 32 ? 0xffffffffu : (1u << v.subp_lang.size()) - 1;
  t->drop_audio = uint8_t(audio_all & ~keep(audio, v.audio_lang, "audio"));
  t->drop_subp = subp_all & ~keep(subs, v.subp_lang, "subpicture");
  // A stream of the VOBs goes where no kept stream of any PGC maps to it; an audio stream's
  // number is one per format (AC-3 0x80+k and MPEG 0xc0+k may both be stream k).
  std::set<uint16_t> kept, gone;
  for (size_t n = 0; n < v.audio_phys.size(); ++n) {
    std::set<uint16_t>& to = (t->drop_audio >> n) & 1 ? gone : kept;
    for (int k = 0; k < 8; ++k) {
      if (!((v.audio_phys[n] >> k) & 1)) continue;
      switch (v.audio_format[n]) {
        case 0:
          to.insert(uint16_t(0x100 | (0x80 + k)));
          break;
        case 2:
        case 3:
          to.insert(uint16_t(0xc0 + k)), to.insert(uint16_t(0xd0 + k));
          break;
        case 4:
          to.insert(uint16_t(0x100 | (0xa0 + k)));
          break;
        case 5:
          to.insert(uint16_t(0x100 | (0x90 + k)));
          break;
        case 6:
          to.insert(uint16_t(0x100 | (0x88 + k)));
          break;
        default:
          break;
      }
    }
  }
  for (size_t n = 0; n < v.subp_phys.size(); ++n) {
    std::set<uint16_t>& to = (t->drop_subp >> n) & 1 ? gone : kept;
    for (int k = 0; k < 32; ++k) {
      if ((v.subp_phys[n] >> k) & 1) to.insert(uint16_t(0x100 | (0x20 + k)));
    }
  }
  t->drop_streams.clear();
  for (uint16_t id : gone) {
    if (!kept.count(id)) t->drop_streams.insert(id);
  }
  // "none" leaves out every stream of the kind, also one the IFO maps no stream to.
  for (int k = 0; audio.none && k < 8; ++k) {
    for (int id : {0x180 + k, 0x188 + k, 0x190 + k, 0x1a0 + k, 0xc0 + k, 0xd0 + k}) {
      t->drop_streams.insert(uint16_t(id));
    }
  }
  for (int k = 0; subs.none && k < 32; ++k) t->drop_streams.insert(uint16_t(0x120 + k));
  t->dropped_bytes = 0;
  for (uint16_t id : t->drop_streams) {
    const auto it = t->stream_bytes.find(id);
    if (it != t->stream_bytes.end()) t->dropped_bytes += it->second;
  }
  if (quiet || (t->drop_audio == 0 && t->drop_subp == 0)) return;
  std::string said;
  const auto list = [&](uint32_t mask, const std::vector<std::string>& langs, const char* what) {
    std::string s;
    for (size_t n = 0; n < langs.size(); ++n) {
      if ((mask >> n) & 1) {
        s += (s.empty() ? "" : ", ") + std::to_string(n + 1) +
             (langs[n].empty() ? "" : " (" + langs[n] + ")");
      }
    }
    if (!s.empty()) said += (said.empty() ? "" : "; ") + std::string(what) + " " + s;
  };
  list(t->drop_audio, v.audio_lang, "audio");
  list(t->drop_subp, v.subp_lang, "subpictures");
  std::fprintf(stderr, "[qvshrink] %s: left out: %s\n", vts.c_str(), said.c_str());
}

struct SetResult {
  DvdPassResult pass;
  DvdPassResult menu;  // of its menu VOB, with --menus
  uint64_t out_bytes = 0;
};

// Where a pass put the VOBUs of its input.
VobsMap map_of(const DvdPassResult& r) {
  VobsMap map;
  for (const VobuPlace& v : r.vobus) {
    map.in_start.push_back(v.in_sector);
    map.out_start.push_back(v.out_sector);
  }
  map.in_sectors = static_cast<uint32_t>(r.in_sectors);
  map.out_sectors = static_cast<uint32_t>(r.out_sectors);
  return map;
}

// A menu VOB at the --menus factor into the file `to`, as the title VOBs are shrunk (the NAV
// packs' buttons and commands kept, their addresses rewritten); its IFO is patched by the caller
// (dvd/menu_ifo.h).
bool shrink_menu(OutputTree& made, const std::string& from, const std::string& to, float factor,
                 bool quality, DvdPassResult* r, std::string* error) {
  DvdPassSettings ps;
  ps.inputs = {from};
  ps.factor = factor;
  ps.quality = quality;
  ps.strict = true;
  SectorSink sink([&made, &to](int) { return made.create(to); }, kMaxVobSectors);
  if (!run_dvd_pass(ps, &sink, r, error)) {
    *error = from + ": " + *error;
    return false;
  }
  return true;
}

// One attempt at the whole disc into out (the new VIDEO_TS).
bool write_disc(const Disc& d, const std::string& out, float factor, bool quality,
                Progress* progress, OutputTree& made, std::vector<SetResult>* results,
                DvdPassResult* vmg_menu, uint64_t* total, std::string* error) {
  results->assign(d.sets.size(), SetResult{});
  int64_t base = 0;
  std::vector<uint32_t> vts_sectors(d.sets.size() + 1, 0);
  for (size_t i = 0; i < d.sets.size(); ++i) {
    const TitleSet& t = d.sets[i];
    const std::string name = out + "/VTS_" + two_digits(t.number) + "_";
    std::vector<uint8_t> ifo = t.data;
    SetResult& r = (*results)[i];
    if (!t.titles.empty()) {
      DvdPassSettings ps;
      ps.inputs = t.titles;
      ps.factor = factor;
      ps.quality = quality;
      ps.progress = progress;
      ps.progress_base = base;
      ps.strict = true;
      ps.vobu_starts = t.vobu_starts;
      ps.drop_streams = t.drop_streams;
      ps.sectors = t.sectors;
      if (t.plan.active()) {
        ps.rule = [&t, factor](uint32_t sector) { return t.plan.rule(sector, factor); };
      }
      SectorSink sink(
          [&made, &name](int part) {
            return made.create(name + std::to_string(part + 1) + ".VOB");
          },
          kMaxVobSectors);
      if (!run_dvd_pass(ps, &sink, &r.pass, error)) {
        *error = "Title set " + std::to_string(t.number) + ": " + *error;
        return false;
      }
      base += static_cast<int64_t>(t.title_bytes);
    }
    // An empty menu VOB (no VOBU to shrink) is copied as it is.
    const bool menu = !t.menu.empty(), shrunk = menu && d.menus > 0 && file_size(t.menu) > 0;
    if (shrunk && (!shrink_menu(made, t.menu, name + "0.VOB", d.menus, quality, &r.menu, error) ||
                   !patch_vts_menu(&ifo, map_of(r.menu), error))) {
      *error = "Title set " + std::to_string(t.number) + ": " + *error;
      return false;
    }
    if (!patch_vts_ifo(&ifo, map_of(r.pass), error)) {
      *error = "Title set " + std::to_string(t.number) + ": " + *error;
      return false;
    }
    disable_vts_streams(&ifo, t.drop_audio, t.drop_subp);
    if (!write_file(made, name + "0.IFO", ifo, error) ||
        !write_file(made, name + "0.BUP", ifo, error)) {
      return false;
    }
    if (menu && !shrunk && !copy_file(made, t.menu, name + "0.VOB", error)) return false;
    const uint64_t menu_bytes = shrunk ? r.menu.out_sectors * kSectorSize
                                : menu ? file_size(t.menu)
                                       : 0;
    r.out_bytes = 2 * ifo.size() + r.pass.out_sectors * kSectorSize + menu_bytes;
    vts_sectors[i + 1] = static_cast<uint32_t>(r.out_bytes / kSectorSize);
  }
  // VIDEO_TS.IFO: title sets follow the VMG on the disc, in order.
  std::vector<uint8_t> vmg = d.vmg;
  const std::string& menu = d.vmg_menu;
  *vmg_menu = DvdPassResult{};
  const bool shrunk = !menu.empty() && d.menus > 0 && file_size(menu) > 0;
  if (shrunk &&
      (!shrink_menu(made, menu, out + "/VIDEO_TS.VOB", d.menus, quality, vmg_menu, error) ||
       !patch_vmg_menu(&vmg, map_of(*vmg_menu), error))) {
    return false;
  }
  const uint64_t menu_bytes = shrunk         ? vmg_menu->out_sectors * kSectorSize
                              : menu.empty() ? 0
                                             : file_size(menu);
  const uint64_t vmg_sectors = (2 * vmg.size() + menu_bytes) / kSectorSize;
  std::vector<uint32_t> start(d.sets.size() + 1, 0);
  uint64_t at = vmg_sectors;
  for (size_t n = 1; n <= d.sets.size(); ++n) {
    start[n] = static_cast<uint32_t>(at);
    at += vts_sectors[n];
  }
  if (!patch_vmg_ifo(&vmg, start, static_cast<uint32_t>(vmg_sectors - 1), error)) return false;
  if (!write_file(made, out + "/VIDEO_TS.IFO", vmg, error) ||
      !write_file(made, out + "/VIDEO_TS.BUP", vmg, error)) {
    return false;
  }
  if (!menu.empty() && !shrunk && !copy_file(made, menu, out + "/VIDEO_TS.VOB", error)) {
    return false;
  }
  *total = at * kSectorSize;
  return true;
}

// The disc as it is into out (the new VIDEO_TS), for a target it already meets: every file byte
// for byte under its name in upper case, each IFO and its BUP as the copy read_disc took.
bool copy_disc(const Disc& d, const std::string& out, OutputTree& made, uint64_t* total,
               std::string* error) {
  *total = 0;
  const auto data = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
    *total += bytes.size();
    return write_file(made, out + "/" + name, bytes, error);
  };
  const auto file = [&](const std::string& from, const std::string& name) {
    *total += file_size(from);
    return copy_file(made, from, out + "/" + name, error);
  };
  if (!data("VIDEO_TS.IFO", d.vmg) || !data("VIDEO_TS.BUP", d.vmg)) return false;
  if (exists(d.file("VIDEO_TS.VOB")) && !file(d.file("VIDEO_TS.VOB"), "VIDEO_TS.VOB")) {
    return false;
  }
  for (const TitleSet& t : d.sets) {
    const std::string base = "VTS_" + two_digits(t.number) + "_";
    if (!data(base + "0.IFO", t.data) || !data(base + "0.BUP", t.data)) return false;
    if (!t.menu.empty() && !file(t.menu, base + "0.VOB")) return false;
    for (size_t k = 0; k < t.titles.size(); ++k) {
      if (!file(t.titles[k], base + std::to_string(k + 1) + ".VOB")) return false;
    }
  }
  return true;
}

// Whether --title-factor, --extras or --still reach any VOBU of the disc.
bool titles_planned(const Disc& d) {
  return std::any_of(d.sets.begin(), d.sets.end(),
                     [](const TitleSet& t) { return t.plan.active(); });
}

// The factor that should bring the disc to `target`: the title VOBs' video gets what the rest
// (menus, IFOs, NAV packs, the audio and subpictures kept, copied as they are, and the video of
// titles with factors of their own at those factors, the menus' at theirs) leaves, less a margin
// for the rate control; 0 where the rest alone exceeds the target, 1 where no video is left to the
// search.
// The bytes that -s cannot change: all but the title video the run's factor reaches, with the
// video of titles and menus with factors of their own counted at those; the video it reaches in
// *video_in.
double fixed_bytes(const Disc& d, double* video_in) {
  double own = 0;
  *video_in = double(d.video_bytes);
  if (titles_planned(d)) {
    uint64_t base = 0;
    for (const TitleSet& t : d.sets) split_video(t.plan, t.vobu_video, &base, &own);
    *video_in = double(base);
  }
  if (d.menus > 0) {
    double menu_video = double(d.menu_video_bytes);
    for (const TitleSet& t : d.sets) menu_video += double(t.menu_video_bytes);
    own -= menu_video - menu_video / double(d.menus);
  }
  return double(d.bytes) - double(d.video_bytes) - double(d.dropped_bytes) + own;
}

// What a target below fixed_bytes is below, for the message ("the video" named as `video`).
std::string fixed_part(const Disc& d, const char* video) {
  double video_in = 0;
  const uint64_t fixed = uint64_t(fixed_bytes(d, &video_in));
  if (!titles_planned(d) && d.menus == 0) {
    return std::to_string(fixed) + " bytes of everything but " + video;
  }
  return "about " + std::to_string(fixed) +
         " bytes of everything but the title video that -s steers, the titles and menus with "
         "factors of their own at those";
}

float factor_for(const Disc& d, uint64_t target) {
  double video_in = 0;
  const double fixed = fixed_bytes(d, &video_in);
  if (double(target) <= fixed) return 0;
  if (video_in == 0) return 1.0f;
  const double video = double(target) - fixed - 0.005 * double(target);
  return video > 0 ? float(std::clamp(video_in / video, 1.0, 900.0)) : 900.0f;
}

// The largest factor a title or the menus ask for, 0 for none.
float largest_title_factor(const Disc& d, const TitleChoice& c) {
  float f = c.menus;
  for (const DvdTitle& t : d.titles) f = std::max(f, title_factor(c, t.number, d.main_title));
  return f;
}

// Bytes of title VOBs a pass reads a second, by mode: measured on a 379 MB dvdauthor folder of
// 6 Mbit/s noisy test pictures with AC-3 from page cache on the 15-core build host (default mode
// 0.8 s at factor 1.14, 1.9 s at 1.5; quality mode 19.5 s, one thread). With -s the estimate
// usually fits at once (one pass; two where the default mode's size falls short of the factor).
constexpr double kDefaultRate = 200e6;
constexpr double kQualityRate = 19e6;

// The h:mm:ss of a title's length, as lsdvd shows it.
std::string clock_of(double seconds) {
  const long s = long(seconds);
  char b[32];
  std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return b;
}

// -n: a line per title with the factor it gets (`base`: the run's).
void title_rows(const Disc& d, const TitleChoice& c, float base) {
  for (const DvdTitle& t : d.titles) {
    const float own = title_factor(c, t.number, d.main_title);
    std::printf("  Title %d: VTS_%s, %s, %d chapter%s%s: factor %.3f%s%s\n", t.number,
                two_digits(t.vts).c_str(), clock_of(t.seconds).c_str(), t.chapters,
                t.chapters == 1 ? "" : "s", t.number == d.main_title ? ", the main title" : "",
                double(own > 0 ? own : base), own > 0 ? " (its own)" : "",
                c.still.count(t.number) ? ", one still picture per VOBU" : "");
  }
}

// -n: what a run would do, from the IFOs and the VOBs' packs read by read_disc.
void dry_run(const Disc& d, const FolderOptions& o) {
  const std::string name = o.shown_input.empty() ? o.input : o.shown_input;
  std::printf("Dry run of %s (nothing is written):\n", name.c_str());
  const auto row = [](const std::string& what, uint64_t bytes, uint64_t video) {
    std::printf("  %-16s %13" PRIu64 " bytes: video %13" PRIu64 ", other %12" PRIu64 "\n",
                what.c_str(), bytes, video, bytes - std::min(bytes, video));
  };
  if (!d.kept_title.empty()) {
    std::printf("  Main title: %s; the other titles and the menus are left out.\n",
                d.kept_title.c_str());
  }
  row("VIDEO_TS (menus)", 2 * d.vmg.size() + (d.vmg_menu.empty() ? 0 : file_size(d.vmg_menu)),
      d.menu_video_bytes);
  for (const TitleSet& t : d.sets) {
    const std::string vts = "VTS_" + two_digits(t.number);
    row(vts + " menus", 2 * t.data.size() + (t.menu.empty() ? 0 : file_size(t.menu)),
        t.menu_video_bytes);
    row(vts + " titles", t.title_bytes, t.video_bytes);
    if (t.dropped_bytes > 0) {
      std::printf("  %-16s %13" PRIu64 " bytes of the audio and subpictures left out\n", "",
                  t.dropped_bytes);
    }
  }
  uint64_t menu_video = d.menu_video_bytes;
  for (const TitleSet& t : d.sets) menu_video += t.menu_video_bytes;
  row("disc", d.bytes, d.video_bytes + menu_video);
  if (d.menus > 0) {
    std::printf(
        "  The title and menu VOBs' video is requantised, the menus' at factor %.3f; IFOs and "
        "the other streams kept are copied as they are.\n",
        double(d.menus));
  } else {
    std::printf(
        "  The title VOBs' video is requantised; menus, IFOs and the other streams kept are "
        "copied as they are.\n");
  }
  float factor = o.factor;
  if (o.target != 0) {
    if (d.bytes <= o.target && !rewritten(o)) {
      std::printf("  Target %" PRIu64
                  " bytes: the disc already fits; the output would be a copy"
                  ".\n",
                  o.target);
      return;
    }
    factor = factor_for(d, o.target);
    if (factor == 0) {
      std::printf("  Target %" PRIu64 " bytes: cannot be reached, the %s exceed it.\n", o.target,
                  fixed_part(d, "the title video").c_str());
      return;
    }
    uint64_t video = d.video_bytes;
    if (titles_planned(d)) {
      double own = 0;
      video = 0;
      for (const TitleSet& t : d.sets) split_video(t.plan, t.vobu_video, &video, &own);
    }
    std::printf("  Target %" PRIu64 " bytes: factor %.3f on the title video of %s (%" PRIu64
                " -> about %" PRIu64 " bytes).\n",
                o.target, double(factor),
                titles_planned(d) ? "the titles without a factor of their own" : "every title set",
                video, uint64_t(double(video) / double(factor)));
  } else {
    std::printf("  Factor %.3f on the title video of every title set.\n", double(factor));
  }
  const bool quality =
      o.quality ||
      (o.target != 0 && std::max(factor, largest_title_factor(d, o.titles)) > kDefaultReach);
  if (o.quality) {
    std::printf("  Mode: the quality mode (-Q).\n");
  } else if (quality) {
    std::printf(
        "  Mode: the quality mode, as the default requantiser reaches only factor %.2f."
        "\n",
        double(kDefaultReach));
  } else {
    std::printf("  Mode: the default requantiser.\n");
  }
  title_rows(d, o.titles, factor);
  const double rate = quality ? kQualityRate : kDefaultRate;
  const double pass_s = double(d.title_bytes) / rate;
  if (o.target == 0) {
    std::printf("  Time: about %.0f s (one pass at %.0f MB/s of title VOBs).\n", pass_s,
                rate / 1e6);
  } else {
    std::printf(
        "  Time: about %.0f to %.0f s (one or two passes at %.0f MB/s of title VOBs; at "
        "most six).\n",
        pass_s, 2 * pass_s, rate / 1e6);
  }
}

}  // namespace

bool rewritten(const FolderOptions& o) {
  return o.audio.given || o.subtitles.given || o.main_feature || o.titles.any();
}

std::string parent_of(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

bool output_inside(const std::string& input, const std::string& output) {
  char* in = ::realpath(input.c_str(), nullptr);
  char* at = ::realpath(parent_of(output).c_str(), nullptr);
  const std::string a = in != nullptr ? std::string(in) + "/" : "";
  const std::string b = at != nullptr ? std::string(at) + "/" : "";
  std::free(in);
  std::free(at);
  return !a.empty() && !b.empty() && b.compare(0, a.size(), a) == 0;
}

bool parse_stream_list(const std::string& text, int max, StreamList* list) {
  *list = StreamList{};
  list->given = true;
  if (text == "none") {
    list->none = true;
    return true;
  }
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string w = text.substr(at, end - at);
    if (w.size() == 2 && std::islower(static_cast<unsigned char>(w[0])) &&
        std::islower(static_cast<unsigned char>(w[1]))) {
      list->langs.push_back(w);
    } else if (!w.empty() && w.size() <= 2 &&
               std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               std::stoi(w) >= 1 && std::stoi(w) <= max) {
      list->numbers.push_back(std::stoi(w));
    } else {
      return false;
    }
    at = end + 1;
  }
  return true;
}

bool parse_disc_size(const char* name, uint64_t* size) {
  const std::string n = name;
  if (n == "dvd5") *size = 4700372992;
  if (n == "dvd9") *size = 8543666176;
  return n == "dvd5" || n == "dvd9";
}

bool is_folder(const std::string& input) {
  struct stat st;
  return ::stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool output_is_free(const std::string& output, bool* empty, std::string* error) {
  *empty = false;
  struct stat st;
  if (::lstat(output.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::opendir(output.c_str());
    *empty = dir != nullptr;
    while (*empty && dir != nullptr) {
      const dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) *empty = false;
    }
    if (dir != nullptr) ::closedir(dir);
  }
  if (!*empty) *error = "Output " + output + " exists (folder mode writes a new folder)";
  return *empty;
}

int rename_output(const std::string& made, const std::string& output, bool empty) {
  // Nothing that took the output's name during the run (another run with the same -o) is
  // replaced: a free name must still be free, and an empty folder still empty (rename() replaces
  // only an empty folder).
  const int err =
      !empty ? rename_new(made, output) : (::rename(made.c_str(), output.c_str()) == 0 ? 0 : errno);
  if (err == EEXIST || err == ENOTEMPTY || (empty && err == ENOTDIR)) {
    return fail("Output " + output +
                (empty ? " is no longer an empty folder" : " appeared during the run") +
                " and is not replaced");
  }
  if (err != 0) {
    return fail("Cannot rename " + made + " to " + output + ": " + std::strerror(err));
  }
  return 0;
}

namespace {

// A title that --title-factor or --still names and the disc lacks: a usage error (2), said.
int check_title_numbers(const TitleChoice& c, size_t titles) {
  int named = 0;
  const char* option = "";
  for (const auto& [n, f] : c.factor) {
    if (size_t(n) > titles && named == 0) named = n, option = "--title-factor";
  }
  for (int n : c.still) {
    if (size_t(n) > titles && named == 0) named = n, option = "--still";
  }
  if (named == 0) return 0;
  std::fprintf(stderr,
               "[qvshrink] %s names title %d, and the disc has %zu title%s (qvshrink -h "
               "shows the usage)\n",
               option, named, titles, titles == 1 ? "" : "s");
  return 2;
}

// With --main-feature: a title that --title-factor names and the disc of the main title (number
// `kept` on the input) leaves out, a usage error (2), said.
int check_kept_title(const TitleChoice& c, int kept) {
  for (const auto& [n, f] : c.factor) {
    if (n == kept) continue;
    std::fprintf(stderr,
                 "[qvshrink] --title-factor names title %d, which --main-feature leaves out (it "
                 "keeps title %d) (qvshrink -h shows the usage)\n",
                 n, kept);
    return 2;
  }
  return 0;
}

}  // namespace

int shrink_folder(const FolderOptions& o) {
  std::string error;
  // An image's files are named by their place in it in every message of the run.
  struct Names {
    InputNames before = g_input_names;
    ~Names() { g_input_names = before; }
  } names;
  g_input_names = o.shown_input.empty() ? InputNames{} : InputNames{o.input, o.shown_input};
  // Written there, the output would become part of the disc it is made from.
  if (o.work.empty() && !o.dry_run && output_inside(o.input, o.output)) {
    return fail("Output " + o.output + " is inside the input folder " + o.input +
                ": give a folder outside it");
  }
  Disc d;
  if (!read_disc(o.input, &d, &error)) return fail(error);
  // Titles are numbered as on the input, with --main-feature too.
  std::vector<std::vector<uint8_t>> ifos;
  for (const TitleSet& t : d.sets) ifos.push_back(t.data);
  d.titles = read_titles(d.vmg, ifos);
  // One main title for --extras and --main-feature: the one --main-feature keeps.
  MainTitle m;
  std::string why;
  d.main_title = find_main_title(d.vmg, ifos, &m, &why) ? m.title : main_title(d.titles);
  if (const int r = check_title_numbers(o.titles, d.titles.size())) return r;
  if (o.main_feature) {
    if (!keep_main_title(&d, &error)) return fail(error);
    if (const int r = check_kept_title(o.titles, d.main_title)) return r;
    if (!o.quiet && !o.dry_run) {
      std::fprintf(stderr,
                   "[qvshrink] Main title: %s; the other titles and the menus are left out\n",
                   d.kept_title.c_str());
    }
  }
  for (TitleSet& t : d.sets) {
    if (!t.unsupported.empty()) return fail(t.unsupported);
    choose_streams(&t, o.audio, o.subtitles, o.quiet || o.dry_run);
    d.dropped_bytes += t.dropped_bytes;
  }
  for (TitleSet& t : d.sets) t.plan = TitlePlan(d.titles, t.number, o.titles);
  d.menus = o.titles.menus;
  if (o.dry_run) {
    dry_run(d, o);
    return 0;
  }

  // The output folder is made under a temporary name beside it and renamed when complete; an
  // empty folder of the output's name is replaced, anything else refused.
  bool empty = false;
  std::string tmpl = o.work;
  if (o.work.empty()) {
    if (!output_is_free(o.output, &empty, &error)) return fail(error);
    tmpl = parent_of(o.output) + "/.qvshrink-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return fail("Cannot create a folder beside " + o.output + ": " + std::strerror(errno));
    }
  }
  OutputTree made(tmpl, o.work.empty());
  if (o.work.empty()) {
    made.adopt_dir(tmpl);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(tmpl.c_str(), 0777 & ~mask);  // mkdtemp's 0700 is not what a new folder gets
  }
  const std::string out = tmpl + "/VIDEO_TS";
  if (!made.dir(out, &error)) return fail(error);
  if (d.audio_ts && !made.dir(tmpl + "/AUDIO_TS", &error)) return fail(error);

  float factor = o.factor;
  if (o.target != 0) {
    factor = factor_for(d, o.target);
    if (factor == 0) {
      return fail("Target of " + std::to_string(o.target) + " bytes is below the " +
                  fixed_part(d, "the video"));
    }
  }
  // As for a single file: past the default requantiser's reach, the closed loop.
  const bool quality =
      o.quality ||
      (o.target != 0 && std::max(factor, largest_title_factor(d, o.titles)) > kDefaultReach);
  // Titles that all have factors of their own leave -s nothing to search: one pass, which fits
  // or not.
  const bool planned = titles_planned(d);
  uint64_t searched_video = d.video_bytes;
  if (planned) {
    double own = 0;
    searched_video = 0;
    for (const TitleSet& t : d.sets) split_video(t.plan, t.vobu_video, &searched_video, &own);
  }
  std::vector<SetResult> results;
  DvdPassResult vmg_menu;
  uint64_t total = 0;
  int passes = 0;
  // A target the disc already meets: the disc as it is.
  const bool copy = o.target != 0 && d.bytes <= o.target && !rewritten(o);
  Progress progress(!o.quiet && !copy);
  if (copy) {
    if (!copy_disc(d, out, made, &total, &error)) return fail(error);
  }
  // With -s: passes at factors from the estimate until one fits and fills at least 99 % of the
  // target, or the attempts are used up; the output is then the best pass that fitted.
  float fits = 0, too_small = 0;  // 0: none known
  for (int attempt = 1; !copy; ++attempt) {
    progress.begin_pass(attempt, o.target == 0 ? 1 : 3, static_cast<int64_t>(d.title_bytes));
    passes = attempt;
    if (!write_disc(d, out, factor, quality, &progress, made, &results, &vmg_menu, &total,
                    &error)) {
      progress.finish();
      return fail(error);
    }
    if (o.target == 0) break;
    const bool fit = total <= o.target;
    if (searched_video == 0 && !fit) {
      progress.finish();
      return fail("Target of " + std::to_string(o.target) +
                  " bytes cannot be reached with the titles' own factors: the folder has " +
                  std::to_string(total) + " bytes");
    }
    if (searched_video == 0) break;
    if (fit && (fits == 0 || factor < fits)) fits = factor;
    if (!fit) too_small = std::max(too_small, factor);
    if (fit && (total >= o.target / 100 * 99 || factor <= 1.0f)) break;
    if (!fit && factor >= 900.0f) {
      progress.finish();
      return fail("Target of " + std::to_string(o.target) +
                  " bytes cannot be reached: the folder has " + std::to_string(total) + " bytes");
    }
    if (attempt == kMaxAttempts) {
      if (fit) break;
      factor = fits;  // the best pass that fitted, once more
      made.clear_files();
      passes = attempt + 1;
      progress.begin_pass(attempt + 1, attempt + 1, static_cast<int64_t>(d.title_bytes));
      if (!write_disc(d, out, factor, quality, &progress, made, &results, &vmg_menu, &total,
                      &error)) {
        progress.finish();
        return fail(error);
      }
      break;
    }
    // The video scales with the factor less than in proportion, and far less at high factors:
    // the proportional step at first, then halving the bracket on a log scale.
    uint64_t video_out = 0;
    for (size_t i = 0; i < results.size(); ++i) {
      const DvdPassResult& r = results[i].pass;
      video_out += planned ? base_video_out(d.sets[i].plan, r) : r.bytes.video_out;
    }
    const double video =
        double(video_out) - (double(total) - double(o.target)) - 0.003 * double(o.target);
    double next = video > 0 ? double(factor) * double(video_out) / video : 900.0;
    if (fits > 0 && too_small > 0) {
      next = std::sqrt(double(fits) * double(too_small));
    } else if (fits == 0) {
      next = attempt == kMaxAttempts - 1 ? 900.0 : std::max(next, double(factor) * 1.5);
    }
    factor = static_cast<float>(std::clamp(next, 1.0, 900.0));
    made.clear_files();
  }
  progress.finish();
  if (o.work.empty()) {
    test_hold_before_rename();
    if (const int r = rename_output(tmpl, o.output, empty)) return r;
  }
  made.keep();
  if (copy) {
    // Said even with -q, as the file mode says it: no pass ran.
    std::fprintf(stderr,
                 "[qvshrink] %s already fits the target (%" PRIu64 " of %" PRIu64
                 " bytes): copied as it is\n",
                 (o.shown_input.empty() ? o.input : o.shown_input).c_str(), total, o.target);
    return 0;
  }
  if (!o.quiet) {
    uint64_t video_in = 0, video_out = 0;
    for (size_t i = 0; i < d.sets.size(); ++i) {
      const SetResult& r = results[i];
      video_in += r.pass.bytes.video_in;
      video_out += r.pass.bytes.video_out;
      char psnr[64] = "";
      if (quality && r.pass.bytes.psnr_y.frames > 0) {
        std::snprintf(psnr, sizeof psnr, ", Y PSNR %.2f dB", r.pass.bytes.psnr_y.average);
      }
      std::fprintf(stderr,
                   "[qvshrink] VTS_%s: %" PRIu64 " -> %" PRIu64 " bytes (video %" PRIu64
                   " -> %" PRIu64 ")%s\n",
                   two_digits(d.sets[i].number).c_str(), d.sets[i].in_bytes, r.out_bytes,
                   r.pass.bytes.video_in, r.pass.bytes.video_out, psnr);
      const std::map<int, double> title_db = title_psnr(d.sets[i].plan, r.pass);
      for (const auto& [n, b] : title_bytes(d.sets[i].plan, r.pass)) {
        const float own = title_factor(o.titles, n, d.main_title);
        char db[32] = "";
        if (quality && title_db.count(n)) {
          std::snprintf(db, sizeof db, ", Y PSNR %.2f dB", title_db.at(n));
        }
        std::fprintf(stderr,
                     "[qvshrink]   title %d%s: %" PRIu64 " -> %" PRIu64 " bytes (video %" PRIu64
                     " -> %" PRIu64 "), factor %.9g%s%s\n",
                     n, n == d.main_title ? " (main)" : "", b.in, b.out, b.video_in, b.video_out,
                     double(own > 0 ? own : factor),
                     o.titles.still.count(n) ? ", still pictures" : "", db);
      }
      if (r.pass.vobus_untimed > 0) {
        std::fprintf(stderr,
                     "[qvshrink] VTS_%s: %" PRIu64
                     " VOBUs keep the PTS/DTS of their first picture only\n",
                     two_digits(d.sets[i].number).c_str(), r.pass.vobus_untimed);
      }
    }
    if (d.menus > 0) {
      uint64_t in = vmg_menu.bytes.video_in, out = vmg_menu.bytes.video_out;
      for (const SetResult& r : results) in += r.menu.bytes.video_in, out += r.menu.bytes.video_out;
      std::fprintf(stderr,
                   "[qvshrink] menus: video %" PRIu64 " -> %" PRIu64 " bytes, factor %.9g\n", in,
                   out, double(d.menus));
    }
    // As the file mode's summary line, the passes counted every time (a folder with -s takes
    // several, and which the output is matters).
    std::fprintf(stderr,
                 "[qvshrink] %" PRIu64 " -> %" PRIu64 " bytes (video %" PRIu64 " -> %" PRIu64
                 "), ratio %.3f, %d pass%s, factor %.9g%s\n",
                 d.bytes, total, video_in, video_out,
                 total > 0 ? double(d.bytes) / double(total) : 0.0, passes, passes == 1 ? "" : "es",
                 double(factor), quality ? " (quality mode)" : "");
  }
  return 0;
}

}  // namespace qvslim
