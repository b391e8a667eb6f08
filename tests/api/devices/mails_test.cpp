// The end-user mails as built (no sending), the choice of their sender and the guide address.
#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "alert/mail.h"
#include "alert/mailkit.h"
#include "api/devices/mails.h"
#include "api/guides/guides.h"
#include "secret/box.h"
#include "store/alerts.h"
#include "store/db.h"
#include "store/guides.h"
#include "testutil/testutil.h"

namespace dodive::api {
namespace {

// An empty `what` is found at position 0 of every string, so an empty text would satisfy
// EXPECT_TRUE and fail EXPECT_FALSE.
bool Has(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// The label holds angle brackets and an ampersand, so a place that forgets to escape it, or
// escapes it in plain text, shows up in the comparisons.
store::DeviceCert Device(std::string platform) {
  store::DeviceCert d;
  d.Label = "Erika <Laptop> & Co";
  d.Platform = std::move(platform);
  return d;
}

// The two times lie a year apart and go to enrollmentMail in this order, kExpiry before kEnd.
const auto kExpiry = clock::FromUTC(2026, 3, 5, 8, 7);
const auto kEnd = clock::FromUTC(2027, 3, 5, 8, 7);

TEST(EndUserMails, EnrollmentMailByPlatform) {
  // The ios and macos rows have an address too, so the missing account block there comes from the
  // platform. In the last row the address is only blanks and the block is missing as well.
  struct Case {
    std::string platform, email, lang;
    bool qr_shown, account, profile_closing, safari_text;
  } cases[] = {
      {"android", "erika@example.test", "de", true, true, false, false},
      {"windows", "erika@example.test", "en", false, true, false, false},
      {"ios", "erika@example.test", "de", true, false, true, true},
      {"macos", "erika@example.test", "zh", true, false, true, false},
      {"other", "  ", "de", true, false, false, false},
  };
  for (const auto& c : cases) {
    store::DeviceCert d = Device(c.platform);
    d.EASEmail = c.email;
    // No hosts and an empty guide address are passed here. The empty address is why neither part
    // may contain the guide link checked below.
    auto m =
        enrollmentMail(d, {}, "https://h.test/enroll/TOK", kExpiry, kEnd, false, true, "", c.lang);
    const auto& t = alert::MailTexts(c.lang);
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(Has(m.HTML, "cid:zerv-qr"), c.qr_shown);
    // The page carries the title escaped and the text part carries it raw, so each part is
    // searched for its own form.
    EXPECT_EQ(Has(m.HTML, alert::Esc(t.AccountTitle)), c.account);
    EXPECT_EQ(Has(m.Text, t.AccountTitle), c.account);
    EXPECT_TRUE(Has(m.Text, c.profile_closing ? t.ClosingProfile : t.ClosingP12));
    // The catalogue text holds emphasis marks. The plain part drops them, and the page must not
    // show the raw form for any platform, not even for ios, where the note is present.
    EXPECT_EQ(Has(m.Text, alert::StripEmphasis(t.SafariNote)), c.safari_text);
    EXPECT_FALSE(Has(m.HTML, t.SafariNote));
    EXPECT_TRUE(Has(m.HTML, alert::BindingNote(c.platform, true, c.lang)));
    EXPECT_FALSE(Has(m.HTML, t.GuideLink));
    EXPECT_FALSE(Has(m.Text, t.TextGuide));
    // The label: unchanged in subject and text, escaped in the page.
    EXPECT_EQ(m.Subject, alert::FormatCopy(t.EnrollSubject, d.Label));
    // The empty line after the headline is part of the check, so nothing may be put in front of it
    // or directly below it.
    EXPECT_TRUE(m.Text.starts_with(alert::FormatCopy(t.EnrollHeadline, d.Label) + "\n\n"));
    EXPECT_FALSE(Has(m.HTML, "<Laptop>"));
    EXPECT_TRUE(Has(m.HTML, "<title>" + alert::Esc(m.Subject) + "</title>"));
  }

  // Account block with just the address: the address twice (mail and user name).
  store::DeviceCert a = Device("android");
  // The blanks around the address must be gone in both lines of the account block, otherwise the
  // exact match below fails.
  a.EASEmail = " erika@example.test ";
  // The first flag is true here, and the validity reads "unbegrenzt" although kEnd is passed. The
  // second is false, and this android mail has no QR image, while the android row of the table
  // above has one.
  auto m = enrollmentMail(a, {"a.test", "b.test"}, "https://h.test/enroll/TOK", kExpiry, kEnd, true,
                          false, "https://h.test/anleitung/android?lang=en", "de");
  EXPECT_TRUE(Has(m.Text,
                  "Kontodaten fürs Mailprogramm:\nE-Mail-Adresse: erika@example.test\n"
                  "Benutzername: erika@example.test\nKennwort: das gewohnte"));
  EXPECT_TRUE(Has(m.Text, "Gilt für: a.test, b.test\nGültig bis: unbegrenzt\nLink läuft ab: "));
  EXPECT_TRUE(Has(m.Text, "\nAusführliche Anleitung: https://h.test/anleitung/android?lang=en\n"));
  EXPECT_TRUE(Has(m.HTML, "https://h.test/anleitung/android?lang=en"));
  EXPECT_FALSE(Has(m.HTML, "cid:zerv-qr"));
  // The link as shown to the reader is broken between the path and the token, so a search of the
  // page for the whole link would not match this spot.
  EXPECT_TRUE(Has(m.HTML, "https://h.test/enroll/<br>TOK"));
  // The match runs across sentence ends and so pins the single blank that joins German sentences
  // within one paragraph.
  EXPECT_TRUE(Has(m.Text,
                  "einmal und bindet sich an das erste Gerät, das ihn öffnet. Wird er am "
                  "Rechner geöffnet, zeigt die Seite dort einen QR-Code fürs Handy. Das "
                  "Kennwort"));

  // Chinese: full-width colon, sentences joined without a blank; no hosts: two facts.
  auto zh = enrollmentMail(Device("android"), {}, "https://h.test/enroll/TOK", kExpiry, kEnd, false,
                           false, "", "zh");
  EXPECT_TRUE(Has(zh.Text, "二维码。安装所需的密码"));
  EXPECT_TRUE(Has(zh.Text, "有效期至："));
  EXPECT_FALSE(Has(zh.Text, "适用于："));
  EXPECT_TRUE(zh.Subject.starts_with("设置访问权限："));
}

TEST(EndUserMails, PasswordAndBundleMails) {
  // The password contains characters with a meaning in HTML. It must be escaped in the page but
  // stay exact in the text, where the reader copies it as it is.
  auto pw = passwordMail(Device("windows"), "a<b&c", "en");
  EXPECT_EQ(pw.Subject, "Password: Erika <Laptop> & Co");
  EXPECT_TRUE(Has(pw.HTML, "a&lt;b&amp;c"));
  // The password stands alone between empty lines, indented by four blanks, so no punctuation of a
  // sentence can be taken for a part of it.
  EXPECT_TRUE(Has(pw.Text, "\n\n    a<b&c\n\n"));
  // The password travels without the enrollment link, since one mail holding both would be enough
  // to set up the device. The page is checked just for the enrollment path.
  EXPECT_FALSE(Has(pw.Text, "http"));
  EXPECT_FALSE(Has(pw.HTML, "enroll/"));

  // A single p12 device needs neither a divider between rows nor the Safari sentence, which
  // belongs to profiles.
  auto one = rolloutBundleMail("Erika", {{"iPhone", "https://h.test/enroll/A", "", "p12"}}, "de");
  EXPECT_FALSE(Has(one.HTML, "border-bottom:1px solid #d6deea"));
  EXPECT_FALSE(Has(one.Text, "Safari"));
  EXPECT_EQ(one.Subject, "Ihre Zugänge einrichten");
  auto two =
      rolloutBundleMail("Erika",
                        {{"iPhone", "https://h.test/enroll/A", "https://h.test/g", "mobileconfig"},
                         {"PC", "https://h.test/enroll/B", "", "p12"}},
                        "de");
  // First and last position are equal, so two rows have at most one divider. That the divider is
  // there at all is checked in EveryTextCellNamesItsFont.
  EXPECT_EQ(two.HTML.find("border-bottom:1px solid #d6deea"),
            two.HTML.rfind("border-bottom:1px solid #d6deea"));
  // One mobileconfig entry is enough to bring the Safari sentence, and it must be the very last
  // line of the text.
  EXPECT_TRUE(two.Text.ends_with(
      "Auf iPhone und iPad den Link in Safari öffnen — Chrome kann dort kein Profil laden.\n"));
  // A device line is indented by two blanks and its guide by four. The PC entry has an empty guide
  // address.
  EXPECT_TRUE(
      Has(two.Text, "  iPhone: https://h.test/enroll/A\n    Anleitung: https://h.test/g\n"));
  EXPECT_TRUE(Has(two.HTML, "Auf dem iPhone öffnen"));
}

// The cells of a mail whose own content (before any nested table) shows text, with the style of
// each: the Outlook-only parts are left out.
std::vector<std::pair<std::string, std::string>> TextCells(std::string html) {
  // Each pass removes the opener it found, so the loop ends. The closing mark is 12 characters
  // long, and without one the rest of the page is dropped.
  for (size_t a; (a = html.find("<!--[if")) != std::string::npos;) {
    size_t b = html.find("<![endif]-->", a);
    html.erase(a, b == std::string::npos ? std::string::npos : b + 12 - a);
  }
  std::vector<std::pair<std::string, std::string>> out;
  // The search goes on just behind the "<td" it found, not behind the end of the cell, so cells
  // nested inside this one are visited too.
  for (size_t at = html.find("<td"); at != std::string::npos; at = html.find("<td", at + 3)) {
    size_t open_end = html.find('>', at);
    std::string tag = html.substr(at, open_end - at);
    // The cell's own content ends at the nearest of the three marks. One that is not found yields
    // npos, the largest value, and so never wins over one that is.
    size_t end = std::min(
        {html.find("<td", open_end), html.find("</td>", open_end), html.find("<table", open_end)});
    std::string text;
    bool in_tag = false;
    // The order of the three checks keeps both angle brackets out of the text: "<b>Hi</b> you"
    // gives "Hiyou".
    for (char c : html.substr(open_end + 1, end - open_end - 1)) {
      if (c == '<') in_tag = true;
      // Bytes of umlauts and Chinese characters can be negative as plain char, which std::isspace
      // does not allow, hence the cast.
      if (!in_tag && !std::isspace(static_cast<unsigned char>(c))) text += c;
      if (c == '>') in_tag = false;
    }
    // A cell holding nothing but non-breaking spaces is a spacer. It becomes empty here and is
    // skipped, so it needs no font.
    for (size_t n; (n = text.find("&nbsp;")) != std::string::npos;) text.erase(n, 6);
    if (text.empty()) continue;
    size_t style = tag.find("style=\"");
    out.emplace_back(text, style == std::string::npos ? "" : tag.substr(style));
  }
  return out;
}

TEST(EndUserMails, EveryTextCellNamesItsFont) {
  store::DeviceCert android = Device("android");
  android.EASEmail = "erika@example.test";
  // The order matters: mails[0] and mails[3] are addressed by index at the end of this test.
  std::vector<MailParts> mails = {
      enrollmentMail(android, {"a.test"}, "https://h.test/enroll/TOK", kExpiry, kEnd, false, true,
                     "https://h.test/anleitung/x", "de"),
      enrollmentMail(Device("ios"), {}, "https://h.test/enroll/TOK", kExpiry, kEnd, true, true, "",
                     "en"),
      passwordMail(Device("windows"), "geheim", "zh"),
      rolloutBundleMail("Erika",
                        {{"iPhone", "https://h.test/enroll/A", "https://h.test/g", "mobileconfig"},
                         {"PC", "https://h.test/enroll/B", "", "p12"}},
                        "de"),
  };
  const std::string sans = std::string("font-family:") + alert::kMailSans + ";";
  const std::string mono =
      "font-family:'SFMono-Regular',Consolas,'Liberation Mono',Menlo,monospace;";
  for (const auto& m : mails) {
    auto cells = TextCells(m.HTML);
    // Without this lower bound a page in which TextCells finds nothing would pass, because the
    // loop below would not run.
    EXPECT_GT(cells.size(), 5u) << m.Subject;
    for (const auto& [text, style] : cells) {
      // The font must stand in the cell's own style. One set on a surrounding table or cell does
      // not count.
      EXPECT_TRUE(Has(style, sans) || Has(style, mono))
          << m.Subject << ": " << text.substr(0, 60) << " — " << style;
    }
  }
  // The QR hint and the bundle's device rows among them.
  EXPECT_TRUE(Has(mails[0].HTML, "padding-bottom:20px;" + sans));
  EXPECT_TRUE(Has(mails[3].HTML, "border-bottom:1px solid #d6deea;" + sans));
}

// Gives each test a fresh database with a fixed key, which the channel passwords are encrypted
// with.
class SinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = store::DB::Open(tmp / "dodive.db");
    ASSERT_TRUE(d);
    db = std::move(*d);
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(5);
    db->SetSecret(secret::Box::FromKey(key));
  }
  // Returns the id of the new row. The function has a result, so it uses EXPECT, because ASSERT
  // works only in functions returning void.
  int64_t Channel(const std::string& name, alert::EmailConfig c, bool enabled = true,
                  std::string type = "email") {
    store::AlertChannel ch;
    ch.Name = name;
    ch.Type = std::move(type);
    ch.Enabled = enabled;
    // Encoded with the box of the same database, so mailSink can open the password again.
    ch.Config = *alert::EncodeEmailConfig(db->SecretBox().get(), c);
    EXPECT_TRUE(store::CreateAlertChannel(*db, ch));
    return ch.ID;
  }
  testutil::TempDir tmp;
  // Declared after tmp and therefore destroyed first, so the database is closed before its folder
  // goes away.
  std::unique_ptr<store::DB> db;
};

TEST_F(SinkTest, ChoiceOfTheSender) {
  EXPECT_FALSE(mailSink(*db));
  alert::EmailConfig global{.Host = "smtp.test", .From = ""};
  ASSERT_TRUE(alert::SaveSMTP(*db, global));  // no sender: not usable
  EXPECT_FALSE(mailSink(*db));
  // The webhook has a host and a sender but the wrong type, the other channel has the right type
  // but no sender. Neither may be chosen.
  Channel("hook", {.Host = "h.test", .From = "a@h.test"}, true, "webhook");
  Channel("no sender", {.Host = "h.test"});
  EXPECT_FALSE(mailSink(*db));

  // The lower id wins, a disabled channel counts, an unreadable password is skipped.
  alert::EmailConfig broken{.Host = "broken.test", .From = "b@x.test", .Password = "pw"};
  int64_t id = Channel("Zulu broken", broken, false);
  ASSERT_TRUE(
      db->Exec("UPDATE alert_channels SET config = replace(config, 'enc:v1:', "
               "'enc:v1:AAAA') WHERE id = ?",
               {id}));
  Channel("Zulu off", {.Host = "off.test", .From = "off@x.test", .Password = "geheim"}, false);
  // By name, or if disabled channels were left out, this one would win. The expected off.test
  // shows that the id decides.
  Channel("Alpha", {.Host = "alpha.test", .From = "alpha@x.test"});
  auto s = mailSink(*db);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Config().Host, "off.test");
  EXPECT_EQ(s->Config().Password, "geheim");

