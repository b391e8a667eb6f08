/*
 * Checks how a submitted proxy form becomes a host with its server rows, and which hosts may not
 * exist beside each other. The form tests start from one valid set of fields, change a few of them
 * and look at the parsed values or the German refusal. The conflict tests store hosts in a
 * temporary database and ask proxyConflict about a candidate, where name, listening port and
 * missing host names are separate rules. The last test covers the list of changed fields between
 * two hosts.
 */
#include <gtest/gtest.h>

#include "api/proxies/form.h"
#include "fixture.h"
#include "store/proxy_hosts.h"

namespace dodive::api::testing {
namespace {

// A form that passes validation, so that a case shows the effect of its own changes. Blanks around
// values, mixed line ends and an empty host name line are there on purpose to exercise trimming.
FormItems base() {
  return {{"name", "Shop"},
          {"mode", "http"},
          {"is_active", "on"},
          {"hostnames", "shop.example.org\r\n\n  www.example.org \n"},
          {"listen_port", "8443"},
          {"backend_name[]", "s1"},
          {"backend_address[]", " 10.0.0.5 "},
          {"backend_port[]", "8080"},
          {"backend_backup[]", "off"},
          {"backend_ssl[]", "off"},
          {"backend_ssl_verify[]", "off"},
          {"backend_maxconn[]", " 50 "}};
}

// Overrides plain fields and appends list fields. An extra listen_port replaces the one from
// base(), whereas an extra backend_name[] starts a further entry behind s1, as repeated inputs in
// a form do.
FormItems with(FormItems f, std::vector<std::pair<std::string, std::string>> extra) {
  for (auto& [k, v] : extra) {
    bool replaced = false;
    for (auto& [fk, fv] : f)
      if (fk == k && !k.ends_with("[]")) fv = v, replaced = true;
    if (!replaced) f.emplace_back(k, v);
  }
  return f;
}

TEST(ProxyForm, DefaultsAndFields) {
  auto p = parseProxyForm(base());
  // Compared with the empty string and not just tested, so a failure prints the refusal.
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.host.Name, "Shop");
  EXPECT_EQ(p.host.Hostnames, (std::vector<std::string>{"shop.example.org", "www.example.org"}));
  // From here to the health check fields the form sent nothing, so these are the defaults.
  EXPECT_EQ(p.host.ListenAddress, "*");
  EXPECT_EQ(p.host.ListenPort, 8443);
  EXPECT_EQ(p.host.BalanceAlgorithm, "roundrobin");
  EXPECT_EQ(p.host.HealthCheckType, "tcp");
  EXPECT_EQ(p.host.HealthCheckPath, "/");
  EXPECT_EQ(p.host.HealthCheckExpect, "200-499");
  EXPECT_EQ(p.host.ID, 0);
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].Address, "10.0.0.5");
  EXPECT_EQ(p.rows[0].MaxConn, 50);
  // The form has no field for this; a parsed row is active by itself.
  EXPECT_TRUE(p.rows[0].IsActive);
  EXPECT_FALSE(p.rows[0].SSLVerify);
  // The servers are returned in rows, and the host's own list stays empty, so a caller has to
  // store the two separately.
  EXPECT_TRUE(p.host.Backends.empty());
}

