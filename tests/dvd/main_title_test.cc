// --main-feature on the feature disc of tests/dvd/make_disc.sh (a menu and four titles in two
// title sets, the longest third, between two others of its title set): the output read with
// lsdvd and libdvdread against the input's title, its VOBs with the suite's pack reader against
// the title's cells, played with libdvdnav, and -n and -s on the title's bytes; the commands of
// its PGC rewritten; --title-factor of the title; and the combinations refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

extern "C" {
#include <dvdnav/dvdnav.h>
#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/ifo_types.h>
}

#include "dvd/dvd_check.h"
#include "dvd/dvd_fixture.h"
#include "dvd/main_title.h"
#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

const std::string kShrink = QVSHRINK_BINARY;

std::string fixtures(std::string* error) {
  return dvd_fixtures("make_disc.sh", error);
}

uint64_t size_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// lsdvd -x's lines of one title, from its "Title: NN" line to the next title's.
std::string lsdvd_title(const std::string& dir, int title, int* titles) {
  const std::string all = run_process({find_program("lsdvd"), "-x", dir}).out;
  const std::string head = "Title: " + std::string(title < 10 ? "0" : "") + std::to_string(title);
  *titles = 0;
  for (size_t at = all.find("\nTitle: "); at != std::string::npos;
       at = all.find("\nTitle: ", at + 1)) {
    ++*titles;
  }
  const size_t begin = all.find(head);
  if (begin == std::string::npos) return "";
  const size_t end = std::min(all.find("\nTitle: ", begin + 1), all.find("\nLongest", begin + 1));
  return all.substr(begin, end - begin);
}

// Plays the disc with libdvdnav from first play (part 0) or from a chapter, logging each cell of
// the title ("title T part P cell C") until the title ends (DVDNAV_STOP) or, from a chapter, its
// first cell. "stop" is logged at the end.
std::vector<std::string> play(const std::string& path, int part, long* blocks) {
  std::vector<std::string> log;
  dvdnav_t* nav = nullptr;
  if (dvdnav_open(&nav, path.c_str()) != DVDNAV_STATUS_OK) return {"cannot open"};
  if (part > 0 && dvdnav_part_play(nav, 1, part) != DVDNAV_STATUS_OK) {
    log.push_back(std::string("part_play: ") + dvdnav_err_to_string(nav));
  }
  *blocks = 0;
  uint8_t buf[DVD_VIDEO_LB_LEN];
  for (int n = 0; n < 100000; ++n) {
    int event = 0, len = 0;
    if (dvdnav_get_next_block(nav, buf, &event, &len) != DVDNAV_STATUS_OK) {
      log.push_back(std::string("error: ") + dvdnav_err_to_string(nav));
      break;
    }
    if (event == DVDNAV_STOP) {
      log.push_back("stop");
      break;
    }
    if (event == DVDNAV_STILL_FRAME) dvdnav_still_skip(nav);
    if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav);
    if (event == DVDNAV_BLOCK_OK) ++*blocks;
    if (event == DVDNAV_CELL_CHANGE) {
      if (!dvdnav_is_domain_vts(nav)) {
        log.push_back("left the title");
        break;
      }
      int32_t title = 0, p = 0;
      dvdnav_current_title_info(nav, &title, &p);
      const auto* cell = reinterpret_cast<const dvdnav_cell_change_event_t*>(buf);
      log.push_back("title " + std::to_string(title) + " part " + std::to_string(p) + " cell " +
                    std::to_string(cell->cellN));
      if (part > 0) break;
    }
  }
  dvdnav_close(nav);
  return log;
}

struct DvdCloser {
  void operator()(dvd_reader_t* d) const { DVDClose(d); }
};
struct IfoCloser {
  void operator()(ifo_handle_t* i) const { ifoClose(i); }
};
using Dvd = std::unique_ptr<dvd_reader_t, DvdCloser>;
using Ifo = std::unique_ptr<ifo_handle_t, IfoCloser>;

