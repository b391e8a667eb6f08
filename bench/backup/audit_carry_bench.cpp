// Time of a database restore that carries the audit rows written since the backup, when those
// rows all share one second (an import, a script) beside the same number of rows each of its
// own second. Each live database holds 20,000 rows of which the backup has the first half. The
// carry counts rows per key once and joins them, so one second costs about what many do: the
// ratio stays near 1 (counting the backup's rows of that second for each live row made it
// hundreds).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../timing.h"
#include "store/db.h"
#include "store/restore.h"
#include "testutil/testutil.h"

using namespace dodive;

namespace {

constexpr int kRows = 20000;

// Milliseconds of one restore; -1 on failure.
double RestoreMs(bool one_second) {
  testutil::TempDir tmp;
  const std::string path = tmp / "zerv.db";
  auto db = store::DB::Open(path);
  if (!db) return -1;
  auto write = [&](int from, int to) {
    return static_cast<bool>((*db)->Exec(
        std::string("WITH RECURSIVE n(i) AS (SELECT ? UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                    "INSERT INTO activity_log (username, ip, action, target, detail, created_at) "
                    "SELECT 'import', '10.0.0.9', 'POST /persons/import', '/persons/import', "
                    "'Person ' || (i % 4) || ' angelegt', ") +
            (one_second ? "'2026-03-01 08:00:00'"
                        : "datetime('2026-03-01 08:00:00', '+' || i || ' seconds')") +
            " FROM n",
        {int64_t{from}, int64_t{to}}));
  };
  const std::string src = tmp / "zerv.db.restore.tmp";
  if (!write(1, kRows / 2) || !store::VacuumInto(**db, src) || !write(kRows / 2 + 1, kRows))
    return -1;
  store::RestoreReport rep;
  auto t0 = std::chrono::steady_clock::now();
  auto r = store::RestoreFrom(**db, src, {}, &rep);
  double ms = bench::ms(std::chrono::steady_clock::now() - t0);
  (*db)->Close();
  if (!r || rep.audit_rows_kept != kRows / 2) {
    std::fprintf(stderr, "restore failed: %s (%lld rows kept)\n",
                 r ? "" : r.error().message.c_str(), static_cast<long long>(rep.audit_rows_kept));
    return -1;
  }
  return ms;
}

}  // namespace

int main() {
  std::vector<double> one, spread;
  for (int i = 0; i < 3; ++i) {
    double a = RestoreMs(true), b = RestoreMs(false);
    if (a < 0 || b < 0) return 1;
    one.push_back(a);
    spread.push_back(b);
  }
  double o = bench::median(one), s = bench::median(spread);
  std::printf("%-34s %10s %14s %8s\n", "restore with 20,000 audit rows", "one s ms",
              "own seconds ms", "ratio");
  std::printf("%-34s %10.1f %14.1f %8.2f\n", "(10,000 carried)", o, s, o / s);
  return 0;
}
