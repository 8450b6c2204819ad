#include "dvd/vob_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <set>

#include "dvd/be.h"
#include "dvd/mpeg_pack.h"
#include "dvd/nav_pack.h"
#include "dvd/still_picture.h"
#include "dvd/vobu_video.h"
#include "run/progress.h"
#include "run/video_worker.h"

namespace qvslim {

namespace {

constexpr size_t kSinkBuffer = 256 * kSectorSize;
constexpr uint32_t kNoPack = 0xffffffff;
// Damaged packs named one by one in the messages; the rest are counted.
constexpr size_t kDamageNotes = 8;
// Sectors at the start of a file with a pack that does not read and no NAV pack, after which it is
// taken for no VOB (4 MiB).
constexpr int64_t kSearchPacks = 2048;

constexpr uint32_t kLeftOutPack = 0xfffffffe;

// The key of a pack's stream in DvdPassSettings::drop_streams and VobScan::stream_bytes.
uint16_t stream_key(const PackInfo& info) {
  return info.stream_id == kPrivateStream1 ? uint16_t(0x100 | info.substream) : info.stream_id;
}

// Whether a pack belongs to a stream the settings leave out.
bool dropped(const DvdPassSettings& p, const PackInfo& info) {
  if (p.drop_streams.empty() || info.stream_id == 0) return false;
  return p.drop_streams.count(stream_key(info)) > 0;
}

bool write_all(int fd, const uint8_t* p, size_t n, off_t at, std::string* error) {
  while (n > 0) {
    const ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      *error = std::string("Cannot write output: ") + std::strerror(w < 0 ? errno : EIO);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (at >= 0) at += w;
  }
  return true;
}

// Packs of one or more files read as one stream, or only the given sectors of it. A file that ends
// in the middle of a pack (an interrupted copy) loses the partial pack.
class PackReader {
 public:
  explicit PackReader(std::vector<std::string> names, std::vector<SectorRange> sectors = {})
      : names_(std::move(names)), sectors_(std::move(sectors)) {}
  ~PackReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // 1 with the next pack in p and its sector in the stream in *sector, 0 at the end, -1 with a
  // message.
  int next(uint8_t* p, uint64_t* sector, std::string* error) {
    for (;;) {
      uint64_t want = pos_;
      if (!sectors_.empty()) {
        while (range_ < sectors_.size() && want > sectors_[range_].last) ++range_;
        if (range_ == sectors_.size()) return 0;
        want = std::max<uint64_t>(want, sectors_[range_].first);
      }
      if (fd_ < 0) {
        if (index_ == names_.size()) return 0;
        fd_ = ::open(names_[index_].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
          *error = "Cannot open input " + names_[index_] + ": " + std::strerror(errno);
          return -1;
        }
        file_first_ = pos_;
      }
      if (want != pos_ && !skip_to(want, error)) return -1;
      if (fd_ < 0) continue;  // want lies in a later file
      size_t got = 0;
      while (got < kSectorSize) {
        const ssize_t r = ::read(fd_, p + got, kSectorSize - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
          *error = "Cannot read input " + names_[index_] + ": " + std::strerror(errno);
          return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      if (got == kSectorSize) {
        read_ += kSectorSize;
        *sector = pos_++;
        return 1;
      }
      partial_ += got;
      close_file();
    }
  }
  uint64_t read_bytes() const { return read_; }
  uint64_t partial_bytes() const { return partial_; }

 private:
  // Seeks to stream sector `want` in the open file, or closes it when it ends before.
  bool skip_to(uint64_t want, std::string* error) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      *error = "Cannot read input " + names_[index_] + ": " + std::strerror(errno);
      return false;
    }
    const uint64_t end = file_first_ + uint64_t(st.st_size) / kSectorSize;
    if (want >= end) {
      partial_ += uint64_t(st.st_size) % kSectorSize;
      pos_ = end;
      close_file();
      return true;
    }
    if (::lseek(fd_, static_cast<off_t>((want - file_first_) * kSectorSize), SEEK_SET) < 0) {
      *error = "Cannot read input " + names_[index_] + ": " + std::strerror(errno);
      return false;
    }
    pos_ = want;
    return true;
  }
  void close_file() {
    ::close(fd_);
    fd_ = -1;
    ++index_;
  }

