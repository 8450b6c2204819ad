#include "loop/rd.h"

#include <bit>
#include <cstdlib>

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

int pair_bits(int run, int level, int vlcformat, bool first) {
  const int magnitude = std::abs(level);
  if (first && vlcformat == 0 && run == 0 && magnitude == 1) return 2;  // "1s", Table B-14 note
  if (run >= 0 && run < 32 && magnitude >= 1 && magnitude <= 40) {
    const uint32_t c = dct_code_signed[vlcformat != 0][run * 40 + magnitude - 1];
    if (c != 0) return static_cast<int>(c & 31);
  }
  return 24;  // escape (Table B-16)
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

double rd_levels(const int32_t f[64], int16_t qfs[64], const uint8_t w[64], int scale, bool intra,
                 int from, int alternate_scan, int vlcformat, double lambda, double energy,
                 int* bits) {
  const uint8_t* scan = kScan[alternate_scan ? 1 : 0];
  // The change of squared error from a zero level to `level` at scan position n.
  auto gain = [&](int n, int level) {
    const int i = scan[n];
    const double d = f[i] - level_value(level, w[i], scale, intra);
    return d * d - static_cast<double>(f[i]) * f[i];
  };
  int pos[64], count = 0;
  for (uint64_t m = nonzero_mask(qfs) & (~uint64_t{0} << from); m; m &= m - 1)
    pos[count++] = std::countr_zero(m);
  // Backwards over the levels; `next` is the scan position of the nearest kept level after the
  // current one (64: none), next_bits the bits of its pair as coded after the current one.
  double d = energy;
  int next = 64, next_bits = 0, b = 0;
  for (int j = count - 1; j >= 0; --j) {
    const int n = pos[j];
    const int prev = j > 0 ? pos[j - 1] : from - 1;
    const int run = n - prev - 1;
    const bool first = !intra && j == 0;
    const int level = qfs[n];
    const int kept_bits = pair_bits(run, level, vlcformat, first);
    const double kept = gain(n, level);
    double best = kept + lambda * kept_bits;
    double best_gain = kept;
    int choice = level, choice_bits = kept_bits;
    if (level > 1 || level < -1) {
      const int lower = level > 0 ? level - 1 : level + 1;
      const double g = gain(n, lower);
      const int lower_bits = pair_bits(run, lower, vlcformat, first);
      const double cost = g + lambda * lower_bits;
      if (cost < best) {
        best = cost;
        best_gain = g;
        choice = lower;
        choice_bits = lower_bits;
      }
    }
    // Without this level the next one's run grows.
    const int merged_bits = next < 64 ? pair_bits(next - prev - 1, qfs[next], vlcformat, first) : 0;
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
    next_bits = choice_bits;
  }
  *bits = next == 64 && from == 0 ? 0 : b + (vlcformat ? 4 : 2);
  return d;
}

}  // namespace qvslim
