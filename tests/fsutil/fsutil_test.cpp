#include "fsutil/fsutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace dodive::fsutil {
namespace {

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

int Entries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The permission bits a write leaves, for a new file and over an existing 0604 one, under
// umask 022.
TEST(WriteFileAtomic, ModesOfNewAndReplacedFiles) {
  struct Case {
    const char* name;
    WriteOptions opts;
    mode_t fresh, replaced;
  };
  const Case cases[] = {
      {"exact", {.mode = 0666}, 0666, 0666},
      {"exact private", {.mode = 0600, .sync = false}, 0600, 0600},
      {"keep existing", {.mode = 0640, .keep_mode = true}, 0640, 0604},
      {"umask for new", {.mode = 0666, .keep_mode = true, .umask = true}, 0644, 0604},
  };
  mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    std::string fresh = tmp / "fresh", replaced = tmp / "replaced";
    testutil::WriteFile(replaced, "old");
    ::chmod(replaced.c_str(), 0604);
    ASSERT_TRUE(WriteFileAtomic(fresh, "new", c.opts)) << c.name;
    ASSERT_TRUE(WriteFileAtomic(replaced, "new", c.opts)) << c.name;
    EXPECT_EQ(testutil::ReadFile(fresh), "new") << c.name;
    EXPECT_EQ(testutil::ReadFile(replaced), "new") << c.name;
    EXPECT_EQ(Mode(fresh), c.fresh) << c.name;
    EXPECT_EQ(Mode(replaced), c.replaced) << c.name;
    EXPECT_EQ(Entries(tmp.str()), 2) << c.name;  // no temporary file left
  }
  ::umask(old_mask);
}

TEST(WriteFileAtomic, PrepareSeesTheCompleteFileBeforeTheRename) {
  testutil::TempDir tmp;
  std::string target = tmp / "list";
  testutil::WriteFile(target, "old");
  std::string seen_tmp, seen_content, target_then;
  WriteOptions opts{.mode = 0640, .prepare = [&](const std::string& t) {
                      seen_tmp = t;
                      seen_content = testutil::ReadFile(t);
                      target_then = testutil::ReadFile(target);
                    }};
  ASSERT_TRUE(WriteFileAtomic(target, "new content", opts));
  EXPECT_EQ(std::filesystem::path(seen_tmp).parent_path(), std::filesystem::path(tmp.str()));
  EXPECT_TRUE(std::filesystem::path(seen_tmp).filename().string().starts_with(".list."));
  EXPECT_EQ(seen_content, "new content");
  EXPECT_EQ(target_then, "old");
  EXPECT_EQ(testutil::ReadFile(target), "new content");
}

TEST(WriteFileAtomic, FailureKeepsTheOldStateAndLeavesNoTemporaryFile) {
  testutil::TempDir tmp;
  // A non-empty folder at the target: the rename fails after everything was written.
  std::string busy = tmp / "busy";
  std::filesystem::create_directory(busy);
  testutil::WriteFile(busy + "/keep", "x");
  auto st = WriteFileAtomic(busy, "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("rename ")) << st.error().message;
  EXPECT_EQ(testutil::ReadFile(busy + "/keep"), "x");
  EXPECT_EQ(Entries(tmp.str()), 1);
  // A missing folder fails at once.
  auto missing = WriteFileAtomic(tmp / "nodir/file", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("open ")) << missing.error().message;
}

}  // namespace
}  // namespace dodive::fsutil
