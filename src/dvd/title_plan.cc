#include "dvd/title_plan.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "dvd/be.h"
#include "dvd/ifo.h"
#include "dvd/mpeg_pack.h"

namespace qvslim {

namespace {

// DVD-Video's bounds: 99 titles (TT_SRPT), 999 chapters a title (VTS_PTT_SRPT). A damaged table
// that counts more is read that far.
constexpr uint16_t kMaxTitles = 99;
constexpr int kMaxPtts = 999;

// Bounds-checked reads of an IFO: 0 beyond its end.
struct Reader {
  const std::vector<uint8_t>& b;
  bool has(uint64_t at, uint64_t n) const { return at <= b.size() && b.size() - at >= n; }
  uint32_t u32(uint64_t at) const { return has(at, 4) ? get_be32(b.data() + at) : 0; }
  uint16_t u16(uint64_t at) const { return has(at, 2) ? get_be16(b.data() + at) : 0; }
  uint8_t u8(uint64_t at) const { return has(at, 1) ? b[at] : 0; }
};

// dvd_time_t in seconds.
double dvd_seconds(const Reader& f, uint64_t at) {
  return dvd_time_ms(f.u8(at), f.u8(at + 1), f.u8(at + 2), f.u8(at + 3)) / 1000.0;
}

// Byte offset of PGC pgcn (from 1) of VTS_PGCIT, or 0.
uint64_t vts_pgc(const Reader& f, uint16_t pgcn) {
  const uint64_t pgcit = uint64_t(f.u32(kVtsPgcit)) * kSectorSize;
  if (pgcn == 0 || pgcn > f.u16(pgcit)) return 0;
  const uint64_t pgc =
      pgcit + f.u32(pgcit + kPgcitHeader + (pgcn - 1) * kPgciSrpSize + kPgcStartByte);
  return f.has(pgc, kPgcSize) ? pgc : 0;
}

// One title of a title set from its IFO: the chapters of VTS_PTT_SRPT, their PGCs' cells and the
// first chapter's PGC's playback time.
void read_vts_title(const Reader& f, DvdTitle* t) {
  const uint64_t ptt = uint64_t(f.u32(kVtsPttSrpt)) * kSectorSize;
  const uint16_t n = f.u16(ptt);
  if (t->vts_ttn < 1 || t->vts_ttn > n) return;
  const uint64_t end = ptt + uint64_t(f.u32(ptt + kTableLastByte)) + 1;
  const uint64_t first = ptt + f.u32(ptt + 8 + 4 * uint64_t(t->vts_ttn - 1));
  const uint64_t last = t->vts_ttn < n ? ptt + f.u32(ptt + 8 + 4 * uint64_t(t->vts_ttn)) : end;
  std::set<uint16_t> pgcns;
  for (uint64_t e = first; e + 4 <= std::min(last, end) && f.has(e, 4) && t->chapters < kMaxPtts;
       e += 4) {
    if (t->chapters == 0) t->seconds = dvd_seconds(f, vts_pgc(f, f.u16(e)) + kPgcPlaybackTime);
    ++t->chapters;
    pgcns.insert(f.u16(e));
  }
  for (uint16_t pgcn : pgcns) {
    const uint64_t pgc = vts_pgc(f, pgcn);
    if (pgc == 0) continue;
    const uint8_t cells = f.u8(pgc + kPgcNrOfCells);
    const uint64_t table = pgc + f.u16(pgc + kPgcCellPlaybackOffset);
    for (uint8_t c = 0; c < cells && f.has(table + c * kCellPlaybackSize, kCellPlaybackSize); ++c) {
      const uint64_t cell = table + c * kCellPlaybackSize;
      const SectorRange s{f.u32(cell + kCellFirstSector), f.u32(cell + kCellLastSector)};
      if (s.first <= s.last) t->cells.push_back(s);
    }
  }
  // PGCs of a title often share cells (and a damaged table may name one cell many times): each
  // range once.
  const auto before = [](const SectorRange& a, const SectorRange& b) {
    return a.first != b.first ? a.first < b.first : a.last < b.last;
  };
  std::sort(t->cells.begin(), t->cells.end(), before);
  t->cells.erase(std::unique(t->cells.begin(), t->cells.end(),
                             [](const SectorRange& a, const SectorRange& b) {
                               return a.first == b.first && a.last == b.last;
                             }),
                 t->cells.end());
}

// A whole number from 1 to 99 written as such.
bool title_number(const std::string& w, int* n) {
  if (w.empty() || w.size() > 2 ||
      !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *n = std::stoi(w);
  return *n >= 1;
}

// The comma-separated words of text; empty words kept, so that "1,,2" is refused.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    out.push_back(text.substr(at, comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

}  // namespace

std::vector<DvdTitle> read_titles(const std::vector<uint8_t>& vmg,
                                  const std::vector<std::vector<uint8_t>>& vts_ifos) {
  std::vector<DvdTitle> out;
  const Reader v{vmg};
  const uint64_t tt = uint64_t(v.u32(kVmgTtSrpt)) * kSectorSize;
  const uint16_t n = std::min<uint16_t>(v.u16(tt), kMaxTitles);
  for (uint16_t i = 0; i < n && v.has(tt + kTtSrptHeader + (i + 1) * kTitleInfoSize, 0); ++i) {
    const uint64_t at = tt + kTtSrptHeader + uint64_t(i) * kTitleInfoSize;
    DvdTitle t;
    t.number = i + 1;
    t.vts = v.u8(at + kTitleSetNr);
    t.vts_ttn = v.u8(at + kTitleVtsTtn);
    if (t.vts >= 1 && size_t(t.vts) <= vts_ifos.size()) {
      read_vts_title(Reader{vts_ifos[size_t(t.vts) - 1]}, &t);
    }
    out.push_back(t);
  }
  return out;
}

int main_title(const std::vector<DvdTitle>& titles) {
  int best = 0;
  double longest = -1;
  for (const DvdTitle& t : titles) {
    if (t.seconds > longest) best = t.number, longest = t.seconds;
  }
  return best;
}

bool parse_own_factor(const std::string& text, float* f) {
  // Digits and a point only: no sign, exponent, "inf" or "nan" that strtod would take.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !(v >= 1.0 && v <= 900.0)) return false;
  *f = float(v);
  return true;
}

bool parse_title_factors(const std::string& text, std::map<int, float>* out) {
  out->clear();
  for (const std::string& w : words(text)) {
    const size_t eq = w.find('=');
    int n = 0;
    if (eq == std::string::npos || !title_number(w.substr(0, eq), &n) || out->count(n)) {
      return false;
    }
    if (!parse_own_factor(w.substr(eq + 1), &(*out)[n])) return false;
  }
  return true;
}

bool parse_title_list(const std::string& text, std::set<int>* out) {
  out->clear();
  for (const std::string& w : words(text)) {
    int n = 0;
    if (!title_number(w, &n)) return false;
    out->insert(n);
  }
  return true;
}

float title_factor(const TitleChoice& c, int title, int main) {
  const auto it = c.factor.find(title);
  if (it != c.factor.end()) return it->second;
  return title != main ? c.extras : 0.0f;
}

TitlePlan::TitlePlan(const std::vector<DvdTitle>& titles, int vts, const TitleChoice& c) {
  const int main = main_title(titles);
  // The cells' ranges cut the sectors into pieces over which the same titles play; a sweep over
  // their ends gives each piece what its titles make of it, so that a VOBU's rule is one search
  // however many titles and cells the set has (a damaged IFO can name many).
  struct End {
    uint64_t at;
    int step;  // +1 a range begins, -1 one ends (at its last sector + 1)
    int title;
    VobuRule r;
  };
  std::vector<End> ends;
  for (const DvdTitle& t : titles) {
    if (t.vts != vts || t.number < 1 || t.number >= kPieceTitles) continue;
    const VobuRule r{title_factor(c, t.number, main), c.still.count(t.number) > 0};
    active_ = active_ || r.factor > 0 || r.still;
    for (const SectorRange& s : t.cells) {
      ends.push_back({s.first, +1, t.number, r});
      ends.push_back({uint64_t(s.last) + 1, -1, t.number, r});
    }
  }
  std::sort(ends.begin(), ends.end(), [](const End& a, const End& b) { return a.at < b.at; });
  int held = 0, at_base = 0,
      moving = 0;            // ranges over the piece, of them without a factor, not still
  std::multiset<float> own;  // the factors of those with one
  int per_title[kPieceTitles] = {};
  for (size_t i = 0; i < ends.size();) {
    const uint64_t at = ends[i].at;
    for (; i < ends.size() && ends[i].at == at; ++i) {
      const End& e = ends[i];
      held += e.step;
      per_title[e.title] += e.step;
      if (e.r.factor == 0) at_base += e.step;
      if (!e.r.still) moving += e.step;
      if (e.r.factor > 0) {
        if (e.step > 0) {
          own.insert(e.r.factor);
        } else if (const auto it = own.find(e.r.factor); it != own.end()) {
          own.erase(it);  // inserted at an earlier end: a range's last + 1 lies past its first
        }
      }
    }
    Piece p;
    p.first = at;
    p.held = held > 0;
    p.at_base = at_base > 0;
    p.still = moving == 0;
    p.own = own.empty() ? 0 : *own.begin();
    for (int n = 1; n < kPieceTitles; ++n) p.titles[size_t(n)] = per_title[n] > 0;
    pieces_.push_back(p);
  }
}

const TitlePlan::Piece* TitlePlan::piece(uint32_t sector) const {
  const auto it = std::upper_bound(pieces_.begin(), pieces_.end(), uint64_t(sector),
                                   [](uint64_t s, const Piece& p) { return s < p.first; });
  if (it == pieces_.begin() || !(it - 1)->held) return nullptr;
  return &*(it - 1);
}

VobuRule TitlePlan::rule(uint32_t sector, float base) const {
  const Piece* p = piece(sector);
  if (p == nullptr) return VobuRule{base, false};
  // The gentlest of the titles' factors, the run's among them where one has none of its own.
  float f = p->own;
  if (p->at_base) f = f > 0 ? std::min(f, base) : base;
  return VobuRule{f, p->still};
}

bool TitlePlan::takes_base(uint32_t sector) const {
  const Piece* p = piece(sector);
  return p == nullptr || p->at_base;
}

std::vector<int> TitlePlan::titles_at(uint32_t sector) const {
  std::vector<int> out;
  if (const Piece* p = piece(sector)) {
    for (int n = 1; n < kPieceTitles; ++n) {
      if (p->titles[size_t(n)]) out.push_back(n);
    }
  }
  return out;
}

}  // namespace qvslim
