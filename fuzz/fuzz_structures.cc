// libFuzzer target: the DVD structures and the container front end's own parsers, each over an
// exact-size heap copy of its bytes, so that AddressSanitizer sees any byte read outside them.
//
// Input layout: byte 0 selects the parser, the rest is its data.
//   0  a 2048-byte pack (read_pack, is_nav_pack, nav_supported, rewrite_nav on a NAV pack)
//   1  a VTS IFO (vts_ifo_supported, patch_vts_ifo with an identity and a shifted VOBU map,
//      vts_streams, disable_vts_streams, main_title_vts_ifo and the new IFO patched,
//      patch_vts_menu)
//   2  a VMG IFO (vmg_title_sets, patch_vmg_ifo, find_main_title, main_title_vmg_ifo,
//      read_titles and a TitlePlan of them, patch_vmg_menu)
//   3  the video of a VOBU (find_pictures, reference_ends, plan_video_packs)
//   4  program stream bytes through the clock mover (PackTimes), cut into pieces
//   5  packets' timestamps through the wild timestamp filter (WildTimestamps) and the pictures'
//      decode times (DecodeTimes) after it, as qvshrink chains them
//
// Checked besides memory safety (abort() on a violation):
//   - patching an IFO keeps its size;
//   - the IFOs of a main title are whole sectors, its cells' sectors increasing and apart;
//   - patching an IFO's menu tables keeps its size; a title's cells are sorted;
//   - the clock mover passes every byte (as many out as in), whatever pieces they come in;
//   - the timestamp filters give back every packet they were given, in order, of the same stream;
//   - the decode times keep every pts and every missing dts, and give the picture stream dts that
//     never go back, none after its pts where the pts allowed it (no earlier than the last dts);
//   - the video packs cover the VOBU's bytes once, in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dvd/ifo.h"
#include "dvd/main_title.h"
#include "dvd/menu_ifo.h"
#include "dvd/mpeg_pack.h"
#include "dvd/nav_pack.h"
#include "dvd/title_plan.h"
#include "dvd/vobu_video.h"
#include "shrink/pack_times.h"
#include "shrink/timestamps.h"

namespace qvslim {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz_structures: %s\n", what);
  std::abort();
}

// The bytes in a heap block of exactly their size (at least one byte, so the pointer is valid).
struct Exact {
  explicit Exact(const uint8_t* p, size_t n) : size(n) {
    data = static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1));
    if (data == nullptr) fail("out of memory");
    if (n > 0) std::memcpy(data, p, n);
  }
  ~Exact() { std::free(data); }
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;
  uint8_t* data;
  size_t size;
};

uint32_t le32(const uint8_t* p, size_t n, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4 && at + k < n; ++k) v |= uint32_t(p[at + k]) << (8 * k);
  return v;
}

void fuzz_pack(const uint8_t* p, size_t n) {
  if (n < kSectorSize) return;
  Exact pack(p, kSectorSize);
  PackInfo info;
  std::string why;
  if (read_pack(pack.data, &info, &why)) {
    for (const VideoPes& v : info.video) {
      if (v.payload > kSectorSize || v.size > kSectorSize - v.payload) fail("video PES outside");
    }
  }
  (void)pack_scr(pack.data);
  if (!is_nav_pack(pack.data) || !nav_supported(pack.data, &why)) return;
  // Sectors after the pack's own: a VOBU at every input sector the next bytes name, moved by one.
  const uint8_t* rest = p + kSectorSize;
  const size_t more = n - kSectorSize;
  NavMap map;
  map.vobu = [&](int64_t s) -> int64_t {
    if (s < 0 || s > int64_t(le32(rest, more, 0))) return kOutside;
    return s % 3 == 0 ? s + 1 : kNotFound;
  };
  map.pack = [&](int64_t s) -> int64_t {
    return s % 5 == 0 ? kLeftOut : s % 2 == 0 ? s : kNotFound;
  };
  NavPlace place;
  place.in_sector = le32(rest, more, 4) & 0xffff;
  place.out_sector = le32(rest, more, 8) & 0xffff;
  place.lbn = le32(rest, more, 12);
  place.vobu_ea = le32(rest, more, 16);
  for (int k = 0; k < 3; ++k) place.ref_ea[k] = le32(rest, more, 20 + 4 * size_t(k));
  std::string error;
  rewrite_nav(pack.data, place, map, &error);
}

