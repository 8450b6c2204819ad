// The DVD structure code on its own (src/dvd/): rewriting with an identity map leaves dvdauthor's
// NAV packs and IFOs byte for byte as they were, and damaged ones are read without a fault
// (seeded random damage, the seed printed; run under the sanitizers in CI), also by the title
// reader and the still cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dvd/be.h"
#include "dvd/dvd_fixture.h"
#include "dvd/ifo.h"
#include "dvd/mpeg_pack.h"
#include "dvd/nav_pack.h"
#include "dvd/still_picture.h"
#include "dvd/title_plan.h"
#include "support/media.h"
#include "support/process.h"
#include "support/test_seed.h"

namespace qvslim {
namespace {

std::string disc(std::string* error) {
  return dvd_fixtures("make_disc.sh", error);
}

class DvdStructures : public ::testing::Test {
 protected:
  void SetUp() override {
    QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
    std::string error;
    const std::string dir = disc(&error);
    ASSERT_FALSE(dir.empty()) << error;
    video_ts_ = dir + "/disc/VIDEO_TS";
    const std::string vob = read_file(video_ts_ + "/VTS_01_1.VOB");
    vob_.assign(vob.begin(), vob.end());
    sectors_ = vob_.size() / kSectorSize;
    for (size_t s = 0; s < sectors_; ++s) {
      if (is_nav_pack(&vob_[s * kSectorSize])) navs_.push_back(uint32_t(s));
    }
    ASSERT_GT(navs_.size(), 5u);
  }
  std::vector<uint8_t> file(const std::string& name) {
    const std::string s = read_file(video_ts_ + "/" + name);
    return {s.begin(), s.end()};
  }
  // Every VOBU and every pack stays where it is.
  NavMap identity() const {
    NavMap m;
    m.vobu = [this](int64_t s) -> int64_t {
      if (s < 0 || uint64_t(s) >= sectors_) return kOutside;
      return std::binary_search(navs_.begin(), navs_.end(), uint32_t(s)) ? s : kNotFound;
    };
    m.pack = [this](int64_t s) -> int64_t {
      return s < 0 || uint64_t(s) >= sectors_ ? kOutside : s;
    };
    return m;
  }
  std::string video_ts_;
  std::vector<uint8_t> vob_;
  size_t sectors_ = 0;
  std::vector<uint32_t> navs_;
};

TEST_F(DvdStructures, IdentityRewriteKeepsEveryByte) {
  for (uint32_t s : navs_) {
    SCOPED_TRACE(s);
    const uint8_t* in = &vob_[s * kSectorSize];
    std::vector<uint8_t> nav(in, in + kSectorSize);
    NavPlace pl;
    pl.in_sector = pl.out_sector = s;
    pl.lbn = s;
    const uint8_t* dsi = in + kDsiStart;
    pl.vobu_ea = get_be32(dsi + kDsiVobuEa);
    for (int k = 0; k < 3; ++k) pl.ref_ea[k] = get_be32(dsi + kDsiVobu1stRefEa + 4 * k);
    std::string error;
    ASSERT_TRUE(rewrite_nav(nav.data(), pl, identity(), &error)) << error;
    EXPECT_EQ(std::memcmp(nav.data(), in, kSectorSize), 0);
  }
  VobsMap map;
  map.in_start = map.out_start = navs_;
  map.in_sectors = map.out_sectors = uint32_t(sectors_);
  const std::vector<uint8_t> vts = file("VTS_01_0.IFO");
  std::vector<uint8_t> patched = vts;
  std::string why, error;
  EXPECT_TRUE(vts_ifo_supported(vts, &why)) << why;
  // dvdauthor's IFOs read in full against their VOBs, every VOBU address on a NAV pack.
  VobsLayout titles, none, menu;
  titles.sectors = sectors_;
  titles.navs = navs_;
  const std::vector<uint8_t> menu_vob = file("VIDEO_TS.VOB");
  menu.sectors = menu_vob.size() / kSectorSize;
  for (uint32_t s = 0; s < menu.sectors; ++s) {
    if (is_nav_pack(&menu_vob[s * kSectorSize])) menu.navs.push_back(s);
  }
  const IfoCheck vts_check = check_vts_ifo(vts, none, titles);
  EXPECT_EQ(vts_check.fault, "");
  EXPECT_EQ(vts_check.reach, sectors_);
  EXPECT_EQ(vts_check.misses, 0u);
  const IfoCheck vmg_check = check_vmg_ifo(file("VIDEO_TS.IFO"), menu);
  EXPECT_EQ(vmg_check.fault, "");
  EXPECT_EQ(vmg_check.misses, 0u);
  ASSERT_TRUE(patch_vts_ifo(&patched, map, &error)) << error;
  EXPECT_TRUE(patched == vts);
  // A map that moves every VOBU is no identity: the check above is not empty.
  VobsMap shifted = map;
  for (uint32_t& o : shifted.out_start) ++o;
  ++shifted.out_sectors;
  patched = vts;
  ASSERT_TRUE(patch_vts_ifo(&patched, shifted, &error)) << error;
  EXPECT_FALSE(patched == vts);
}

// The IFO reading refuses what players would not read, and reads dvdauthor's own in full: a table
// per case, damaged in the way a rip is. Tables that point into each other (every time map of
// VTS_TMAPT at one map of 65535 entries, 4e9 reads) end early.
TEST_F(DvdStructures, IfoReadingFindsDamagedTables) {
  const std::vector<uint8_t> vts = file("VTS_01_0.IFO");
  VobsLayout titles, none;
  titles.sectors = sectors_;
  titles.navs = navs_;
  const auto put32 = [](std::vector<uint8_t>* b, size_t at, uint32_t v) {
    put_be32(b->data() + at, v);
  };
  const auto put16 = [](std::vector<uint8_t>* b, size_t at, uint16_t v) {
    put_be16(b->data() + at, v);
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> damage;
    const char* fault;
  };
  const Case cases[] = {
      {"none", [](std::vector<uint8_t>*) {}, ""},
      {"no identifier", [](std::vector<uint8_t>* b) { (*b)[3] = 'X'; }, "no VTS identifier"},
      {"VTS_PTT_SRPT zeroed",
       [](std::vector<uint8_t>* b) { std::fill(b->begin() + 2048, b->begin() + 4096, 0); },
       "VTS_PTT_SRPT has a last_byte (0)"},
      {"VTS_PGCIT beyond the file", [&](std::vector<uint8_t>* b) { put32(b, kVtsPgcit, 99); },
       "VTS_PGCIT lies beyond the end of the file"},
      {"a part of a title naming PGC 9",
       [&](std::vector<uint8_t>* b) {
         const size_t ptt = size_t(get_be32(b->data() + kVtsPttSrpt)) * 2048;
         put16(b, ptt + get_be32(b->data() + ptt + 8), 9);
       },
       "VTS_PTT_SRPT names a program that VTS_PGCIT lacks"},
      {"VTS_VOBU_ADMAP out of order",
       [&](std::vector<uint8_t>* b) {
         put32(b, size_t(get_be32(b->data() + kVtsVobuAdmap)) * 2048 + 8, 0);
       },
       "VTS_VOBU_ADMAP is out of order"},
      {"time maps into each other",
       [&](std::vector<uint8_t>* b) {
         const size_t at = b->size();
         b->resize(at + 2048 * 257, 0);
         put32(b, kVtsTmapt, uint32_t(at / 2048));
         put16(b, at, 65535);
         put32(b, at + 4, uint32_t(2048 * 257 - 1));
         const uint32_t map = 8 + 4 * 65535;
         for (size_t i = 0; i < 65535; ++i) put32(b, at + 8 + 4 * i, map);
         put16(b, at + map + 2, 65535);
       },
       "tables that point into each other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ifo = vts;
    c.damage(&ifo);
    const IfoCheck check = check_vts_ifo(ifo, none, titles);
    EXPECT_EQ(check.fault.substr(0, std::string(c.fault).size()), c.fault) << check.fault;
    if (std::string(c.fault).empty()) {
      EXPECT_EQ(check.fault, "");
    }
  }
}

TEST_F(DvdStructures, DamagedPacksAndIfosAreReadSafely) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  std::mt19937 rng(seed);
  const std::vector<std::vector<uint8_t>> ifos = {file("VTS_01_0.IFO"), file("VTS_02_0.IFO"),
                                                  file("VIDEO_TS.IFO")};
  VobsMap map;
  map.in_start = map.out_start = navs_;
  map.in_sectors = map.out_sectors = uint32_t(sectors_);
  for (int round = 0; round < 3000; ++round) {
    // A pack: a NAV or any other, with a few bytes changed.
    const size_t s = round % 2 ? navs_[rng() % navs_.size()] : rng() % sectors_;
    std::vector<uint8_t> pack(&vob_[s * kSectorSize], &vob_[s * kSectorSize] + kSectorSize);
    for (int k = int(rng() % 8); k >= 0; --k) pack[rng() % kSectorSize] = uint8_t(rng());
    PackInfo info;
    std::string why, error;
    if (read_pack(pack.data(), &info, &why) && is_nav_pack(pack.data()) &&
        nav_supported(pack.data(), &why)) {
      NavPlace pl;
      pl.in_sector = pl.out_sector = s;
      rewrite_nav(pack.data(), pl, identity(), &error);
    }
    // An IFO: bytes changed in its header and tables, sometimes cut short.
    std::vector<uint8_t> ifo = ifos[rng() % ifos.size()];
    for (int k = int(rng() % 6); k >= 0; --k) {
      const size_t at = rng() % 2 ? rng() % 0x100 : rng() % ifo.size();
      ifo[at] = uint8_t(rng());
    }
    if (rng() % 4 == 0) ifo.resize(rng() % ifo.size());
    VobsLayout layout;
    layout.sectors = sectors_;
    layout.navs = navs_;
    cut_to_still(pack.data(), pack.size());
    if (vmg_title_sets(ifo) >= 0) {
      read_titles(ifo, {ifos[0], ifos[1]});
      check_vmg_ifo(ifo, layout);
      patch_vmg_ifo(&ifo, {0, 100, 200}, 69, &error);
    } else {
      read_titles(ifos[2], {ifo, ifo});
      check_vts_ifo(ifo, layout, layout);
      vts_ifo_supported(ifo, &why);
      patch_vts_ifo(&ifo, map, &error);
    }
  }
}

}  // namespace
}  // namespace qvslim
