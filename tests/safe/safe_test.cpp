#include "safe/safe.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/thread.h"
#include "log/log.h"

using namespace dodive;
using namespace std::chrono_literals;

// Functions whose names the stack shows (the program exports its symbols).
[[gnu::noinline]] void ThrowFromDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("deep");
  ThrowFromDeepInside(depth - 1);
  asm volatile("");  // no tail call: every level keeps its frame
}
[[gnu::noinline]] int ReadPastTheEnd() {
  std::vector<int> v(3);
  return v.at(7);  // thrown inside the C++ library
}
[[gnu::noinline]] void ThrowAnInt() {
  throw 7;
}
[[gnu::noinline]] void WaitInsideTheLoop(const safe::StopSignal& stop) {
  while (!stop.WaitFor(10ms)) {
  }
  asm volatile("");
}

TEST(Run, ReportsFailuresWithTheirTextForm) {
  log::Capture cap;
  EXPECT_TRUE(safe::Run("ok-task", [] {}));
  EXPECT_FALSE(safe::Run("std-task", [] { throw std::runtime_error("boom"); }));
  EXPECT_FALSE(safe::Run("int-task", [] { throw 42; }));
  EXPECT_FALSE(safe::Run("odd-task", [] { throw std::vector<int>{}; }));
  auto text = cap.Text();
  EXPECT_NE(text.find("PANIC in std-task: boom\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PANIC in int-task: 42\n"), std::string::npos);
  EXPECT_NE(text.find("PANIC in odd-task: unknown exception\n"), std::string::npos);
  EXPECT_EQ(text.find("ok-task"), std::string::npos);
}

