#include "shrink/remux.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/opt.h>
}

#include "run/progress.h"
#include "run/video_worker.h"
#include "shrink/pack_times.h"
#include "shrink/timestamps.h"

namespace qvslim {

namespace {

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

bool is_mpeg_video(const AVCodecParameters* c) {
  return c->codec_id == AV_CODEC_ID_MPEG2VIDEO || c->codec_id == AV_CODEC_ID_MPEG1VIDEO;
}

bool is_attachment(const AVCodecParameters* c) {
  return c->codec_type == AVMEDIA_TYPE_ATTACHMENT;
}

// Streams that are not copied to the muxer `format`: DVD NAV packets (the dvd muxer writes its
// own; their sector addresses would be stale in a smaller file), streams of no known codec, and
// attachments (fonts and other files, held in the stream's extradata) where the format is not
// Matroska, the one muxer that writes them.
bool is_dropped(const AVCodecParameters* c, const std::string& format) {
  if (is_attachment(c)) return format != "matroska";
  return c->codec_id == AV_CODEC_ID_DVD_NAV || c->codec_id == AV_CODEC_ID_NONE;
}

// What -map keeps, as ffmpeg reads its maps of one input: with no selection every stream, else
// those that a selection names; then none that a "-" selection names. 1 for kept, 0 for not,
// -1 for a stream specifier that libavformat does not read.
int map_selects(AVFormatContext* in, AVStream* st, const std::vector<std::string>& maps) {
  bool any = false, kept = false, dropped = false;
  for (const std::string& m : maps) {
    const bool minus = m[0] == '-';
    const std::string selection = m.substr(minus ? 1 : 0);
    const size_t colon = selection.find(':');
    const int r = colon == std::string::npos
                      ? 1
                      : avformat_match_stream_specifier(in, st, selection.c_str() + colon + 1);
    if (r < 0) return -1;
    if (minus) {
      dropped = dropped || r > 0;
    } else {
      any = true;
      kept = kept || r > 0;
    }
  }
  return (!any || kept) && !dropped ? 1 : 0;
}

// Whether a transport stream carries the codec in a form that readers recognise: a stream_type of
// ISO/IEC 13818-1 Table 2-34, or one with the registration or DVB descriptor readers look for
// (AC-3, E-AC-3, DTS, TrueHD, Opus, SMPTE 302M, DVB subtitles and teletext, KLV, ID3). FFmpeg's
// muxer writes anything else (DVD LPCM and subpictures, PCM from MOV or MXF) as private data that
// comes back as unknown bytes.
bool ts_carries(AVCodecID id) {
  switch (id) {
    case AV_CODEC_ID_MPEG1VIDEO:
    case AV_CODEC_ID_MPEG2VIDEO:
    case AV_CODEC_ID_MPEG4:
    case AV_CODEC_ID_H264:
    case AV_CODEC_ID_HEVC:
    case AV_CODEC_ID_VC1:
    case AV_CODEC_ID_DIRAC:
    case AV_CODEC_ID_CAVS:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_AC3:
    case AV_CODEC_ID_EAC3:
    case AV_CODEC_ID_DTS:
    case AV_CODEC_ID_TRUEHD:
    case AV_CODEC_ID_OPUS:
    case AV_CODEC_ID_S302M:
    case AV_CODEC_ID_DVB_SUBTITLE:
    case AV_CODEC_ID_DVB_TELETEXT:
    case AV_CODEC_ID_SMPTE_KLV:
    case AV_CODEC_ID_TIMED_ID3:
      return true;
    default:
      return false;
  }
}

struct InputCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// Whether every audio and video stream has the parameters a muxer needs. A stream that starts
// late (listed by a PMT long before its first packet, as in broadcast recordings) has none after
// FFmpeg's usual analysis of 5 s or 5 MB.
bool parameters_known(const AVFormatContext* c) {
  for (unsigned i = 0; i < c->nb_streams; ++i) {
    const AVCodecParameters* p = c->streams[i]->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO &&
        (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0))
      return false;
    if (p->codec_type == AVMEDIA_TYPE_VIDEO && (p->width <= 0 || p->height <= 0)) return false;
  }
  return true;
}

// The longer analysis for such a stream: up to a minute or 256 MiB of the input, which the
// analysis stops reading as soon as every stream has its parameters.
constexpr const char* kLongAnalysis = "60000000";  // microseconds
constexpr const char* kLongProbe = "268435456";    // bytes

// Opens the input through the file protocol only ("a:b" is a file name, not a URL) and reads the
// stream parameters, analysing further where a stream still lacks them. With bytes set, no more
// of the file than that is read.
int open_input(const std::string& name, Input* in, std::string* error, uint64_t bytes = 0) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0 || ::access(name.c_str(), R_OK) != 0) {
    *error = "Cannot open input " + name + ": " + std::strerror(errno);
    return 1;
  }
  // The input is read more than once (its streams, the sizes for -s, the passes): a pipe would
  // give each reading another part of it.
  if (S_ISDIR(st.st_mode)) {
    *error = "Cannot read input " + name + ": " + std::strerror(EISDIR);
    return 1;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    *error = "Cannot read input " + name + ": not a regular file";
    return 1;
  }
  std::string url = "file:" + name;
  const char* protocols = "file";
  if (bytes != 0) {
    // The same file, read no further (FFmpeg's subfile protocol).
    url = "subfile,,start,0,end," + std::to_string(bytes) + ",,:" + url;
    protocols = "subfile,file";
  }
  for (const bool long_analysis : {false, true}) {
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", protocols, 0);
    if (long_analysis) {
      av_dict_set(&opts, "analyzeduration", kLongAnalysis, 0);
      av_dict_set(&opts, "probesize", kLongProbe, 0);
    }
    AVFormatContext* c = nullptr;
    const int r = avformat_open_input(&c, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) {
      *error = "Cannot read input " + name + ": " + av_error_text(r);
      return 1;
    }
    in->reset(c);
    const int f = avformat_find_stream_info(c, nullptr);
    if (f < 0) {
      *error = "Cannot read the streams of " + name + ": " + av_error_text(f);
      return 1;
    }
    if (parameters_known(c)) break;
  }
  return 0;
}

