#include "monitor/hub.h"

#include <vector>

namespace dodive::monitor {

Hub::ClientID Hub::Register(HubClient c) {
  auto e = std::make_shared<Entry>();
  e->client = std::move(c);
  std::unique_lock l(mu_);
  ClientID id = next_++;
  clients_.emplace(id, std::move(e));
  return id;
}

void Hub::Unregister(ClientID id) {
  std::unique_lock l(mu_);
  clients_.erase(id);
}

size_t Hub::Clients() const {
  std::shared_lock l(mu_);
  return clients_.size();
}

void Hub::Broadcast(const Snapshot& s) {
  // With a thousand hosts a sample's text costs tens of thousands of allocations: not made
  // every second for nobody.
  if (Clients() == 0) return;
  std::string bytes;
  try {
    bytes = EncodeSnapshot(s);
  } catch (...) {
    return;  // a sample that cannot be encoded is skipped for everyone
  }
  BroadcastEncoded(bytes, clock::Now());
}

void Hub::BroadcastEncoded(const std::string& bytes, clock::TimePoint now) {
  std::lock_guard b(broadcastMu_);
  std::vector<std::shared_ptr<Entry>> stalled;
  {
    std::shared_lock l(mu_);
    for (auto& [id, e] : clients_) {
      size_t p = e->client.pending();
      if (e->watch.Stuck(p, now)) {
        stalled.push_back(e);
        continue;
      }
      if (p < kQueueRoom && e->client.send(bytes)) ++p;
      e->watch.Offered(p);
    }
  }
  // Closing happens outside the lock: the connection's close may unregister it at once.
  for (auto& e : stalled) e->client.close();
}

}  // namespace dodive::monitor
