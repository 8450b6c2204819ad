#include "dvd/dvd_check.h"

#include <cstring>
#include <map>

extern "C" {
#include <dvdread/nav_read.h>
#include <dvdread/nav_types.h>
}

#include "support/process.h"

namespace qvslim {

namespace {

constexpr size_t kPack = 2048;
constexpr size_t kPciAt = 0x2d;

unsigned be16(const std::string& s, size_t at) {
  return unsigned(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]);
}

uint64_t scr_of(const std::string& p) {
  const auto b = [&](int i) { return uint64_t(uint8_t(p[4 + i])); };
  const uint64_t base = ((b(0) >> 3) & 7) << 30 | (b(0) & 3) << 28 | b(1) << 20 |
                        (b(2) >> 3) << 15 | (b(2) & 3) << 13 | b(3) << 5 | b(4) >> 3;
  return base * 300 + ((b(4) & 3) << 7 | b(5) >> 1);
}

std::vector<size_t> nav_sectors(const std::vector<TestPack>& packs) {
  std::vector<size_t> v;
  for (size_t i = 0; i < packs.size(); ++i) {
    if (packs[i].nav || packs[i].nav_lost) v.push_back(i);
  }
  return v;
}

// The ends of VOBU i (one past its last sector).
size_t vobu_end(const std::vector<size_t>& navs, size_t i, size_t total) {
  return i + 1 < navs.size() ? navs[i + 1] : total;
}

// vobu_1stref_ea .. vobu_3rdref_ea of the VOBU [first, end): the sector (relative to the NAV
// pack) of the last slice byte of the first three I or P pictures; missing ones repeat the last.
std::vector<uint32_t> ref_ends(const std::vector<TestPack>& packs, size_t first, size_t end) {
  std::string es;
  std::vector<uint32_t> owner;
  for (size_t s = first; s < end; ++s) {
    es += packs[s].video;
    owner.insert(owner.end(), packs[s].video.size(), uint32_t(s - first));
  }
  std::vector<std::pair<size_t, uint8_t>> codes;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) codes.push_back({i, uint8_t(es[i + 3])});
  }
  const auto slice = [](uint8_t c) { return c >= 1 && c <= 0xaf; };
  std::vector<uint32_t> out;
  for (size_t i = 0; i < codes.size() && out.size() < 3; ++i) {
    if (codes[i].second != 0 || codes[i].first + 5 >= es.size()) continue;
    const int type = (uint8_t(es[codes[i].first + 5]) >> 3) & 7;
    if (type != 1 && type != 2) continue;
    size_t j = i + 1;
    while (j < codes.size() && !slice(codes[j].second)) ++j;
    if (j == codes.size()) continue;
    while (j < codes.size() && slice(codes[j].second)) ++j;
    const size_t stop = j < codes.size() ? codes[j].first : es.size();
    out.push_back(owner[stop - 1]);
  }
  while (!out.empty() && out.size() < 3) out.push_back(out.back());
  out.resize(3, 0);
  return out;
}

std::vector<uint32_t> sri_entries(const dsi_t& d) {
  std::vector<uint32_t> v{d.vobu_sri.next_video};
  for (int i = 0; i < 19; ++i) v.push_back(d.vobu_sri.fwda[i]);
  v.push_back(d.vobu_sri.next_vobu);
  v.push_back(d.vobu_sri.prev_vobu);
  for (int i = 0; i < 19; ++i) v.push_back(d.vobu_sri.bwda[i]);
  v.push_back(d.vobu_sri.prev_video);
  return v;
}

dsi_t dsi_of(const TestPack& p) {
  std::string raw = p.raw;
  dsi_t d;
  std::memset(&d, 0, sizeof d);
  navRead_DSI(&d, reinterpret_cast<unsigned char*>(raw.data()) + DSI_START_BYTE);
  return d;
}

pci_t pci_of(const TestPack& p) {
  std::string raw = p.raw;
  pci_t d;
  std::memset(&d, 0, sizeof d);
  navRead_PCI(&d, reinterpret_cast<unsigned char*>(raw.data()) + kPciAt);
  return d;
}

// The NAV pack with the fields that move with the sectors cleared: PCI nv_pck_lbn, DSI
// nv_pck_scr to vobu_3rdref_ea, vobu_sri and synci.
std::string without_addresses(std::string raw) {
  std::memset(raw.data() + kPciAt, 0, 4);
  std::memset(raw.data() + DSI_START_BYTE, 0, 24);
  std::memset(raw.data() + DSI_START_BYTE + 234, 0, 168 + 144);
  return raw;
}

// Ordinal of each pack that is neither video nor absent, by sector.
std::map<int64_t, size_t> kept_ordinals(const std::vector<TestPack>& packs) {
  std::map<int64_t, size_t> m;
  for (size_t i = 0; i < packs.size(); ++i) {
    if (packs[i].id != 0xe0) m[int64_t(i)] = m.size();
  }
  return m;
}

}  // namespace

