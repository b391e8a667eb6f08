#include "textfmt/textfmt.h"
#include "textfmt/rfc3339.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using dodive::clock::FromUTC;
namespace tf = dodive::textfmt;

TEST(Quote, GoRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"GET /x HTTP/1.1", R"("GET /x HTTP/1.1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"grüße", R"("grüße")"},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (auto& c : cases) EXPECT_EQ(tf::Quote(c.in), c.want) << c.in;
}

TEST(Quote, StartOfALongValue) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"abcd", 4, "\"abcd\""},
      {"abcde", 4, "\"abcd\"…"},
      {"a\nbü", 3, "\"a\\nb\"…"},
      {"aü", 2, "\"a\\xc3\"…"},  // a cut rune shows as its byte
  };
  for (const auto& c : cases) EXPECT_EQ(tf::QuoteStart(c.in, c.max), c.want) << c.in;
  EXPECT_EQ(tf::QuoteStart(std::string(64, 'x')), tf::Quote(std::string(64, 'x')));
}

TEST(TrimSpace, AsciiWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\t a b \r\n", "a b"},
      {"x", "x"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // only ASCII white space is cut
  };
  for (auto& c : cases) EXPECT_EQ(tf::TrimSpace(c.in), c.want) << tf::Quote(c.in);
  // A narrower cut set keeps the other white space.
  EXPECT_EQ(tf::Trim(" \t\va\r\n \t", " \t"), "\va\r\n");
  EXPECT_EQ(tf::Trim("\v\f x \r\n", " \t\r\n"), "\v\f x");
  EXPECT_EQ(tf::Trim(" \t ", " \t"), "");
}

TEST(AsciiCase, OnlyLettersAToZChange) {
  EXPECT_EQ(tf::AsciiLower("Content-Type: GZIP \xc3\x84\xc3\x96"),
            "content-type: gzip \xc3\x84\xc3\x96");
  EXPECT_EQ(tf::AsciiLower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z stay
  EXPECT_EQ(tf::AsciiUpper("de-at \xc3\xa4 {z}"), "DE-AT \xc3\xa4 {Z}");
  EXPECT_TRUE(tf::EqualFoldASCII("WebSocket", "websocket"));
  EXPECT_TRUE(tf::EqualFoldASCII("", ""));
  EXPECT_FALSE(tf::EqualFoldASCII("websocket", "websockets"));
  EXPECT_FALSE(tf::EqualFoldASCII("@", "`"));
  EXPECT_FALSE(tf::EqualFoldASCII("\xc3\x84", "\xc3\xa4"));  // no case folding beyond ASCII
}

TEST(Lines, SplitsAtLineFeedAndCarriageReturnLineFeed) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\n", {"one", "two"}},
      {"one\n\n\r\nfour\r", {"one", "", "", "four"}},
      {"a\rb\n\n", {"a\rb", ""}},  // only a carriage return at the end of a line is cut
  };
  for (auto& c : cases) {
    std::vector<std::string> got;
    for (std::string_view line : tf::Lines(c.in)) got.emplace_back(line);
    EXPECT_EQ(got, c.want) << tf::Quote(c.in);
  }
}

TEST(Fields, SplitAtRunsOfSeparators) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(tf::Fields(""), V{});
  EXPECT_EQ(tf::Fields(" \t\r\n\v\f"), V{});
  EXPECT_EQ(tf::Fields("\vsrc=1.2.3.4:5\f fe=web\n"), (V{"src=1.2.3.4:5", "fe=web"}));
  // A configuration line splits at blanks, tabs and carriage returns only.
  EXPECT_EQ(tf::Fields("  bind\t:443,:::443  ssl\vv6only\r", " \t\r"),
            (V{"bind", ":443,:::443", "ssl\vv6only"}));
  EXPECT_EQ(tf::Fields("12565 master 2 [failed: 1]", " \t\r"),
            (V{"12565", "master", "2", "[failed:", "1]"}));
}

