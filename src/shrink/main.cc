// qvshrink: shrinks the MPEG-2 video of a movie file (VOB, program or transport stream, Matroska)
// with qvslim's requantiser, keeping every other stream and all timestamps.
#include <csignal>

#include "shrink/shrink_cli.h"

int main(int argc, char** argv) {
  // A closed pipe is a failed write (status 1 and a message), not a death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return qvslim::shrink_main(argc, argv);
}
