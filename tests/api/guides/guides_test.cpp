// Guide markup, the public guide pages and the administrators' endpoints through the whole
// router (session, CSRF, admin gate, audit).
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "../proxies/fixture.h"
#include "api/account/account.h"
#include "api/guides/guides.h"
#include "api/router_request.h"
#include "api/server.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "store/guides.h"
#include "store/settings.h"
#include "store/users.h"

namespace dodive::api::testing {
namespace {

using nlohmann::json;

// Pins the markup rules line by line: each plain line becomes its own paragraph, an empty line
// ends a list, and a change between bullets and numbers closes one list and opens the other.
TEST(GuideMarkup, Table) {
  // In the backtick case the first mark has nothing before the next one and stays literal. The
  // second pairs with the third around a blank, x stays plain, and the last two enclose another
  // blank. Likewise "***a**" keeps one star and makes the rest bold.
  struct {
    std::string in, want;
  } cases[] = {
      {"# Titel", "<h2>Titel</h2>\n"},
      {"## Teil", "<h3>Teil</h3>\n"},
      {"### tiefer", "<p>### tiefer</p>\n"},
      {"1. eins\n2. zwei", "<ol>\n<li>eins</li>\n<li>zwei</li>\n</ol>\n"},
      {"- a\n1. b", "<ul>\n<li>a</li>\n</ul>\n<ol>\n<li>b</li>\n</ol>\n"},
      {"- a\n\n- b", "<ul>\n<li>a</li>\n</ul>\n<ul>\n<li>b</li>\n</ul>\n"},
      {"  Zeile eins\r\nZeile zwei  ", "<p>Zeile eins</p>\n<p>Zeile zwei</p>\n"},
      {"**fett** und `code`", "<p><strong>fett</strong> und <code>code</code></p>\n"},
      {"<script>alert('x')</script>", "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>\n"},
      {"[klick](javascript:alert(1))", "<p>[klick](javascript:alert(1))</p>\n"},
      {"[Seite](https://h.test/a?b=1&c=2)",
       "<p><a href=\"https://h.test/a?b=1&amp;c=2\" rel=\"noopener\">Seite</a></p>\n"},
      {"[a [b](http://x.test)", "<p><a href=\"http://x.test\" rel=\"noopener\">a [b</a></p>\n"},
      {"[](https://x.test) [t](https://) [t](https://x y)",
       "<p>[](https://x.test) [t](https://) [t](https://x y)</p>\n"},
      {"***a** ****", "<p>*<strong>a</strong> ****</p>\n"},
      {"**a*b**", "<p>**a*b**</p>\n"},
      {"`` `x` `", "<p>`<code> </code>x<code> </code></p>\n"},
      {"* stern\n+ plus\n  - eingerückt",
       "<p>* stern</p>\n<p>+ plus</p>\n<ul>\n<li>eingerückt</li>\n</ul>\n"},
      {"[\"x\"](https://h.test/\"onmouseover=\")",
       "<p><a href=\"https://h.test/&#34;onmouseover=&#34;\" "
       "rel=\"noopener\">&#34;x&#34;</a></p>\n"},
      {"", ""},
  };
  // The input is printed on failure, since the loop gives no other hint which row it was.
  for (const auto& c : cases) EXPECT_EQ(renderGuideBody(c.in), c.want) << c.in;

  // Long runs stay linear and come back whole.
  std::string run(200 * 1024, '*');
  // A run of stars contains no bold text, so all 204800 of them must come back unchanged.
  EXPECT_EQ(renderGuideBody(run), "<p>" + run + "</p>\n");
  std::string bold = "**" + std::string(200 * 1024, 'b') + "**";
  // Only the size is compared: 204800 letters plus 25 characters of tags and line end make 204825,
  // so the four stars must be gone.
  EXPECT_EQ(renderGuideBody(bold).size(),
            200 * 1024 + std::string("<p><strong></strong></p>\n").size());
  // 262144 opening brackets, one character less than the body that AdministrationEndpoints expects
  // to be refused. A scanner that searched to the end for each of them would take quadratic time.
  std::string brackets(256 * 1024, '[');
  EXPECT_EQ(renderGuideBody(brackets), "<p>" + brackets + "</p>\n");
  std::string unclosed;
  while (unclosed.size() < 64 * 1024) unclosed += "[a](http://x";
  // None of the repeated pieces closes its address before the blank, so they remain text. The link
  // behind the blank must still be found after all those failed starts.
  EXPECT_EQ(renderGuideBody(unclosed + " [b](https://y.test)"),
            "<p>" + unclosed + " <a href=\"https://y.test\" rel=\"noopener\">b</a></p>\n");
}

// The link scanner against the link pattern run by a regex engine, on many short lines made
// of the pieces that matter (brackets, parentheses, schemes, blanks): same anchors, same text.
TEST(GuideMarkup, LinksMatchThePattern) {
  // The link text may hold further opening brackets but no closing one, so the leftmost bracket
  // starts the link. The address ends at the first closing parenthesis or white space.
  const std::regex link(R"(\[([^\]]+)\]\((https?://[^)\s]+)\))");
  // The pieces contain no stars, backticks or characters that need escaping. Otherwise the
  // renderer would change more than the links and the plain regex result could not be compared.
  const char* pieces[] = {"[", "]", "(", ")", "a", " ", "http://", "https://", "x", "](", "[a]("};
  // The fixed seed gives the same lines in each run, so a failure can be repeated.
  std::mt19937 rng(52);
  for (int n = 0; n < 20000; ++n) {
    // The letter at both ends keeps the line from being trimmed or taken for a heading or a list
    // item.
    std::string line = "z";
    int len = 1 + rng() % 12;
    for (int k = 0; k < len; ++k) line += pieces[rng() % std::size(pieces)];
    line += "z";
    std::string want =
        "<p>" + std::regex_replace(line, link, R"(<a href="$2" rel="noopener">$1</a>)") + "</p>\n";
    // Stops at the first difference instead of reporting thousands of similar ones.
    ASSERT_EQ(renderGuideBody(line), want) << line;
  }
}

// Runs requests directly through the router's handler, without a socket, as the administrator, a
// viewer or a visitor who is not signed in.
class GuidesTest : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    ASSERT_OK(parseTemplates());
    // Onboarding is marked as finished before the server is built, so the requests meet an
    // instance that is already set up.
    ASSERT_OK(store::SetOnboardingPwChanged(*db, true));
    ASSERT_OK(store::SetOnboardingDone(*db, true));
    Server::Options o;
    // The server gets a plain pointer and the fixture keeps the database, which is why TearDown
    // stops the server before the base class cleans up.
    o.db = db.get();
    srv = Server::New(std::move(o));
    InitOnboarding(*srv);
    handler = srv->BuildHandler();
    admin = AddUser("admin", "admin");
    viewer = AddUser("vera", "viewer");
    // Start from no guides (the store seeds some).
    auto all = store::ListGuides(*db);
    ASSERT_TRUE(all);
    for (const auto& g : *all) ASSERT_OK(store::DeleteGuide(*db, g.ID));
  }
  void TearDown() override {
    srv->Stop();
    ApplyTest::TearDown();
  }
  // Returns the session token, which Call expects as `who`, not the user's name or id.
  std::string AddUser(const std::string& name, const std::string& role) {
    return apitest::AddSignedIn(*db, name, role).token;
  }
  Response Call(const std::string& who, const std::string& method, const std::string& target,
                const std::string& body = "") {
    Request r = apitest::RouterRequest(method, target);
    // An empty `who` is a visitor: neither a session cookie nor a CSRF token is sent. For a
    // signed-in user the CSRF token is made from the session token, so the two always match.
    if (!who.empty()) {
      r.headers.Set("Cookie", "zerv_session=" + who);
      r.headers.Set("X-CSRF-Token", srv->csrf->tokenFor(who));
    }
    if (!body.empty()) {
      r.headers.Set("Content-Type", "application/json");
      r.body.SetMemory(body);
    }
    Response w;
    handler(r, w);
    // A handler that sets no status leaves 0 here, which the tests read as a normal 200.
    if (w.status == 0) w.status = 200;
    return w;
  }
  int64_t Count() {
    auto all = store::ListGuides(*db);
    // A failed read gives -1, which cannot be mistaken for an empty list.
    return all ? static_cast<int64_t>(all->size()) : -1;
  }
  std::string LastAudit() {
    // Asks for a single row, so a test must check it before its next audited request. No row at
    // all gives an empty string.
    auto rows = store::ListActivity(*db, 1);
    return rows && !rows->empty() ? rows->front().Detail : "";
  }
  std::unique_ptr<Server> srv;
  Handler handler;
  std::string admin, viewer;
};