  std::vector<std::string> names_;
  std::vector<SectorRange> sectors_;
  size_t index_ = 0, range_ = 0;
  int fd_ = -1;
  uint64_t pos_ = 0;         // stream sector of the next pack of the open file
  uint64_t file_first_ = 0;  // stream sector of the open file's first pack
  uint64_t read_ = 0;
  uint64_t partial_ = 0;
};

// A picture's timestamps as the input's PES header gave them.
struct PictureTs {
  uint8_t pts_dts_flags = 0;
  uint8_t ts[10] = {};
};

// The input's video packet with timestamps still waiting for its picture start.
struct TimedPacket {
  uint64_t begin, end;
  PictureTs ts;
};

// An input pack of a VOBU after its NAV pack: a video pack (its slot) or a copied one.
struct InPack {
  bool video;
  uint32_t index;   // into slots or into the copied bytes
  uint32_t offset;  // its sector from the VOBU's NAV pack (packs left out leave gaps)
};

struct Slot {
  uint8_t header[kPackHeaderSize];  // the input pack's header, with its SCR
  uint64_t es_begin;                // the video it carried
};

// A video PES payload of a VOBU that becomes a still, held until the VOBU's end shows what stays.
struct HeldPes {
  size_t slot;  // of the pack it came in
  size_t at;    // in InVobu::held_es
  VideoPes pes;
};

struct InVobu {
  uint64_t in_sector = 0;
  bool nav_lost = false;  // nav is a damaged pack where the NAV pack was: written as it is
  bool still = false;     // cut to its first picture (--still)
  std::vector<uint8_t> held_es;
  std::vector<HeldPes> held;
  uint64_t video_bytes = 0;  // of the input, a still's whole
  uint32_t read = 0;         // packs read, from its NAV pack to the next VOBU's
  std::vector<uint8_t> nav;
  std::vector<InPack> packs;
  std::vector<Slot> slots;
  std::vector<uint8_t> copied;  // 2048 bytes each
  uint64_t es_begin = 0, es_end = 0;
  uint8_t flags1 = 0x81;  // of the first video PES packet
};

class DvdPass {
 public:
  DvdPass(const DvdPassSettings& p, SectorSink* sink, DvdPassResult* r)
      : p_(p), sink_(sink), r_(r), reader_(p.inputs, p.sectors) {}
  bool run(std::string* error);

 private:
  bool read_pack(const uint8_t* pack, std::string* error);
  bool begin_vobu(const uint8_t* pack, bool nav_lost, std::string* error);
  void end_still(InVobu& v);
  bool start_worker(float factor, std::string* error);
  bool finish_worker(std::string* error);
  void push_video(const uint8_t* p, size_t n, const VideoPes& pes);
  bool drain(bool wait, std::string* error);
  bool emit(InVobu& v, const std::string& video, const std::vector<VideoWorker::Mark>& marks,
            std::string* error);
  bool patch_navs(std::string* error);
  // Whether a sector of the stream lies outside the sectors the settings read.
  bool unread(int64_t in_sector) const;
  int64_t vobu_out(int64_t in_sector) const;
  int64_t pack_out(int64_t in_sector) const;

