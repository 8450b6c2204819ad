#include "dvd/main_title.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "dvd/be.h"
#include "dvd/ifo.h"
#include "dvd/mpeg_pack.h"

namespace qvslim {

namespace {

// VM commands (8 bytes; bit 63 is the first byte's top bit): the command type in bits 63-61, and
// for type 1 the jump flag in bit 60, the comparison in bits 54-52 and the instruction in bits
// 51-48.
constexpr int kLinkJumpType = 1;
constexpr uint8_t kJumpFlag = 0x10;
// Link instructions (jump flag clear).
constexpr uint8_t kLinkPgcn = 4;
// Jump instructions.
constexpr uint8_t kExit = 1;
constexpr uint8_t kJumpTt = 2;
constexpr uint8_t kJumpVtsTt = 3;
constexpr uint8_t kJumpVtsPtt = 5;
constexpr uint8_t kJumpSs = 6;
constexpr uint8_t kCallSs = 8;
constexpr uint8_t kExitCommand[kCommandSize] = {0x30, kExit, 0, 0, 0, 0, 0, 0};
// The first-play PGC's one pre-command: JumpTT 1.
constexpr uint8_t kJumpTitle1[kCommandSize] = {0x30, kJumpTt, 0, 0, 0, 1, 0, 0};

size_t sector_of(size_t at) {
  return at / kSectorSize;
}

void pad_to_sector(std::vector<uint8_t>* b) {
  b->resize((b->size() + kSectorSize - 1) / kSectorSize * kSectorSize, 0);
}

// Appends a table at the next sector of an IFO, and puts that sector in the IFO's field.
void put_table(std::vector<uint8_t>* out, size_t field, const std::vector<uint8_t>& table) {
  pad_to_sector(out);
  const size_t at = out->size();
  out->insert(out->end(), table.begin(), table.end());
  put_be32(out->data() + field, static_cast<uint32_t>(sector_of(at)));
}

// A PGC's playback_time in milliseconds.
uint64_t pgc_ms(IfoFields& f, size_t pgc) {
  const size_t t = pgc + kPgcPlaybackTime;
  return dvd_time_ms(f.u8(t), f.u8(t + 1), f.u8(t + 2), f.u8(t + 3));
}

// The tables of a VTS IFO that name a title's PGCs.
struct VtsTitles {
  IfoFields& f;
  size_t pgcit, ptt;
  explicit VtsTitles(IfoFields& fields)
      : f(fields),
        pgcit(size_t(fields.u32(kVtsPgcit)) * kSectorSize),
        ptt(size_t(fields.u32(kVtsPttSrpt)) * kSectorSize) {}
  int pgcs() { return f.u16(pgcit); }
  size_t srp(int pgcn) { return pgcit + kPgcitHeader + size_t(pgcn - 1) * kPgciSrpSize; }
  size_t pgc(int pgcn) { return pgcit + f.u32(srp(pgcn) + kPgcStartByte); }
  // The chapters (ptt_info_t) of title ttn: byte offsets of their records.
  std::vector<size_t> chapters(int ttn) {
    std::vector<size_t> out;
    const int titles = f.u16(ptt);
    if (ttn < 1 || ttn > titles) return out;
    const size_t begin = ptt + f.u32(ptt + kPttSrptHeader + 4 * size_t(ttn - 1));
    const size_t end = ttn < titles ? ptt + f.u32(ptt + kPttSrptHeader + 4 * size_t(ttn))
                                    : ptt + f.u32(ptt + kTableLastByte) + 1;
    for (size_t at = begin; at + kPttInfoSize <= end && f.has(at, kPttInfoSize);
         at += kPttInfoSize) {
      out.push_back(at);
    }
    return out;
  }
  // The PGCs of title ttn, by number: those its chapters name and those VTS_PGCIT gives to it.
  std::set<int> of_title(int ttn) {
    std::set<int> out;
    const int n = pgcs();
    for (size_t at : chapters(ttn)) {
      const int pgcn = f.u16(at);
      if (pgcn >= 1 && pgcn <= n) out.insert(pgcn);
    }
    for (int p = 1; p <= n && f.ok; ++p) {
      if ((f.u8(srp(p)) & ~kEntryPgc) == ttn) out.insert(p);
    }
    return out;
  }
};

// A PGC of the title laid out anew (header, command table, program map, cell playback and cell
// position), its PGC links and commands rewritten. Where no PGC follows (none did, or the one that
// did is gone), an Exit ends its post commands: falling off their end would go to next_pgc_nr,
// which players handle each their own way (libdvdnav stops).
std::vector<uint8_t> title_pgc(IfoFields& f, size_t pgc, const TitleTargets& t) {
  if (!f.has(pgc, kPgcSize)) return {};
  std::vector<uint8_t> out(f.b.begin() + long(pgc), f.b.begin() + long(pgc + kPgcSize));
  for (size_t field : {kPgcNextPgcNr, kPgcPrevPgcNr, kPgcGoupPgcNr}) {
    const auto it = t.pgcns.find(f.u16(pgc + field));
    put_be16(out.data() + field, static_cast<uint16_t>(it != t.pgcns.end() ? it->second : 0));
  }
  uint16_t counts[3] = {0, 0, 0};  // pre, post, cell
  std::vector<uint8_t> commands;
  if (const uint16_t off = f.u16(pgc + kPgcCommandTblOffset); off != 0) {
    for (int k = 0; k < 3; ++k) counts[k] = f.u16(pgc + off + 2 * size_t(k));
    const size_t n = size_t(counts[0]) + counts[1] + counts[2];
    const size_t at = pgc + off + kCommandTblHeader;
    if (!f.has(at, n * kCommandSize)) return {};
    commands.assign(f.b.begin() + long(at), f.b.begin() + long(at + n * kCommandSize));
  }
  if (get_be16(out.data() + kPgcNextPgcNr) == 0) {
    commands.insert(commands.begin() + long((counts[0] + counts[1]) * kCommandSize), kExitCommand,
                    kExitCommand + kCommandSize);
    ++counts[1];
  }
  for (size_t at = 0; at < commands.size(); at += kCommandSize) {
    rewrite_title_command(commands.data() + at, t);
  }
  const auto put_offset = [&out](size_t field) {
    put_be16(out.data() + field, static_cast<uint16_t>(out.size()));
  };
  const auto copy_part = [&](size_t field, size_t size) {
    const uint16_t off = f.u16(pgc + field);
    put_be16(out.data() + field, 0);
    if (size == 0 || off == 0 || !f.has(pgc + off, size)) return;
    put_offset(field);
    out.insert(out.end(), f.b.begin() + long(pgc + off), f.b.begin() + long(pgc + off + size));
  };
  put_offset(kPgcCommandTblOffset);
  uint8_t header[kCommandTblHeader];
  for (int k = 0; k < 3; ++k) put_be16(header + 2 * k, counts[k]);
  put_be16(header + 6, static_cast<uint16_t>(kCommandTblHeader + commands.size() - 1));
  out.insert(out.end(), header, header + kCommandTblHeader);
  out.insert(out.end(), commands.begin(), commands.end());
  const uint8_t programs = f.u8(pgc + kPgcNrOfPrograms), cells = f.u8(pgc + kPgcNrOfCells);
  copy_part(kPgcProgramMapOffset, programs);
  if (out.size() % 2 != 0) out.push_back(0);  // the cell tables on even offsets, as on discs
  copy_part(kPgcCellPlaybackOffset, size_t(cells) * kCellPlaybackSize);
  copy_part(kPgcCellPositionOffset, size_t(cells) * kCellPositionSize);
  // Its offsets are 16 bits.
  return f.ok && out.size() <= 0xffff ? out : std::vector<uint8_t>{};
}

// A complete table's last_byte (its size less one, 4 bytes) at `last_at`.
void set_last_byte(std::vector<uint8_t>* table, size_t last_at) {
  put_be32(table->data() + last_at, static_cast<uint32_t>(table->size() - 1));
}

}  // namespace

bool find_main_title(const std::vector<uint8_t>& vmg, const std::vector<std::vector<uint8_t>>& vts,
                     MainTitle* m, std::string* error) {
  std::vector<uint8_t> copy = vmg;
  IfoFields f{copy};
  const size_t at = size_t(f.u32(kVmgTtSrpt)) * kSectorSize;
  const int titles = f.u16(at);
  int64_t best = -1;
  for (int i = 0; i < titles && f.ok; ++i) {
    const size_t t = at + kTtSrptHeader + size_t(i) * kTitleInfoSize;
    const int set = f.u8(t + kTitleSetNr), ttn = f.u8(t + kTitleVtsTtn);
    if (set < 1 || size_t(set) > vts.size()) continue;
    std::vector<uint8_t> ifo = vts[size_t(set) - 1];
    IfoFields g{ifo};
    VtsTitles v(g);
    const std::set<int> pgcs = v.of_title(ttn);
    if (pgcs.empty() || v.chapters(ttn).empty()) continue;
    uint64_t ms = 0;
    for (int p : pgcs) ms += pgc_ms(g, v.pgc(p));
    if (g.ok && int64_t(ms) > best) {
      best = int64_t(ms);
      *m = MainTitle{i + 1, set, ttn, f.u16(t + kTitleNrOfPtts), ms};
    }
  }
  if (best < 0) {
    *error = "VIDEO_TS.IFO lists no title with chapters to play";
    return false;
  }
  return true;
}

void rewrite_title_command(uint8_t* cmd, const TitleTargets& t) {
  if ((cmd[0] >> 5) != kLinkJumpType) return;
  const uint8_t op = cmd[1] & 0x0f;
  const bool conditional = (cmd[1] & 0x70) != 0;
  const auto exit = [cmd] {
    cmd[1] = static_cast<uint8_t>((cmd[1] & 0xf0) | kExit);
    std::fill(cmd + 2, cmd + 6, uint8_t(0));  // the comparison's registers in bytes 6-7 stay
  };
  if ((cmd[0] & kJumpFlag) == 0) {
    if (op != kLinkPgcn) return;  // the other links stay within the PGC or the title
    const auto it = t.pgcns.find(get_be16(cmd + 6) & 0x7fff);
    if (it != t.pgcns.end()) {
      put_be16(cmd + 6, static_cast<uint16_t>(it->second));
    } else if (conditional) {
      std::fill(cmd, cmd + kCommandSize, uint8_t(0));  // NOP
    } else {
      std::copy(kExitCommand, kExitCommand + kCommandSize, cmd);
    }
    return;
  }
  // The title's number sits in bits 22-16 of JumpTT, JumpVTS_TT and JumpVTS_PTT; the domain of
  // JumpSS and CallSS in bits 23-22 (0: first play, which stays).
  const int title = cmd[5] & 0x7f;
  switch (op) {
    case kJumpTt:
    case kJumpVtsTt:
    case kJumpVtsPtt:
      if (title == (op == kJumpTt ? t.title : t.vts_ttn)) {
        cmd[5] = static_cast<uint8_t>((cmd[5] & 0x80) | 1);
      } else {
        exit();
      }
      break;
    case kJumpSs:
    case kCallSs:
      if ((cmd[5] >> 6) != 0) exit();
      break;
    default:
      break;
  }
}

bool main_title_vts_ifo(const std::vector<uint8_t>& ifo, const MainTitle& m,
                        std::vector<uint8_t>* out, std::vector<SectorRange>* cells,
                        std::string* error) {
  std::vector<uint8_t> copy = ifo;
  IfoFields f{copy};
  VtsTitles v(f);
  const std::set<int> kept = v.of_title(m.vts_ttn);
  const std::vector<size_t> chapters = v.chapters(m.vts_ttn);
  TitleTargets t{m.title, m.vts_ttn, {}};
  int next = 1;
  for (int p : kept) t.pgcns[p] = next++;

  // VTS_PGCIT of the title's PGCs, and the cells they play.
  std::vector<uint8_t> pgcit(kPgcitHeader + kept.size() * kPgciSrpSize, 0);
  put_be16(pgcit.data(), static_cast<uint16_t>(kept.size()));
  std::set<std::pair<uint16_t, uint8_t>> cell_ids;  // cell_position_t vob_id, cell_id
  cells->clear();
  size_t n = 0;
  for (int p : kept) {
    const size_t pgc = v.pgc(p), srp = kPgcitHeader + n++ * kPgciSrpSize;
    const std::vector<uint8_t> blob = title_pgc(f, pgc, t);
    if (blob.empty()) break;
    pgcit[srp] = static_cast<uint8_t>((f.u8(v.srp(p)) & kEntryPgc) | 1);
    for (size_t k = 1; k < 4; ++k) pgcit[srp + k] = f.u8(v.srp(p) + k);
    put_be32(pgcit.data() + srp + kPgcStartByte, static_cast<uint32_t>(pgcit.size()));
    pgcit.insert(pgcit.end(), blob.begin(), blob.end());
    const size_t play = pgc + f.u16(pgc + kPgcCellPlaybackOffset);
    const size_t pos = pgc + f.u16(pgc + kPgcCellPositionOffset);
    for (uint8_t c = 0; c < f.u8(pgc + kPgcNrOfCells) && f.ok; ++c) {
      const size_t cp = play + c * kCellPlaybackSize;
      cells->push_back({f.u32(cp + kCellFirstSector), f.u32(cp + kCellLastSector)});
      cell_ids.insert({f.u16(pos + c * kCellPositionSize), f.u8(pos + c * kCellPositionSize + 3)});
    }
  }
  if (!f.ok || n != kept.size() || chapters.empty() || cells->empty()) {
    *error = "the VTS IFO's title " + std::to_string(m.vts_ttn) + " cannot be read";
    return false;
  }
  set_last_byte(&pgcit, kTableLastByte);
  std::sort(cells->begin(), cells->end(),
            [](const SectorRange& a, const SectorRange& b) { return a.first < b.first; });
  std::vector<SectorRange> merged;
  for (const SectorRange& r : *cells) {
    if (!merged.empty() && uint64_t(r.first) <= uint64_t(merged.back().last) + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  *cells = merged;

  // VTS_PTT_SRPT: the one title's chapters.
  std::vector<uint8_t> ptt(kPttSrptHeader + 4, 0);
  put_be16(ptt.data(), 1);
  put_be32(ptt.data() + kPttSrptHeader, static_cast<uint32_t>(ptt.size()));
  for (size_t at : chapters) {
    uint8_t e[kPttInfoSize];
    put_be16(e, static_cast<uint16_t>(t.pgcns[f.u16(at)]));
    put_be16(e + 2, f.u16(at + 2));
    ptt.insert(ptt.end(), e, e + kPttInfoSize);
  }
  set_last_byte(&ptt, kTableLastByte);

  // VTS_C_ADT of the cells the PGCs name; VTS_VOBU_ADMAP of the VOBUs within them.
  std::vector<uint8_t> c_adt(kCAdtHeader, 0);
  if (const size_t at = size_t(f.u32(kVtsCAdt)) * kSectorSize; at != 0) {
    put_be16(c_adt.data(), f.u16(at));  // nr_of_vobs: the VOB ids keep their numbers
    const size_t end = at + f.u32(at + kTableLastByte) + 1;
    for (size_t e = at + kCAdtHeader; e + kCellAdrSize <= end && f.has(e, kCellAdrSize);
         e += kCellAdrSize) {
      if (cell_ids.count({f.u16(e), f.u8(e + 2)})) {
        c_adt.insert(c_adt.end(), f.b.begin() + long(e), f.b.begin() + long(e + kCellAdrSize));
      }
    }
  }
  set_last_byte(&c_adt, kTableLastByte);
  std::vector<uint8_t> admap(kVobuAdmapHeader, 0);
  if (const size_t at = size_t(f.u32(kVtsVobuAdmap)) * kSectorSize; at != 0) {
    const size_t end = at + f.u32(at) + 1;
    for (size_t e = at + kVobuAdmapHeader; e + 4 <= end && f.has(e, 4); e += 4) {
      if (in_sectors(*cells, f.u32(e))) admap.insert(admap.end(), &f.b[e], &f.b[e] + 4);
    }
  }
  set_last_byte(&admap, 0);
  if (!f.ok) {
    *error = "the VTS IFO's VTS_C_ADT or VTS_VOBU_ADMAP cannot be read";
    return false;
  }

  // VTS_TMAPT: one time map per PGC, as VTS_PGCIT orders them. A map with an entry outside the
  // title's cells (a damaged one) is left empty: players then search by VOBU.
  std::vector<uint8_t> tmapt;
  if (const size_t at = size_t(f.u32(kVtsTmapt)) * kSectorSize; at != 0) {
    const int maps = f.u16(at);
    tmapt.assign(kTmaptHeader + 4 * kept.size(), 0);
    put_be16(tmapt.data(), static_cast<uint16_t>(kept.size()));
    size_t k = 0;
    for (int p : kept) {
      put_be32(tmapt.data() + kTmaptHeader + 4 * k++, static_cast<uint32_t>(tmapt.size()));
      const size_t tm = p <= maps ? at + f.u32(at + kTmaptHeader + 4 * size_t(p - 1)) : 0;
      const uint16_t entries = tm != 0 ? f.u16(tm + 2) : 0;
      bool fits = tm != 0 && f.has(tm, kTmapHeader + 4 * size_t(entries));
      for (uint16_t e = 0; fits && e < entries; ++e) {
        fits = in_sectors(*cells, f.u32(tm + kTmapHeader + 4 * e) & ~kTmapDiscontinuity);
      }
      if (fits) {
        tmapt.insert(tmapt.end(), f.b.begin() + long(tm),
                     f.b.begin() + long(tm + kTmapHeader + 4 * size_t(entries)));
      } else {
        tmapt.resize(tmapt.size() + kTmapHeader, 0);
      }
    }
    set_last_byte(&tmapt, kTableLastByte);
  }

  // VTSI_MAT (sector 0), then the tables a sector each; no menus (VTSM_VOBS, VTSM_PGCI_UT,
  // VTSM_C_ADT, VTSM_VOBU_ADMAP 0), so the title VOBs follow the IFO.
  const size_t mat = std::min<size_t>({ifo.size(), size_t(f.u32(kVtsiLastByte)) + 1, kSectorSize});
  out->assign(ifo.begin(), ifo.begin() + long(mat));
  out->resize(kSectorSize, 0);
  for (size_t field : {kVtsmVobs, kVtsmPgciUt, kVtsmCAdt, kVtsmVobuAdmap, kVtsTmapt}) {
    put_be32(out->data() + field, 0);
  }
  put_table(out, kVtsPttSrpt, ptt);
  put_table(out, kVtsPgcit, pgcit);
  if (!tmapt.empty()) put_table(out, kVtsTmapt, tmapt);
  put_table(out, kVtsCAdt, c_adt);
  put_table(out, kVtsVobuAdmap, admap);
  pad_to_sector(out);
  const uint32_t sectors = static_cast<uint32_t>(out->size() / kSectorSize);
  put_be32(out->data() + kVtsiLastSector, sectors - 1);
  put_be32(out->data() + kVtsttVobs, sectors);
  // IFO, title VOBs up to the last cell, BUP: patch_vts_ifo takes off what the pass saved.
  put_be32(out->data() + kVtsLastSector, 2 * sectors + cells->back().last);
  return true;
}

namespace {

// Appends n bytes (checked to lie in their source by the caller). Resizing and copying, rather
// than a range insert, which GCC 12 takes for a write past a fresh small vector (-Warray-bounds).
void append_bytes(std::vector<uint8_t>* v, const uint8_t* from, size_t n) {
  const size_t at = v->size();
  v->resize(at + n);
  std::memcpy(v->data() + at, from, n);
}

}  // namespace

std::string main_title_name(const MainTitle& m) {
  char said[160];
  std::snprintf(said, sizeof said, "title %d (VTS_%02d title %d, %d:%02d:%02d, %d chapters)",
                m.title, m.vts, m.vts_ttn, int(m.ms / 3600000), int(m.ms / 60000 % 60),
                int(m.ms / 1000 % 60), m.chapters);
  return said;
}

bool main_title_vmg_ifo(const std::vector<uint8_t>& vmg, const MainTitle& m,
                        std::vector<uint8_t>* out, std::string* error) {
  std::vector<uint8_t> copy = vmg;
  IfoFields f{copy};
  const size_t tt = size_t(f.u32(kVmgTtSrpt)) * kSectorSize;
  const size_t title = tt + kTtSrptHeader + size_t(m.title - 1) * kTitleInfoSize;
  const size_t atrt = size_t(f.u32(kVmgVtsAtrt)) * kSectorSize;
  const size_t attributes = atrt + f.u32(atrt + kVtsAtrtHeader + 4 * size_t(m.vts - 1));
  const size_t attributes_size = size_t(f.u32(attributes)) + 1;
  if (m.title < 1 || m.vts < 1 || atrt == 0 || !f.has(title, kTitleInfoSize) ||
      !f.has(attributes, attributes_size) || vmg.size() < kVmgiMatSize) {
    *error = "VIDEO_TS.IFO has no TT_SRPT or VTS_ATRT entry for title " + std::to_string(m.title);
    return false;
  }
  out->assign(vmg.begin(), vmg.begin() + long(kVmgiMatSize));
  // The first-play PGC: no programs or cells, one pre-command.
  std::vector<uint8_t> fp(kPgcSize + kCommandTblHeader, 0);
  put_be16(fp.data() + kPgcCommandTblOffset, static_cast<uint16_t>(kPgcSize));
  put_be16(fp.data() + kPgcSize, 1);
  put_be16(fp.data() + kPgcSize + 6, static_cast<uint16_t>(kCommandTblHeader + kCommandSize - 1));
  fp.insert(fp.end(), kJumpTitle1, kJumpTitle1 + kCommandSize);
  out->insert(out->end(), fp.begin(), fp.end());
  put_be32(out->data() + kVmgiLastByte, static_cast<uint32_t>(out->size() - 1));
  put_be32(out->data() + kVmgFirstPlayPgc, static_cast<uint32_t>(kVmgiMatSize));

  std::vector<uint8_t> tt_srpt(kTtSrptHeader, 0);
  put_be16(tt_srpt.data(), 1);
  append_bytes(&tt_srpt, copy.data() + title, kTitleInfoSize);
  tt_srpt[kTtSrptHeader + kTitleSetNr] = 1;
  tt_srpt[kTtSrptHeader + kTitleVtsTtn] = 1;
  set_last_byte(&tt_srpt, kTableLastByte);
  std::vector<uint8_t> vts_atrt(kVtsAtrtHeader + 4, 0);
  put_be16(vts_atrt.data(), 1);
  put_be32(vts_atrt.data() + kVtsAtrtHeader, static_cast<uint32_t>(vts_atrt.size()));
  append_bytes(&vts_atrt, copy.data() + attributes, attributes_size);
  set_last_byte(&vts_atrt, kTableLastByte);

  for (size_t field :
       {kVmgmVobs, kVmgmPgciUt, kVmgPtlMait, kVmgTxtdtMgi, kVmgmCAdt, kVmgmVobuAdmap}) {
    put_be32(out->data() + field, 0);
  }
  put_be16(out->data() + kVmgNrOfTitleSets, 1);
  put_table(out, kVmgTtSrpt, tt_srpt);
  put_table(out, kVmgVtsAtrt, vts_atrt);
  pad_to_sector(out);
  put_be32(out->data() + kVmgiLastSector, static_cast<uint32_t>(out->size() / kSectorSize - 1));
  return true;
}

}  // namespace qvslim