// First name of a demuxer's list ("matroska,webm" gives "matroska").
std::string first_name(const char* names) {
  const std::string s = names;
  return s.substr(0, s.find(','));
}

bool is_program_stream_muxer(const std::string& name) {
  return name == "mpeg" || name == "vob" || name == "svcd" || name == "vcd" || name == "dvd";
}

// Whether a file read by `in` is also a file of the muxer `of`: one of the demuxer's names, or a
// program stream for a program-stream muxer.
bool is_same_format(const AVInputFormat* in, const AVOutputFormat* of) {
  const std::string muxer = of->name;
  const std::string names = std::string(",") + in->name + ",";
  if (names.find("," + muxer + ",") != std::string::npos) return true;
  return std::string(in->name) == "mpeg" && is_program_stream_muxer(muxer);
}

bool has_extension(const std::string& name, const char* ext) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && strcasecmp(name.c_str() + dot + 1, ext) == 0;
}

// The write callback's buffer lost its const in libavformat 61.
#if LIBAVFORMAT_VERSION_MAJOR < 61
using WriteBuffer = uint8_t*;
#else
using WriteBuffer = const uint8_t*;
#endif

// Output of the muxer: our descriptor through a small AVIO context. Write errors keep their errno.
struct Sink {
  int fd = -1;
  int write_errno = 0;
  uint64_t pos = 0;
  uint64_t size = 0;
  std::unique_ptr<PackTimes> times;  // set: the program stream's clock is moved on its way out

  // fd -1 only counts: a trial pass whose output is thrown away.
  static int write(void* opaque, WriteBuffer p, int n) {
    Sink& k = *static_cast<Sink*>(opaque);
    if (k.times != nullptr) return k.write_moved(p, n, false);
    for (int done = 0; done < n && k.fd >= 0;) {
      const ssize_t w = ::write(k.fd, p + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        k.write_errno = w < 0 ? errno : EIO;
        return AVERROR(k.write_errno);
      }
      done += static_cast<int>(w);
    }
    k.pos += static_cast<uint64_t>(n);
    if (k.pos > k.size) k.size = k.pos;
    return n;
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    Sink& k = *static_cast<Sink*>(opaque);
    if (whence == AVSEEK_SIZE) return static_cast<int64_t>(k.size);
    if (k.fd < 0) {
      // Counting only: the position moves, the size stays the largest one written.
      const int w = whence & ~AVSEEK_FORCE;
      const int64_t base = w == SEEK_CUR   ? static_cast<int64_t>(k.pos)
                           : w == SEEK_END ? static_cast<int64_t>(k.size)
                                           : 0;
      if (base + offset < 0) return AVERROR(EINVAL);
      k.pos = static_cast<uint64_t>(base + offset);
      return base + offset;
    }
    const off_t r = ::lseek(k.fd, offset, whence & ~AVSEEK_FORCE);
    if (r < 0) return AVERROR(errno);
    k.pos = static_cast<uint64_t>(r);
    return r;
  }
  // Through `times`; with last set, also what it still holds.
  int write_moved(const uint8_t* p, int n, bool last) {
    std::string out;
    times->shift(p, static_cast<size_t>(n), &out);
    if (last) times->finish(&out);
    std::unique_ptr<PackTimes> t = std::move(times);
    const int r = out.empty() ? 0
                              : write(this, reinterpret_cast<WriteBuffer>(out.data()),
                                      static_cast<int>(out.size()));
    if (!last) times = std::move(t);
    return r < 0 ? r : n;
  }
};

