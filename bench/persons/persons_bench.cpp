// The persons list (GET /api/persons: every person with status, hosts and devices, plus the
// host options) and the person usage monitor (GET /api/monitoring/persons: the grouped usage
// of every device summed per person) at 1,000 persons, 3,000 devices on 20 hosts and 90 days
// of usage rows, each beside a plain sqlite3 connection reading the same rows from the same
// database file (every column stepped, no objects built); printed as ratios.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/devices/devices.h"
#include "api/devices/internal.h"
#include "api/persons/persons.h"
#include "api/server.h"
#include "http/http.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/device_usage.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;

namespace {

// 1,000 persons with 3 devices each make 3,000 devices. Every fourth device gets no usage, which
// leaves 2,250 devices with 90 days each, or 202,500 usage rows.
constexpr int kPersons = 1000, kDevicesPer = 3, kHosts = 20, kDays = 90;

// Steps through every row of each query and touches every column, as a reader must.
size_t ReadRaw(sqlite3* c, const std::vector<std::string>& queries,
               const std::vector<std::string>& args = {}) {
  // Counts the bytes of all values, plus 1 for each NULL, so the result depends on every column
  // read. A query that cannot be prepared ends the pass with 0.
  size_t n = 0;
  for (const auto& q : queries) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, q.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "%s: %s\n", q.c_str(), sqlite3_errmsg(c));
      return 0;
    }
    // Binds no more values than the statement has parameters, so one argument list can serve
    // queries with and without them. SQLite numbers parameters from 1, hence i + 1.
    for (size_t i = 0; i < args.size() && i < size_t(sqlite3_bind_parameter_count(st)); ++i)
      sqlite3_bind_text(st, int(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    int cols = sqlite3_column_count(st);
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int k = 0; k < cols; ++k) {
        // The text must be fetched before its length: this call converts numbers to text, and the
        // byte count then refers to that text. The integer 10 adds 2 bytes.
        const unsigned char* t = sqlite3_column_text(st, k);
        n += t ? size_t(sqlite3_column_bytes(st, k)) : 1;
      }
    }
    sqlite3_finalize(st);
  }
  return n;
}

