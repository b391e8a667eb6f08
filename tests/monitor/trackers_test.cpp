// Device rates and sightings, server errors, handshake failures, countries and blocklist hits,
// and the collector handing one line to every attached tracker.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../store_devices/fixture.h"
#include "monitor/device_trackers.h"
#include "monitor/error_trackers.h"
#include "monitor/geo_trackers.h"
#include "monitor/log_collector.h"
#include "store/blocklist.h"
#include "store/settings.h"

namespace dodive::monitor {
namespace {

using namespace std::chrono_literals;
using store::testing::StoreTest;
using store::testing::T0;

// The times are passed in by hand, so each gap is exact. Three stages are told apart: a device
// with samples in the last 2 seconds is active, one silent for 3 seconds is still listed with zero
// rates, and one last seen 61 seconds ago is gone.
TEST(RateTracker, RatesActiveFlagExpiryAndEviction) {
  RateTracker rt;
  auto t = T0();
  rt.Add("AA", "shop", 1000, 10, t);
  rt.Add("AA", "mail", 3000, 20, t + 1s);
  auto s = rt.Snapshot(t + 1s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Host, "mail");
  // The sums are divided by the 2 seconds of the window, not by the 1 second between the samples:
  // (1000 + 3000) / 2 = 2000 in, (10 + 20) / 2 = 15 out and 2 / 2 = 1 request.
  EXPECT_DOUBLE_EQ(s[0].In, 2000);
  EXPECT_DOUBLE_EQ(s[0].Out, 15);
  EXPECT_DOUBLE_EQ(s[0].Requests, 1);
  EXPECT_TRUE(s[0].Active);
  s = rt.Snapshot(t + 4s);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].In, 0);
  EXPECT_EQ(s[0].Requests, 0);
  EXPECT_FALSE(s[0].Active);
  EXPECT_EQ(s[0].TotalIn, 4000);
  EXPECT_TRUE(rt.Snapshot(t + 62s).empty());

  // A busy device keeps exactly the samples of the last 2 seconds.
  RateTracker busy;
  // Sample k comes at 10 ms * k and carries k bytes, so the byte sum shows exactly which samples
  // were kept. The snapshot at 9990 ms reaches back to 7990 ms, and sample 799, right on that
  // edge, still counts: 201 samples / 2 s = 100.5.
  for (int k = 0; k < 1000; ++k) busy.Add("BB", "shop", k, 1, t + 10ms * k);
  auto b = busy.Snapshot(t + 9990ms);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_DOUBLE_EQ(b[0].Requests, 100.5);                  // samples 799 to 999
  EXPECT_DOUBLE_EQ(b[0].In, (799 + 999) * 201 / 2 * 0.5);  // their byte counts
  EXPECT_EQ(b[0].TotalIn, 999 * 1000 / 2);

  // The 4097th device evicts the least recently seen one.
  for (int i = 0; i < 4096; ++i) rt.Add(fmt::format("S{:05d}", i), "h", 1, 1, t + 100s + 1ms * i);
  // The devices were last seen 1 ms apart, S00000 first, so there is one definite oldest. It has
  // been idle for only 5 seconds here, so its absence comes from the cap and not from expiry.
  rt.Add("NEW", "h", 1, 1, t + 105s);
  auto m = rt.Rates(t + 105s);
  EXPECT_EQ(m.size(), 4096u);
  EXPECT_FALSE(m.count("S00000"));
  EXPECT_TRUE(m.count("S00001"));
  EXPECT_TRUE(m.count("NEW"));
}

class DeviceSeen : public StoreTest {
 protected:
  int64_t Events() { return Count("SELECT COUNT(*) FROM device_cert_events"); }
  int64_t Requests(const std::string& host) {
    // SUM over no rows is NULL in SQL; COALESCE turns it into 0, so a host that was never written
    // compares as zero requests.
    return Count("SELECT COALESCE(SUM(requests), 0) FROM device_cert_usage WHERE host = ?", {host});
  }
};

