// qvslim: shrinks an MPEG-2 video elementary stream by requantising it in the compressed domain.
#include <csignal>

#include "driver/cli.h"

int main(int argc, char** argv) {
  // A closed pipe is a failed write (status 1 and a message), not a death by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return qvslim::cli_main(argc, argv);
}
