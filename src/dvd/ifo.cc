#include "dvd/ifo.h"

#include <algorithm>
#include <map>
#include <set>

#include "dvd/be.h"
#include "dvd/mpeg_pack.h"

namespace qvslim {

namespace {

constexpr const char* kVmgId = "DVDVIDEO-VMG";
constexpr const char* kVtsId = "DVDVIDEO-VTS";

bool has_id(const std::vector<uint8_t>& b, const char* id) {
  return b.size() >= 0x100 && std::equal(id, id + 12, b.begin());
}

// Byte offsets of the cell_playback_t records of VTS_PGCIT, each once (PGCs may be shared).
std::vector<size_t> cell_records(IfoFields& f) {
  std::vector<size_t> out;
  const size_t pgcit = size_t(f.u32(kVtsPgcit)) * kSectorSize;
  const uint16_t n = f.u16(pgcit);
  std::set<size_t> pgcs;
  for (uint16_t i = 0; i < n && f.ok; ++i) {
    pgcs.insert(pgcit + f.u32(pgcit + kPgcitHeader + i * kPgciSrpSize + kPgcStartByte));
  }
  for (size_t pgc : pgcs) {
    const uint8_t cells = f.u8(pgc + kPgcNrOfCells);
    const uint16_t table = f.u16(pgc + kPgcCellPlaybackOffset);
    if (cells == 0) continue;
    f.has(pgc + table, size_t(cells) * kCellPlaybackSize);
    for (uint8_t c = 0; c < cells && f.ok; ++c) out.push_back(pgc + table + c * kCellPlaybackSize);
  }
  return out;
}

// Byte offsets of the PGCs of VTS_PGCIT, each once.
std::set<size_t> vts_pgcs(IfoFields& f) {
  const size_t pgcit = size_t(f.u32(kVtsPgcit)) * kSectorSize;
  const uint16_t n = f.u16(pgcit);
  std::set<size_t> pgcs;
  for (uint16_t i = 0; i < n && f.ok; ++i) {
    const size_t pgc = pgcit + f.u32(pgcit + kPgcitHeader + i * kPgciSrpSize + kPgcStartByte);
    if (f.has(pgc, kPgcSubpControl + 32 * 4)) pgcs.insert(pgc);
  }
  return pgcs;
}

// Reads the tables of an IFO for check_vts_ifo and check_vmg_ifo: the first fault is kept in
// the result, and every offset is checked against the file before it is read.
class Checker {
 public:
  Checker(const std::vector<uint8_t>& b, IfoCheck* out)
      : b_(b), out_(out), steps_(b.size() + 1024) {}
  bool ok() const { return out_->fault.empty(); }
  void fail(const std::string& why) {
    if (ok()) out_->fault = why;
  }
  // One record read. Records take 4 bytes and more, and each PGC is read once, so a file holds
  // fewer than its size: more are tables pointing into each other, which would take forever.
  bool step() {
    if (steps_ == 0) fail("tables that point into each other");
    if (ok()) --steps_;
    return ok();
  }
  uint32_t u32(uint64_t at) const { return has(at, 4) ? get_be32(&b_[at]) : 0; }
  uint16_t u16(uint64_t at) const { return has(at, 2) ? get_be16(&b_[at]) : 0; }
  uint8_t u8(uint64_t at) const { return has(at, 1) ? b_[at] : 0; }

  // Byte offset of the table whose sector the field at `field` holds; 0 for none, a fault when
  // the table is required or lies beyond the file.
  uint64_t table(size_t field, const std::string& name, bool required) {
    const uint64_t at = uint64_t(u32(field)) * kSectorSize;
    if (at == 0 && required) fail("no " + name);
    if (at >= b_.size()) {
      if (at != 0) fail(name + " lies beyond the end of the file");
      return 0;
    }
    return at;
  }

  // One past the end of a table with its last_byte at at + last_at, which must hold its header
  // and end within limit; 0 with a fault when not.
  uint64_t extent(uint64_t at, size_t last_at, size_t header, uint64_t limit,
                  const std::string& name) {
    const uint64_t end = at + uint64_t(u32(at + last_at)) + 1;
    if (!has(at + last_at, 4) || end > limit || end < at + header) {
      fail(name + " has a last_byte (" + std::to_string(u32(at + last_at)) + ") out of its space");
      return 0;
    }
    return end;
  }

