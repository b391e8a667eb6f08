// The snapshot hub: fans every encoded sample out to the connected live-stream clients,
// encoding it once for all of them. A client is offered a frame only while fewer than 8 of
// its frames wait to be written, so a slow client misses samples instead of slowing anyone;
// a client whose frames have not moved for the write deadline is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "clock/clock.h"
#include "monitor/snapshot.h"
#include "monitor/stall.h"

namespace dodive::monitor {

// What the hub needs of one stream connection.
using HubClient = StreamClient;

class Hub {
 public:
  static constexpr size_t kQueueRoom = 8;
  static constexpr std::chrono::seconds kWriteDeadline = StallWatch::kWriteDeadline;

  using ClientID = uint64_t;
  ClientID Register(HubClient c);
  void Unregister(ClientID id);
  size_t Clients() const;

  // Encodes the snapshot once and offers the bytes to every client (nothing without one).
  void Broadcast(const Snapshot& s);
  // Offers already-encoded bytes to every client (at time `now`).
  void BroadcastEncoded(const std::string& bytes, clock::TimePoint now);

 private:
  struct Entry {
    HubClient client;
    StallWatch watch;
  };
  std::mutex broadcastMu_;  // one broadcast at a time (the entries' bookkeeping)
  mutable std::shared_mutex mu_;
  std::map<ClientID, std::shared_ptr<Entry>> clients_;
  ClientID next_ = 1;
};

}  // namespace dodive::monitor