// Record only queues a sighting; WriteDue writes those that are due, at most one event a minute
// for a device. Requests held back in between are not lost but added to the next write.
TEST_F(DeviceSeen, ThrottleOnePerMinuteAndSerialRules) {
  AddDevice("0A1B2C3D4E5F6071");
  DeviceSeenTracker d(db_.get());
  auto t = T0();
  d.Record("0a1b2c3d4e5f6071", "10.0.0.1", "shop", 100, t);  // lower case: written upper case
  d.WriteDue();
  EXPECT_EQ(Events(), 1);
  EXPECT_EQ(Requests("shop"), 1);
  d.Record("0A1B2C3D4E5F6071", "10.0.0.2", "shop", 100, t + 20s);
  d.Record("0A1B2C3D4E5F6071", "10.0.0.3", "mail", 100, t + 40s);
  d.WriteDue();
  EXPECT_EQ(Events(), 1);
  // At 70 s the minute since the first write is over. This sighting carries the two held back, and
  // all 3 requests go to its own host, mail, although the one at 20 s named shop.
  d.Record("0A1B2C3D4E5F6071", "10.0.0.4", "mail", 100, t + 70s);
  d.WriteDue();
  EXPECT_EQ(Events(), 2);
  EXPECT_EQ(Requests("mail"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE last_src_ip = '10.0.0.4'"), 1);

  // Serials that are not 8 to 32 hexadecimal digits are never written.
  for (const std::string& bad :
       {std::string("0A1B2C3"), std::string(33, 'A'), std::string("0A1B2C3G")})
    d.Record(bad, "10.0.0.9", "x", 1, t + 200s);
  // Flush also writes what is not yet due, so the zero for host x cannot be a mere delay.
  d.Flush();
  EXPECT_EQ(Requests("x"), 0);
  // An unknown serial changes nothing and raises nothing.
  d.Record("FFFFFFFF", "10.0.0.9", "y", 1, t + 300s);
  // FFFFFFFF has eight hexadecimal digits and so the right form; what keeps it out is that no
  // device has this serial.
  d.WriteDue();
  EXPECT_EQ(Requests("y"), 0);
}

TEST_F(DeviceSeen, AFailedStatementLeavesTheOthersWritten) {
  AddDevice("0A1B2C3D4E5F6071");
  // With its table gone the usage insert fails, while the event and the update of the device row
  // must still be kept.
  ASSERT_TRUE(db_->Exec("DROP TABLE device_cert_usage"));
  DeviceSeenTracker d(db_.get());
  d.Record("0A1B2C3D4E5F6071", "10.0.0.1", "shop", 100, T0());
  d.WriteDue();
  EXPECT_EQ(Events(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE last_src_ip = '10.0.0.1'"), 1);
}

// The sightings that fall due in one read are written together: every known device of the
// batch, whatever serials of no device stand between them; a transaction that fails as a
// whole writes none of them, and they are written later with the pending ones.
TEST_F(DeviceSeen, DueSightingsAreWrittenTogether) {
  AddDevice("AAAA0001");
  AddDevice("AAAA0002");
  DeviceSeenTracker d(db_.get());
  auto t = T0();
  d.Record("AAAA0001", "10.0.0.1", "shop", 10, t);
  d.Record("FFFF0000", "10.0.0.9", "shop", 10, t);  // no device
  d.Record("AAAA0002", "10.0.0.2", "mail", 20, t);
  EXPECT_EQ(Events(), 0);  // queued until the end of the read
  d.WriteDue();
  EXPECT_EQ(Events(), 2);
  EXPECT_EQ(Requests("shop"), 1);
  EXPECT_EQ(Requests("mail"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE last_seen IS NOT NULL"), 2);

  // An event insert that rolls the whole transaction back.
  ASSERT_TRUE(db_->Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON device_cert_events WHEN NEW.host = 'refused' "
      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
  // RAISE(ROLLBACK) ends the whole transaction, unlike the missing table in the test above, where
  // only one statement fails. Both devices are due at 70 s, so the good sighting of AAAA0001 is
  // undone together with the refused one.
  d.Record("AAAA0001", "10.0.0.3", "shop", 10, t + 70s);
  d.Record("AAAA0002", "10.0.0.4", "refused", 20, t + 70s);
  d.WriteDue();
  EXPECT_EQ(Events(), 2);
  EXPECT_EQ(Requests("shop"), 1);  // nothing of the batch, not even what ran before
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE last_src_ip = '10.0.0.3'"), 0);
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse"));
  // The minute is measured from the failed try at 70 s, not from the last successful write at t,
  // or this sighting would be due at once.
  d.Record("AAAA0001", "10.0.0.5", "shop", 10, t + 80s);  // within the minute: pending
  d.WriteDue();
  EXPECT_EQ(Events(), 2);
  d.Flush();
  // Each device gets one event for all it had pending, so 2 + 2 = 4. For shop, the request already
  // stored is joined by those of 70 s and 80 s, which makes 3.
  EXPECT_EQ(Events(), 4);
  EXPECT_EQ(Requests("shop"), 3);
  EXPECT_EQ(Requests("refused"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE last_src_ip = '10.0.0.5'"), 1);
}

TEST_F(DeviceSeen, FlushWritesPendingAndCountsAsTheLatestWrite) {
  AddDevice("AABBCCDD");
  DeviceSeenTracker d(db_.get());
  auto t = T0();
  d.Record("AABBCCDD", "10.0.0.1", "shop", 0, t);
  d.Record("AABBCCDD", "10.0.0.1", "shop", 0, t + 20s);
  d.Record("AABBCCDD", "10.0.0.1", "shop", 0, t + 40s);
  // The sighting at t is due but not yet written, and those at 20 s and 40 s are held back. Flush
  // writes both groups: one event for the first, one for the other two together, 3 requests in
  // all.
  d.Flush();
  EXPECT_EQ(Events(), 2);
  EXPECT_EQ(Requests("shop"), 3);
  d.Record("AABBCCDD", "10.0.0.1", "shop", 0, t + 90s);  // within 60 s of the flushed 40 s
  d.WriteDue();
  EXPECT_EQ(Events(), 2);
  // Exactly 60 s after the flushed sighting of 40 s counts as due. It takes the one held at 90 s
  // with it, so shop goes from 3 to 5 requests.
  d.Record("AABBCCDD", "10.0.0.1", "shop", 0, t + 100s);
  d.WriteDue();
  EXPECT_EQ(Events(), 3);
  EXPECT_EQ(Requests("shop"), 5);
  // At shutdown the pending sightings are written once more; nothing pending: nothing.
  d.Flush();
  EXPECT_EQ(Events(), 3);
}

TEST(ErrorTracker, WindowTopListsAndCaps) {
  ErrorTracker e;
  auto t = T0() + 30s;  // 12:00:30
  for (int i = 0; i < 8; ++i) e.Record("be_http_api", "10.0.0.1", "", 200, false, t);
  e.Record("be_http_api", "10.0.0.1", "GET /api", 502, false, t);
  e.Record("be_http_api", "10.0.0.2", "GET /api", 502, false, t);
  e.Record("be_http_404", "10.0.0.3", "", 404, false, t);
  e.Record("fe_http_80", "10.0.0.3", "", 403, true, t);
  auto s = e.Snapshot(t);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Backend, "be_http_api");
  EXPECT_EQ(s[0].Total, 10u);
  // Only the two 502 answers are errors, 2 / 10 = 0.2. The 404 and 403 recorded above raise a
  // total but no error count of their backend here.
  EXPECT_EQ(s[0].Errors, 2u);
  EXPECT_DOUBLE_EQ(s[0].ErrorRate, 0.2);
  ASSERT_EQ(s[0].TopPaths.size(), 1u);
  EXPECT_EQ(s[0].TopPaths[0].Label, "GET /api");
  EXPECT_EQ(s[0].TopPaths[0].Count, 2u);
  EXPECT_EQ(s[0].TopIPs.size(), 2u);
  EXPECT_EQ(s[1].Backend, "be_http_404");
  EXPECT_EQ(s[1].Errors, 0u);
  EXPECT_TRUE(s[1].TopPaths.empty());
  EXPECT_EQ(ToJSON(s[1])["top_paths"], nullptr);
  EXPECT_EQ(s[2].NoSrv, 1u);
  // Counted up to 12:04:59, no longer from 12:05:00.
  EXPECT_EQ(e.Snapshot(T0() + 299s).size(), 3u);
  // The window moves in whole minutes. What was recorded at 12:00:30 leaves with the minute 12:00,
  // after 270 seconds and not after a full 300.
  EXPECT_TRUE(e.Snapshot(T0() + 300s).empty());

  // The 65th label and the 33rd address go under "(weitere)".
  ErrorTracker c;
  for (int i = 0; i < 70; ++i)
    c.Record("be_x", fmt::format("10.1.0.{}", i), fmt::format("GET /p{}", i), 500, false, t);
  // All 70 paths and addresses differ, one request each. The collecting entry gets 70 - 64 = 6
  // paths and 70 - 32 = 38 addresses, and so leads both lists.
  auto cs = c.Snapshot(t);
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].TopPaths[0].Label, "(weitere)");
  EXPECT_EQ(cs[0].TopPaths[0].Count, 6u);
  EXPECT_EQ(cs[0].TopIPs[0].Label, "(weitere)");
  EXPECT_EQ(cs[0].TopIPs[0].Count, 38u);

  // With 256 backends held a new one stays untracked.
  ErrorTracker full;
  for (int i = 0; i < 256; ++i) full.Record(fmt::format("be_{}", i), "", "", 200, false, t);
  full.Record("be_new", "", "", 200, false, t);
  EXPECT_EQ(full.Snapshot(t).size(), 256u);
}

// The maps behind the trackers keep no order: equal counts come out by name in byte order
// whatever the order the keys arrived in.
TEST(ErrorTracker, TiesByNameInSnapshotsAndTopLists) {
  auto t = T0() + 30s;
  ErrorTracker e;
  const std::vector<std::string> names = {"be_z", "be_b", "be_y", "be_a", "be_m", "be_B"};
  // Each of the six backends gets the same six errors, so only the names can decide the order. The
  // address ends in the letter at index 5 of the label, the one after "GET /", which ties the
  // addresses in the same way.
  for (const auto& n : names) {
    for (const auto& p : {"GET /z", "GET /b", "GET /y", "GET /a", "GET /m", "GET /c"})
      e.Record(n, std::string("10.0.0.") + p[5], p, 502, false, t);
  }
  e.Record("be_q", "10.0.0.9", "", 200, false, t);  // fewest errors: last
  auto s = e.Snapshot(t);
  ASSERT_EQ(s.size(), 7u);
  std::vector<std::string> got;
  for (const auto& st : s) got.push_back(st.Backend);
  // In byte order upper case comes before lower case, hence be_B before be_a. The error count is
  // compared before the name, which puts be_q last.
  EXPECT_EQ(got,
            (std::vector<std::string>{"be_B", "be_a", "be_b", "be_m", "be_y", "be_z", "be_q"}));
  std::vector<std::string> paths, ips;
  for (const auto& l : s[0].TopPaths) paths.push_back(l.Label);
  for (const auto& l : s[0].TopIPs) ips.push_back(l.Label);
  // The top lists hold five entries. Of six equal ones the last by name, the one ending in z, is
  // cut, although it was recorded first.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /a", "GET /b", "GET /c", "GET /m", "GET /y"}));
  EXPECT_EQ(ips,
            (std::vector<std::string>{"10.0.0.a", "10.0.0.b", "10.0.0.c", "10.0.0.m", "10.0.0.y"}));

  RateTracker rt;
  for (const auto& serial : {"FF01", "0A02", "C003", "0A01", "B004"}) rt.Add(serial, "h", 1, 1, t);
  std::vector<std::string> serials;
  for (const auto& r : rt.Snapshot(t)) serials.push_back(r.Serial);
  EXPECT_EQ(serials, (std::vector<std::string>{"0A01", "0A02", "B004", "C003", "FF01"}));
}

TEST(ErrorTracker, PruneEmptiesTopListsAfterFiveQuietMinutesAndDropsIdleBackends) {
  // Prune takes no time argument, so the test moves the clock itself instead of passing times in.
  clock::FakeClock fc(T0());
  clock::ScopedClock sc(fc);
  ErrorTracker e;
  e.Record("be_a", "10.0.0.1", "GET /", 500, false, T0());
  fc.Advance(6min);
  e.Record("be_a", "10.0.0.1", "", 200, false, clock::Now());
  e.Prune();
  // The error is six minutes old and outside the window; only the 200 just recorded is counted.
  auto s = e.Snapshot(clock::Now());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Total, 1u);
  EXPECT_EQ(s[0].Errors, 0u);
  fc.Advance(11min);
  e.Prune();
  EXPECT_TRUE(e.Snapshot(clock::Now() - 6min).empty());
}

TEST(HandshakeTracker, LinesCountsAndFrontend) {
  struct Case {
    std::string record;
    bool ok;
    std::string ip, fe;
  };
  const Case cases[] = {
      {"10.0.0.7:4711 [14/Dec/2026:21:00:00.123] fe_http_all-443/1: SSL handshake failure", true,
       "10.0.0.7", "all-443"},
      {"10.0.0.7:1 [x] fe_http_all-443/1: SSL handshake failure (certificate)", true, "10.0.0.7",
       "all-443"},
      {"[::1]:1 [x] fe_tcp_mail/2: SSL handshake failures", true, "[::1]", "mail"},
      {"10.0.0.7:1 [x] fe_http_all-443/1: ssl handshake failure", false, "", ""},
      {"10.0.0.7:1 [x] fe_http_all-443/1: SSL handshake: failure", false, "", ""},
      {"10.0.0.7:1 [x] fe/1: SSL handshake", false, "", ""},
  };
  // The address keeps its brackets and the frontend loses its fe_http_ or fe_tcp_ start and the
  // part from the slash. The phrase is matched with its case, and text after it, as in "failures",
  // does no harm.
  for (const auto& c : cases) {
    HandshakeLine h;
    EXPECT_EQ(parseHandshakeLine(c.record, h), c.ok) << c.record;
    if (c.ok) {
      EXPECT_EQ(h.ip, c.ip);
      EXPECT_EQ(h.frontend, c.fe);
    }
  }

  HandshakeTracker t(2);
  auto now = T0() + 10s;
  for (int i = 0; i < 12; ++i) t.Record("10.0.0.7", i < 8 ? "all-443" : "mail", now);
  t.Record("10.0.0.8", "x", now);
  t.Record("10.0.0.9", "x", now);  // beyond the limit of two addresses
  auto s = t.Snapshot(now);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].IP, "10.0.0.7");
  EXPECT_EQ(s[0].Count, 12u);
  // The count is spread over the five minutes of the window, 12 / 5 = 2.4, even though all of it
  // came at one instant. The frontend shown is all-443 with 8 failures, not mail, which came last
  // with 4.
  EXPECT_DOUBLE_EQ(s[0].PerMinute, 2.4);
  EXPECT_EQ(s[0].Frontend, "all-443");
  EXPECT_EQ(s[1].IP, "10.0.0.8");
}

TEST(NormalizeRequest, Labels) {
  // Two hundred bytes of two-byte characters test the cut of a long label. The result keeps 5
  // bytes of "GET /" and 94 of the path, which are 47 whole characters, so the ellipsis never
  // follows half a character.
  std::string twoByte;
  for (int i = 0; i < 100; ++i) twoByte += "\xC3\xA4";
  const std::pair<std::string, std::string> cases[] = {
      {"x \"GET /api?page=2 HTTP/1.1\"", "GET /api"},
      {"x \"GET /a#frag HTTP/1.1\"", "GET /a"},
      {"x \"<BADREQ>\"", "-"},
      {"x \"\"", "-"},
      {"x \"GET\"", "-"},
      {"x no quotes", "-"},
      {"x \"GET http://example.org HTTP/1.1\"", "GET /"},
      {"x \"GET https://example.org/p/q?x HTTP/1.1\"", "GET /p/q"},
      {"x \"GET /" + twoByte + " HTTP/1.1\"", "GET /" + twoByte.substr(0, 94) + "\xE2\x80\xA6"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeRequest(in), want) << in;
}

// Decides by the start of the address alone. An empty string means that no country is known, and
// the tracker must not count such an address.
struct FakeCountries : CountryLookup {
  std::string LookupCountry(std::string_view ip) const override {
    if (ip.starts_with("81.")) return "DE";
    if (ip.starts_with("82.")) return "FR";
    return "";
  }
  int64_t Count() const override { return 2; }
};
// One address is on two feeds, so that a single request has to give two hits, one for each feed.
struct FakeFeeds : FeedLookup {
  std::vector<std::string> Lookup(std::string_view ip) const override {
    if (ip == "203.0.113.9") return {"spamhaus_drop", "blocklist_de"};
    if (ip.starts_with("198.51.100.")) return {"cins"};
    return {};
  }
};

class GeoBlocklist : public StoreTest {};

TEST_F(GeoBlocklist, CountriesBlockedFlagAndFlush) {
  FakeCountries geo;
  ASSERT_TRUE(store::AddBlockedCountry(*db_, "de", ""));
  GeoTracker g(db_.get(), &geo);
  // The tracker is told to read the blocked countries after each change in the store. The code was
  // added as "de", yet it must match the "DE" of the lookup.
  g.RefreshBlocked();
  g.Record("81.0.0.1");
  g.Record("81.0.0.2");
  g.Record("82.0.0.1");
  g.Record("10.0.0.1");   // no country
  g.Record("not an ip");  // invalid
  g.flush();
  EXPECT_EQ(Count("SELECT request_count FROM geo_request_stats WHERE country_code = 'DE'"), 2);
  EXPECT_EQ(Count("SELECT blocked_count FROM geo_request_stats WHERE country_code = 'DE'"), 2);
  EXPECT_EQ(Count("SELECT blocked_count FROM geo_request_stats WHERE country_code = 'FR'"), 0);
  ASSERT_TRUE(store::RemoveBlockedCountry(*db_, "DE"));
  g.RefreshBlocked();
  g.Record("81.0.0.1");
  g.flush();
  EXPECT_EQ(Count("SELECT SUM(blocked_count) FROM geo_request_stats"), 2);
  g.flush();  // nothing counted: no row
  // A flush adds rows of its own and does not merge them into earlier ones: DE and FR from the
  // first, DE from the second, none from the third.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM geo_request_stats"), 3);
  // Without a country database nothing is counted.
  GeoTracker none(db_.get(), nullptr);
  none.Record("81.0.0.1");
  none.flush();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM geo_request_stats"), 3);
}

TEST_F(GeoBlocklist, HitKeysEnforcementCapAndFinalFlush) {
  FakeFeeds feeds;
  BlocklistTracker b(db_.get(), &feeds);
  b.RefreshEnforce();
  b.Record("203.0.113.9", "shop");
  b.Record("203.0.113.9", "shop");
  b.Record("203.0.113.9", "mail");
  b.Record("203.0.113.9", "");
  b.Record("10.0.0.1", "shop");
  b.flush();
  // A key is made of feed and host: three hosts, the empty one included, times two feeds give 6
  // rows. The repeated request for shop raises a count instead of adding a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocklist_hits"), 6);
  EXPECT_EQ(Count("SELECT hits FROM blocklist_hits WHERE host = 'shop' AND feed_id = "
                  "'blocklist_de'"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocklist_hits WHERE blocked"), 0);
  ASSERT_TRUE(store::SetBlocklistEnforce(*db_, true));
  // Changing the setting in the store is not enough for the tracker; it takes the value over in
  // RefreshEnforce. Rows already written stay unblocked, so only the two new ones match below.
  b.RefreshEnforce();
  b.Record("203.0.113.9", "shop");
  b.flush();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocklist_hits WHERE blocked"), 2);

  // The 20001st key of one interval is not counted; after the flush keys count again.
  for (int i = 0; i < 20001; ++i)
    b.Record(fmt::format("198.51.100.{}", i % 250), fmt::format("h{}", i / 250));
  // Remainder and quotient of i by 250 form a different pair for every i, and these addresses are
  // on one feed, so 20001 records make 20001 keys.
  b.flush();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocklist_hits WHERE feed_id = 'cins'"), 20000);

  // Stopped: the loop writes the last partial interval and ends.
  b.Record("203.0.113.9", "last");
  // Stop comes first because flushLoop runs on the test's own thread here: it finds the stop
  // already requested, writes what is left and returns.
  b.Stop();
  b.flushLoop();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocklist_hits WHERE host = 'last'"), 2);
}

TEST_F(GeoBlocklist, CollectorFeedsEveryAttachedTracker) {
  AddDevice("0A1B2C3D4E5F6071");
  FakeCountries geo;
  FakeFeeds feeds;
  ConnTracker conns;
  LatencyTracker lat;
  RateTracker rates;
  ErrorTracker errs;
  HandshakeTracker hs;
  DeviceSeenTracker seen(db_.get());
  GeoTracker g(db_.get(), &geo);
  BlocklistTracker b(db_.get(), &feeds);
  // The collector is not started; the lines go straight into HandleLine and no file is needed. It
  // works through pointers to the trackers, which are declared before it and therefore outlive it.
  LogCollector c(&conns, &lat, LogCollector::Options{{"/nonexistent"}});
  c.SetRateTracker(&rates);
  c.SetErrorTracker(&errs);
  c.SetHandshakeTracker(&hs);
  c.SetDeviceSeenTracker(&seen);
  c.SetGeoTracker(&g);
  c.SetBlocklistTracker(&b);
  const std::string p = "Dec 14 21:00:00 gw haproxy[4242]: ";
  c.HandleLine(p +
               "203.0.113.9:1 [x] fe_httpcert_shop~ be_http_shop/s 0/0/0/5/5 502 777 - - "
               "---- 1/1/0/0/0 0/0 {0A1B2C3D4E5F6071} \"GET /fail?x=1 HTTP/1.1\" 300");
  c.HandleLine(p +
               "81.0.0.1:1 [x] fe_http_80 fe_http_80/<NOSRV> 0/-1/-1/-1/0 403 0 - - ---- "
               "1/1/0/0/0 0/0 \"GET / HTTP/1.1\"");
  c.HandleLine(p + "10.0.0.7:4711 [x] fe_http_all-443/1: SSL handshake failure");
  // A forged handshake line inside another program's text changes nothing.
  c.HandleLine(
      "Dec 14 21:00:00 gw postfix/smtpd[7]: x haproxy[1]: 10.0.0.66:1 [x] fe/1: SSL "
      "handshake failure");

  // The two request lines give one connection each; the handshake line gives none. Only the first
  // also counts for latency, as the second never reached a server and has -1 for its response
  // time.
  EXPECT_EQ(conns.Snapshot().size(), 2u);
  ASSERT_EQ(lat.Snapshot().size(), 1u);
  auto es = errs.Snapshot(clock::Now());
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].Backend, "be_http_shop");
  EXPECT_EQ(es[0].TopPaths[0].Label, "GET /fail");
  EXPECT_EQ(es[1].Backend, "fe_http_80");
  EXPECT_EQ(es[1].NoSrv, 1u);
  auto h = hs.Snapshot(clock::Now());
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].IP, "10.0.0.7");
  auto r = rates.Rates(clock::Now());
  ASSERT_EQ(r.size(), 1u);
  // The 300 after the quoted request is what the client sent, the 777 after the status what it
  // received. Only this line carries a serial in braces, so there is one device.
  EXPECT_EQ(r.begin()->second.TotalIn, 300);
  EXPECT_EQ(r.begin()->second.TotalOut, 777);
  // Neither WriteDue nor Flush was called here, so the event shows that HandleLine writes the due
  // sightings itself. The country and blocklist counts, in contrast, need the flushes below.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_cert_events"), 1);
  g.flush();
  b.flush();
  EXPECT_EQ(Count("SELECT request_count FROM geo_request_stats WHERE country_code = 'DE'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocklist_hits WHERE host = 'shop'"), 2);
}

}  // namespace
}  // namespace dodive::monitor