// A map whose VOBUs start at sectors named by the input's bytes, moved by `shift`.
VobsMap vobu_map(const uint8_t* p, size_t n, uint32_t shift) {
  VobsMap map;
  uint32_t s = 0;
  for (size_t k = 0; k < n && map.in_start.size() < 512; ++k) {
    s += p[k] + 1u;
    map.in_start.push_back(s);
    map.out_start.push_back(s + shift);
  }
  map.in_sectors = s + 1;
  map.out_sectors = s + 1 + shift;
  return map;
}

void fuzz_vts_ifo(const uint8_t* p, size_t n) {
  if (n < 1) return;
  // Byte 0: how many of the following bytes name VOBU starts; the rest is the IFO.
  const size_t starts = std::min<size_t>(p[0], n - 1);
  const Exact raw(p + 1 + starts, n - 1 - starts);
  const std::vector<uint8_t> ifo(raw.data, raw.data + raw.size);
  std::string why;
  (void)vts_ifo_supported(ifo, &why);
  for (const uint32_t shift : {0u, 7u}) {
    std::vector<uint8_t> patched = ifo;
    patch_vts_ifo(&patched, vobu_map(p + 1, starts, shift), &why);
    if (patched.size() != ifo.size()) fail("patching changed the IFO's size");
  }
  // The stream tables of --audio/--subtitles, and streams marked unavailable by the first bytes.
  const VtsStreams v = vts_streams(ifo);
  if (v.audio_lang.size() > 8 || v.subp_lang.size() > 32) fail("more streams than a VTS has");
  std::vector<uint8_t> marked = ifo;
  disable_vts_streams(&marked, n > 1 ? p[1] : 0xff, n > 2 ? uint32_t(p[2]) * 0x01010101u : ~0u);
  if (marked.size() != ifo.size()) fail("marking streams changed the IFO's size");
  // --main-feature: the IFO of one of its titles, read and patched as the folder mode does.
  for (const int ttn : {1, 2}) {
    std::vector<uint8_t> title;
    std::vector<SectorRange> cells;
    if (!main_title_vts_ifo(ifo, MainTitle{1, 1, ttn, 1, 0}, &title, &cells, &why)) continue;
    if (title.empty() || title.size() % kSectorSize != 0) fail("a main title IFO of part sectors");
    for (size_t k = 1; k < cells.size(); ++k) {
      if (uint64_t(cells[k].first) <= uint64_t(cells[k - 1].last) + 1) fail("cells not apart");
    }
    patch_vts_ifo(&title, vobu_map(p + 1, starts, 3), &why);
  }
  // --menus: the VTS menu's tables after its VOBUs moved.
  std::vector<uint8_t> menus = ifo;
  patch_vts_menu(&menus, vobu_map(p + 1, starts, 5), &why);
  if (menus.size() != ifo.size()) fail("patching the menus changed the IFO's size");
}

void fuzz_vmg_ifo(const uint8_t* p, size_t n) {
  const Exact raw(p, n);
  std::vector<uint8_t> ifo(raw.data, raw.data + raw.size);
  const int sets = vmg_title_sets(ifo);
  std::vector<uint32_t> starts;
  for (int k = 0; k <= (sets > 0 ? std::min(sets, 99) : 3); ++k)
    starts.push_back(uint32_t(k) * 977);
  std::string error;
  patch_vmg_ifo(&ifo, starts, le32(p, n, 0), &error);
  if (ifo.size() != raw.size) fail("patching changed the IFO's size");
  // --main-feature over the VMG alone (its title set's IFO the VMG's bytes, read as a VTS IFO).
  MainTitle m{1, 1, 1, 1, 0};
  (void)find_main_title(ifo, {ifo}, &m, &error);
  std::vector<uint8_t> vmg;
  if (main_title_vmg_ifo(ifo, m, &vmg, &error) && vmg.size() % kSectorSize != 0) {
    fail("a main title VMG IFO of part sectors");
  }
  // --title-factor, --extras and --still over the same titles, and --menus on the VMG menu.
  const std::vector<DvdTitle> titles = read_titles(ifo, {ifo});
  for (const DvdTitle& t : titles) {
    for (size_t k = 1; k < t.cells.size(); ++k) {
      if (t.cells[k].first < t.cells[k - 1].first) fail("a title's cells not sorted");
    }
  }
  TitleChoice c;
  c.factor[1] = 3;
  c.extras = 2;
  c.still.insert(2);
  const TitlePlan plan(titles, 1, c);
  for (const DvdTitle& t : titles) {
    for (const SectorRange& s : t.cells) (void)plan.rule(s.first, 1.5f), (void)plan.rule(s.last, 0);
  }
  std::vector<uint8_t> menus = ifo;
  patch_vmg_menu(&menus, vobu_map(p, std::min<size_t>(n, 64), 2), &error);
  if (menus.size() != ifo.size()) fail("patching the menus changed the IFO's size");
}

