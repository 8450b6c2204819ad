// The IFO files of a DVD-Video folder: the fields that hold sector addresses of the title VOBs, as
// libdvdread's ifo_types.h names them, and their rewriting after the title VOBs were shrunk.
// Offsets are from the start of the structure named in front of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dvd/be.h"

namespace qvslim {

// dvd_time_t (BCD hours, minutes, seconds, then frames with the rate in bits 7-6: 1 for 25, 3 for
// 29.97 frames a second) in milliseconds.
inline uint64_t dvd_time_ms(uint8_t hours, uint8_t minutes, uint8_t seconds, uint8_t frames) {
  const auto bcd = [](uint8_t v) { return uint64_t((v >> 4) * 10 + (v & 15)); };
  const uint64_t whole = ((bcd(hours) * 60 + bcd(minutes)) * 60 + bcd(seconds)) * 1000;
  const uint64_t f = bcd(frames & 0x3f);
  return whole + ((frames >> 6) == 1 ? f * 40 : (frames >> 6) == 3 ? f * 1001 / 30 : 0);
}

// Bounds-checked access to the fields of an IFO: a read or write out of the file does nothing
// (reads give 0) and clears ok.
struct IfoFields {
  std::vector<uint8_t>& b;
  bool ok = true;
  bool has(size_t at, size_t n) {
    if (at > b.size() || b.size() - at < n) ok = false;
    return ok;
  }
  uint32_t u32(size_t at) { return has(at, 4) ? get_be32(b.data() + at) : 0; }
  uint16_t u16(size_t at) { return has(at, 2) ? get_be16(b.data() + at) : 0; }
  uint8_t u8(size_t at) { return has(at, 1) ? b[at] : 0; }
  void put32(size_t at, uint32_t v) {
    if (has(at, 4)) put_be32(b.data() + at, v);
  }
  void put16(size_t at, uint16_t v) {
    if (has(at, 2)) put_be16(b.data() + at, v);
  }
};

// vmgi_mat_t
constexpr size_t kVmgLastSector = 0x0c;
constexpr size_t kVmgNrOfTitleSets = 0x3e;
constexpr size_t kVmgFirstPlayPgc = 0x84;  // byte offset of the first-play PGC
constexpr size_t kVmgTtSrpt = 0xc4;        // sector of TT_SRPT in VIDEO_TS.IFO
constexpr size_t kVmgmPgciUt = 0xc8;
constexpr size_t kVmgPtlMait = 0xcc;
constexpr size_t kVmgVtsAtrt = 0xd0;
constexpr size_t kVmgTxtdtMgi = 0xd4;
constexpr size_t kVmgmCAdt = 0xd8;
constexpr size_t kVmgmVobuAdmap = 0xdc;
constexpr size_t kVmgiLastSector = 0x1c;
constexpr size_t kVmgiLastByte = 0x80;
constexpr size_t kVmgmVobs = 0xc0;
constexpr size_t kVmgiMatSize = 0x400;  // the first-play PGC follows, as dvdauthor writes it
// tt_srpt_t: 8-byte header, then title_info_t of 12 bytes
constexpr size_t kTtSrptHeader = 8;
constexpr size_t kTitleInfoSize = 12;
constexpr size_t kTitleNrOfPtts = 2;
constexpr size_t kTitleSetNr = 6;
constexpr size_t kTitleVtsTtn = 7;
constexpr size_t kTitleSetSector = 8;
// vts_atrt_t: 8-byte header, then 4-byte offsets of vts_attributes_t (last_byte at 0)
constexpr size_t kVtsAtrtHeader = 8;
// vtsi_mat_t
constexpr size_t kVtsLastSector = 0x0c;
constexpr size_t kVtsiLastSector = 0x1c;
constexpr size_t kVtsiLastByte = 0x80;
constexpr size_t kVtsmVobs = 0xc0;
constexpr size_t kVtsttVobs = 0xc4;
constexpr size_t kVtsPttSrpt = 0xc8;
constexpr size_t kVtsPgcit = 0xcc;
constexpr size_t kVtsmPgciUt = 0xd0;
constexpr size_t kVtsTmapt = 0xd4;
constexpr size_t kVtsmCAdt = 0xd8;
constexpr size_t kVtsmVobuAdmap = 0xdc;
constexpr size_t kVtsCAdt = 0xe0;
constexpr size_t kVtsVobuAdmap = 0xe4;
// pgcit_t: 8-byte header, then pgci_srp_t of 8 bytes (pgc_start_byte at 4)
constexpr size_t kPgcitHeader = 8;
constexpr size_t kPgciSrpSize = 8;
constexpr size_t kPgcStartByte = 4;
// pgci_ut_t: 8-byte header, then pgci_lu_t of 8 bytes (lang_start_byte at 4)
constexpr size_t kPgciUtHeader = 8;
constexpr size_t kPgciLuSize = 8;
constexpr size_t kLangStartByte = 4;
// vts_ptt_srpt_t and tt_srpt_t: nr_of_srpts, then last_byte at 4; vts_ptt_srpt_t then has 4-byte
// offsets of each title's ptt_info_t (pgcn, pgn: 2 bytes each)
constexpr size_t kPttSrptHeader = 8;
constexpr size_t kPttInfoSize = 4;
constexpr size_t kTableLastByte = 4;
// pgc_t
constexpr size_t kPgcNrOfPrograms = 2;
constexpr size_t kPgcNrOfCells = 3;
constexpr size_t kPgcPlaybackTime = 4;
constexpr size_t kPgcNextPgcNr = 0x9c;
constexpr size_t kPgcPrevPgcNr = 0x9e;
constexpr size_t kPgcGoupPgcNr = 0xa0;
constexpr size_t kPgcCommandTblOffset = 0xe4;
constexpr size_t kPgcProgramMapOffset = 0xe6;
constexpr size_t kPgcCellPlaybackOffset = 0xe8;
constexpr size_t kPgcCellPositionOffset = 0xea;
constexpr size_t kPgcSize = 0xec;
constexpr size_t kCellPositionSize = 4;
// pgc_command_tbl_t: nr_of_pre, nr_of_post, nr_of_cell, last_byte (2 bytes each), then commands
constexpr size_t kCommandTblHeader = 8;
constexpr size_t kCommandSize = 8;
// pgci_srp_t entry_id: bit 7 the entry PGC, bits 0-6 its title (VTS_TTN)
constexpr uint8_t kEntryPgc = 0x80;
// cell_playback_t, 24 bytes
constexpr size_t kCellPlaybackSize = 24;
constexpr size_t kCellFirstSector = 8;
constexpr size_t kCellFirstIlvuEndSector = 12;
constexpr size_t kCellLastVobuStartSector = 16;
constexpr size_t kCellLastSector = 20;
// c_adt_t: 8-byte header, then cell_adr_t of 12 bytes
constexpr size_t kCAdtHeader = 8;
constexpr size_t kCellAdrSize = 12;
constexpr size_t kCellAdrStartSector = 4;
constexpr size_t kCellAdrLastSector = 8;
// vobu_admap_t: last_byte, then the VOBU start sectors
constexpr size_t kVobuAdmapHeader = 4;
// vts_tmapt_t: 8-byte header, then 4-byte offsets of vts_tmap_t (4-byte header, entries)
constexpr size_t kTmaptHeader = 8;
constexpr size_t kTmapHeader = 4;
constexpr uint32_t kTmapDiscontinuity = 0x80000000;

// Where the title VOBs' VOBUs went (sectors relative to the first title VOB).
struct VobsMap {
  std::vector<uint32_t> in_start, out_start;  // per VOBU, increasing
  uint32_t in_sectors = 0, out_sectors = 0;
  // Output start of the VOBU that starts at input sector s; -1 when none does.
  int64_t vobu(uint32_t s) const;
  // Output last sector of the VOBU holding input sector s; -1 outside the VOBs.
  int64_t last(uint32_t s) const;
};

// What the VOBs an IFO addresses hold: their sectors and the sectors of their NAV packs
// (increasing), the title VOBs of a title set read as one stream.
struct VobsLayout {
  uint64_t sectors = 0;
  std::vector<uint32_t> navs;
};

// An IFO read against its VOBs.
struct IfoCheck {
  std::string fault;   // the first table that does not read, or "" when all of them do
  uint64_t reach = 0;  // one past the last sector of the title VOBs that it addresses
  // Addresses that disagree with the VOBs: VOBU starts (cell first_sector, VOBU_ADMAP, TMAPT) on
  // no NAV pack, menu addresses past the menu VOB's end.
  size_t misses = 0;
  std::vector<uint32_t> vobu_admap;  // VTS_VOBU_ADMAP: where the title VOBUs begin
};

// Reads every table of a VTS IFO that players read (VTSI_MAT, VTS_PTT_SRPT, VTS_PGCIT,
// VTSM_PGCI_UT, VTS_TMAPT, VTSM_C_ADT, VTSM_VOBU_ADMAP, VTS_C_ADT, VTS_VOBU_ADMAP): each within
// the file, counts and offsets within their tables, programs and chapters (PTT) naming cells and
// PGCs that exist, sector ranges in order.
IfoCheck check_vts_ifo(const std::vector<uint8_t>& ifo, const VobsLayout& menu,
                       const VobsLayout& titles);

// The same for VIDEO_TS.IFO (VMGI_MAT, the first-play PGC, TT_SRPT naming title sets 1 to
// title_sets, VMGM_PGCI_UT, PTL_MAIT, VTS_ATRT, TXTDT_MGI, VMGM_C_ADT, VMGM_VOBU_ADMAP).
IfoCheck check_vmg_ifo(const std::vector<uint8_t>& ifo, const VobsLayout& menu);

// False with a reason for a title set this program does not rewrite: angle blocks or interleaved
// cells in VTS_PGCIT, or a damaged table.
bool vts_ifo_supported(const std::vector<uint8_t>& ifo, std::string* why);

// Rewrites VTSI_MAT vts_last_sector; the cells of VTS_PGCIT (first_sector, first_ilvu_end_sector,
// last_vobu_start_sector, last_sector); VTS_C_ADT; VTS_VOBU_ADMAP; VTS_TMAPT (discontinuity bit
// kept). False with a message for an address with no VOBU in the map, or a damaged table.
bool patch_vts_ifo(std::vector<uint8_t>* ifo, const VobsMap& map, std::string* error);

// VTSI_MAT: vts_video_attr, nr_of_vts_audio_streams and vts_audio_attr[8] (8 bytes each),
// nr_of_vts_subp_streams and vts_subp_attr[32] (6 bytes each); lang_code at byte 2 of both.
constexpr size_t kVtsVideoAttr = 0x200;
constexpr size_t kVtsNrOfAudioStreams = 0x203;
constexpr size_t kVtsAudioAttr = 0x204;
constexpr size_t kAudioAttrSize = 8;
constexpr size_t kVtsNrOfSubpStreams = 0x255;
constexpr size_t kVtsSubpAttr = 0x256;
constexpr size_t kSubpAttrSize = 6;
constexpr size_t kAttrLangCode = 2;
// pgc_t audio_control[8] (2 bytes each) and subp_control[32] (4 bytes each).
constexpr size_t kPgcAudioControl = 0x0c;
constexpr size_t kPgcSubpControl = 0x1c;

// A title set's audio and subpicture streams (logical, as lsdvd numbers them from 1): their
// language codes ("" where none is set) and the stream numbers in the VOBs each maps to in any PGC
// of VTS_PGCIT where it is available (audio_control bits 8-10; subp_control's four fields).
struct VtsStreams {
  std::vector<std::string> audio_lang, subp_lang;
  std::vector<uint8_t> audio_format;  // vts_audio_attr audio_format: 0 AC-3, 2 and 3 MPEG, 4 LPCM,
                                      // 5 SDDS, 6 DTS
  std::vector<uint8_t> audio_phys;    // bit k: audio stream k of the VOBs, per logical stream
  std::vector<uint32_t> subp_phys;    // bit k: subpicture stream k of the VOBs
};
VtsStreams vts_streams(const std::vector<uint8_t>& ifo);

// Marks the audio streams of audio_drop (bit n: logical stream n + 1) and the subpicture streams
// of subp_drop unavailable in every PGC of VTS_PGCIT (audio_control bit 15, subp_control bit 31),
// keeping every stream's number, so that the VM commands that set SPRM 1 and 2 still name the
// same streams.
void disable_vts_streams(std::vector<uint8_t>* ifo, uint8_t audio_drop, uint32_t subp_drop);

// Number of title sets in VIDEO_TS.IFO (vmg_nr_of_title_sets); -1 when it is no VMG IFO.
int vmg_title_sets(const std::vector<uint8_t>& ifo);

// Rewrites TT_SRPT title_set_sector of every title (vts_start[n] for title set n, 1-based) and
// vmg_last_sector. False with a message for a damaged table.
bool patch_vmg_ifo(std::vector<uint8_t>* ifo, const std::vector<uint32_t>& vts_start,
                   uint32_t vmg_last_sector, std::string* error);

}  // namespace qvslim