// One row per field rule. Rows whose outcome is not plain from the numbers: hsts_days 90 with the
// switch on becomes 1 while 180 is kept, and 365 without the switch becomes 0. An unreadable or
// zero port falls back to 443, but port 80 is a readable value and is refused.
TEST(ProxyForm, FieldRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> extra;
    // An ASSERT inside one of these lambdas leaves just the lambda, so the loop still goes on to
    // the next row.
    std::function<void(const ParsedProxyForm&)> check;
  } cases[] = {
      {"port not a number",
       {{"listen_port", "abc"}},
       [](auto& p) { EXPECT_EQ(p.host.ListenPort, 443); }},
      {"port 0", {{"listen_port", "0"}}, [](auto& p) { EXPECT_EQ(p.host.ListenPort, 443); }},
      {"port 80 refused by validation",
       {{"listen_port", "80"}},
       [](auto& p) {
         EXPECT_NE(p.error.find("Port 80"), std::string::npos);
         // Validation runs on the filled host, so what was typed survives the refusal. The
         // reserved name further down is refused earlier and leaves the host empty.
         EXPECT_EQ(p.host.Name, "Shop") << "the form keeps the values";
       }},
      {"custom lines from a browser's text area",
       {{"custom_config", "option httplog\r\nhttp-request deny\r\n"}},
       [](auto& p) {
         // A browser sends CR LF line ends, which are reduced to LF. The next row shows that a CR
         // without LF is refused and not converted.
         EXPECT_EQ(p.host.CustomConfig, "option httplog\nhttp-request deny\n");
         EXPECT_EQ(p.error, "");
       }},
      {"a lone CR in the custom lines",
       {{"custom_config", "option httplog\rhttp-request deny"}},
       [](auto& p) { EXPECT_NE(p.error.find("Wagenrücklauf"), std::string::npos); }},
      {"hsts 90 gives 1",
       {{"hsts_enabled", "on"}, {"hsts_days", "90"}},
       [](auto& p) { EXPECT_EQ(p.host.HSTSDays, 1); }},
      {"hsts 180",
       {{"hsts_enabled", " 1 "}, {"hsts_days", " 180"}},
       [](auto& p) { EXPECT_EQ(p.host.HSTSDays, 180); }},
      {"hsts off", {{"hsts_days", "365"}}, [](auto& p) { EXPECT_EQ(p.host.HSTSDays, 0); }},
      {"timeouts",
       {{"server_timeout_seconds", "100000"}, {"queue_timeout_seconds", "-5"}},
       [](auto& p) {
         // Values are clamped to the range and not refused: 100000 becomes 86400, the seconds of
         // one day, and -5 becomes 0.
         EXPECT_EQ(p.host.ServerTimeoutSeconds, 86400);
         EXPECT_EQ(p.host.QueueTimeoutSeconds, 0);
       }},
      {"health check http",
       {{"health_check_type", "http"}, {"health_check_path", " /ok "}},
       [](auto& p) {
         EXPECT_EQ(p.host.HealthCheckType, "http");
         EXPECT_EQ(p.host.HealthCheckPath, "/ok");
       }},
      {"switch needs exactly on",
       {{"force_https", "1"}, {"websocket_enabled", "1"}},
       [](auto& p) {
         // The two switches read their value differently: "1" does not turn on force_https, but it
         // does turn on websocket_enabled.
         EXPECT_FALSE(p.host.ForceHTTPS);
         EXPECT_TRUE(p.host.WebSocketEnabled);
       }},
      {"auto-assign only with device access",
       {{"device_cert_auto", "on"}},
       [](auto& p) { EXPECT_FALSE(p.host.DeviceCertAutoAssign); }},
      {"tcp drops the http-only fields",
       {{"mode", "tcp"},
        {"hostnames", ""},
        {"tls_termination", "on"},
        {"certificate_path", "/etc/haproxy/certs/x.pem"},
        {"cache_enabled", "on"},
        {"max_upload_mb", "20"},
        {"websocket_enabled", "on"},
        {"security_headers", "on"}},
       [](auto& p) {
         // An empty host name list is accepted in TCP mode, and the leftover HTTP fields are
         // cleared without a refusal. SecurityHeaders is not among the cleared ones.
         EXPECT_EQ(p.error, "");
         EXPECT_FALSE(p.host.TLSTermination);
         EXPECT_EQ(p.host.CertificatePath, "");
         EXPECT_FALSE(p.host.CacheEnabled);
         EXPECT_EQ(p.host.MaxUploadMB, 0);
         EXPECT_FALSE(p.host.WebSocketEnabled);
         EXPECT_TRUE(p.host.SecurityHeaders);
       }},
      {"reserved name",
       {{"name", "  System-Admin-UI "}},
       [](auto& p) {
         // The message shows the name trimmed and in lower case, which is also the form in which
         // it was recognised.
         EXPECT_EQ(p.error,
                   "Der Name \"system-admin-ui\" ist für den Verwaltungs-Zugang reserviert. "
                   "Bitte einen anderen Namen wählen.");
         EXPECT_EQ(p.host.Name, "") << "early refusals show an empty form";
       }},
      {"bad network",
       {{"allowed_cidrs", "10.0.0.0/8\nnope"}},
       [](auto& p) {
         EXPECT_EQ(p.error, "Ungültige IP/CIDR: ungültige IP/CIDR \"nope\"");
         // The network list is refused before the server rows are read, so none are returned.
         EXPECT_TRUE(p.rows.empty());
       }},
      {"server rows: a blank one dropped, partial ones kept and refused by number",
       {{"backend_name[]", " "},
        {"backend_address[]", ""},
        {"backend_port[]", " "},
        {"backend_name[]", "s2"},
        {"backend_address[]", ""},
        {"backend_port[]", "80"},
        {"backend_name[]", "s3"},
        {"backend_address[]", "10.0.0.6"},
        {"backend_port[]", "x"},
        {"backend_name[]", "s4"},
        {"backend_address[]", "10.0.0.7"},
        {"backend_port[]", "9000"},
        {"backend_backup[]", "on"},
        {"backend_ssl[]", "on"},
        {"backend_ssl_verify[]", "required"}},
       [](auto& p) {
         // The blank row is dropped before counting, which leaves s1, s2, s3 and s4. Both s2 and
         // s3 are incomplete; the message names the first of them, number 2.
         EXPECT_EQ(p.error,
                   "Backend-Server 2 ist unvollständig — bitte Name, Adresse und Port (1–65535) "
                   "angeben oder die Zeile entfernen");
         ASSERT_EQ(p.rows.size(), 4u) << "the form shows every row that was typed";
         EXPECT_EQ(p.rows[1].Name, "s2");
         EXPECT_EQ(p.rows[2].Address, "10.0.0.6");
         EXPECT_EQ(p.rows[3].Name, "s4");
         // The flag lists have two entries, "off" from base() at index 0 and "on" at index 1,
         // while s4 was sent at index 4. It therefore gets no flag, and for the same reason no
         // connection limit.
         EXPECT_FALSE(p.rows[3].IsBackup) << "flag lists are aligned by row index";
         EXPECT_FALSE(p.rows[3].UseSSL);
         EXPECT_EQ(p.rows[3].MaxConn, 0);
       }},
      {"an invalid host name comes first and keeps a partial server row",
       {{"hostnames", "bad name!"},
        {"backend_name[]", "s2"},
        {"backend_address[]", "10.0.0.6"},
        {"backend_port[]", ""}},
       [](auto& p) {
         // Two faults are present, the host name and the missing port of s2. The host name is
         // reported, and both rows come back for the form.
         EXPECT_EQ(p.error, "Ungültiger Hostname \"bad name!\"");
         ASSERT_EQ(p.rows.size(), 2u);
         EXPECT_EQ(p.rows[1].Address, "10.0.0.6");
       }},
      {"read failure", {}, nullptr},
  };
  for (auto& c : cases) {
    // The read failure needs the second argument of parseProxyForm, so its row has no check and
    // the case follows after the loop.
    if (!c.check) continue;
    SCOPED_TRACE(c.what);
    c.check(parseProxyForm(with(base(), c.extra)));
  }
  // An error from reading the request is passed on word for word, even though the fields
  // themselves are valid.
  auto p = parseProxyForm(base(), "http: request body too large");
  EXPECT_EQ(p.error, "http: request body too large");
}

