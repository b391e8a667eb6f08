/*
 * Pins down the line diff between a live and a generated configuration text on three levels: the
 * JSON answer for two whole texts, the diff over ready-split lines, and the masking of a single
 * line. A small table walk inside the test serves as a second opinion for the diff, so that random
 * inputs can be compared line by line and not just by length. Results are flattened to text before
 * comparison. The remaining tests cover the refusal of inputs that differ too much and the rule
 * that a masked secret still counts as a change.
 */
#include "api/proxies/configdiff.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dodive::api {
namespace {

// One string per diff, operator directly before the text, so that a failed comparison prints two
// readable diffs.
std::string render(const std::vector<diffLine>& d) {
  std::string s;
  for (const auto& l : d) s += l.op + l.text + "\n";
  return s;
}

TEST(ConfigDiff, Cases) {
  // The last row shows the order on a tie. From a,b to b,a either line could stay as the common
  // one; the expected result drops the live "a", keeps "b" and then adds "a".
  struct Case {
    const char* name;
    std::string live, gen;
    bool changed;
    std::string want;
  } cases[] = {
      {"identical", "a\nb\nc\n", "a\nb\nc\n", false, " a\n b\n c\n"},
      {"only trailing blanks differ", "a\nb", "a\nb\n\n  \n", false, " a\n b\n"},
      {"missing live file", "", "x\ny\n", true, "+x\n+y\n"},
      {"both empty", "", "", false, ""},
      {"one line replaced", "a\nold\nc\n", "a\nnew\nc\n", true, " a\n-old\n+new\n c\n"},
      {"new section appended", "global\n", "global\nbackend be_http_x\n", true,
       " global\n+backend be_http_x\n"},
      {"carriage return is part of the line", "a\r\nb\n", "a\nb\n", true, "-a\r\n+a\n b\n"},
      {"tie removes first", "a\nb\n", "b\na\n", true, "-a\n b\n+a\n"},
  };
  for (const auto& c : cases) {
    auto j = configDiffAnswer(c.live, c.gen);
    // Must come before the reads below: an error answer has no "changed", and get<bool>() on the
    // null that operator[] yields would throw.
    ASSERT_FALSE(j.contains("error")) << c.name;
    EXPECT_EQ(j["changed"].get<bool>(), c.changed) << c.name;
    ASSERT_TRUE(j["diff"].is_array()) << c.name;
    std::string got;
    for (const auto& l : j["diff"])
      got += l["op"].get<std::string>() + l["text"].get<std::string>() + "\n";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The walk with the full table, no common start or end set aside, as reference.
std::vector<diffLine> reference(const std::vector<std::string>& a,
                                const std::vector<std::string>& b) {
  size_t n = a.size(), m = b.size();
  // L[i][j] is the length of the longest common subsequence of a from i on and b from j on. The
  // extra row and column stay 0 and stand for an exhausted side, so the recurrence needs no bounds
  // check.
  std::vector<std::vector<int>> L(n + 1, std::vector<int>(m + 1, 0));
  // Filled from the end because an entry needs its neighbours at i+1 and j+1. The test decrements
  // after comparing, so the unsigned index runs from n-1 down to 0 without wrapping.
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
  std::vector<diffLine> out;
  size_t i = 0, j = 0;
  // Walks forward along the table. The comparison for an addition is strict, so equal values lead
  // to a removal; diffLines has to break ties the same way to match.
  while (i < n && j < m) {
    if (a[i] == b[j])
      out.push_back({" ", a[i++]}), ++j;
    else if (L[i + 1][j] < L[i][j + 1])
      out.push_back({"+", b[j++]});
    else
      out.push_back({"-", a[i++]});
  }
  while (i < n) out.push_back({"-", a[i++]});
  while (j < m) out.push_back({"+", b[j++]});
  return out;
}

TEST(ConfigDiff, SameResultAsFullTableOnRandomTexts) {
  unsigned seed = 7;
  // A fixed seed and unsigned wrap-around give the same texts on every run. The comma expression
  // first advances the seed and then returns bits 16 to 30.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> a, b;
    // Lengths run from 0 to 8 over three letters, so empty sides, repeated lines and ties come up
    // often.
    size_t n = rnd() % 9, m = rnd() % 9;
    for (size_t k = 0; k < n; ++k) a.push_back(std::string(1, char('a' + rnd() % 3)));
    for (size_t k = 0; k < m; ++k) b.push_back(std::string(1, char('a' + rnd() % 3)));
    auto got = diffLines(a, b);
    EXPECT_EQ(render(got.lines), render(reference(a, b))) << "round " << round;
  }
}

TEST(ConfigDiff, RefusesBeyondTheCapInGerman) {
  std::vector<std::string> a, b;
  // No line is shared, so nothing can be set aside at the start or end and the differing region is
  // 5000 by 5000 lines.
  for (int k = 0; k < 5000; ++k) {
    a.push_back("old " + std::to_string(k));
    b.push_back("new " + std::to_string(k));
  }
  auto d = diffLines(a, b);
  EXPECT_TRUE(d.tooLarge);
  EXPECT_TRUE(d.lines.empty());

  std::string live, gen;
  for (auto& l : a) live += l + "\n";
  for (auto& l : b) gen += l + "\n";
  auto j = configDiffAnswer(live, gen);
  ASSERT_TRUE(j.contains("error"));
  EXPECT_NE(j["error"].get<std::string>().find("zu stark"), std::string::npos);

  // A large file that differs in one line stays comparable: only the differing region counts.
  for (int k = 5000; k < 12000; ++k) a.push_back("old " + std::to_string(k));
  b = a;
  b[100] = "changed";
  d = diffLines(a, b);
  ASSERT_FALSE(d.tooLarge);
  EXPECT_TRUE(d.changed);
  ASSERT_EQ(d.lines.size(), 12001u);
  EXPECT_EQ(d.lines[100].op, "-");
  EXPECT_EQ(d.lines[101].op, "+");
  EXPECT_EQ(d.lines[101].text, "changed");
  EXPECT_EQ(d.lines[12000].text, "old 11999");
}

// Masking replaces the secret word alone: the user before the colon, the words after a password,
// and the original spaces and tabs stay. Without a colon the whole word is masked. A del-header
// line carries no value and is left as it is.
TEST(ConfigDiff, MasksPasswords) {
  EXPECT_EQ(maskSecretLine("    stats auth admin:geheim"), "    stats auth admin:********");
  EXPECT_EQ(maskSecretLine("\tstats auth admin"), "\tstats auth ********");
  EXPECT_EQ(maskSecretLine("  user anna password $6$salt$hash groups ops"),
            "  user anna password ******** groups ops");
  EXPECT_EQ(maskSecretLine("user bob insecure-password klartext"),
            "user bob insecure-password ********");
  EXPECT_EQ(maskSecretLine("    stats uri /stats"), "    stats uri /stats");
  EXPECT_EQ(maskSecretLine("    http-request set-header X-User %[var(txn.user)]"),
            "    http-request set-header X-User %[var(txn.user)]");
  // The hop secret of the administration host's backend, whatever case the name has.
  EXPECT_EQ(maskSecretLine("    http-request set-header X-Dodi-Ve-Hop 0123abcd"),
            "    http-request set-header X-Dodi-Ve-Hop ********");
  EXPECT_EQ(maskSecretLine("http-request  set-header  x-dodi-ve-hop\t0123abcd"),
            "http-request  set-header  x-dodi-ve-hop\t********");
  EXPECT_EQ(maskSecretLine("    http-request del-header X-Dodi-Ve-Hop"),
            "    http-request del-header X-Dodi-Ve-Hop");

  // A changed password still shows as a change, without showing either password.
  auto j =
      configDiffAnswer("listen stats\n  stats auth a:alt\n", "listen stats\n  stats auth a:neu\n");
  // Both lines mask to the same text, so the comparison has to use the unmasked lines; masking
  // first would report no change.
  EXPECT_TRUE(j["changed"].get<bool>());
  std::string dump = j.dump();
  EXPECT_EQ(dump.find("alt"), std::string::npos);
  EXPECT_EQ(dump.find("neu"), std::string::npos);
}

}  // namespace
}  // namespace dodive::api
