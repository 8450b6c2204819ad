/*
 * Replaces the sector addresses of a menu domain inside an IFO image, in place, with those a
 * VobsMap gives. Each public function gathers the byte offsets of its PGCs into a set, then passes
 * them with the domain's two address tables to patch_menu, which does the rewriting. All reads and
 * writes of one call go through one IfoFields, and the loops stop once its ok flag drops. After a
 * failure the image may be partly rewritten.
 */
#include "dvd/menu_ifo.h"

#include <algorithm>
#include <set>

#include "dvd/be.h"
#include "dvd/ifo.h"
#include "dvd/mpeg_pack.h"

namespace qvslim {

namespace {

// Rewrites the addresses of one menu domain's tables through the map: the cells of the PGCs at
// `pgcs` (byte offsets), a C_ADT and a VOBU_ADMAP (sectors of the IFO, 0 for none).
bool patch_menu(IfoFields& f, const std::set<uint64_t>& pgcs, uint32_t c_adt, uint32_t vobu_admap,
                const VobsMap& m, std::string* error) {
  std::string bad;
  // A negative result means the map has no place for the address. The first such field is
  // remembered for the message and 0 is written, so the walk can finish before the failure is
  // reported.
  const auto put = [&](uint64_t at, int64_t v, const char* what) {
    if (v < 0 && bad.empty()) bad = what;
    f.put32(at, uint32_t(std::max<int64_t>(v, 0)));
  };
  // Both helpers read the old address from the field they overwrite, so each field may pass
  // through here only once.
  const auto start = [&](uint64_t at, const char* what) { put(at, m.vobu(f.u32(at)), what); };
  const auto last = [&](uint64_t at, const char* what) { put(at, m.last(f.u32(at)), what); };
  for (uint64_t pgc : pgcs) {
    const uint8_t cells = f.u8(pgc + kPgcNrOfCells);
    const uint64_t table = pgc + f.u16(pgc + kPgcCellPlaybackOffset);
    for (uint8_t c = 0; c < cells && f.ok; ++c) {
      const uint64_t cell = table + uint64_t(c) * kCellPlaybackSize;
      start(cell + kCellFirstSector, "menu cell_playback_t first_sector");
      start(cell + kCellLastVobuStartSector, "menu cell_playback_t last_vobu_start_sector");
      last(cell + kCellLastSector, "menu cell_playback_t last_sector");
    }
  }
  if (c_adt != 0) {
    const uint64_t at = uint64_t(c_adt) * kSectorSize;
    // The table stores the offset of its last byte, counted from its own start, hence the + 1. The
    // loop takes whole entries only; a trailing fragment is left alone.
    const uint64_t end = at + uint64_t(f.u32(at + kTableLastByte)) + 1;
    for (uint64_t e = at + kCAdtHeader; e + kCellAdrSize <= end && f.ok; e += kCellAdrSize) {
      start(e + kCellAdrStartSector, "menu C_ADT start_sector");
      last(e + kCellAdrLastSector, "menu C_ADT last_sector");
    }
  }
  if (vobu_admap != 0) {
    const uint64_t at = uint64_t(vobu_admap) * kSectorSize;
    const uint64_t end = at + uint64_t(f.u32(at)) + 1;
    for (uint64_t e = at + kVobuAdmapHeader; e + 4 <= end && f.ok; e += 4) {
      start(e, "menu VOBU_ADMAP");
    }
  }
  if (!f.ok) {
    *error = "damaged menu tables in the IFO";
    return false;
  }
  if (!bad.empty()) {
    *error = "a sector address of " + bad + " points at no VOBU of the menu VOB";
    return false;
  }
  return true;
}

// The PGCs of a PGCI_UT (at sector `sector` of the IFO), each once: every language unit's
// PGCIT, every PGC of it.
std::set<uint64_t> menu_pgcs(IfoFields& f, uint32_t sector) {
  // Language units may point at the same PGC. The set keeps its cells from being mapped twice,
  // which would look up an output sector as if it were one of the input.
  std::set<uint64_t> pgcs;
  if (sector == 0) return pgcs;
  const uint64_t ut = uint64_t(sector) * kSectorSize;
  const uint16_t units = f.u16(ut);
  for (uint16_t u = 0; u < units && f.ok; ++u) {
    // Offsets nest: a unit's start counts from the PGCI_UT, a PGC's start from the PGCIT that
    // lists it.
    const uint64_t pgcit =
        ut + f.u32(ut + kPgciUtHeader + uint64_t(u) * kPgciLuSize + kLangStartByte);
    const uint16_t n = f.u16(pgcit);
    for (uint16_t i = 0; i < n && f.ok; ++i) {
      const uint64_t pgc =
          pgcit + f.u32(pgcit + kPgcitHeader + uint64_t(i) * kPgciSrpSize + kPgcStartByte);
      // A PGC whose header would run past the end is passed over, not treated as an error.
      if (f.has(pgc, kPgcSize)) pgcs.insert(pgc);
    }
  }
  return pgcs;
}

}  // namespace

bool patch_vts_menu(std::vector<uint8_t>* ifo, const VobsMap& m, std::string* error) {
  IfoFields f{*ifo};
  const std::set<uint64_t> pgcs = menu_pgcs(f, f.u32(kVtsmPgciUt));
  if (!patch_menu(f, pgcs, f.u32(kVtsmCAdt), f.u32(kVtsmVobuAdmap), m, error)) return false;
  // The title VOBs follow the menu VOB, so both fields move down by the same count: 1000 sectors
  // shrunk to 700 turn a vtstt_vobs of 1050 into 750.
  const uint32_t lost = m.in_sectors - m.out_sectors;
  f.put32(kVtsttVobs, f.u32(kVtsttVobs) - lost);
  f.put32(kVtsLastSector, f.u32(kVtsLastSector) - lost);
  return f.ok;
}

bool patch_vmg_menu(std::vector<uint8_t>* ifo, const VobsMap& m, std::string* error) {
  IfoFields f{*ifo};
  std::set<uint64_t> pgcs = menu_pgcs(f, f.u32(kVmgmPgciUt));
  // This field is a byte offset into the IFO, not a sector like the table pointers, so it joins
  // the set unscaled; 0 means no first-play PGC.
  if (const uint32_t first_play = f.u32(kVmgFirstPlayPgc); first_play != 0) {
    if (f.has(first_play, kPgcSize)) pgcs.insert(first_play);
  }
  return patch_menu(f, pgcs, f.u32(kVmgmCAdt), f.u32(kVmgmVobuAdmap), m, error);
}

}  // namespace qvslim
