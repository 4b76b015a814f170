// What the SSH key step and the self-update's trial do not reach of the file
// helpers: the directory part of a path at its edges, and a failed
// replacement's error and what it leaves.
#include "common/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace agent {
namespace {

namespace fs = std::filesystem;

TEST(Files, DirOfAndFailedReplacement) {
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"name", "."}, {"/name", "/"}, {"/a/b", "/a"}, {"a/b/c", "a/b"}, {"/a/", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirOf(c.path), c.dir) << c.path;

  const fs::path dir = fs::temp_directory_path() / ("files-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "f").string();
  ASSERT_TRUE(WriteFileAtomic(file, "old\n"));
  // A directory in the way of the rename: the old name keeps what it had
  // and no temporary file stays behind.
  const std::string blocked = (dir / "d").string();
  fs::create_directories(blocked + "/inside");
  Status st = WriteFileAtomic(blocked, "new\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + dir.string() + "/.d.tmp-"))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(" " + blocked + ": is a directory"))
      << st.error().message();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "f"}));
  std::stringstream kept;
  kept << std::ifstream(file).rdbuf();
  EXPECT_EQ(kept.str(), "old\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace agent
