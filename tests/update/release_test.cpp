// The release source's rules: repository URLs, which release is the running build, the
// migration of the source files, the shared-file formats and the process helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "exec/process.h"
#include "paths/paths.h"
#include "testutil/testutil.h"
#include "update/release.h"
#include "update/state.h"

namespace dodive::update {
namespace {

using namespace std::chrono_literals;

TEST(RepoURL, ParsesAndRefuses) {
  struct Case {
    std::string in, base, slug;
  } ok[] = {
      {"https://git.example.org/owner/repo.git/", "https://git.example.org", "owner/repo"},
      {" https://git.example.org/sub/owner/repo \n", "https://git.example.org/sub", "owner/repo"},
      {"HTTP://h:3000/a/b", "HTTP://h:3000", "a/b"},
      {"https://h/a/b?x=1", "https://h/a/b?x=1", "a/b"},
  };
  for (const auto& c : ok) {
    auto r = ParseRepoURL(c.in);
    // ASSERT stops the test here, since the next two lines dereference the result.
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->base, c.base) << c.in;
    EXPECT_EQ(r->slug, c.slug) << c.in;
  }
  // These fail in turn for a path with one segment, a scheme other than http or https, an empty
  // host, no scheme, empty input and an empty owner segment.
  for (const char* bad :
       {"https://h/onlyone", "ftp://h/a/b", "https:///a/b", "h/a/b", "", "https://h//b"})
    EXPECT_FALSE(ParseRepoURL(bad)) << bad;
}

// A tag counts as the running build when it equals the version, or when it is build- plus a hash
// that begins with the running commit; the tag's hash may be longer, as 1a2b3c4d5e is against
// 1a2b3c4. An empty or "unknown" commit gives false even when tag and version are equal, and so
// does an empty tag.
TEST(RepoURL, ReleaseIsCurrent) {
  struct Case {
    const char *tag, *version, *commit;
    bool current;
  } cases[] = {
      {"1.9.0", "1.9.0", "1a2b3c4", true},
      {"build-1a2b3c4", "x", "1a2b3c4", true},
      {"build-1a2b3c4d5e", "x", "1a2b3c4", true},
      {"2.0.0", "1.9.0", "1a2b3c4", false},
      {"build-", "x", "1a2b3c4", true},
      {"v1", "v1", "", false},
      {"v1", "v1", "unknown", false},
      {"", "", "abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReleaseIsCurrent(c.tag, c.version, c.commit), c.current) << c.tag << " " << c.commit;
  // The blank line before the text is skipped and the spaces around the line are trimmed.
  EXPECT_EQ(FirstLine("\n  Erste Zeile \nzweite"), "Erste Zeile");
  EXPECT_EQ(ShortCommit("abc"), "abc");
}

// Points the global paths at a temporary directory for each test. The directory is a member, so it
// exists before SetUp and is destroyed only after TearDown has reset the paths.
class SourceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::Set(paths::Paths::UnderRoot(tmp.str()));
    std::filesystem::create_directories(paths::Get().data_dir);
  }
  void TearDown() override { paths::Set(paths::Paths{}); }
  bool Exists(const std::string& p) { return std::filesystem::exists(p); }
  testutil::TempDir tmp;
};

// The steps build on one another: each migration call sees the files that the earlier ones left,
// so they can't be reordered.
TEST_F(SourceFiles, MigrationAndTokens) {
  const auto& p = paths::Get();
  // With neither file present there is nothing to do, and the empty string says so.
  EXPECT_EQ(MigrateUpdateSourceToKeyless(), "");
  testutil::WriteFile(p.update_token_file, "t");
  // Without a server file the default source applies, so only the token goes.
  EXPECT_EQ(MigrateUpdateSourceToKeyless(),
            "removed stale update-token (source uses keyless default)");
  EXPECT_FALSE(Exists(p.update_token_file));

  testutil::WriteFile(p.update_server_file, "https://git.example.org/dodi/dodi-ve-internal\n");
  testutil::WriteFile(p.update_token_file, "t");
  EXPECT_EQ(MigrateUpdateSourceToKeyless(),
            "migrated update source https://git.example.org/dodi/dodi-ve-internal → "
            "https://git.example.org/dodi/dodi-ve (keyless, token removed)");
  // The file is compared byte for byte, so the rewritten URL has to end in one newline.
  EXPECT_EQ(testutil::ReadFile(p.update_server_file), "https://git.example.org/dodi/dodi-ve\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.update_server_file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(Exists(p.update_token_file));
  // A token beside a source that is already migrated takes a third path, with a message of its
  // own.
  testutil::WriteFile(p.update_token_file, "t");
  EXPECT_EQ(MigrateUpdateSourceToKeyless(), "removed stale update-token (already keyless)");
  EXPECT_EQ(UpdateRepo().URL(), "https://git.example.org/dodi/dodi-ve");

  // A stored source that can't be parsed gives the default repository, not an error.
  testutil::WriteFile(p.update_server_file, "ftp://x/a/b");
  EXPECT_EQ(UpdateRepo().slug, DefaultRepo().slug);
  EXPECT_FALSE(SetDefaultUpdateRepo("kein-url"));
  // Only the white space at the ends is trimmed; the space inside the token stays.
  testutil::WriteFile(p.update_token_file, " \n tok en \n");
  EXPECT_EQ(UpdateToken(), "tok en");
}

TEST_F(SourceFiles, SharedFileFormats) {
  EXPECT_EQ(ReadUpdateState().phase, "idle");
  // An empty phase reads as idle, just as a missing file does.
  testutil::WriteFile(StateFile(), R"({"phase":"","version":"v"})");
  EXPECT_EQ(ReadUpdateState().phase, "idle");
  ASSERT_TRUE(WriteUpdatePhase("building"));
  // The earlier version "v" is gone: writing a phase does not carry over the old fields. The exact
  // text also fixes the key order and the lack of a final newline.
  EXPECT_EQ(testutil::ReadFile(StateFile()), R"({"phase":"building","version":"","commit":""})");

  EXPECT_TRUE(ReadAutoUpdateConfig().enabled);
  testutil::WriteFile(AutoConfigFile(), R"({"window_to":"05:00"})");
  auto c = ReadAutoUpdateConfig();
  EXPECT_TRUE(c.enabled);  // a key the file lacks keeps its default
  EXPECT_EQ(c.windowTo, "05:00");
  // The empty middle field is left out, while enabled is written even when false.
  EXPECT_EQ(EncodeAutoUpdateConfig({false, "", "03:00"}),
            "{\"enabled\":false,\"window_to\":\"03:00\"}\n");

  // Empty is valid as well as a time. Otherwise two digits, a colon and two digits are required,
  // from 00:00 to 23:59.
  for (const char* good : {"", "00:00", "23:59", "03:07"}) EXPECT_TRUE(ValidHHMM(good)) << good;
  for (const char* bad : {"24:00", "7:30", "12:60", "12-30", "1230", " 1:30", "aa:bb"})
    EXPECT_FALSE(ValidHHMM(bad)) << bad;
}

TEST_F(SourceFiles, ProcessHelpers) {
  std::string root = tmp.str();
  testutil::WriteFile(root + "/run/systemd/system/only-run.service", "");
  EXPECT_TRUE(exec::UnitFileExists("only-run.service", root));
  EXPECT_FALSE(exec::UnitFileExists("missing.service", root));
  // This path would resolve to the existing unit, so the refusal comes from the path parts in the
  // name.
  EXPECT_FALSE(exec::UnitFileExists("../system/only-run.service", root));

  std::string script = root + "/s.sh";
  testutil::WriteFile(script, "#!/bin/sh\necho \"kaputt: $1\"; exit 3\n");
  EXPECT_FALSE(exec::IsExecutable(script));
  ::chmod(script.c_str(), 0710);
  EXPECT_TRUE(exec::IsExecutable(script));
  // A directory carries execute bits too, so the mode alone does not decide.
  EXPECT_FALSE(exec::IsExecutable(root));

  // The outer result says whether the start worked; the inner one is set only if the process ended
  // within the grace period. This script exits at once, so its code and output are both there.
  auto early = exec::StartDetachedWatched({script, "x"}, 3s);
  ASSERT_TRUE(early);
  ASSERT_TRUE(early->has_value());
  EXPECT_EQ((*early)->exit_code, 3);
  EXPECT_EQ((*early)->out, "kaputt: x\n");

  // Still running after the grace period: not a failure, and it goes on on its own.
  std::string flag = root + "/flag";
  // The sleep of 0.5 s outlasts the 100 ms grace period below, so no exit result can be ready by
  // then.
  testutil::WriteFile(script, "#!/bin/sh\nsleep 0.5; echo fertig > " + flag + "\n");
  auto later = exec::StartDetachedWatched({script}, 100ms);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->has_value());
  EXPECT_TRUE(exec::StartDetached({script}));
  // Polls for up to 1500 times 20 ms, about 30 s, so a slow machine does not fail the test.
  for (int i = 0; i < 1500 && !Exists(flag); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(testutil::ReadFile(flag), "fertig\n");
}

}  // namespace
}  // namespace dodive::update
