// RefreshFromRIRs against the loopback HTTPS stand-in of the registries' statistics servers.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "geoip/geoip.h"
#include "geoip/import.h"
#include "gunzip.h"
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

// A registry file in the delegated-extended format: version and summary lines, then `n`
// IPv4 records of the country from `base` on (each a /24, or a /8 when `wide`), plus one ipv6
// and one asn record.
std::string RIRFile(const char* rir, const char* cc, int base, int n, bool wide = false) {
  std::string s = "2|" + std::string(rir) + "|20261201|" + std::to_string(n) +
                  "|19830705|20261201|+0100\n" + rir + "|*|ipv4|*|" + std::to_string(n) +
                  "|summary\n# comment\n";
  for (int i = 0; i < n; ++i) {
    if (wide) {
      s += fmt::format("{}|{}|ipv4|{}.0.0.0|16777216|20100101|allocated|x\n", rir, cc, base + i);
      continue;
    }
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
    fx_.Put(kSources[i].host, kSources[i].path, RIRFile(kSources[i].rir, kCC[i], 10 + i * 10, n));
  }
  // Registry i with n /8 networks of its own (1-44 for RIPE, 45-88 for ARIN, ...).
  void ServeWide(int i, int n) {
    fx_.Put(kSources[i].host, kSources[i].path,
            RIRFile(kSources[i].rir, kCC[i], 1 + i * 44, n, true));
  }
  static constexpr const char* kCC[] = {"DE", "US", "JP", "BR", "ZA"};
  Result<size_t> Import(geoip::DB& db) { return Import(db, dir_.str()); }
  Result<size_t> Import(geoip::DB& db, const std::string& dataDir) {
    return geoip::RefreshFromRIRs(db, download::Context::WithTimeout(std::chrono::seconds(120)),
                                  dataDir);
  }
  testutil::HttpsFixture fx_;
  testutil::TempDir dir_;
};

}  // namespace