// The stack of a PANIC line is the one where the failure was thrown, whatever was thrown and
// wherever: in our code, inside the C++ library, a value that is no std::exception.
TEST(Run, ShowsTheStackWhereTheFailureWasThrown) {
  struct Case {
    const char* task;
    safe::Task fn;
    const char* head;
    const char* frame;
  } cases[] = {
      {"deep-task", [] { ThrowFromDeepInside(3); }, "PANIC in deep-task: deep\n",
       "ThrowFromDeepInside(int)"},
      {"at-task", [] { (void)ReadPastTheEnd(); }, "PANIC in at-task: vector::_M_range_check",
       "ReadPastTheEnd()"},
      {"int-task", [] { ThrowAnInt(); }, "PANIC in int-task: 7\n", "ThrowAnInt()"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    // Caught and handled on the way: another throw between does not take the place of the
    // escaping one.
    EXPECT_FALSE(safe::Run(c.task, [&] {
      try {
        throw std::logic_error("handled");
      } catch (const std::logic_error&) {
      }
      c.fn();
    }));
    std::string text = cap.Text();
    EXPECT_NE(text.find(c.head), std::string::npos) << text;
    EXPECT_NE(text.find(c.frame), std::string::npos) << text;
  }
  // A failure rethrown on another thread still shows a stack (the one that caught it).
  std::exception_ptr ep;
  std::thread([&] {
    try {
      ThrowFromDeepInside(0);
    } catch (...) {
      ep = std::current_exception();
    }
  }).join();
  log::Capture cap;
  EXPECT_FALSE(safe::Run("rethrown", [&] { std::rethrow_exception(ep); }));
  EXPECT_TRUE(cap.Contains("PANIC in rethrown: deep\n    ")) << cap.Text();
}

TEST(GoSupervised, RestartsAfterFailureUntilNormalReturn) {
  std::atomic<int> runs{0};
  log::SetStderr(false);
  safe::GoSupervised("flaky", [&] {
    if (++runs < 3) throw std::runtime_error("again");
  });
  EXPECT_TRUE(safe::WaitAll(30s));
  log::SetStderr(true);
  EXPECT_EQ(runs.load(), 3);  // two failures, each followed by a one-second pause
  EXPECT_EQ(safe::Running(), 0);
}

// A supervised task whose thread the system cannot make (the account's process limit reached)
// waits and starts once a thread can be made again; nothing ends the process. Runs in a fresh
// copy of this program as an account of its own, so that only its own threads count.
TEST(GoSupervised, ATaskWithoutAThreadStartsOnceOneCanBeMade) {
  if (const char* as = std::getenv("SAFE_TEST_ACCOUNT")) {
    const auto account = static_cast<uid_t>(std::stoul(as));
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setgid(account), 0);
    ASSERT_EQ(setuid(account), 0);
    log::SetStderr(false);
    safe::GoSupervised("first", [] {});
    ASSERT_TRUE(safe::WaitAll(30s));
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NPROC, &own), 0);
    rlimit none = own;
    none.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &none), 0);
    log::Capture cap;
    std::atomic<bool> ran{false};
    safe::GoSupervised("late", [&] { ran = true; });
    EXPECT_TRUE(cap.Contains(std::string("WARN: background task: ") + kNoThreadText)) << cap.Text();
    EXPECT_FALSE(ran);
    EXPECT_EQ(safe::Running(), 1);
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &own), 0);
    EXPECT_TRUE(safe::WaitAll(60s));
    EXPECT_TRUE(ran);
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "runs the check as an account of its own: needs root";
  const std::string account = std::to_string(300000 + getpid() % 100000);
  std::string self = "/proc/self/exe",
              filter = "--gtest_filter=GoSupervised.ATaskWithoutAThreadStartsOnceOneCanBeMade";
  std::string env = "SAFE_TEST_ACCOUNT=" + account;
  char* argv[] = {self.data(), filter.data(), nullptr};
  char* envp[] = {env.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The dump names each straggler with the stack it waits in, and every other thread too.
TEST(WaitAll, ReturnsAtOnceWhenIdleAndDumpsStragglersOnTimeout) {
  EXPECT_TRUE(safe::WaitAll(0ms));
  safe::StopSignal stop;
  std::atomic<bool> started{false};
  safe::GoSupervised("slow-loop", [&] {
    started = true;
    WaitInsideTheLoop(stop);
  });
  std::thread other([&] { stop.Wait(); });
  // The one-shot task is not waited for: what it uses it owns.
  auto spawned = std::make_shared<std::atomic<bool>>(false);
  auto spawnedStop = std::make_shared<safe::StopSignal>();
  ASSERT_TRUE(safe::Spawn("one-shot-wait", [spawned, spawnedStop] {
    *spawned = true;
    spawnedStop->Wait();
  }));
  for (int i = 0; i < 6000 && !(started && *spawned); ++i) std::this_thread::sleep_for(5ms);
  log::Capture cap;
  EXPECT_FALSE(safe::WaitAll(50ms));
  std::string text = cap.Text();
  EXPECT_NE(text.find("WARN: shutdown: background workers did not drain within 50ms\n"),
            std::string::npos);
  size_t task = text.find("task slow-loop (");
  ASSERT_NE(task, std::string::npos) << text;
  size_t next = text.find("\nt", task + 1);  // the next heading ("task" or "thread")
  EXPECT_NE(text.substr(task, next - task).find("WaitInsideTheLoop"), std::string::npos) << text;
  EXPECT_NE(text.find("task one-shot-wait ("), std::string::npos) << text;  // not counted
  EXPECT_NE(text.find("thread safe_test ("), std::string::npos) << text;    // the main thread
  EXPECT_EQ(text.find("did not answer"), std::string::npos) << text;
  stop.Fire();
  spawnedStop->Fire();
  other.join();
  EXPECT_TRUE(safe::WaitAll(30s));
}

TEST(Spawn, OneShotFailureEndsOnlyThatTask) {
  log::Capture cap;
  std::atomic<bool> done{false};
  ASSERT_TRUE(safe::Spawn("alert-send", [] { throw std::runtime_error("smtp down"); }));
  ASSERT_TRUE(safe::Spawn("ok", [&] { done = true; }));
  for (int i = 0; i < 6000 && !(done && cap.Contains("alert-send")); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(cap.Contains("PANIC in alert-send: smtp down"));
  EXPECT_EQ(safe::Running(), 0);  // one-shot tasks are not counted
}
