// The mail page kit, the end-user texts and the address check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include "alert/mailkit.h"

namespace dodive::alert {
namespace {

// Counts matches that don't overlap. The search text must not be empty, or p would never advance
// and the loop would not end.
int Count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST(MailTexts, LanguageAndTime) {
  // Codes are compared as a whole after trimming and lowering the case; what is not "en" or "zh"
  // becomes "de". So "zh-Hans" gives German here, although it is the HTML language tag of the
  // Chinese texts.
  struct {
    std::string in, want;
  } langs[] = {{" EN ", "en"},    {"Zh", "zh"},    {"fr", "de"}, {"", "de"},
               {"zh-Hans", "de"}, {"de-DE", "de"}, {"de", "de"}};
  for (const auto& l : langs) EXPECT_EQ(MailLang(l.in), l.want) << l.in;
  EXPECT_EQ(MailTexts("fr").HTMLLang, "de");
  EXPECT_EQ(MailTexts(" ZH").HTMLLang, "zh-Hans");

  const char* old = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer hold after setenv. TZ belongs to the
  // whole process, so it is put back, or unset again, once the times are checked.
  std::string saved = old ? old : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // 08:07 UTC is 09:07 in Berlin in winter. The July case adds two hours for summer time, so 22:30
  // on the 31st becomes 00:30 on 1 August; "fr" uses the German format.
  auto t = clock::FromUTC(2026, 3, 5, 8, 7);
  EXPECT_EQ(FormatMailTime(t, "de"), "05.03.2026, 09:07");
  EXPECT_EQ(FormatMailTime(t, "en"), "5 Mar 2026, 09:07");
  EXPECT_EQ(FormatMailTime(t, "zh"), "2026年3月5日 09:07");
  EXPECT_EQ(FormatMailTime(clock::FromUTC(2026, 7, 31, 22, 30), "fr"), "01.08.2026, 00:30");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // Every language has the same markup and three steps per platform.
  for (const char* l : {"en", "zh"}) {
    // German is the reference; each translation is compared with it text by text.
    const MailCopy &de = MailTexts("de"), &t = MailTexts(l);
    for (auto [a, b] : {std::pair{&de.StepsIOS, &t.StepsIOS},
                        {&de.StepsMac, &t.StepsMac},
                        {&de.StepsAndroid, &t.StepsAndroid},
                        {&de.StepsWindows, &t.StepsWindows},
                        {&de.StepsOther, &t.StepsOther}}) {
      ASSERT_EQ(b->size(), 3u) << l;
      for (size_t i = 0; i < 3; ++i) {
        // Tags are counted per step, so one that moved to a neighbouring step is noticed too.
        for (const char* tag : {"<strong>", "</strong>", "<em>", "</em>"})
          EXPECT_EQ(Count((*a)[i], tag), Count((*b)[i], tag)) << l << " " << (*b)[i];
      }
    }
    // A translation must keep the number of placeholders, or the values put in would no longer
    // match the text.
    for (auto [a, b] : {std::pair{de.EnrollSubject, t.EnrollSubject},
                        {de.PwSubject, t.PwSubject},
                        {de.BindDevice, t.BindDevice},
                        {de.BundleOpenOn, t.BundleOpenOn}})
      EXPECT_EQ(Count(a, "%s"), Count(b, "%s")) << l << " " << b;
    EXPECT_EQ(Count(de.SafariNote, "<strong>"), Count(t.SafariNote, "<strong>"));
    EXPECT_TRUE(t.BundleTextFoot.ends_with("\n"));
  }
}

TEST(MailKit, Blocks) {
  EXPECT_EQ(Spacer(10),
            "<tr><td height=\"10\" style=\"height:10px;font-size:0;line-height:0;\">&nbsp;</td>"
            "</tr>");
  // An empty border colour leaves out the border altogether.
  EXPECT_EQ(RoundBox("#fff", "", "X").find("border:"), std::string::npos);
  EXPECT_NE(RoundBox("#fff", "#d6deea", "X").find("border:1px solid #d6deea;border-radius:14px"),
            std::string::npos);

  std::string steps = MailSteps({"a", "b", "<b>c</b>"});
  // Two matches per step: the first two steps have 10px below them (2 x 2 = 4), the last has none
  // (1 x 2 = 2). Step texts go in as markup, so "<b>c</b>" comes out unescaped.
  EXPECT_EQ(Count(steps, "padding:0 0 10px 0;"), 4);
  EXPECT_EQ(Count(steps, "padding:0;"), 2);
  for (const char* n : {">1</td>", ">2</td>", ">3</td>", "<b>c</b>"})
    EXPECT_NE(steps.find(n), std::string::npos) << n;
  EXPECT_EQ(Count(MailSteps({}), "<tr>"), 1);

  // The visible text breaks after the last slash, so that the token stands on its own line. There
  // is no break if nothing follows that slash or nothing comes before it.
  struct {
    std::string url, text;
  } links[] = {
      {"https://h.test/enroll/TOKEN", "https://h.test/enroll/<br>TOKEN"},
      {"plain", "plain"},
      {"/token", "/token"},
      {"https://h.test/enroll/", "https://h.test/enroll/"},
      {"https://h.test/a?x=1&y=2", "https://h.test/<br>a?x=1&amp;y=2"},
  };
  for (const auto& l : links) {
    std::string a = SplitLink(l.url);
    EXPECT_NE(a.find(">" + l.text + "</a>"), std::string::npos) << a;
    // Only the visible text is broken; the href keeps the whole address, escaped.
    EXPECT_NE(a.find("href=\"" + Esc(l.url) + "\""), std::string::npos) << a;
  }

  std::string button = MailButton("Go <now>", "https://h.test/?a=1&b=2");
  // Address and label each stand twice in the button's markup, and both copies have to be escaped.
  EXPECT_EQ(Count(button, "https://h.test/?a=1&amp;b=2"), 2);
  EXPECT_EQ(Count(button, "Go &lt;now&gt;"), 2);

  // Without facts the table is still there, but has no cell of width 140.
  std::string facts = MailFacts({});
  EXPECT_NE(facts.find("<table"), std::string::npos);
  EXPECT_EQ(facts.find("width=\"140\""), std::string::npos);

  // The platform picks the noun: a computer for "windows", just a device for an empty platform.
  // The flag chooses between markup and plain text, so the false case must not contain any tag.
  EXPECT_EQ(BindingNote("windows", true, "en"),
            "The link works <strong>once</strong> and binds to the first computer that opens it.");
  std::string zh = BindingNote("android", false, "zh");
  EXPECT_NE(zh.find("只能使用一次"), std::string::npos);
  EXPECT_EQ(zh.find('<'), std::string::npos);
  EXPECT_NE(BindingNote("", false, "de").find("das erste Gerät"), std::string::npos);
}

TEST(MailKit, PageFrameAndHeaderPicture) {
  for (const char* lang : {"fr", ""}) {
    // Title and the next two texts are escaped, while lead and rows go in as markup: callers must
    // escape values inside those two themselves.
    std::string page = MailPageLang(lang, "T&<b>", "E<b>", "H&", "<i>lead</i>", "<tr>ROWS</tr>");
    EXPECT_NE(page.find("<html lang=\"de\""), std::string::npos);
    EXPECT_NE(page.find(MailTexts("de").Footer), std::string::npos);
    EXPECT_NE(page.find("<title>T&amp;&lt;b&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("E&lt;b&gt;"), std::string::npos);
    EXPECT_NE(page.find(">H&amp;<"), std::string::npos);
    EXPECT_NE(page.find("<i>lead</i>"), std::string::npos);
    EXPECT_NE(page.find("<tr>ROWS</tr>"), std::string::npos);
    EXPECT_NE(page.find("src=\"cid:zerv-topo\""), std::string::npos);
  }
  EXPECT_NE(MailPageLang("zh", "", "", "", "", "").find("lang=\"zh-Hans\""), std::string::npos);

  const std::string& png = HeaderPNG();
  // 33 bytes are the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13,
  // checksum 4. Width therefore starts at 16 and height at 20.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // PNG numbers are big-endian. The cast to uint8_t comes first because char may be signed, and a
  // byte from 0x80 up would then spoil the higher bits. 528 is stored as 0, 0, 2, 16.
  auto be32 = [&](size_t o) {
    return (static_cast<uint8_t>(png[o]) << 24) | (static_cast<uint8_t>(png[o + 1]) << 16) |
           (static_cast<uint8_t>(png[o + 2]) << 8) | static_cast<uint8_t>(png[o + 3]);
  };
  EXPECT_EQ(be32(16), 528u);
  EXPECT_EQ(be32(20), 220u);
  EXPECT_EQ(png[24], 8);  // bit depth
  EXPECT_EQ(png[25], 6);  // RGBA
  Mail m;
  m.Inline.push_back({"zerv-qr", "image/png", "x"});
  // The logo is added behind the parts already there, under the CID that the page's img tag refers
  // to.
  Mail with = WithMailLogo(m);
  ASSERT_EQ(with.Inline.size(), 2u);
  EXPECT_EQ(with.Inline[1].CID, "zerv-topo");
  EXPECT_EQ(WithMailLogo(Mail{}).Inline.at(0).CID, "zerv-topo");
}

// The result is the bare address without the display name; quotes around a local part stay.
// Control characters are refused even inside quotes or a display name, so the result can go into a
// header line. The long case has 257 characters and fails for its length alone.
TEST(MailKit, ValidAddress) {
  struct {
    std::string in, want, err;
  } cases[] = {
      {"erika@example.test", "erika@example.test", ""},
      {"  Erika Muster <erika@example.test> ", "erika@example.test", ""},
      {"\"Muster, Erika\" <erika@example.test>", "erika@example.test", ""},
      {"\"quoted local\"@example.test", "\"quoted local\"@example.test", ""},
      {"", "", "bitte eine Adresse angeben"},
      {"   ", "", "bitte eine Adresse angeben"},
      {"nobody", "", "keine gültige E-Mail-Adresse"},
      {"erika@example.test\r\nBcc: x@y.test", "", "keine gültige E-Mail-Adresse"},
      {"Erika\r\n <erika@example.test>", "", "keine gültige E-Mail-Adresse"},
      {"\"Eri\nka\" <erika@example.test>", "", "keine gültige E-Mail-Adresse"},
      {"\"a\x01\"@example.test", "", "keine gültige E-Mail-Adresse"},
      {std::string("erika\0@example.test", 20), "", "keine gültige E-Mail-Adresse"},
      {"a..b@example.test", "", "keine gültige E-Mail-Adresse"},
      {"<erika@example.test", "", "keine gültige E-Mail-Adresse"},
      {"a@b@c", "", "keine gültige E-Mail-Adresse"},
      {std::string(250, 'a') + "@b.test", "", "keine gültige E-Mail-Adresse"},
  };
  for (const auto& c : cases) {
    auto r = ValidAddress(c.in);
    // An empty err marks the cases that must succeed. The error is read only when the assertion
    // fails, as gtest evaluates the streamed message only then.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message, c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace dodive::alert