TEST(PercentEncode, UnreservedKeptTheRestEscaped) {
  struct Case {
    std::string in, keep;
    bool plus;
    std::string want;
  } cases[] = {
      {"AZaz09-._~", "", false, "AZaz09-._~"},
      {"a b/c?d=e&f+g", "", false, "a%20b%2Fc%3Fd%3De%26f%2Bg"},
      {"a b+c", "", true, "a+b%2Bc"},
      {"grüße\n", "", true, "gr%C3%BC%C3%9Fe%0A"},
      // A path segment of an otpauth URL keeps the sub-delimiters, ':' and '@'.
      {"Firma AG:alice@x.test/1", ":@!$&'()*+,;=", false, "Firma%20AG:alice@x.test%2F1"},
  };
  for (auto& c : cases) EXPECT_EQ(tf::PercentEncode(c.in, c.keep, c.plus), c.want) << c.in;
}

TEST(Duration, FormatsLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},      {1500ns, "1.5µs"},
      {500ms, "500ms"}, {1500ms, "1.5s"},  {5s, "5s"},
      {120s, "2m0s"},   {3600s, "1h0m0s"}, {3723s + 500ms, "1h2m3.5s"},
      {-3s, "-3s"},     {10min, "10m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(tf::FormatDuration(c.d), c.want);
}

