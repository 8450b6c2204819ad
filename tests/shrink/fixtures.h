// The container fixtures of the qvshrink suite, made once per content of their script and kept in
// the build directory: make_containers.sh (four short clips and an audio file) and make_large.sh
// (a 50 MB VOB).
#pragma once

#include <filesystem>
#include <string>

#include "support/media.h"

namespace qvslim {

// The directory holding what `script` makes, or "" with its messages in *error.
inline std::string shrink_fixture_dir(const char* script, std::string* error) {
  return cached_script_output(
      std::string(QVSLIM_SOURCE_DIR) + "/tests/shrink/" + script,
      std::filesystem::path(QVSHRINK_BINARY).parent_path().string() + "/shrink-fixtures", error);
}

}  // namespace qvslim
