/*
 * Recognises NAV packs and moves their sector pointers from the input's layout to the output's.
 * Everything reads at fixed offsets, so a pack should pass is_nav_pack first; nav_supported then
 * turns away packs with angle or interleave fields, which rewrite_nav does not touch.
 * named_vobu_starts lists the input sectors a pack points at. rewrite_nav turns each stored
 * distance into an input sector, asks the NavMap where that went and stores the distance from the
 * pack's new place.
 */
#include "dvd/nav_pack.h"

#include "dvd/be.h"
#include "dvd/mpeg_pack.h"

namespace qvslim {

namespace {

constexpr size_t kPciPes = 38;    // after the pack header and the 18-byte system header
constexpr size_t kDsiPes = 1024;  // PCI: 6 bytes of PES header and 980 of data
// The lengths fit the offsets: 38 + 6 + 980 = 1024, where the DSI packet begins, and 1024 + 6 +
// 1018 = 2048, the end of the pack.
constexpr uint16_t kPciLength = 0x3d4;
constexpr uint16_t kDsiLength = 0x3fa;

bool is_ps2(const uint8_t* p, uint16_t length, uint8_t substream) {
  return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == kPrivateStream2 &&
         get_be16(p + 4) == length && p[6] == substream;
}

// Maps a relative sector address of the input to the output; the result is kOutside or
// kNotFound from the map, or the new distance.
int64_t remap(const std::function<int64_t(int64_t)>& f, const NavPlace& pl, int64_t distance,
              bool forward) {
  // Distances are stored unsigned with the direction apart. For a pack moved from 1000 to 680, a
  // forward 50 asks for 1050; if that went to 700, the result is 20. The map must keep the order
  // of sectors, or a distance would turn negative and read as one of its codes.
  const int64_t out = f(forward ? pl.in_sector + distance : pl.in_sector - distance);
  if (out < 0) return out;
  return forward ? out - pl.out_sector : pl.out_sector - out;
}

std::string at(const NavPlace& pl) {
  return " of the NAV pack at input sector " + std::to_string(pl.in_sector);
}

}  // namespace

bool is_nav_pack(const uint8_t* p) {
  // Stuffing after the pack header would shift the PCI and DSI away from their fixed offsets, so
  // such a pack does not count.
  return p[kPackHeaderSize] == 0 && p[kPackHeaderSize + 1] == 0 && p[kPackHeaderSize + 2] == 1 &&
         p[kPackHeaderSize + 3] == kSystemHeaderId && (p[13] & 7) == 0 &&
         is_ps2(p + kPciPes, kPciLength, 0) && is_ps2(p + kDsiPes, kDsiLength, 1);
}

bool nav_supported(const uint8_t* p, std::string* why) {
  const uint8_t* pci = p + kPciStart;
  const uint8_t* dsi = p + kDsiStart;
  for (int i = 0; i < kAngles; ++i) {
    if (get_be32(pci + kPciNsmlAgli + 4 * i) != 0 || get_be32(dsi + kDsiSmlAgli + 6 * i) != 0 ||
        get_be16(dsi + kDsiSmlAgli + 6 * i + 4) != 0) {
      *why = "angles (nsml_agli, sml_agli)";
      return false;
    }
  }
  // PREU, ILVU, unit start and unit end flags of sml_pbi category.
  if ((get_be16(dsi + kDsiSmlPbiCategory) & 0xf000) != 0 || get_be32(dsi + kDsiIlvuEa) != 0 ||
      get_be32(dsi + kDsiNxtIlvuSa) != 0 || get_be16(dsi + kDsiNxtIlvuSize) != 0) {
    *why = "interleaved blocks (ilvu_ea, nxt_ilvu_sa)";
    return false;
  }
  return true;
}

void named_vobu_starts(const uint8_t* p, int64_t sector, std::vector<int64_t>* out) {
  const uint8_t* dsi = p + kDsiStart;
  // vobu_ea names the VOBU's last sector, so the next one begins a sector later: 11 in a pack at
  // 100 gives 112.
  out->push_back(sector + 1 + get_be32(dsi + kDsiVobuEa));
  for (int i = 0; i < kVobuSriEntries; ++i) {
    // The mask drops the two flag bits on top. A distance of 0 would only name this pack itself.
    const uint32_t v = get_be32(dsi + kDsiVobuSri + 4 * i) & kSriEndOfCell;
    if (v == kSriEndOfCell || v == 0) continue;
    out->push_back(i < kVobuSriForward ? sector + v : sector - v);
  }
}

// On failure the fields before the bad one are already rewritten, so the pack should not be used.
bool rewrite_nav(uint8_t* p, const NavPlace& pl, const NavMap& map, std::string* error) {
  uint8_t* pci = p + kPciStart;
  uint8_t* dsi = p + kDsiStart;
  put_be32(pci + kPciNvPckLbn, pl.lbn);
  // Dividing by 300 brings the 27 MHz clock back to its 90 kHz base. The pack header must already
  // carry its final SCR when this runs.
  put_be32(dsi + kDsiNvPckScr, static_cast<uint32_t>(pack_scr(p) / 300));
  put_be32(dsi + kDsiNvPckLbn, pl.lbn);
  put_be32(dsi + kDsiVobuEa, pl.vobu_ea);
  for (int i = 0; i < 3; ++i) put_be32(dsi + kDsiVobu1stRefEa + 4 * i, pl.ref_ea[i]);

  for (int i = 0; i < kVobuSriEntries; ++i) {
    uint8_t* e = dsi + kDsiVobuSri + 4 * i;
    const uint32_t v = get_be32(e);
    if ((v & kSriEndOfCell) == kSriEndOfCell) continue;
    const int64_t d = remap(map.vobu, pl, v & kSriEndOfCell, i < kVobuSriForward);
    // A distance as large as the mask would read as "none", so it is refused as well.
    if (d == kNotFound || d >= kSriEndOfCell) {
      *error = "vobu_sri entry " + std::to_string(i) + at(pl) + " points at no VOBU";
      return false;
    }
    // With the top flag set, 0x80000032 (50 sectors) becomes 0x80000014 when the new distance is
    // 20.
    put_be32(e, (v & ~kSriEndOfCell) | (d == kOutside ? kSriEndOfCell : uint32_t(d)));
  }
  // a_synca: bit 15 set for a pack before the NAV pack, 0x3fff for none, 0 for no such stream.
  for (int i = 0; i < kAudioStreams; ++i) {
    uint8_t* e = dsi + kDsiASynca + 2 * i;
    const uint16_t v = get_be16(e);
    if (v == 0 || (v & 0x3fff) == 0x3fff) continue;
    const int64_t d = remap(map.pack, pl, v & 0x7fff, (v & 0x8000) == 0);
    // A stream that was left out differs from one with no pack in reach: 0 says the stream does
    // not exist, 0x3fff only that there is nothing to point at.
    if (d == kLeftOut) {
      put_be16(e, 0);
      continue;
    }
    if (d == kNotFound || d >= 0x3fff) {
      *error = "a_synca " + std::to_string(i) + at(pl) + " points at no audio pack";
      return false;
    }
    // The direction bit survives with a real distance: 0x8005 becomes 0x8003 if the pack is now 3
    // sectors back. For "none" it is dropped.
    put_be16(e, d == kOutside ? 0x3fff : static_cast<uint16_t>((v & 0x8000) | d));
  }
  // sp_synca: bit 31 set for a pack before the NAV pack, 0x7fffffff for none.
  for (int i = 0; i < kSubpictureStreams; ++i) {
    uint8_t* e = dsi + kDsiSpSynca + 4 * i;
    const uint32_t v = get_be32(e);
    if (v == 0 || (v & 0x7fffffff) == 0x7fffffff) continue;
    // Same scheme as a_synca, with a 31-bit distance and the direction in bit 31.
    const int64_t d = remap(map.pack, pl, v & 0x7fffffff, (v & 0x80000000) == 0);
    if (d == kLeftOut) {
      put_be32(e, 0);
      continue;
    }
    if (d == kNotFound || d >= 0x7fffffff) {
      *error = "sp_synca " + std::to_string(i) + at(pl) + " points at no subpicture pack";
      return false;
    }
    put_be32(e, d == kOutside ? 0x7fffffff : (v & 0x80000000) | uint32_t(d));
  }
  return true;
}

}  // namespace qvslim
