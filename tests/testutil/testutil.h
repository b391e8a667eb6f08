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

}  // namespace dodive::testutil
