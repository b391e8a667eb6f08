// The proxy-host JSON endpoints and the configuration diff through the whole router (session,
// CSRF, viewer write-block, audit), with a recording HAProxy control.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/router_request.h"
#include "api/server.h"
#include "auth/auth.h"
#include "fixture.h"
#include "log/log.h"
#include "pki/bundle.h"
#include "store/certificates.h"
#include "store/metrics.h"
#include "store/users.h"

namespace dodive::api::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Runs a complete Server on the temporary store of ApplyTest, with the recording fake in place of
// HAProxy. Requests go through the built handler as one of two signed-in users, an administrator
// or a viewer, so that role checks take part.
class ProxyJSONTest : public ApplyTest {
 protected:
  void SetUp() override {
    // Comes first because the server below borrows the database that it opens.
    ApplyTest::SetUp();
    Server::Options o;
    o.db = db.get();
    srv = Server::New(std::move(o));
    ctl = &fake;
    // The live file does not exist yet. Tests that need one write it to this path.
    ctl->cfgPath = tmp.str() + "/haproxy.cfg";
    srv->SetHAProxy(ctl);
    handler = srv->BuildHandler();
    admin = AddUser("admin", "admin");
    viewer = AddUser("vera", "viewer");
  }
  void TearDown() override {
    // The server holds a plain pointer to the database, so it has to stop before the base class
    // closes it.
    srv->Stop();
    ApplyTest::TearDown();
  }

  using Who = apitest::SignedIn;
  Who AddUser(const std::string& name, const std::string& role) {
    return apitest::AddSignedIn(*db, name, role);
  }

