#include "safe/safe.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <typeinfo>

#include "base/thread.h"
#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::safe {
namespace {

constexpr int kFrames = 64;

// Where the last few exceptions of this thread were thrown: the stack at the throw, taken
// before anything unwinds, under the address of the thrown object.
struct ThrowSite {
  void* object;
  void* thrower;  // the return address into the code that threw
  int n;
  void* frames[kFrames];
};
constexpr unsigned kThrowSites = 4;
thread_local ThrowSite t_throw_sites[kThrowSites];
thread_local unsigned t_next_throw_site;

}  // namespace
}  // namespace dodive::safe

// Every throw of the process passes here (the C++ runtime's own throws included): the stack of
// the throwing thread is noted, then the runtime's throw goes on as before.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();
  using namespace dodive::safe;
  ThrowSite& site = t_throw_sites[t_next_throw_site++ % kThrowSites];
  site.object = object;
  site.thrower = __builtin_return_address(0);
  site.n = ::backtrace(site.frames, kFrames);
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1

namespace dodive::safe {
namespace {

// The signal that asks a thread for its stack (StackDump).
int DumpSignal() {
  return SIGRTMIN + 7;
}

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::map<uint64_t, std::string> supervised;  // id -> name of each counted task
  uint64_t next_id = 0;
  std::map<pid_t, std::string> running_on;  // thread -> name of the task it runs now
  // Supervised tasks whose thread could not be made yet, and the thread that tries again.
  std::deque<std::function<void()>> waiting;
  std::condition_variable retry;
  bool retrying = false;
};
Registry& reg() {
  static Registry* r = new Registry;  // never destroyed: detached tasks may outlive main
  return *r;
}

pid_t ThreadID() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// One frame as "    file(function+offset) [address]", the function's name readable.
std::string FrameText(const char* sym) {
  std::string line = sym ? sym : "?";
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
    std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && readable) line.replace(open + 1, plus - open - 1, readable);
    std::free(readable);
  }
  return "    " + line + "\n";
}

// Each frame is named by the address before its return address, which lies inside the call
// (a call that never returns may be the last instruction of its function).
std::string FramesText(void* const* frames, int n) {
  void* calls[kFrames] = {};
  n = std::clamp(n, 0, kFrames);
  for (int i = 0; i < n; ++i) calls[i] = static_cast<char*>(frames[i]) - 1;
  char** syms = ::backtrace_symbols(calls, n);
  std::string out;
  for (int i = 0; i < n; ++i) out += FrameText(syms ? syms[i] : nullptr);
  std::free(syms);
  return out;
}

// The stack where the failure being handled was thrown, when this thread threw it; otherwise
// the stack of the handler itself.
std::string FailureStack(const std::exception_ptr& ep) {
  // The runtime's exception pointer holds the thrown object's address, as the throw saw it.
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  void* object = *reinterpret_cast<void* const*>(&ep);
  for (unsigned i = 1; i <= kThrowSites; ++i) {  // the latest throw first
    const ThrowSite& site = t_throw_sites[(t_next_throw_site - i) % kThrowSites];
    if (!object || site.object != object) continue;
    // From the code that threw on, without the note-taking above.
    int from = 0;
    while (from < site.n && site.frames[from] != site.thrower) ++from;
    if (from == site.n) from = 0;
    return FramesText(site.frames + from, site.n - from);
  }
  void* frames[kFrames];
  return FramesText(frames, ::backtrace(frames, kFrames));
}

// The stack capture WaitAll asks of one thread at a time: the asked thread writes its frames
// from the signal handler; the asking one takes them back or, when the thread does not answer,
// withdraws the question so that a late answer writes nothing.
struct DumpSlot {
  enum : int { kIdle, kAsked, kWriting, kDone };
  std::atomic<int> state{kIdle};
  std::atomic<pid_t> target{0};
  int n = 0;
  void* frames[kFrames];
};
DumpSlot g_dump;

void OnDumpSignal(int) {
  const int saved = errno;
  int asked = DumpSlot::kAsked;
  if (g_dump.target.load() == ThreadID() &&
      g_dump.state.compare_exchange_strong(asked, DumpSlot::kWriting)) {
    g_dump.n = ::backtrace(g_dump.frames, kFrames);
    g_dump.state.store(DumpSlot::kDone);
  }
  errno = saved;
}

