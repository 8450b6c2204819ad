// A player's view of the shrunk disc: libdvdnav follows the menu's buttons on the input and on
// the output folder, and both play the same titles, chapters and cells in the same order.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

extern "C" {
#include <dvdnav/dvdnav.h>
}

#include "dvd/dvd_fixture.h"
#include "support/media.h"
#include "support/process.h"

namespace qvslim {
namespace {

std::string disc(std::string* error) {
  return dvd_fixtures("make_disc.sh", error);
}

// Plays the disc from its first-play PGC: in the VMG menu selects button 1, moves right `rights`
// times and activates the highlighted button, then plays until the title's post command returns
// to the menu. Logs the buttons, the highlighted one, and each cell of the title as
// "title T part P cell C"; `blocks` counts the title's blocks.
std::vector<std::string> follow(const std::string& path, int rights, long* blocks) {
  std::vector<std::string> log;
  dvdnav_t* nav = nullptr;
  if (dvdnav_open(&nav, path.c_str()) != DVDNAV_STATUS_OK) return {"cannot open"};
  dvdnav_set_PGC_positioning_flag(nav, 1);
  bool pressed = false, in_title = false;
  *blocks = 0;
  uint8_t buf[DVD_VIDEO_LB_LEN];
  for (int n = 0; n < 100000; ++n) {
    int event = 0, len = 0;
    if (dvdnav_get_next_block(nav, buf, &event, &len) != DVDNAV_STATUS_OK) {
      log.push_back(std::string("error: ") + dvdnav_err_to_string(nav));
      break;
    }
    if (event == DVDNAV_STOP) break;
    if (event == DVDNAV_STILL_FRAME) dvdnav_still_skip(nav);
    if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav);
    if (event == DVDNAV_BLOCK_OK && in_title) ++*blocks;
    if (event == DVDNAV_NAV_PACKET && !pressed && dvdnav_is_domain_vmgm(nav)) {
      pci_t* pci = dvdnav_get_current_nav_pci(nav);
      if (pci->hli.hl_gi.btn_ns == 0) continue;
      log.push_back("buttons " + std::to_string(pci->hli.hl_gi.btn_ns));
      dvdnav_button_select(nav, pci, 1);
      for (int i = 0; i < rights; ++i) dvdnav_right_button_select(nav, pci);
      int32_t button = 0;
      dvdnav_get_current_highlight(nav, &button);
      log.push_back("button " + std::to_string(button));
      dvdnav_button_activate(nav, pci);
      pressed = true;
    }
    if (event == DVDNAV_CELL_CHANGE) {
      if (dvdnav_is_domain_vts(nav)) {
        int32_t title = 0, part = 0;
        dvdnav_current_title_info(nav, &title, &part);
        const auto* cell = reinterpret_cast<const dvdnav_cell_change_event_t*>(buf);
        log.push_back("title " + std::to_string(title) + " part " + std::to_string(part) +
                      " cell " + std::to_string(cell->cellN));
        in_title = true;
      } else if (in_title) {
        break;  // back in the menu
      }
    }
  }
  dvdnav_close(nav);
  return log;
}

TEST(DvdNavigation, ButtonsLeadToTheSameTitlesAndCells) {
  QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
  std::string error;
  const std::string dir = disc(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string tmp = make_temp_dir(), out = tmp + "/out", image = tmp + "/out.iso";
  const RunResult r =
      run_process({QVSHRINK_BINARY, "-q", "-f", "2", "-i", dir + "/disc", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // And with title 2 cut to one still picture per VOBU (--still) and the menu through the packer
  // (--menus), the buttons lead to the same titles, and each title plays its cells.
  const std::string still = tmp + "/still";
  const RunResult rs = run_process({QVSHRINK_BINARY, "-q", "-f", "2", "--still", "2", "--menus",
                                    "2", "-i", dir + "/disc", "-o", still});
  ASSERT_EQ(rs.status, 0) << rs.err;
  // The same disc as an ISO image plays the same way, block for block.
  const bool imaged = !find_program("genisoimage").empty();
  if (imaged) {
    const RunResult ri =
        run_process({QVSHRINK_BINARY, "-q", "-f", "2", "-i", dir + "/disc", "-o", image});
    ASSERT_EQ(ri.status, 0) << ri.err;
  }
  // Button 1 plays title 1 (three chapters, four cells: the second VOB is cell 4), button 2 the
  // second title set's title.
  const std::vector<std::string> want[2] = {
      {"buttons 2", "button 1", "title 1 part 1 cell 1", "title 1 part 2 cell 2",
       "title 1 part 3 cell 3", "title 1 part 3 cell 4"},
      {"buttons 2", "button 2", "title 2 part 1 cell 1"},
  };
  for (int rights : {0, 1}) {
    SCOPED_TRACE(rights);
    long blocks_in = 0, blocks_out = 0;
    EXPECT_EQ(follow(dir + "/disc", rights, &blocks_in), want[rights]);
    EXPECT_EQ(follow(out, rights, &blocks_out), want[rights]);
    EXPECT_GT(blocks_out, 0);
    EXPECT_LT(blocks_out, blocks_in);
    long blocks_still = 0;
    EXPECT_EQ(follow(still, rights, &blocks_still), want[rights]);
    EXPECT_GT(blocks_still, 0);
    if (rights == 1) {
      EXPECT_LT(blocks_still, blocks_out);
    }
    if (imaged) {
      long blocks_image = 0;
      EXPECT_EQ(follow(image, rights, &blocks_image), want[rights]);
      EXPECT_EQ(blocks_image, blocks_out);
    }
  }
}

// Damaged rips, played on the output: with an IFO damaged (its BUP intact) as the intact disc
// plays (the output's IFO and BUP are the good copy; libdvdnav plays no title from the damaged
// input's title set), with a VOB damaged as the damaged input plays (libdvdnav stops at a zeroed
// NAV pack on both).
TEST(DvdNavigation, DamagedDiscPlaysAsTheGoodCopyDoes) {
  QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
  std::string error;
  const std::string dir = disc(&error);
  ASSERT_FALSE(dir.empty()) << error;
  struct Case {
    const char* file;
    size_t sector;  // zeroed
    bool as_intact;
  };
  const Case cases[] = {
      {"VIDEO_TS.IFO", 0, true},     // VMGI_MAT
      {"VTS_01_0.IFO", 1, true},     // VTS_PTT_SRPT
      {"VTS_01_1.VOB", 279, false},  // the second NAV pack of dvdauthor's layout
      {"VTS_02_1.VOB", 100, false},  // a video pack
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " sector " + std::to_string(c.sector));
    const std::string tmp = make_temp_dir(), damaged = tmp + "/damaged", out = tmp + "/out";
    ASSERT_EQ(run_process({find_program("cp"), "-r", dir + "/disc", damaged}).status, 0);
    const std::string name = damaged + "/VIDEO_TS/" + c.file;
    std::string data = read_file(name);
    data.replace(c.sector * 2048, 2048, 2048, '\0');
    write_file(name, data);
    const RunResult r = run_process({QVSHRINK_BINARY, "-q", "-f", "2", "-i", damaged, "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int rights : {0, 1}) {
      SCOPED_TRACE(rights);
      long blocks_in = 0, blocks_out = 0;
      const std::vector<std::string> want =
          follow(c.as_intact ? dir + "/disc" : damaged, rights, &blocks_in);
      EXPECT_EQ(follow(out, rights, &blocks_out), want);
      EXPECT_GE(want.size(), 3u);
      EXPECT_GT(blocks_out, 0);
      EXPECT_LT(blocks_out, blocks_in);
    }
  }
}

// Plays title 1 and reads, at its first block, how libdvdnav maps the VOB's stream numbers 0 to 2
// to logical streams (-1: none offers it) and the language of logical streams 0 to 2, audio then
// subpictures: "audio 0>0 1>0 2>-1 en fr - spu ...".
std::string streams_offered(const std::string& path) {
  dvdnav_t* nav = nullptr;
  if (dvdnav_open(&nav, path.c_str()) != DVDNAV_STATUS_OK) return "cannot open";
  std::string said;
  uint8_t buf[DVD_VIDEO_LB_LEN];
  bool started = false;
  const auto lang = [](uint16_t code) {
    return code == 0xffff ? std::string("-") : std::string{char(code >> 8), char(code & 0xff)};
  };
  for (int n = 0; n < 100000 && said.empty(); ++n) {
    int event = 0, len = 0;
    if (dvdnav_get_next_block(nav, buf, &event, &len) != DVDNAV_STATUS_OK) break;
    if (event == DVDNAV_STOP) break;
    if (event == DVDNAV_STILL_FRAME) dvdnav_still_skip(nav);
    if (event == DVDNAV_WAIT) dvdnav_wait_skip(nav);
    if (!started && event == DVDNAV_NAV_PACKET) {
      dvdnav_title_play(nav, 1);
      started = true;
    } else if (started && event == DVDNAV_BLOCK_OK && dvdnav_is_domain_vts(nav)) {
      said = "audio";
      for (int k = 0; k < 3; ++k) {
        said +=
            " " + std::to_string(k) + ">" + std::to_string(dvdnav_get_audio_logical_stream(nav, k));
      }
      for (int k = 0; k < 3; ++k) said += " " + lang(dvdnav_audio_stream_to_lang(nav, k));
      said += " spu";
      for (int k = 0; k < 3; ++k) {
        said +=
            " " + std::to_string(k) + ">" + std::to_string(dvdnav_get_spu_logical_stream(nav, k));
      }
      for (int k = 0; k < 3; ++k) said += " " + lang(dvdnav_spu_stream_to_lang(nav, k));
    }
  }
  dvdnav_close(nav);
  return said;
}

// Streams left out are offered no more: libdvdnav maps the VOB's stream 0 (AC-3 0x80 English,
// subpicture 0x20 English) to no logical stream, and the others as before; the logical streams
// keep their numbers and languages, so commands that set SPRM 1 and 2 name the same streams.
TEST(DvdNavigation, StreamsLeftOutAreNotOffered) {
  QVSLIM_SKIP_WITHOUT_DISC_TOOLS();
  std::string error;
  const std::string dir = disc(&error);
  ASSERT_FALSE(dir.empty()) << error;
  const std::string out = make_temp_dir() + "/out";
  const RunResult r = run_process({QVSHRINK_BINARY, "-q", "-f", "2", "--audio", "fr", "--subtitles",
                                   "de", "-i", dir + "/disc", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(streams_offered(dir + "/disc"), "audio 0>0 1>0 2>-1 en fr - spu 0>0 1>1 2>-1 en de -");
  EXPECT_EQ(streams_offered(out), "audio 0>-1 1>0 2>-1 en fr - spu 0>-1 1>1 2>-1 en de -");
}

}  // namespace
}  // namespace qvslim