  ASSERT_TRUE(alert::SaveSMTP(*db, {.Host = "global.test", .From = "g@x.test"}));
  // Once the global settings have a sender they go before every channel, although the channels are
  // still there.
  EXPECT_EQ(mailSink(*db)->Config().Host, "global.test");
}

TEST_F(SinkTest, GuideAddressForMails) {
  auto all = store::ListGuides(*db);
  ASSERT_TRUE(all);
  // A new database already holds guides, which would answer the lookups below.
  for (const auto& g : *all) ASSERT_TRUE(store::DeleteGuide(*db, g.ID));
  EXPECT_EQ(guideURLFor(*db, "android", "https://h.test", "zh"), "");
  // A guide without a platform is the fallback for platforms that have none of their own.
  store::Guide general{.Slug = "allgemein", .Title = "Allgemein"};
  ASSERT_TRUE(store::CreateGuide(*db, general));
  EXPECT_EQ(guideURLFor(*db, "android", "https://h.test", "zh"),
            "https://h.test/anleitung/allgemein?lang=zh");
  store::Guide android{.Slug = "android-gmail", .Title = "Android", .Platform = "android"};
  ASSERT_TRUE(store::CreateGuide(*db, android));
  // The android guide wins over the older general one. "DE" is read without regard to case, and
  // German adds no lang parameter.
  EXPECT_EQ(guideURLFor(*db, "android", "https://h.test", "DE"),
            "https://h.test/anleitung/android-gmail");
  EXPECT_EQ(guideURLFor(*db, "windows", "https://h.test", " en"),
            "https://h.test/anleitung/allgemein?lang=en");
}