TEST(Duration, ParsesGoGrammar) {
  EXPECT_EQ(tf::ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(tf::ParseDuration("2m30s"), 150s);
  EXPECT_EQ(tf::ParseDuration("-1h"), -3600s);
  EXPECT_EQ(tf::ParseDuration("300ms"), 300ms);
  EXPECT_EQ(tf::ParseDuration("0"), 0ns);
  EXPECT_EQ(tf::ParseDuration("10us"), 10us);
  for (const char* bad : {"", "5", "s", "1.5x", "1..5s", "-"})
    EXPECT_FALSE(tf::ParseDuration(bad).has_value()) << bad;
}

TEST(DBTime, BothFormsRoundTrip) {
  auto t = FromUTC(2026, 3, 1, 12, 0, 0, 500ms);
  EXPECT_EQ(tf::FormatValueUTC(t), "2026-03-01 12:00:00.5 +0000 UTC");
  EXPECT_EQ(tf::FormatValueUTC(FromUTC(2026, 3, 1, 12)), "2026-03-01 12:00:00 +0000 UTC");
  EXPECT_EQ(tf::FormatPlainUTC(t), "2026-03-01 12:00:00");
  EXPECT_EQ(tf::ParseDBTime("2026-03-01 12:00:00.5 +0000 UTC"), t);
  EXPECT_EQ(tf::ParseDBTime("2026-03-01 12:00:00"), FromUTC(2026, 3, 1, 12));
  // A monotonic part from an unconverted clock reading is ignored.
  EXPECT_EQ(tf::ParseDBTime("2026-03-01 12:00:00.5 +0000 UTC m=+0.001"), t);
  // Another zone is converted.
  EXPECT_EQ(tf::ParseDBTime("2026-03-01 13:00:00 +0100 CET"), FromUTC(2026, 3, 1, 12));
  EXPECT_EQ(tf::ParseDBTime("2026-03-01T12:00:00Z"), FromUTC(2026, 3, 1, 12));
  EXPECT_EQ(tf::ParseDBTime("2026-03-01T14:00:00+02:00"), FromUTC(2026, 3, 1, 12));
  EXPECT_EQ(tf::ParseDBTime("2026-03-01"), FromUTC(2026, 3, 1));
  for (const char* bad :
       {"", "yesterday", "2026-13-01", "2026-03-01X12:00:00", "2026-03-01 12:00:00 junk"})
    EXPECT_FALSE(tf::ParseDBTime(bad).has_value()) << bad;
}

TEST(DBTime, ValueFormComparesAsTextToTheSecond) {
  auto a = tf::FormatValueUTC(FromUTC(2026, 3, 1, 12, 0, 0, 999ms));
  auto b = tf::FormatPlainUTC(FromUTC(2026, 3, 1, 12, 0, 1));
  EXPECT_LT(a, b);
}

// The two per-second texts of the system: the log line prefix in local time and the HTTP Date
// header in GMT. Each fixed time is asked twice (the second answer comes from the cache); the
// table steps forward and back over second boundaries and over a daylight-saving change.
TEST(SecondFormatter, LogPrefixAndHTTPDateAcrossSecondBoundaries) {
  // Central European time written as a rule, so the test needs no zone database.
  ASSERT_EQ(setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1), 0);
  tzset();
  using Zone = tf::SecondFormatter::Zone;
  tf::SecondFormatter prefix("%Y/%m/%d %H:%M:%S ", Zone::Local);
  tf::SecondFormatter date("%a, %d %b %Y %H:%M:%S GMT", Zone::UTC);
  auto secs = [](dodive::clock::TimePoint t) { return std::chrono::system_clock::to_time_t(t); };
  struct Case {
    std::time_t t;
    std::string local, gmt;
  } cases[] = {
      {secs(FromUTC(2026, 3, 1, 12, 0, 0)), "2026/03/01 13:00:00 ",
       "Sun, 01 Mar 2026 12:00:00 GMT"},
      {secs(FromUTC(2026, 3, 1, 12, 0, 1)), "2026/03/01 13:00:01 ",
       "Sun, 01 Mar 2026 12:00:01 GMT"},
      {secs(FromUTC(2026, 3, 1, 12, 0, 0)), "2026/03/01 13:00:00 ",
       "Sun, 01 Mar 2026 12:00:00 GMT"},
      // Clocks go forward at 01:00 UTC on the last Sunday of March.
      {secs(FromUTC(2026, 3, 29, 0, 59, 59)), "2026/03/29 01:59:59 ",
       "Sun, 29 Mar 2026 00:59:59 GMT"},
      {secs(FromUTC(2026, 3, 29, 1, 0, 0)), "2026/03/29 03:00:00 ",
       "Sun, 29 Mar 2026 01:00:00 GMT"},
      {secs(FromUTC(2026, 12, 31, 22, 59, 59)), "2026/12/31 23:59:59 ",
       "Thu, 31 Dec 2026 22:59:59 GMT"},
      {secs(FromUTC(2026, 12, 31, 23, 0, 0)), "2027/01/01 00:00:00 ",
       "Thu, 31 Dec 2026 23:00:00 GMT"},
      // The second before the epoch is -1, a value no cache may take for "nothing yet".
      {-1, "1970/01/01 00:59:59 ", "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(prefix.Format(c.t), c.local) << c.t;
      EXPECT_EQ(date.Format(c.t), c.gmt) << c.t;
    }
    // What FormatLocal and FormatUTC write for the same second.
    auto tp = std::chrono::system_clock::from_time_t(c.t);
    EXPECT_EQ(tf::FormatLocal(tp, "%Y/%m/%d %H:%M:%S "), c.local);
    EXPECT_EQ(tf::FormatUTC(tp, "%a, %d %b %Y %H:%M:%S GMT"), c.gmt);
  }
  // A fresh formatter whose first second is -1 does not answer with an empty text.
  tf::SecondFormatter first("%a, %d %b %Y %H:%M:%S GMT", Zone::UTC);
  EXPECT_EQ(first.Format(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
}

TEST(RFC3339Nano, LocalOffsetOrUTCWithFraction) {
  ASSERT_EQ(setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1), 0);
  tzset();
  using namespace std::chrono_literals;
  struct Case {
    dodive::clock::TimePoint t;
    bool utc;
    std::string want;
  } cases[] = {
      {FromUTC(2026, 3, 1, 12, 0, 0), false, "2026-03-01T13:00:00+01:00"},
      {FromUTC(2026, 3, 1, 12, 0, 0, 500ms), false, "2026-03-01T13:00:00.5+01:00"},
      {FromUTC(2026, 7, 1, 12, 0, 0, 123456789ns), false, "2026-07-01T14:00:00.123456789+02:00"},
      {FromUTC(2026, 12, 31, 23, 30, 0), false, "2027-01-01T00:30:00+01:00"},
      {FromUTC(2026, 7, 1, 12, 0, 0, 10ms), true, "2026-07-01T12:00:00.01Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(tf::FormatRFC3339Nano(c.t, c.utc), c.want);
  ASSERT_EQ(setenv("TZ", "UTC0", 1), 0);
  tzset();
  EXPECT_EQ(tf::FormatRFC3339Nano(FromUTC(2026, 3, 1, 12, 0, 0)), "2026-03-01T12:00:00Z");
  unsetenv("TZ");
  tzset();
}

TEST(RFC3339, ReadsTheWholeTextWithOffsetAndFraction) {
  const auto t = FromUTC(2026, 3, 1, 12, 0, 5);
  struct Case {
    const char* text;
    std::optional<dodive::clock::TimePoint> want;
  } cases[] = {
      {"2026-03-01T12:00:05Z", t},
      {"2026-03-01t12:00:05z", t},
      {"2026-03-01T14:00:05+02:00", t},
      {"2026-03-01T10:30:05-01:30", t},
      {"2026-03-01T12:00:05-00:00", t},
      {"2026-03-01T12:00:05.5Z", t + 500ms},
      {"2026-03-01T13:00:05.123456789+01:00", t + 123456789ns},
      {"2026-03-01T12:00:05.1234567899Z", t + 123456789ns},  // beyond nine digits ignored
      {"2024-02-29T00:00:00Z", FromUTC(2024, 2, 29)},
      {"2000-02-29T00:00:00Z", FromUTC(2000, 2, 29)},
      // Refused: no zone, no fraction digits, trailing text after the zone, short or malformed
      // offsets, out-of-range fields, dates that do not exist, a blank instead of "T".
      {"2026-03-01T12:00:05", std::nullopt},
      {"2026-03-01T12:00:05.Z", std::nullopt},
      {"2026-03-01T12:00:05Zx", std::nullopt},
      {"2026-03-01T12:00:05Z ", std::nullopt},
      {"2026-03-01T12:00:05+02:00 ", std::nullopt},
      {"2026-03-01T12:00:05+02:00:00", std::nullopt},
      {"2026-03-01T12:00:05+02:0", std::nullopt},
      {"2026-03-01T12:00:05+0200", std::nullopt},
      {"2026-03-01T12:00:05+24:00", std::nullopt},
      {"2026-03-01T12:00:05+02:60", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T12:00:60Z", std::nullopt},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2026-03-01 12:00:05Z", std::nullopt},
      {" 2026-03-01T12:00:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tf::ParseRFC3339(c.text), c.want) << c.text;
}

TEST(HexEncode, TwoDigitsPerByte) {
  const unsigned char b[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(tf::HexEncode(b, sizeof b), "000fa0ff");
  EXPECT_EQ(tf::HexEncode(b, sizeof b, /*upper=*/true), "000FA0FF");
  EXPECT_EQ(tf::HexEncode(std::string("\x7f\x80", 2)), "7f80");
  EXPECT_EQ(tf::HexEncode(""), "");
}

TEST(Join, SeparatorBetweenEachTwo) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tf::Join(V{}, ", "), "");
  EXPECT_EQ(tf::Join(V{"a"}, ", "), "a");
  EXPECT_EQ(tf::Join(V{"", "a", ""}, ","), ",a,");  // empty texts keep their places
  EXPECT_EQ(tf::Join(V{"x", "y"}, "\n"), "x\ny");
}

TEST(ValidRuneLen, ShortestFormsOfScalarValuesOnly) {
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"a", 1},
      {"\xc3\xa4", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\xc0\xaf", 0},          // overlong
      {"\xe0\x80\xaf", 0},      // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xe2\x82", 0},          // cut off
      {"\x80", 0},              // continuation byte alone
      {"\xff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tf::ValidRuneLen(c.text, 0), c.want) << tf::Quote(c.text);
}
