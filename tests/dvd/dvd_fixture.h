// The DVD suite's test discs: each made by a script of tests/dvd/ once per build (dvdauthor,
// spumux and ffmpeg) and cached beside the binaries.
#pragma once

#include <string>

#include "support/media.h"

namespace qvslim {

// The folder holding the discs that tests/dvd/`script` makes; "" with *error when they cannot be
// made.
inline std::string dvd_fixtures(const char* script, std::string* error) {
  const std::string bin = QVSHRINK_BINARY;
  return cached_script_output(std::string(QVSLIM_SOURCE_DIR) + "/tests/dvd/" + script,
                              bin.substr(0, bin.rfind('/')) + "/dvd-fixtures", error);
}

}  // namespace qvslim

// Skips the test, naming the tool, where one of those that make the test discs is missing.
#define QVSLIM_SKIP_WITHOUT_DISC_TOOLS()                            \
  for (const char* disc_tool : {"ffmpeg", "dvdauthor", "spumux"}) { \
    if (qvslim::find_program(disc_tool).empty()) {                  \
      GTEST_SKIP() << disc_tool << " is not installed";             \
    }                                                               \
  }
