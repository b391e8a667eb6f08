// What the live streams share: one connection as a hub sees it, and the stuck-writer rule (a
// client whose queued frames have not moved for the write deadline is dropped, so a browser
// that stopped reading cannot hold its full queue for good).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "clock/clock.h"

namespace dodive::monitor {

// One stream connection: its number of unsent frames, a send that never waits, and the end of
// the stream for a client whose writes stopped moving.
struct StreamClient {
  std::function<size_t()> pending;        // frames queued, not yet written
  std::function<bool(std::string)> send;  // queue one text frame; false when closed
  std::function<void()> close;            // end the stream
};

class StallWatch {
 public:
  static constexpr std::chrono::seconds kWriteDeadline{10};
  // Before an offer, with the client's queue length: true when nothing was written for the
  // write deadline. Anything written since the previous offer restarts the deadline.
  bool Stuck(size_t pending, clock::TimePoint now) {
    if (pending == 0 || pending < lastPending_) {
      since_ = pending == 0 ? clock::TimePoint{} : now;
    } else if (since_ == clock::TimePoint{}) {
      since_ = now;
    }
    return since_ != clock::TimePoint{} && now - since_ >= kWriteDeadline;
  }
  // After the offer, with the queue length it left.
  void Offered(size_t pending) { lastPending_ = pending; }

 private:
  size_t lastPending_ = 0;
  clock::TimePoint since_{};  // since when nothing was written (zero: not stalled)
};

}  // namespace dodive::monitor
