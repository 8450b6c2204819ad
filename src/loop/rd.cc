#include "loop/rd.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "bitstream/vlc_tables.h"
#include "recon/block_mask.h"
#include "recon/dequant.h"

namespace qvslim {

int rd_choose(const RdCost* candidates, int n, double lambda) {
  int best = 0;
  double best_cost = candidates[0].distortion + lambda * candidates[0].bits;
  for (int k = 1; k < n; ++k) {
    const double cost = candidates[k].distortion + lambda * candidates[k].bits;
    if (cost < best_cost) {
      best = k;
      best_cost = cost;
    }
  }
  return best;
}

int block_bits(const int16_t qfs[64], int from, int vlcformat) {
  int bits = 0, last = from - 1;
  for (int n = from; n < 64; ++n) {
    if (qfs[n] == 0) continue;
    bits += pair_bits(n - last - 1, qfs[n], vlcformat, from == 0 && last < 0);
    last = n;
  }
  if (from == 0 && last < 0) return 0;  // an empty non-intra block is not coded
  return bits + (vlcformat ? 4 : 2);    // end_of_block
}

namespace {

// pair_bits of a pair after the first of a block, by run 0..63 and magnitude 0..41 (41 stands for
// every magnitude above 40; 0, like those, is an escape), so that the level pass looks its
// candidates up without branches.
struct PairBitsTable {
  uint8_t v[2][64][42];
};

PairBitsTable make_pair_bits_table() {
  PairBitsTable t{};
  for (int format = 0; format < 2; ++format)
    for (int run = 0; run < 64; ++run)
      for (int m = 0; m < 42; ++m)
        t.v[format][run][m] = static_cast<uint8_t>(pair_bits(run, m, format, false));
  return t;
}

const PairBitsTable kPairBits = make_pair_bits_table();

}  // namespace

double rd_levels(const int32_t f[64], int16_t qfs[64], const uint8_t w[64], int scale, bool intra,
                 int from, int alternate_scan, int vlcformat, double lambda, double energy,
                 int* bits) {
  const uint8_t* scan = kScan[alternate_scan ? 1 : 0];
  const auto& table = kPairBits.v[vlcformat != 0];
  auto bits_of = [&](int run, int magnitude, bool first) {
    return first ? pair_bits(run, magnitude, vlcformat, true) : table[run][std::min(magnitude, 41)];
  };
  // The change of squared error from a zero level to `level` at coefficient i: (f - v)^2 - f^2,
  // as v * (v - 2f) in integers. For |f| < 2^26 both squares are exact in a double, so this is
  // the same number as their difference in doubles.
  auto gain = [&](int i, int level) {
    const int64_t v = level_value(level, w[i], scale, intra);
    return static_cast<double>(v * (v - 2 * static_cast<int64_t>(f[i])));
  };
  // Backwards over the levels, found as the highest bit left in `below`; `next` is the scan
  // position of the nearest kept level after the current one (64: none), next_bits the bits of
  // its pair as coded after the current one.
  uint64_t below = nonzero_mask(qfs) & (~uint64_t{0} << from);
  double d = energy;
  int next = 64, next_level = 0, next_bits = 0, b = 0;
  while (below) {
    const int n = 63 - std::countl_zero(below);
    below &= ~(uint64_t{1} << n);
    const int prev = below ? 63 - std::countl_zero(below) : from - 1;
    const int run = n - prev - 1;
    const bool first = !intra && below == 0;
    const int level = qfs[n];
    const int magnitude = level < 0 ? -level : level;
    const int lower = level - (level > 0) + (level < 0);
    const int i = scan[n];
    const int kept_bits = bits_of(run, magnitude, first);
    const double kept = gain(i, level);
    const int lower_bits = bits_of(run, magnitude - 1, first);
    const double lowered = gain(i, lower);
    // Lowering is a candidate above magnitude 1 (below it is the zero level weighed next); the
    // choice between the two in selects, not branches.
    const double lower_cost =
        magnitude > 1 ? lowered + lambda * lower_bits : std::numeric_limits<double>::infinity();
    const double kept_cost = kept + lambda * kept_bits;
    const bool take_lower = lower_cost < kept_cost;
    const double best = take_lower ? lower_cost : kept_cost;
    const double best_gain = take_lower ? lowered : kept;
    const int choice = take_lower ? lower : level;
    const int choice_bits = take_lower ? lower_bits : kept_bits;
    // Without this level the next one's run grows.
    const int merged_bits = next < 64 ? bits_of(next - prev - 1, next_level, first) : 0;
    if (lambda * (merged_bits - next_bits) < best) {
      qfs[n] = 0;
      b += merged_bits - next_bits;
      next_bits = merged_bits;
      continue;
    }
    qfs[n] = static_cast<int16_t>(choice);
    d += best_gain;
    b += choice_bits;
    next = n;
    next_level = choice < 0 ? -choice : choice;
    next_bits = choice_bits;
  }
  *bits = next == 64 && from == 0 ? 0 : b + (vlcformat ? 4 : 2);
  return d;
}

}  // namespace qvslim
