#include "log/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

namespace dodive::log {
namespace {

std::atomic<bool> g_debug{false};
std::atomic<bool> g_stderr{true};

struct Sinks {
  std::mutex mu;
  Sink ring;
  std::vector<std::pair<void*, Sink>> captures;
};
Sinks& sinks() {
  static Sinks s;
  return s;
}

}  // namespace

std::string Prefix() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Line(std::string_view msg) {
  std::string line = Prefix();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (g_stderr.load(std::memory_order_relaxed)) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  auto& s = sinks();
  std::lock_guard lk(s.mu);
  if (s.ring) s.ring(line);
  for (auto& [_, c] : s.captures) c(line);
}

void SetDebug(bool on) { g_debug.store(on); }
bool DebugOn() { return g_debug.load(std::memory_order_relaxed); }
void SetStderr(bool on) { g_stderr.store(on); }

void SetRingSink(Sink sink) {
  auto& s = sinks();
  std::lock_guard lk(s.mu);
  s.ring = std::move(sink);
}

struct Capture::State {
  mutable std::mutex mu;
  std::string text;
};

Capture::Capture() : state_(new State) {
  auto& s = sinks();
  std::lock_guard lk(s.mu);
  State* st = state_;
  s.captures.emplace_back(this, [st](std::string_view line) {
    std::lock_guard l(st->mu);
    st->text.append(line);
  });
}

Capture::~Capture() {
  {
    auto& s = sinks();
    std::lock_guard lk(s.mu);
    std::erase_if(s.captures, [this](auto& p) { return p.first == this; });
  }
  delete state_;
}

std::string Capture::Text() const {
  std::lock_guard l(state_->mu);
  return state_->text;
}

bool Capture::Contains(std::string_view needle) const {
  return Text().find(needle) != std::string::npos;
}

}  // namespace dodive::log
