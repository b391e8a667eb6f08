#include "safe/safe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "log/log.h"

using namespace dodive;
using namespace std::chrono_literals;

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

TEST(WaitAll, ReturnsAtOnceWhenIdleAndNamesStragglersOnTimeout) {
  EXPECT_TRUE(safe::WaitAll(0ms));
  safe::StopSignal stop;
  safe::GoSupervised("slow-loop", [&] {
    while (!stop.WaitFor(10ms)) {
    }
  });
  log::Capture cap;
  EXPECT_FALSE(safe::WaitAll(50ms));
  EXPECT_TRUE(cap.Contains("WARN: shutdown: background workers did not drain within 50ms"));
  EXPECT_TRUE(cap.Contains("slow-loop"));
  stop.Fire();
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