// With only a half-filled row the refusal names the row, not a missing server.
TEST(ProxyForm, OnlyAHalfFilledServerRow) {
  // The port was typed into the address field. It is not split off: the row counts as incomplete,
  // and the address comes back exactly as typed.
  auto p = parseProxyForm({{"name", "Shop"},
                           {"mode", "http"},
                           {"hostnames", "shop.example.org"},
                           {"backend_name[]", "s1"},
                           {"backend_address[]", "10.0.0.6:8080"},
                           {"backend_port[]", ""}});
  EXPECT_EQ(p.error,
            "Backend-Server 1 ist unvollständig — bitte Name, Adresse und Port (1–65535) angeben "
            "oder die Zeile entfernen");
  ASSERT_EQ(p.rows.size(), 1u);
  EXPECT_EQ(p.rows[0].Address, "10.0.0.6:8080");
}

TEST(ProxyForm, SSLVerifyRequiredAndPersons) {
  FormItems f = {{"name", "x"},           {"mode", "http"},
                 {"backend_name[]", "a"}, {"backend_address[]", "h"},
                 {"backend_port[]", "1"}, {"backend_ssl_verify[]", "required"},
                 {"person_ids[]", "3"},   {"person_ids[]", "abc"},
                 {"person_ids[]", "-1"},  {"person_ids[]", "3"}};
  auto p = parseProxyForm(f);
  ASSERT_EQ(p.rows.size(), 1u);
  // "required" is the value that turns verification on; the base form's "off" leaves it off.
  EXPECT_TRUE(p.rows[0].SSLVerify);
  EXPECT_TRUE(parsePersonIDs(f).empty()) << "device access off: persons ignored";
  f.emplace_back("device_cert_access", "on");
  // "abc" and "-1" are dropped, but the repeated 3 stays, so a caller must cope with duplicates.
  EXPECT_EQ(parsePersonIDs(f), (std::vector<int64_t>{3, 3}));
}