// The program-stream muxers' first SCR and timestamps (FFmpeg's mpegenc): the dvd muxer moves the
// first dts to its preload (0.5 s unless set), the others only a first dts below the preload.
// Given the first dts (90 kHz) the muxer will see, sets the preload so that the timestamps stay
// where that leaves the muxer room: always after a program stream's own start (its SCR had room
// before), else from 0.5 s on. Returns the ticks that the written clock must still be moved by
// (the dvd muxer, whose clock starts at 0 whatever the preload, past 0.5 s); *shifted gets the
// ticks that the muxer adds to every timestamp.
int64_t keep_program_stream_start(AVFormatContext* c, int64_t first_dts, bool from_program_stream,
                                  int64_t* shifted) {
  constexpr int64_t kDefaultPreload = 500000;  // microseconds
  const int64_t preload_ticks = av_rescale(kDefaultPreload, 90000, AV_TIME_BASE);
  const bool dvd = std::strcmp(c->oformat->name, "dvd") == 0;
  *shifted = 0;
  if (first_dts < 0) {  // libavformat moves it to 0 first (avoid_negative_ts)
    *shifted = preload_ticks - first_dts;
    return 0;
  }
  if (first_dts < preload_ticks && from_program_stream) {
    av_opt_set_int(c->priv_data, "preload", av_rescale(first_dts, AV_TIME_BASE, 90000), 0);
    return 0;
  }
  // What the muxer adds to every timestamp: its preload less the first dts, as it rounds them.
  const int64_t added = av_rescale(kDefaultPreload + av_rescale(-first_dts, AV_TIME_BASE, 90000),
                                   90000, AV_TIME_BASE);
  if (first_dts < preload_ticks) {
    *shifted = added;
    return 0;
  }
  return dvd ? -added : 0;
}

struct OutputContext {
  AVFormatContext* c = nullptr;
  AVIOContext* pb = nullptr;
  ~OutputContext() {
    if (pb != nullptr) {
      av_freep(&pb->buffer);
      avio_context_free(&pb);
    }
    avformat_free_context(c);
  }
};

// Timestamps the muxers refuse, mended as ffmpeg's own -c copy does: a dts after its pts becomes
// the median of pts, dts and the next tick after the last dts; a dts that does not increase (the
// demuxers' interpolated audio timestamps can repeat) becomes the next tick (the same one where the
// muxer allows equal dts), with pts raised as far when it was not before the dts.
void mend_timestamps(AVPacket* pkt, int64_t* last_dts, const AVOutputFormat* of) {
  if (of->flags & AVFMT_NOTIMESTAMPS) return;
  if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
    const int64_t next = *last_dts == AV_NOPTS_VALUE ? pkt->pts : *last_dts + 1;
    const int64_t lo = std::min({pkt->pts, pkt->dts, next});
    const int64_t hi = std::max({pkt->pts, pkt->dts, next});
    pkt->pts = pkt->dts = pkt->pts + pkt->dts + next - lo - hi;
  }
  if (pkt->dts != AV_NOPTS_VALUE && *last_dts != AV_NOPTS_VALUE) {
    const int64_t least = *last_dts + ((of->flags & AVFMT_TS_NONSTRICT) ? 0 : 1);
    if (pkt->dts < least) {
      if (pkt->pts != AV_NOPTS_VALUE && pkt->pts >= pkt->dts) pkt->pts = std::max(pkt->pts, least);
      pkt->dts = least;
    }
  }
  *last_dts = pkt->dts;
}

// Packets read before the muxer's start is set up when a stream has shown no timestamp yet.
constexpr size_t kStartLookahead = 2000;

// av_read_frame, again while the demuxer asks for it: the transport stream demuxer gives EAGAIN
// after a long stretch without sync bytes (a dropout), and reads on past it when called again. A
// demuxer that asks again without moving on is given up after a while, as a read error.
int read_packet(AVFormatContext* in, AVPacket* pkt) {
  constexpr int kStuckLimit = 1000;
  int64_t last = avio_tell(in->pb);
  for (int stuck = 0;;) {
    const int r = av_read_frame(in, pkt);
    if (r != AVERROR(EAGAIN)) return r;
    const int64_t pos = avio_tell(in->pb);
    stuck = pos == last ? stuck + 1 : 0;
    if (stuck >= kStuckLimit) return r;
    last = pos;
  }
}

// FFmpeg's own error messages while it is set up: the first one at error level or worse, without
// its "[muxer @ 0x...]" prefix. The only other logging of the run is switched off.
std::string* g_log_capture = nullptr;

void capture_log(void* avcl, int level, const char* fmt, va_list vl) {
  if (level > AV_LOG_ERROR || g_log_capture == nullptr || !g_log_capture->empty()) return;
  char line[1024];
  int print_prefix = 0;
  av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  *g_log_capture = text;
}

struct LogCapture {
  std::string text;
  LogCapture() {
    g_log_capture = &text;
    av_log_set_callback(capture_log);
  }
  ~LogCapture() {
    av_log_set_callback(av_log_default_callback);
    g_log_capture = nullptr;
  }
};

// "aac audio" for a stream's codec.
std::string stream_kind(const AVCodecParameters* c) {
  const char* type = av_get_media_type_string(c->codec_type);
  return std::string(avcodec_get_name(c->codec_id)) + " " + (type != nullptr ? type : "data");
}

