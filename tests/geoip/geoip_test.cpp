/*
 * Fills the country database from text, gzip bytes, a stored file, a background load and the
 * dataset built into the program, and checks the lookups and network lists it then gives. Expected
 * answers are first picked by hand, then taken from the dataset's own text and from a plain search
 * kept in the test. For the latter, addresses are turned into 128-bit numbers, so that IPv4 and
 * IPv6 share the same arithmetic. The unpacked dataset lines are kept for the whole process,
 * because several tests walk them.
 */
#include "geoip/geoip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <sstream>

#include "gunzip.h"
#include "testutil/testutil.h"

using namespace dodive;
using geoip::DB;

namespace {

// Compresses with a single deflate call, so the buffer must hold the whole result from the start.
// compressBound reckons with zlib's own wrapping; the 64 extra bytes leave room for the longer
// gzip header and trailer.
std::string Gzip(const std::string& text) {
  std::string out(compressBound(text.size()) + 64, '\0');
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write the gzip format instead of its own.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Uses EXPECT because ASSERT needs a function that returns void. After a failed load the calling
// test therefore goes on, with whatever the database holds.
std::unique_ptr<DB> Load(const std::string& text) {
  auto db = std::make_unique<DB>();
  std::istringstream in(text);
  auto r = db->loadText(in);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return db;
}

// Five lines count: two for DE and one each for FR, NL and US. The others are skipped without
// failing the load, "fr" is stored in upper case, and the unreadable time at the end leaves the
// earlier one in place.
const char* kSample =
    "# DODI-VE GeoIP (RIR-derived)\n"
    "# updated 2026-03-01T12:00:00Z\n"
    "DE 192.0.2.0/24\n"
    "fr 198.51.100.0/25\n"
    "NL 2001:db8::/32\n"
    "DE 2001:db9:1::/48\n"
    "US 203.0.113.77/30\n"  // host bits cleared: 203.0.113.76/30
    "nospace\n"
    "IT not-a-prefix\n"
    "<s 10.0.0.0/8\n"  // no country code: two ASCII letters only
    "A1 10.1.0.0/16\n"
    "\xc3\xa4 10.2.0.0/16\n"  // half-UTF-8 "code"
    "   \n"
    "# updated garbage\n";

}  // namespace

TEST(GeoIP, LoadsAndLooksUp) {
  auto db = Load(kSample);
  EXPECT_EQ(db->Count(), 5u);
  EXPECT_EQ(db->UpdatedAt(), clock::FromUTC(2026, 3, 1, 12));
  struct Case {
    const char* ip;
    const char* cc;
  } cases[] = {
      {"192.0.2.0", "DE"},
      {"192.0.2.255", "DE"},
      {"192.0.3.0", ""},
      {"198.51.100.127", "FR"},
      {"198.51.100.128", ""},  // just above hi, below the next lo
      {"203.0.113.76", "US"},
      {"203.0.113.79", "US"},
      {"203.0.113.80", ""},
      {"::ffff:192.0.2.1", "DE"},
      {"2001:db8:ffff::1", "NL"},
      {"2001:db9:1::5", "DE"},
      {"2001:db9:2::", ""},
      {"10.0.0.1", ""},
      {"1.1.1.1", ""},
      {"::", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db->LookupCountry(netaddr::Addr::Parse(c.ip)), c.cc) << c.ip;
    EXPECT_EQ(db->LookupString(std::string(" ") + c.ip + "\n"), c.cc) << c.ip;
  }
  EXPECT_EQ(db->LookupCountry(netaddr::Addr{}), "");
  EXPECT_EQ(db->LookupString("not an address"), "");
  EXPECT_EQ(db->LookupString("192.0.2.1/24"), "");
}

// IPv6 networks longer than /64 (and IPv4-mapped ones, kept as IPv6) beside shorter ones
// with the same upper half; where networks overlap, only the one nearest below is tried.
TEST(GeoIP, LongIPv6Prefixes) {
  // 2001:db8:0:1::1 lies inside NL's /32 and still gets no country: the nearest network starting
  // at or below it is IT's /128, which ends one address earlier, and the search does not go back
  // to the wider one. FR's ::8/125 covers ::8 to ::f, so ::10 comes out empty in the same way.
  auto db = Load(
      "NL 2001:db8::/32\nFR 2001:db8:0:1::8/125\nIT 2001:db8:0:1::/128\n"
      "AT ::ffff:192.0.2.0/120\nCH 2001:db8:0:2::/127\nDE 2001:db9::/64\n");
  EXPECT_EQ(db->Count(), 6u);
  struct Case {
    const char* ip;
    const char* cc;
  } cases[] = {
      {"2001:db8::1", "NL"},     {"2001:db8:0:1::", "IT"},
      {"2001:db8:0:1::1", ""},   {"2001:db8:0:1::8", "FR"},
      {"2001:db8:0:1::f", "FR"}, {"2001:db8:0:1::10", ""},
      {"2001:db8:0:2::1", "CH"}, {"2001:db8:0:2::2", ""},
      {"2001:db9::ffff", "DE"},  {"2001:db9:0:1::", ""},
      {"2001:db7:ffff::", ""},   {"::ffff:192.0.2.9", ""},  // looked up as IPv4: no IPv4 network
  };
  for (const auto& c : cases) EXPECT_EQ(db->LookupString(c.ip), c.cc) << c.ip;
  // The list follows the addresses, not the order of the codes asked for.
  EXPECT_EQ(db->CIDRsForCountries({"FR", "AT", "IT"}),
            (std::vector<std::string>{"::ffff:192.0.2.0/120", "2001:db8:0:1::/128",
                                      "2001:db8:0:1::8/125"}));
}

TEST(GeoIP, UpdatedLineRules) {
  EXPECT_EQ(Load("DE 192.0.2.0/24\n")->UpdatedAt(), clock::TimePoint{});
  // The last readable time wins, and "nope" does not undo it. Midnight of 1 February at +01:00 is
  // 23:00 UTC on 31 January.
  EXPECT_EQ(Load("# updated 2026-01-01T00:00:00Z\n# updated 2026-02-01T00:00:00+01:00\n"
                 "# updated nope\nDE 192.0.2.0/24\n")
                ->UpdatedAt(),
            clock::FromUTC(2026, 1, 31, 23));
}

TEST(GeoIP, CIDRsForCountries) {
  auto db = Load(kSample);
  EXPECT_TRUE(db->CIDRsForCountries({}).empty());
  EXPECT_TRUE(db->CIDRsForCountries({"xx", "", "DEU"}).empty());
  // Codes are trimmed, put in upper case and counted once, so DE's networks appear a single time,
  // IPv4 before IPv6.
  EXPECT_EQ(db->CIDRsForCountries({" de ", "DE"}),
            (std::vector<std::string>{"192.0.2.0/24", "2001:db9:1::/48"}));
  EXPECT_EQ(db->CIDRsForCountries({"us", "fr"}),
            (std::vector<std::string>{"198.51.100.0/25", "203.0.113.76/30"}));
}

TEST(GeoIP, FailedLoadKeepsContent) {
  auto db = Load(kSample);
  // An unreadable prefix alone would just be skipped; it is the length, over 1 MiB, that fails the
  // load. The good line before it must not have replaced anything by then, so the count stays at
  // 5.
  std::string longLine = "DE " + std::string((1u << 20) + 10, '1') + "\n";
  std::istringstream in("DE 10.0.0.0/8\n" + longLine);
  EXPECT_FALSE(db->loadText(in));
  EXPECT_EQ(db->Count(), 5u);
  EXPECT_FALSE(db->loadGzipBytes("not gzip at all"));
  std::string gz = Gzip("DE 10.0.0.0/8\n");
  // A gzip stream ends in eight bytes of checksum and length. Cutting six leaves the compressed
  // data whole and only the trailer torn, which must fail all the same.
  EXPECT_FALSE(db->loadGzipBytes(gz.substr(0, gz.size() - 6)));  // cut stream
  EXPECT_EQ(db->Count(), 5u);
  EXPECT_TRUE(db->loadGzipBytes(gz));
  EXPECT_EQ(db->Count(), 1u);
}

TEST(GeoIP, OpenFallsBackToBuiltin) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "geoip");
  const std::string path = dir / "geoip/country-cidrs.dat.gz";
  // A stored file has to yield networks, not just unpack: one with header lines only gives way to
  // the built-in set, as a missing one does. The path is reported in either case.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    bool builtin;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"not gzip", std::string("plain text"), true},
      {"header only", Gzip("# DODI-VE GeoIP (RIR-derived)\n# updated 2026-01-01T00:00:00Z\n"),
       true},
      {"stored", Gzip("# updated 2026-01-01T00:00:00Z\nde 192.0.2.0/24\n"), false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.file) testutil::WriteFile(path, *c.file);
    auto o = DB::Open(dir.str());
    EXPECT_EQ(o.path, path) << c.name;
    EXPECT_EQ(o.db->BuiltinLoaded(), c.builtin) << c.name;
    if (c.builtin) {
      EXPECT_GT(o.db->Count(), 100000u) << c.name;
      EXPECT_NE(o.db->UpdatedAt(), clock::TimePoint{}) << c.name;
      EXPECT_EQ(o.db->LookupString("192.0.2.1").size(), 0u);  // documentation range
    } else {
      EXPECT_EQ(o.db->Count(), 1u);
      EXPECT_EQ(o.db->LookupString("192.0.2.1"), "DE");
    }
  }
}