  // One request through the whole router as the given user.
  Response Call(const Who& who, const std::string& method, const std::string& target,
                const std::string& body = "",
                const std::string& contentType = "application/x-www-form-urlencoded") {
    // Sends the session cookie together with the CSRF token made for that same session. A 403 for
    // the viewer therefore comes from the role and not from a missing token.
    Request r = apitest::RouterRequest(method, target);
    r.headers.Set("Cookie", "zerv_session=" + who.token);
    r.headers.Set("X-CSRF-Token", srv->csrf->tokenFor(who.token));
    // Without a body no content type is set either.
    if (!body.empty()) {
      r.headers.Set("Content-Type", contentType);
      r.body.SetMemory(body);
    }
    Response w;
    handler(r, w);
    return w;
  }
  static json J(const Response& w) {
    // EXPECT and not ASSERT, because a function that returns a value cannot use the fatal form.
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << w.body;
    // The last argument turns parse exceptions off. Broken JSON gives a discarded value, which the
    // next check reports together with the body.
    auto j = json::parse(w.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body;
    return j;
  }
  // A handler that sets no status leaves 0, which counts as 200.
  static int Status(const Response& w) { return w.status == 0 ? 200 : w.status; }

  std::unique_ptr<Server> srv;
  // Points at the inherited fake, so a test can change its answers between two requests.
  FakeControl* ctl = nullptr;
  Handler handler;
  Who admin, viewer;
};

TEST_F(ProxyJSONTest, DetailShowsHostSectionAndCertificate) {
  auto h = addHost("Shop Front", true, {"shop.example.org"});
  // A real certificate file in the temporary certificate folder; the detail can only name a file
  // as served if it is there.
  auto served =
      pki::Manager(paths::Get().haproxy_certs_dir).CreateSelfSigned("shop.example.org", 5);
  ASSERT_TRUE(served) << served.error().message;
  h.CertificatePath = *served;
  h.TLSTermination = true;
  ASSERT_OK(store::UpdateProxyHost(*db, h));
  store::Certificate c;
  c.Domain = "shop.example.org";
  c.Type = "letsencrypt";
  c.Status = "active";
  // The same path as the host's, which links the stored certificate to the host in the detail.
  c.Path = h.CertificatePath;
  c.ValidationMethod = "dns";
  c.DNSProvider = "cloudflare";
  // A recognisable secret, which is later searched for in the whole response body.
  c.DNSCredentials = R"({"api_token":"geheim-123"})";
  ASSERT_OK(store::UpsertCertificate(*db, c));

  // Viewers read it too.
  Response w = Call(viewer, "GET", "/api/proxies/" + std::to_string(h.ID) + "/detail");
  ASSERT_EQ(Status(w), 200) << w.body;
  json j = J(w);
  EXPECT_EQ(j["host"]["name"], "Shop Front");
  EXPECT_EQ(j["host"]["hostnames"], json::array({"shop.example.org"}));
  ASSERT_EQ(j["host"]["backends"].size(), 1u);
  EXPECT_EQ(j["host"]["backends"][0]["name"], "s1");
  EXPECT_FALSE(j["host"].contains("device_cert_serials"));
  // The section uses the internal name "shop-front". The fake would have written "backend Shop
  // Front", so this text does not come from its GenerateConfig.
  EXPECT_THAT(j["config"].get<std::string>(), HasSubstr("backend be_http_shop-front"));
  EXPECT_THAT(j["config"].get<std::string>(), HasSubstr("server s1 127.0.0.1:8001"));
  EXPECT_EQ(j["cert"]["domain"], "shop.example.org");
  EXPECT_EQ(j["cert"]["dns_credentials"], "");
  EXPECT_EQ(j["cert_file"], *served);
  // False because the file chosen for the host is the one being served, not a substitute found by
  // host name.
  EXPECT_EQ(j["cert_auto"], false);
  // Looks at the raw body, so the secret would be found in whatever field it turned up.
  EXPECT_EQ(w.body.find("geheim-123"), std::string::npos);

  // A bundle in the certificate folder with two names: the detail lists them, as the
  // certificate pages do.
  std::string bundle = paths::Get().haproxy_certs_dir + "/shop-www.pem";
  ASSERT_EQ(
      std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=shop.example.org"
                   " -addext subjectAltName=DNS:shop.example.org,DNS:www.example.org"
                   " -keyout " +
                   bundle + ".key -out " + bundle + " 2>/dev/null")
                      .c_str()),
      0);
  // Certificate and host have to move to the new file together, or the detail would no longer find
  // the certificate by its path.
  c.Path = h.CertificatePath = bundle;
  ASSERT_OK(store::UpsertCertificate(*db, c));
  ASSERT_OK(store::UpdateProxyHost(*db, h));
  j = J(Call(viewer, "GET", "/api/proxies/" + std::to_string(h.ID) + "/detail"));
  EXPECT_EQ(j["cert"]["sans"], json::array({"shop.example.org", "www.example.org"}));
  EXPECT_EQ(j["cert"]["dns_credentials"], "");

  // A host whose chosen file is missing is served the bundle of its host name, which no stored
  // certificate names here: the detail names the file.
  h.CertificatePath = "/etc/haproxy/certs/other.pem";
  ASSERT_OK(store::UpdateProxyHost(*db, h));
  j = J(Call(admin, "GET", "/api/proxies/" + std::to_string(h.ID) + "/detail"));
  // No stored certificate has the substitute's path any more, since the record was moved to the
  // bundle above. That leaves the file name as the sole hint, with cert_auto telling that it was
  // found by host name.
  EXPECT_TRUE(j["cert"].is_null());
  EXPECT_EQ(j["cert_file"], *served);
  EXPECT_EQ(j["cert_auto"], true);
  // Without TLS termination HAProxy serves no certificate for the host.
  h.TLSTermination = false;
  ASSERT_OK(store::UpdateProxyHost(*db, h));
  j = J(Call(admin, "GET", "/api/proxies/" + std::to_string(h.ID) + "/detail"));
  EXPECT_TRUE(j["cert"].is_null());
  EXPECT_EQ(j["cert_file"], "");

  // An unknown ID, a word and zero get the same plain text 404, which is why J() is not used here.
  for (std::string id : {"999", "abc", "0"}) {
    Response nf = Call(admin, "GET", "/api/proxies/" + id + "/detail");
    EXPECT_EQ(Status(nf), 404) << id;
    EXPECT_EQ(nf.body, "404 page not found\n") << id;
  }
}