// The built-in dataset is judged against by the IPv4 addresses an import covers, not by its
// far finer count of networks: four registries pass when the fifth is down or serves an error
// page; one record each, four registries covering too little, or one registry repeating its
// records do not.
TEST_F(RIRImport, BuiltinGivesWayToTheRegistriesThatAnswer) {
  auto opened = geoip::DB::Open(dir_.str());
  geoip::DB& db = *opened.db;
  ASSERT_TRUE(db.BuiltinLoaded());
  const size_t builtinCount = db.Count();
  const uint64_t builtinV4 = db.IPv4Addresses();
  ASSERT_GT(builtinV4, 3000000000u);
  // The fixtures' sizes: 4 x 27 /8 networks lie below half of the built-in's addresses; 115
  // (4 x 29, 5 x 23) reach it.
  ASSERT_LT(108ull << 24, builtinV4 / 2);
  ASSERT_GE(115ull << 24, builtinV4 / 2);
  auto tooLittle = [&](uint64_t got) {
    return fmt::format(
        "RIR-Refresh deckt nur {} von zuvor {} IPv4-Adressen ab — Abbruch, um den guten "
        "Datensatz nicht zu überschreiben",
        got, builtinV4);
  };
  struct Refused {
    const char* name;
    std::function<void()> serve;
    std::string err;
  } refused[] = {
      {"one record each",
       [&] {
         for (int i = 0; i < 5; ++i) Serve(i, 1);
       },
       tooLittle(1280)},
      {"four registries with 27 networks each, AFRINIC answers 404",
       [&] {
         for (int i = 0; i < 4; ++i) ServeWide(i, 27);
       },
       tooLittle(108ull << 24)},
      {"RIPE alone, its one /8 record 200 times",
       [&] {
         std::string rec = "ripencc|DE|ipv4|5.0.0.0|16777216|20100101|allocated\n";
         std::string body;
         for (int i = 0; i < 200; ++i) body += rec;
         fx_.Put(kSources[0].host, kSources[0].path, body);
       },
       tooLittle(1ull << 24)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (const auto& src : kSources) fx_.Remove(src.host, src.path);
    c.serve();
    auto r = Import(db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.err);
    EXPECT_FALSE(std::filesystem::exists(opened.path));
    EXPECT_EQ(db.Count(), builtinCount);
    EXPECT_TRUE(db.BuiltinLoaded());
  }

  struct Taken {
    const char* name;
    int missing;  // the registry that does not deliver
    std::function<void()> spoil;
  } taken[] = {
      {"AFRINIC answers 404", 4, [] {}},
      {"RIPE serves an HTML page", 0,
       [&] { fx_.Put(kSources[0].host, kSources[0].path, "<html><body>Wartung</body></html>\n"); }},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.name);
    for (const auto& src : kSources) fx_.Remove(src.host, src.path);
    for (int i = 0; i < 5; ++i)
      if (i != c.missing) ServeWide(i, 29);
    c.spoil();
    testutil::TempDir fresh;
    auto o = geoip::DB::Open(fresh.str());
    ASSERT_TRUE(o.db->BuiltinLoaded());
    auto r = Import(*o.db, fresh.str());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 4u * 30);
    EXPECT_FALSE(o.db->BuiltinLoaded());
    EXPECT_TRUE(std::filesystem::exists(o.path));
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(o.db->LookupString(fmt::format("{}.1.2.3", 1 + i * 44)),
                i == c.missing ? "" : kCC[i]);
  }

  // All five: the stored file is the registries' data, sorted and each line once.
  for (int i = 0; i < 5; ++i) ServeWide(i, 23);
  auto r = Import(db);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 5u * 24);
  EXPECT_FALSE(db.BuiltinLoaded());
  EXPECT_EQ(db.LookupString("5.1.2.3"), "DE");
  EXPECT_EQ(db.LookupString("2001:db8:59::1"), "JP");  // 89 = 0x59
  std::string text = geoip_test::Gunzip(testutil::ReadFile(opened.path));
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
  EXPECT_EQ(lines.size(), 5u * 24);

  // Against a stored import the half rule holds: one registry alone is far less than half.
  for (int i = 1; i < 5; ++i) fx_.Remove(kSources[i].host, kSources[i].path);
  std::string before = testutil::ReadFile(opened.path);
  r = Import(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "RIR-Refresh lieferte nur 24 von zuvor 120 Einträgen — Abbruch, um den guten "
            "Datensatz nicht zu überschreiben");
  EXPECT_EQ(testutil::ReadFile(opened.path), before);
  EXPECT_EQ(db.Count(), 120u);

  // Exactly half is accepted; the next start loads the stored file.
  Serve(0, 59);  // 59 + 1 = 60 = 120 / 2
  r = Import(db);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(geoip::DB::Open(dir_.str()).db->Count(), 60u);
}

TEST_F(RIRImport, NothingReachableOrEmpty) {
  geoip::DB db;  // empty: any non-empty result is accepted
  auto r = Import(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "kein RIR-Feed erreichbar: https://ftp.ripe.net/pub/stats/ripencc/"
            "delegated-ripencc-extended-latest: HTTP 404");
  {
    // No registry answers at all: the reason reads in German, with the address it concerns.
    std::vector<std::string> dead, alive;
    for (const auto& src : kSources) {
      dead.push_back(std::string(src.host) + ":443:127.0.0.1:1");
      alive.push_back(std::string(src.host) + ":443:127.0.0.1:" + std::to_string(fx_.port()));
    }
    download::SetConnectTo(dead);
    r = Import(db);
    download::SetConnectTo(alive);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(
        "kein RIR-Feed erreichbar: Abruf von https://ftp.ripe.net/pub/stats/ripencc/"
        "delegated-ripencc-extended-latest fehlgeschlagen: Verbindung fehlgeschlagen"))
        << r.error().message;
    EXPECT_EQ(r.error().message.find("Get "), std::string::npos) << r.error().message;
  }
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
