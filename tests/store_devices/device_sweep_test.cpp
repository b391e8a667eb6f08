#include <gtest/gtest.h>

#include "fixture.h"
#include "store/device_sweep.h"
#include "store/persons.h"

namespace dodive::store::testing {
namespace {

using namespace std::chrono_literals;

class DeviceSweepTest : public StoreTest {};

constexpr auto kAge = 30 * 24h;

TEST_F(DeviceSweepTest, SelectionAndAge) {
  int64_t p = AddPerson("Anna");
  int64_t old_dev = AddDevice("01", p);  // created at T0
  fake_.Advance(1s);
  int64_t later = AddDevice("02");  // T0 + 1s
  int64_t seen = AddDevice("03");
  int64_t fetched = AddDevice("04");
  int64_t revoked = AddDevice("05");
  int64_t paused = AddDevice("06", 0, 1h);  // also expired by then
  ASSERT_TRUE(RecordDeviceCertSeen(*db_, "03", "10.0.0.1", "a", clock::Now()));
  ASSERT_TRUE(db_->Exec("UPDATE device_certs SET provisioned_at = ? WHERE id = ?",
                        {clock::Now(), fetched}));
  ASSERT_TRUE(RevokeDeviceCert(*db_, revoked));
  ASSERT_TRUE(PauseDeviceCert(*db_, paused));
  (void)seen;

  fake_.Set(T0() + kAge);  // the cutoff is exactly the first device's creation
  auto list = ListUnusedDevices(*db_, kAge);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, old_dev);
  EXPECT_EQ((*list)[0].Person, "Anna");
  EXPECT_EQ((*list)[0].AgeDays, 30);

  fake_.Advance(1s);
  list = ListUnusedDevices(*db_, kAge);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].ID, later);
  EXPECT_EQ((*list)[1].PersonID, 0);
  EXPECT_EQ((*list)[1].Person, "");
  EXPECT_EQ((*list)[2].ID, paused);

  // 47 hours make one whole day.
  fake_.Set(T0() + 47h);
  list = ListUnusedDevices(*db_, 0s);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].AgeDays, 1);
}

TEST_F(DeviceSweepTest, RotRevokesAndDropsPackagesOnce) {
  int64_t a = AddDevice("01"), b = AddDevice("02");
  for (auto id : {a, b})
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO device_enrollments (token, device_cert_id, kind, payload_enc, expires_at) "
        "VALUES (?, ?, 'p12', x'00', '2030-01-01 00:00:00')",
        {fmt::format("t{}", id), id}));
  fake_.Advance(kAge);
  auto r = RotUnusedDevices(*db_, kAge);
  EXPECT_FALSE(r.Failure);
  EXPECT_EQ(r.Handled, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs WHERE revoked_at IS NOT NULL"), 2);
  r = RotUnusedDevices(*db_, kAge);
  EXPECT_EQ(r.Handled, 0);
}

TEST_F(DeviceSweepTest, PruneNeedsTheDevicesTheAdministratorSaw) {
  int64_t a = AddDevice("01"), b = AddDevice("02"), c = AddDevice("03");
  fake_.Advance(kAge);
  // Count differs.
  auto r = PruneUnusedDevices(*db_, kAge, {a, b});
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->message,
            "die Liste hat sich geändert: neu in der Liste „Gerät 03“ — bitte neu ansehen");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs"), 3);

  // Same count, other devices: one of the shown devices was used meanwhile and a new one
  // became old enough.
  ASSERT_TRUE(RecordDeviceCertSeen(*db_, "01", "10.0.0.1", "x", clock::Now()));
  r = PruneUnusedDevices(*db_, kAge, {c, a});
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->message,
            "die Liste hat sich geändert: neu in der Liste „Gerät 02“; nicht mehr in der Liste "
            "„Gerät 01“ (inzwischen eingerichtet oder gesperrt) — bitte neu ansehen");
  EXPECT_EQ(r.Handled, 0);
  fake_.Set(T0());
  int64_t d = AddDevice("04");
  fake_.Set(T0() + kAge);
  r = PruneUnusedDevices(*db_, kAge, {a, b, c});
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->message,
            "die Liste hat sich geändert: neu in der Liste „Gerät 04“; nicht mehr in der Liste "
            "„Gerät 01“ (inzwischen eingerichtet oder gesperrt) — bitte neu ansehen");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs"), 4);

  // A shown device deleted meanwhile (or never there).
  r = PruneUnusedDevices(*db_, kAge, {d, c, b, 999});
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->message,
            "die Liste hat sich geändert: nicht vorhanden: Gerät Nr. 999 — bitte neu ansehen");
  r = PruneUnusedDevices(*db_, kAge, {d, c, b});
  EXPECT_FALSE(r.Failure);
  EXPECT_EQ(r.Handled, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_certs"), 1);
}

}  // namespace
}  // namespace dodive::store::testing
