/*
 * Collects log text into whole lines and drops the oldest ones once the byte limit is passed.
 * Write cuts its input at line feeds and passes each line to AddLine, which appends to the last
 * block and trims at the first; Dump joins what is left.
 */
#include "api/debug_ring.h"

#include <algorithm>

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
    if (partial_.empty()) {
      AddLine(text.substr(0, nl + 1));
    } else {
      partial_.append(text.substr(0, nl + 1));
      AddLine(partial_);
      partial_.clear();
    }
    text.remove_prefix(nl + 1);
  }
}

// Called by Write with mu_ held; `line` ends in its line feed, which the trimming below relies on
// to find where a line stops.
void DebugRing::AddLine(std::string_view line) {
  // A line larger than the ring pushes everything out and does not stay either.
  if (line.size() > limit_) {
    blocks_.clear();
    head_ = bytes_ = 0;
    return;
  }
  if (blocks_.empty() || blocks_.back().size() + line.size() > kBlock) {
    blocks_.emplace_back().reserve(std::max(std::min(kBlock, limit_), line.size()));
  }
  blocks_.back().append(line);
  bytes_ += line.size();
  // The oldest whole lines go.
  while (bytes_ > limit_) {
    // The new line is no larger than the limit, so the loop ends before dropping it. With limit 10
    // and lines of 4 bytes, the third makes 12: head_ moves to 4 and bytes_ falls to 8.
    const std::string& first = blocks_.front();
    std::size_t end = first.find('\n', head_) + 1;
    bytes_ -= end - head_;
    head_ = end;
    if (head_ == first.size()) {
      blocks_.pop_front();
      head_ = 0;
    }
  }
}

std::string DebugRing::Dump() const {
  std::lock_guard lk(mu_);
  std::string out;
  out.reserve(bytes_);
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    out.append(std::string_view(blocks_[i]).substr(i == 0 ? head_ : 0));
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
