#include "safe/safe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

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
  safe::Spawn("one-shot-wait", [spawned, spawnedStop] {
    *spawned = true;
    spawnedStop->Wait();
  });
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
  safe::Spawn("alert-send", [] { throw std::runtime_error("smtp down"); });
  safe::Spawn("ok", [&] { done = true; });
  for (int i = 0; i < 6000 && !(done && cap.Contains("alert-send")); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(done);
  EXPECT_TRUE(cap.Contains("PANIC in alert-send: smtp down"));
  EXPECT_EQ(safe::Running(), 0);  // one-shot tasks are not counted
}
