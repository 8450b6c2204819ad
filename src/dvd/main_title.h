// --main-feature: a disc of the main title alone (the longest by playback time). Its IFOs are made
// from the input's: a VIDEO_TS.IFO of one title whose first-play PGC jumps to it, without menus,
// and a VTS IFO of the title's PGCs (cells, programs, palettes, streams kept), its chapters in
// VTS_PTT_SRPT, and VTS_C_ADT, VTS_VOBU_ADMAP and VTS_TMAPT of its cells only. Sector addresses
// stay those of the input's title VOBs; the folder mode rewrites them after the pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dvd/vob_pass.h"

namespace qvslim {

struct MainTitle {
  int title = 0;     // in TT_SRPT, from 1
  int vts = 0;       // its title set
  int vts_ttn = 0;   // its title in the title set
  int chapters = 0;  // TT_SRPT nr_of_ptts
  uint64_t ms = 0;   // playback time of its PGCs
};

// Finds the title of the longest playback time (the sum of its PGCs' playback_time; the first of
// equals). vts[n - 1] is the IFO of title set n. False with a message when TT_SRPT has no title
// that plays.
bool find_main_title(const std::vector<uint8_t>& vmg, const std::vector<std::vector<uint8_t>>& vts,
                     MainTitle* m, std::string* error);

// What the commands of the title's PGCs may lead to on a disc that holds it alone.
struct TitleTargets {
  int title = 0;             // its number in the input's TT_SRPT
  int vts_ttn = 0;           // its number in the input's title set
  std::map<int, int> pgcns;  // the input's PGC numbers of the title -> the output's
};

// Rewrites one VM command (8 bytes) of the title's PGCs for the disc of the title alone: JumpTT,
// JumpVTS_TT and JumpVTS_PTT to the title, and LinkPGCN to its PGCs, get the new numbers; a jump
// to another title or to a menu (JumpSS, CallSS other than to first play) becomes Exit, its
// condition kept; a LinkPGCN to a PGC that is gone becomes Exit, or NOP where it has a condition
// (a link's comparison has no place in Exit).
void rewrite_title_command(uint8_t* cmd, const TitleTargets& t);

// The VTS IFO of title m.vts_ttn alone (see above), and the sectors of its cells in the title VOBs
// (increasing, apart). BUP-sized: every table from a sector of its own; vts_last_sector as the
// pass's VobsMap expects it (the VOBs up to the last cell's end).
bool main_title_vts_ifo(const std::vector<uint8_t>& ifo, const MainTitle& m,
                        std::vector<uint8_t>* out, std::vector<SectorRange>* cells,
                        std::string* error);

// The title as messages name it: "title 3 (VTS_02 title 2, 1:42:07, 24 chapters)".
std::string main_title_name(const MainTitle& m);

// VIDEO_TS.IFO of the one title m (its TT_SRPT entry, in title set 1 as title 1) with a first-play
// PGC of JumpTT 1, the VTS_ATRT entry of its title set, and no menus, parental table or text.
// title_set_sector and vmg_last_sector are left for patch_vmg_ifo.
bool main_title_vmg_ifo(const std::vector<uint8_t>& vmg, const MainTitle& m,
                        std::vector<uint8_t>* out, std::string* error);

}  // namespace qvslim