TEST_F(ApplyTest, ConflictChecks) {
  store::ProxyHost web = addHost("Web Shop");
  store::ProxyHost off = addHost("Intern", /*active=*/false);

  // The candidate listens on 8443 and the stored host on 443, so the name rule applies across
  // ports. Names are compared in their internal form, where "Web Shop" and "web-shop" are equal.
  auto h = parseProxyForm(with(base(), {{"name", "web-shop"}})).host;
  EXPECT_NE(
      proxyConflict(*db, h).find("„Web Shop“ trägt bereits denselben internen Namen (web-shop)"),
      std::string::npos);
  h.ID = web.ID;  // the host itself never conflicts
  EXPECT_EQ(proxyConflict(*db, h), "");

  h = parseProxyForm(with(base(), {{"name", "intern"}})).host;
  EXPECT_EQ(proxyConflict(*db, h), "") << "inactive hosts never conflict";

  // With spaces the name gets past the check in parseProxyForm, which would have left the host
  // name empty. It collides only once it is turned into its internal form.
  h = parseProxyForm(with(base(), {{"name", "System Admin UI"}})).host;
  EXPECT_EQ(proxyConflict(*db, h),
            "Dieser Name kollidiert mit dem reservierten Namen der Weboberfläche — bitte einen "
            "anderen wählen.");

  h = parseProxyForm(with(base(), {{"name", "tcp"}, {"mode", "tcp"}, {"listen_port", "443"}})).host;
  EXPECT_NE(proxyConflict(*db, h).find("Port-Konflikt"), std::string::npos);

  // Two default hosts on *:8443 in HTTP mode.
  auto def = parseProxyForm(with(base(), {{"name", "d1"}, {"hostnames", ""}})).host;
  ASSERT_OK(store::CreateProxyHost(*db, def));
  auto def2 = parseProxyForm(with(base(), {{"name", "d2"}, {"hostnames", ""}})).host;
  EXPECT_NE(proxyConflict(*db, def2).find("ohne Hostnamen"), std::string::npos);
  // The rule concerns active hosts, so the same candidate is accepted when it is switched off.
  def2.IsActive = false;
  EXPECT_EQ(proxyConflict(*db, def2), "");
  (void)off;
}

// The port rule: an active host of the other mode on the same address text and port.
TEST_F(ApplyTest, PortConflictTable) {
  // addHost stores hosts on port 443, so mode, address and port are set afterwards through an
  // update. The result is an HTTP host on 443, a TCP host on 25 and an inactive TCP host on 8080.
  store::ProxyHost web = addHost("web");
  web.Mode = "http";
  web.ListenAddress = "*";
  web.ListenPort = 443;
  ASSERT_OK(store::UpdateProxyHost(*db, web));
  store::ProxyHost relay = addHost("relay");
  relay.Mode = "tcp";
  relay.ListenAddress = "*";
  relay.ListenPort = 25;
  ASSERT_OK(store::UpdateProxyHost(*db, relay));
  store::ProxyHost off = addHost("off", /*active=*/false);
  off.Mode = "tcp";
  off.ListenAddress = "*";
  off.ListenPort = 8080;
  ASSERT_OK(store::UpdateProxyHost(*db, off));

  struct Case {
    std::string addr;
    int64_t port;
    int64_t id;
    std::string mode;
    std::string want;  // empty: no conflict
  } cases[] = {
      {"*", 25, 0, "http",
       "Port-Konflikt: Es gibt bereits einen aktiven TCP-Proxy auf *:25. HTTP und TCP können "
       "nicht denselben Port teilen."},
      {"*", 443, 0, "tcp",
       "Port-Konflikt: Es gibt bereits einen aktiven HTTP-Proxy auf *:443. HTTP und TCP können "
       "nicht denselben Port teilen."},
      {"*", 443, 0, "http", ""},        // same mode shares the frontend
      {"0.0.0.0", 25, 0, "http", ""},   // the address is compared as text
      {"*", 25, relay.ID, "http", ""},  // the host itself is excluded
      {"*", 8080, 0, "http", ""},       // inactive hosts do not count
  };
  for (const auto& c : cases) {
    // The probe has a name of its own and a host name, so neither the name rule nor the
    // default-host rule can answer in place of the port rule.
    store::ProxyHost h;
    h.ID = c.id;
    h.Name = "probe";
    h.Hostnames = {"probe.example.org"};
    h.IsActive = true;
    h.Mode = c.mode;
    h.ListenAddress = c.addr;
    h.ListenPort = c.port;
    EXPECT_EQ(proxyConflict(*db, h), c.want) << c.addr << ":" << c.port << " " << c.mode;
  }
}