TEST_F(ProxyJSONTest, PreviewRendersTheUnsavedFormOrItsRefusal) {
  // A complete form in urlencoded style. The cases below append one or two fields to it, so a
  // refusal can be traced to what was added.
  std::string form =
      "name=Neu&mode=http&listen_port=443&hostnames=neu.example.org&health_check_type=http"
      "&backend_name[]=app&backend_address[]=10.0.0.5&backend_port[]=8080";
  Response w = Call(admin, "POST", "/api/proxies/preview-config", form);
  json j = J(w);
  ASSERT_TRUE(j.contains("config")) << w.body;
  EXPECT_THAT(j["config"].get<std::string>(), HasSubstr("backend be_http_neu"));
  EXPECT_THAT(j["config"].get<std::string>(), HasSubstr("server app 10.0.0.5:8080"));
  // Asks the store directly, as the response alone could not show that the host was not saved.
  auto hosts = store::ListProxyHosts(*db);
  ASSERT_TRUE(hosts.has_value());
  EXPECT_TRUE(hosts->empty()) << "a preview stores nothing";

  // An IPv4 prefix ends at 32, so /33 is refused. The answer holds an error in place of the
  // configuration.
  j = J(Call(admin, "POST", "/api/proxies/preview-config", form + "&allowed_cidrs=10.0.0.0/33"));
  EXPECT_THAT(j["error"].get<std::string>(), ::testing::StartsWith("Ungültige IP/CIDR: "));
  // A redirect to https on a host without TLS would lead nowhere.
  j = J(Call(admin, "POST", "/api/proxies/preview-config", form + "&force_https=on"));
  EXPECT_THAT(j["error"].get<std::string>(),
              ::testing::StartsWith("„HTTP erzwingen“ leitet auf HTTPS um und braucht deshalb "
                                    "TLS-Terminierung"));
  // The same form with TLS termination added is accepted, even though it names no certificate
  // file.
  j = J(Call(admin, "POST", "/api/proxies/preview-config",
             form + "&force_https=on&tls_termination=on"));
  EXPECT_TRUE(j.contains("config")) << j.dump();

  // The form page posts its FormData as a multipart body.
  std::string mp;
  // Builds the body by hand: every part starts with two dashes and the boundary, and a blank line
  // divides its header from the value.
  for (auto [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"name", "Multi"},
                                                        {"mode", "tcp"},
                                                        {"listen_port", "2525"},
                                                        {"backend_name[]", "mx"},
                                                        {"backend_address[]", "10.0.0.9"},
                                                        {"backend_port[]", "25"}})
    mp += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  // The two dashes after the boundary mark the end of the body.
  mp += "--XyZ--\r\n";
  j = J(
      Call(admin, "POST", "/api/proxies/preview-config", mp, "multipart/form-data; boundary=XyZ"));
  ASSERT_TRUE(j.contains("config")) << j.dump();
  // The backend name follows the mode, be_tcp_ here and be_http_ above, so this also shows that
  // the mode was read from the multipart body.
  EXPECT_THAT(j["config"].get<std::string>(), HasSubstr("backend be_tcp_multi"));
  EXPECT_THAT(j["config"].get<std::string>(), HasSubstr("server mx 10.0.0.9:25"));

  // A preview is no change: the audit has no row for any of them.
  auto rows = store::ListActivity(*db, 50);
  ASSERT_TRUE(rows.has_value());
  // Adding the users may have left rows of its own, so the check is for the endpoint's name and
  // not for an empty list.
  for (const auto& row : *rows)
    EXPECT_EQ(row.Target.find("preview-config"), std::string::npos)
        << row.Action << " " << row.Detail;

  Response v = Call(viewer, "POST", "/api/proxies/preview-config", form);
  // The write-block goes by the request and not by its effect: the viewer is turned away although
  // a preview stores nothing.
  EXPECT_EQ(Status(v), 403);
  EXPECT_EQ(v.body, "Forbidden: viewers cannot modify configuration\n");
}