// Why the muxer refuses a stream on its own: its message, or its error code; "" when it takes it.
std::string refusal_of(const char* format, const AVStream* s) {
  Sink none;  // counts only
  OutputContext o;
  if (avformat_alloc_output_context2(&o.c, nullptr, format, nullptr) < 0) return "";
  constexpr int kIoBuffer = 1 << 12;
  uint8_t* buf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  o.pb = avio_alloc_context(buf, kIoBuffer, 1, &none, nullptr, Sink::write, Sink::seek);
  if (o.pb == nullptr) {
    av_free(buf);
    return "";
  }
  o.pb->seekable = AVIO_SEEKABLE_NORMAL;
  o.c->pb = o.pb;
  o.c->flags |= AVFMT_FLAG_CUSTOM_IO;
  AVStream* os = avformat_new_stream(o.c, nullptr);
  if (os == nullptr || avcodec_parameters_copy(os->codecpar, s->codecpar) < 0) return "";
  os->time_base = s->time_base;
  LogCapture log;
  const int r = avformat_write_header(o.c, nullptr);
  if (r >= 0) return "";
  return log.text.empty() ? av_error_text(r) : log.text;
}

// The muxer's PMT PIDs: 0x0100 in M2TS, where it allows no other, and from 0x1000 on, one per
// program, in a transport stream.
constexpr int kM2tsPmtPid = 0x0100;
constexpr int kTsPmtStartPid = 0x1000;
constexpr int kTsPmtLastPid = 0x1FFA;  // the highest start the muxer takes
constexpr int kFirstFreePid = 0x0020;  // below are the tables' PIDs (ISO/IEC 13818-1 Table 2-3)

// The first PMT PID from which `programs` PIDs in a row are free of the streams' `pids`: the
// muxer's usual 0x1000 where it can be, else the next free run above, else the first below.
int pmt_start_pid(const std::vector<int>& pids, int programs) {
  auto free_from = [&](int start) {
    for (int k = 0; k < programs; ++k) {
      if (std::find(pids.begin(), pids.end(), start + k) != pids.end()) return false;
    }
    return true;
  };
  for (int start = kTsPmtStartPid; start <= kTsPmtLastPid; ++start) {
    if (free_from(start)) return start;
  }
  for (int start = kFirstFreePid; start < kTsPmtStartPid; ++start) {
    if (free_from(start)) return start;
  }
  return kTsPmtStartPid;  // 8000 PIDs taken: the muxer says what it thinks of it
}

// The programs of a transport stream into the transport stream muxer: program numbers (its service
// ids), service names and providers, and the streams of each program with their PIDs. The PMT
// PIDs (*pmt_pid, the first of them) are put where no stream is; in M2TS, whose muxer keeps its
// PMT at 0x0100, a stream there gets a PID of the muxer's instead. The transport_stream_id is the
// muxer's own. In M2TS, which has room for one program only, several become one. False when
// memory runs out.
bool copy_programs(const AVFormatContext* in, const std::vector<int>& map, bool m2ts,
                   AVFormatContext* out, int* pmt_pid) {
  std::vector<int> pids;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const int id = in->streams[i]->id;
    if (map[i] < 0 || id < 0x10 || id >= 0x1FFF || (m2ts && id == kM2tsPmtPid)) continue;
    out->streams[map[i]]->id = id;
    pids.push_back(id);
  }
  std::vector<std::pair<const AVProgram*, std::vector<int>>> programs;
  for (unsigned k = 0; k < in->nb_programs; ++k) {
    const AVProgram* ip = in->programs[k];
    std::vector<int> streams;
    for (unsigned j = 0; j < ip->nb_stream_indexes; ++j) {
      const unsigned si = ip->stream_index[j];
      if (si < map.size() && map[si] >= 0) streams.push_back(map[si]);
    }
    if (!streams.empty()) programs.emplace_back(ip, std::move(streams));  // else none is written
  }
  *pmt_pid = pmt_start_pid(pids, std::max<int>(1, static_cast<int>(programs.size())));
  if (m2ts && programs.size() > 1) return true;
  for (const auto& [ip, streams] : programs) {
    AVProgram* op = av_new_program(out, ip->id);
    if (op == nullptr || av_dict_copy(&op->metadata, ip->metadata, 0) < 0) return false;
    for (const int s : streams) av_program_add_stream_index(out, ip->id, static_cast<unsigned>(s));
  }
  return true;
}

// mkvmerge's statistics tags (BPS, NUMBER_OF_BYTES, ..., named in _STATISTICS_TAGS, with or without
// a language after a '-'), which no longer hold for a requantised stream.
void drop_statistics(AVDictionary** m) {
  const AVDictionaryEntry* list = av_dict_get(*m, "_STATISTICS_TAGS", nullptr, 0);
  if (list == nullptr) return;
  std::vector<std::string> names;
  for (const char* p = list->value; *p != '\0';) {
    const size_t n = std::strcspn(p, " ");
    if (n > 0) names.emplace_back(p, n);
    p += n + (p[n] == ' ' ? 1 : 0);
  }
  std::vector<std::string> gone;
  for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(*m, "", e, AV_DICT_IGNORE_SUFFIX));) {
    const std::string key = e->key;
    bool stale = key.rfind("_STATISTICS_", 0) == 0;
    for (const std::string& n : names) stale = stale || key == n || key.rfind(n + "-", 0) == 0;
    if (stale) gone.push_back(key);
  }
  for (const std::string& key : gone) av_dict_set(m, key.c_str(), nullptr, 0);
}

// A packet of the input, in demux order, waiting for its turn to be written.
struct Pending {
  Packet pkt;
  VideoWorker* video = nullptr;  // nullptr for a copied stream
  uint64_t end = 0;              // for video: input offset at the end of this payload
};

}  // namespace

