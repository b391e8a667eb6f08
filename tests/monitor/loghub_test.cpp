// The live log: line levels, token shortening, escaping, and the hub starting and stopping the
// tailer with its clients; the tailer following a real file through rotation and truncation.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "monitor/loghub.h"
#include "safe/safe.h"
#include "testutil/testutil.h"

namespace dodive::monitor {
namespace {

using namespace std::chrono_literals;

std::string Level(std::string_view line) {
  return nlohmann::json::parse(classifyLine(line))["level"];
}
std::string Raw(std::string_view line) {
  return nlohmann::json::parse(classifyLine(line))["raw"];
}

TEST(LiveLog, Levels) {
  const std::pair<const char*, const char*> cases[] = {
      {"[WARNING] 123 backend x 503 something", "error"},  // group 3 before group 4
      {"backend be_http_shop has no server available!", "warn"},
      {"plain line", "info"},
      {"[ALERT] x", "alert"},
      {"CRIT y", "crit"},
      {"Proxy fe started.", "notice"},
      {"1.2.3.4:5 [x] fe/1: SSL handshake failure", "error"},
      {"GET /x 502", "error"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(Level(line), want) << line;
}

TEST(LiveLog, TokensShortened) {
  std::string tok43(43, 'a');
  EXPECT_EQ(Raw("\"GET /enroll/" + tok43 + " HTTP/1.1\""),
            "\"GET /enroll/aaaaaaaa\xE2\x80\xA6 HTTP/1.1\"");
  EXPECT_EQ(Raw("GET /enroll/abcd HTTP/1.1"), "GET /enroll/abcd HTTP/1.1");
  std::string v20(20, 'z');
  EXPECT_EQ(Raw("GET /x?token=" + v20 + " y"), "GET /x?token=zzzzzzzz\xE2\x80\xA6 y");
  EXPECT_EQ(Raw("GET /x?a=1&token=" + v20), "GET /x?a=1&token=zzzzzzzz\xE2\x80\xA6");
  EXPECT_EQ(Raw("GET /x?mytoken=" + v20), "GET /x?mytoken=" + v20);
  EXPECT_EQ(Raw("GET /ldap/callback/" + v20 + "/x"), "GET /ldap/callback/zzzzzzzz\xE2\x80\xA6/x");
  EXPECT_EQ(Raw("a /enroll/123456789#b /enroll/12345678"),
            "a /enroll/12345678\xE2\x80\xA6#b /enroll/12345678");
}

TEST(LiveLog, EscapingKeepsFramesValid) {
  std::string m = classifyLine(
      "a\tb\"c\x07"
      "d\\e\xff\xfe f\r\n");
  EXPECT_EQ(m, "{\"level\":\"info\",\"raw\":\"a\\tb\\\"c?d\\\\e\xEF\xBF\xBD\xEF\xBF\xBD f\"}");
  EXPECT_NO_THROW(nlohmann::json::parse(m));
  // A request line as HAProxy 2.6 writes it stays text in "raw".
  auto j = nlohmann::json::parse(classifyLine("\"GET /fail/</script><svg/onload=alert(1)>\""));
  EXPECT_EQ(j["raw"], "\"GET /fail/</script><svg/onload=alert(1)>\"");
}

// A client queue as a browser connection would hold it.
struct Queue {
  std::mutex mu;
  std::deque<std::string> msgs;
  std::function<void()> onClose;  // what the connection's close does (unregister)
  LogClient Client() {
    return {[this] {
              std::lock_guard l(mu);
              return msgs.size();
            },
            [this](std::string m) {
              std::lock_guard l(mu);
              msgs.push_back(std::move(m));
              return true;
            },
            [this] {
              if (onClose) onClose();
            }};
  }
  std::string Next(std::chrono::milliseconds within = 30s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(mu);
        if (!msgs.empty()) {
          auto m = msgs.front();
          msgs.pop_front();
          return m;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  // The next message whose raw text contains `part`.
  std::string WaitFor(const std::string& part, std::chrono::milliseconds within = 30s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      auto m = Next(100ms);
      if (m.find(part) != std::string::npos) return m;
    }
    return "";
  }
};

TEST(LogHub, LifecycleUnderOneLockAndFullQueues) {
  LogHub hub;
  std::atomic<int> running{0};
  hub.SetLifecycle([&] { running = 1; }, [&] { running = 0; });
  Queue a, b;
  auto ia = hub.Register(a.Client());
  EXPECT_EQ(running, 1);
  // One leaves while another joins, many times over, from two threads: whoever is
  // registered at the end has the tail running.
  std::thread t1([&] {
    for (int i = 0; i < 2000; ++i) {
      auto id = hub.Register(b.Client());
      hub.Unregister(id);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    hub.Unregister(ia);
    ia = hub.Register(a.Client());
  }
  t1.join();
  EXPECT_EQ(hub.Clients(), 1u);
  EXPECT_EQ(running, 1);
  for (int i = 0; i < 300; ++i) hub.Broadcast("m");
  EXPECT_EQ(a.msgs.size(), 256u);
  hub.Unregister(ia);
  EXPECT_EQ(running, 0);
}

// A client that never reads keeps its 256 messages only for the write deadline; then it is
// closed like the other streams' stuck writers, while a reading client gets every line.
TEST(LogHub, StuckWriterIsDropped) {
  LogHub hub;
  Queue reader, stuck;
  hub.Register(reader.Client());
  uint64_t stuckID = hub.Register(stuck.Client());
  int closed = 0;
  stuck.onClose = [&] {
    ++closed;
    hub.Unregister(stuckID);
  };
  clock::TimePoint t = clock::FromUTC(2026, 1, 1);
  for (int i = 0; i < 300; ++i) {
    hub.Broadcast("m" + std::to_string(i), t + std::chrono::milliseconds(30 * i));
    reader.msgs.clear();
  }
  EXPECT_EQ(stuck.msgs.size(), LogHub::kQueue);
  EXPECT_EQ(closed, 0);
  // Nothing of the full queue written for the deadline (counted from the first offer it did
  // not drain, the second line).
  hub.Broadcast("late", t + std::chrono::milliseconds(30) + StallWatch::kWriteDeadline);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(hub.Clients(), 1u);
  EXPECT_EQ(reader.msgs, std::deque<std::string>{"late"});
}

TEST(LogTailer, FollowsRotationAndTruncation) {
  testutil::TempDir tmp;
  std::string path = tmp / "haproxy.log";
  testutil::WriteFile(path, "old line\n");
  LogHub hub;
  LogTailer::Options o;
  o.candidates = {tmp / "missing.log", path};
  o.checkTick = 300ms;
  o.reopenPause = 200ms;
  o.noFileWait = 200ms;
  LogTailer tailer(&hub, o);
  hub.SetLifecycle([&] { tailer.Start(); }, [&] { tailer.Stop(); });
  Queue q;
  auto id = hub.Register(q.Client());
  EXPECT_EQ(q.Next(), "{\"level\":\"info\",\"raw\":\"[dodi-ve] Following " + path + "\"}");
  {
    std::ofstream f(path, std::ios::app);
    f << "new \xff\xfe line\n";
  }
  std::string m = q.WaitFor("new");
  EXPECT_NE(m.find("new \xEF\xBF\xBD\xEF\xBF\xBD line"), std::string::npos) << m;
  EXPECT_EQ(m.find("old line"), std::string::npos);

  std::filesystem::resize_file(path, 0);
  EXPECT_EQ(q.WaitFor("truncated"),
            "{\"level\":\"notice\",\"raw\":\"[dodi-ve] Log file truncated \xE2\x80\x94 seeking to "
            "start\"}");
  {
    std::ofstream f(path, std::ios::app);
    f << "after truncate\n";
  }
  EXPECT_FALSE(q.WaitFor("after truncate").empty());

  std::filesystem::rename(path, path + ".1");
  {
    std::ofstream f(path + ".1", std::ios::app);
    f << "late in old\n";
  }
  testutil::WriteFile(path, "");
  EXPECT_FALSE(q.WaitFor("late in old").empty());
  EXPECT_EQ(q.WaitFor("rotation"),
            "{\"level\":\"notice\",\"raw\":\"[dodi-ve] Log rotation detected \xE2\x80\x94 "
            "reopening in 1s\"}");
  EXPECT_FALSE(q.WaitFor("Following").empty());
  hub.Unregister(id);
  EXPECT_FALSE(tailer.Running());
  // No file at all: the warning names every candidate.
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".1");
  id = hub.Register(q.Client());
  EXPECT_EQ(q.WaitFor("not found"),
            "{\"level\":\"warn\",\"raw\":\"[dodi-ve] HAProxy log file not found \xE2\x80\x94 "
            "retrying in 30s (checked " +
                tmp / "missing.log" + ", " + path + ")\"}");
  hub.Unregister(id);
  // The stopped tails end before the hub and the tailer they use go.
  EXPECT_TRUE(safe::WaitAll(30s));
}

}  // namespace
}  // namespace dodive::monitor
