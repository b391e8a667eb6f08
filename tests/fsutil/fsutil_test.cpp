/*
 * Checks the file helpers on a real temporary folder: WriteFileAtomic fills a temporary file
 * beside the target and renames it into place, and the NoFollow calls refuse a symbolic link at
 * the name. Modes, contents and the number of folder entries are read back from disk, so a wrong
 * permission bit or a leftover temporary file shows.
 */
#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace dodive::fsutil {
namespace {

// stat follows links, so this gives the mode of a link's target. The mask keeps setuid, setgid and
// sticky beside the nine permission bits and drops the file type.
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
  // The mask acts only where umask is asked for: 0666 without 022 gives 0644 for the new file,
  // while the first case keeps its exact 0666. With keep_mode the old 0604 wins over the requested
  // mode; no case requests 0604, so it can only come from the replaced file.
  const Case cases[] = {
      {"exact", {.mode = 0666}, 0666, 0666},
      {"exact private", {.mode = 0600, .sync = false}, 0600, 0600},
      {"keep existing", {.mode = 0640, .keep_mode = true}, 0640, 0604},
      {"umask for new", {.mode = 0666, .keep_mode = true, .umask = true}, 0644, 0604},
  };
  // The mask belongs to the whole process, so the old one is kept and set again after the loop.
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
  // The hook runs between the last write and the rename, so the target must still read "old" at
  // this point.
  WriteOptions opts{.mode = 0640, .prepare = [&](const std::string& t) {
                      seen_tmp = t;
                      seen_content = testutil::ReadFile(t);
                      target_then = testutil::ReadFile(target);
                    }};
  ASSERT_TRUE(WriteFileAtomic(target, "new content", opts));
  // Same folder means same file system, without which a rename could not replace the target in one
  // step.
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
  // Only the folder itself is left: the temporary file beside it went when the rename failed.
  EXPECT_EQ(Entries(tmp.str()), 1);
  // A missing folder fails at once.
  auto missing = WriteFileAtomic(tmp / "nodir/file", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("open ")) << missing.error().message;
}

// A link planted at the name of one of the service's files: reads and mode changes refuse it,
// a write replaces it; its target stays as it was.
TEST(NoFollow, ALinkAtTheNameIsRefusedOrReplacedNeverFollowed) {
  testutil::TempDir dir;
  const std::string victim = dir / "victim", at = dir / "own";
  testutil::WriteFile(victim, "root's\n");
  ::chmod(victim.c_str(), 0640);
  std::filesystem::create_symlink(victim, at);

  EXPECT_FALSE(ReadFile(at));
  auto read = ReadNoFollow(at, 1024);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(kErrLink));
  EXPECT_EQ(read.error().message, at + " ist ein symbolischer Link — nicht gefolgt");
  auto chmod = ChmodNoFollow(at, 0600);
  ASSERT_FALSE(chmod);
  EXPECT_TRUE(chmod.error().Is(kErrLink));
  auto append = OpenNoFollow(at, O_WRONLY | O_APPEND | O_CREAT);
  ASSERT_FALSE(append);
  EXPECT_TRUE(append.error().Is(kErrLink));
  EXPECT_TRUE(ReadNoFollow(dir / "missing", 1024).error().Is(kErrMissing));
  EXPECT_EQ(Mode(victim), 0640u);

  // The rename replaces the link itself. keep_mode does not pick up the 0640 of the link's target,
  // so the new file gets the requested 0600.
  ASSERT_TRUE(WriteFileAtomic(at, "ours\n", {.mode = 0600, .keep_mode = true}));
  EXPECT_FALSE(std::filesystem::is_symlink(at));
  EXPECT_EQ(*ReadFile(at), "ours\n");
  EXPECT_EQ(Mode(at), 0600u);
  EXPECT_EQ(testutil::ReadFile(victim), "root's\n");
  EXPECT_EQ(Mode(victim), 0640u);
}

}  // namespace
}  // namespace dodive::fsutil