  // A sector address of cells, C_ADT, VOBU_ADMAP or TMAPT, counted in reach (the title VOBs')
  // and misses. A menu VOB is copied as it is, so one shorter than its cells is no fault.
  void address(uint32_t s, const VobsLayout& v, bool titles, bool vobu) {
    if (titles) out_->reach = std::max(out_->reach, uint64_t(s) + 1);
    if (s >= v.sectors ? !titles : vobu && !std::binary_search(v.navs.begin(), v.navs.end(), s)) {
      ++out_->misses;
    }
  }

  // pgc_t at `at`, within its table's end: its programs.
  uint8_t pgc(uint64_t at, uint64_t end, const VobsLayout& v, bool titles,
              const std::string& name) {
    if (at + kPgcSize > end) {
      fail(name + " has a PGC beyond its end");
      return 0;
    }
    if (const auto seen = pgcs_.find(at); seen != pgcs_.end()) return seen->second;
    pgcs_[at] = 0;
    const uint8_t programs = u8(at + kPgcNrOfPrograms), cells = u8(at + kPgcNrOfCells);
    if (programs > cells) fail(name + " has a PGC of more programs than cells");
    // Each part of the PGC behind its header, within the table.
    const auto part = [&](size_t field, uint64_t size, const char* what) -> uint64_t {
      const uint16_t off = u16(at + field);
      if (off < kPgcSize || at + off + size > end) {
        fail(name + " has a PGC whose " + what + " lies outside it");
        return 0;
      }
      return at + off;
    };
    if (u16(at + kPgcCommandTblOffset) != 0) {
      // pgc_command_tbl_t: nr_of_pre, nr_of_post, nr_of_cell, last_byte; 8-byte commands.
      const uint64_t c = part(kPgcCommandTblOffset, 8, "command table");
      const uint32_t n = uint32_t(u16(c)) + u16(c + 2) + u16(c + 4);
      const uint64_t last = u16(c + 6);
      if (ok() && (n > 255 || 8 + 8 * uint64_t(n) > last + 1 || c + last + 1 > end)) {
        fail(name + " has a PGC whose command table does not fit");
      }
    }
    if (cells == 0 || !ok()) return programs;
    const uint64_t map = programs == 0 ? 0 : part(kPgcProgramMapOffset, programs, "program map");
    const uint64_t play =
        part(kPgcCellPlaybackOffset, uint64_t(cells) * kCellPlaybackSize, "cell playback table");
    part(kPgcCellPositionOffset, uint64_t(cells) * kCellPositionSize, "cell position table");
    if (!ok()) return programs;
    for (uint8_t i = 0; i < programs; ++i) {
      const uint8_t cell = u8(map + i);
      if (cell == 0 || cell > cells || (i > 0 && cell <= u8(map + i - 1))) {
        fail(name + " has a program map naming cells out of order or that its PGC lacks");
        return programs;
      }
    }
    pgcs_[at] = programs;
    for (uint8_t i = 0; i < cells && step(); ++i) {
      const uint64_t c = play + uint64_t(i) * kCellPlaybackSize;
      const uint32_t first = u32(c + kCellFirstSector),
                     last_vobu = u32(c + kCellLastVobuStartSector), last = u32(c + kCellLastSector);
      if (first > last_vobu || last_vobu > last) {
        fail(name + " has a cell whose sectors are out of order");
        return programs;
      }
      address(first, v, titles, true);
      address(last_vobu, v, titles, true);
      address(last, v, titles, false);
    }
    return programs;
  }

  // A PGCIT (VTS_PGCIT, or a language unit's of a PGCI_UT) within limit: the programs of each PGC.
  std::vector<uint8_t> pgcit(uint64_t at, uint64_t limit, const VobsLayout& v, bool titles,
                             const std::string& name) {
    std::vector<uint8_t> programs;
    const uint64_t end = extent(at, kTableLastByte, kPgcitHeader, limit, name);
    const uint16_t n = u16(at);
    if (ok() && (n == 0 || at + kPgcitHeader + uint64_t(n) * kPgciSrpSize > end)) {
      fail(name + " has no room for its " + std::to_string(n) + " PGCs");
    }
    for (uint16_t i = 0; i < n && step(); ++i) {
      const uint64_t pgc_at = at + u32(at + kPgcitHeader + i * kPgciSrpSize + kPgcStartByte);
      programs.push_back(pgc(pgc_at, end, v, titles, name));
    }
    return programs;
  }

