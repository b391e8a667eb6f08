#include "api/debug_ring.h"

#include "log/log.h"

namespace dodive::api {

void DebugRing::Write(std::string_view text) {
  std::lock_guard lk(mu_);
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(text);
      // A line that can never fit is not worth holding on to.
      if (partial_.size() > limit_) partial_.clear();
      return;
    }
    std::string line = std::move(partial_);
    partial_.clear();
    line.append(text.substr(0, nl + 1));
    text.remove_prefix(nl + 1);
    AddLine(std::move(line));
  }
}

void DebugRing::AddLine(std::string line) {
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  while (bytes_ > limit_ && !lines_.empty()) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

std::string DebugRing::Dump() const {
  std::lock_guard lk(mu_);
  std::string out;
  out.reserve(bytes_);
  for (const auto& l : lines_) out.append(l);
  return out;
}

std::size_t DebugRing::Bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

void FeedLogInto(std::shared_ptr<DebugRing> ring) {
  if (!ring) {
    log::SetRingSink(nullptr);
    return;
  }
  log::SetRingSink([ring](std::string_view line) { ring->Write(line); });
}

}  // namespace dodive::api