bool valid_map(const std::string& map) {
  const size_t at = map.rfind('-', 0) == 0 ? 1 : 0;
  return map.compare(at, std::string::npos, "0") == 0 ||
         (map.compare(at, 2, "0:") == 0 && map.size() > at + 2);
}

int probe_input(const std::string& input, const std::string& format, const std::string& output,
                const std::vector<std::string>& maps, bool count, InputInfo* info,
                std::string* muxer, std::string* error) {
  Input in;
  if (const int r = open_input(input, &in, error); r != 0) return r;
  bool dvd_nav = false, mpeg2 = false;
  std::vector<bool> kept(in->nb_streams);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const int selects = map_selects(in.get(), in->streams[i], maps);
    if (selects < 0) {
      for (const std::string& m : maps) {
        if (map_selects(in.get(), in->streams[i], {m}) < 0) *error = "Bad -map: " + m;
      }
      return 2;
    }
    kept[i] = selects > 0;
    const AVCodecParameters* c = in->streams[i]->codecpar;
    if (c->codec_id == AV_CODEC_ID_DVD_NAV) dvd_nav = true;
    if (!kept[i]) continue;
    if (c->codec_id == AV_CODEC_ID_MPEG2VIDEO) mpeg2 = true;
    if (is_mpeg_video(c)) ++info->video_streams;
  }
  if (info->video_streams == 0) {
    *error = "No MPEG-2 video stream in " + input + (maps.empty() ? "" : " among those -map keeps");
    return 1;
  }

  const AVOutputFormat* of = nullptr;
  if (!format.empty()) {
    of = av_guess_format(format.c_str(), nullptr, nullptr);
    if (of == nullptr || format != first_name(of->name)) {
      *error = "Unknown output format: " + format;
      return 2;
    }
  } else {
    if (output != "-") of = av_guess_format(nullptr, output.c_str(), nullptr);
    if (of == nullptr)
      of = av_guess_format(first_name(in->iformat->name).c_str(), nullptr, nullptr);
    if (of == nullptr) {
      *error = "No output format for " + output + " (name one with -F)";
      return 1;
    }
    // The program-stream muxers share their extensions (".vob" guesses "svcd", ".mpg" MPEG-1
    // systems), so the content decides among them: a DVD stream when the input has DVD NAV
    // packets (the muxer writes them anew), an ISO/IEC 13818-1 one ("vob") for MPEG-2 video.
    if (is_program_stream_muxer(of->name)) {
      if (dvd_nav) {
        of = av_guess_format("dvd", nullptr, nullptr);
      } else if (mpeg2) {
        of = av_guess_format("vob", nullptr, nullptr);
      }
    }
  }
  *muxer = of->name;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    const AVCodecParameters* c = in->streams[i]->codecpar;
    if (kept[i] && is_attachment(c) && is_dropped(c, *muxer)) ++info->dropped_attachments;
  }
  info->same_format = is_same_format(in->iformat, of);
  if (*muxer == "mpegts") {
    for (unsigned i = 0; i < in->nb_streams; ++i) {
      const AVCodecParameters* c = in->streams[i]->codecpar;
      if (!kept[i] || is_dropped(c, *muxer) || ts_carries(c->codec_id)) continue;
      *error = "Cannot write output " + output + ": the mpegts muxer refuses stream " +
               std::to_string(i) + " (" + stream_kind(c) +
               "): a transport stream carries it only as private data that readers do not "
               "recognise";
      return 1;
    }
    // The transport stream demuxer says its packet size: 188, 192 (M2TS, a 4-byte time code
    // before each packet) or 204 (16 bytes of parity after it).
    int64_t in_size = 0;
    if (std::string(in->iformat->name) != "mpegts" ||
        av_opt_get_int(in->priv_data, "ts_packetsize", 0, &in_size) < 0)
      in_size = 0;
    info->m2ts = in_size == 192 || has_extension(output, "m2ts") || has_extension(output, "mts");
    if (in_size != 0 && in_size != (info->m2ts ? 192 : 188)) info->same_format = false;
  }

  struct stat st;
  if (::stat(input.c_str(), &st) == 0) info->file_bytes = static_cast<uint64_t>(st.st_size);
  if (count) {
    Packet pkt(av_packet_alloc());
    int r;
    while ((r = read_packet(in.get(), pkt.get())) >= 0) {
      const AVCodecParameters* c = in->streams[pkt->stream_index]->codecpar;
      const size_t si = static_cast<size_t>(pkt->stream_index);
      if (si >= kept.size() || !kept[si]) {
        // a stream -map leaves out, or one that appeared after the analysis (not copied either)
      } else if (is_mpeg_video(c)) {
        info->video_bytes += static_cast<uint64_t>(pkt->size);
      } else if (!is_dropped(c, *muxer)) {
        info->other_bytes += static_cast<uint64_t>(pkt->size);
      }
      av_packet_unref(pkt.get());
    }
    if (r != AVERROR_EOF) {
      *error = "Cannot read input " + input + ": " + av_error_text(r);
      return 1;
    }
  }
  return 0;
}

