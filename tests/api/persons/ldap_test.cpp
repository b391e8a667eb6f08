// The directory endpoints end to end: a signed-in administrator drives the real web object
// over HTTP against a real slapd (LDAPS and StartTLS) and a real HAProxy. The setup script is
// read as text (no PowerShell here) and its callback is posted by the test.
#include <thread>

#include "directory/config.h"
#include "fixture.h"
#include "slapd.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each test runs against a slapd of its own, started once the base fixture stands and stopped
// before it is taken down. A configuration gets in either by the one-time callback, whose body
// Payload() builds, or by ConfigureManually() through the administrator's endpoint. The tests then
// hold the HTTP answer against the raw setting from Stored(), the parsed one from directory::Load
// and the newest audit line. Some states are written straight into the store, past the checks of
// the endpoint, to see how the endpoints deal with them.
class LDAPEndpoints : public PersonsWeb {
 protected:
  void SetUp() override {
    PersonsWeb::SetUp();
    // A fatal assertion in the base SetUp returns only from the function it stands in, so without
    // this check slapd would start on a half-built fixture. googletest calls TearDown even then,
    // so ldap_.Stop() also runs when Start() did not.
    if (HasFatalFailure()) return;
    ldap_.Start();
  }
  void TearDown() override {
    ldap_.Stop();
    PersonsWeb::TearDown();
  }