  // A PGCI_UT: language units of menu PGCITs.
  void pgci_ut(size_t field, const VobsLayout& menu, const std::string& name) {
    const uint64_t at = table(field, name, false);
    if (at == 0 || !ok()) return;
    const uint64_t end = extent(at, kTableLastByte, kPgciUtHeader, b_.size(), name);
    const uint16_t n = u16(at);
    if (ok() && (n == 0 || at + kPgciUtHeader + uint64_t(n) * kPgciLuSize > end)) {
      fail(name + " has no room for its " + std::to_string(n) + " language units");
    }
    for (uint16_t i = 0; i < n && step(); ++i) {
      pgcit(at + u32(at + kPgciUtHeader + i * kPgciLuSize + kLangStartByte), end, menu, false,
            name);
    }
  }

  // A C_ADT: cell_adr_t start_sector .. last_sector.
  void c_adt(size_t field, const VobsLayout& v, bool titles, const std::string& name) {
    const uint64_t at = table(field, name, titles);
    if (at == 0 || !ok()) return;
    const uint64_t end = extent(at, kTableLastByte, kCAdtHeader + kCellAdrSize, b_.size(), name);
    for (uint64_t e = at + kCAdtHeader; e + kCellAdrSize <= end && step(); e += kCellAdrSize) {
      const uint32_t first = u32(e + kCellAdrStartSector), last = u32(e + kCellAdrLastSector);
      if (first > last) fail(name + " has a cell whose sectors are out of order");
      address(first, v, titles, true);
      address(last, v, titles, false);
    }
  }

  // A VOBU_ADMAP: VOBU start sectors, increasing (the title VOBs' kept in the result).
  void vobu_admap(size_t field, const VobsLayout& v, bool titles, const std::string& name) {
    const uint64_t at = table(field, name, titles);
    if (at == 0 || !ok()) return;
    const uint64_t end = extent(at, 0, kVobuAdmapHeader + 4, b_.size(), name);
    for (uint64_t e = at + kVobuAdmapHeader; e + 4 <= end && step(); e += 4) {
      if (e > at + kVobuAdmapHeader && u32(e) <= u32(e - 4)) fail(name + " is out of order");
      address(u32(e), v, titles, true);
      if (titles) out_->vobu_admap.push_back(u32(e));
    }
  }

  // A table of which only the place and size are looked at.
  void plain(size_t field, const std::string& name, bool required) {
    const uint64_t at = table(field, name, required);
    if (at != 0 && ok()) extent(at, kTableLastByte, 8, b_.size(), name);
  }

  size_t size() const { return b_.size(); }

