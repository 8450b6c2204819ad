// Titles and their VOBUs (src/dvd/title_plan.h) and the cut of a VOBU to one still picture
// (src/dvd/still_picture.h): the titles read from dvdauthor's IFOs as lsdvd lists them, the rule
// of each VOBU where titles share cells, and the bytes a still keeps.
#include "dvd/title_plan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dvd/dvd_fixture.h"
#include "dvd/still_picture.h"
#include "support/media.h"
#include "support/process.h"
#include "support/test_seed.h"

namespace qvslim {
namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// lsdvd of the test disc: title 1 in VTS_01, 5 s in three chapters; title 2 in VTS_02, 3 s.
TEST(DvdTitles, ReadAsLsdvdListsThem) {
  QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
  std::string error;
  const std::string dir = dvd_fixtures("make_disc.sh", &error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string v = dir + "/disc/VIDEO_TS/";
  const std::vector<DvdTitle> titles =
      read_titles(read_file(v + "VIDEO_TS.IFO"),
                  {read_file(v + "VTS_01_0.IFO"), read_file(v + "VTS_02_0.IFO")});
  ASSERT_EQ(titles.size(), 2u);
  const struct {
    int vts, chapters;
    double seconds;
    size_t cells;
    std::string vob;
  } want[] = {{1, 3, 5.0, 4, "VTS_01_1.VOB"}, {2, 1, 3.0, 1, "VTS_02_1.VOB"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i + 1);
    const DvdTitle& t = titles[i];
    EXPECT_EQ(t.number, int(i + 1));
    EXPECT_EQ(t.vts, want[i].vts);
    EXPECT_EQ(t.vts_ttn, 1);
    EXPECT_EQ(t.chapters, want[i].chapters);
    EXPECT_DOUBLE_EQ(t.seconds, want[i].seconds);
    // The cells cover the title VOB from its first sector to its last, one after another.
    ASSERT_EQ(t.cells.size(), want[i].cells);
    EXPECT_EQ(t.cells.front().first, 0u);
    EXPECT_EQ(uint64_t(t.cells.back().last) + 1, read_file(v + want[i].vob).size() / 2048);
    for (size_t c = 1; c < t.cells.size(); ++c) {
      EXPECT_EQ(t.cells[c].first, t.cells[c - 1].last + 1);
    }
  }
  EXPECT_EQ(main_title(titles), 1);
}

// Two titles of one title set that share the cell at sectors 100..199; a third, longer title
// elsewhere is the main one.
TEST(DvdTitles, VobuRulesWhereTitlesShareCells) {
  std::vector<DvdTitle> titles(3);
  titles[0] = {1, 1, 1, 60.0, 1, {{0, 99}, {100, 199}}};
  titles[1] = {2, 1, 2, 30.0, 1, {{100, 199}, {200, 299}}};
  titles[2] = {3, 2, 1, 600.0, 1, {{0, 999}}};
  ASSERT_EQ(main_title(titles), 3);
  struct Case {
    const char* what;
    TitleChoice choice;
    uint32_t sector;
    float factor;  // with the run's factor 1.5
    bool still, base;
  };
  TitleChoice own;
  own.factor = {{1, 3.0f}, {2, 2.0f}};
  TitleChoice extras;
  extras.extras = 4.0f;
  extras.factor = {{2, 1.2f}};
  TitleChoice stills = own;
  stills.still = {1};
  TitleChoice both_still = stills;
  both_still.still = {1, 2};
  TitleChoice gentle_base;
  gentle_base.factor = {{1, 1.2f}};
  const Case cases[] = {
      {"title 1 alone", own, 50, 3.0f, false, false},
      {"shared: the gentler", own, 150, 2.0f, false, false},
      {"title 2 alone", own, 250, 2.0f, false, false},
      {"in no title: the run's", own, 500, 1.5f, false, true},
      {"extras, title 1", extras, 50, 4.0f, false, false},
      {"extras, title 2's own wins", extras, 150, 1.2f, false, false},
      {"a still alone", stills, 50, 3.0f, true, false},
      {"a still shared with a title that is none", stills, 150, 2.0f, false, false},
      {"shared by two stills", both_still, 150, 2.0f, true, false},
      {"shared with a title at the run's", gentle_base, 150, 1.2f, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TitlePlan plan(titles, 1, c.choice);
    EXPECT_TRUE(plan.active());
    const VobuRule r = plan.rule(c.sector, 1.5f);
    EXPECT_FLOAT_EQ(r.factor, c.factor);
    EXPECT_EQ(r.still, c.still);
    EXPECT_EQ(plan.takes_base(c.sector), c.base);
  }
  EXPECT_EQ(TitlePlan(titles, 1, own).titles_at(150), (std::vector<int>{1, 2}));
  EXPECT_FALSE(TitlePlan(titles, 2, own).active());  // title 3 keeps the run's factor
}

// Many titles whose cells overlap in every way (nested, touching, repeated, one sector long):
// each sector's rule, base and titles as the definition above gives them, title by title.
TEST(DvdTitles, VobuRulesOverManyOverlappingCells) {
  const uint32_t seed = test_seed();
  SCOPED_TRACE(seed_trace(seed));
  std::mt19937 rng(seed);
  std::vector<DvdTitle> titles(40);
  TitleChoice c;
  for (int n = 1; n <= 40; ++n) {
    DvdTitle& t = titles[size_t(n - 1)];
    t.number = n;
    t.vts = n % 4 == 0 ? 2 : 1;
    t.seconds = n;
    for (int k = int(rng() % 4); k >= 0; --k) {
      const uint32_t first = rng() % 300, length = rng() % 3 == 0 ? 0 : rng() % 80;
      t.cells.push_back({first, first + length});
    }
    if (rng() % 3 == 0) c.factor[n] = 1.0f + float(rng() % 40) / 8;
    if (rng() % 4 == 0) c.still.insert(n);
  }
  c.extras = rng() % 2 ? 2.5f : 0.0f;
  const TitlePlan plan(titles, 1, c);
  const int main = main_title(titles);
  for (const float base : {1.5f, 0.0f}) {
    for (uint32_t sector = 0; sector <= 400; ++sector) {
      SCOPED_TRACE("sector " + std::to_string(sector) + ", base " + std::to_string(base));
      bool held = false, at_base = false, still = true;
      float factor = 0;
      std::vector<int> in;
      for (const DvdTitle& t : titles) {
        if (t.vts != 1) continue;
        bool here = false;
        for (const SectorRange& s : t.cells) here = here || (sector >= s.first && sector <= s.last);
        if (!here) continue;
        const float own = title_factor(c, t.number, main);
        const float f = own > 0 ? own : base;
        factor = held ? std::min(factor, f) : f;
        still = still && c.still.count(t.number) > 0;
        at_base = at_base || own == 0;
        held = true;
        in.push_back(t.number);
      }
      const VobuRule r = plan.rule(sector, base);
      EXPECT_FLOAT_EQ(r.factor, held ? factor : base);
      EXPECT_EQ(r.still, held && still);
      EXPECT_EQ(plan.takes_base(sector), !held || at_base);
      EXPECT_EQ(plan.titles_at(sector), in);
    }
  }
}

std::vector<uint8_t> code(uint8_t id, std::vector<uint8_t> body) {
  std::vector<uint8_t> v = {0, 0, 1, id};
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

// picture_header with temporal_reference tr and picture_coding_type type (6.2.3).
std::vector<uint8_t> picture(int tr, int type) {
  return code(0x00, {uint8_t(tr >> 2), uint8_t((tr & 3) << 6 | type << 3), 0xff, 0xf8});
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(DvdStill, KeepsTheHeadersAndTheFirstIPicture) {
  const auto seq = code(0xb3, {0x2d, 0x02, 0x40, 0x33, 0xff, 0xff, 0xe0, 0x18});
  const auto gop = code(0xb8, {0x00, 0x08, 0x00, 0x00});
  const auto ext = code(0xb5, {0x8f, 0xff, 0xf3, 0x41, 0x80});
  const auto user = code(0xb2, {'c', 'c'});
  const auto slice = code(0x01, {0x12, 0x34, 0x00, 0x00, 0x05});  // zeros inside, no prefix
  const auto i_pic = join({picture(2, 1), ext, user, slice, code(0x02, {0x56})});
  struct Case {
    const char* what;
    std::vector<uint8_t> es;
    size_t keep;  // 0: the VOBU stays whole
  };
  const Case cases[] = {
      {"cut at the next picture", join({seq, gop, i_pic, picture(0, 3), slice}),
       seq.size() + gop.size() + i_pic.size()},
      {"cut at a GOP header", join({seq, gop, i_pic, gop, picture(0, 1)}),
       seq.size() + gop.size() + i_pic.size()},
      {"cut at a sequence end", join({seq, gop, i_pic, code(0xb7, {})}),
       seq.size() + gop.size() + i_pic.size()},
      {"the picture ends the VOBU", join({seq, gop, i_pic}),
       seq.size() + gop.size() + i_pic.size()},
      {"first picture a P picture", join({seq, gop, picture(0, 2), slice, i_pic}), 0},
      {"no picture", join({seq, gop}), 0},
      {"a picture header cut short", join({seq, gop, code(0x00, {0x00})}), 0},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> es = c.es;
    EXPECT_EQ(cut_to_still(es.data(), es.size()), c.keep);
    if (c.keep > 0) {
      // temporal_reference 0, every other byte as it was.
      const size_t at = seq.size() + gop.size();
      std::vector<uint8_t> want = c.es;
      want[at + 4] = 0;
      want[at + 5] &= 0x3f;
      EXPECT_EQ(es, want);
      EXPECT_EQ(es[at + 5] >> 3 & 7, 1);
    } else {
      EXPECT_EQ(es, c.es);
    }
  }
}

}  // namespace
}  // namespace qvslim