// The input packs of a PGC's cells, in cell order, with the index each input sector has there.
struct CellPacks {
  std::vector<TestPack> packs;
  std::map<uint32_t, size_t> index;
};
CellPacks cell_packs(const std::vector<TestPack>& vobs, const pgc_t* pgc) {
  CellPacks c;
  for (int k = 0; k < pgc->nr_of_cells; ++k) {
    const cell_playback_t& cell = pgc->cell_playback[k];
    for (uint32_t s = cell.first_sector; s <= cell.last_sector && s < vobs.size(); ++s) {
      c.index[s] = c.packs.size();
      c.packs.push_back(vobs[s]);
    }
  }
  return c;
}

TEST(DvdMainFeature, DiscOfTheLongestTitleAlone) {
  for (const char* t : {"ffmpeg", "dvdauthor", "spumux", "lsdvd"}) {
    if (find_program(t).empty()) GTEST_SKIP() << t << " is not installed";
  }
  std::string error;
  const std::string dir = fixtures(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string in = dir + "/feature", tmp = make_temp_dir(), out = tmp + "/out";
  const RunResult r = run_process({kShrink, "--main-feature", "-f", "1.6", "-i", in, "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Main title: title 3 (VTS_02 title 2, 0:00:05, 3 chapters)"),
            std::string::npos)
      << r.err;
  const std::string vo = out + "/VIDEO_TS";
  for (const char* f : {"VIDEO_TS.VOB", "VTS_01_0.VOB", "VTS_02_0.IFO"}) {
    EXPECT_FALSE(file_exists(vo + "/" + f)) << f;  // no menus, one title set
  }
  for (const char* f : {"VIDEO_TS", "VTS_01_0"}) {
    EXPECT_EQ(read_file(vo + "/" + f + ".IFO"), read_file(vo + "/" + f + ".BUP")) << f;
  }

  // lsdvd: one title, the input's third with its chapters, cells, lengths, streams and palette.
  int titles_in = 0, titles_out = 0;
  std::string want = lsdvd_title(in, 3, &titles_in);
  want = std::regex_replace(want, std::regex("Title: 03"), "Title: 01");
  want = std::regex_replace(want, std::regex("VTS: 02, TTN: 02"), "VTS: 01, TTN: 01");
  EXPECT_EQ(titles_in, 4);
  EXPECT_NE(want.find("Chapters: 03, Cells: 04, Audio streams: 02, Subpictures: 02"),
            std::string::npos)
      << want;
  EXPECT_EQ(lsdvd_title(out, 1, &titles_out), want);
  EXPECT_EQ(titles_out, 1);

  // IFO addresses against the output's files; the title's packs against the input's cells.
  Dvd dvd_in(DVDOpen(in.c_str())), dvd_out(DVDOpen(out.c_str()));
  ASSERT_TRUE(dvd_in && dvd_out);
  Ifo vmg(ifoOpen(dvd_out.get(), 0)), a(ifoOpen(dvd_in.get(), 2)), b(ifoOpen(dvd_out.get(), 1));
  ASSERT_TRUE(vmg && a && b);
  EXPECT_EQ(vmg->vmgi_mat->vmg_nr_of_title_sets, 1);
  EXPECT_EQ(vmg->vmgi_mat->vmgm_vobs, 0u);
  EXPECT_EQ(vmg->pgci_ut, nullptr);
  ASSERT_EQ(vmg->tt_srpt->nr_of_srpts, 1);
  EXPECT_EQ(vmg->tt_srpt->title[0].title_set_sector, 2 * size_of(vo + "/VIDEO_TS.IFO") / 2048);
  EXPECT_EQ(vmg->vmgi_mat->vmg_last_sector + 1, 2 * size_of(vo + "/VIDEO_TS.IFO") / 2048);
  const uint32_t ifo_sectors = uint32_t(size_of(vo + "/VTS_01_0.IFO") / 2048);
  const std::vector<TestPack> vobs_in = read_test_packs({in + "/VIDEO_TS/VTS_02_1.VOB"});
  const std::vector<TestPack> pout = read_test_packs({vo + "/VTS_01_1.VOB"});
  EXPECT_EQ(b->vtsi_mat->vtsm_vobs, 0u);
  EXPECT_EQ(b->pgci_ut, nullptr);
  EXPECT_EQ(b->vtsi_mat->vtstt_vobs, ifo_sectors);
  EXPECT_EQ(b->vtsi_mat->vts_last_sector + 1, 2 * ifo_sectors + pout.size());
  ASSERT_EQ(b->vts_ptt_srpt->nr_of_srpts, 1);
  ASSERT_EQ(b->vts_pgcit->nr_of_pgci_srp, 1);
  const pgc_t* pa = a->vts_pgcit->pgci_srp[a->vts_ptt_srpt->title[1].ptt[0].pgcn - 1].pgc;
  const pgc_t* pb = b->vts_pgcit->pgci_srp[0].pgc;
  const CellPacks pin = cell_packs(vobs_in, pa);
  EXPECT_EQ(check_packs(pin.packs, pout), "");
  EXPECT_EQ(check_nav_fields(pin.packs, pout, 0), "");
  EXPECT_EQ(std::memcmp(pa->palette, pb->palette, sizeof pa->palette), 0);
  EXPECT_EQ(std::memcmp(pa->audio_control, pb->audio_control, sizeof pa->audio_control), 0);
  EXPECT_EQ(std::memcmp(pa->subp_control, pb->subp_control, sizeof pa->subp_control), 0);
  ASSERT_EQ(pa->nr_of_cells, pb->nr_of_cells);
  ASSERT_EQ(pa->nr_of_programs, pb->nr_of_programs);
  EXPECT_EQ(std::memcmp(pa->program_map, pb->program_map, pa->nr_of_programs), 0);
  // An input VOBU start and the output's hold the same place among the title's VOBUs.
  std::vector<size_t> navs;
  for (size_t i = 0; i < pout.size(); ++i) {
    if (pout[i].nav) navs.push_back(i);
  }
  std::vector<size_t> navs_in;
  for (size_t i = 0; i < pin.packs.size(); ++i) {
    if (pin.packs[i].nav) navs_in.push_back(i);
  }
  ASSERT_EQ(navs.size(), navs_in.size());
  const auto same_vobu = [&](uint32_t s_in, uint32_t s_out) {
    const auto i = std::find(navs_in.begin(), navs_in.end(), pin.index.at(s_in));
    const auto o = std::find(navs.begin(), navs.end(), s_out);
    return i != navs_in.end() && o != navs.end() && i - navs_in.begin() == o - navs.begin();
  };
  const auto vobu_last = [&](uint32_t s) {
    return s + 1 == pout.size() || (s + 1 < pout.size() && pout[s + 1].nav);
  };
  for (int k = 0; k < pb->nr_of_cells; ++k) {
    SCOPED_TRACE(k);
    const cell_playback_t &x = pa->cell_playback[k], &y = pb->cell_playback[k];
    EXPECT_EQ(std::memcmp(&x.playback_time, &y.playback_time, sizeof x.playback_time), 0);
    EXPECT_TRUE(same_vobu(x.first_sector, y.first_sector));
    EXPECT_TRUE(same_vobu(x.last_vobu_start_sector, y.last_vobu_start_sector));
    EXPECT_TRUE(vobu_last(y.last_sector));
    EXPECT_EQ(pa->cell_position[k].vob_id_nr, pb->cell_position[k].vob_id_nr);
    EXPECT_EQ(pa->cell_position[k].cell_nr, pb->cell_position[k].cell_nr);
  }
  const size_t cells = (b->vts_c_adt->last_byte + 1 - C_ADT_SIZE) / sizeof(cell_adr_t);
  EXPECT_EQ(cells, size_t(pb->nr_of_cells));
  for (size_t c = 0; c < cells; ++c) {
    const cell_adr_t& e = b->vts_c_adt->cell_adr_table[c];
    EXPECT_TRUE(e.start_sector < pout.size() && pout[e.start_sector].nav) << c;
    EXPECT_TRUE(vobu_last(e.last_sector)) << c;
  }
  const size_t admap = (b->vts_vobu_admap->last_byte + 1 - VOBU_ADMAP_SIZE) / 4;
  ASSERT_EQ(admap, navs.size());
  for (size_t i = 0; i < admap; ++i) EXPECT_EQ(b->vts_vobu_admap->vobu_start_sectors[i], navs[i]);
  ASSERT_NE(b->vts_tmapt, nullptr);
  ASSERT_EQ(b->vts_tmapt->nr_of_tmaps, 1);
  const vts_tmap_t& tmap = b->vts_tmapt->tmap[0];
  EXPECT_GT(tmap.nr_of_entries, 0);
  for (int e = 0; e < tmap.nr_of_entries; ++e) {
    const uint32_t s = tmap.map_ent[e] & 0x7fffffff;
    EXPECT_TRUE(s < pout.size() && pout[s].nav) << e;
  }
  // Its commands: the pre-command's jump to another title and the post-command's call of the
  // VMG menu are Exit now, the condition around the jump kept.
  const pgc_command_tbl_t* cmds = pb->command_tbl;
  ASSERT_NE(cmds, nullptr);
  for (int k = 0; k < cmds->nr_of_pre + cmds->nr_of_post; ++k) {
    const uint8_t* c =
        k < cmds->nr_of_pre ? cmds->pre_cmds[k].bytes : cmds->post_cmds[k - cmds->nr_of_pre].bytes;
    const bool jump = (c[0] & 0xf0) == 0x30;
    EXPECT_TRUE(!jump || (c[1] & 0x0f) == 1) << k;
  }
  EXPECT_EQ(std::memcmp(cmds->pre_cmds[0].bytes, pa->command_tbl->pre_cmds[0].bytes, 8), 0);

  // -n and -s count the title's cells only: the dry run's titles row is their bytes, and the
  // folder of a target fits it and fills it.
  uint64_t cell_bytes = 0;
  for (int k = 0; k < pa->nr_of_cells; ++k) {
    cell_bytes += (pa->cell_playback[k].last_sector - pa->cell_playback[k].first_sector + 1) * 2048;
  }
  const RunResult dry = run_process({kShrink, "-n", "--main-feature", "-i", in});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(std::regex_search(
      dry.out, std::regex("VTS_01 titles +" + std::to_string(cell_bytes) + " bytes")))
      << dry.out;
  const std::string sized = tmp + "/sized";
  const uint64_t target = 2 << 20;
  const RunResult rs = run_process(
      {kShrink, "-q", "--main-feature", "-s", std::to_string(target), "-i", in, "-o", sized});
  ASSERT_EQ(rs.status, 0) << rs.err;
  uint64_t folder = 0;
  for (const char* f :
       {"VIDEO_TS.IFO", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_0.BUP", "VTS_01_1.VOB"}) {
    folder += size_of(sized + "/VIDEO_TS/" + f);
  }
  EXPECT_LE(folder, target);
  EXPECT_GE(folder, target / 100 * 99);

  // libdvdnav: first play starts the title, which plays to its end; each chapter can be played.
  std::vector<std::string> outputs = {out};
  if (!find_program("genisoimage").empty()) {
    const std::string image = tmp + "/out.iso";
    const RunResult ri =
        run_process({kShrink, "-q", "--main-feature", "-f", "1.6", "-i", in, "-o", image});
    ASSERT_EQ(ri.status, 0) << ri.err;
    outputs.push_back(image);
    // An image in that fits the target is no copy either.
    const std::string in_image = tmp + "/in.iso", image2 = tmp + "/out2.iso";
    ASSERT_EQ(run_process({find_program("genisoimage"), "-quiet", "-dvd-video", "-o", in_image, in})
                  .status,
              0);
    const RunResult r2 =
        run_process({kShrink, "-q", "--main-feature", "-s", "1G", "-i", in_image, "-o", image2});
    ASSERT_EQ(r2.status, 0) << r2.err;
    EXPECT_LT(size_of(image2), size_of(in_image));
    outputs.push_back(image2);
  }
  for (const std::string& o : outputs) {
    SCOPED_TRACE(o);
    long blocks = 0;
    EXPECT_EQ(play(o, 0, &blocks),
              (std::vector<std::string>{"title 1 part 1 cell 1", "title 1 part 2 cell 2",
                                        "title 1 part 3 cell 3", "title 1 part 3 cell 4", "stop"}));
    EXPECT_GT(blocks, long(pout.size()) * 9 / 10);
    for (int part = 1; part <= 3; ++part) {
      EXPECT_EQ(play(o, part, &blocks),
                std::vector<std::string>{"title 1 part " + std::to_string(part) + " cell " +
                                         std::to_string(part)});
    }
  }
  run_process({find_program("rm"), "-r", tmp});
}

// The DVD pass and count_streams read the sectors asked for across the title VOB files: the cells
// of the second title and the last cell of the third (apart, the third's other cells between)
// give the same bytes from the title set's VOB as from it cut in two between them, and count the
// video there.
TEST(DvdMainFeature, CellsAreReadAcrossFiles) {
  QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
  std::string error;
  const std::string dir = fixtures(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string in = dir + "/feature", tmp = make_temp_dir();
  const std::string vob = in + "/VIDEO_TS/VTS_02_1.VOB";
  Dvd dvd(DVDOpen(in.c_str()));
  ASSERT_TRUE(dvd);
  Ifo vts(ifoOpen(dvd.get(), 2));
  ASSERT_TRUE(vts);
  // The first title's cells, and the last cell of the third (the second title set's second).
  const auto pgc_of = [&](int ttn) {
    return vts->vts_pgcit->pgci_srp[vts->vts_ptt_srpt->title[ttn - 1].ptt[0].pgcn - 1].pgc;
  };
  const pgc_t *first = pgc_of(1), *main = pgc_of(2);
  const cell_playback_t& last = main->cell_playback[main->nr_of_cells - 1];
  const std::vector<SectorRange> sectors = {
      {first->cell_playback[0].first_sector,
       first->cell_playback[first->nr_of_cells - 1].last_sector},
      {last.first_sector, last.last_sector}};
  ASSERT_LT(sectors[0].last + 1, sectors[1].first);
  const std::string data = read_file(vob);
  const size_t cut = (sectors[0].last + sectors[1].first) / 2 * 2048;
  write_file(tmp + "/a.VOB", data.substr(0, cut));
  write_file(tmp + "/b.VOB", data.substr(cut));
  std::string outputs[2];
  uint64_t videos[2] = {0, 0};
  const std::vector<std::string> inputs[2] = {{vob}, {tmp + "/a.VOB", tmp + "/b.VOB"}};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    std::map<uint16_t, uint64_t> streams;
    ASSERT_TRUE(count_streams(inputs[k], sectors, &videos[k], &streams, &error)) << error;
    DvdPassSettings ps;
    ps.inputs = inputs[k];
    ps.factor = 1.5f;
    ps.strict = true;
    ps.sectors = sectors;
    const std::string out = tmp + "/out" + std::to_string(k);
    const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    DvdPassResult r;
    {
      SectorSink sink(fd);
      EXPECT_TRUE(run_dvd_pass(ps, &sink, &r, &error)) << error;
    }
    ::close(fd);
    outputs[k] = read_file(out);
    EXPECT_EQ(r.in_sectors, sectors[1].last + 1);
    EXPECT_EQ(r.bytes.in_bytes,
              (sectors[0].last - sectors[0].first + sectors[1].last - sectors[1].first + 2) * 2048);
    // Each VOBU counts the packs read of it (the per-title bytes), none of the gap.
    uint64_t read = 0;
    for (const VobuPlace& v : r.vobus) read += v.in_read;
    EXPECT_EQ(read * 2048, r.bytes.in_bytes);
  }
  EXPECT_FALSE(outputs[0].empty());
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(videos[0], videos[1]);
  std::string video;
  const std::vector<TestPack> packs = read_test_packs({vob});
  for (const SectorRange& r : sectors) {
    for (uint32_t s = r.first; s <= r.last; ++s) video += packs[s].video;
  }
  EXPECT_EQ(videos[0], video.size());
  run_process({find_program("rm"), "-r", tmp});
}

// Interleaved cells (which the pass refuses) in a title set that --main-feature leaves out do not
// stop it; in the main title they do, as in the whole disc.
TEST(DvdMainFeature, OnlyTheTitleKeptMustBeShrinkable) {
  QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
  std::string error;
  const std::string dir = fixtures(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir(), in = tmp + "/in";
  ASSERT_EQ(run_process({find_program("cp"), "-r", dir + "/feature", in}).status, 0);
  // The interleaved flag of the first cell of a PGC, in the IFO (its BUP then differs, and the
  // IFO is taken).
  const auto interleave = [&](int vts, int pgcn) {
    const std::string name = in + "/VIDEO_TS/VTS_0" + std::to_string(vts) + "_0.IFO";
    std::string ifo = read_file(name);
    const auto be = [&](size_t at, int n) {
      uint32_t v = 0;
      for (int i = 0; i < n; ++i) v = v << 8 | uint8_t(ifo[at + i]);
      return v;
    };
    const size_t pgcit = be(0xcc, 4) * 2048;
    const size_t pgc = pgcit + be(pgcit + 8 * pgcn + 4, 4);
    ifo[pgc + be(pgc + 0xe8, 2)] |= 0x04;
    write_file(name, ifo);
  };
  struct Case {
    int vts, pgcn;  // the PGC given an interleaved cell
    bool main_feature;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {1, 1, false, 1, "Cannot shrink title set 1: angle blocks or interleaved cells"},
      {1, 1, true, 0, "Main title: title 3"},
      {2, 3, true, 0, "Main title: title 3"},  // the title after it
      {2, 2, true, 1, "Cannot shrink title 3: angle blocks or interleaved cells"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    interleave(c.vts, c.pgcn);
    const std::string out = tmp + "/out";
    std::vector<std::string> argv = {kShrink, "-f", "1.5", "-i", in, "-o", out};
    if (c.main_feature) argv.push_back("--main-feature");
    const RunResult r = run_process(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(file_exists(out), c.status == 0);
    run_process({find_program("rm"), "-rf", out});
  }
  run_process({find_program("rm"), "-r", tmp});
}

// Commands of the title's PGCs (the title is 3 on the disc, 2 in its title set, its PGC 3 becomes
// 1): jumps to it renumbered, jumps elsewhere Exit with their condition, links to PGCs gone Exit
// or, with a condition, NOP; the rest as it was.
TEST(DvdMainFeature, TitleCommandsLeadNowhereElse) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in, out;
  };
  const std::vector<Case> cases = {
      {"JumpTT to the title", {0x30, 2, 0, 0, 0, 3, 0, 0}, {0x30, 2, 0, 0, 0, 1, 0, 0}},
      {"JumpTT elsewhere", {0x30, 2, 0, 0, 0, 2, 0, 0}, {0x30, 1, 0, 0, 0, 0, 0, 0}},
      {"JumpVTS_TT elsewhere, if g1 == g3",
       {0x30, 0x23, 0, 0, 0, 1, 1, 3},
       {0x30, 0x21, 0, 0, 0, 0, 1, 3}},
      {"JumpVTS_PTT to the title", {0x30, 5, 0, 3, 0, 2, 0, 0}, {0x30, 5, 0, 3, 0, 1, 0, 0}},
      {"CallSS VMGM PGC 1", {0x30, 8, 0, 1, 1, 0xc0, 0, 0}, {0x30, 1, 0, 0, 0, 0, 0, 0}},
      {"JumpSS VTSM root", {0x30, 6, 0, 0, 1, 0x83, 0, 0}, {0x30, 1, 0, 0, 0, 0, 0, 0}},
      {"JumpSS first play", {0x30, 6, 0, 0, 0, 0, 0, 0}, {0x30, 6, 0, 0, 0, 0, 0, 0}},
      {"LinkPGCN of the title", {0x20, 4, 0, 0, 0, 0, 0, 3}, {0x20, 4, 0, 0, 0, 0, 0, 1}},
      {"LinkPGCN gone", {0x20, 4, 0, 0, 0, 0, 0, 5}, {0x30, 1, 0, 0, 0, 0, 0, 0}},
      {"LinkPGCN gone, if g1 == 5", {0x20, 0xa4, 0, 1, 0, 5, 0, 5}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"LinkPTTN", {0x20, 5, 0, 0, 0, 0, 0, 2}, {0x20, 5, 0, 0, 0, 0, 0, 2}},
      {"Set g15 = 1", {0x71, 0, 0, 0x0f, 0, 1, 0, 0}, {0x71, 0, 0, 0x0f, 0, 1, 0, 0}},
      {"Goto if g1 != 1", {0, 0xb1, 0, 1, 0, 1, 0, 3}, {0, 0xb1, 0, 1, 0, 1, 0, 3}},
  };
  const TitleTargets t{3, 2, {{3, 1}}};
  for (const Case& c : cases) {
    std::vector<uint8_t> cmd = c.in;
    rewrite_title_command(cmd.data(), t);
    EXPECT_EQ(cmd, c.out) << c.what;
  }
}

// --title-factor of the main title (by its number on the input, 3) is the factor of the disc of
// it: its VOBUs, read by the stream's sectors of its cells, all get it, so the title VOBs are
// those of -f at that factor, and the summary and the dry run say so.
TEST(DvdMainFeature, TitleFactorOfTheMainTitle) {
  QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
  std::string error;
  const std::string dir = fixtures(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string in = dir + "/feature", tmp = make_temp_dir();
  const std::string own = tmp + "/own", plain = tmp + "/plain";
  const RunResult r = run_process(
      {kShrink, "--main-feature", "-f", "1.2", "--title-factor", "3=2", "-i", in, "-o", own});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch in_bytes;
  EXPECT_TRUE(std::regex_search(r.err, in_bytes,
                                std::regex(R"(title 3 \(main\): (\d+) -> .*, factor 2\n)")))
      << r.err;
  ASSERT_EQ(run_process({kShrink, "-q", "--main-feature", "-f", "2", "-i", in, "-o", plain}).status,
            0);
  const std::string vob = read_file(own + "/VIDEO_TS/VTS_01_1.VOB");
  EXPECT_GT(vob.size(), 0u);
  EXPECT_TRUE(vob == read_file(plain + "/VIDEO_TS/VTS_01_1.VOB"));
  const RunResult dry =
      run_process({kShrink, "-n", "--main-feature", "--title-factor", "3=2", "-i", in});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(std::regex_search(
      dry.out, std::regex(R"(Title 3: VTS_01, .*, the main title: factor 2\.000 \(its own\))")))
      << dry.out;
  // The title's bytes in are those of its cells, the sectors read (not those between its VOBUs).
  EXPECT_TRUE(in_bytes.size() == 2 &&
              std::regex_search(dry.out, std::regex("VTS_01 titles +" + in_bytes.str(1) + " ")))
      << dry.out;
  run_process({find_program("rm"), "-r", tmp});
}

// Combinations that make no sense are usage errors, and nothing is written.
TEST(DvdMainFeature, CombinationsRefused) {
  QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
  std::string error;
  const std::string dir = fixtures(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string in = dir + "/feature", tmp = make_temp_dir(), out = tmp + "/out";
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"-i", in + "/VIDEO_TS/VTS_02_1.VOB", "-o", out + ".vob"},
       "--main-feature is for a DVD-Video folder or image, and"},
      {{"-n", "-i", in + "/VIDEO_TS/VTS_02_1.VOB"}, "--main-feature is for a DVD-Video folder"},
      {{"--main-feature=2", "-i", in, "-o", out}, "Option --main-feature takes no argument"},
      {{"-i", in, "-o", "-"}, "not standard output"},
      {{"-F", "mpegts", "-i", in, "-o", out}, "-F mpegts does not apply"},
      {{"-map", "0:v", "-i", in, "-o", out}, "-map does not apply"},
      {{"--extras", "2", "-i", in, "-o", out}, "--extras does not apply with --main-feature"},
      {{"--menus", "2", "-i", in, "-o", out}, "--menus does not apply with --main-feature"},
      {{"--still", "3", "-i", in, "-o", out}, "--still does not apply with --main-feature"},
      {{"--title-factor", "3=2,1=4", "-i", in, "-o", out},
       "--title-factor names title 1, which --main-feature leaves out (it keeps title 3)"},
      {{"-n", "--title-factor", "2=4", "-i", in}, "names title 2, which --main-feature leaves out"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kShrink, "-q"};
    if (c.args[0] != "--main-feature=2") argv.push_back("--main-feature");
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_process(argv);
    EXPECT_EQ(r.status, 2) << c.message << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(out)) << c.message;
    EXPECT_FALSE(file_exists(out + ".vob")) << c.message;
  }
  run_process({find_program("rm"), "-r", tmp});
}

}  // namespace
}  // namespace qvslim
