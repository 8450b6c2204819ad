// Placeholder until the slice loop lands: every slice keeps its input bytes.
#include "slice/slice.h"

namespace qvslim {

void mpeg2_slice(State& s, int) { ++s.sliceError; }
int slice_init(State&, int) { return 1; }

}  // namespace qvslim
