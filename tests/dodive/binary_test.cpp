// Runs the built executable as an operator would.
#include <gtest/gtest.h>

#include <filesystem>

#include "exec/exec.h"
#include "testutil/testutil.h"

using namespace dodive;

namespace {
exec::Output Dodive(std::vector<std::string> args, exec::Options opt = {}) {
  args.insert(args.begin(), DODIVE_BINARY);
  auto r = exec::Run(args, opt);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : exec::Output{};
}
}  // namespace

TEST(Binary, VersionHelpAndUsageErrors) {
  testutil::TempDir dir;
  std::string db = dir / "data/zerv.db";
  auto v = Dodive({"-db", db, "--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out.rfind("dodi-ve ", 0), 0u) << v.out;
  // The version exits before anything is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));

  for (std::string h : {"-h", "-help", "--help"}) {
    auto r = Dodive({h});
    EXPECT_EQ(r.exit_code, 0) << h;
    EXPECT_NE(r.err.find("-addr string"), std::string::npos);
  }
  auto bad = Dodive({"--no-such-flag"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -no-such-flag"), std::string::npos);
  auto dur = Dodive({"--stats-interval=fast"});
  EXPECT_EQ(dur.exit_code, 2);
  EXPECT_TRUE(dur.out.empty());
}
