#include "safe/safe.h"

#include <execinfo.h>

#include <exception>
#include <map>
#include <thread>

#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::safe {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::multimap<uint64_t, std::string> names;  // id -> name
  uint64_t next_id = 0;
};
Registry& reg() {
  static Registry* r = new Registry;  // never destroyed: detached tasks may outlive main
  return *r;
}

std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** syms = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "    ";
    out += syms ? syms[i] : "?";
    out += '\n';
  }
  std::free(syms);
  return out;
}

// The text form of whatever was thrown.
std::string FailureText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "(null)";
  } catch (int v) {
    return std::to_string(v);
  } catch (long v) {
    return std::to_string(v);
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool Run(std::string_view name, const Task& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    auto what = FailureText(std::current_exception());
    log::Printf("PANIC in {}: {}\n{}", name, what, StackText());
    return false;
  }
}

void Spawn(std::string name, Task fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { Run(name, fn); }).detach();
}

void GoSupervised(std::string name, Task fn) {
  auto& r = reg();
  uint64_t id;
  {
    std::lock_guard l(r.mu);
    ++r.count;
    id = r.next_id++;
    r.names.emplace(id, name);
  }
  std::thread([name = std::move(name), fn = std::move(fn), id] {
    while (!Run(name, fn)) std::this_thread::sleep_for(std::chrono::seconds(1));
    auto& r = reg();
    std::lock_guard l(r.mu);
    --r.count;
    r.names.erase(id);
    r.cv.notify_all();
  }).detach();
}

void Recover(std::string_view name, const Task& body) {
  (void)Run(name, body);
}

bool WaitAll(std::chrono::milliseconds limit) {
  auto& r = reg();
  std::unique_lock l(r.mu);
  if (r.cv.wait_for(l, limit, [&] { return r.count == 0; })) return true;
  std::string dump;
  for (auto& [_, n] : r.names) {
    if (dump.size() > (1u << 20)) break;
    dump += "task " + n + " still running\n";
  }
  l.unlock();
  log::Warn("shutdown: background workers did not drain within {}\n{}",
            textfmt::FormatDuration(limit), dump);
  return false;
}

int Running() {
  auto& r = reg();
  std::lock_guard l(r.mu);
  return r.count;
}

std::vector<std::string> RunningNames() {
  auto& r = reg();
  std::lock_guard l(r.mu);
  std::vector<std::string> out;
  for (auto& [_, n] : r.names) out.push_back(n);
  return out;
}

void StopSignal::Fire() {
  std::lock_guard l(mu_);
  fired_ = true;
  cv_.notify_all();
}
bool StopSignal::Fired() const {
  std::lock_guard l(mu_);
  return fired_;
}
bool StopSignal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return fired_; });
}
void StopSignal::Wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return fired_; });
}

}  // namespace dodive::safe