// The default-host rule: a second active host without host names on the same address, port
// and mode; a stored "null" counts as no host names.
TEST_F(ApplyTest, DefaultHostConflictTable) {
  // An active HTTP host without host names; just name and port vary.
  auto defaultHost = [](const std::string& name, int64_t port) {
    store::ProxyHost h;
    h.Name = name;
    h.Mode = "http";
    h.IsActive = true;
    h.ListenAddress = "192.0.2.7";
    h.ListenPort = port;
    return h;
  };
  store::ProxyHost first = defaultHost("first", 8443);
  ASSERT_OK(store::CreateProxyHost(*db, first));
  store::ProxyHost legacy = defaultHost("legacy", 81);
  legacy.Hostnames = {"legacy.example.org"};
  ASSERT_OK(store::CreateProxyHost(*db, legacy));
  // Written with SQL, past the store functions, to put the text null into the column where a list
  // is expected.
  ASSERT_OK(db->Exec("UPDATE proxy_hosts SET hostnames = 'null' WHERE id = ?", {legacy.ID}));

  store::ProxyHost second = defaultHost("second", 8443);
  EXPECT_EQ(proxyConflict(*db, second),
            "Auf 192.0.2.7:8443 gibt es bereits einen aktiven Proxy ohne Hostnamen. HAProxy "
            "erlaubt pro Frontend nur ein Standard-Backend — bitte einen Hostnamen angeben oder "
            "den anderen Proxy deaktivieren.");
  // Port 81 belongs to the legacy host, so this fails if the stored null were taken for a host
  // name.
  second.ListenPort = 81;
  EXPECT_NE(proxyConflict(*db, second).find("ohne Hostnamen"), std::string::npos);
  second.ListenPort = 8443;

  // Each copy changes one property of the conflicting host, which shows that being active and
  // having no host name are both needed for this refusal.
  auto inactive = second;
  inactive.IsActive = false;
  EXPECT_EQ(proxyConflict(*db, inactive), "");
  auto named = second;
  named.Hostnames = {"b.example.org"};
  EXPECT_EQ(proxyConflict(*db, named), "");
  // The other mode on that port is refused by the port rule, not as a second default host.
  auto tcp = second;
  tcp.Mode = "tcp";
  EXPECT_NE(proxyConflict(*db, tcp).find("Port-Konflikt"), std::string::npos);
  // The stored host carries its own ID and is left out of the comparison; otherwise saving an
  // unchanged default host would be refused.
  EXPECT_EQ(proxyConflict(*db, first), "");  // updating the host itself
}

TEST(ProxyForm, ChangeList) {
  store::ProxyHost a = newProxyHostDefaults(), b = a;
  b.HSTSDays = 365;
  b.SecurityHeaders = true;
  // Differences in these two fields alone yield an empty list: the change list does not cover the
  // HSTS days and the security headers.
  EXPECT_TRUE(diffProxyHost(a, b).empty());
  b.Name = "neu";
  b.ListenPort = 8443;
  b.AllowedCIDRs = {"10.0.0.0/8", "::1"};
  auto d = diffProxyHost(a, b);
  // Entries follow a fixed field order, so they can be read by index: name, port, networks. A list
  // value is joined with a comma and a blank.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].Field, "Name");
  EXPECT_EQ(d[1].Field, "Listen-Port");
  EXPECT_EQ(d[1].Old, "443");
  EXPECT_EQ(d[2].New, "10.0.0.0/8, ::1");
  b = a;
  b.IsActive = false;
  d = diffProxyHost(a, b);
  ASSERT_EQ(d.size(), 1u);
  // Switches are listed as the words "an" and "aus". That the old value is "an" also shows that a
  // new host is active by default.
  EXPECT_EQ(d[0].Old, "an");
  EXPECT_EQ(d[0].New, "aus");
}

}  // namespace
}  // namespace dodive::api::testing