TEST_F(ProxyJSONTest, ServerStateChecksStateServerAndHost) {
  auto a = addHost("Alpha");
  auto b = addHost("Beta");
  store::ProxyBackend other;
  other.Name = "nur-beta";
  other.Address = "127.0.0.1";
  other.Port = 9000;
  // Replaces the s1 that addHost gave to Beta. Now "nur-beta" exists in the store but not under
  // Alpha, which separates an unknown server from one of another host.
  ASSERT_OK(store::ReplaceBackends(*db, b.ID, {other}));
  const std::string path = "/api/proxies/" + std::to_string(a.ID) + "/server-state";
  const std::string jsonCT = "application/json; charset=utf-8";

  struct Case {
    std::string body, contentType, error;
  };
  // The state is matched with its case, so "Drain" is refused. Cut-off JSON, a number in place of
  // a string and an array in place of an object share one message, and a form body is checked by
  // the same state rule.
  std::vector<Case> refused = {
      {R"({"server":"s1","state":"Drain"})", jsonCT,
       "Ungültiger Status (erlaubt: ready, drain, maint)"},
      {R"({"server":"nur-beta","state":"drain"})", jsonCT,
       "Unbekannter Backend-Server für diesen Host"},
      {R"({"server":"s1","state":)", jsonCT, "Ungültige Anfrage"},
      {R"({"server":1,"state":"drain"})", jsonCT, "Ungültige Anfrage"},
      {R"(["s1","drain"])", jsonCT, "Ungültige Anfrage"},
      {"server=s1&state=stop", "application/x-www-form-urlencoded",
       "Ungültiger Status (erlaubt: ready, drain, maint)"},
  };
  for (const auto& c : refused) {
    Response w = Call(admin, "POST", path, c.body, c.contentType);
    // These refusals are ordinary 200 answers with an error field; the page has to look at the
    // body, not the status.
    EXPECT_EQ(Status(w), 200) << c.body;
    EXPECT_EQ(J(w), json({{"error", c.error}})) << c.body;
  }
  // Nothing was handed to HAProxy, so the checks come before the call.
  EXPECT_TRUE(ctl->stateCalls.empty());

  // Trimmed JSON with a charset parameter, and a plain form.
  json j = J(Call(admin, "POST", path, R"({"server":" s1 ","state":" drain "})", jsonCT));
  // The blanks around both values are gone in the answer, and the recorded call below shows that
  // HAProxy gets the trimmed words as well.
  EXPECT_EQ(j, json({{"ok", true}, {"server", "s1"}, {"state", "drain"}}));
  j = J(Call(admin, "POST", path, "server=s1&state=maint"));
  EXPECT_EQ(j["state"], "maint");
  // HAProxy is addressed by the backend's internal name, be_http_alpha, and not by the stored name
  // "Alpha".
  EXPECT_EQ(ctl->stateCalls,
            (std::vector<std::string>{"be_http_alpha/s1=drain", "be_http_alpha/s1=maint"}));
  auto rows = store::ListActivity(*db, 10);
  ASSERT_TRUE(rows.has_value());
  // Other entries may be in the log, so the text is searched for and no position is assumed.
  bool audited = false;
  for (const auto& r : *rows)
    audited = audited || r.Detail ==
                             "Backend-Server \"s1\" von \"Alpha\" auf \"drain\" gesetzt "
                             "(Laufzeit, ohne Reload)";
  EXPECT_TRUE(audited);

  // A TCP host's backend name; the runtime refusal is reported and logged.
  auto t = addHost("Mail Relay");
  t.Mode = "tcp";
  ASSERT_OK(store::UpdateProxyHost(*db, t));
  ctl->stateErr = "No such server.";
  {
    // The capture lives in its own block so that it covers just this request.
    log::Capture cap;
    j = J(Call(admin, "POST", "/api/proxies/" + std::to_string(t.ID) + "/server-state",
               "server=s1&state=ready"));
    EXPECT_EQ(j["error"], "Status setzen fehlgeschlagen: No such server.");
    // The log line names backend, server and state; the answer to the user carries only the
    // reason.
    EXPECT_TRUE(
        cap.Contains("ERROR: set server state be_tcp_mail-relay/s1=ready: No such server."));
  }

  EXPECT_EQ(Status(Call(admin, "POST", "/api/proxies/4711/server-state", "server=s1&state=ready")),
            404);
  Response v = Call(viewer, "POST", path, "server=s1&state=drain");
  EXPECT_EQ(Status(v), 403);
  // Drain, maint and the refused ready make three, since the fake records a call before it fails.
  // The unknown host 4711 added none.
  EXPECT_EQ(ctl->stateCalls.size(), 3u) << "the viewer's request never reached HAProxy";
}