// The start's load in the background: the callback sees the loaded content, and what needs
// the networks (counts, the ACL networks, a newer content) waits for the load instead of
// seeing an empty set or being overwritten by it.
TEST(GeoIP, OpenInBackgroundLoadsTheStoredDataset) {
  testutil::TempDir dir;
  std::filesystem::create_directories(dir / "geoip");
  testutil::WriteFile(dir / "geoip/country-cidrs.dat.gz",
                      Gzip("# updated 2026-01-01T00:00:00Z\nde 192.0.2.0/24\n"));
  // Declared before the database, so it is destroyed after it and outlives the loading thread that
  // writes it. Atomic, because that write happens on the other thread.
  std::atomic<size_t> seen{0};
  auto o = DB::OpenInBackground(dir.str(), [&](const DB& db) { seen = db.Count(); });
  EXPECT_EQ(o.db->CIDRsForCountries({"DE"}), std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(o.db->Count(), 1u);
  EXPECT_FALSE(o.db->BuiltinLoaded());
  EXPECT_TRUE(o.db->loadGzipBytes(Gzip("nl 198.51.100.0/24\nnl 203.0.113.0/24\n")));
  EXPECT_EQ(o.db->Count(), 2u);
  EXPECT_EQ(o.db->LookupString("203.0.113.9"), "NL");
  o.db.reset();                // joins the loading thread
  EXPECT_GE(seen.load(), 1u);  // the callback ran (a newer content may already be in place)
}

TEST(GeoIP, BuiltinDatasetIsWellFormed) {
  DB db;
  ASSERT_TRUE(db.loadBuiltin());
  EXPECT_GT(db.Count(), 1000000u);
  // Every code in the dataset is two upper-case letters, so every JSON answer can carry it.
  auto cidrs = db.CIDRsForCountries({"DE"});
  EXPECT_GT(cidrs.size(), 1000u);
  // Every 997th network keeps the run short; a list of more than 1000 still gives at least two
  // probes.
  for (size_t i = 0; i < cidrs.size(); i += 997) {
    auto p = netaddr::Prefix::Parse(cidrs[i]);
    ASSERT_TRUE(p) << cidrs[i];
    EXPECT_EQ(db.LookupCountry(p->addr), "DE") << cidrs[i];
  }
}

namespace {

using u128 = unsigned __int128;

u128 Value(const netaddr::Addr& a) {
  if (a.IsV4()) return u128(a.v4);
  u128 v = 0;
  for (uint8_t b : a.v6) v = (v << 8) | b;
  return v;
}

netaddr::Addr FromValue(bool v6, u128 x) {
  if (!v6) return netaddr::Addr::FromV4(static_cast<uint32_t>(x));
  uint8_t b[16];
  for (int i = 15; i >= 0; --i, x >>= 8) b[i] = static_cast<uint8_t>(x);
  return netaddr::Addr::FromV6(b);
}

u128 Last(const netaddr::Prefix& p) {
  int host = (p.addr.IsV4() ? 32 : 128) - p.bits;
  return Value(p.addr) | (host >= 128 ? ~u128(0) : (u128(1) << host) - 1);
}

// The network lines of the dataset built into the program, from the file it is made of (read
// once for the tests that use it).
const std::vector<std::string_view>& DatasetLines() {
  // The lines are views into this string, so it must be complete before they are cut and live as
  // long as they do.
  static const std::string text = geoip_test::Gunzip(testutil::ReadFile(DODIVE_GEOIP_DATASET));
  static const std::vector<std::string_view> lines = [] {
    std::vector<std::string_view> out;
    out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    std::string_view rest(text);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      // Without a further newline the rest is emptied, which ends the loop after a last line that
      // has no line end.
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line[0] != '#') out.push_back(line);
    }
    return out;
  }();
  return lines;
}

}  // namespace

