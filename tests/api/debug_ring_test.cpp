#include "api/debug_ring.h"

#include <gtest/gtest.h>

#include "log/log.h"

using dodive::api::DebugRing;

TEST(DebugRing, KeepsWholeLinesAndDropsTheOldest) {
  DebugRing ring(20);
  ring.Write("first line\n");  // 11 bytes
  ring.Write("second ");       // waits for its line feed
  EXPECT_EQ(ring.Dump(), "first line\n");
  ring.Write("part\nthird\n");  // "second part\n" (12) pushes "first line" out
  EXPECT_EQ(ring.Dump(), "second part\nthird\n");
  EXPECT_LE(ring.Bytes(), 20u);
  ring.Write(std::string(30, 'x') + "\n");  // a line larger than the ring fits nowhere
  EXPECT_EQ(ring.Dump(), "");
}

TEST(DebugRing, IsFedByTheProcessLog) {
  auto ring = std::make_shared<DebugRing>();
  dodive::log::SetStderr(false);
  dodive::api::FeedLogInto(ring);
  dodive::log::Printf("hello {}", 42);
  dodive::api::FeedLogInto(nullptr);
  dodive::log::Printf("not kept");
  dodive::log::SetStderr(true);
  std::string text = ring->Dump();
  EXPECT_NE(text.find(" hello 42\n"), std::string::npos);
  EXPECT_EQ(text.find("not kept"), std::string::npos);
  EXPECT_EQ(text.size(), dodive::log::Prefix().size() + 9);
}