TEST_F(ProxyJSONTest, BackendStatusFromHAProxyNeverNull) {
  haproxy::BackendServerStatus row;
  row.Proxy = "be_http_alpha";
  row.Server = "s1";
  row.Status = "UP";
  row.CheckStatus = "L4OK";
  row.Cur = 3;
  row.Address = "127.0.0.1:8001";
  ctl->rows = {row};
  json j = J(Call(viewer, "GET", "/api/backends/status"));
  ASSERT_EQ(j["backends"].size(), 1u);
  EXPECT_EQ(j["backends"][0]["proxy"], "be_http_alpha");
  // The Cur field of the row appears as cur_sessions in the answer.
  EXPECT_EQ(j["backends"][0]["cur_sessions"], 3);
  EXPECT_FALSE(j.contains("error"));

  ctl->rows.clear();
  // Compares the whole answer: an empty list has to be an array and not null, and no error field
  // may appear on success.
  EXPECT_EQ(J(Call(viewer, "GET", "/api/backends/status")), json({{"backends", json::array()}}));

  ctl->statusErr = "dial unix /run/haproxy/admin.sock: connection refused";
  log::Capture cap;
  j = J(Call(viewer, "GET", "/api/backends/status"));
  // On failure the list is still present beside the error, so a page can loop over it without a
  // special case.
  EXPECT_EQ(j, json({{"backends", json::array()}, {"error", ctl->statusErr}}));
  EXPECT_TRUE(cap.Contains("WARN: GetBackendStatus: dial unix"));
}

TEST_F(ProxyJSONTest, WithoutManagerEveryHAProxyEndpointSaysSo) {
  // Takes effect although the handler was built in SetUp, so the manager has to be looked up per
  // request and not stored while building.
  srv->SetHAProxy(nullptr);
  auto a = addHost("Alpha");
  log::Capture cap;
  // The four endpoints report the same reason in their own shapes: the config test adds valid, the
  // diff has nothing but the error, and the server state puts its usual prefix in front.
  EXPECT_EQ(J(Call(admin, "GET", "/api/config/test")),
            json({{"valid", false}, {"error", "kein HAProxy-Manager verfügbar"}}));
  EXPECT_EQ(J(Call(admin, "GET", "/api/backends/status"))["error"],
            "kein HAProxy-Manager verfügbar");
  EXPECT_EQ(J(Call(admin, "GET", "/api/config/diff")),
            json({{"error", "kein HAProxy-Manager verfügbar"}}));
  EXPECT_EQ(J(Call(admin, "POST", "/api/proxies/" + std::to_string(a.ID) + "/server-state",
                   "server=s1&state=drain"))["error"],
            "Status setzen fehlgeschlagen: kein HAProxy-Manager verfügbar");
}