// The block built into the program holds every network of the file it is made from: the count,
// the time, the source named in its header, the first and last address of sampled networks (the
// dataset has no overlaps) and the networks of a country.
TEST(GeoIP, BuiltinHoldsItsText) {
  DB builtin;
  ASSERT_TRUE(builtin.loadBuiltin());
  const auto lines = DatasetLines();
  ASSERT_EQ(builtin.Count(), lines.size());
  EXPECT_EQ(builtin.UpdatedAt(), clock::FromUTC(2026, 6, 25, 4, 33, 59));
  // The file names where its data come from (it is no registry import).
  EXPECT_TRUE(geoip_test::Gunzip(testutil::ReadFile(DODIVE_GEOIP_DATASET))
                  .starts_with("# DODI-VE GeoIP (IPFire Location, from Debian's tor-geoipdb "
                               "0.4.9.11-0+deb12u1; CC BY-SA 4.0)\n# updated "));
  // Checking both ends of a network catches a range stored too short. Two letters and a blank come
  // before the prefix, hence the cut at 3.
  for (size_t i = 0; i < lines.size(); i += 97) {
    auto p = netaddr::Prefix::Parse(lines[i].substr(3));
    ASSERT_TRUE(p) << lines[i];
    const std::string cc(lines[i].substr(0, 2));
    EXPECT_EQ(builtin.LookupCountry(p->addr), cc) << lines[i];
    EXPECT_EQ(builtin.LookupCountry(FromValue(p->addr.IsV6(), Last(*p))), cc) << lines[i];
  }
  std::vector<std::string> want;
  for (const auto& l : lines)
    if (l.starts_with("SI ")) want.emplace_back(l.substr(3));
  auto got = builtin.CIDRsForCountries({"SI"});
  // The file's order need not be the database's, so both sides are sorted as text before they are
  // compared.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// The compact search answers as a plain search over every network with its whole address, on
// a sample of the built-in dataset plus long and overlapping IPv6 networks: the networks'
// first, last and next addresses and random ones, and the network lists in address order.
TEST(GeoIP, SearchAnswersAsAPlainSearch) {
  const auto lines = DatasetLines();
  std::string text;
  // The five networks added below share the upper 64 bits 2a0b:1:2:0, so the lower half has to
  // decide between them.
  for (size_t i = 0; i < lines.size(); i += 150) text.append(lines[i]).append("\n");
  text +=
      "NL 2a0b:1:2::/48\nFR 2a0b:1:2::/112\nIT 2a0b:1:2::8/125\nCH 2a0b:1:2:0:1::/80\n"
      "AT 2a0b:1:2::/64\n";
  auto db = Load(text);

  // An inclusive range; the prefix length is kept for sorting and for writing the network as text
  // again.
  struct Net {
    u128 net, last;
    int bits;
    std::string cc;
  };
  std::vector<Net> v4, v6;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto p = netaddr::Prefix::Parse(std::string_view(line).substr(3));
    ASSERT_TRUE(p) << line;
    (p->addr.IsV4() ? v4 : v6).push_back({Value(p->addr), Last(*p), p->bits, line.substr(0, 2)});
  }
  ASSERT_EQ(v4.size() + v6.size(), db->Count());
  // With equal starts the wider network comes first, so the step back in the plain search lands on
  // the narrowest. Of the networks added at 2a0b:1:2::, that is FR's /112, behind the /48 and the
  // /64.
  auto order = [](const Net& a, const Net& b) {
    return std::tie(a.net, a.bits, a.cc) < std::tie(b.net, b.bits, b.cc);
  };
  std::sort(v4.begin(), v4.end(), order);
  std::sort(v6.begin(), v6.end(), order);
  auto plain = [&](const netaddr::Addr& a) -> std::string {
    const auto& list = a.IsV4() ? v4 : v6;
    u128 x = Value(a);
    // Finds the first network that starts above x; the one before it is the nearest start at or
    // below. If x lies past its end the answer is empty, and no wider network further back is
    // tried, which is the database's rule too.
    auto it = std::upper_bound(list.begin(), list.end(), x,
                               [](u128 v, const Net& n) { return v < n.net; });
    if (it == list.begin()) return "";
    --it;
    return x <= it->last ? it->cc : "";
  };

  std::vector<netaddr::Addr> probes;
  for (const auto* list : {&v4, &v6}) {
    const bool isV6 = list == &v6;
    for (const auto& n : *list) {
      probes.push_back(FromValue(isV6, n.net));
      probes.push_back(FromValue(isV6, n.last));
      probes.push_back(FromValue(isV6, n.last + 1));
      probes.push_back(FromValue(isV6, n.net + (n.last - n.net) / 3));
    }
  }
  // The fixed seed gives the same numbers in each run, so a failure can be repeated.
  std::mt19937_64 rng(52);
  for (int i = 0; i < 10000; ++i) {
    probes.push_back(netaddr::Addr::FromV4(static_cast<uint32_t>(rng())));
    u128 x = (u128(rng()) << 64) | rng();
    // The shift clears the top three bits and bit 125 turns them into 001.
    probes.push_back(FromValue(true, (x >> 3) | (u128(1) << 125)));  // inside 2000::/3
  }
  size_t found = 0;
  for (const auto& a : probes) {
    std::string want = plain(a);
    ASSERT_EQ(db->LookupCountry(a), want) << a.String();
    found += !want.empty();
  }
  // Two searches that agree on empty answers prove little, so more than a third of the probes must
  // find a country.
  EXPECT_GT(found, probes.size() / 3);

  for (const char* cc : {"DE", "US", "NL", "FR"}) {
    // Built IPv4 first and by address within each family, then compared unsorted, so the order of
    // the database's list is tested as well.
    std::vector<std::string> want;
    for (const auto* list : {&v4, &v6})
      for (const auto& n : *list)
        if (n.cc == cc)
          want.push_back(netaddr::Prefix::Make(FromValue(list == &v6, n.net), n.bits).String());
    EXPECT_EQ(db->CIDRsForCountries({cc}), want) << cc;
  }
}

