// The final rename of qvshrink's temporary output: it never replaces what has the name, whether
// renameat2() does the work or, on filesystems without RENAME_NOREPLACE, link() or mkdir().
#include "run/temp_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace qvslim {
namespace {

enum class Kind { kNothing, kFile, kEmptyFolder, kFolder };

// Makes `kind` at path, with content that tells it apart.
void make(const std::string& path, Kind kind, const std::string& tag) {
  if (kind == Kind::kFile) write_file(path, tag);
  if (kind == Kind::kEmptyFolder || kind == Kind::kFolder) std::filesystem::create_directory(path);
  if (kind == Kind::kFolder) write_file(path + "/VIDEO_TS.IFO", tag);
}

// What is at path: the file's bytes, a folder's file, or "" for nothing.
std::string what_is(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (!S_ISDIR(st.st_mode)) return "file " + read_file(path);
  return "folder " + read_file(path + "/VIDEO_TS.IFO");
}

TEST(TempOutput, RenameNeverReplaces) {
  struct Case {
    Kind from, to;
    int err;  // 0: renamed
  };
  const Case cases[] = {
      {Kind::kFile, Kind::kNothing, 0},          {Kind::kFile, Kind::kFile, EEXIST},
      {Kind::kFile, Kind::kEmptyFolder, EEXIST}, {Kind::kFolder, Kind::kNothing, 0},
      {Kind::kFolder, Kind::kFile, EEXIST},      {Kind::kFolder, Kind::kEmptyFolder, EEXIST},
      {Kind::kFolder, Kind::kFolder, EEXIST},
  };
  const std::string tmp = make_temp_dir();
  ASSERT_FALSE(tmp.empty());
  for (const bool fallback : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(fallback) + " " + std::to_string(int(c.from)) + " -> " +
                   std::to_string(int(c.to)));
      const std::string from = tmp + "/.temp", to = tmp + "/out";
      make(from, c.from, "ours");
      make(to, c.to, "theirs");
      const std::string had = what_is(to), ours = what_is(from);
      const int err = fallback ? rename_new_without_renameat2(from, to) : rename_new(from, to);
      // A folder that is there refuses as EEXIST or ENOTEMPTY, as rename(2) allows.
      EXPECT_EQ(err == ENOTEMPTY ? EEXIST : err, c.err);
      if (c.err == 0) {
        EXPECT_EQ(what_is(to), ours);
        EXPECT_EQ(what_is(from), "");
      } else {
        EXPECT_EQ(what_is(to), had);
        EXPECT_EQ(what_is(from), ours);
      }
      std::filesystem::remove_all(from);
      std::filesystem::remove_all(to);
    }
  }
  std::filesystem::remove(tmp);
}

}  // namespace
}  // namespace qvslim
