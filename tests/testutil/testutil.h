// Helpers shared by the tests: temporary folders that clean up after themselves, and small
// file utilities.
#pragma once

#include <filesystem>
#include <string>

namespace dodive::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// The repository root (for fixtures and scripts).
std::string SourceDir();

// GET / with Host shop.test on 127.0.0.1:port, sent from the loopback source address `src`
// (HAProxy sees that address); the answer's status, 0 when there is none.
int StatusFrom(const std::string& src, int port = 8088);

}  // namespace dodive::testutil
