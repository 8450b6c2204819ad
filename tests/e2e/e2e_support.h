// Shared by the end-to-end suites: the real-encoder streams and a fixture with a temporary
// directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/media.h"
#include "support/process.h"

namespace qvslim {

// The real-encoder streams of tests/streams/make_streams.sh, made once per content of the script
// and kept in the build directory: the directory holding them, or "" with the script's messages
// in *error.
inline const std::string& encoder_stream_dir(std::string* error) {
  static std::string err;
  static const std::string dir = cached_script_output(
      std::string(QVSLIM_SOURCE_DIR) + "/tests/streams/make_streams.sh",
      std::filesystem::path(QVSLIM_BINARY).parent_path().string() + "/e2e-streams", &err);
  *error = err;
  return dir;
}

// A parameterised test with its own temporary directory `tmp_`, removed afterwards. Fixtures that
// skip when a tool is missing do so before calling SetUp.
template <typename Param>
class TempDirTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    tmp_ = make_temp_dir();
    ASSERT_FALSE(tmp_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }
  std::string tmp_;
};

}  // namespace qvslim