// The stack of thread `tid` of this process, or "" when it did not answer by `until`.
std::string StackOf(pid_t tid, std::chrono::steady_clock::time_point until) {
  g_dump.n = 0;
  g_dump.target.store(tid);
  g_dump.state.store(DumpSlot::kAsked);
  if (::syscall(SYS_tgkill, ::getpid(), tid, DumpSignal()) != 0) {
    g_dump.state.store(DumpSlot::kIdle);
    return "";
  }
  while (g_dump.state.load() != DumpSlot::kDone && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int asked = DumpSlot::kAsked;
  if (g_dump.state.compare_exchange_strong(asked, DumpSlot::kIdle)) return "";
  while (g_dump.state.load() != DumpSlot::kDone) std::this_thread::yield();
  std::string out = FramesText(g_dump.frames, g_dump.n);
  g_dump.state.store(DumpSlot::kIdle);
  return out;
}

// The stacks of all threads of the process, each headed by the name of the task it runs
// (`tasks`, by thread), else by the thread's own name; at most `limit` bytes.
std::string AllStacks(const std::map<pid_t, std::string>& tasks, size_t limit) {
  static std::mutex one_dump;
  std::lock_guard l(one_dump);
  static const bool installed = [] {
    void* warm[1];
    (void)::backtrace(warm, 1);  // loads the unwinder before any handler needs it
    struct sigaction sa {};
    sa.sa_handler = OnDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(DumpSignal(), &sa, nullptr) == 0;
  }();
  std::string out;
  const pid_t self = ThreadID();
  // A thread that blocks the signal never answers: each gets a moment, all together 2 s.
  const auto all_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
    std::string head;
    if (auto it = tasks.find(tid); it != tasks.end()) {
      head = "task " + it->second;
    } else {
      std::string comm;
      std::getline(std::ifstream("/proc/self/task/" + std::string(e->d_name) + "/comm"), comm);
      head = "thread " + comm;
    }
    std::string stack;
    if (tid == self) {
      void* frames[kFrames];
      stack = FramesText(frames, ::backtrace(frames, kFrames));
    } else if (installed) {
      stack = StackOf(tid, std::min(all_until, std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(200)));
    }
    out += head + " (" + std::to_string(tid) + "):\n";
    out += stack.empty() ? "    (no stack: the thread did not answer)\n" : stack;
    if (out.size() >= limit) break;
  }
  if (dir) ::closedir(dir);
  if (out.size() > limit) out.resize(limit);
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
  // The thread carries the task's name while it runs (the shutdown's dump shows it).
  struct Named {
    pid_t tid = ThreadID();
    std::optional<std::string> before;
    explicit Named(std::string_view name) {
      auto& r = reg();
      std::lock_guard l(r.mu);
      if (auto it = r.running_on.find(tid); it != r.running_on.end()) before = it->second;
      r.running_on[tid] = std::string(name);
    }
    ~Named() {
      auto& r = reg();
      std::lock_guard l(r.mu);
      if (before)
        r.running_on[tid] = *before;
      else
        r.running_on.erase(tid);
    }
  } named(name);
  try {
    fn();
    return true;
  } catch (...) {
    auto ep = std::current_exception();
    log::Printf("PANIC in {}: {}\n{}", name, FailureText(ep), FailureStack(ep));
    return false;
  }
}

Status Spawn(std::string name, Task fn) {
  auto t = StartThread([name = std::move(name), fn = std::move(fn)] { Run(name, fn); });
  if (!t) return std::unexpected(t.error());
  t->detach();
  return Ok();
}

namespace {

void startSupervised(std::function<void()> body);

// Takes the next supervised task still waiting for its thread, if any.
std::function<void()> nextWaiting() {
  auto& r = reg();
  std::lock_guard l(r.mu);
  if (r.waiting.empty()) return {};
  auto body = std::move(r.waiting.front());
  r.waiting.pop_front();
  return body;
}

// The thread that gives the waiting tasks threads again, once a second while any waits. It is
// made with the first supervised task, while threads are plenty, and stays; should that fail,
// the next task to start tries again.
void ensureRetrier() {
  auto& r = reg();
  {
    std::lock_guard l(r.mu);
    if (r.retrying) return;
    r.retrying = true;
  }
  auto t = StartThread([] {
    auto& r = reg();
    std::unique_lock l(r.mu);
    for (;;) {
      r.retry.wait(l, [&] { return !r.waiting.empty(); });
      l.unlock();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      l.lock();
      std::deque<std::function<void()>> now;
      now.swap(r.waiting);
      l.unlock();
      for (auto& b : now) startSupervised(std::move(b));
      l.lock();
    }
  });
  if (t) {
    t->detach();
    return;
  }
  std::lock_guard l(r.mu);
  r.retrying = false;
}

void startSupervised(std::function<void()> body) {
  auto shared = std::make_shared<std::function<void()>>(std::move(body));
  auto t = StartThread([shared] {
    (*shared)();
    // This thread is there already: the tasks still waiting for one run on it.
    while (auto next = nextWaiting()) next();
  });
  if (t) {
    t->detach();
    return;
  }
  log::Warn("background task: {}; trying again in a second", t.error().message);
  auto& r = reg();
  {
    std::lock_guard l(r.mu);
    r.waiting.push_back(std::move(*shared));
  }
  r.retry.notify_one();
  ensureRetrier();
}

}  // namespace

void GoSupervised(std::string name, Task fn) {
  auto& r = reg();
  uint64_t id;
  {
    std::lock_guard l(r.mu);
    ++r.count;
    id = r.next_id++;
    r.supervised.emplace(id, name);
  }
  ensureRetrier();
  startSupervised([name = std::move(name), fn = std::move(fn), id] {
    while (!Run(name, fn)) std::this_thread::sleep_for(std::chrono::seconds(1));
    auto& r = reg();
    std::lock_guard l(r.mu);
    --r.count;
    r.supervised.erase(id);
    r.cv.notify_all();
  });
}

void Recover(std::string_view name, const Task& body) {
  (void)Run(name, body);
}

bool WaitAll(std::chrono::milliseconds limit) {
  auto& r = reg();
  std::unique_lock l(r.mu);
  if (r.cv.wait_for(l, limit, [&] { return r.count == 0; })) return true;
  l.unlock();
  log::Warn("shutdown: background workers did not drain within {}\n{}",
            textfmt::FormatDuration(limit), StackDump());
  return false;
}

std::string StackDump() {
  std::map<pid_t, std::string> tasks;
  {
    auto& r = reg();
    std::lock_guard l(r.mu);
    tasks = r.running_on;
  }
  return AllStacks(tasks, 1u << 20);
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
  for (auto& [_, n] : r.supervised) out.push_back(n);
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
