#include "api/render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "api/csrf.h"
#include "api/middleware.h"
#include "api/nav.h"
#include "api/templates.h"
#include "clock/clock.h"
#include "webassets/assets.h"

using namespace dodive;
using namespace dodive::api;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const char* kEvil = "\"><script>alert(1)</script>";

json EvilUser() {
  return {{"Username", kEvil},
          {"Email", std::string(kEvil) + "@x"},
          {"IsAdmin", true},
          {"IsViewer", false},
          {"TOTPEnabled", true}};
}

// Asserts that the hostile text never appears unescaped.
void ExpectNoRawEvil(const std::string& html) {
  EXPECT_THAT(html, Not(HasSubstr("<script>alert(1)")));
  EXPECT_THAT(html, Not(HasSubstr("\"><script")));
}

class RealTemplates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(parseTemplates()) << parseTemplates().error().message;
  }
  RenderContext Ctx(bool onboarded = true) {
    RenderContext c;
    c.nonce = "NONCE123";
    c.csrfToken = std::string(64, 'a');
    c.onboardingDone = onboarded;
    c.designDefault = [] { return std::string(R"({"theme":"light","x":"</script><b>"})"); };
    return c;
  }
};

TEST_F(RealTemplates, EveryOwnPageRendersAndEscapesHostileText) {
  json session = {{"SID", "0123456789abcdef"},     {"IP", kEvil},    {"Browser", kEvil},
                  {"Created", "2026-01-01 10:00"}, {"Expires", "x"}, {"Current", true}};
  json userRow = {{"ID", 7},
                  {"Username", kEvil},
                  {"Email", kEvil},
                  {"Role", "viewer"},
                  {"IsAdminRole", false},
                  {"TOTPEnabled", false},
                  {"Created", "x"},
                  {"CreatedSort", "1"},
                  {"IsSelf", false},
                  {"NextRole", "admin"},
                  {"RoleConfirm", "Rolle auf ADMIN setzen?"}};
  json entry = {{"Time", "01.01.2026 10:00"},
                {"User", kEvil},
                {"IP", kEvil},
                {"Action", kEvil},
                {"Target", kEvil},
                {"Detail", kEvil},
                {"Changes", std::string("[{\"field\":\"") + "</script>" + "\"}]"},
                {"Kind", "change"},
                {"TimeSort", "1"}};
  struct Case {
    std::string page;
    json data;
  } cases[] = {
      {"profile.html",
       {{"User", EvilUser()},
        {"Sessions", {session, session}},
        {"MultipleSessions", true},
        {"Passkeys", {{{"ID", 1}, {"Name", kEvil}, {"Created", "x"}, {"LastUsed", "y"}}}},
        {"SuccessText", kEvil},
        {"ErrorText", kEvil},
        {"NavPage", "profile"},
        {"Title", kEvil}}},
      {"users.html",
       {{"User", EvilUser()}, {"Users", {userRow}}, {"NavPage", "users"}, {"Title", kEvil}}},
      {"audit.html",
       {{"User", EvilUser()}, {"Entries", {entry}}, {"Limit", 200}, {"NavPage", "audit"}}},
      {"setup.html",
       {{"User", EvilUser()},
        {"Username", kEvil},
        {"AdminHostname", kEvil},
        {"AdminCIDRs", kEvil},
        {"LEEmail", kEvil},
        {"Subnets", {kEvil, "10.0.0.0/8"}},
        {"NavPage", ""}}},
      {"2fa_setup.html",
       {{"User", EvilUser()},
        {"QRCode", "AAAA"},
        {"Secret", kEvil},
        {"ProvURL", kEvil},
        {"ReturnTo", "javascript:alert(1)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    Answer a = renderSignedIn(Ctx(), c.page, c.data);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
    ExpectNoRawEvil(a.body);
    EXPECT_THAT(a.body, HasSubstr("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
    EXPECT_THAT(a.body,
                HasSubstr("<meta name=\"csrf-token\" content=\"" + std::string(64, 'a') + "\">"));
    EXPECT_THAT(a.body, HasSubstr("nonce=\"NONCE123\""));
    // The design default is re-encoded: no "</script>" can close the element.
    EXPECT_THAT(
        a.body,
        HasSubstr(
            R"(window.__zervDefault = {"theme":"light","x":"\u003c/script\u003e\u003cb\u003e"};)"));
    EXPECT_THAT(a.body, Not(HasSubstr("href=\"javascript:")));
  }
  for (std::string page : {"login.html", "2fa.html"}) {
    SCOPED_TRACE(page);
    Answer a = renderInLayout(
        "N1", page,
        {{"Title", kEvil}, {"Username", kEvil}, {"Error", "invalid"}, {"ErrorText", kEvil}});
    ASSERT_EQ(a.status, 200) << a.body;
    ExpectNoRawEvil(a.body);
    EXPECT_THAT(a.body, Not(HasSubstr("data-shell=\"sidebar\"")));  // no shell without a user
    EXPECT_THAT(a.body, HasSubstr("window.__zervDefault = null;"));
    EXPECT_THAT(a.body, HasSubstr("<form method=\"post\" action=\"/login"));
  }
}

// A writing form works in a browser without scripts only when the page itself carries the
// session's token (the layout's script adds it only where it is missing). Every POST form of
// every template carries it, the guest pages' sign-in forms aside (no session there yet), and
// the value reaches forms inside list sections too.
TEST_F(RealTemplates, EveryPostFormCarriesItsTokenWithoutScripts) {
  const std::regex formTag(R"(<form\b[^>]*>)", std::regex::icase);
  const std::regex post(R"(method\s*=\s*"?post)", std::regex::icase);
  const std::string field = R"(<input type="hidden" name="csrf_token" value="{{CSRFToken}}">)";
  int forms = 0;
  for (const auto& f : webassets::All()) {
    if (!f.path.starts_with("templates/")) continue;
    std::string name(f.path.substr(10));
    if (name == "login.html" || name == "2fa.html") continue;
    std::string text(f.data);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), formTag);
         it != std::sregex_iterator(); ++it) {
      if (!std::regex_search(it->str(), post)) continue;
      ++forms;
      size_t open = static_cast<size_t>(it->position() + it->length());
      size_t close = text.find("</form>", open);
      EXPECT_NE(text.substr(open, close - open).find(field), std::string::npos)
          << name << ": " << it->str();
    }
  }
  EXPECT_GT(forms, 40);

  const std::string token = std::string(64, 'a');
  json row = {{"ID", 7},         {"Username", "anna"},  {"Email", "a@x"},     {"Role", "viewer"},
              {"IsSelf", false}, {"NextRole", "admin"}, {"RoleConfirm", "?"}, {"Created", "x"}};
  struct Case {
    std::string page;
    json data;
    int forms;  // POST forms the page shows with this data
  } cases[] = {
      {"debug.html", {{"User", EvilUser()}, {"Debug", false}, {"NavPage", "debug"}}, 2},
      {"users.html", {{"User", EvilUser()}, {"Users", {row, row}}, {"NavPage", "users"}}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    Answer a = renderSignedIn(Ctx(), c.page, c.data);
    ASSERT_EQ(a.status, 200) << a.body;
    int shown = 0, carried = 0;
    for (auto it = std::sregex_iterator(a.body.begin(), a.body.end(), formTag);
         it != std::sregex_iterator(); ++it) {
      if (!std::regex_search(it->str(), post)) continue;
      ++shown;
      size_t open = static_cast<size_t>(it->position() + it->length());
      std::string inner = a.body.substr(open, a.body.find("</form>", open) - open);
      if (inner.find(R"(name="csrf_token" value=")" + token + "\"") != std::string::npos) ++carried;
    }
    EXPECT_EQ(shown, c.forms);
    EXPECT_EQ(carried, shown);
  }
}

TEST_F(RealTemplates, TextAreasKeepTheirLineBreaks) {
  // One network per line: an edit must send back the lines it was shown.
  Answer a = renderSignedIn(
      Ctx(), "setup.html",
      {{"User", EvilUser()}, {"AdminCIDRs", "10.0.0.0/8\n192.168.1.0/24"}, {"NavPage", ""}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, HasSubstr(">10.0.0.0/8\n192.168.1.0/24</textarea>"));
}

TEST_F(RealTemplates, ShellShowsRoleBadgesAndSystemSectionOnlyForAdmins) {
  json viewer = {
      {"Username", "vera"}, {"IsViewer", true}, {"IsAdmin", false}, {"TOTPEnabled", false}};
  Answer v = renderSignedIn(Ctx(), "profile.html", {{"User", viewer}, {"NavPage", "profile"}});
  ASSERT_EQ(v.status, 200);
  EXPECT_THAT(v.body, HasSubstr(">VIEW<"));
  EXPECT_THAT(v.body, Not(HasSubstr(">System<")));
  EXPECT_THAT(v.body, Not(HasSubstr(">2FA<")));
  json admin = {
      {"Username", "anna"}, {"IsViewer", false}, {"IsAdmin", true}, {"TOTPEnabled", true}};
  Answer a = renderSignedIn(
      Ctx(), "audit.html",
      {{"User", admin}, {"NavPage", "audit"}, {"Limit", 200}, {"Entries", json::array()}});
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr(">System<"));
  EXPECT_THAT(a.body, HasSubstr(">2FA<"));
  EXPECT_THAT(a.body, Not(HasSubstr(">VIEW<")));
  // Title bar: section › page; tabs users and audit with audit active; sidebar entry active.
  EXPECT_THAT(
      a.body,
      HasSubstr("<span class=\"hp-title-group\">Benutzer &amp; Audit</span><span "
                "class=\"hp-title-sep\">›</span><span class=\"hp-title-page\">Audit-Log</span>"));
  EXPECT_THAT(a.body,
              HasSubstr("<a class=\"hp-subtab\" href=\"/users\" data-tab=\"/users\">Benutzer</a>"));
  EXPECT_THAT(a.body, HasSubstr("<a class=\"hp-subtab active\" href=\"/audit\" data-tab=\"/audit\" "
                                "aria-current=\"page\">Audit-Log</a>"));
  EXPECT_THAT(a.body, HasSubstr("hp-nav-link active\" href=\"/users\""));
  EXPECT_THAT(a.body, HasSubstr("Keine Aktivitäten erfasst"));
  // A page named like its group is named once.
  Answer p = renderSignedIn(Ctx(), "profile.html", {{"User", admin}, {"NavPage", "persons"}});
  ASSERT_EQ(p.status, 200);
  EXPECT_THAT(p.body,
              HasSubstr("id=\"hp-titlebar\"><span class=\"hp-title-page\">Personen</span>"));
}

TEST_F(RealTemplates, OnboardingGateLetsOnlyTheWizardAndTOTPSetupThrough) {
  Answer dash = renderSignedIn(Ctx(false), "profile.html", {{"User", EvilUser()}});
  EXPECT_EQ(dash.status, 303);
  EXPECT_EQ(dash.location, "/setup");
  EXPECT_EQ(renderSignedIn(Ctx(false), "setup.html", {{"User", EvilUser()}}).status, 200);
  EXPECT_EQ(renderSignedIn(Ctx(false), "2fa_setup.html", {{"User", EvilUser()}}).status, 200);
  // Sign-in pages are not gated.
  EXPECT_EQ(renderInLayout("n", "login.html", json::object()).status, 200);
}

TEST_F(RealTemplates, UnknownPageAnswers500) {
  Answer a = renderInLayout("n", "nope.html", json::object());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Template error: unknown page nope.html\n");
}

TEST(TemplateParsing, RefusesUnsafeOrBrokenTemplates) {
  const std::string pragma = "{{%AUTOESCAPE context=\"HTML\"}}";
  const std::string layout = pragma + "<html>{{>content}}</html>";
  struct Case {
    std::string name, page, want;
  } cases[] = {
      {"no pragma", "<p>{{X}}</p>", "must start with"},
      {"escaping off", pragma + "<p>{{X:none}}</p>", "may not be switched off"},
      {"json outside script", pragma + "<div data-x=\"{{X:x-json}}\"></div>",
       "only inside a script"},
      {"json after script", pragma + "<script>1</script><p>{{X:x-json}}</p>",
       "only inside a script"},
      {"unclosed section", pragma + "<p>{{#A}}</p>", "p.html: ERROR"},
      {"unknown partial", pragma + "{{>nope}}", "unknown partial \"nope\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ParseTemplateFiles({{"layout.html", layout}, {"p.html", c.page}});
    ASSERT_FALSE(set);
    EXPECT_THAT(set.error().message, HasSubstr(c.want));
  }
  auto ok =
      ParseTemplateFiles({{"layout.html", layout},
                          {"p.html", pragma + "<script>var v = {{X:x-json}};</script>{{>part}}"},
                          {"partials/part.html", pragma + "<b>{{X}}</b>"}});
  ASSERT_TRUE(ok) << ok.error().message;
  auto html = RenderToString(**ok, "p.html", {{"X", R"({"a":"<\/script>"})"}}, true);
  ASSERT_TRUE(html) << html.error().message;
  EXPECT_EQ(*html,
            "<html><script>var v = "
            "{\"a\":\"\\u003c/script\\u003e\"};</script><b>{&quot;a&quot;:&quot;&lt;\\/"
            "script&gt;&quot;}</b></html>");
  // Text that is no JSON becomes null in a script.
  html = RenderToString(**ok, "p.html", {{"X", "alert(1)"}}, false);
  ASSERT_TRUE(html);
  EXPECT_THAT(*html, HasSubstr("var v = null;"));
}

TEST(TemplateParsing, DataBecomesValuesAndSections) {
  const std::string pragma = "{{%AUTOESCAPE context=\"HTML\"}}";
  auto set = ParseTemplateFiles(
      {{"layout.html", pragma + "{{>content}}"},
       {"p.html",
        pragma +
            "{{#S}}s={{S}}{{/S}}{{#not_E}}E-empty{{/not_E}}{{#B}}B{{/B}}{{#not_F}}F-off{{/not_F}}"
            "[{{#L}}{{it}}{{#L_separator}},{{/L_separator}}{{/L}}]{{#O}}{{Name}}/{{S}}{{/O}}"
            "{{#not_Z}}zero{{/not_Z}}{{N}}"}});
  ASSERT_TRUE(set) << set.error().message;
  auto html = RenderToString(**set, "p.html",
                             {{"S", "x"},
                              {"E", ""},
                              {"B", true},
                              {"F", false},
                              {"L", {"a", "b"}},
                              {"O", {{"Name", "n"}}},
                              {"Z", 0},
                              {"N", 42}},
                             false);
  ASSERT_TRUE(html);
  EXPECT_EQ(*html, "s=xE-emptyBF-off[a,b]n/xzero42");
}

// Numbers shown through x-num read the German way, whatever JSON made of them; other text stays.
TEST(TemplateParsing, NumbersShowInGermanForm) {
  const std::string pragma = "{{%AUTOESCAPE context=\"HTML\"}}";
  auto set = ParseTemplateFiles(
      {{"layout.html", pragma + "{{>content}}"}, {"p.html", pragma + "{{#L}}[{{v:x-num}}]{{/L}}"}});
  ASSERT_TRUE(set) << set.error().message;
  struct {
    json value;
    std::string shown;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1234, "1.234"},
      {-1234567, "-1.234.567"},
      {10.599999999999994, "10,6"},
      {66.79, "66,79"},
      {0.1 + 0.2, "0,3"},
      {0.0, "0"},
      {-0.001, "0"},
      {1234.5678, "1.234,57"},
      {"12.5", "12,5"},
      {"1.2.3", "1.2.3"},
      {"<b>", "&lt;b&gt;"},
      {"", ""},
  };
  json list = json::array();
  std::string want;
  for (const auto& c : cases) {
    list.push_back({{"v", c.value}});
    want += "[" + c.shown + "]";
  }
  auto html = RenderToString(**set, "p.html", {{"L", list}}, false);
  ASSERT_TRUE(html);
  EXPECT_EQ(*html, want);
  EXPECT_EQ(tmpl::formatNumber("1e3"), "1.000");
}

// The layout's dictionary holds only the keys its tags (its partials included) name: a key looked
// up inside a section, a not_ section and a key the layout never names.
TEST(TemplateParsing, TheLayoutSeesEveryKeyItNames) {
  const std::string pragma = "{{%AUTOESCAPE context=\"HTML\"}}";
  auto set = ParseTemplateFiles(
      {{"layout.html", pragma + "<{{#User}}{{Title}}/{{Username}}{{/User}}{{>bar}}>{{>content}}"},
       {"partials/bar.html", pragma + "{{#not_Flag}}no-flag{{/not_Flag}}{{Extra:x-upper}}"},
       {"p.html", pragma + "[{{Title}}|{{Hidden}}|{{#User}}{{Username}}{{/User}}]"}});
  ASSERT_TRUE(set) << set.error().message;
  auto html = RenderToString(**set, "p.html",
                             {{"User", {{"Username", "ann"}}},
                              {"Title", "T"},
                              {"Flag", false},
                              {"Extra", "x"},
                              {"Hidden", "h"}},
                             true);
  ASSERT_TRUE(html) << html.error().message;
  EXPECT_EQ(*html, "<T/annno-flagX>[T|h|ann]");
}

// The names the templates use are interned up to a limit; names past it take ctemplate's own
// road, and data keys no template names are left out. Renders on several threads at once must
// give the same text.
TEST(TemplateParsing, KeysPastTheInternedLimitAndOnSeveralThreads) {
  const std::string pragma = "{{%AUTOESCAPE context=\"HTML\"}}";
  std::string page = pragma + "{{#O}}";
  std::string want;
  for (int i = 0; i < 20000; ++i) {
    page += "{{k" + std::to_string(i) + "}},";
    want += "v" + std::to_string(i) + ",";
  }
  page += "{{#not_z}}z-empty{{/not_z}}{{/O}}";
  want += "z-empty";
  auto set = ParseTemplateFiles({{"layout.html", pragma + "{{>content}}"}, {"p.html", page}});
  ASSERT_TRUE(set) << set.error().message;
  json o = json::object();
  for (int i = 0; i < 20000; ++i) o["k" + std::to_string(i)] = "v" + std::to_string(i);
  for (int i = 0; i < 1000; ++i) o["unused" + std::to_string(i)] = "u";
  o["z"] = "";
  const json data = {{"O", o}};
  std::vector<std::string> out(4);
  std::vector<std::thread> ts;
  for (size_t t = 0; t < out.size(); ++t) {
    ts.emplace_back([&, t] {
      auto html = RenderToString(**set, "p.html", data, false);
      out[t] = html ? *html : html.error().message;
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& html : out) EXPECT_EQ(html, want);
}

TEST(Navigation, ContextOfPages) {
  NavContext audit = navFor("audit");
  EXPECT_TRUE(audit.Known);
  EXPECT_EQ(audit.Entry.Label, "Audit-Log");
  EXPECT_EQ(audit.Entry.GroupLabel, "Benutzer & Audit");
  ASSERT_EQ(audit.Siblings.size(), 2u);
  EXPECT_EQ(audit.Siblings[0].Page, "users");
  EXPECT_EQ(audit.Siblings[1].Page, "audit");
  EXPECT_TRUE(audit.HasTabs());
  EXPECT_TRUE(audit.InGroup("users"));

  NavContext proxies = navFor("proxies");
  EXPECT_TRUE(proxies.Known);
  EXPECT_FALSE(proxies.HasTabs());

  for (json key : {json("nope"), json(nullptr), json(3)}) {
    NavContext c = navFor(key);
    EXPECT_FALSE(c.Known);
    EXPECT_FALSE(c.HasTabs());
    EXPECT_EQ(c.Entry.Label, "");
  }
  EXPECT_EQ(NavTable().size(), 28u);
  EXPECT_EQ(navFor("debug").Siblings.size(), 9u);

  // Users who may not open the administrators' pages get no tabs that lead there.
  auto pages = [](const NavContext& c) {
    std::vector<std::string> out;
    for (const auto& s : c.Siblings) out.emplace_back(s.Page);
    return out;
  };
  EXPECT_EQ(pages(navFor("update", false)), std::vector<std::string>{"update"});
  EXPECT_EQ(pages(navFor("security", false)), (std::vector<std::string>{"security", "crowdsec"}));
  EXPECT_EQ(pages(navFor("monitoring", false)).size(), 4u);
  EXPECT_EQ(pages(navFor("persons", false)).size(), 2u);
}

// The navigation value each signed-in page gets is built once per page key and role: for every
// row, both roles and keys that name no row, it is what the page's context gives.
TEST(Navigation, ValueBuiltOnceIsThePagesContextForItsRole) {
  std::vector<json> keys = {json(nullptr), json(3),         json(""),
                            json("nope"),  json("Proxies"), json(json::array({"proxies"}))};
  for (const auto& row : NavTable()) keys.emplace_back(std::string(row.Page));
  for (const auto& key : keys) {
    for (bool admin : {false, true}) {
      SCOPED_TRACE(key.dump() + (admin ? " admin" : " user"));
      EXPECT_EQ(navJSONFor(key, admin), navFor(key, admin).ToJSON());
      EXPECT_EQ(&navJSONFor(key, admin), &navJSONFor(key, admin));
    }
  }
  // The roles differ where the tabs lead to administrators' pages.
  EXPECT_NE(navJSONFor("update", false), navJSONFor("update", true));
}

TEST(TemplateFunctions, Helpers) {
  EXPECT_EQ(tmpl::formatDate(std::nullopt), "—");
  EXPECT_EQ(tmpl::formatDate(clock::FromUTC(2025, 12, 31, 23, 59)), "31.12.2025");
  EXPECT_EQ(tmpl::formatDateTime(clock::FromUTC(2025, 1, 2, 3, 4)), "02.01.2025 03:04");
  EXPECT_EQ(tmpl::formatDateTimeP(std::nullopt), "—");

  clock::FakeClock fc(clock::FromUTC(2026, 6, 1, 12));
  clock::ScopedClock sc(fc);
  EXPECT_EQ(tmpl::daysUntil(fc.Now() + 47h), 1);
  EXPECT_EQ(tmpl::daysUntil(fc.Now() - 36h), -1);
  EXPECT_EQ(tmpl::daysUntil(fc.Now() + 23h), 0);
  EXPECT_EQ(tmpl::daysUntil(std::nullopt), 0);

  auto odd = tmpl::dict({"a", 1, "b"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "dict: odd argument count (3)");
  auto badKey = tmpl::dict({"a", 1, 2, 3});
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().message, "dict: key 2 is number, want string");
  auto d = tmpl::dict({"a", 1, "a", 2});
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["a"], 2);

  EXPECT_FALSE(tmpl::not_("0"));
  EXPECT_TRUE(tmpl::not_(0));
  EXPECT_TRUE(tmpl::not_(""));
  EXPECT_TRUE(tmpl::not_(nullptr));
  EXPECT_TRUE(tmpl::not_(false));
  EXPECT_FALSE(tmpl::not_(0.0));
  EXPECT_FALSE(tmpl::not_(json::array()));

  EXPECT_EQ(tmpl::initial(""), "?");
  EXPECT_EQ(tmpl::initial("élise"), "É");
  EXPECT_EQ(tmpl::initial("bob"), "B");
  EXPECT_EQ(tmpl::upper("grün"), "GRÜN");
  EXPECT_TRUE(tmpl::isAppleProfile("ios"));
  EXPECT_FALSE(tmpl::isAppleProfile("android"));
}

TEST(AnswerHelpers, JSONAndRedirectMessages) {
  EXPECT_EQ(jsonErrBody("kaputt <b> & \xE2\x80\xA8"),
            "{\"error\":\"kaputt \\u003cb\\u003e \\u0026 \\u2028\"}\n");
  EXPECT_EQ(jsonBody(json{{"ok", true}}), "{\"ok\":true}\n");
  // Invalid UTF-8 still gives an answer.
  EXPECT_THAT(jsonBody(json{{"e", std::string("\xff")}}), HasSubstr("\"e\""));
  auto strict = ScriptJSON(json{{"e", std::string("\xff")}});
  EXPECT_FALSE(strict);

  std::string long_text = "line one\n" + std::string(391, 'x');
  std::string esc = errMsgEscape(long_text);
  EXPECT_EQ(esc.size(), 300u);
  EXPECT_EQ(esc.substr(0, 9), "line+one+");
  EXPECT_EQ(errMsgEscape("a&b#c+d\r"), "a%26b%23c%2Bd%0D");
  // A cut never splits a character.
  std::string umlauts = std::string(299, 'a') + "ä";
  EXPECT_EQ(errMsgEscape(umlauts), std::string(299, 'a'));

  EXPECT_EQ(designDefaultJS("  "), "null");
}

TEST(AnswerHelpers, OperatorTextLeavesOutContextPrefixes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"render config: TLS-Terminierung auf *:443 ist aktiv",
       "TLS-Terminierung auf *:443 ist aktiv"},
      {"Proxy gespeichert, aber: sync: render config: Port belegt",
       "Proxy gespeichert, aber: Port belegt"},
      {"Meldung: haproxy reload: reload: exit status 1", "Meldung: exit status 1"},
      // A path, a file name, an address or HAProxy's own " : " stop the prefix.
      {"write config temp: open /etc/haproxy/haproxy.cfg.new: Permission denied",
       "open /etc/haproxy/haproxy.cfg.new: Permission denied"},
      {"Ungültiger Hostname: shop.example.org: zu lang",
       "Ungültiger Hostname: shop.example.org: zu lang"},
      {"[ALERT]    (12) : config : parsing [x:3] : unknown keyword",
       "[ALERT]    (12) : config : parsing [x:3] : unknown keyword"},
      {"Fehler: 10.0.0.1: nicht erreichbar", "Fehler: 10.0.0.1: nicht erreichbar"},
      {"Zertifikat speichern: Speicher voll", "Zertifikat speichern: Speicher voll"},
      // A text that is nothing but a prefix stays as it is.
      {"timeout: ", "timeout: "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(operatorText(c.in), c.want) << c.in;
  EXPECT_EQ(errMsgEscape("render config: Kein Zertifikat"), "Kein+Zertifikat");
  EXPECT_EQ(jsonErrBody("sqlite step: Datenbank gesperrt"), "{\"error\":\"Datenbank gesperrt\"}\n");
}

TEST(AnswerHelpers, DesignDefault) {
  EXPECT_EQ(designDefaultJS("  "), "null");
  EXPECT_EQ(designDefaultJS("not json"), "null");
  EXPECT_EQ(designDefaultJS("[1]"), "null");
  EXPECT_EQ(designDefaultJS(" {\"theme\":\"dark\"} "), "{\"theme\":\"dark\"}");
}

TEST(AnswerHelpers, SessionsAndAudit) {
  EXPECT_EQ(sessionSID("abc"), "ba7816bf8f01cfea");
  struct Case {
    std::string ua, want;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0 Safari/537.36 Edg/120.0",
       "Edge · Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 "
       "Mobile/15E148 Safari/604.1",
       "Safari · iOS"},
      {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36",
       "Chrome · Android"},
      {"curl/8.5.0", "curl"},
      {"  ", "Unbekannt"},
      {"", "Unbekannt"},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox · Linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(browserLabel(c.ua), c.want) << c.ua;

  EXPECT_EQ(auditKind("LOGIN fehlgeschlagen"), "login");
  EXPECT_EQ(auditKind("POST /profile/2fa/enable"), "login");
  EXPECT_EQ(auditKind("POST /users/3/delete"), "delete");
  EXPECT_EQ(auditKind("POST /profile/sessions/x/revoke"), "delete");
  EXPECT_EQ(auditKind("POST /users"), "change");
}

TEST(AssetVersion, DevBuildsUseTheStartTimeInBase36) {
  setAssetVersion("abc1234");
  EXPECT_EQ(assetVersion(), "abc1234");
  for (auto c : {"", "dev", "none", "unknown"}) {
    setAssetVersion(c);
    std::string v = assetVersion();
    EXPECT_GE(v.size(), 6u);
    EXPECT_EQ(v.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    EXPECT_NEAR(static_cast<double>(std::stoll(v, nullptr, 36)), static_cast<double>(secs), 5);
  }
}

// Nonces come from a buffer of random bytes per thread: none repeats across refills (64
// nonces a refill) or threads, and each is 22 characters of the URL-safe alphabet.
// The CSRF token is HMAC-SHA256 in lower-case hex (the known answers of RFC 4231, cases 1 and
// 2), the same from several threads at once and from a copy of the store outliving it.
TEST(CsrfToken, IsTheHMACOfTheSessionTokenOnEveryThreadAndCopy) {
  struct Case {
    std::string key, token, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto original = std::make_unique<csrfStore>(csrfStore::WithKey(c.key));
    EXPECT_EQ(original->tokenFor(c.token), c.want);
    std::vector<std::thread> ts;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) wrong[t] += original->tokenFor(c.token) != c.want;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    csrfStore copy = *original;
    original.reset();
    EXPECT_EQ(copy.tokenFor(c.token), c.want);
    EXPECT_NE(copy.tokenFor(c.token + "x"), c.want);
  }
}

TEST(CSPNonce, NeverRepeatsAcrossRefillsAndThreads) {
  std::vector<std::string> a, b;
  std::thread t([&] {
    for (int i = 0; i < 300; ++i) b.push_back(newCSPNonce());
  });
  for (int i = 0; i < 300; ++i) a.push_back(newCSPNonce());
  t.join();
  std::set<std::string> seen;
  for (const auto* v : {&a, &b}) {
    for (const auto& n : *v) {
      EXPECT_EQ(n.size(), 22u) << n;
      EXPECT_EQ(
          n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
          std::string::npos)
          << n;
      EXPECT_TRUE(seen.insert(n).second) << "repeated nonce " << n;
    }
  }
}

}  // namespace
