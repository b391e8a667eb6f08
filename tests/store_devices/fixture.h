// A fresh migrated database per test, with small helpers that insert hosts, persons and
// devices directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "clock/clock.h"
#include "store/db.h"
#include "store/device_certs.h"
#include "testutil/testutil.h"

namespace dodive::store::testing {

// Fixed starting time of every test, so expected times can be worked out by hand.
inline clock::TimePoint T0() {
  return clock::FromUTC(2026, 3, 1, 12, 0, 0);
}

class StoreTest : public ::testing::Test {
 protected:
  // scoped_ is built from fake_, so fake_ must stay declared before it; members are initialised in
  // declaration order.
  StoreTest() : fake_(T0()), scoped_(fake_) {}

  void SetUp() override {
    auto r = DB::Open(tmp_ / "dodive.db");
    ASSERT_TRUE(r) << r.error().message;
    db_ = std::move(*r);
  }
  void TearDown() override {
    // db_ is still null when SetUp failed to open the database.
    if (db_) db_->Close();
  }

  // hostnames_json goes into the column as given, so it must be a JSON array such as
  // ["mail.example.org"].
  int64_t AddHost(const std::string& name, bool device_access = false,
                  const std::string& hostnames_json = "[]") {
    auto r = db_->QueryRow(
        "INSERT INTO proxy_hosts (name, hostnames, device_cert_access) VALUES (?, ?, ?) RETURNING "
        "id",
        {name, hostnames_json, device_access});
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().message);
    return r && *r ? (*r)->Int(0) : 0;
  }

  int64_t AddPerson(const std::string& name) {
    auto r = db_->QueryRow("INSERT INTO persons (display_name) VALUES (?) RETURNING id", {name});
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().message);
    return r && *r ? (*r)->Int(0) : 0;
  }

  // A device valid for `valid` from the fake clock's now.
  int64_t AddDevice(const std::string& serial, int64_t person_id = 0,
                    clock::Duration valid = std::chrono::hours(24 * 365)) {
    // Fingerprint and certificate are the same placeholders for every device; only the serial and
    // label tell them apart.
    DeviceCert d;
    d.Label = "Gerät " + serial;
    d.Platform = "ios";
    d.Serial = serial;
    d.Fingerprint = "sha256:" + std::string(64, '0');
    d.CertPEM = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
    d.NotAfter = clock::Now() + valid;
    d.PersonID = person_id;
    auto st = CreateDeviceCert(*db_, d);
    EXPECT_TRUE(st) << st.error().message;
    // The id is filled in by CreateDeviceCert.
    return d.ID;
  }

  // Reads the first column of the first row. A failed query gives -1, so a check for 0 cannot pass
  // by accident.
  int64_t Count(const std::string& sql, const Args& args = {}) {
    auto r = db_->QueryRow(sql, args);
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().message);
    return r && *r ? (*r)->Int(0) : -1;
  }

  // Declared first and so destroyed last, after the database inside it is gone.
  testutil::TempDir tmp_;
  clock::FakeClock fake_;
  clock::ScopedClock scoped_;
  std::unique_ptr<DB> db_;
};

}  // namespace dodive::store::testing
