#include "log/log.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "textfmt/textfmt.h"

namespace dodive::log {
namespace {

std::atomic<bool> g_debug{false};
std::atomic<bool> g_stderr{true};

struct Sinks {
  std::mutex mu;
  Sink ring;
  std::vector<std::pair<void*, Sink>> captures;
  // Whether a ring or a capture is attached (written under mu): without one, a line does not
  // take mu at all.
  std::atomic<bool> any{false};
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
  // The batch being written (under writeMu); swapped with buf, so both keep their memory.
  std::string out;
};
Pending& pending() {
  static Pending* p = new Pending;
  return *p;
}

// Takes what is pending and writes it (under writeMu).
void writePending(Pending& p) {
  std::lock_guard w(p.writeMu);
  p.out.clear();
  {
    std::lock_guard l(p.mu);
    p.out.swap(p.buf);
  }
  if (!p.out.empty()) std::fwrite(p.out.data(), 1, p.out.size(), stderr);
  // A burst's buffer is not kept for good.
  if (p.out.capacity() > (4u << 20)) std::string().swap(p.out);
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

void toSinks(std::string_view line) {
  auto& s = sinks();
  if (!s.any.load(std::memory_order_acquire)) return;
  std::lock_guard lk(s.mu);
  if (s.ring) s.ring(line);
  for (auto& [_, c] : s.captures) c(line);
}

// The time prefix of the current second (formatted once a second per thread); valid until the
// thread's next call.
std::string_view prefixNow() {
  thread_local textfmt::SecondFormatter prefix("%Y/%m/%d %H:%M:%S ",
                                               textfmt::SecondFormatter::Zone::Local);
  return prefix.Now();
}

void updateAny(Sinks& s) {
  s.any.store(s.ring != nullptr || !s.captures.empty(), std::memory_order_release);
}

}  // namespace

void Buffered(std::string_view msg) {
  // Built in a buffer of the thread's own: a request line costs no allocation here.
  thread_local std::string line;
  line.assign(prefixNow());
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
  return std::string(prefixNow());
}

void Line(std::string_view msg) {
  std::string line(prefixNow());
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
  updateAny(s);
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
  updateAny(s);
}

Capture::~Capture() {
  {
    auto& s = sinks();
    std::lock_guard lk(s.mu);
    std::erase_if(s.captures, [this](auto& p) { return p.first == this; });
    updateAny(s);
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
