// The log file behind standard error stays bounded: a new file once it is full, the earlier
// ones kept up to their number, and logging goes on without losing a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"
#include "testutil/testutil.h"

namespace dodive::log {
namespace {

// Points standard error and standard output at a file (or a pipe) for the test's length;
// gtest's own output waits until they are back.
class Redirect {
 public:
  explicit Redirect(int fd) : err_(::dup(2)), out_(::dup(1)) {
    std::fflush(stdout);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
  }
  ~Redirect() { Restore(); }
  void Restore() {
    if (err_ < 0) return;
    Flush();
    std::fflush(stdout);
    KeepStderrFileBounded(0, 0);
    ::dup2(err_, 2);
    ::dup2(out_, 1);
    ::close(err_);
    ::close(out_);
    err_ = -1;
  }

 private:
  int err_, out_;
};

uint64_t SizeOf(const std::string& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// The numbers of the "line NNNN" entries of a file, in order.
std::vector<int> Numbers(const std::string& text) {
  std::vector<int> out;
  for (size_t p = text.find("line "); p != std::string::npos; p = text.find("line ", p + 1)) {
    out.push_back(std::stoi(text.substr(p + 5, 4)));
  }
  return out;
}

TEST(LogFile, RotatesAtItsSizeKeepsItsCopiesAndLosesNoLine) {
  testutil::TempDir tmp;
  const std::string path = tmp / "dodive.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0640);
  std::string kept;
  {
    Redirect r(fd);
    ::close(fd);
    kept = KeepStderrFileBounded(4096, 2);
    // Lines of both writers, about 70 bytes each: a few dozen files' worth. Each request-log
    // line is flushed at once, so the file keeps the order of the numbers.
    for (int i = 0; i < 600; ++i) {
      std::string text = fmt::format("line {:04d} {}", i, std::string(50, 'x'));
      if (i % 2) {
        Line(text);
      } else {
        Buffered(text);
        Flush();
      }
    }
    Flush();
    std::printf("standard output follows\n");
    std::fflush(stdout);
    r.Restore();
  }
  EXPECT_EQ(kept, path);
  // Bounded: at most the bound, one look's worth of bytes (256) and one line more.
  for (const std::string& p : {path, path + ".1", path + ".2"}) {
    EXPECT_GT(SizeOf(p), 0u) << p;
    EXPECT_LE(SizeOf(p), 4096u + 256u + 200u) << p;
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".3"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::string now = testutil::ReadFile(path);
  EXPECT_TRUE(now.find("log: " + path + " reached ") != std::string::npos) << now;
  EXPECT_TRUE(now.find("standard output follows") != std::string::npos) << now;
  // The three files hold the newest lines, each exactly once and in order, up to the last.
  std::vector<int> all;
  for (const std::string& p : {path + ".2", path + ".1", path}) {
    auto n = Numbers(testutil::ReadFile(p));
    all.insert(all.end(), n.begin(), n.end());
  }
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), 599);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] + 1) << i;
}

TEST(LogFile, ANameRemovedByOthersIsMadeAnewAndNoFileIsLeftAlone) {
  testutil::TempDir tmp;
  const std::string path = tmp / "dodive.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  std::string kept;
  {
    Redirect r(fd);
    ::close(fd);
    kept = KeepStderrFileBounded(4096, 1);
    ::unlink(path.c_str());
    for (int i = 0; i < 200; ++i) Line(fmt::format("line {:04d} {}", i, std::string(50, 'x')));
    r.Restore();
  }
  EXPECT_EQ(kept, path);
  // Logging went on under the name.
  EXPECT_TRUE(testutil::ReadFile(path).find("line 0199") != std::string::npos);
  EXPECT_LE(SizeOf(path), 4096u + 256u + 200u);

  // Standard error that is no file (the journal's socket, a pipe, a terminal): nothing to do.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    Redirect r(p[1]);
    kept = KeepStderrFileBounded(4096, 1);
  }
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(kept, "");
}

}  // namespace
}  // namespace dodive::log
