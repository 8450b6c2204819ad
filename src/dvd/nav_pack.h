// The NAV pack of a VOBU: pack header, system header, PCI (private_stream_2, substream 0) and DSI
// (substream 1), with the fields named as libdvdread's nav_types.h names them. Offsets are from
// the first byte after the substream number, where pci_t and dsi_t begin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvslim {

constexpr size_t kPciStart = 0x2d;   // pci_t within the pack
constexpr size_t kDsiStart = 0x407;  // dsi_t within the pack

// pci_gi_t and nsml_agli_t
constexpr size_t kPciNvPckLbn = 0;
constexpr size_t kPciVobuEPtm = 16;
constexpr size_t kPciVobuSeEPtm = 20;  // end PTM of the sequence end in the VOBU, 0 for none
constexpr size_t kPciNsmlAgli = 60;    // nsml_agl_dsta[9], 4 bytes each
constexpr int kAngles = 9;

// dsi_gi_t
constexpr size_t kDsiNvPckScr = 0;
constexpr size_t kDsiNvPckLbn = 4;
constexpr size_t kDsiVobuEa = 8;
constexpr size_t kDsiVobu1stRefEa = 12;  // then vobu_2ndref_ea, vobu_3rdref_ea
constexpr size_t kDsiVobuVobIdn = 24;
constexpr size_t kDsiVobuCIdn = 27;
// sml_pbi_t
constexpr size_t kDsiSmlPbiCategory = 32;
constexpr size_t kDsiIlvuEa = 34;
constexpr size_t kDsiNxtIlvuSa = 38;
constexpr size_t kDsiNxtIlvuSize = 42;
// sml_agli_t: 9 entries of address (4) and size (2)
constexpr size_t kDsiSmlAgli = 180;
// vobu_sri_t: next_video, fwda[19], next_vobu (forward); prev_vobu, bwda[19], prev_video (back)
constexpr size_t kDsiVobuSri = 234;
constexpr int kVobuSriEntries = 42;
constexpr int kVobuSriForward = 21;  // the first 21 entries point forward
constexpr uint32_t kSriEndOfCell = 0x3fffffff;
// synci_t
constexpr size_t kDsiASynca = 402;   // a_synca[8], 2 bytes each
constexpr size_t kDsiSpSynca = 418;  // sp_synca[32], 4 bytes each
constexpr int kAudioStreams = 8;
constexpr int kSubpictureStreams = 32;

// Whether a 2048-byte pack is a NAV pack (system header, then PCI and DSI of their usual sizes).
bool is_nav_pack(const uint8_t* pack);

// False with the reason for a NAV pack this program cannot rewrite: interleaved blocks (sml_pbi
// category, ilvu_ea, nxt_ilvu_sa, nxt_ilvu_size) and angles (nsml_agli, sml_agli).
bool nav_supported(const uint8_t* pack, std::string* why);

// Appends the sectors where a NAV pack at `sector` says VOBUs begin: the one after its VOBU
// (vobu_ea) and those of its vobu_sri entries, forward and back.
void named_vobu_starts(const uint8_t* pack, int64_t sector, std::vector<int64_t>* out);

// Where the VOBUs and packs of the input went. Each returns the output sector for an input sector,
// kOutside when the input sector lies beyond the stream that was shrunk, or kNotFound when the
// stream has no VOBU (or copied pack) there.
constexpr int64_t kOutside = -1;
constexpr int64_t kNotFound = -2;
// A pack of a stream left out (--audio, --subtitles): its sync address becomes "no such stream".
constexpr int64_t kLeftOut = -3;
struct NavMap {
  std::function<int64_t(int64_t)> vobu;  // VOBU starting at an input sector
  std::function<int64_t(int64_t)> pack;  // copied (non-video) or NAV pack at an input sector
};

// The sector-dependent fields of a NAV pack in its new place.
struct NavPlace {
  int64_t in_sector = 0;   // where the input had the NAV pack
  int64_t out_sector = 0;  // where it is written
  uint32_t lbn = 0;        // nv_pck_lbn to write
  uint32_t vobu_ea = 0;    // last sector of the VOBU, relative to the NAV pack
  uint32_t ref_ea[3] = {};
};

// Rewrites PCI nv_pck_lbn; DSI nv_pck_scr (from the pack header), nv_pck_lbn, vobu_ea,
// vobu_1stref_ea .. vobu_3rdref_ea, the 42 vobu_sri entries (flag bits kept), a_synca and
// sp_synca. Pointers to sectors outside the stream become "none". False with a message when a
// pointer has no VOBU or pack to point at in the output.
bool rewrite_nav(uint8_t* pack, const NavPlace& place, const NavMap& map, std::string* error);

}  // namespace qvslim