TEST(ReadMailLang, BodiesAndRefusals) {
  // Well-formed JSON of 2022 bytes with a valid language, so its refusal can only come from its
  // size.
  std::string big = R"({"lang":"zh","pad":")" + std::string(2000, 'x') + R"("})";
  // A missing, null or unknown language falls back to German, while broken JSON, a top level that
  // is neither object nor null, or a language that is not a string is an error.
  struct Case {
    std::string body;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"", "de"},
      {" \r\n", "de"},
      {"{}", "de"},
      {"null", "de"},
      {R"({"lang":"zh"})", "zh"},
      {R"({"lang":" EN ","other":[1,2]})", "en"},
      {R"({"lang":"zh-Hans"})", "de"},
      {R"({"lang":"fr"})", "de"},
      {R"({"lang":null})", "de"},
      {R"({"lang":5})", nullptr},
      {R"({"lang":["en"]})", nullptr},
      {"{", nullptr},
      {R"("en")", nullptr},
      {"[]", nullptr},
      {big, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Request r;
    r.body.SetMemory(c.body);
    auto lang = readMailLang(r);
    if (!c.want) {
      EXPECT_FALSE(lang);
      continue;
    }
    ASSERT_TRUE(lang) << lang.error().message;
    EXPECT_EQ(*lang, c.want);
  }
}

}  // namespace
}  // namespace dodive::api