TEST_F(ProxyJSONTest, ConfigTestChecksTheLiveFile) {
  json j = J(Call(viewer, "GET", "/api/config/test"));
  EXPECT_EQ(j, json({{"valid", true}, {"error", ""}}));
  // One validation, and it was given the live path, not a freshly generated file.
  EXPECT_EQ(ctl->validated, std::vector<std::string>{ctl->cfgPath});
  // The message ends in a line break, which the expected answer no longer has.
  ctl->validateErr = "[ALERT] parsing [haproxy.cfg:3]: unknown keyword 'bogus'\n";
  j = J(Call(viewer, "GET", "/api/config/test"));
  EXPECT_EQ(j, json({{"valid", false},
                     {"error", "[ALERT] parsing [haproxy.cfg:3]: unknown keyword 'bogus'"}}));
}

TEST_F(ProxyJSONTest, HistoryBucketsKeepTheWorstState) {
  // Cut to whole seconds so that no fraction can push a sample across a bucket border.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock::Now());
  clock::FakeClock fc(now);
  // The handler must see the same time that the samples are counted from; with a running clock the
  // borders would drift.
  clock::ScopedClock scoped(fc);
  using std::chrono::minutes;
  // A sample's bucket is its distance from the window start divided by ten minutes: 119 minutes
  // ago is minute 1, bucket 0; 93 minutes ago is minute 27, bucket 2; 84 minutes ago is minute 36,
  // bucket 3; one minute ago is minute 119, bucket 11.
  auto at = [&](minutes ago) { return now - ago; };
  // With 2 hours in 12 buckets each bucket holds ten minutes, counted from two hours ago.
  ASSERT_OK(store::InsertHealthSamples(*db, {
                                                {"be_http_a", "healthy", 1, 1, at(minutes(119))},
                                                {"be_http_a", "down", 0, 1, at(minutes(115))},
                                                {"be_http_a", "unknown", 0, 0, at(minutes(108))},
                                                {"be_http_a", "inactive", 0, 0, at(minutes(105))},
                                                {"be_http_a", "healthy", 1, 1, at(minutes(95))},
                                                {"be_http_a", "maint", 1, 2, at(minutes(93))},
                                                {"be_http_a", "maint", 0, 1, at(minutes(85))},
                                                {"be_http_a", "degraded", 1, 2, at(minutes(84))},
                                                {"be_http_a", "degraded", 1, 2, at(minutes(1))},
                                                {"be_http_b", "empty", 0, 0, at(minutes(65))},
                                                {"be_http_old", "down", 0, 1, at(minutes(180))},
                                            }));
  // In bucket 0 down wins over healthy, and in bucket 1 unknown wins over inactive, although the
  // losing sample is the later one there.
  json j = J(Call(viewer, "GET", "/api/backends/history?hours=2&buckets=12"));
  EXPECT_EQ(j["hours"], 2);
  EXPECT_EQ(j["buckets"], 12);
  // A maintenance outranks a healthy sample, a degraded one outranks the maintenance.
  json a =
      json::array({"down", "unknown", "maint", "degraded", "", "", "", "", "", "", "", "degraded"});
  // A bucket without a sample is an empty string, which is different from the state named "empty"
  // in bucket 5.
  json b = json::array({"", "", "", "", "", "empty", "", "", "", "", "", ""});
  // The whole object is compared, so be_http_old must be missing: its one sample is three hours
  // old and lies before the window.
  EXPECT_EQ(j["hosts"], json({{"be_http_a", a}, {"be_http_b", b}}));

  // Out-of-range and unreadable values fall back to 24 hours in 96 buckets.
  for (std::string q : {"hours=200&buckets=6", "hours=0&buckets=289",
                        "hours=x&buckets=", "hours=-3&buckets=12.5"}) {
    // In these queries both values are unusable, for example 200 hours with 6 buckets, or a word
    // with an empty value.
    j = J(Call(viewer, "GET", "/api/backends/history?" + q));
    EXPECT_EQ(j["hours"], 24) << q;
    EXPECT_EQ(j["buckets"], 96) << q;
    // With a window of 24 hours the sample from three hours ago is inside, so the host now
    // appears, with one entry per bucket.
    EXPECT_EQ(j["hosts"]["be_http_old"].size(), 96u) << q;
  }

  ASSERT_OK(db->Exec("DELETE FROM backend_health_history"));
  j = J(Call(viewer, "GET", "/api/backends/history"));
  // Compared as text to show that hosts is an empty object and not null. The keys are in
  // alphabetical order because the JSON library sorts them.
  EXPECT_EQ(j.dump(), R"({"buckets":96,"hosts":{},"hours":24})");
}

