/*
 * Checks how a mail is assembled from its parts and how the SMTP settings are stored, loaded and
 * refused. The MailBuild tests call the building functions directly and compare exact text, since
 * line ends, header order and encoding matter to the receiver. EmailConfig ties the rest together:
 * it yields the dial address and the recipient list, passes through SaveSMTP and LoadSMTP, and is
 * judged by CheckEmailConfig. Only the settings test needs a database, which its fixture opens
 * with a key before the test body runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "alert/mail.h"
#include "secret/box.h"
#include "store/db.h"
#include "store/settings.h"
#include "testutil/testutil.h"

namespace dodive::alert {
namespace {

// Plain ASCII, tabs included, passes unchanged. A line break forces encoding just as an umlaut
// does, so "Bcc:" stays inside the subject and cannot start a header of its own. A space is
// written as "_", which is why a real underscore has to become =5F.
TEST(MailBuild, SubjectEncoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"DODI-VE: Testmail", "DODI-VE: Testmail"},    {"tab\there", "tab\there"},
      {"Grüße", "=?utf-8?q?Gr=C3=BC=C3=9Fe?="},      {"a\nBcc: x@y", "=?utf-8?q?a=0ABcc:_x@y?="},
      {"x=?_y ü", "=?utf-8?q?x=3D=3F=5Fy_=C3=BC?="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeHeaderWord(c.in), c.want) << c.in;
  // Long subjects: words of at most 75 characters, no character split between two words.
  std::string longer;
  // Each "ä" is two bytes and takes six characters as =C3=A4. The frame of a word takes 12 of its
  // 75 characters, leaving 63, so ten fit and 40 need several words.
  for (int i = 0; i < 40; ++i) longer += "ä";
  std::string enc = EncodeHeaderWord(longer);
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    size_t end = enc.find(' ', start);
    // The last word has no space after it; taking the end of the string moves start past it and
    // ends the loop.
    if (end == std::string::npos) end = enc.size();
    std::string w = enc.substr(start, end - start);
    EXPECT_LE(w.size(), 75u);
    EXPECT_EQ(w.rfind("=?utf-8?q?", 0), 0u);
    // A word ending in =C3 would hold only the first byte of an "ä".
    EXPECT_EQ(w.find("=C3?="), std::string::npos) << "split character in " << w;
    ++words;
    start = end + 1;
  }
  EXPECT_GT(words, 1);
  EXPECT_EQ(enc.find('\n'), std::string::npos);
}

TEST(MailBuild, Base64Lines) {
  EXPECT_EQ(WrapBase64(""), "");
  std::string data(75, 'x');  // 100 Base64 characters
  std::string b = WrapBase64(data);
  auto first = b.find("\r\n");
  EXPECT_EQ(first, 76u);
  // A full line of 76 and a rest of 24 characters, each with its own CRLF: the last line is ended
  // too.
  EXPECT_EQ(b.size(), 76u + 2 + 24 + 2);
  EXPECT_EQ(b.substr(b.size() - 2), "\r\n");
}

TEST(MailBuild, MessageIDAndDialAddress) {
  struct {
    // A display name is left out of the domain. A sender without "@", or with nothing after it,
    // falls back to dodive.invalid.
    std::string from, domain;
  } ids[] = {{"DODI-VE <alarm@example.test>", "@example.test>"},
             {"alarm@example.test", "@example.test>"},
             {"nobody", "@dodive.invalid>"},
             {"trailing@", "@dodive.invalid>"}};
  for (const auto& c : ids) {
    auto id = MessageID(c.from);
    ASSERT_TRUE(id);
    // One "<", 32 characters, then the domain with its "@" and ">": 1 + 32 + 14 = 47 for
    // example.test.
    EXPECT_EQ(id->size(), 1 + 32 + c.domain.size()) << *id;
    EXPECT_TRUE(id->ends_with(c.domain)) << *id;
  }
  // A blank address falls back to the host, and blanks around an address are cut off. An IPv6
  // address gets brackets, as its own colons could not be told from the one before the port.
  struct {
    std::string host, address;
    int64_t port;
    std::string want;
  } dial[] = {{"mail.example.test", "", 587, "mail.example.test:587"},
              {"mail.example.test", "  ", 25, "mail.example.test:25"},
              {"mail.example.test", "2001:db8::25", 465, "[2001:db8::25]:465"},
              {"mail.example.test", " 192.0.2.25 ", 587, "192.0.2.25:587"}};
  for (const auto& c : dial) {
    EmailConfig e;
    e.Host = c.host;
    e.Address = c.address;
    EXPECT_EQ(e.dialAddr(c.port), c.want);
  }
}

TEST(MailBuild, Recipients) {
  EmailConfig e;
  // Commas and semicolons both separate, and the empty entry between two commas is dropped.
  e.To = "a@x.test; b@x.test,,c@x.test";
  EXPECT_EQ(e.recipients(), (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test"}));
  e.To = " ,;\n ";
  EXPECT_TRUE(e.recipients().empty());
}

TEST(MailBuild, MessageStructure) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 13:05:09 UTC is 14:05:09 in Berlin in winter, hence +0100 in the expected Date header.
  auto date = clock::FromUTC(2025, 3, 1, 13, 5, 9);
  Mail m;
  m.Subject = "Prüfung";
  m.Text = "Hallo";
  m.HTML = "<p>Hallo</p>";
  m.Inline = {{"zerv-topo", "image/png", std::string("\x89PNG", 4)}};
  auto msg =
      BuildMessage("DODI-VE <a@example.test>", {"x@example.test", "y@example.test"}, date, m);
  ASSERT_TRUE(msg);
  // rfind with position 0 matches only at the very start, so this also fixes the order of the
  // headers.
  EXPECT_EQ(msg->rfind("From: DODI-VE <a@example.test>\r\nTo: x@example.test, y@example.test\r\n"
                       "Subject: =?utf-8?q?Pr=C3=BCfung?=\r\nDate: Sat, 01 Mar 2025 14:05:09 "
                       "+0100\r\nMessage-ID: <",
                       0),
            0u)
      << *msg;
  EXPECT_NE(msg->find("Content-Type: multipart/related; type=\"multipart/alternative\"; "
                      "boundary=\"zerv-"),
            std::string::npos);
  EXPECT_NE(msg->find("Content-ID: <zerv-topo>\r\nContent-Disposition: inline; "
                      "filename=\"zerv-topo\"\r\n"),
            std::string::npos);
  // Without inline parts the top level is the alternative; without HTML only the text part.
  m.Inline.clear();
  m.HTML.clear();
  msg = BuildMessage("a@example.test", {"x@example.test"}, date, m);
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->find("Content-Type: multipart/alternative; boundary=\"zerv-"), std::string::npos);
  EXPECT_EQ(msg->find("text/html"), std::string::npos);
  EXPECT_EQ(msg->find("multipart/related"), std::string::npos);
}

class SettingsTest : public ::testing::Test {
 protected:
  // The key is set before any test body runs, so that SaveSMTP can seal the password and LoadSMTP
  // can open it with the same key.
  void SetUp() override {
    auto d = store::DB::Open(dir / "zerv.db");
    ASSERT_TRUE(d);
    db = std::move(*d);
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(7);
    db->SetSecret(secret::Box::FromKey(key));
  }
  // Declared before db, so it is destroyed after it and the directory outlives the open database.
  testutil::TempDir dir;
  std::unique_ptr<store::DB> db;
};

TEST_F(SettingsTest, SaveSealsAndLoadOpens) {
  // Nothing is stored yet; the second value tells whether the settings can be used for sending.
  EXPECT_FALSE(LoadSMTP(*db).second);
  EmailConfig c{"mail.example.test", "", 0, "a@example.test", "x@example.test", "u", "geheim"};
  ASSERT_TRUE(SaveSMTP(*db, c));
  auto raw = store::GetSetting(*db, "smtp_server");
  ASSERT_TRUE(raw);
  // The stored text must not contain the password in the clear, while LoadSMTP below gives it
  // back.
  EXPECT_EQ(raw->find("geheim"), std::string::npos);
  EXPECT_EQ(raw->rfind("{\"host\":\"mail.example.test\",\"address\":\"\",\"port\":0,", 0), 0u);
  auto [got, ok] = LoadSMTP(*db);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.Password, "geheim");

  // Plain stored passwords pass; an unopenable sealed one or a missing sender disables mail;
  // so do invalid JSON and a blank value.
  struct {
    std::string value;
    bool usable;
  } cases[] = {
      {R"({"host":"h","from":"f@x","password":"klar"})", true},
      {R"({"host":"h","from":"f@x","password":"enc:v1:AAAA"})", false},
      {R"({"host":"h","from":" "})", false},
      {"{nope", false},
      {"  ", false},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(store::SetSetting(*db, "smtp_server", k.value));
    EXPECT_EQ(LoadSMTP(*db).second, k.usable) << k.value;
  }
}

// Recipients may stand on separate lines, since the list is split there, but a carriage return is
// refused. In host, address or sender a line break is refused as well: it would end the SMTP
// command or header line early. The user name with a NUL needs an explicit length, or the string
// would stop at "u".
TEST(MailCheck, LineBreaksAndPortRefused) {
  struct {
    EmailConfig c;
    bool ok;
  } cases[] = {
      {{"h", "", 587, "a@x", "b@x\nc@x"}, true},
      {{"h\r\nRSET", "", 587, "a@x", "b@x"}, false},
      {{"h", "", 587, "a@x\r\nRCPT TO:<z@x>", "b@x"}, false},
      {{"h", "", 587, "a@x", "b@x\r"}, false},
      {{"h", "", 587, "a@x", "b@x", std::string("u\0v", 3)}, false},
      {{"h", "", 70000, "a@x", "b@x"}, false},
      {{"h", "", -1, "a@x", "b@x"}, false},
      {{"h", "1.2.3.4\n", 25, "a@x", "b@x"}, false},
  };
  for (const auto& k : cases) EXPECT_EQ(static_cast<bool>(CheckEmailConfig(k.c)), k.ok);
}

}  // namespace
}  // namespace dodive::alert
