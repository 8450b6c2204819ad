// The container fixtures of the qvshrink suite, made once per content of their script and kept in
// the build directory: make_containers.sh (four short clips and an audio file) and make_large.sh
// (a 50 MB VOB).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/media.h"
#include "support/process.h"

namespace qvslim {

// The directory holding what `script` makes, or "" with its messages in *error.
inline std::string shrink_fixture_dir(const char* script, std::string* error) {
  return cached_script_output(
      std::string(QVSLIM_SOURCE_DIR) + "/tests/shrink/" + script,
      std::filesystem::path(QVSHRINK_BINARY).parent_path().string() + "/shrink-fixtures", error);
}

// A test on the fixtures of one script, with a temporary folder of its own (tmp_), removed after
// it: skipped where a tool it needs is not installed; fx(name) is the path of a fixture.
class ShrinkFixtureTest : public ::testing::Test {
 protected:
  ShrinkFixtureTest(const char* script, std::vector<const char*> tools)
      : script_(script), tools_(std::move(tools)) {}
  void SetUp() override {
    for (const char* t : tools_) {
      if (find_program(t).empty()) GTEST_SKIP() << t << " is not installed";
    }
    std::string error;
    dir_ = shrink_fixture_dir(script_, &error);
    ASSERT_FALSE(dir_.empty()) << error;
    tmp_ = make_temp_dir();
    ASSERT_FALSE(tmp_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove_all(tmp_, ec);
  }
  std::string fx(const char* name) const { return dir_ + "/" + name; }
  std::string dir_, tmp_;

 private:
  const char* script_;
  std::vector<const char*> tools_;
};

}  // namespace qvslim