TEST(GeoIP, V4RangeToCIDRs) {
  auto texts = [](uint32_t lo, uint32_t hi) {
    std::vector<std::string> out;
    for (const auto& p : geoip::v4RangeToCIDRs(lo, hi)) out.push_back(p.String());
    return out;
  };
  auto ip = [](const char* s) { return netaddr::Addr::Parse(s).v4; };
  // Each block must start on a multiple of its size and stay inside the range: .1 fits only a /32,
  // .2 a /31, and .4 again a /31, because a /30 would reach .7.
  EXPECT_EQ(texts(ip("10.0.0.1"), ip("10.0.0.6")),
            (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
  // The full range has 2^32 addresses, one more than 32 bits can count.
  EXPECT_EQ(texts(0, 0xffffffffu), (std::vector<std::string>{"0.0.0.0/0"}));
  EXPECT_TRUE(texts(ip("10.0.0.6"), ip("10.0.0.1")).empty());
  // No address follows this one, so a step past the block would wrap to 0 and must end the split.
  EXPECT_EQ(texts(ip("255.255.255.255"), ip("255.255.255.255")),
            (std::vector<std::string>{"255.255.255.255/32"}));
  EXPECT_EQ(texts(ip("192.0.2.0"), ip("192.0.4.255")),
            (std::vector<std::string>{"192.0.2.0/23", "192.0.4.0/24"}));
}

TEST(GeoIP, V6RangeToCIDRs) {
  auto texts = [](const char* lo, const char* hi) {
    std::vector<std::string> out;
    for (const auto& p : geoip::v6RangeToCIDRs(netaddr::Addr::Parse(lo), netaddr::Addr::Parse(hi)))
      out.push_back(p.String());
    return out;
  };
  EXPECT_EQ(texts("2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"),
            (std::vector<std::string>{"2001:db8::/32"}));
  EXPECT_EQ(texts("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
            (std::vector<std::string>{"::/0"}));
  EXPECT_EQ(texts("2001:db8::1", "2001:db8::6"),
            (std::vector<std::string>{"2001:db8::1/128", "2001:db8::2/127", "2001:db8::4/127",
                                      "2001:db8::6/128"}));
  // The same limit at the top of IPv6: the block ends on the last address there is.
  EXPECT_EQ(
      texts("ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
      (std::vector<std::string>{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}));
  EXPECT_TRUE(texts("2001:db8::6", "2001:db8::1").empty());
}
