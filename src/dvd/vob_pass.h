// qvshrink's DVD path: a program stream of DVD VOBUs in, the same VOBUs out. Every pack other than
// video is copied with its SCR; the video is requantised as qvslim does and packed anew, VOBU by
// VOBU; each NAV pack gets its sector addresses rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dvd/title_plan.h"
#include "run/pass_result.h"
#include "run/progress.h"

namespace qvslim {

// Where the packs go: one descriptor (-1 counts only), or files of at most max_sectors each,
// opened on demand by open_part(0, 1, ...). Sectors written can be rewritten with patch().
class SectorSink {
 public:
  explicit SectorSink(int fd) : fd_(fd) {}
  SectorSink(std::function<int(int)> open_part, uint64_t max_sectors)
      : open_part_(std::move(open_part)), max_sectors_(max_sectors) {}
  ~SectorSink();
  bool write(const uint8_t* pack, std::string* error);
  bool patch(uint64_t sector, const uint8_t* pack, std::string* error);
  bool flush(std::string* error);
  uint64_t sectors() const { return sectors_; }
  // Sectors in each part written (one entry for a single descriptor).
  std::vector<uint64_t> part_sectors() const;

 private:
  int part_fd(uint64_t sector, std::string* error);
  int fd_ = -1;
  std::function<int(int)> open_part_;
  uint64_t max_sectors_ = 0;
  std::vector<int> parts_;
  std::vector<uint8_t> buf_;
  uint64_t buf_first_ = 0;  // sector of buf_[0]
  uint64_t sectors_ = 0;
};

struct VobuPlace {
  uint32_t in_sector = 0;
  uint32_t out_sector = 0;
  uint64_t video_in = 0, video_out = 0;  // its video bytes (a still's input counted whole)
  // Its input packs read, from its NAV pack to the next VOBU's: fewer than the sectors between
  // them where DvdPassSettings::sectors leaves some out.
  uint32_t in_read = 0;
};

struct DvdPassResult {
  PassResult bytes;
  std::vector<VobuPlace> vobus;  // in order
  uint64_t in_sectors = 0;       // one past the last input sector read
  uint64_t out_sectors = 0;
  uint64_t vobus_untimed = 0;  // VOBUs whose pictures after the first lost their PTS/DTS
  uint64_t packs_dropped = 0;  // of the streams left out
  uint64_t stills = 0;         // VOBUs cut to one still picture
  // Per entry of bytes.pictures (the quality mode's): the VOBU (index into vobus) holding its
  // first slice.
  std::vector<uint32_t> picture_vobus;
};

// A sector that does not read as an MPEG-2 pack (a sector a rescue copy left zeroed, a flipped
// bit): the DVD pass copies it as it is, in its place.
struct DamagedPack {
  int64_t sector = 0;
  std::string why;
};

// What a look at the packs of a file finds.
struct VobScan {
  bool packs = false;  // it is a stream of 2048-byte MPEG-2 packs (DVD ones may have damaged packs)
  uint64_t video_bytes = 0;  // payload of its video PES packets (up to any scrambled one)
  bool nav_first = false;    // its first pack is a DVD NAV pack, or a damaged one in its place
  bool nav = false;          // it has DVD NAV packs
  uint64_t nav_packs = 0;    // how many
  int64_t scrambled = -1;    // first sector of a scrambled PES packet, -1 for none
  uint64_t sectors = 0;      // whole packs read
  std::vector<uint32_t> nav_sectors;  // where the NAV packs are
  // Video payload bytes from each NAV pack to the next (nav_video[k] of nav_sectors[k]), and
  // before the first (the tail of a VOBU in the file before).
  std::vector<uint64_t> nav_video;
  uint64_t lead_video = 0;
  // Where the NAV packs say VOBUs begin (named_vobu_starts), sorted, each once; from the file's
  // first sector, and some may lie outside it.
  std::vector<int64_t> vobu_starts;
  uint64_t damaged_packs = 0;
  std::vector<DamagedPack> damaged;  // the first few of them
  uint64_t partial_bytes = 0;        // of a pack cut off at the end (dropped by the DVD pass)
  // Bytes of the packs of each stream other than video, keyed as DvdPassSettings::drop_streams.
  std::map<uint16_t, uint64_t> stream_bytes;
};

// Reads the file's packs (all of them when the first is an MPEG-2 pack, to find scrambling; past
// damaged packs too, while the file is one of DVD packs). False with a message when it cannot be
// read.
bool scan_vob(const std::string& path, VobScan* scan, std::string* error);

// Where a VOB's packs go: the DVD pass (damaged packs copied in place), FFmpeg's demuxer (which
// reads on past them), or a copy of the whole file (a menu VOB of folder mode).
enum class DamageWay { kPacker, kDemuxer, kCopy };

// The messages for the damage scan found in a DVD VOB: one per damaged pack (the first few) and
// one for a cut-off pack (dropped but in a copy), each without the "[qvshrink] " in front.
std::vector<std::string> damage_notes(const std::string& path, const VobScan& scan, DamageWay way);

struct DvdPassSettings {
  std::vector<std::string> inputs;  // read as one stream (a title set's VTS_nn_1..9.VOB)
  float factor = 1.25f;
  bool quality = false;  // the closed loop (-Q)
  // The progress line, told of the bytes read (the caller begins its pass): progress_base is what
  // the run read before this pass's inputs.
  Progress* progress = nullptr;
  int64_t progress_base = 0;
  // A NAV pointer beyond the stream is an error, not "none", and so are packs before the first
  // NAV pack (else copied as they are: the tail of a VOBU in the file before).
  bool strict = false;
  // Sectors of the stream where VOBUs begin, sorted (from scan_vob, the IFO): a damaged pack at
  // one of them, or at one that a NAV pack read before names, stands for its NAV pack.
  std::vector<int64_t> vobu_starts;
  // Streams left out (--audio, --subtitles), by stream_id, or 0x100 | substream number for
  // private_stream_1: their packs are dropped, and sync addresses pointing at them cleared.
  std::set<uint16_t> drop_streams;
  // When not empty, only these sectors of the inputs are read (the cells of one title, increasing
  // and apart). Sectors keep their numbers in the stream, so the VOBU places and the IFO addresses
  // stay those of the whole stream; a NAV pointer to a sector not read becomes "none".
  std::vector<SectorRange> sectors;
  // Per VOBU (by its input sector, in the stream as above): the factor (0: `factor`) and whether
  // it becomes a still (dvd/still_picture.h). Where the factor changes, the requantiser starts
  // afresh, at the new one, on the VOBU's sequence header. Not set: `factor` everywhere.
  std::function<VobuRule(uint32_t in_sector)> rule;
};

bool run_dvd_pass(const DvdPassSettings& p, SectorSink* sink, DvdPassResult* r, std::string* error);

// The video payload and the bytes of each other stream (keyed as DvdPassSettings::drop_streams)
// in the given sectors of the inputs read as one stream. False with a message when they cannot be
// read.
bool count_streams(const std::vector<std::string>& inputs, const std::vector<SectorRange>& sectors,
                   uint64_t* video_bytes, std::map<uint16_t, uint64_t>* stream_bytes,
                   std::string* error);

}  // namespace qvslim
