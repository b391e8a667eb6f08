// The in-memory log ring: the newest whole log lines, at most 2 MiB, for the diagnostics
// download. The process logger feeds it once the web object exists.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dodive::api {

class DebugRing {
 public:
  static constexpr std::size_t kDefaultLimit = 2 * 1024 * 1024;
  explicit DebugRing(std::size_t limit = kDefaultLimit) : limit_(limit) {}

  // Appends text; only complete lines (ending in a line feed) are kept, a trailing piece waits
  // for the rest of its line. The oldest lines go while more than the limit is held.
  void Write(std::string_view text);
  // Every held line, oldest first.
  std::string Dump() const;
  std::size_t Bytes() const;

 private:
  void AddLine(std::string_view line);

  // The lines are held back to back in blocks of kBlock bytes (a longer line in a block of
  // its own), not one allocation each: a full ring is a few dozen blocks, not ten thousand
  // small strings spread among the request threads' heaps, where they kept whole pages from
  // going back to the kernel after a burst of requests.
  static constexpr std::size_t kBlock = 64 * 1024;
  std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::string> blocks_;
  std::size_t head_ = 0;  // bytes of the first block already dropped
  std::size_t bytes_ = 0;
  std::string partial_;
};

// Makes the ring the second target of the process log (after standard error); nullptr
// detaches it.
void FeedLogInto(std::shared_ptr<DebugRing> ring);

}  // namespace dodive::api
