// The stuck-writer rule shared by the live streams: a client whose queued frames have not
// moved for the write deadline is dropped, so a browser that stopped reading cannot hold its
// full queue for good.
#pragma once

#include <chrono>
#include <cstddef>

#include "clock/clock.h"

namespace dodive::monitor {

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
