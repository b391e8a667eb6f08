#include "log/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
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

// Request-log lines waiting for the writer thread. Never destroyed: the writer may still run
// while the process ends.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  bool writerWaiting = false;
  // Held while a batch is taken and written, so batches reach standard error in order.
  std::mutex writeMu;
};
Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

// Takes what is pending and writes it (under writeMu).
void writePending(Pending& p) {
  std::lock_guard w(p.writeMu);
  std::string out;
  {
    std::lock_guard l(p.mu);
    out.swap(p.buf);
  }
  if (!out.empty()) std::fwrite(out.data(), 1, out.size(), stderr);
}

void startWriter() {
  std::atexit([] { Flush(); });
  std::thread([] {
    auto& p = pending();
    for (;;) {
      {
        std::unique_lock l(p.mu);
        p.writerWaiting = true;
        p.cv.wait(l, [&] { return !p.buf.empty(); });
        p.writerWaiting = false;
      }
      // Lines of the next 2 ms go out with this one: under load one write and no wake-up
      // per request.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      writePending(p);
    }
  }).detach();
}

void toSinks(const std::string& line) {
  auto& s = sinks();
  std::lock_guard lk(s.mu);
  if (s.ring) s.ring(line);
  for (auto& [_, c] : s.captures) c(line);
}

}  // namespace

void Buffered(std::string_view msg) {
  std::string line = Prefix();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (g_stderr.load(std::memory_order_relaxed)) {
    static std::once_flag started;
    std::call_once(started, startWriter);
    auto& p = pending();
    bool wake = false, tooMuch = false;
    {
      std::lock_guard l(p.mu);
      wake = p.writerWaiting && p.buf.empty();
      p.buf.append(line);
      tooMuch = p.buf.size() > (1u << 20);
    }
    if (wake) p.cv.notify_one();
    // A writer that cannot keep up (standard error blocked) slows the requests down instead
    // of letting the buffer grow.
    if (tooMuch) writePending(p);
  }
  toSinks(line);
}

void Flush() {
  writePending(pending());
  std::fflush(stderr);
}

std::string Prefix() {
  // Formatted once a second per thread (localtime_r takes a process-wide lock).
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    last = t;
  }
  return buf;
}

void Line(std::string_view msg) {
  std::string line = Prefix();
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  if (g_stderr.load(std::memory_order_relaxed)) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  toSinks(line);
}

void SetDebug(bool on) {
  g_debug.store(on);
}
bool DebugOn() {
  return g_debug.load(std::memory_order_relaxed);
}
void SetStderr(bool on) {
  g_stderr.store(on);
}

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
