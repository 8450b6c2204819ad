// qvshrink's command line, the choice of the factor for a target size, and the end of the run.
#pragma once

namespace qvslim {

// The whole program. Returns the exit status: 0, 1 (failure) or 2 (usage error).
int shrink_main(int argc, char** argv);

}  // namespace qvslim