  const DvdPassSettings& p_;
  SectorSink* sink_;
  DvdPassResult* r_;
  PackReader reader_;
  // The requantiser of the VOBUs since the last change of factor, which began at es_in_ and
  // es_out_ of worker_in_ and worker_out_; what the finished ones measured.
  std::unique_ptr<VideoWorker> worker_;
  float worker_factor_ = 0;
  uint64_t worker_in_ = 0, worker_out_ = 0;
  ClosedLoop::Psnr psnr_;
  std::vector<PictureStat> stats_;
  std::vector<uint32_t> stat_vobus_;   // per entry of stats_
  std::vector<uint64_t> vobu_es_end_;  // es_end of each VOBU written
  uint64_t sector_ = 0;                // of the pack being read, in the stream
  uint64_t end_ = 0;                   // one past the last pack read
  std::unique_ptr<InVobu> cur_;
  std::deque<std::unique_ptr<InVobu>> pending_;
  std::vector<VideoWorker::Mark> marks_;  // passed by take() for the head of pending_
  // The input's picture start codes and timestamps.
  uint64_t es_in_ = 0;
  uint32_t window_ = 0xffffffff;
  std::deque<TimedPacket> timed_;
  std::deque<PictureTs> pictures_;  // of pictures not yet written
  // Output side.
  uint64_t es_out_ = 0;
  std::vector<uint8_t> navs_;        // the input's NAV packs, 2048 bytes each, in VOBU order
  std::vector<bool> nav_lost_;       // per VOBU: its NAV pack was damaged, and is not rewritten
  std::vector<uint32_t> ref_ea_;     // three per VOBU
  std::vector<uint32_t> vobu_size_;  // sectors per VOBU
  std::vector<uint32_t> pack_map_;   // input sector -> output sector of copied packs
  uint32_t lbn_base_ = 0;
  bool have_lbn_ = false;
  // Sectors where the NAV packs read so far say a VOBU begins (named_vobu_starts), beside those of
  // the settings: a damaged pack there held a NAV pack.
  std::set<int64_t> vobu_starts_;
};

bool DvdPass::start_worker(float factor, std::string* error) {
  worker_ = std::make_unique<VideoWorker>();
  worker_factor_ = factor;
  worker_in_ = es_in_;
  worker_out_ = es_out_;
  if (!worker_->start(factor, 1, p_.quality)) {
    *error = "Cannot allocate the stream buffers";
    return false;
  }
  return true;
}

// Ends the worker's input, writes its VOBUs and keeps what it measured.
bool DvdPass::finish_worker(std::string* error) {
  worker_->end_input();
  const bool ok = drain(true, error);
  worker_->stop();
  const ClosedLoop::Psnr q = worker_->psnr_y();
  if (q.frames > 0) {
    const double n = double(psnr_.frames), m = double(q.frames);
    psnr_.average = psnr_.frames == 0 ? q.average : (psnr_.average * n + q.average * m) / (n + m);
    psnr_.worst = psnr_.frames == 0 ? q.worst : std::min(psnr_.worst, q.worst);
    psnr_.frames += q.frames;
  }
  // A picture's bytes run from its first slice to the next one's, the last one's to the end of
  // the worker's input: counted back from there, each first slice finds its VOBU.
  const std::vector<PictureStat> stats = worker_->picture_stats();
  uint64_t at = worker_in_ + worker_->bytes_in();
  std::vector<uint32_t> vobus(stats.size());
  for (size_t k = stats.size(); k-- > 0;) {
    at -= std::min(at, stats[k].in_bytes);
    const auto it = std::upper_bound(vobu_es_end_.begin(), vobu_es_end_.end(), at);
    vobus[k] = static_cast<uint32_t>(
        std::min<size_t>(size_t(it - vobu_es_end_.begin()), vobu_es_end_.size() - 1));
  }
  const uint64_t first = stats_.size();
  for (size_t k = 0; k < stats.size(); ++k) {
    stats_.push_back(stats[k]);
    stats_.back().number += first;
    stat_vobus_.push_back(vobus[k]);
  }
  return ok;
}

bool DvdPass::run(std::string* error) {
  uint8_t pack[kSectorSize];
  int got;
  bool ok = true;
  while (ok && (got = reader_.next(pack, &sector_, error)) == 1) {
    ok = read_pack(pack, error) && drain(false, error);
    if (cur_ != nullptr) ++cur_->read;
    end_ = sector_ + 1;
    if (p_.progress != nullptr) {
      p_.progress->update(p_.progress_base + static_cast<int64_t>(reader_.read_bytes()),
                          r_->bytes.video_in, r_->bytes.video_out);
    }
  }
  if (ok && got < 0) ok = false;
  if (ok && cur_ == nullptr) {
    *error = "No NAV pack in the input";
    ok = false;
  }
  if (ok) {
    end_still(*cur_);
    cur_->es_end = es_in_;
    pending_.push_back(std::move(cur_));
  }
  if (worker_ != nullptr && ok) {
    ok = finish_worker(error);
  } else if (worker_ != nullptr) {
    worker_->stop();
  }
  if (ok) ok = patch_navs(error) && sink_->flush(error);
  if (!ok) return false;
  r_->in_sectors = end_;
  r_->out_sectors = sink_->sectors();
  r_->bytes.in_bytes = reader_.read_bytes();
  r_->bytes.out_bytes = sink_->sectors() * kSectorSize;
  r_->bytes.psnr_y = psnr_;
  r_->bytes.pictures = std::move(stats_);
  r_->picture_vobus = std::move(stat_vobus_);
  return true;
}

bool DvdPass::begin_vobu(const uint8_t* pack, bool nav_lost, std::string* error) {
  if (cur_ != nullptr) {
    end_still(*cur_);
    cur_->es_end = es_in_;
    pending_.push_back(std::move(cur_));
  }
  const VobuRule rule = p_.rule ? p_.rule(static_cast<uint32_t>(sector_)) : VobuRule{};
  const float factor = rule.factor > 0 ? rule.factor : p_.factor;
  // A VOBU begins with a sequence header, so a new requantiser can take over there; the rate
  // control of the old one would otherwise carry its balance over into the next title.
  if (worker_ == nullptr || factor != worker_factor_) {
    if (worker_ != nullptr && !finish_worker(error)) return false;
    if (!start_worker(factor, error)) return false;
  }
  cur_ = std::make_unique<InVobu>();
  cur_->in_sector = sector_;
  cur_->nav_lost = nav_lost;
  cur_->still = rule.still && !nav_lost;
  cur_->nav.assign(pack, pack + kSectorSize);
  cur_->es_begin = es_in_;
  return true;
}

// A still's video goes to the requantiser now that the VOBU is complete: the part cut_to_still
// keeps, with a sequence_end_code, each video pack's slot starting where its kept bytes do. PCI
// vobu_se_e_ptm then says the sequence ends with the VOBU.
void DvdPass::end_still(InVobu& v) {
  if (!v.still) return;
  const size_t keep = cut_to_still(v.held_es.data(), v.held_es.size());
  const size_t n = keep == 0 ? v.held_es.size() : keep;
  size_t slot = v.slots.size();
  for (const HeldPes& h : v.held) {
    if (h.slot != slot) v.slots[h.slot].es_begin = es_in_, slot = h.slot;
    if (h.at < n) push_video(v.held_es.data() + h.at, std::min(h.pes.size, n - h.at), h.pes);
  }
  if (keep > 0) {
    push_video(kSequenceEndCode, sizeof kSequenceEndCode, VideoPes{});
    uint8_t* pci = v.nav.data() + kPciStart;
    if (!v.nav_lost) put_be32(pci + kPciVobuSeEPtm, get_be32(pci + kPciVobuEPtm));
    ++r_->stills;
  }
  for (size_t k = 1; k < v.slots.size(); ++k) {
    v.slots[k].es_begin = std::max(v.slots[k].es_begin, v.slots[k - 1].es_begin);
  }
  // The VOBU waits for its output (the pass hands it over a MiB at a time, many stills' worth):
  // its input goes now.
  std::vector<uint8_t>().swap(v.held_es);
  std::vector<HeldPes>().swap(v.held);
}

bool DvdPass::read_pack(const uint8_t* pack, std::string* error) {
  PackInfo info;
  std::string why;
  const std::string where = " at input sector " + std::to_string(sector_);
  pack_map_.resize(sector_ + 1, kNoPack);
  const int64_t here = static_cast<int64_t>(sector_);
  while (!vobu_starts_.empty() && *vobu_starts_.begin() < here) {
    vobu_starts_.erase(vobu_starts_.begin());
  }
  if (!::qvslim::read_pack(pack, &info, &why)) {
    // A damaged pack is copied as it is, in its place (the caller's scan named it). Where a NAV
    // pack belongs (where one said a VOBU begins, or first in the stream), it stands for one: its
    // VOBU keeps its place, its packs their slots.
    const bool nav_here = reader_.read_bytes() == kSectorSize || vobu_starts_.count(here) > 0 ||
                          std::binary_search(p_.vobu_starts.begin(), p_.vobu_starts.end(), here);
    if (nav_here) return begin_vobu(pack, true, error);
    info = PackInfo{};
  } else if (info.scrambled) {
    *error = "The input is scrambled (CSS)" + where + ": decrypt it first";
    return false;
  }
  if (info.kind == PackKind::kNav) {
    if (!nav_supported(pack, &why)) {
      *error = "Cannot shrink DVD structures with " + why + where;
      return false;
    }
    if (!have_lbn_) {
      lbn_base_ = get_be32(pack + kDsiStart + kDsiNvPckLbn) - static_cast<uint32_t>(sector_);
      have_lbn_ = true;
    }
    std::vector<int64_t> named;
    named_vobu_starts(pack, here, &named);
    for (int64_t s : named) {
      if (s > here) vobu_starts_.insert(s);
    }
    return begin_vobu(pack, false, error);
  }
  if (dropped(p_, info)) {
    pack_map_[sector_] = kLeftOutPack;
    ++r_->packs_dropped;
    return true;
  }
  if (cur_ == nullptr) {
    // The tail of a VOBU whose NAV pack is in the file before (a title set's files are cut by
    // size): copied as it is.
    if (p_.strict) {
      *error = "The title VOBs do not begin with a NAV pack";
      return false;
    }
    pack_map_[sector_] = static_cast<uint32_t>(sink_->sectors());
    return sink_->write(pack, error);
  }
  InVobu& v = *cur_;
  if (info.kind == PackKind::kVideo) {
    if (v.slots.empty()) v.flags1 = info.video[0].flags1;
    Slot s;
    std::memcpy(s.header, pack, kPackHeaderSize);
    s.es_begin = es_in_;
    v.packs.push_back({true, static_cast<uint32_t>(v.slots.size()),
                       static_cast<uint32_t>(sector_ - v.in_sector)});
    v.slots.push_back(s);
    for (const VideoPes& pes : info.video) {
      v.video_bytes += pes.size;
      r_->bytes.video_in += pes.size;
      if (v.still) {
        v.held.push_back({v.slots.size() - 1, v.held_es.size(), pes});
        v.held_es.insert(v.held_es.end(), pack + pes.payload, pack + pes.payload + pes.size);
      } else {
        push_video(pack + pes.payload, pes.size, pes);
      }
    }
    return true;
  }
  v.packs.push_back({false, static_cast<uint32_t>(v.copied.size() / kSectorSize),
                     static_cast<uint32_t>(sector_ - v.in_sector)});
  v.copied.insert(v.copied.end(), pack, pack + kSectorSize);
  return true;
}

void DvdPass::push_video(const uint8_t* p, size_t n, const VideoPes& pes) {
  if (pes.pts_dts_flags >= 2) {
    TimedPacket t{es_in_, es_in_ + n, {}};
    t.ts.pts_dts_flags = pes.pts_dts_flags;
    std::memcpy(t.ts.ts, pes.ts, sizeof pes.ts);
    timed_.push_back(t);
  }
  // Picture start codes: 00 00 01 00, found at their last byte.
  for (size_t i = 0; i < n; ++i) {
    if ((window_ & 0xffffff) == 1 && p[i] == 0) {
      const uint64_t at = es_in_ + i - 3;
      while (!timed_.empty() && timed_.front().end <= at) timed_.pop_front();
      PictureTs ts;
      if (!timed_.empty() && timed_.front().begin <= at) {
        ts = timed_.front().ts;
        timed_.pop_front();
      }
      pictures_.push_back(ts);
    }
    window_ = window_ << 8 | p[i];
  }
  worker_->push(p, n);
  es_in_ += n;
}

bool DvdPass::drain(bool wait, std::string* error) {
  std::string video;
  while (!pending_.empty()) {
    InVobu& v = *pending_.front();
    // take() hands over the marks it passes even when the VOBU's end is not known yet: they
    // gather in marks_ until it is. The worker counts from where it began.
    const size_t had = marks_.size();
    const bool got = worker_->take(v.es_end - worker_in_, &video, wait, &marks_);
    for (size_t k = had; k < marks_.size(); ++k) {
      marks_[k].consumed += worker_in_;
      marks_[k].produced += worker_out_;
    }
    if (!got) return true;
    const bool ok = emit(v, video, marks_, error);
    marks_.clear();
    if (!ok) return false;
    pending_.pop_front();
  }
  return true;
}

bool DvdPass::emit(InVobu& v, const std::string& video, const std::vector<VideoWorker::Mark>& marks,
                   std::string* error) {
  const uint8_t* es = reinterpret_cast<const uint8_t*>(video.data());
  const std::string where = "VOBU at input sector " + std::to_string(v.in_sector);

  // The pictures, with the timestamps the input gave them.
  std::vector<TimedStart> starts;
  std::vector<PictureTs> stamps;
  for (const PictureStart& pic : find_pictures(es, video.size())) {
    PictureTs ts;
    if (!pictures_.empty()) {
      ts = pictures_.front();
      pictures_.pop_front();
    }
    if (ts.pts_dts_flags >= 2) {
      starts.push_back({pic.offset, ts.pts_dts_flags});
      stamps.push_back(ts);
    }
  }
  std::vector<VideoPackPlan> plan = plan_video_packs(video.size(), starts);
  if (plan.size() > v.slots.size() && starts.size() > 1) {
    // The input's places are too few for packs that each carry a timed picture: keep the
    // timestamps of the VOBU's first timed picture only (decoders count on from there).
    starts.resize(1);
    stamps.resize(1);
    plan = plan_video_packs(video.size(), starts);
    ++r_->vobus_untimed;
  }

  // Each new pack takes the place (and SCR) of an input video pack of the VOBU: the one that held
  // the input its first byte came from, or the next free one, in order.
  const size_t n_slots = v.slots.size(), n_packs = plan.size();
  if (n_packs > n_slots) {
    *error = "The new video of the " + where + " needs more packs than the input's (" +
             std::to_string(n_packs) + " > " + std::to_string(n_slots) + ")";
    return false;
  }
  std::vector<size_t> slot_of(n_packs);
  size_t m = 0;
  for (size_t j = 0; j < n_packs; ++j) {
    const uint64_t out_at = es_out_ + plan[j].begin;
    while (m + 1 < marks.size() && marks[m + 1].produced <= out_at) ++m;
    const uint64_t in_at =
        marks.empty() || marks[m].produced > out_at ? v.es_begin : marks[m].consumed;
    size_t s = static_cast<size_t>(
        std::upper_bound(v.slots.begin(), v.slots.end(), in_at,
                         [](uint64_t x, const Slot& sl) { return x < sl.es_begin; }) -
        v.slots.begin());
    s = s == 0 ? 0 : s - 1;
    slot_of[j] = j == 0 ? s : std::max(s, slot_of[j - 1] + 1);
  }
  for (size_t j = n_packs; j-- > 0;) {
    const size_t limit = j + 1 < n_packs ? slot_of[j + 1] - 1 : n_slots - 1;
    slot_of[j] = std::min(slot_of[j], limit);
  }
  std::vector<int> pack_in_slot(n_slots, -1);
  for (size_t j = 0; j < n_packs; ++j) pack_in_slot[slot_of[j]] = static_cast<int>(j);

  // Write: the NAV pack (rewritten at the end), then the input's packs in their order.
  const uint64_t out_first = sink_->sectors();
  if (out_first > 0xfffffffe) {
    *error = "The output is too large for DVD sector addresses";
    return false;
  }
  r_->vobus.push_back({static_cast<uint32_t>(v.in_sector), static_cast<uint32_t>(out_first),
                       v.video_bytes, video.size(), v.read});
  vobu_es_end_.push_back(v.es_end);
  pack_map_[v.in_sector] = static_cast<uint32_t>(out_first);  // sp_synca may point at a NAV pack
  navs_.insert(navs_.end(), v.nav.begin(), v.nav.end());
  nav_lost_.push_back(v.nav_lost);
  if (!sink_->write(v.nav.data(), error)) return false;
  std::vector<uint32_t> rel(n_packs);
  uint8_t pack[kSectorSize];
  uint32_t at = 1;
  for (size_t k = 0; k < v.packs.size(); ++k) {
    const InPack& ip = v.packs[k];
    const uint64_t in_sector = v.in_sector + ip.offset;
    if (!ip.video) {
      pack_map_[in_sector] = static_cast<uint32_t>(out_first + at);
      if (!sink_->write(v.copied.data() + size_t(ip.index) * kSectorSize, error)) return false;
      ++at;
      continue;
    }
    const int j = pack_in_slot[ip.index];
    if (j < 0) continue;
    const VideoPackPlan& pl = plan[j];
    const PictureTs* ts = pl.timed >= 0 ? &stamps[pl.timed] : nullptr;
    write_video_pack(pack, v.slots[ip.index].header, v.flags1, ts ? ts->pts_dts_flags : 0,
                     ts ? ts->ts : nullptr, es + pl.begin, pl.end - pl.begin);
    if (!sink_->write(pack, error)) return false;
    rel[j] = at++;
  }
  vobu_size_.push_back(at);

  // vobu_1stref_ea .. vobu_3rdref_ea: the pack of each reference picture's last byte; missing
  // ones repeat the last found, as dvdauthor writes them.
  uint32_t refs[3] = {0, 0, 0};
  const std::vector<size_t> ends = reference_ends(es, video.size(), 3);
  for (size_t i = 0; i < 3; ++i) {
    if (i >= ends.size()) {
      refs[i] = i > 0 ? refs[i - 1] : 0;
      continue;
    }
    const size_t last = ends[i] - 1;
    size_t j = 0;
    while (j + 1 < n_packs && plan[j].end <= last) ++j;
    refs[i] = rel[j];
  }
  ref_ea_.insert(ref_ea_.end(), refs, refs + 3);
  es_out_ += video.size();
  r_->bytes.video_out += video.size();
  return true;
}

bool DvdPass::unread(int64_t in_sector) const {
  return !p_.sectors.empty() && !in_sectors(p_.sectors, in_sector);
}

int64_t DvdPass::vobu_out(int64_t in_sector) const {
  if (unread(in_sector)) return kOutside;
  if (in_sector < 0 || uint64_t(in_sector) >= end_) return p_.strict ? kNotFound : kOutside;
  const auto& vs = r_->vobus;
  auto it = std::lower_bound(vs.begin(), vs.end(), in_sector,
                             [](const VobuPlace& v, int64_t s) { return v.in_sector < s; });
  if (it == vs.end() || it->in_sector != in_sector) return kNotFound;
  return it->out_sector;
}

int64_t DvdPass::pack_out(int64_t in_sector) const {
  if (unread(in_sector)) return kOutside;
  if (in_sector < 0 || uint64_t(in_sector) >= end_) return p_.strict ? kNotFound : kOutside;
  const uint32_t s = pack_map_[static_cast<size_t>(in_sector)];
  return s == kNoPack ? kNotFound : s == kLeftOutPack ? kLeftOut : s;
}

bool DvdPass::patch_navs(std::string* error) {
  NavMap map;
  map.vobu = [this](int64_t s) { return vobu_out(s); };
  map.pack = [this](int64_t s) { return pack_out(s); };
  for (size_t i = 0; i < r_->vobus.size(); ++i) {
    if (nav_lost_[i]) continue;
    uint8_t* nav = navs_.data() + i * kSectorSize;
    NavPlace pl;
    pl.in_sector = r_->vobus[i].in_sector;
    pl.out_sector = r_->vobus[i].out_sector;
    pl.lbn = lbn_base_ + r_->vobus[i].out_sector;
    pl.vobu_ea = vobu_size_[i] - 1;
    for (int k = 0; k < 3; ++k) pl.ref_ea[k] = ref_ea_[3 * i + k];
    if (!rewrite_nav(nav, pl, map, error)) return false;
    if (!sink_->patch(pl.out_sector, nav, error)) return false;
  }
  return true;
}

}  // namespace

SectorSink::~SectorSink() {
  for (int fd : parts_) {
    if (fd >= 0) ::close(fd);
  }
}

int SectorSink::part_fd(uint64_t sector, std::string* error) {
  if (!open_part_) return fd_;
  const size_t part = static_cast<size_t>(sector / max_sectors_);
  while (parts_.size() <= part) {
    const int fd = open_part_(static_cast<int>(parts_.size()));
    if (fd < 0) {
      *error = std::string("Cannot create an output file: ") + std::strerror(errno);
      return -2;
    }
    parts_.push_back(fd);
  }
  return parts_[part];
}

bool SectorSink::flush(std::string* error) {
  for (size_t done = 0; done < buf_.size();) {
    const uint64_t sector = buf_first_ + done / kSectorSize;
    const int fd = part_fd(sector, error);
    if (fd == -2) return false;
    size_t n = buf_.size() - done;
    if (open_part_) {
      n = std::min<size_t>(n, (max_sectors_ - sector % max_sectors_) * kSectorSize);
    }
    if (fd >= 0 && !write_all(fd, buf_.data() + done, n, -1, error)) return false;
    done += n;
  }
  buf_first_ += buf_.size() / kSectorSize;
  buf_.clear();
  return true;
}

bool SectorSink::write(const uint8_t* pack, std::string* error) {
  buf_.insert(buf_.end(), pack, pack + kSectorSize);
  ++sectors_;
  return buf_.size() < kSinkBuffer || flush(error);
}

bool SectorSink::patch(uint64_t sector, const uint8_t* pack, std::string* error) {
  if (sector >= buf_first_) {
    std::memcpy(buf_.data() + (sector - buf_first_) * kSectorSize, pack, kSectorSize);
    return true;
  }
  const int fd = part_fd(sector, error);
  if (fd == -2) return false;
  if (fd < 0) return true;
  const uint64_t in_part = open_part_ ? sector % max_sectors_ : sector;
  return write_all(fd, pack, kSectorSize, static_cast<off_t>(in_part * kSectorSize), error);
}

std::vector<uint64_t> SectorSink::part_sectors() const {
  if (!open_part_) return {sectors_};
  std::vector<uint64_t> out;
  for (uint64_t left = sectors_; left > 0; left -= std::min(left, max_sectors_)) {
    out.push_back(std::min(left, max_sectors_));
  }
  return out;
}

bool scan_vob(const std::string& path, VobScan* scan, std::string* error) {
  *scan = VobScan{};
  PackReader reader({path});
  uint8_t pack[kSectorSize];
  PackInfo info;
  std::string why;
  bool first = false;  // the first sector is a pack
  uint64_t at = 0;
  for (int64_t sector = 0;; ++sector) {
    const int got = reader.next(pack, &at, error);
    if (got < 0) return false;
    if (got == 0) break;
    // A pack that does not read is a damaged sector of a VOB, or the file is none: the first few
    // MiB without a NAV pack say which (a VOB has one every half second).
    if (!scan->nav && scan->damaged_packs > 0 && sector >= kSearchPacks) break;
    scan->sectors = uint64_t(sector) + 1;
    if (!read_pack(pack, &info, &why)) {
      if (scan->damaged.size() < kDamageNotes) scan->damaged.push_back({sector, why});
      ++scan->damaged_packs;
      continue;
    }
    const bool nav = info.kind == PackKind::kNav && is_nav_pack(pack);
    if (sector == 0) first = true;
    if (nav) {
      scan->nav_sectors.push_back(static_cast<uint32_t>(sector));
      scan->nav_video.push_back(0);
      named_vobu_starts(pack, sector, &scan->vobu_starts);
    }
    scan->nav = scan->nav || nav;
    scan->nav_packs += nav ? 1 : 0;
    if (info.scrambled) {
      scan->scrambled = sector;
      break;
    }
    for (const VideoPes& v : info.video) {
      scan->video_bytes += v.size;
      (scan->nav_video.empty() ? scan->lead_video : scan->nav_video.back()) += v.size;
    }
    if (info.stream_id != 0) {
      scan->stream_bytes[stream_key(info)] += kSectorSize;
    }
  }
  scan->partial_bytes = reader.partial_bytes();
  std::sort(scan->vobu_starts.begin(), scan->vobu_starts.end());
  scan->vobu_starts.erase(std::unique(scan->vobu_starts.begin(), scan->vobu_starts.end()),
                          scan->vobu_starts.end());
  // Damage is taken for what it is in a stream of DVD packs only; any other stream with a pack
  // that does not read, or one cut inside a pack, is no stream of packs.
  scan->packs = scan->nav || (first && scan->damaged_packs == 0 && scan->partial_bytes == 0);
  scan->nav_first = scan->nav && (first ? !scan->nav_sectors.empty() && scan->nav_sectors[0] == 0
                                        : scan->damaged_packs > 0);
  return true;
}

std::vector<std::string> damage_notes(const std::string& path, const VobScan& scan, DamageWay way) {
  std::vector<std::string> out;
  if (!scan.packs || !scan.nav) return out;
  const std::string done = way == DamageWay::kPacker    ? ": copied as it is"
                           : way == DamageWay::kDemuxer ? ": FFmpeg's demuxer reads on past it"
                                                        : "";
  for (const DamagedPack& d : scan.damaged) {
    out.push_back(path + ": sector " + std::to_string(d.sector) + " is no MPEG-2 pack (" + d.why +
                  ")" + done);
  }
  if (scan.damaged_packs > scan.damaged.size()) {
    out.push_back(path + ": " + std::to_string(scan.damaged_packs - scan.damaged.size()) +
                  " more sectors are no MPEG-2 packs" +
                  (way == DamageWay::kPacker ? ": copied as they are" : ""));
  }
  if (scan.partial_bytes > 0) {
    out.push_back(path + " ends in the middle of a 2048-byte pack (an interrupted copy?): " +
                  (way == DamageWay::kCopy
                       ? "copied as it is"
                       : "its last " + std::to_string(scan.partial_bytes) + " bytes are dropped"));
  }
  return out;
}

bool run_dvd_pass(const DvdPassSettings& p, SectorSink* sink, DvdPassResult* r,
                  std::string* error) {
  DvdPass pass(p, sink, r);
  return pass.run(error);
}

bool in_sectors(const std::vector<SectorRange>& ranges, int64_t s) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), s,
                                   [](int64_t x, const SectorRange& r) { return x < r.first; });
  return it != ranges.begin() && s <= (it - 1)->last;
}

bool count_streams(const std::vector<std::string>& inputs, const std::vector<SectorRange>& sectors,
                   uint64_t* video_bytes, std::map<uint16_t, uint64_t>* stream_bytes,
                   std::string* error) {
  *video_bytes = 0;
  stream_bytes->clear();
  PackReader reader(inputs, sectors);
  uint8_t pack[kSectorSize];
  uint64_t at = 0;
  PackInfo info;
  std::string why;
  int got;
  while ((got = reader.next(pack, &at, error)) == 1) {
    if (!read_pack(pack, &info, &why)) continue;  // a damaged sector, named by scan_vob
    for (const VideoPes& v : info.video) *video_bytes += v.size;
    if (info.stream_id != 0) (*stream_bytes)[stream_key(info)] += kSectorSize;
  }
  return got == 0;
}

}  // namespace qvslim