namespace {

// One pass from the input file through the muxer: the output set up on our descriptor, the streams
// (a requantiser worker for each MPEG video stream), programs and chapters, the header, then the
// packets in demux order through the timestamp checks to the muxer.
class Remuxer {
 public:
  Remuxer(const PassSettings& p, PassResult* res, std::string* error)
      : p_(p), res_(res), error_(error) {}

  bool run(int out_fd) {
    if (open_input(p_.input, &in_, error_, p_.input_bytes) != 0) return false;
    if (!open_output(out_fd) || !add_streams() || !copy_chapters() || !write_header()) {
      return false;
    }
    return copy_packets() && finish();
  }

 private:
  bool open_output(int out_fd);
  bool add_streams();
  bool copy_chapters();
  bool write_header();
  void start();
  int drain(bool wait);
  bool copy_packets();
  bool finish();

  bool out_of_memory() {
    *error_ = "Out of memory";
    return false;
  }
  // Failures of the muxer: the errno of a failed write says more than FFmpeg's code.
  bool mux_error(const char* what, int r) {
    *error_ = "Cannot write output " + p_.output + ": " +
              (sink_.write_errno != 0 ? std::strerror(sink_.write_errno) : what + av_error_text(r));
    return false;
  }

  const PassSettings& p_;
  PassResult* const res_;
  std::string* const error_;
  Input in_;
  OutputContext out_;
  Sink sink_;
  unsigned n_ = 0;        // the input's streams
  std::vector<int> map_;  // input stream -> output stream, -1 for one not copied
  std::vector<std::unique_ptr<VideoWorker>> workers_;
  std::vector<uint64_t> video_end_;
  bool ts_to_ts_ = false;
  int pmt_pid_ = kTsPmtStartPid;
  std::vector<int64_t> last_dts_;
  std::unique_ptr<WildTimestamps> wild_;
  std::unique_ptr<DecodeTimes> decode_;  // after wild_: the pictures' dts
  std::deque<Pending> fifo_;
  std::string bytes_;
  uint64_t done_in_ = 0, done_out_ = 0;  // payload bytes of the packets written, before and after
  // The first dts of each stream, and how many streams have one: the muxer's start is set up once
  // every stream has shown its first (or enough was read), before anything is written.
  std::vector<int64_t> first_dts_;
  unsigned streams_started_ = 0, streams_copied_ = 0;
  bool started_ = false;
  int64_t wrap_ = 0;  // 90 kHz ticks added to every timestamp
  std::string muxer_;
  bool program_stream_ = false;
};

bool Remuxer::open_output(int out_fd) {
  if (avformat_alloc_output_context2(&out_.c, nullptr, p_.format.c_str(), nullptr) < 0) {
    *error_ = "Cannot use output format " + p_.format;
    return false;
  }
  struct stat ost;
  const bool seekable = ::fstat(out_fd, &ost) == 0 && S_ISREG(ost.st_mode);
  sink_.fd = out_fd;
  constexpr int kIoBuffer = 1 << 16;
  uint8_t* iobuf = static_cast<uint8_t*>(av_malloc(kIoBuffer));
  out_.pb = avio_alloc_context(iobuf, kIoBuffer, 1, &sink_, nullptr, Sink::write,
                               seekable ? Sink::seek : nullptr);
  if (out_.pb == nullptr) {
    av_free(iobuf);
    return out_of_memory();
  }
  out_.pb->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
  out_.c->pb = out_.pb;
  out_.c->flags |= AVFMT_FLAG_CUSTOM_IO;
  // The same input and settings give the same bytes on every run: the Matroska muxer otherwise
  // draws its segment and track UIDs at random.
  if (p_.format == "matroska") out_.c->flags |= AVFMT_FLAG_BITEXACT;
  return true;
}

// Streams in input order, with their languages, dispositions and other metadata; the programs of
// a transport stream written as one.
bool Remuxer::add_streams() {
  n_ = in_->nb_streams;
  map_.assign(n_, -1);
  workers_.resize(n_);
  video_end_.assign(n_, 0);
  for (unsigned i = 0; i < n_; ++i) {
    AVStream* is = in_->streams[i];
    if (is_dropped(is->codecpar, p_.format) || map_selects(in_.get(), is, p_.maps) != 1) continue;
    AVStream* os = avformat_new_stream(out_.c, nullptr);
    if (os == nullptr || avcodec_parameters_copy(os->codecpar, is->codecpar) < 0) {
      return out_of_memory();
    }
    os->codecpar->codec_tag = 0;
    os->time_base = is->time_base;
    // The frame rate gives Matroska's DefaultDuration, and helps other muxers.
    os->avg_frame_rate = is->avg_frame_rate;
    os->r_frame_rate = is->r_frame_rate;
    os->disposition = is->disposition;
    av_dict_copy(&os->metadata, is->metadata, 0);
    map_[i] = os->index;
    if (is_mpeg_video(is->codecpar)) {
      drop_statistics(&os->metadata);
      workers_[i] = std::make_unique<VideoWorker>();
      if (!workers_[i]->start(p_.factor, 1, p_.quality, p_.threads)) {
        *error_ = "Cannot allocate the stream buffers";
        return false;
      }
    }
  }
  av_dict_copy(&out_.c->metadata, in_->metadata, 0);
  ts_to_ts_ = std::string(in_->iformat->name) == "mpegts" && p_.format == "mpegts";
  if (ts_to_ts_ && !copy_programs(in_.get(), map_, p_.m2ts, out_.c, &pmt_pid_)) {
    return out_of_memory();
  }
  return true;
}

bool Remuxer::copy_chapters() {
  for (unsigned i = 0; i < in_->nb_chapters; ++i) {
    const AVChapter* ic = in_->chapters[i];
    AVChapter* oc = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    AVChapter** grown = static_cast<AVChapter**>(
        av_realloc_array(out_.c->chapters, out_.c->nb_chapters + 1, sizeof(AVChapter*)));
    if (oc == nullptr || grown == nullptr) {
      av_free(oc);
      return out_of_memory();
    }
    out_.c->chapters = grown;
    oc->id = ic->id;
    oc->time_base = ic->time_base;
    oc->start = ic->start;
    oc->end = ic->end;
    av_dict_copy(&oc->metadata, ic->metadata, 0);
    out_.c->chapters[out_.c->nb_chapters++] = oc;
  }
  return true;
}

// The muxer's header; a refusal names the stream that the muxer refuses on its own, where one does.
bool Remuxer::write_header() {
  int header;
  std::string why;
  {
    LogCapture log;
    AVDictionary* options = nullptr;
    if (p_.m2ts) av_dict_set(&options, "mpegts_m2ts_mode", "1", 0);
    if (ts_to_ts_ && !p_.m2ts) av_dict_set_int(&options, "mpegts_pmt_start_pid", pmt_pid_, 0);
    header = avformat_write_header(out_.c, &options);
    av_dict_free(&options);
    why = log.text;
  }
  if (header < 0 && sink_.write_errno == 0) {
    const std::string muxer = first_name(out_.c->oformat->name);
    for (unsigned i = 0; i < n_; ++i) {
      if (map_[i] < 0) continue;
      const std::string alone = refusal_of(p_.format.c_str(), out_.c->streams[map_[i]]);
      if (!alone.empty()) {
        *error_ = "Cannot write output " + p_.output + ": the " + muxer + " muxer refuses stream " +
                  std::to_string(i) + " (" + stream_kind(in_->streams[i]->codecpar) + "): " + alone;
        return false;
      }
    }
    *error_ = "Cannot write output " + p_.output + ": the " + muxer +
              " muxer refuses the streams: " + (why.empty() ? av_error_text(header) : why);
    return false;
  }
  if (header < 0) return mux_error("", header);

  last_dts_.assign(out_.c->nb_streams, AV_NOPTS_VALUE);
  std::vector<TimeBase> time_bases(n_);
  for (unsigned i = 0; i < n_; ++i)
    time_bases[i] = {in_->streams[i]->time_base.num, in_->streams[i]->time_base.den};
  wild_ = std::make_unique<WildTimestamps>(std::move(time_bases));
  std::vector<bool> pictures(n_);
  for (unsigned i = 0; i < n_; ++i) {
    const AVStream* is = in_->streams[i];
    pictures[i] = is->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
                  !(is->disposition & AV_DISPOSITION_ATTACHED_PIC);
  }
  decode_ = std::make_unique<DecodeTimes>(std::move(pictures));
  first_dts_.assign(n_, AV_NOPTS_VALUE);
  for (unsigned i = 0; i < n_; ++i) streams_copied_ += map_[i] >= 0;
  muxer_ = out_.c->oformat->name;
  program_stream_ =
      muxer_ == "dvd" || muxer_ == "vob" || muxer_ == "mpeg" || muxer_ == "svcd" || muxer_ == "vcd";
  return true;
}

// The muxer's start, from the first dts of the streams.
void Remuxer::start() {
  constexpr AVRational k90kHz = {1, 90000};
  int64_t first = INT64_MAX;
  bool clock33 = true;  // every stream on the 33-bit clock of ISO/IEC 13818-1
  for (unsigned i = 0; i < n_; ++i) {
    if (map_[i] < 0) continue;
    const AVStream* is = in_->streams[i];
    clock33 = clock33 && is->pts_wrap_bits == 33 && av_cmp_q(is->time_base, k90kHz) == 0;
    if (first_dts_[i] != AV_NOPTS_VALUE)
      first = std::min(first, av_rescale_q(first_dts_[i], is->time_base, k90kHz));
  }
  if (first == INT64_MAX) return;
  // A clock that wraps during the file comes from the demuxer as negative values before the
  // wrap; a muxer with the same clock writes them as the input had them, past 2^33 taken modulo.
  if (first < 0 && clock33 && (program_stream_ || muxer_ == "mpegts")) {
    wrap_ = int64_t{1} << 33;
    first += wrap_;
  }
  if (program_stream_) {
    int64_t shifted = 0;
    const int64_t moved = keep_program_stream_start(
        out_.c, first, std::strcmp(in_->iformat->name, "mpeg") == 0, &shifted);
    if (moved != 0) sink_.times = std::make_unique<PackTimes>(moved);
    if (shifted != 0) {
      char s[32];
      std::snprintf(s, sizeof s, "%.6f", double(shifted) / 90000);
      res_->notice = std::string("Timestamps moved by +") + s + " s: the " + muxer_ +
                     " muxer needs 0.5 s before the first dts";
    }
  }
}

// Writes packets from the head of the queue while they are ready; with wait, until it is empty.
// -1 after a failure (in *error_).
int Remuxer::drain(bool wait) {
  if (!started_) {
    if (!wait && streams_started_ < streams_copied_ && fifo_.size() < kStartLookahead) return 0;
    start();
    started_ = true;
  }
  while (wild_->ready()) decode_->push(wild_->pop());
  while (!fifo_.empty() && decode_->ready()) {
    Pending& head = fifo_.front();
    AVPacket* pkt = head.pkt.get();
    const AVStream* is = in_->streams[pkt->stream_index];
    Packet video;
    if (head.video != nullptr) {
      if (!head.video->take(head.end, &bytes_, wait)) return 0;
      video.reset(av_packet_alloc());
      if (video == nullptr || av_new_packet(video.get(), static_cast<int>(bytes_.size())) < 0 ||
          av_packet_copy_props(video.get(), pkt) < 0) {
        out_of_memory();
        return -1;
      }
      std::memcpy(video->data, bytes_.data(), bytes_.size());
      video->stream_index = pkt->stream_index;
      res_->video_out += bytes_.size();
      pkt = video.get();
    }
    const Stamp stamp = decode_->pop();
    pkt->pts = stamp.pts;
    pkt->dts = stamp.dts;
    if (wrap_ != 0) {
      const int64_t add = av_rescale_q(wrap_, {1, 90000}, is->time_base);
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += add;
      if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += add;
    }
    done_in_ += static_cast<uint64_t>(head.pkt->size);
    done_out_ += static_cast<uint64_t>(pkt->size);
    const int os = map_[pkt->stream_index];
    pkt->stream_index = os;
    av_packet_rescale_ts(pkt, is->time_base, out_.c->streams[os]->time_base);
    mend_timestamps(pkt, &last_dts_[os], out_.c->oformat);
    pkt->pos = -1;
    const int r = av_interleaved_write_frame(out_.c, pkt);
    fifo_.pop_front();
    if (r < 0) {
      mux_error("", r);
      return -1;
    }
  }
  return 0;
}

// Reads the input to its end: each packet queued (its video pushed to its stream's worker) and
// the queue written as far as it is ready; then the rest.
bool Remuxer::copy_packets() {
  if (p_.progress != nullptr)
    p_.progress->begin_pass(p_.pass, p_.expected_passes, avio_size(in_->pb));
  Packet pkt(av_packet_alloc());
  int r;
  bool failed = false;
  while (!failed && (r = read_packet(in_.get(), pkt.get())) >= 0) {
    const int si = pkt->stream_index;
    if (si < 0 || static_cast<unsigned>(si) >= n_ || map_[si] < 0) {
      av_packet_unref(pkt.get());
      continue;
    }
    Pending e;
    e.pkt.reset(av_packet_alloc());
    av_packet_move_ref(e.pkt.get(), pkt.get());
    if (workers_[si] != nullptr) {
      e.video = workers_[si].get();
      e.video->push(e.pkt->data, static_cast<size_t>(e.pkt->size));
      video_end_[si] += static_cast<uint64_t>(e.pkt->size);
      e.end = video_end_[si];
      res_->video_in += static_cast<uint64_t>(e.pkt->size);
    }
    if (first_dts_[si] == AV_NOPTS_VALUE && e.pkt->dts != AV_NOPTS_VALUE) {
      first_dts_[si] = e.pkt->dts;
      ++streams_started_;
    }
    wild_->push({si, e.pkt->pts, e.pkt->dts, e.pkt->duration});
    fifo_.push_back(std::move(e));
    failed = drain(false) != 0;
    if (p_.progress != nullptr) p_.progress->update(avio_tell(in_->pb), done_in_, done_out_);
  }
  if (!failed && r != AVERROR_EOF) {
    *error_ = "Cannot read input " + p_.input + ": " + av_error_text(r);
    failed = true;
  }
  for (auto& w : workers_) {
    if (w != nullptr) w->end_input();
  }
  wild_->end();
  while (wild_->ready()) decode_->push(wild_->pop());
  decode_->end();
  if (!failed) failed = drain(true) != 0;
  for (auto& w : workers_) {
    if (w != nullptr) w->stop();
  }
  for (auto& w : workers_) {
    if (w != nullptr && res_->psnr_y.frames == 0) {
      res_->psnr_y = w->psnr_y();
      res_->pictures = w->picture_stats();
    }
  }
  return !failed;
}

bool Remuxer::finish() {
  if (const int t = av_write_trailer(out_.c); t < 0) return mux_error("", t);
  avio_flush(out_.pb);
  if (sink_.times != nullptr && sink_.write_moved(nullptr, 0, true) < 0) return mux_error("", 0);
  if (sink_.write_errno != 0 || out_.pb->error < 0) return mux_error("", out_.pb->error);
  res_->in_bytes = static_cast<uint64_t>(avio_size(in_->pb));
  res_->out_bytes = sink_.size;
  return true;
}

}  // namespace

bool run_pass(const PassSettings& p, int out_fd, PassResult* res, std::string* error) {
  return Remuxer(p, res, error).run(out_fd);
}

}  // namespace qvslim
