// qvshrink: shrinks the MPEG-2 video of a movie file (VOB, program or transport stream, Matroska)
// with qvslim's requantiser, keeping every other stream and all timestamps.
#include "shrink/shrink_cli.h"

int main(int argc, char** argv) {
  return qvslim::shrink_main(argc, argv);
}