// Runs the function five times and returns the shortest time in milliseconds, so a slow first run
// on cold caches or a passing disturbance does not count. The function must be repeatable, since
// each run does the whole work again.
template <class F>
double Best(F&& fn) {
  double best = 1e18;
  for (int rep = 0; rep < 5; ++rep) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  testutil::TempDir tmp;
  paths::Set(paths::Paths::UnderRoot(tmp.str()));
  std::string file = tmp / "bench.db";
  auto opened = store::DB::Open(file);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  auto& db = **opened;
  // One instant serves the expiry dates, the last-seen times, the usage days and the bounds of the
  // raw query below, so these agree even if the run crosses midnight.
  auto now = clock::Now();
  {
    // A single transaction spares a commit for each of the more than 200,000 inserts.
    auto tx = db.Begin();
    for (int h = 0; h < kHosts; ++h)
      (void)tx->Exec(
          "INSERT INTO proxy_hosts (name, hostnames, device_cert_access) VALUES (?, ?, 1)",
          {"host" + std::to_string(h), "[\"host" + std::to_string(h) + ".bench.test\"]"});
    int64_t device = 0;
    for (int p = 0; p < kPersons; ++p) {
      (void)tx->Exec(
          "INSERT INTO persons (display_name, mail, upn, eas_user, eas_domain) VALUES (?, ?, ?, "
          "?, 'CORP')",
          {"Person " + std::to_string(p), "p" + std::to_string(p) + "@example.org",
           "p" + std::to_string(p) + "@corp.example", "p" + std::to_string(p)});
      // The ids are counted here, not read back, so the links are right only while the tables
      // start empty and number their rows from 1 in insertion order.
      int64_t pid = p + 1;
      // Person 0 gets hosts 1 and 8, person 6 gets hosts 19 and 6. The two picks lie 7 apart
      // modulo 20, so they always differ.
      for (int k = 0; k < 2; ++k)
        (void)tx->Exec("INSERT OR IGNORE INTO person_hosts VALUES (?, ?)",
                       {pid, int64_t((p * 3 + k * 7) % kHosts + 1)});
      for (int d = 0; d < kDevicesPer; ++d) {
        ++device;
        char serial[40];
        // A 5 and 31 hexadecimal digits give 32 characters, which fit the buffer with the
        // terminator and differ for each device.
        std::snprintf(serial, sizeof serial, "5%031llX", static_cast<unsigned long long>(device));
        // Devices 4, 8, 12 and so on count as never seen: their last_seen is NULL and they get no
        // usage rows.
        bool seen = device % 4 != 0;
        (void)tx->Exec(
            "INSERT INTO device_certs (label, platform, serial, fingerprint, cert_pem, not_after, "
            "person_id, eas_email, last_seen, last_src_ip, last_host) VALUES (?, ?, ?, "
            "'sha256:00', '', ?, ?, ?, ?, '192.0.2.1', 'host1.bench.test')",
            {"Gerät " + std::to_string(device), d == 0 ? "ios" : (d == 1 ? "android" : "windows"),
             std::string(serial), now + std::chrono::hours(24 * (device % 400 + 1)), pid,
             "p" + std::to_string(p) + "@example.org",
             seen ? store::Arg(now - std::chrono::minutes(device % 5000)) : store::Arg(nullptr)});
        (void)tx->Exec("INSERT OR IGNORE INTO device_hosts VALUES (?, ?)",
                       {device, int64_t((p * 3) % kHosts + 1)});
        if (!seen) continue;
        // Day 0 is today and day 89 the oldest. Requests rise from 10 to 99 going back, bytes from
        // 1,000 to 90,000.
        for (int day = 0; day < kDays; ++day)
          (void)tx->Exec(
              "INSERT INTO device_cert_usage (device_cert_id, day, host, requests, bytes) VALUES "
              "(?, ?, ?, ?, ?)",
              {device, store::UsageDay(now - std::chrono::hours(24 * day)),
               "host" + std::to_string(device % kHosts) + ".bench.test", int64_t(10 + day),
               int64_t(1000 * (day + 1))});
      }
    }
    // The commit has to come before the measurements, because the second connection sees only
    // committed rows.
    if (auto st = tx->Commit(); !st) {
      std::fprintf(stderr, "%s\n", st.error().message.c_str());
      return 1;
    }
  }
  api::Server::Options o;
  o.db = &db;
  // No HTTP request is sent: the measurements call the functions behind the answers directly, so
  // the times contain no network or connection work.
  auto srv = api::Server::New(std::move(o));

  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  // Collects the sizes from all measured runs and ends up in the exit code, so the compiler cannot
  // drop the work as unused.
  size_t sink = 0;

  // GET /api/persons: the handler's work, answer encoded.
  double persons = Best([&] {
    auto views = api::personViews(db, true);
    auto hosts = api::deviceHostOptions(db);
    api::Response w;
    api::devices::writeOrdered(w, {{"persons", std::move(*views)}, {"hosts", std::move(*hosts)}});
    sink += w.body.size();
  });
  double persons_raw = Best([&] {
    // Each table is read by itself, without joins: matching hosts and devices to persons is work
    // that only the other side of the ratio has.
    sink += ReadRaw(raw, {"SELECT * FROM persons ORDER BY display_name COLLATE NOCASE, id",
                          "SELECT * FROM person_hosts", "SELECT * FROM device_certs",
                          "SELECT * FROM device_hosts", "SELECT * FROM proxy_hosts"});
  });
  // GET /api/monitoring/persons: the handler's work, answer encoded.
  double usage = Best([&] {
    auto view = api::personUsage(*srv);
    api::Response w;
    api::devices::writeOrdered(w, *view);
    sink += w.body.size();
  });
  std::string today = store::UsageDay(now);
  // Six days back together with today makes seven days. A device with usage thus has 10 + 11 + ...
  // + 16 = 91 requests in the week, and 4,905 over all 90 days.
  std::string week = store::UsageDay(now - std::chrono::days(6));
  double usage_raw = Best([&] {
    // The LEFT JOIN keeps the devices without usage, whose sums would be NULL and become 0 through
    // COALESCE. Only this first query has parameters, the other two bind nothing.
    sink += ReadRaw(
        raw,
        {"SELECT d.*, COALESCE(SUM(CASE WHEN u.day = ?1 THEN u.requests END), 0), "
         "COALESCE(SUM(CASE WHEN u.day = ?1 THEN u.bytes END), 0), "
         "COALESCE(SUM(CASE WHEN u.day >= ?2 THEN u.requests END), 0), "
         "COALESCE(SUM(CASE WHEN u.day >= ?2 THEN u.bytes END), 0), COALESCE(SUM(u.requests), 0), "
         "COALESCE(SUM(u.bytes), 0) FROM device_certs d LEFT JOIN device_cert_usage u ON "
         "u.device_cert_id = d.id GROUP BY d.id",
         "SELECT * FROM persons ORDER BY display_name COLLATE NOCASE, id",
         "SELECT * FROM device_certs"},
        {today, week});
  });
  sqlite3_close(raw);
  // The server holds a pointer to the database, so it is stopped while the database is still open.
  srv->Stop();

  // The row count is computed, not queried. Its 3 / 4 mirrors the rule that every fourth device is
  // unseen, so the two must change together.
  std::printf("%d persons, %d devices, %d hosts, %d days of usage (%d rows)\n", kPersons,
              kPersons * kDevicesPer, kHosts, kDays, kPersons * kDevicesPer * 3 / 4 * kDays);
  std::printf("%-26s %12s %12s %8s\n", "answer", "answer ms", "sqlite3 ms", "ratio");
  std::printf("%-26s %12.1f %12.1f %8.2f\n", "GET /api/persons", persons, persons_raw,
              persons / persons_raw);
  std::printf("%-26s %12.1f %12.1f %8.2f\n", "GET /api/monitoring/persons", usage, usage_raw,
              usage / usage_raw);
  // The comparison gives exit code 0 when anything was read or encoded, and 1 when the sum stayed
  // zero.
  return sink == 0;
}
