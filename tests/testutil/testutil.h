// Helpers shared by the tests: temporary folders that clean up after themselves, and small
// file utilities.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
// StatusFrom, asked again until it is `want` (or the last one after 120 s). For a state that a
// change brings: after a reload the old worker may still take a connection or two, and a
// runtime change reaches only the worker it was sent to.
int StatusOnceItIs(const std::string& src, int want, int port = 8088);

// Asks `done` again and again until it holds or `within` has passed; whether it held. The
// bound is generous: on a loaded machine the awaited state may take long, and a test that
// passes returns as soon as it is reached.
template <class Pred>
bool WaitUntil(Pred&& done, std::chrono::milliseconds within = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace dodive::testutil
