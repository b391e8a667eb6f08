// RefreshFromRIRs against the loopback HTTPS stand-in of the registries' statistics servers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "geoip/geoip.h"
#include "geoip/import.h"
#include "https_fixture.h"
#include "testutil/testutil.h"

using namespace dodive;

namespace {

struct Source {
  const char* host;
  const char* path;
  const char* rir;
};
const Source kSources[] = {
    {"ftp.ripe.net", "/pub/stats/ripencc/delegated-ripencc-extended-latest", "ripencc"},
    {"ftp.arin.net", "/pub/stats/arin/delegated-arin-extended-latest", "arin"},
    {"ftp.apnic.net", "/pub/stats/apnic/delegated-apnic-extended-latest", "apnic"},
    {"ftp.lacnic.net", "/pub/stats/lacnic/delegated-lacnic-extended-latest", "lacnic"},
    {"ftp.afrinic.net", "/pub/stats/afrinic/delegated-afrinic-extended-latest", "afrinic"},
};

std::string Gunzip(const std::string& gz) {
  std::string out;
  z_stream zs{};
  inflateInit2(&zs, 16 + MAX_WBITS);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&zs);
  return out;
}

// A registry file in the delegated-extended format: version and summary lines, then `n`
// IPv4 /24 records of the country from `base` on, plus one ipv6 and one asn record.
std::string RIRFile(const char* rir, const char* cc, int base, int n) {
  std::string s = "2|" + std::string(rir) + "|20261201|" + std::to_string(n) +
                  "|19830705|20261201|+0100\n" + rir + "|*|ipv4|*|" + std::to_string(n) +
                  "|summary\n# comment\n";
  for (int i = 0; i < n; ++i) {
    int a = base + i / 65536, b = (i / 256) % 256, c = i % 256;
    s += fmt::format("{}|{}|ipv4|{}.{}.{}.0|256|20100101|allocated|x\n", rir, cc, a, b, c);
  }
  s += fmt::format("{}|{}|ipv6|2001:db8:{:x}::|48|20100101|assigned\n", rir, cc, base);
  s += fmt::format("{}|{}|asn|64496|1|20100101|allocated\n", rir, cc);
  s += fmt::format("{}|ZZ|ipv4|203.0.113.0|256|20100101|available\n", rir);
  return s;
}

class RIRImport : public ::testing::Test {
 protected:
  RIRImport()
      : fx_({kSources[0].host, kSources[1].host, kSources[2].host, kSources[3].host,
             kSources[4].host}) {}
  void SetUp() override { ASSERT_TRUE(fx_.ok()); }
  void Serve(int i, int n) {
    const char* cc[] = {"DE", "US", "JP", "BR", "ZA"};
    fx_.Put(kSources[i].host, kSources[i].path, RIRFile(kSources[i].rir, cc[i], 10 + i * 10, n));
  }
  Result<size_t> Import(geoip::DB& db) {
    return geoip::RefreshFromRIRs(db, download::Context::WithTimeout(std::chrono::seconds(120)),
                                  dir_.str());
  }
  testutil::HttpsFixture fx_;
  testutil::TempDir dir_;
};

}  // namespace

TEST_F(RIRImport, BuiltinReplacedOnlyByAllFive) {
  auto opened = geoip::DB::Open(dir_.str());
  geoip::DB& db = *opened.db;
  ASSERT_TRUE(db.BuiltinLoaded());
  size_t builtinCount = db.Count();
  for (int i = 0; i < 4; ++i) Serve(i, 300);  // AFRINIC answers 404

  auto r = Import(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "RIR-Refresh: nur 4 von 5 Registern erreichbar — der eingebaute Datensatz bleibt "
            "aktiv, bis alle antworten");
  EXPECT_FALSE(std::filesystem::exists(opened.path));
  EXPECT_EQ(db.Count(), builtinCount);

  Serve(4, 300);
  Serve(0, 300);
  r = Import(db);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 5u * 300 + 5);
  EXPECT_FALSE(db.BuiltinLoaded());
  EXPECT_EQ(db.LookupString("10.0.1.5"), "DE");
  EXPECT_EQ(db.LookupString("2001:db8:1e::1"), "JP");
  std::string text = Gunzip(testutil::ReadFile(opened.path));
  EXPECT_TRUE(text.starts_with("# DODI-VE GeoIP (RIR-derived)\n# updated 20"))
      << text.substr(0, 80);
  auto nl = text.find('\n', 30);
  EXPECT_EQ(text[nl - 1], 'Z');
  std::vector<std::string> lines;
  size_t pos = nl + 1;
  while (pos < text.size()) {
    auto e = text.find('\n', pos);
    lines.push_back(text.substr(pos, e - pos));
    pos = e + 1;
  }
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
  EXPECT_EQ(lines.size(), 5u * 301);

  // Against a stored import the half rule holds: one registry alone is far less than half.
  for (int i = 1; i < 5; ++i) fx_.Remove(kSources[i].host, kSources[i].path);
  std::string before = testutil::ReadFile(opened.path);
  r = Import(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "RIR-Refresh lieferte nur 301 von zuvor 1505 Einträgen — Abbruch, um den guten "
            "Datensatz nicht zu überschreiben");
  EXPECT_EQ(testutil::ReadFile(opened.path), before);
  EXPECT_EQ(db.Count(), 1505u);

  // Exactly half is accepted; the next start loads the stored file.
  Serve(0, 752);  // 752 + 1 = 753 = 1505 / 2 + 1
  r = Import(db);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(geoip::DB::Open(dir_.str()).db->Count(), 753u);
}

TEST_F(RIRImport, NothingReachableOrEmpty) {
  geoip::DB db;  // empty: any non-empty result is accepted
  auto r = Import(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "kein RIR-Feed erreichbar: https://ftp.ripe.net/pub/stats/ripencc/"
            "delegated-ripencc-extended-latest: HTTP 404");
  for (int i = 0; i < 5; ++i)
    fx_.Put(kSources[i].host, kSources[i].path, "2|x|20261201|0|19830705|20261201|+0100\n");
  r = Import(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "RIR-Refresh lieferte 0 Einträge — vorhandener Datensatz bleibt aktiv");
  Serve(2, 10);
  r = Import(db);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 11u);
}

// A body over the 128 MiB cap is parsed up to its last whole line.
TEST_F(RIRImport, BodyOverCapKeepsWholeLines) {
  geoip::DB db;
  std::string rec = "ripencc|FR|ipv4|192.0.2.0|256|20100101|allocated\n";
  fx_.Sidecar(kSources[0].host, kSources[0].path, "repeat",
              std::to_string((128u << 20) + 100) + " " + rec);
  auto r = Import(db);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(db.LookupString("192.0.2.1"), "FR");
}