TEST_F(GuidesTest, AdministrationEndpoints) {
  for (auto [m, p] : {std::pair{"GET", "/settings/anleitungen"}, {"GET", "/api/guides"}}) {
    EXPECT_EQ(Call(viewer, m, p).status, 403) << p;
  }
  // The viewer's request carries a matching CSRF token, so the refusal comes from the role. The
  // count afterwards shows that nothing was stored.
  EXPECT_EQ(Call(viewer, "POST", "/api/guides", R"({"title":"x"})").status, 403);
  EXPECT_EQ(Count(), 0);

  Response made = Call(admin, "POST", "/api/guides",
                       json{{"title", " Mail & Kalender: iPhone "}, {"body", "**fett**"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  json g = json::parse(made.body);
  // With no slug given it is made from the title: lower case, and each run of other characters
  // becomes one hyphen, so " & " and ": " do not leave several.
  EXPECT_EQ(g["slug"], "mail-kalender-iphone");
  EXPECT_EQ(g["title"], "Mail & Kalender: iPhone");
  EXPECT_EQ(LastAudit(),
            "Anleitung \"Mail & Kalender: iPhone\" angelegt (/anleitung/mail-kalender-iphone)");
  Response typed =
      Call(admin, "POST", "/api/guides",
           json{{"title", "B"}, {"slug", " Mein Slug! "}, {"platform", "android"}}.dump());
  // A slug typed by hand goes through the same cleaning, and the exclamation mark at the end
  // leaves no trailing hyphen.
  EXPECT_EQ(json::parse(typed.body)["slug"], "mein-slug");

  // Bad JSON, a wrong type and a body of 262145 characters share one answer. The Chinese title is
  // valid as a title but yields no slug, so an address would have to be typed.
  struct {
    std::string body;
    std::string text;
  } refused[] = {
      {"{", "Ungültige Anfrage\n"},
      {"[]", "Ungültige Anfrage\n"},
      {R"({"title": 5})", "Ungültige Anfrage\n"},
      {"{\"title\":\"x\",\"body\":\"" + std::string(262145, 'a') + "\"}", "Ungültige Anfrage\n"},
      {R"({"title":"  "})", "Die Anleitung braucht einen Titel\n"},
      {R"({"title":"x","platform":"linux"})", "Unbekannte Plattform\n"},
      {R"({"title":"中文"})", "Titel und Adresse (Slug) sind nötig\n"},
      {R"({"title":"x","slug":"mein-slug"})", "die Adresse \"mein-slug\" ist schon vergeben\n"},
  };
  for (const auto& c : refused) {
    Response w = Call(admin, "POST", "/api/guides", c.body);
    EXPECT_EQ(w.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(w.body, c.text);
  }
  // Still the two guides from above: none of the refused requests left a row.
  EXPECT_EQ(Count(), 2);

  std::string id = std::to_string(g["id"].get<int64_t>());
  // The body is left out on purpose. An update replaces the whole guide, so a field that is not
  // sent becomes empty instead of keeping its old value.
  Response upd = Call(admin, "PUT", "/api/guides/" + id,
                      json{{"title", "Neu"}, {"slug", "neu"}, {"title_en", "New"}}.dump());
  ASSERT_EQ(upd.status, 200) << upd.body;
  json updated = json::parse(upd.body);
  EXPECT_EQ(updated["body"], "");  // all eight fields replaced
  // The answer carries the time the change was stored, as a later read gives it.
  EXPECT_NE(updated["updated_at"], "1970-01-01T00:00:00Z");
  // Changing a guide must not touch its creation time.
  EXPECT_EQ(updated["created_at"], g["created_at"]);
  for (const auto& listed : json::parse(Call(admin, "GET", "/api/guides").body)) {
    if (listed["id"] == g["id"]) {
      EXPECT_EQ(listed["updated_at"], updated["updated_at"]);
    }
  }
  EXPECT_EQ(LastAudit(), "Anleitung \"Neu\" geändert");
  EXPECT_EQ(Call(admin, "PUT", "/api/guides/999", R"({"title":"x"})").body,
            "Anleitung nicht gefunden\n");
  EXPECT_EQ(Call(admin, "PUT", "/api/guides/x", R"({"title":"x"})").body, "Ungültige ID\n");
  // The slug belongs to the other guide, so the check for duplicates must hold for updates as well
  // as for new guides.
  EXPECT_EQ(Call(admin, "PUT", "/api/guides/" + id, R"({"title":"x","slug":"mein-slug"})").status,
            400);

  // Deleting answers ok even for an id that is not a number, and the count shows that nothing was
  // removed.
  EXPECT_EQ(Call(admin, "DELETE", "/api/guides/abc").body, "{\"ok\":true}\n");
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(Call(admin, "DELETE", "/api/guides/" + id).body, "{\"ok\":true}\n");
  // The audit line names the guide by its current title, not the one it was created with.
  EXPECT_EQ(LastAudit(), "Anleitung \"Neu\" gelöscht");
  EXPECT_EQ(Count(), 1);
  EXPECT_EQ(json::parse(Call(admin, "GET", "/api/guides").body).size(), 1u);
  Response page = Call(admin, "GET", "/settings/anleitungen");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("guidesPage"), std::string::npos);
}

TEST_F(GuidesTest, PublicPages) {
  // The English body is only blanks although the English title is set, so English counts as not
  // translated. The Chinese version is complete.
  store::Guide g{.Slug = "ios-iphone",
                 .Title = "iPhone einrichten",
                 .Platform = "ios",
                 .Body = "# Los\n<script>x</script> **fett** [mehr](https://h.test/?a=1&b=2)",
                 .TitleEN = "Set up the iPhone",
                 .BodyEN = "  ",
                 .TitleZH = "设置 iPhone",
                 .BodyZH = "中文正文"};
  ASSERT_OK(store::CreateGuide(*db, g));

  Response de = Call("", "GET", "/anleitung/ios-iphone");
  ASSERT_EQ(de.status, 200) << de.body;
  EXPECT_NE(de.body.find("<h2>Los</h2>"), std::string::npos);
  EXPECT_NE(de.body.find("&lt;script&gt;x&lt;/script&gt; <strong>fett</strong> <a "
                         "href=\"https://h.test/?a=1&amp;b=2\" rel=\"noopener\">mehr</a>"),
            std::string::npos);
  // Searches for the guide's own script, not for any script tag, since the page around it may have
  // some.
  EXPECT_EQ(de.body.find("<script>x"), std::string::npos);
  EXPECT_EQ(de.body.find("guide-fallback"), std::string::npos);
  EXPECT_NE(de.body.find("<html lang=\"de\">"), std::string::npos);

  Response en = Call("", "GET", "/anleitung/ios-iphone?lang=en");
  EXPECT_NE(en.body.find("This guide is not available in English yet."), std::string::npos);
  // The German text shown inside the English page is marked with its own language.
  EXPECT_NE(en.body.find("<div class=\"gl-body\" lang=\"de\">"), std::string::npos);
  // The title falls back together with the body, so the English title is not put above a German
  // text.
  EXPECT_NE(en.body.find("<h1>iPhone einrichten</h1>"), std::string::npos);
  Response zh = Call("", "GET", "/anleitung/ios-iphone?lang=zh");
  EXPECT_NE(zh.body.find("<h1>设置 iPhone</h1>"), std::string::npos);
  EXPECT_NE(zh.body.find("lang=\"zh-Hans\""), std::string::npos);
  EXPECT_EQ(zh.body.find("guide-fallback"), std::string::npos);
  // The page takes the language literally: "EN" gives German here, while readMailLang accepts it
  // in upper case.
  for (const char* q : {"?lang=EN", "?lang=fr"}) {
    Response w = Call("", "GET", std::string("/anleitung/ios-iphone") + q);
    EXPECT_NE(w.body.find("<html lang=\"de\">"), std::string::npos) << q;
  }

  // The old address leads to the new one and keeps the language. The redirect does not depend on
  // the target, since no android-gmail guide is stored in this test.
  Response moved = Call("", "GET", "/anleitung/android-nine?lang=zh");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.Get("Location"), "/anleitung/android-gmail?lang=zh");
  Response missing = Call("", "GET", "/anleitung/nichts?lang=en");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "This guide does not exist (anymore).\n");
  // A stored guide with the old slug goes before the redirect, so the same address now answers
  // 200.
  store::Guide nine{.Slug = "android-nine", .Title = "Neun"};
  ASSERT_OK(store::CreateGuide(*db, nine));
  EXPECT_EQ(Call("", "GET", "/anleitung/android-nine").status, 200);

  Response index = Call("", "GET", "/anleitungen?lang=en");
  ASSERT_EQ(index.status, 200);
  // The link keeps the chosen language, while the title is German for the same reason as on the
  // page itself.
  EXPECT_NE(index.body.find("href=\"/anleitung/ios-iphone?lang=en\">iPhone einrichten<small>For "
                            "iPhone &amp; iPad</small>"),
            std::string::npos)
      << index.body;
  EXPECT_NE(index.body.find("Neun<small>General</small>"), std::string::npos);
  // With both guides gone the index still answers and shows its text for an empty list.
  ASSERT_OK(store::DeleteGuide(*db, g.ID));
  ASSERT_OK(store::DeleteGuide(*db, nine.ID));
  EXPECT_NE(Call("", "GET", "/anleitungen").body.find("Hier gibt es noch nichts zu lesen."),
            std::string::npos);
}

// The marker puts finished HTML into the page, so the template parser must accept it only between
// the tags of an ordinary element.
TEST(GuideTemplates, GuideBodyOnlyAsElementContent) {
  auto layout = std::pair<std::string, std::string>{"layout.html",
                                                    "{{%AUTOESCAPE context=\"HTML\"}}{{>content}}"};
  std::string head = "{{%AUTOESCAPE context=\"HTML\"}}";
  EXPECT_TRUE(ParseTemplateFiles({layout, {"p.html", head + "<div>{{B:x-guide-body}}</div>"}}));
  // Refused are the marker inside a script, inside an attribute value, and a marker with an
  // unknown name.
  for (std::string bad : {"<script>{{B:x-guide-body}}</script>", "<a title=\"{{B:x-guide-body}}\">",
                          "<div>{{B:none}}</div>"}) {
    EXPECT_FALSE(ParseTemplateFiles({layout, {"p.html", head + bad}})) << bad;
  }
}

}  // namespace
}  // namespace dodive::api::testing
