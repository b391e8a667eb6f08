/*
 * Keeps the open streams by id under one mutex, which also guards the kick flag; a sweep copies
 * the entries, checks them unlocked, then locks again to erase the refused ones.
 */
#include "api/streams.h"

#include <vector>

namespace dodive::api {

uint64_t LiveStreams::Add(std::string token, bool adminOnly, std::weak_ptr<WebSocket> ws) {
  std::lock_guard l(mu_);
  uint64_t id = ++next_;
  open_.emplace(id, Entry{std::move(token), adminOnly, std::move(ws)});
  return id;
}

void LiveStreams::Remove(uint64_t id) {
  std::lock_guard l(mu_);
  open_.erase(id);
}

size_t LiveStreams::Count() const {
  std::lock_guard l(mu_);
  return open_.size();
}

void LiveStreams::Sweep(const Check& allowed) {
  struct Item {
    uint64_t id;
    Entry e;
  };
  std::vector<Item> items;
  {
    std::lock_guard l(mu_);
    items.reserve(open_.size());
    for (const auto& [id, e] : open_) items.push_back({id, e});
  }
  std::vector<uint64_t> gone;
  for (const auto& it : items) {
    auto ws = it.e.ws.lock();
    if (!ws || ws->Closed()) {
      gone.push_back(it.id);
      continue;
    }
    if (allowed(it.e.token, it.e.adminOnly)) continue;
    ws->Close();
    gone.push_back(it.id);
  }
  // Ids count upwards, so a stream removed meanwhile is just a missing key, and one added
  // meanwhile is untouched.
  std::lock_guard l(mu_);
  for (uint64_t id : gone) open_.erase(id);
}

void LiveStreams::Kick() {
  {
    std::lock_guard l(mu_);
    kicked_ = true;
  }
  cv_.notify_all();
}

bool LiveStreams::WaitKick(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  // The flag lets a kick sent before this wait count; several kicks merge into one.
  bool k = cv_.wait_for(l, d, [this] { return kicked_; });
  kicked_ = false;
  return k;
}

}  // namespace dodive::api
