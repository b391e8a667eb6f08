#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fixture.h"
#include "store/device_usage.h"

namespace dodive::store::testing {
namespace {

using namespace std::chrono_literals;

// Runs the test under a far-east zone (UTC+14) so that local and UTC days differ.
class DeviceUsageTest : public StoreTest {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    StoreTest::SetUp();
  }
  void TearDown() override {
    StoreTest::TearDown();
    if (old_tz_)
      setenv("TZ", old_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> old_tz_;
};

TEST_F(DeviceUsageTest, UsageDayIsTheUTCDay) {
  // 23:30 UTC on 1 March is already 13:30 on 2 March in Kiritimati.
  auto late = clock::FromUTC(2026, 3, 1, 23, 30);
  std::time_t tt = std::chrono::system_clock::to_time_t(late);
  std::tm local{};
  localtime_r(&tt, &local);
  ASSERT_EQ(local.tm_mday, 2) << "time zone data for Pacific/Kiritimati missing";
  EXPECT_EQ(UsageDay(late), "2026-03-01");
  EXPECT_EQ(UsageDay(clock::FromUTC(2026, 3, 1, 23, 59, 59, 999ms)), "2026-03-01");
  EXPECT_EQ(UsageDay(clock::FromUTC(2026, 3, 2, 0, 0, 0)), "2026-03-02");
  // 09:30 local on 2 March is still 1 March in UTC.
  EXPECT_EQ(UsageDay(clock::FromUTC(2026, 3, 1, 19, 30)), "2026-03-01");
}

TEST_F(DeviceUsageTest, CountersAndWindows) {
  int64_t dev = AddDevice("0A");
  int64_t idle = AddDevice("0B");
  // Now: 1 March 2026, 00:30 UTC (14:30 local). Today and the six days before count as the week.
  auto now = clock::FromUTC(2026, 3, 1, 0, 30);
  ASSERT_TRUE(AddDeviceCertUsage(*db_, "0A", UsageDay(now), "a.example", 2, 200));
  ASSERT_TRUE(AddDeviceCertUsage(*db_, "0A", UsageDay(now), "a.example", 3, 300));
  ASSERT_TRUE(AddDeviceCertUsage(*db_, "0A", UsageDay(now), "b.example", 1, 10));
  ASSERT_TRUE(AddDeviceCertUsage(*db_, "0A", UsageDay(now - 24h * 6), "a.example", 10, 1000));
  ASSERT_TRUE(AddDeviceCertUsage(*db_, "0A", UsageDay(now - 24h * 7), "a.example", 100, 10000));
  ASSERT_TRUE(
      AddDeviceCertUsage(*db_, "FFFF", UsageDay(now), "a.example", 1, 1));  // unknown: dropped
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_cert_usage"), 4);
  EXPECT_EQ(Count("SELECT requests FROM device_cert_usage WHERE day = ? AND host = 'a.example'",
                  {UsageDay(now)}),
            5);

  ASSERT_TRUE(RecordDeviceCertSeen(*db_, "0A", "10.0.0.1", "a.example", now));
  auto list = ListDeviceUsage(*db_, now);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  const auto& u = (*list)[0];  // the seen device first
  EXPECT_EQ(u.ID, dev);
  EXPECT_EQ(u.RequestsToday, 6);
  EXPECT_EQ(u.BytesToday, 510);
  EXPECT_EQ(u.RequestsWeek, 16);
  EXPECT_EQ(u.BytesWeek, 1510);
  EXPECT_EQ(u.RequestsTotal, 116);
  EXPECT_EQ(u.BytesTotal, 11510);
  EXPECT_TRUE(u.HostIDs.empty());
  EXPECT_TRUE(u.Status.empty());
  const auto& z = (*list)[1];
  EXPECT_EQ(z.ID, idle);
  EXPECT_EQ(z.RequestsToday + z.BytesToday + z.RequestsWeek + z.BytesWeek + z.RequestsTotal +
                z.BytesTotal,
            0);

  // Deleting the device takes its usage along.
  ASSERT_TRUE(DeleteDeviceCert(*db_, dev));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_cert_usage"), 0);
}

TEST_F(DeviceUsageTest, EventsPerPerson) {
  int64_t anna = AddPerson("Anna"), bert = AddPerson("Bert"), nobody = AddPerson("Nobody");
  AddDevice("0A", anna);
  AddDevice("0C", anna);
  AddDevice("0B", bert);
  auto t = clock::Now();
  ASSERT_TRUE(RecordDeviceCertEvent(*db_, "0A", "a.example", "10.0.0.1", t));
  ASSERT_TRUE(RecordDeviceCertEvent(*db_, "0C", "a.example", "10.0.0.2", t + 1min));
  ASSERT_TRUE(RecordDeviceCertEvent(*db_, "0A", "b.example", "10.0.0.1", t + 2min));
  ASSERT_TRUE(RecordDeviceCertEvent(*db_, "0B", "a.example", "10.0.0.3", t + 3min));
  ASSERT_TRUE(RecordDeviceCertEvent(*db_, "FFFF", "a.example", "10.0.0.3", t));  // dropped
  auto ev = ListDeviceEventsForPerson(*db_, anna, t + 1min, 0);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 2u);
  EXPECT_EQ((*ev)[0].SeenAt, t + 2min);
  EXPECT_EQ((*ev)[0].Host, "b.example");
  EXPECT_EQ((*ev)[1].SeenAt, t + 1min);
  EXPECT_EQ((*ev)[1].SrcIP, "10.0.0.2");
  EXPECT_EQ(ListDeviceEventsForPerson(*db_, anna, t, 1)->size(), 1u);
  EXPECT_TRUE(ListDeviceEventsForPerson(*db_, nobody, t, 100)->empty());

  fake_.Advance(30 * 24h + 1min);
  ASSERT_TRUE(PruneDeviceCertEvents(*db_, 30 * 24h));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_cert_events"), 3);
}

}  // namespace
}  // namespace dodive::store::testing