void fuzz_vobu_video(const uint8_t* p, size_t n) {
  const Exact es(p, n);
  const std::vector<PictureStart> pictures = find_pictures(es.data, es.size);
  (void)reference_ends(es.data, es.size, 3);
  std::vector<TimedStart> timed;
  size_t last = 0;
  for (const PictureStart& s : pictures) {
    if (s.offset > es.size) fail("a picture start beyond the data");
    if (!timed.empty() && s.offset <= last) continue;
    timed.push_back({s.offset, s.coding_type == 3 ? 2 : 3});
    last = s.offset;
  }
  size_t at = 0;
  for (const VideoPackPlan& v : plan_video_packs(es.size, timed)) {
    if (v.begin != at || v.end < v.begin || v.end > es.size) fail("packs do not cover the video");
    at = v.end;
  }
  if (at != es.size && es.size > 0) fail("packs end before the video");
}

std::string move_clock(const uint8_t* p, size_t n, int64_t ticks, size_t piece) {
  PackTimes t(ticks);
  std::string out;
  for (size_t at = 0; at < n; at += piece) t.shift(p + at, std::min(piece, n - at), &out);
  t.finish(&out);
  return out;
}

void fuzz_pack_times(const uint8_t* p, size_t n) {
  if (n < 5) return;
  const int64_t ticks = int64_t(le32(p, n, 0)) * ((p[4] & 1) ? -3 : 3);
  const Exact ps(p + 5, n - 5);
  const std::string whole = move_clock(ps.data, ps.size, ticks, ps.size + 1);
  if (whole.size() != ps.size) fail("the clock mover lost or added bytes");
  const size_t piece = size_t(p[4] >> 1) + 1;
  if (move_clock(ps.data, ps.size, ticks, piece) != whole) fail("the pieces changed the output");
}

void fuzz_timestamps(const uint8_t* p, size_t n) {
  WildTimestamps wild({{1, 90000}, {1, 48000}, {1, 1000}});
  DecodeTimes decode({true, false, true});
  std::vector<int> streams;
  std::vector<Stamp> mid, out;  // after the wild values, after the decode times
  auto drain = [&] {
    while (wild.ready()) {
      mid.push_back(wild.pop());
      decode.push(mid.back());
    }
    while (decode.ready()) out.push_back(decode.pop());
  };
  for (size_t at = 0; at + 8 <= n && streams.size() < 50000; at += 8) {
    Stamp s;
    s.stream = p[at] % 3;
    const int64_t v = int64_t(le32(p, n, at + 1)) << (p[at] >> 5);
    s.dts = (p[at + 5] & 1) ? kNoTimestamp : v;
    s.pts = (p[at + 5] & 2) ? kNoTimestamp : v + p[at + 6];
    s.duration = p[at + 7];
    streams.push_back(s.stream);
    wild.push(s);
    drain();
  }
  wild.end();
  drain();
  decode.end();
  drain();
  if (mid.size() != streams.size() || out.size() != streams.size())
    fail("the timestamp filters lost or added packets");
  int64_t last[3] = {kNoTimestamp, kNoTimestamp, kNoTimestamp};
  for (size_t k = 0; k < out.size(); ++k) {
    const Stamp &a = mid[k], &b = out[k];
    if (a.stream != streams[k] || b.stream != streams[k])
      fail("the timestamp filters reordered packets");
    if (b.pts != a.pts || (a.dts == kNoTimestamp) != (b.dts == kNoTimestamp))
      fail("the decode times changed a pts or a missing dts");
    if (b.stream == 1 || b.dts == kNoTimestamp) {
      if (b.dts != a.dts) fail("the decode times changed a stream of no pictures");
      continue;
    }
    int64_t& l = last[b.stream];
    if (l != kNoTimestamp && b.dts < l) fail("the decode times went back");
    if (b.pts != kNoTimestamp && b.dts > b.pts && (l == kNoTimestamp || b.pts > l))
      fail("the decode times put a dts after its pts");
    l = b.dts;
  }
}

}  // namespace
}  // namespace qvslim

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 6) {
    case 0:
      qvslim::fuzz_pack(p, n);
      break;
    case 1:
      qvslim::fuzz_vts_ifo(p, n);
      break;
    case 2:
      qvslim::fuzz_vmg_ifo(p, n);
      break;
    case 3:
      qvslim::fuzz_vobu_video(p, n);
      break;
    case 4:
      qvslim::fuzz_pack_times(p, n);
      break;
    default:
      qvslim::fuzz_timestamps(p, n);
      break;
  }
  return 0;
}