std::vector<TestPack> read_test_packs(const std::vector<std::string>& files) {
  std::vector<TestPack> out;
  for (const std::string& f : files) {
    const std::string data = read_file(f);
    for (size_t at = 0; at + kPack <= data.size(); at += kPack) {
      TestPack p;
      p.raw = data.substr(at, kPack);
      p.scr = scr_of(p.raw);
      size_t pos = 14 + (uint8_t(p.raw[13]) & 7);
      bool first = true;
      while (pos + 6 <= kPack && p.raw.compare(pos, 3, std::string("\0\0\1", 3)) == 0) {
        const uint8_t id = uint8_t(p.raw[pos + 3]);
        const size_t end = pos + 6 + be16(p.raw, pos + 4);
        if (end > kPack) break;
        if (id != 0xbb && first) {
          first = false;
          p.id = id;
          if (id == 0xbf) p.sub = uint8_t(p.raw[pos + 6]);
          if (id == 0xbd) p.sub = uint8_t(p.raw[pos + 9 + uint8_t(p.raw[pos + 8])]);
          p.nav = id == 0xbf && p.sub == 0;
        }
        if (id == 0xe0) {
          const size_t payload = pos + 9 + uint8_t(p.raw[pos + 8]);
          p.video += p.raw.substr(payload, end - payload);
        }
        pos = end;
      }
      out.push_back(std::move(p));
    }
  }
  return out;
}

std::string video_of(const std::vector<TestPack>& packs) {
  std::string v;
  for (const TestPack& p : packs) v += p.video;
  return v;
}

std::string check_reference_ends(const std::vector<TestPack>& packs) {
  const std::vector<size_t> navs = nav_sectors(packs);
  for (size_t i = 0; i < navs.size(); ++i) {
    const dsi_t d = dsi_of(packs[navs[i]]);
    const std::vector<uint32_t> want = ref_ends(packs, navs[i], vobu_end(navs, i, packs.size()));
    const uint32_t have[3] = {d.dsi_gi.vobu_1stref_ea, d.dsi_gi.vobu_2ndref_ea,
                              d.dsi_gi.vobu_3rdref_ea};
    for (int k = 0; k < 3; ++k) {
      if (have[k] != want[k]) {
        return "VOBU " + std::to_string(i) + " reference end " + std::to_string(k) + ": " +
               std::to_string(have[k]) + ", computed " + std::to_string(want[k]);
      }
    }
  }
  return "";
}

std::string check_nav_fields(const std::vector<TestPack>& in, const std::vector<TestPack>& out,
                             uint32_t lbn_base) {
  const std::vector<size_t> in_navs = nav_sectors(in), out_navs = nav_sectors(out);
  if (in_navs.size() != out_navs.size()) {
    return "VOBUs: " + std::to_string(in_navs.size()) + " in, " + std::to_string(out_navs.size()) +
           " out";
  }
  std::map<size_t, size_t> in_vobu, out_vobu;
  for (size_t i = 0; i < in_navs.size(); ++i) in_vobu[in_navs[i]] = i, out_vobu[out_navs[i]] = i;
  const std::map<int64_t, size_t> in_kept = kept_ordinals(in), out_kept = kept_ordinals(out);

  for (size_t i = 0; i < out_navs.size(); ++i) {
    const std::string at = "VOBU " + std::to_string(i) + ": ";
    const TestPack& ip = in[in_navs[i]];
    const TestPack& op = out[out_navs[i]];
    if (ip.nav_lost || op.nav_lost) {
      if (!ip.nav_lost || !op.nav_lost || ip.raw != op.raw) return at + "damaged NAV pack";
      continue;
    }
    if (without_addresses(ip.raw) != without_addresses(op.raw)) {
      return at + "NAV pack differs outside its address fields";
    }
    const dsi_t di = dsi_of(ip), d = dsi_of(op);
    const pci_t pci = pci_of(op);
    const uint32_t lbn = lbn_base + uint32_t(out_navs[i]);
    if (pci.pci_gi.nv_pck_lbn != lbn || d.dsi_gi.nv_pck_lbn != lbn) return at + "nv_pck_lbn";
    if (d.dsi_gi.nv_pck_scr != uint32_t(op.scr / 300)) return at + "nv_pck_scr";
    const size_t end = vobu_end(out_navs, i, out.size());
    if (d.dsi_gi.vobu_ea != end - out_navs[i] - 1) {
      return at + "vobu_ea " + std::to_string(d.dsi_gi.vobu_ea) + ", VOBU has " +
             std::to_string(end - out_navs[i]) + " packs";
    }
    const std::vector<uint32_t> refs = ref_ends(out, out_navs[i], end);
    if (d.dsi_gi.vobu_1stref_ea != refs[0] || d.dsi_gi.vobu_2ndref_ea != refs[1] ||
        d.dsi_gi.vobu_3rdref_ea != refs[2]) {
      return at + "vobu_1stref_ea .. vobu_3rdref_ea";
    }
    // Search pointers: to the same VOBU, with the same flags.
    const std::vector<uint32_t> si = sri_entries(di), so = sri_entries(d);
    for (size_t k = 0; k < si.size(); ++k) {
      const std::string e = at + "vobu_sri " + std::to_string(k);
      if ((si[k] & 0xc0000000) != (so[k] & 0xc0000000)) return e + " flags";
      const uint32_t a = si[k] & 0x3fffffff, b = so[k] & 0x3fffffff;
      if ((a == 0x3fffffff) != (b == 0x3fffffff)) return e + " presence";
      if (a == 0x3fffffff) continue;
      const bool fwd = k < 21;
      const int64_t ti = fwd ? int64_t(in_navs[i]) + a : int64_t(in_navs[i]) - a;
      const int64_t to = fwd ? int64_t(out_navs[i]) + b : int64_t(out_navs[i]) - b;
      if (!in_vobu.count(size_t(ti)) || !out_vobu.count(size_t(to)) ||
          in_vobu[size_t(ti)] != out_vobu[size_t(to)]) {
        return e + " points elsewhere";
      }
    }
    // Sync addresses: to the same copied pack.
    struct Sync {
      uint32_t in, out, back, none;
    };
    std::vector<Sync> syncs;
    for (int k = 0; k < 8; ++k)
      syncs.push_back({di.synci.a_synca[k], d.synci.a_synca[k], 0x8000, 0x3fff});
    for (int k = 0; k < 32; ++k) {
      syncs.push_back({di.synci.sp_synca[k], d.synci.sp_synca[k], 0x80000000u, 0x7fffffff});
    }
    for (size_t k = 0; k < syncs.size(); ++k) {
      const Sync& s = syncs[k];
      const std::string e = at + (k < 8 ? "a_synca " : "sp_synca ") + std::to_string(k);
      if (s.in == 0 || (s.in & s.none) == s.none) {
        if (s.out != s.in) return e + " changed";
        continue;
      }
      if ((s.in & s.back) != (s.out & s.back)) return e + " direction";
      const uint32_t mask = s.back - 1;
      const int64_t ti = (s.in & s.back) ? int64_t(in_navs[i]) - (s.in & mask)
                                         : int64_t(in_navs[i]) + (s.in & mask);
      const int64_t to = (s.out & s.back) ? int64_t(out_navs[i]) - (s.out & mask)
                                          : int64_t(out_navs[i]) + (s.out & mask);
      if (!in_kept.count(ti) || !out_kept.count(to) || in_kept.at(ti) != out_kept.at(to)) {
        return e + " points elsewhere";
      }
    }
  }
  return "";
}

