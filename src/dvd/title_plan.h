// The titles of a DVD-Video folder as lsdvd lists them (VIDEO_TS.IFO TT_SRPT, each title's
// chapters in its title set's VTS_PTT_SRPT, their PGCs' cells in VTS_PGCIT), and which factor
// and treatment each VOBU of a title set's VOBs gets from --title-factor, --extras and --still.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qvslim {

// Sectors first to last of the title VOBs of a title set (both included), as the cell tables
// give them (C_ADT, the cell playback's first and last VOBU sectors).
struct SectorRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

// Whether sector s lies in one of the ranges (increasing and apart).
bool in_sectors(const std::vector<SectorRange>& ranges, int64_t s);

struct DvdTitle {
  int number = 0;      // from 1, as lsdvd lists them
  int vts = 0;         // title set
  int vts_ttn = 0;     // its title number within the title set
  double seconds = 0;  // playback_time of its first chapter's PGC, as lsdvd gives its length
  int chapters = 0;    // VTS_PTT_SRPT entries
  std::vector<SectorRange> cells;  // of every PGC its chapters name, sorted
};

// The titles of the disc: TT_SRPT of the VMG IFO, each read in the IFO of its title set
// (vts_ifos[n - 1] for title set n). Tables that do not read give titles without cells.
std::vector<DvdTitle> read_titles(const std::vector<uint8_t>& vmg,
                                  const std::vector<std::vector<uint8_t>>& vts_ifos);

// The main title: the longest by playback time, the first of equals; 0 for none.
int main_title(const std::vector<DvdTitle>& titles);

// What the command line asks per title: --title-factor, --extras, --still, and of the menus
// (--menus). Factor 0 is the run's own (-f, or what -s finds).
struct TitleChoice {
  std::map<int, float> factor;  // by title number
  float extras = 0;
  std::set<int> still;
  float menus = 0;  // --menus: the factor of the menu VOBs, 0 to copy them
  bool any() const { return !factor.empty() || extras > 0 || !still.empty() || menus > 0; }
};

// A factor of a title's own: a number from 1.0 to 900, nothing else (unlike -f, not clamped).
bool parse_own_factor(const std::string& text, float* f);
// "1=2.5,3=1.2": title numbers from 1 to 99, factors from 1.0 to 900. False for anything else
// (and for a title named twice).
bool parse_title_factors(const std::string& text, std::map<int, float>* out);
// "2,3": title numbers from 1 to 99. False for anything else.
bool parse_title_list(const std::string& text, std::set<int>* out);

// The factor a title gets: its own, else --extras when it is not the main title, else 0 (the
// run's).
float title_factor(const TitleChoice& c, int title, int main);

// What a VOBU gets: the factor (0: the run's) and whether it becomes a still.
struct VobuRule {
  float factor = 0;
  bool still = false;
};

// One title set's VOBs: the titles whose cells hold each VOBU. A VOBU of several titles takes
// the gentler factor (the run's counting as gentler than any above it once it is known, hence
// resolved by `rule`), and becomes a still only when every title it plays in is one; a VOBU of
// no title keeps the run's factor.
class TitlePlan {
 public:
  TitlePlan() = default;
  TitlePlan(const std::vector<DvdTitle>& titles, int vts, const TitleChoice& c);
  // The rule for the VOBU starting at `sector` of the title VOBs, the run's factor being `base`.
  VobuRule rule(uint32_t sector, float base) const;
  // Whether the run's factor (what -s searches) reaches the VOBU.
  bool takes_base(uint32_t sector) const;
  // The titles whose cells hold `sector`.
  std::vector<int> titles_at(uint32_t sector) const;
  // Whether any title of the set has a factor or a still of its own.
  bool active() const { return active_; }

 private:
  // Title numbers run from 1 to 99 (TT_SRPT).
  static constexpr int kPieceTitles = 100;
  // Sectors from `first` to the next piece's first, over which the same titles' cells lie.
  struct Piece {
    uint64_t first = 0;
    bool held = false;     // some title's cell
    bool at_base = false;  // some of those titles without a factor of their own
    bool still = false;    // every one of them a still
    float own = 0;         // the least factor of their own, 0 for none
    std::bitset<kPieceTitles> titles;
  };
  // The piece holding `sector`, or nullptr where no title's cell does.
  const Piece* piece(uint32_t sector) const;
  std::vector<Piece> pieces_;  // by first
  bool active_ = false;
};

}  // namespace qvslim
