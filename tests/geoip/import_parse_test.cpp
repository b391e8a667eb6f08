/*
 * Checks how registry text becomes lines of country code and network, and how such lines become
 * the stored gzip file. The parser is fed strings alone; the writer works in a temporary
 * directory, and its result is inflated with zlib and loaded into a database as well. The last
 * test lowers a limit of the whole process, so it must put it back before other code writes files.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <filesystem>

#include "geoip/geoip.h"
#include "geoip/import.h"
#include "testutil/testutil.h"

using namespace dodive;

TEST(GeoImport, ParseRIRRecords) {
  struct Case {
    std::string record;
    std::vector<std::string> lines;
  } cases[] = {
      {"ripencc|FR|ipv4|192.0.2.0|768|20100101|allocated|x",
       {"FR 192.0.2.0/23", "FR 192.0.4.0/24"}},
      {"ripencc|FR|ipv4|192.0.2.0|256|20100101|allocated", {"FR 192.0.2.0/24"}},
      {"ripencc|FR|ipv4|192.0.2.0|0|20100101|allocated", {}},
      {"ripencc|fr|ipv4|192.0.2.0|256|20100101|assigned", {"FR 192.0.2.0/24"}},
      {"ripencc|FR|ipv4|255.255.255.0|512|20100101|assigned", {}},  // wraps past the end
      {"ripencc|FR|ipv4|2001:db8::|256|20100101|assigned", {}},
      {"ripencc|FR|ipv4|192.0.2.0|-1|20100101|assigned", {}},
      {"ripencc|FR|ipv6|2001:db8::|32|20100101|allocated", {"FR 2001:db8::/32"}},
      {"ripencc|FR|ipv6|2001:db8:1:2::|32|20100101|allocated", {"FR 2001:db8::/32"}},
      {"ripencc|FR|ipv6|2001:db8::|129|20100101|allocated", {}},
      {"ripencc|ZZ|ipv4|192.0.2.0|256|20100101|allocated", {}},
      {"ripencc|FR|ipv4|192.0.2.0|256|20100101|available", {}},
      {"ripencc|FR|ipv4|192.0.2.0|256|20100101|reserved", {}},
      {"ripencc|FR|ipv4|192.0.2.0|256|20100101|Allocated", {}},
      {"ripencc|FR|asn|64496|1|20100101|allocated", {}},
      {"ripencc|FR|ipv4|192.0.2.0|256|20100101", {}},
      {"# ripencc|FR|ipv4|192.0.2.0|256|20100101|allocated", {}},
      {"2|ripencc|20240101|1000|19830705|20240101|+0100", {}},
      {"ripencc|*|ipv4|*|500|summary", {}},
      {"ripencc|<s|ipv4|192.0.2.0|256|20100101|allocated", {}},  // two ASCII letters only
      {"ripencc|F1|ipv4|192.0.2.0|256|20100101|allocated", {}},
  };
  for (const auto& c : cases) {
    auto r = geoip::parseRIRText(c.record + "\n");
    // A record that is passed over is no error: the parse succeeds with an empty list.
    ASSERT_TRUE(r) << c.record;
    EXPECT_EQ(*r, c.lines) << c.record;
  }
  // One line of 2 MiB fails the whole parse, even though a valid record comes before it.
  std::string longLine(2u << 20, 'x');
  EXPECT_FALSE(
      geoip::parseRIRText("ripencc|FR|ipv4|192.0.2.0|256|1|allocated\n" + longLine + "\n"));
}

TEST(GeoImport, WriteCompactGzipSortsAndDedupes) {
  testutil::TempDir dir;
  std::string path = dir / "country-cidrs.dat.gz";
  auto gz = geoip::writeCompactGzip(path, clock::FromUTC(2026, 12, 1, 3, 4, 5),
                                    {"FR 192.0.4.0/24", "DE 192.0.2.0/24", "FR 192.0.4.0/24",
                                     "DE 10.0.0.0/8", "DE 2001:db8::/32"});
  ASSERT_TRUE(gz) << gz.error().message;
  std::string stored = testutil::ReadFile(path);
  EXPECT_EQ(stored, *gz);
  std::string text(4096, '\0');
  uLongf n = text.size();
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(stored.data());
  zs.avail_in = static_cast<uInt>(stored.size());
  zs.next_out = reinterpret_cast<Bytef*>(text.data());
  zs.avail_out = static_cast<uInt>(n);
  // Z_FINISH in a single call reaches Z_STREAM_END only if the 4096 bytes hold the whole text.
  ASSERT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  text.resize(zs.total_out);
  inflateEnd(&zs);
  // The order is that of the text, not of the numbers, and the repeated FR line appears once, so
  // five inputs leave four.
  EXPECT_EQ(text,
            "# DODI-VE GeoIP (RIR-derived)\n# updated 2026-12-01T03:04:05Z\n"
            "DE 10.0.0.0/8\nDE 192.0.2.0/24\nDE 2001:db8::/32\nFR 192.0.4.0/24\n");
  geoip::DB db;
  ASSERT_TRUE(db.loadGzipBytes(stored));
  EXPECT_EQ(db.Count(), 4u);
}

// A full disk while writing must not replace the good dataset with a truncated one.
TEST(GeoImport, FailedWriteKeepsStoredFile) {
  testutil::TempDir dir;
  std::string path = dir / "country-cidrs.dat.gz";
  testutil::WriteFile(path, "good");
  std::vector<std::string> lines;
  for (int i = 0; i < 200000; ++i)
    lines.push_back("DE 10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) +
                    "." + std::to_string(i % 256) + "/32");
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ would end the process; ignored, it lets the write fail with EFBIG.
  auto oldSig = signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops, since an unprivileged process could not raise a lowered hard limit
  // again.
  struct rlimit small = {4096, old.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  auto r = geoip::writeCompactGzip(path, clock::FromUTC(2026, 1, 1), lines);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldSig);
  EXPECT_FALSE(r);
  EXPECT_EQ(testutil::ReadFile(path), "good");
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "country-cidrs.dat.gz");  // no temporary file left
}