  // The setting as it lies in the store, with the password in its sealed form. Two equal results
  // therefore show that a request in between changed nothing.
  std::string Stored() { return *store::GetSetting(*db, "ldap_server"); }
  json Payload() {
    // Host and port differ on purpose from those the token was made for. The callback test expects
    // the stored configuration to hold the token's values, so the body cannot point the connection
    // elsewhere.
    return {{"host", "evil.example"},
            {"port", 1},
            {"tls_mode", "ldaps"},
            {"base_dn", dirtest::kSuffix},
            {"bind_dn", dirtest::kBindDN},
            {"bind_password", dirtest::kBindPW},
            {"pin_sha256", ldap_.Fingerprint()},
            {"pin_subject", "CN=dc.example.org"},
            {"pin_issuer", "CN=dc.example.org"},
            {"pin_not_after", "2027-01-01T00:00:00.000+01:00"},
            {"group_dn", dirtest::kGroupDN},
            {"mail_host", ""},
            {"domain_netbios", "EXAMPLE"},
            {"found", 3}};
  }
  // Both ends are included: Users(1, 3) gives p1 to p3, and Users(i, i) gives exactly one. The
  // number alone fixes name and mail, so a test can build the same entry again later, for instance
  // to get the DN it deletes.
  std::vector<dirtest::User> Users(int from, int to) {
    std::vector<dirtest::User> u;
    for (int i = from; i <= to; ++i)
      u.push_back({.n = i,
                   .cn = fmt::format("Person {:03}", i),
                   .mail = fmt::format("p{}@example.org", i)});
    return u;
  }
  // Stores a working configuration through the manual endpoint.
  void ConfigureManually(const std::string& mode = "ldaps") {
    // LDAPS and StartTLS listen on different ports, so the port has to follow the mode. The
    // fingerprint is read from the running slapd. A failed assertion below ends only this helper;
    // the calling test goes on.
    Reply r = Admin("POST", "/api/ldap/manual",
                    {{"host", "127.0.0.1"},
                     {"port", mode == "ldaps" ? ldap_.ldapsPort : ldap_.ldapPort},
                     {"tls_mode", mode},
                     {"base_dn", dirtest::kSuffix},
                     {"bind_dn", dirtest::kBindDN},
                     {"bind_password", dirtest::kBindPW},
                     {"pin_sha256", ldap_.Fingerprint()},
                     {"scope", "group"},
                     {"group_dn", dirtest::kGroupDN}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  dirtest::Slapd ldap_;
};

// Follows one token from its creation through the script download to the callback that spends it,
// then spends three more with bodies that are refused.
TEST_F(LDAPEndpoints, ScriptAndOneTimeCallback) {
  ldap_.AddUsers(Users(1, 3));
  Reply tok =
      Admin("POST", "/api/ldap/setup-token", {{"host", " 127.0.0.1 "}, {"port", ldap_.ldapsPort}});
  ASSERT_EQ(tok.status, 200) << tok.body;
  json t = json::parse(tok.body);
  std::string token = t["token"];
  // regex_match has to cover the whole string, so the token is exactly 43 characters that need no
  // escaping in a URL. That is the length of 32 bytes in base64url without padding: 256 bits / 6,
  // rounded up.
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(t["url"], "/api/ldap/setup.ps1?token=" + token);
  EXPECT_EQ(LastAudit(), fmt::format("Einrichtungsskript für das Verzeichnis 127.0.0.1:{} erzeugt",
                                     ldap_.ldapsPort));

  // Only administrators download the script; it carries the token and our certificate's pin.
  EXPECT_EQ(Call(web_.viewer, "GET", "/api/ldap/setup.ps1?token=" + token).status, 403);
  Reply script = Admin("GET", "/api/ldap/setup.ps1?token=" + token);
  ASSERT_EQ(script.status, 200) << script.body;
  // The UTF-8 byte order mark. Windows PowerShell reads a script without it in the system's ANSI
  // code page, which garbles characters outside ASCII.
  EXPECT_TRUE(script.body.starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(script.Header("Content-Disposition"), "attachment; filename=\"zerv-ldap-setup.ps1\"");
  EXPECT_NE(script.body.find("$Token         = '" + token + "'"), std::string::npos);
  EXPECT_NE(script.body.find("$CallbackUrl   = '" + web_.base + "/ldap/callback'"),
            std::string::npos);
  // openssl prints a label, '=', and then byte pairs with colons. Cutting at '=' matters because
  // the label itself contains hex letters that would end up in the pin. The loop then turns AB:0C
  // into ab0c, the form the script carries.
  auto fp = Cmd({"openssl", "x509", "-in", tmp / "web.crt", "-noout", "-fingerprint", "-sha256"});
  std::string pin;
  for (char c : fp.out.substr(fp.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) pin += static_cast<char>(std::tolower(c));
  EXPECT_NE(script.body.find("$ServerPin     = '" + pin + "'"), std::string::npos);
  EXPECT_NE(script.body.find("$DirectoryPort = " + std::to_string(ldap_.ldapsPort) + "\n"),
            std::string::npos);
  // The forwarded scheme counts only from a trusted proxy; a bad Host is refused.
  EXPECT_EQ(
      Admin("GET", "/api/ldap/setup.ps1?token=" + token, nullptr, {"X-Forwarded-Proto: https"})
          .body.find("$CallbackUrl   = 'https://"),
      std::string::npos);
  // The callback address stands between single quotes in the script, as checked above. A quote in
  // Host would close that string and let the rest be read as PowerShell.
  EXPECT_EQ(Admin("GET", "/api/ldap/setup.ps1?token=" + token, nullptr, {"Host: evil.example'; x"})
                .status,
            400);

  // Public() sends no session, only the content type, so the token alone authorises this call. The
  // downloads before it have not spent the token.
  Reply cb = Public("/ldap/callback/" + token, Payload().dump());
  ASSERT_EQ(cb.status, 200) << cb.body;
  EXPECT_EQ(json::parse(cb.body), json({{"ok", true}, {"users", 3}}));
  auto c = directory::Load(*db);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host, "127.0.0.1");
  EXPECT_EQ(c->Port, ldap_.ldapsPort);
  EXPECT_EQ(c->DomainNetBIOS, "EXAMPLE");
  // The payload names no schedule, so this is the default time.
  EXPECT_EQ(c->SyncAt, "11:00");
  EXPECT_NE(Stored().find("\"bind_password\":\"enc:v1:"), std::string::npos);
  EXPECT_EQ(Stored().find(dirtest::kBindPW), std::string::npos);
  EXPECT_TRUE(LastAudit().starts_with("Verzeichnis eingerichtet: 127.0.0.1:")) << LastAudit();

  // The body is the one that was just accepted, so the 404 can only be about the token. The script
  // download is tied to the same token and ends with it.
  Reply again = Public("/ldap/callback/" + token, Payload().dump());
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "Token unbekannt, verbraucht oder abgelaufen\n");
  Reply gone = Admin("GET", "/api/ldap/setup.ps1?token=" + token);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body,
            "Dieses Einrichtungsskript ist abgelaufen oder wurde schon benutzt. Bitte ein neues "
            "erzeugen.\n");

  // No answer shows the password.
  for (const auto* path : {"/api/ldap/status", "/api/ldap/sync"}) {
    Reply r = Admin("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find(dirtest::kBindPW), std::string::npos);
    EXPECT_EQ(r.body.find("enc:v1"), std::string::npos);
  }

  // The token is used up before the body is looked at: a broken or incomplete body, or values
  // the save refuses, spend it all the same, and the stored configuration stays as it was.
  json incomplete = Payload();
  incomplete.erase("bind_password");
  json plain = Payload();
  plain["tls_mode"] = "plain";
  struct Bad {
    std::string body;
    std::string text;
  };
  const std::string stored = Stored();
  // The three bodies fail at different points: one is not JSON, one lacks the password, one asks
  // for a mode without TLS. Each round needs a fresh token because the round before has used up
  // its own.
  for (const Bad& bad : {Bad{"{\"bind_dn\":", "Ungültige Anfrage"},
                         Bad{incomplete.dump(), "Unvollständige Rückmeldung"},
                         Bad{plain.dump(),
                             "ohne TLS wird hier nichts verbunden — das Bind-Kennwort geht über "
                             "diese Leitung"}}) {
    SCOPED_TRACE(bad.body.substr(0, 40));
    std::string t2 =
        json::parse(Admin("POST", "/api/ldap/setup-token", {{"host", "127.0.0.1"}}).body)["token"];
    Reply r = Public("/ldap/callback/" + t2, bad.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, bad.text + "\n");
    // A complete payload this time: had the refused body left the token alive, this call would
    // succeed and overwrite the configuration.
    EXPECT_EQ(Public("/ldap/callback/" + t2, Payload().dump()).status, 404);
    EXPECT_EQ(Admin("GET", "/api/ldap/setup.ps1?token=" + t2).status, 404);
    EXPECT_EQ(Stored(), stored);
  }
  // The host is written into the audit line and into the answer for administrators, so a line
  // break in it is refused before a token exists.
  Reply ctl = Admin("POST", "/api/ldap/setup-token", {{"host", "dc\r\nx"}});
  EXPECT_EQ(ctl.status, 400);
  EXPECT_EQ(ctl.body, "Bitte Adresse des Domain Controllers angeben\n");
}

TEST_F(LDAPEndpoints, ManualSetupRefusalsLeaveTheStoredValue) {
  // Starts from StartTLS, which is not the helper's default, so that the check further down can
  // tell an untouched mode from one that was reset.
  ConfigureManually("starttls");
  std::string before = Stored();
  struct Case {
    std::string body;
    std::string text;
  };
  // Each valid object carries just the field under test; the rest comes from the stored
  // configuration, so the answer is about that field. The numbers sit one step outside the limits:
  // 14 and 1441 minutes against 15 to 1440, 63 hex digits against 64.
  std::vector<Case> cases = {
      {"{broken", "Ungültige Anfrage"},
      {"[1,2]", "Ungültige Anfrage"},
      {json({{"host", std::string(70000, 'a')}}).dump(), "Ungültige Anfrage"},
      {json({{"port", "636"}}).dump(), "Ungültige Anfrage"},
      {json({{"pin_sha256", std::string(63, 'a')}}).dump(),
       "Der Fingerabdruck muss ein SHA-256 sein — 64 Hexzeichen, mit oder ohne Doppelpunkte"},
      {json({{"sync_mode", "interval"}, {"sync_minutes", 14}}).dump(),
       "Bitte 15 bis 1440 Minuten angeben"},
      {json({{"sync_mode", "interval"}, {"sync_minutes", 1441}}).dump(),
       "Bitte 15 bis 1440 Minuten angeben"},
      {json({{"sync_mode", "daily"}, {"sync_at", "25:00"}}).dump(),
       "Uhrzeit bitte als HH:MM angeben, z. B. 11:00"},
      {json({{"sync_mode", "weekly"}}).dump(), "Unbekannter Zeitplan-Modus"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 60));
    // Sent as raw text, since a body such as "{broken" cannot be built as a json value.
    Reply r = Call(web_.admin, "POST", "/api/ldap/manual", tc.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, tc.text + "\n");
    EXPECT_EQ(Stored(), before);
  }
  // A group DN cannot be cleared here, so the scope "group" is refused only while none is stored.
  {
    // Written past the endpoint, because no request to it leads to a configuration without a group
    // DN.
    directory::Config noGroup = *directory::Load(*db);
    noGroup.Scope = "mail";
    noGroup.GroupDN.clear();
    ASSERT_TRUE(directory::Save(*db, noGroup));
    std::string mailScope = Stored();
    // A group DN of blanks counts as not given. The request also holds a valid change of tls_mode;
    // the unchanged setting shows that a refusal drops the whole request, not just the bad field.
    Reply r = Admin("POST", "/api/ldap/manual",
                    {{"scope", "group"}, {"group_dn", " "}, {"tls_mode", "ldaps"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body,
              "„Nur Mitglieder einer Gruppe“ braucht den DN der Gruppe — oder auf „alle mit "
              "Mailadresse“ umstellen\n");
    EXPECT_EQ(Stored(), mailScope);
  }
  // Only the one switch changes; the answer carries a fresh test.
  Reply r = Admin("POST", "/api/ldap/manual", {{"sync_blocked", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body).contains("users"));
  auto c = directory::Load(*db);
  // The request field and the stored one are opposites: sync_blocked false becomes SkipBlocked
  // true.
  EXPECT_TRUE(c->SkipBlocked);
  EXPECT_EQ(c->TLSMode, "starttls");
  r = Admin("POST", "/api/ldap/manual",
            {{"exclude_mails", {"A@x.org", " a@X.org ", "", "b@x.org"}}, {"sync_mode", "daily"}});
  ASSERT_EQ(r.status, 200) << r.body;
  c = directory::Load(*db);
  EXPECT_EQ(c->ExcludeMails, (std::vector<std::string>{"a@x.org", "b@x.org"}));
  EXPECT_EQ(c->SyncAt, "11:00");
  EXPECT_EQ(LastAudit(), fmt::format("Verzeichnis von Hand geändert (127.0.0.1:{}, Bind-DN {})",
                                     ldap_.ldapPort, dirtest::kBindDN));
  // A first setup without password names what is missing; a viewer cannot write.
  ASSERT_OK(store::SetSetting(*db, "ldap_server", ""));
  r = Admin("POST", "/api/ldap/manual", {{"host", "127.0.0.1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Es fehlt: Basis-DN, Bind-DN, Kennwort, Fingerabdruck\n");
  EXPECT_EQ(Call(web_.viewer, "POST", "/api/ldap/manual", "{}").status, 403);
  EXPECT_EQ(Admin("GET", "/api/ldap/status").body, "{\"configured\":false}\n");
}

TEST_F(LDAPEndpoints, WrongPinAndGuardedAddresses) {
  ConfigureManually();
  directory::Config c = *directory::Load(*db);
  // Well-formed, 64 hex digits, but not the certificate slapd presents. Saved directly so that the
  // stored pin is wrong from the start.
  c.PinSHA256 = std::string(64, 'e');
  ASSERT_OK(directory::Save(*db, c));
  int binds = ldap_.Binds();
  Reply t = Admin("POST", "/api/ldap/test");
  EXPECT_EQ(t.status, 502);
  EXPECT_EQ(t.body, "das LDAPS-Zertifikat ist nicht mehr das hinterlegte\n");
  // The bind counter has not moved: the pin is compared before the bind, so the password is not
  // sent to a server with the wrong certificate.
  EXPECT_EQ(ldap_.Binds(), binds);

  // Compare, then re-pin what the server presents.
  Reply peek = Admin("GET", "/api/ldap/peek");
  ASSERT_EQ(peek.status, 200) << peek.body;
  json p = json::parse(peek.body);
  EXPECT_EQ(p["matches"], false);
  EXPECT_EQ(p["presented"], ldap_.Fingerprint());
  // The request names no fingerprint; the new pin is the one the server presents. The audit line
  // keeps the first 16 digits of the new and the old value, so the change can be traced.
  Reply acc = Admin("POST", "/api/ldap/accept-pin");
  ASSERT_EQ(acc.status, 200) << acc.body;
  EXPECT_EQ(directory::Load(*db)->PinSHA256, ldap_.Fingerprint());
  EXPECT_TRUE(LastAudit().starts_with(
      "LDAPS-Fingerabdruck übernommen: " + ldap_.Fingerprint().substr(0, 16) +
      "… ersetzt eeeeeeeeeeeeeeee… (Aussteller CN=dc.example.org)"))
      << LastAudit();
  // Zero is a success here: this test adds no users, and the pin now fits.
  EXPECT_EQ(json::parse(Admin("POST", "/api/ldap/test").body)["users"], 0);

  // Peek at another server: administrators only, same-origin only, through the dial guard.
  std::string q = fmt::format("/api/ldap/peek?host=127.0.0.1&port={}&starttls=1", ldap_.ldapPort);
  EXPECT_EQ(Call(web_.viewer, "GET", q).status, 403);
  EXPECT_EQ(Admin("GET", q, nullptr, {"Sec-Fetch-Site: cross-site"}).status, 403);
  Reply other = Admin("GET", q);
  ASSERT_EQ(other.status, 200) << other.body;
  EXPECT_EQ(json::parse(other.body)["matches"], true);
  Reply cgnat = Admin("GET", "/api/ldap/peek?host=100.64.0.1&port=636");
  EXPECT_EQ(cgnat.status, 502);
  EXPECT_EQ(cgnat.body,
            "blocked: destination 100.64.0.1 is in the CGNAT metadata range 100.64.0.0/10\n");
  c = *directory::Load(*db);
  c.Host = "100.64.0.1";
  ASSERT_OK(directory::Save(*db, c));
  Reply guarded = Admin("POST", "/api/ldap/test");
  EXPECT_EQ(guarded.status, 502);
  EXPECT_EQ(guarded.body,
            "verbinden: blocked: destination 100.64.0.1 is in the CGNAT metadata range "
            "100.64.0.0/10\n");
}

TEST_F(LDAPEndpoints, BrakedSyncForcedRetiresAndRevokesIntoHAProxy) {
  // A device-certificate host that HAProxy serves.
  const int64_t portal = AddPortal();
  ASSERT_FALSE(HasFailure());

  ldap_.AddUsers(Users(1, 40));
  ConfigureManually();
  // Forty arrivals at once are applied without force; the brake further down is about persons who
  // would leave.
  Reply first = Admin("POST", "/api/ldap/sync");
  ASSERT_EQ(first.status, 200) << first.body;
  json v = json::parse(first.body);
  EXPECT_EQ(v["created"], 40);
  EXPECT_EQ(v["applied"], true);
  EXPECT_TRUE(v.contains("started_at"));
  EXPECT_EQ(LastAudit(),
            "Verzeichnis-Abgleich: 40 gefunden, 40 neu, 0 übernommen, 0 geändert, 0 Abgänge");

  // Two of the persons who will leave get a device each.
  std::vector<std::string> serials;
  for (int i : {1, 2}) {
    auto p = store::FindPersonByExtID(*db, "ldap", dirtest::GUIDHex(i));
    ASSERT_TRUE(p && *p);
    // The hosts are set before the device is issued, so each device belongs to a person with
    // access to the portal and its revocation matters to HAProxy.
    ASSERT_OK(store::SetPersonHosts(*db, (*p)->ID, {portal}));
    Reply issued = Admin("POST", "/api/devices",
                         {{"label", fmt::format("Laptop {}", i)},
                          {"platform", "windows"},
                          {"days", 30},
                          {"person_id", (*p)->ID}});
    ASSERT_EQ(issued.status, 200) << issued.body;
    serials.push_back((*store::GetDeviceCert(*db, json::parse(issued.body)["id"]))->Serial);
  }
  std::vector<std::string> dns;
  // Persons 1 to 12 leave, among them both device owners. That is 12 of 40, or 30 percent, enough
  // for the run to be held back.
  for (int i = 1; i <= 12; ++i) dns.push_back(dirtest::UserDN(Users(i, i)[0]));
  ldap_.Delete(dns);

  Reply braked = Admin("POST", "/api/ldap/sync");
  // A held-back run is not an HTTP error. It answers 200, and only applied, suspect and the null
  // changes tell it apart from a run that took effect.
  ASSERT_EQ(braked.status, 200);
  v = json::parse(braked.body);
  EXPECT_EQ(v["applied"], false);
  EXPECT_TRUE(v["suspect"].get<std::string>().starts_with("12 von 40 Personen wären"));
  EXPECT_EQ(v["changes"], nullptr);
  EXPECT_TRUE(LastAudit().starts_with("Verzeichnis-Abgleich zurückgehalten: 12 von 40"));
  EXPECT_EQ(Call(web_.viewer, "POST", "/api/ldap/sync?force=1").status, 403);

  Reply forced = Admin("POST", "/api/ldap/sync?force=1");
  ASSERT_EQ(forced.status, 200);
  v = json::parse(forced.body);
  EXPECT_EQ(v["gone"], 12);
  EXPECT_EQ(v["applied"], true);
  EXPECT_EQ(v["changes"].size(), 12u);
  // 40 - 12 leaves 28 found. The audit line marks the run as expressly confirmed, unlike that of a
  // normal one.
  EXPECT_EQ(LastAudit(),
            "Verzeichnis-Abgleich (ausdrücklich bestätigt): 28 gefunden, 0 neu, 0 übernommen, 0 "
            "geändert, 12 Abgänge");
  // Reads the revocation list from disk instead of the database, so the test covers the whole way
  // from a person leaving the directory to the file with the revoked serials.
  auto crl = Cmd({"openssl", "crl", "-in", paths::Get().device_ca_crl, "-noout", "-text"});
  for (const auto& s : serials)
    EXPECT_NE(crl.out.find("Serial Number: " + s), std::string::npos) << s << crl.out;
  Reply last = Call(web_.viewer, "GET", "/api/ldap/sync");
  EXPECT_EQ(json::parse(last.body)["gone"], 12);
}

TEST_F(LDAPEndpoints, StatusGroupsAndCandidates) {
  // Without a configuration the answer is 412; a configured server that cannot be reached gives
  // 502, as seen further down.
  EXPECT_EQ(Admin("GET", "/api/ldap/groups").status, 412);
  auto users = Users(1, 2);
  users.push_back({.n = 50, .cn = "<img src=x onerror=alert(1)>", .mail = "x@example.org"});
  // 514 is 512 + 2: in Active Directory's userAccountControl, a normal account with the disabled
  // bit set.
  users.push_back({.n = 51, .cn = "Gesperrt", .mail = "g@example.org", .uac = 514});
  ldap_.AddUsers(users);
  ConfigureManually();
  ASSERT_EQ(
      Admin(
          "POST", "/api/ldap/manual",
          {{"sync_mode", "interval"}, {"sync_minutes", 15}, {"exclude_mails", {"p1@example.org"}}})
          .status,
      200);
  json st = json::parse(Call(web_.viewer, "GET", "/api/ldap/status").body);
  EXPECT_EQ(st["configured"], true);
  EXPECT_EQ(st["sync_minutes"], 15);
  EXPECT_EQ(st["sync_at"], "");
  EXPECT_EQ(st["exclude_enabled"], true);
  EXPECT_EQ(st["sync_blocked"], true);
  // The excluded address adds one negated mail clause. There is no clause against disabled
  // accounts, because sync_blocked is on.
  EXPECT_EQ(st["filter"],
            "(&(objectCategory=person)(objectClass=user)(mail=*)(memberOf=cn=ZERV-Zugang,ou=Groups,"
            "dc=example,dc=org)(!(mail=p1@example.org)))");
  EXPECT_FALSE(st.contains("bind_password"));
  Reply cand = Call(web_.viewer, "GET", "/api/ldap/candidates");
  ASSERT_EQ(cand.status, 200) << cand.body;
  // Exclusions are not applied, disabled accounts are listed while they are synchronised;
  // names arrive as JSON text with HTML-sensitive characters escaped.
  json cl = json::parse(cand.body)["candidates"];
  // Two numbered users, the one with markup in its name and the disabled one. p1 is among them
  // although the filter above excludes it.
  EXPECT_EQ(cl.size(), 4u);
  EXPECT_NE(cand.body.find("\\u003cimg src=x onerror=alert(1)\\u003e"), std::string::npos);
  json g = json::parse(Call(web_.viewer, "GET", "/api/ldap/groups").body);
  EXPECT_EQ(g["groups"][0]["dn"], dirtest::kGroupDN);
  // Stopped in the middle of the test, and TearDown calls Stop() once more. The demo groups stored
  // below are then served although no directory answers.
  ldap_.Stop();
  EXPECT_EQ(Admin("GET", "/api/ldap/groups").status, 502);
  ASSERT_OK(store::SetSetting(*db, "ldap_demo_groups",
                              R"([{"dn":"cn=a,dc=x","name":"A"},{"dn":"cn=b,dc=x","name":"B"}])"));
  json demo = json::parse(Admin("GET", "/api/ldap/groups").body);
  EXPECT_EQ(demo["demo"], true);
  EXPECT_EQ(demo["groups"].size(), 2u);
}

}  // namespace
}  // namespace dodive::api::testing
