// Non-intra blocks: read into run/level lists first (so that empty blocks can leave
// coded_block_pattern), written back with Table B-14 codes after the macroblock header
// (ISO/IEC 13818-2 7.2.2, Table B-14).
#pragma once

#include "state/state.h"

namespace qvslim {

// Reads one coded block, requantising every coefficient from s.quantizer_scale to
// s.new_quantizer_scale; dropped coefficients fold into the next run. Ends the list with level 0.
// Returns the final scan position (above 63).
int get_non_intra_block_rq(State& s, RunLevel* blk);
// Reads one coded block with its levels unchanged, then removes one to five pairs from its end
// (more the further s.quant_corr is below -60), never the first.
int get_non_intra_block_drop(State& s, RunLevel* blk);
// Reads the coded blocks of one macroblock (pattern bit b for block blocks - 1 - b) into
// s.block, as get_non_intra_block_rq (requantise) or get_non_intra_block_drop would one by one.
void read_non_intra_blocks(State& s, unsigned cbp, int blocks, bool requantise);
// Writes a stored list and its end of block code (nothing more once a pair is refused).
void putnonintrablk(State& s, const RunLevel* blk);

}  // namespace qvslim
