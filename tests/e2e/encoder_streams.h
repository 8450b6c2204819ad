// The real-encoder streams of the end-to-end suites (tests/streams/make_streams.sh), made once per
// content of the script and kept in the build directory.
#pragma once

#include <filesystem>
#include <string>

#include "support/media.h"

namespace qvslim {

// The directory holding the streams, or "" with the script's messages in *error.
inline const std::string& encoder_stream_dir(std::string* error) {
  static std::string err;
  static const std::string dir = cached_script_output(
      std::string(QVSLIM_SOURCE_DIR) + "/tests/streams/make_streams.sh",
      std::filesystem::path(QVSLIM_BINARY).parent_path().string() + "/e2e-streams", &err);
  *error = err;
  return dir;
}

}  // namespace qvslim