 private:
  bool has(uint64_t at, size_t n) const { return at <= b_.size() && b_.size() - at >= n; }
  const std::vector<uint8_t>& b_;
  IfoCheck* out_;
  uint64_t steps_;                    // records left to read
  std::map<uint64_t, uint8_t> pgcs_;  // the programs of each PGC read, by its offset
};

}  // namespace

IfoCheck check_vts_ifo(const std::vector<uint8_t>& ifo, const VobsLayout& menu,
                       const VobsLayout& titles) {
  IfoCheck out;
  Checker c(ifo, &out);
  if (!has_id(ifo, kVtsId)) {
    c.fail("no VTS identifier");
    return out;
  }
  const uint64_t pgcit = c.table(kVtsPgcit, "VTS_PGCIT", true);
  const std::vector<uint8_t> programs =
      pgcit == 0 ? std::vector<uint8_t>{} : c.pgcit(pgcit, ifo.size(), titles, true, "VTS_PGCIT");
  // vts_ptt_srpt: each title's chapters, as (pgcn, pgn) of VTS_PGCIT.
  const uint64_t ptt = c.table(kVtsPttSrpt, "VTS_PTT_SRPT", true);
  if (ptt != 0 && c.ok()) {
    const uint64_t end = c.extent(ptt, kTableLastByte, 8, ifo.size(), "VTS_PTT_SRPT");
    const uint16_t n = c.u16(ptt);
    if (c.ok() && (n == 0 || ptt + 8 + 4 * uint64_t(n) > end)) {
      c.fail("VTS_PTT_SRPT has no room for its " + std::to_string(n) + " titles");
    }
    for (uint16_t i = 0; i < n && c.ok(); ++i) {
      const uint64_t first = ptt + c.u32(ptt + 8 + 4 * i);
      const uint64_t last = i + 1 < n ? ptt + c.u32(ptt + 8 + 4 * (i + 1)) : end;
      if (first < ptt + 8 + 4 * uint64_t(n) || first + 4 > last || last > end) {
        c.fail("VTS_PTT_SRPT has a title without chapters or out of place");
        break;
      }
      for (uint64_t e = first; e + 4 <= last && c.step(); e += 4) {
        const uint16_t pgcn = c.u16(e), pgn = c.u16(e + 2);
        if (pgcn == 0 || pgcn > programs.size() || pgn == 0 || pgn > programs[pgcn - 1]) {
          c.fail("VTS_PTT_SRPT names a program that VTS_PGCIT lacks");
          break;
        }
      }
    }
  }
  c.pgci_ut(kVtsmPgciUt, menu, "VTSM_PGCI_UT");
  // vts_tmapt: per title PGC, the VOBUs at each time unit.
  const uint64_t tmapt = c.table(kVtsTmapt, "VTS_TMAPT", false);
  if (tmapt != 0 && c.ok()) {
    const uint64_t end = c.extent(tmapt, kTableLastByte, kTmaptHeader, ifo.size(), "VTS_TMAPT");
    const uint16_t n = c.u16(tmapt);
    if (c.ok() && tmapt + kTmaptHeader + 4 * uint64_t(n) > end) {
      c.fail("VTS_TMAPT has no room for its " + std::to_string(n) + " maps");
    }
    for (uint16_t i = 0; i < n && c.ok(); ++i) {
      const uint64_t map = tmapt + c.u32(tmapt + kTmaptHeader + 4 * i);
      const uint64_t entries = map + kTmapHeader <= end ? c.u16(map + 2) : 0;
      if (map + kTmapHeader + 4 * entries > end) {
        c.fail("VTS_TMAPT has a map beyond its end");
        break;
      }
      for (uint64_t k = 0; k < entries && c.step(); ++k) {
        c.address(c.u32(map + kTmapHeader + 4 * k) & ~kTmapDiscontinuity, titles, true, true);
      }
    }
  }
  c.c_adt(kVtsmCAdt, menu, false, "VTSM_C_ADT");
  c.vobu_admap(kVtsmVobuAdmap, menu, false, "VTSM_VOBU_ADMAP");
  c.c_adt(kVtsCAdt, titles, true, "VTS_C_ADT");
  c.vobu_admap(kVtsVobuAdmap, titles, true, "VTS_VOBU_ADMAP");
  return out;
}

IfoCheck check_vmg_ifo(const std::vector<uint8_t>& ifo, const VobsLayout& menu) {
  IfoCheck out;
  Checker c(ifo, &out);
  const int sets = has_id(ifo, kVmgId) ? get_be16(ifo.data() + kVmgNrOfTitleSets) : -1;
  if (sets < 1 || sets > 99) {
    c.fail(sets < 0 ? "no VMG identifier" : "vmg_nr_of_title_sets " + std::to_string(sets));
    return out;
  }
  if (const uint32_t first_play = c.u32(kVmgFirstPlayPgc); first_play != 0) {
    c.pgc(first_play, ifo.size(), menu, false, "the first-play PGC");
  }
  const uint64_t tt = c.table(kVmgTtSrpt, "TT_SRPT", true);
  if (tt != 0 && c.ok()) {
    const uint64_t end = c.extent(tt, kTableLastByte, kTtSrptHeader, ifo.size(), "TT_SRPT");
    const uint16_t n = c.u16(tt);
    if (c.ok() && (n == 0 || tt + kTtSrptHeader + kTitleInfoSize * uint64_t(n) > end)) {
      c.fail("TT_SRPT has no room for its " + std::to_string(n) + " titles");
    }
    for (uint16_t i = 0; i < n && c.step(); ++i) {
      const uint64_t t = tt + kTtSrptHeader + uint64_t(i) * kTitleInfoSize;
      const uint8_t vts = c.u8(t + kTitleSetNr);
      if (c.u16(t + kTitleNrOfPtts) == 0 || vts == 0 || vts > sets || c.u8(t + kTitleVtsTtn) == 0) {
        c.fail("TT_SRPT names a title set or title that the disc lacks");
      }
    }
  }
  c.pgci_ut(kVmgmPgciUt, menu, "VMGM_PGCI_UT");
  c.plain(kVmgPtlMait, "PTL_MAIT", false);
  c.plain(kVmgVtsAtrt, "VTS_ATRT", true);
  c.table(kVmgTxtdtMgi, "TXTDT_MGI", false);
  c.c_adt(kVmgmCAdt, menu, false, "VMGM_C_ADT");
  c.vobu_admap(kVmgmVobuAdmap, menu, false, "VMGM_VOBU_ADMAP");
  return out;
}

int64_t VobsMap::vobu(uint32_t s) const {
  const auto it = std::lower_bound(in_start.begin(), in_start.end(), s);
  if (it == in_start.end() || *it != s) return -1;
  return out_start[size_t(it - in_start.begin())];
}

int64_t VobsMap::last(uint32_t s) const {
  if (s >= in_sectors || in_start.empty() || s < in_start[0]) return -1;
  const size_t i =
      size_t(std::upper_bound(in_start.begin(), in_start.end(), s) - in_start.begin()) - 1;
  return (i + 1 < out_start.size() ? out_start[i + 1] : out_sectors) - int64_t(1);
}

bool vts_ifo_supported(const std::vector<uint8_t>& ifo, std::string* why) {
  std::vector<uint8_t> copy = ifo;
  IfoFields f{copy};
  if (!has_id(ifo, kVtsId)) {
    *why = "a VTS IFO without its identifier";
    return false;
  }
  for (size_t c : cell_records(f)) {
    // block_mode, block_type (angles) and the interleaved flag of cell_playback_t.
    const uint8_t flags = f.u8(c);
    if ((flags & 0xf4) != 0) {
      *why = "angle blocks or interleaved cells (cell_playback_t block_type, interleaved)";
      return false;
    }
  }
  if (!f.ok) {
    *why = "a damaged VTS_PGCIT";
    return false;
  }
  return true;
}

VtsStreams vts_streams(const std::vector<uint8_t>& ifo) {
  std::vector<uint8_t> copy = ifo;
  IfoFields f{copy};
  VtsStreams v;
  const auto lang = [&](size_t at) {
    const uint8_t a = f.u8(at), b = f.u8(at + 1);
    return a >= 'a' && a <= 'z' && b >= 'a' && b <= 'z' ? std::string{char(a), char(b)} : "";
  };
  const int audio = std::min<int>(f.u8(kVtsNrOfAudioStreams), 8);
  const int subp = std::min<int>(f.u8(kVtsNrOfSubpStreams), 32);
  for (int n = 0; n < audio; ++n) {
    v.audio_lang.push_back(lang(kVtsAudioAttr + n * kAudioAttrSize + kAttrLangCode));
    v.audio_format.push_back(uint8_t(f.u8(kVtsAudioAttr + n * kAudioAttrSize) >> 5));
  }
  for (int n = 0; n < subp; ++n) {
    v.subp_lang.push_back(lang(kVtsSubpAttr + n * kSubpAttrSize + kAttrLangCode));
  }
  v.audio_phys.assign(size_t(audio), 0);
  v.subp_phys.assign(size_t(subp), 0);
  for (size_t pgc : vts_pgcs(f)) {
    for (int n = 0; n < audio; ++n) {
      const uint16_t c = f.u16(pgc + kPgcAudioControl + 2 * n);
      if (c & 0x8000) v.audio_phys[n] |= uint8_t(1u << ((c >> 8) & 7));
    }
    // subp_control: the stream for 4:3 video, or for 16:9 those for wide, letterbox and pan-scan
    // (vts_video_attr display_aspect_ratio).
    const bool wide = ((f.u8(kVtsVideoAttr) >> 2) & 3) != 0;
    for (int n = 0; n < subp; ++n) {
      const uint32_t c = f.u32(pgc + kPgcSubpControl + 4 * n);
      if (!(c & 0x80000000u)) continue;
      if (!wide) v.subp_phys[n] |= 1u << ((c >> 24) & 0x1f);
      for (int shift : {16, 8, 0}) {
        if (wide) v.subp_phys[n] |= 1u << ((c >> shift) & 0x1f);
      }
    }
  }
  return v;
}

void disable_vts_streams(std::vector<uint8_t>* ifo, uint8_t audio_drop, uint32_t subp_drop) {
  IfoFields f{*ifo};
  for (size_t pgc : vts_pgcs(f)) {
    for (int n = 0; n < 8; ++n) {
      if (audio_drop & (1u << n)) (*ifo)[pgc + kPgcAudioControl + 2 * n] &= 0x7f;
    }
    for (int n = 0; n < 32; ++n) {
      if (subp_drop & (1u << n)) (*ifo)[pgc + kPgcSubpControl + 4 * n] &= 0x7f;
    }
  }
}

bool patch_vts_ifo(std::vector<uint8_t>* ifo, const VobsMap& m, std::string* error) {
  IfoFields f{*ifo};
  std::string bad;
  const auto start = [&](size_t at, const char* what) {
    const int64_t v = m.vobu(f.u32(at));
    if (v < 0 && bad.empty()) bad = what;
    f.put32(at, uint32_t(std::max<int64_t>(v, 0)));
  };
  const auto last = [&](size_t at, const char* what) {
    const int64_t v = m.last(f.u32(at));
    if (v < 0 && bad.empty()) bad = what;
    f.put32(at, uint32_t(std::max<int64_t>(v, 0)));
  };
  f.put32(kVtsLastSector, f.u32(kVtsLastSector) - (m.in_sectors - m.out_sectors));

  for (size_t c : cell_records(f)) {
    start(c + kCellFirstSector, "cell_playback_t first_sector");
    if (f.u32(c + kCellFirstIlvuEndSector) != 0) {
      last(c + kCellFirstIlvuEndSector, "cell_playback_t first_ilvu_end_sector");
    }
    start(c + kCellLastVobuStartSector, "cell_playback_t last_vobu_start_sector");
    last(c + kCellLastSector, "cell_playback_t last_sector");
  }
  if (const uint32_t sector = f.u32(kVtsCAdt); sector != 0) {
    const size_t at = size_t(sector) * kSectorSize;
    const uint32_t last_byte = f.u32(at + 4);
    for (size_t e = at + kCAdtHeader; e + kCellAdrSize <= at + last_byte + 1 && f.ok;
         e += kCellAdrSize) {
      start(e + kCellAdrStartSector, "VTS_C_ADT start_sector");
      last(e + kCellAdrLastSector, "VTS_C_ADT last_sector");
    }
  }
  if (const uint32_t sector = f.u32(kVtsVobuAdmap); sector != 0) {
    const size_t at = size_t(sector) * kSectorSize;
    const uint32_t last_byte = f.u32(at);
    for (size_t e = at + kVobuAdmapHeader; e + 4 <= at + last_byte + 1 && f.ok; e += 4) {
      start(e, "VTS_VOBU_ADMAP");
    }
  }
  if (const uint32_t sector = f.u32(kVtsTmapt); sector != 0) {
    const size_t at = size_t(sector) * kSectorSize;
    const uint16_t n = f.u16(at);
    for (uint16_t i = 0; i < n && f.ok; ++i) {
      const size_t tmap = at + f.u32(at + kTmaptHeader + 4 * i);
      const uint16_t entries = f.u16(tmap + 2);
      for (uint16_t k = 0; k < entries && f.ok; ++k) {
        const size_t e = tmap + kTmapHeader + 4 * k;
        const uint32_t v = f.u32(e);
        const int64_t out = m.vobu(v & ~kTmapDiscontinuity);
        if (out < 0 && bad.empty()) bad = "VTS_TMAPT";
        f.put32(e, (v & kTmapDiscontinuity) | uint32_t(std::max<int64_t>(out, 0)));
      }
    }
  }
  if (!f.ok) {
    *error = "damaged tables in the VTS IFO";
    return false;
  }
  if (!bad.empty()) {
    *error = "a sector address of " + bad + " points at no VOBU";
    return false;
  }
  return true;
}

int vmg_title_sets(const std::vector<uint8_t>& ifo) {
  if (!has_id(ifo, kVmgId)) return -1;
  return get_be16(ifo.data() + kVmgNrOfTitleSets);
}

bool patch_vmg_ifo(std::vector<uint8_t>* ifo, const std::vector<uint32_t>& vts_start,
                   uint32_t vmg_last_sector, std::string* error) {
  IfoFields f{*ifo};
  f.put32(kVmgLastSector, vmg_last_sector);
  const size_t at = size_t(f.u32(kVmgTtSrpt)) * kSectorSize;
  const uint16_t n = f.u16(at);
  for (uint16_t i = 0; i < n && f.ok; ++i) {
    const size_t t = at + kTtSrptHeader + i * kTitleInfoSize;
    const uint8_t vts = f.u8(t + kTitleSetNr);
    if (vts == 0 || vts >= vts_start.size()) {
      *error = "TT_SRPT names title set " + std::to_string(vts) + ", which the disc lacks";
      return false;
    }
    f.put32(t + kTitleSetSector, vts_start[vts]);
  }
  if (!f.ok) {
    *error = "damaged TT_SRPT in VIDEO_TS.IFO";
    return false;
  }
  return true;
}

}  // namespace qvslim