std::string check_video_scrs(const std::vector<TestPack>& in, const std::vector<TestPack>& out) {
  const std::vector<size_t> a = nav_sectors(in), b = nav_sectors(out);
  if (a.size() != b.size()) return "VOBU counts differ";
  for (size_t i = 0; i < a.size(); ++i) {
    std::vector<uint64_t> slots;
    for (size_t s = a[i]; s < vobu_end(a, i, in.size()); ++s) {
      if (in[s].id == 0xe0) slots.push_back(in[s].scr);
    }
    size_t next = 0;
    for (size_t s = b[i]; s < vobu_end(b, i, out.size()); ++s) {
      if (out[s].id != 0xe0) continue;
      while (next < slots.size() && slots[next] != out[s].scr) ++next;
      if (next == slots.size()) {
        return "VOBU " + std::to_string(i) + ": video pack at " + std::to_string(s) +
               " has an SCR of none of the input's video packs after the one before";
      }
      ++next;
    }
  }
  return "";
}

std::string check_packs(const std::vector<TestPack>& in, const std::vector<TestPack>& out) {
  std::vector<const TestPack*> a, b;
  for (const TestPack& p : in) {
    if (p.id != 0xe0 && !p.nav) a.push_back(&p);
  }
  for (const TestPack& p : out) {
    if (p.id != 0xe0 && !p.nav) b.push_back(&p);
  }
  if (a.size() != b.size()) {
    return "packs other than video and NAV: " + std::to_string(a.size()) + " in, " +
           std::to_string(b.size()) + " out";
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->raw != b[i]->raw) return "copied pack " + std::to_string(i) + " differs";
  }
  // SCRs of the packs that have a pack header (a damaged sector has none, and no SCR).
  const auto packs = [](const std::vector<TestPack>& v) {
    std::vector<size_t> p;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].raw.compare(0, 4, std::string("\0\0\1\xba", 4)) == 0) p.push_back(i);
    }
    return p;
  };
  const std::vector<size_t> pi = packs(in), po = packs(out);
  int restarts_in = 0, restarts_out = 0;
  for (size_t k = 1; k < pi.size(); ++k) restarts_in += in[pi[k]].scr < in[pi[k - 1]].scr;
  for (size_t k = 1; k < po.size(); ++k) {
    const uint64_t a = out[po[k - 1]].scr, b = out[po[k]].scr;
    if (b < a) {
      ++restarts_out;
    } else if (b - a < 43886) {
      return "pack " + std::to_string(po[k]) + " comes " + std::to_string(b - a) +
             " ticks after the one before";
    }
  }
  if (restarts_in != restarts_out) return "SCR restarts differ";
  return "";
}

}  // namespace qvslim
