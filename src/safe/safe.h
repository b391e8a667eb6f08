// Supervised background work. An exception that escapes a background task never ends the
// process: it is caught, logged as "PANIC in <name>: <value>" with the stack, and a supervised
// task is started again one second later. At shutdown WaitAll gives the supervised tasks a
// bounded time to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dodive::safe {

using Task = std::function<void()>;

// Calls fn on the calling thread. Returns true when it returned normally; when it threw
// anything at all, the failure is logged ("PANIC in %s: %v\n%s") with the stack where it was
// thrown (noted at every throw of the process, before anything unwinds; the catching stack when
// the throw happened on another thread) and false is returned.
bool Run(std::string_view name, const Task& fn);

// Starts a one-shot background task running Run(name, fn): not counted, not restarted. When the
// system cannot make its thread, nothing runs and the error (kErrNoThread) is returned.
[[nodiscard]] Status Spawn(std::string name, Task fn);

// Counts one more supervised task and starts it: Run(name, fn) is repeated with a pause of one
// second after every failed run, until a run returns normally; then the task is counted off.
// A thread the system cannot make now is asked for again every second (logged once per try
// as "WARN: background task: ..."), so the task starts late but starts.
void GoSupervised(std::string name, Task fn);

// The last-chance guard for a plain task body: runs body, and when it throws logs the same
// PANIC line and returns normally.
void Recover(std::string_view name, const Task& body);

// Waits until no supervised task runs or the limit has passed. Returns true when all ended;
// otherwise logs "WARN: shutdown: background workers did not drain within <limit>" followed by
// StackDump(), and returns false.
bool WaitAll(std::chrono::milliseconds limit);

// The stack of every thread of the process, at most 1 MiB, each headed by the name of the task
// it runs now (under Run, Spawn, GoSupervised or Recover), else by the thread's own name. Each
// thread is asked for its stack by a signal and writes it from the handler; one that does not
// answer within a moment (it blocks the signal) is listed without it.
std::string StackDump();

// The number of supervised tasks counted now, and their names (a task may appear more than
// once when several run under one name).
int Running();
std::vector<std::string> RunningNames();

// A one-shot stop signal shared by background loops: loops wait on it instead of sleeping, so
// they end as soon as it fires.
class StopSignal {
 public:
  void Fire();
  bool Fired() const;
  // Sleeps up to d; returns true when the signal fired (at once or during the wait).
  bool WaitFor(std::chrono::milliseconds d) const;
  // Blocks until the signal fires.
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace dodive::safe