TEST_F(ProxyJSONTest, DiffAgainstTheLiveFile) {
  addHost("alpha");
  // The fake renders "global" and one "backend <name>" line per host.
  json j = J(Call(viewer, "GET", "/api/config/diff"));
  EXPECT_EQ(j, json({{"changed", true},
                     {"diff", json::array({{{"op", "+"}, {"text", "global"}},
                                           {{"op", "+"}, {"text", "backend alpha"}}})}}))
      << "a missing live file diffs as empty text";

  // The extra blank lines at the end are not counted as a difference, and the two remaining lines
  // come back as unchanged context.
  testutil::WriteFile(ctl->cfgPath, "global\nbackend alpha\n\n\n");
  j = J(Call(viewer, "GET", "/api/config/diff"));
  EXPECT_EQ(j["changed"], false);
  EXPECT_EQ(j["diff"].size(), 2u);

  // Hand-edited secrets in the live file show as a change without their value.
  testutil::WriteFile(ctl->cfgPath, "global\n  stats auth admin:Str3ng-Geheim\nbackend alpha\n");
  j = J(Call(viewer, "GET", "/api/config/diff"));
  EXPECT_EQ(j["changed"], true);
  // Index 1 because the shared "global" line comes first. The user name stays readable, the
  // password does not.
  EXPECT_EQ(j["diff"][1], json({{"op", "-"}, {"text", "  stats auth admin:********"}}));
  EXPECT_EQ(j.dump().find("Str3ng-Geheim"), std::string::npos);

  // Beyond the size cap a German refusal comes instead of a diff.
  std::string oldText, newText;
  // Old and new texts share no line, so setting aside a common start and end cannot shrink the
  // comparison.
  for (int k = 0; k < 5000; ++k) oldText += "# alte Zeile " + std::to_string(k) + "\n";
  for (int k = 0; k < 5000; ++k) newText += "# neue Zeile " + std::to_string(k) + "\n";
  testutil::WriteFile(ctl->cfgPath, oldText);
  // Takes precedence over the stored hosts in the fake, which would otherwise render two lines.
  ctl->generated = newText;
  j = J(Call(viewer, "GET", "/api/config/diff"));
  ASSERT_TRUE(j.contains("error")) << j.dump().substr(0, 200);
  EXPECT_THAT(j["error"].get<std::string>(), HasSubstr("zu stark"));
  // A refusal carries no partial diff, so a page cannot show one by mistake.
  EXPECT_FALSE(j.contains("diff"));

  // A gathering failure is answered as it is.
  ASSERT_OK(db->Exec("ALTER TABLE proxy_backends RENAME TO proxy_backends_gone"));
  j = J(Call(viewer, "GET", "/api/config/diff"));
  ASSERT_TRUE(j.contains("error"));
  EXPECT_THAT(j["error"].get<std::string>(), HasSubstr("proxy_backends"));
}

TEST_F(ProxyJSONTest, UnreadableLiveFileIsNamed) {
  std::filesystem::create_directories(ctl->cfgPath);  // a directory cannot be read as text
  // A missing file counts as empty text, but one that exists and cannot be read is an error.
  // Treating it as empty would show the whole configuration as newly added.
  json j = J(Call(viewer, "GET", "/api/config/diff"));
  ASSERT_TRUE(j.contains("error")) << j.dump();
  EXPECT_THAT(j["error"].get<std::string>(), ::testing::StartsWith("Live-Config nicht lesbar: "));
}

}  // namespace
}  // namespace dodive::api::testing
