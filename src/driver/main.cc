// qvslim: shrinks an MPEG-2 video elementary stream by requantising it in the compressed domain.
#include "driver/cli.h"

int main(int argc, char** argv) {
  return qvslim::cli_main(argc, argv);
}
