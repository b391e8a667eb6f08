/*
 * Checks the verdicts and the exact German messages of the proxy host rules: the host with its
 * backends, the free-form HAProxy lines and the small field validators, plus the CIDR list check
 * they lean on. Host tests start from an accepted host and one accepted backend, change them, and
 * compare what Msg returns, where an empty string stands for acceptance. Wording is compared in
 * full almost throughout, so a changed message has to be changed here too. The reserved interface
 * ports are process-wide state set through SetAppListenPorts; the test that changes them sets 8080
 * again at its end, because the message table counts on that port being reserved.
 */
#include <gtest/gtest.h>

#include "haproxy/validate.h"
#include "pki/ipnet.h"

namespace dodive::haproxy {
namespace {

// The baseline has to pass each check together with OneBackend, otherwise a case would report the
// baseline's fault instead of its own. TLSTermination stays unset, so a case about a rule that
// lies behind the TLS requirement must switch it on itself.
store::ProxyHost GoodHost() {
  store::ProxyHost h;
  h.Name = "Web Shop";
  h.Hostnames = {"shop.example.com"};
  h.Mode = "http";
  h.ListenAddress = "*";
  h.ListenPort = 443;
  h.BalanceAlgorithm = "roundrobin";
  return h;
}

std::vector<store::ProxyBackend> OneBackend() {
  store::ProxyBackend b;
  b.Name = "app1";
  b.Address = "10.0.0.5";
  b.Port = 8080;
  return {b};
}

// Folds the result into one string so that tables can hold "" for accepted and the message for
// refused. A refusal with an empty message would therefore look like acceptance. The default
// backend list is built anew for each call.
std::string Msg(const store::ProxyHost& h,
                const std::vector<store::ProxyBackend>& b = OneBackend()) {
  auto st = ValidateProxyHost(h, b);
  return st ? "" : st.error().message;
}

TEST(ValidateProxyHost, AcceptsGoodHost) {
  EXPECT_EQ(Msg(GoodHost()), "");
  auto redirect = GoodHost();
  // ForceHTTPS is accepted only in company with TLSTermination; the row "redirect without tls"
  // sets it alone and expects the refusal.
  redirect.ForceHTTPS = true;
  redirect.TLSTermination = true;
  EXPECT_EQ(Msg(redirect), "");
}

// Some rows break more than one rule, and their wanted text then fixes which check speaks first.
// Length rows sit just past the limit: a name of 129 characters, or a health check path of "/"
// plus 256 letters, which makes 257 against a maximum of 256.
TEST(ValidateProxyHost, MessagesInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a row that needs a
    // captured value would not compile here.
    void (*mutate)(store::ProxyHost&);
    const char* want;
  } cases[] = {
      {"blank name", [](store::ProxyHost& h) { h.Name = "   "; }, "Name darf nicht leer sein"},
      {"hyphen name", [](store::ProxyHost& h) { h.Name = "---"; },
       "Name muss mindestens einen Buchstaben oder eine Ziffer enthalten"},
      {"control in name", [](store::ProxyHost& h) { h.Name = "a\nb"; },
       "Name enthält ungültige Zeichen oder ist zu lang"},
      {"long name", [](store::ProxyHost& h) { h.Name = std::string(129, 'a'); },
       "Name enthält ungültige Zeichen oder ist zu lang"},
      {"mode", [](store::ProxyHost& h) { h.Mode = "smtp"; },
       "Ungültiger Modus \"smtp\" (erlaubt: http, tcp)"},
      {"bracket v6", [](store::ProxyHost& h) { h.ListenAddress = "[::1]"; },
       "Ungültige Listen-Adresse \"[::1]\" (erlaubt: * oder eine IP)"},
      {"port 0", [](store::ProxyHost& h) { h.ListenPort = 0; },
       "Ungültiger Listen-Port 0 (1–65535)"},
      {"port 65536", [](store::ProxyHost& h) { h.ListenPort = 65536; },
       "Ungültiger Listen-Port 65536 (1–65535)"},
      {"port 80 tcp",
       [](store::ProxyHost& h) {
         // The tcp mode does not free port 80: the reservation message is still expected, not one
         // about the mode.
         h.ListenPort = 80;
         h.Mode = "tcp";
       },
       "Port 80 ist reserviert (interner HTTP→HTTPS-Redirect + ACME-Challenge). Für eine "
       "Weiterleitung TLS-Terminierung mit 'HTTP erzwingen' aktivieren, sonst einen anderen Port "
       "wählen."},
      {"upload limit past 1 TiB", [](store::ProxyHost& h) { h.MaxUploadMB = 10000000000000; },
       "Max. Upload muss zwischen 0 und 1048576 MB liegen (0 = unbegrenzt)"},
      {"acme port", [](store::ProxyHost& h) { h.ListenPort = 8888; },
       "Port 8888 ist reserviert (ACME-Challenge-Server dieses Systems) — bitte einen anderen "
       "Port wählen."},
      {"app port", [](store::ProxyHost& h) { h.ListenPort = 8080; },
       "Port 8080 ist reserviert (Weboberfläche dieses Systems) — bitte einen anderen Port "
       "wählen."},
      {"balance empty", [](store::ProxyHost& h) { h.BalanceAlgorithm = ""; },
       "Ungültiger Balance-Algorithmus \"\""},
      {"immutable", [](store::ProxyHost& h) { h.CacheImmutable = true; },
       "„Immutable-Assets\" benötigt den aktiven Asset-Cache — bitte zuerst „Statischer "
       "Asset-Cache\" aktivieren (oder Immutable deaktivieren)"},
      {"redirect without tls", [](store::ProxyHost& h) { h.ForceHTTPS = true; },
       "„HTTP erzwingen“ leitet auf HTTPS um und braucht deshalb TLS-Terminierung — ohne TLS "
       "gibt es auf diesem Port kein HTTPS, und der Host wäre nicht erreichbar. Bitte „HTTP "
       "erzwingen“ ausschalten oder TLS-Terminierung aktivieren."},
      {"devcert tcp",
       [](store::ProxyHost& h) {
         // This host has no TLS termination either, so the next row's rule is broken as well. The
         // mode message must win, since switching on TLS would not help a tcp host.
         h.DeviceCertAccess = true;
         h.Mode = "tcp";
       },
       "Zugang per Gerätezertifikat gibt es nur im HTTP-Modus — im TCP-Modus terminiert HAProxy "
       "kein TLS und sieht deshalb nie ein Client-Zertifikat"},
      {"devcert no tls", [](store::ProxyHost& h) { h.DeviceCertAccess = true; },
       "Zugang per Gerätezertifikat benötigt aktive TLS-Terminierung — der Nachweis findet im "
       "TLS-Handshake statt, den sonst niemand hier führt"},
      {"devcert no names",
       [](store::ProxyHost& h) {
         // With TLS on and neither hostname nor certificate, the host also matches the last row,
         // "tls nothing". The device certificate message is expected, so that check has to come
         // before the general one.
         h.DeviceCertAccess = true;
         h.TLSTermination = true;
         h.Hostnames.clear();
       },
       "Zugang per Gerätezertifikat benötigt mindestens einen Hostnamen — die Weiche vor dem "
       "Handshake entscheidet anhand der SNI, und ein Host ohne Hostnamen ist dort nicht "
       "unterscheidbar"},
      {"devcert open",
       [](store::ProxyHost& h) {
         h.DeviceCertAccess = true;
         h.TLSTermination = true;
         h.AllowedCIDRs = {"10.0.0.0/8", "  0.0.0.0/0 "};
       },
       "Zugang per Gerätezertifikat zusammen mit der Freigabe \"0.0.0.0/0\" ergibt keinen Sinn — "
       "damit ist jede Quelle erlaubt und nach einem Zertifikat wird nie gefragt"},
      {"tcp uri",
       [](store::ProxyHost& h) {
         // "uri" is a known algorithm, so the refusal concerns the pairing with tcp and not the
         // name; compare the row with the empty algorithm, which gets the other message.
         h.Mode = "tcp";
         h.BalanceAlgorithm = "uri";
       },
       "Balance-Algorithmus „uri\" funktioniert nur im HTTP-Modus (im TCP-Modus fällt HAProxy "
       "still auf round-robin zurück)"},
      {"path blank", [](store::ProxyHost& h) { h.HealthCheckPath = "/a b"; },
       "Health-Check-Pfad enthält ungültige Zeichen (kein Leerzeichen/Zeilenumbruch erlaubt)"},
      {"path long", [](store::ProxyHost& h) { h.HealthCheckPath = "/" + std::string(256, 'a'); },
       "Health-Check-Pfad ist zu lang (max. 256 Zeichen)"},
      {"path hash", [](store::ProxyHost& h) { h.HealthCheckPath = "/x#y"; },
       "Health-Check-Pfad muss mit / beginnen und darf nur Zeichen einer URL enthalten (kein #, "
       "keine Anführungszeichen, kein Backslash)"},
      {"path quote", [](store::ProxyHost& h) { h.HealthCheckPath = "/\"x"; },
       "Health-Check-Pfad muss mit / beginnen und darf nur Zeichen einer URL enthalten (kein #, "
       "keine Anführungszeichen, kein Backslash)"},
      {"path backslash", [](store::ProxyHost& h) { h.HealthCheckPath = "/a\\b"; },
       "Health-Check-Pfad muss mit / beginnen und darf nur Zeichen einer URL enthalten (kein #, "
       "keine Anführungszeichen, kein Backslash)"},
      {"expect control", [](store::ProxyHost& h) { h.HealthCheckExpect = "200\n"; },
       "Health-Check-Erwartung enthält ungültige Zeichen oder ist zu lang"},
      {"expect words", [](store::ProxyHost& h) { h.HealthCheckExpect = "200 if TRUE"; },
       "Health-Check-Erwartung muss ein Statuscode, ein Bereich oder eine Liste davon sein "
       "(z. B. 200, 200-399 oder 200,301-302)"},
      {"expect backwards", [](store::ProxyHost& h) { h.HealthCheckExpect = "399-200"; },
       "Health-Check-Erwartung muss ein Statuscode, ein Bereich oder eine Liste davon sein "
       "(z. B. 200, 200-399 oder 200,301-302)"},
      {"custom", [](store::ProxyHost& h) { h.CustomConfig = "frontend x"; },
       "Eigene Konfiguration (Zeile 1): Direktive \"frontend\" ist nicht erlaubt — sie würde "
       "einen neuen HAProxy-Abschnitt öffnen oder Code ausführen"},
      {"hostname",
       [](store::ProxyHost& h) {
         // The first name is valid, so the check has to go through the whole list and quote the
         // entry that fails. An underscore is refused in a hostname although a backend name may
         // contain one.
         h.Hostnames = {"ok.example", "bad_name.example"};
       },
       "Ungültiger Hostname \"bad_name.example\""},
      {"cert name blank", [](store::ProxyHost& h) { h.CertificatePath = "/x/my cert"; },
       "Ungültiger Zertifikatsname \"my cert\" (erlaubt: Buchstaben, Ziffern und . _ - * @ +)"},
      {"cert name option", [](store::ProxyHost& h) { h.CertificatePath = "a[verify"; },
       "Ungültiger Zertifikatsname \"a[verify\" (erlaubt: Buchstaben, Ziffern und . _ - * @ +)"},
      {"cert outside the folder",
       [](store::ProxyHost& h) {
         // "shadow" passes the character rule for certificate names, so it is the folder that
         // decides here. The two rows above leave TLS off and are still refused, which means the
         // name is checked whether or not the certificate is in use; for "/x/my cert" the message
         // quotes just the last path component.
         h.TLSTermination = true;
         h.CertificatePath = "/etc/shadow";
       },
       "Zertifikat \"/etc/shadow\" ist keine Zertifikatsdatei im Zertifikatsordner "
       "/etc/haproxy/certs — bitte ein Zertifikat aus der Liste wählen"},
      {"network that is none", [](store::ProxyHost& h) { h.AllowedCIDRs = {"10.0.0.0/8 if TRUE"}; },
       "Ungültige IP/CIDR: ungültige IP/CIDR \"10.0.0.0/8 if TRUE\""},
      {"tls nothing",
       [](store::ProxyHost& h) {
         // Without hostname and certificate there is nothing to serve TLS with. A hostname alone
         // suffices, as the redirect host in AcceptsGoodHost shows.
         h.TLSTermination = true;
         h.Hostnames.clear();
       },
       "TLS-Terminierung aktiviert, aber weder Hostname noch Zertifikat angegeben"},
  };
  for (const auto& c : cases) {
    // A fresh host for each row keeps one mutation from leaking into the next and changing which
    // message comes first.
    auto h = GoodHost();
    c.mutate(h);
    EXPECT_EQ(Msg(h), c.want) << c.what;
  }
}

TEST(ValidateProxyHost, Backends) {
  auto h = GoodHost();
  // The empty list is passed explicitly, because leaving the argument out would bring in
  // OneBackend.
  EXPECT_EQ(Msg(h, {}), "Mindestens ein Backend-Server ist erforderlich");
  struct Case {
    void (*mutate)(store::ProxyBackend&);
    // An empty string means the backend is accepted: MaxConn 0 stands for unlimited, while 100001
    // is one past the limit. For the address with a line break the message shows a backslash and
    // an n, so the text stays on one line.
    const char* want;
  } cases[] = {
      {[](store::ProxyBackend& b) { b.Name = "a b"; },
       "Ungültiger Backend-Name \"a b\" (nur Buchstaben, Ziffern, _ und -)"},
      {[](store::ProxyBackend& b) { b.Address = "bad_host"; },
       "Ungültige Backend-Adresse \"bad_host\""},
      {[](store::ProxyBackend& b) { b.Address = "host\nx"; },
       "Ungültige Backend-Adresse \"host\\nx\""},
      {[](store::ProxyBackend& b) { b.Port = 0; },
       "Ungültiger Backend-Port 0 für \"app1\" (1–65535)"},
      {[](store::ProxyBackend& b) { b.MaxConn = 100001; },
       "Ungültiges MaxConn 100001 für \"app1\" (0–100000, 0 = unbegrenzt)"},
      {[](store::ProxyBackend& b) { b.MaxConn = 0; }, ""},
      {[](store::ProxyBackend& b) { b.Address = "app-1.internal"; }, ""},
  };
  for (const auto& c : cases) {
    auto bes = OneBackend();
    c.mutate(bes[0]);
    EXPECT_EQ(Msg(h, bes), c.want);
  }
  auto two = OneBackend();
  // The copy repeats address and port as well, but the message speaks of the name, which has to be
  // unique within a host. Appending a vector's own element is well defined even when the vector
  // has to grow.
  two.push_back(two[0]);
  EXPECT_EQ(Msg(h, two),
            "Backend-Name \"app1\" ist doppelt — jeder Backend-Server braucht einen eigenen Namen");
}

TEST(ValidateProxyHost, AppPortsFollowTheListener) {
  // The call replaces the reserved set instead of adding to it: 8080, refused in the table above,
  // is accepted as a listen port right after, and 9443 is refused in its place.
  SetAppListenPorts({9443});
  auto h = GoodHost();
  h.ListenPort = 8080;
  EXPECT_EQ(Msg(h), "");
  h.ListenPort = 9443;
  EXPECT_EQ(Msg(h),
            "Port 9443 ist reserviert (Weboberfläche dieses Systems) — bitte einen anderen Port "
            "wählen.");
  // A stored row on such a port (saved under other flags, restored) passes the restore's rule:
  // it is kept, and the apply leaves it out. Port 80 and the challenge server's stay refused.
  h.Backends = OneBackend();
  h.ID = 3;
  EXPECT_TRUE(ValidateProxyHosts({h}, "/etc/haproxy/certs"));
  EXPECT_TRUE(CheckStoredHost(h));
  // Neither port is in the set given above, so their refusal does not depend on SetAppListenPorts.
  // Both the list check and the check of a single stored row have to hold to it.
  for (int64_t never : {80, 8888}) {
    auto n = h;
    n.ListenPort = never;
    EXPECT_FALSE(ValidateProxyHosts({n}, "/etc/haproxy/certs")) << never;
    EXPECT_FALSE(CheckStoredHost(n)) << never;
  }

  // A backend server may not be the interface itself (its listener and its redirect): only
  // the administration host, which carries the hop secret, goes there.
  SetAppListenPorts({9443, 9080, 8888});
  // Moves the host off 9443, which is still reserved as a listen port; otherwise that message
  // would hide the verdict on the backend.
  h.ListenPort = 443;
  struct Case {
    std::string address;
    int64_t port;
    bool refused;
  } cases[] = {
      {"127.0.0.1", 9443, true},        {"127.1.2.3", 9080, true},     {"::1", 9443, true},
      {"::ffff:127.0.0.1", 9443, true}, {"0.0.0.0", 9443, true},       {"::", 9080, true},
      {"LOCALHOST", 9443, true},        {"10.0.0.5", 9443, false},     {"127.0.0.1", 8888, false},
      {"127.0.0.1", 8080, false},       {"app.internal", 9443, false},
  };
  for (const auto& c : cases) {
    auto bes = OneBackend();
    bes[0].Address = c.address;
    bes[0].Port = c.port;
    // The address appears as it was entered, with its case kept and no brackets around IPv6, so
    // "::1" with port 9443 reads "::1:9443".
    std::string want = c.refused ? "Backend-Server \"app1\" (" + c.address + ":" +
                                       std::to_string(c.port) +
                                       ") ist die Weboberfläche dieses Systems — ein Proxy-Host "
                                       "darf nicht auf sie weiterleiten. Für den Zugang über "
                                       "HAProxy die Admin-Domain in den Einstellungen verwenden."
                                 : "";
    EXPECT_EQ(Msg(h, bes), want) << c.address << ":" << c.port;
    auto admin = h;
    // The secret is the only difference from the host just checked, so it alone lifts the refusal
    // for the same backend list.
    admin.HopSecret = std::string(64, 'a');
    EXPECT_EQ(Msg(admin, bes), "") << c.address << ":" << c.port;
  }
  // Puts back the port that the "app port" row expects to be reserved. The checks above are
  // EXPECTs, which carry on after a failure, so a failed one does not skip this line.
  SetAppListenPorts({8080});
}

// The counterpart to the refused rows: single codes, ranges and lists pass as long as they do not
// run backwards, an empty expectation is allowed, and IPv6 is written without brackets.
TEST(ValidateProxyHost, AcceptsStatusListsAndPlainIPv6) {
  auto h = GoodHost();
  h.ListenAddress = "::1";
  h.HealthCheckType = "http";
  for (const char* e : {"200", "200-399", "200,301-302", ""}) {
    h.HealthCheckExpect = e;
    EXPECT_EQ(Msg(h), "") << e;
  }
  // A query string is allowed, and a blank has to be written as %20; the raw blank and "#" are
  // refused in the table above.
  h.HealthCheckPath = "/health?full=1&x=%20";
  EXPECT_EQ(Msg(h), "");
}

TEST(ValidateCustomConfig, LinesAndWords) {
  struct Case {
    const char* text;
    const char* want;  // "" = accepted
  } cases[] = {
      {"", ""},
      {"   \n\n", ""},
      {"# global\n  option httplog\ntimeout server 30s", ""},
      {"http-request set-header X-A b", ""},
      {"option httplog\rhttp-request deny",
       "Eigene HAProxy-Konfiguration enthält einen Wagenrücklauf (CR) — Zeilen nur mit "
       "Zeilenumbruch (LF) trennen"},
      {"acl api path_beg /api\nhttp-request deny if api", ""},
      {"option forwardfor\nLUA-LOAD /x.lua",
       "Eigene Konfiguration (Zeile 2): Direktive \"LUA-LOAD\" ist nicht erlaubt — sie würde "
       "einen neuen HAProxy-Abschnitt öffnen oder Code ausführen"},
      {"\"backend\" x",
       "Eigene Konfiguration (Zeile 1): Direktive \"\\\"backend\\\"\" ist nicht erlaubt — sie "
       "würde einen neuen HAProxy-Abschnitt öffnen oder Code ausführen"},
      {"server x 1.2.3.4:80",
       "Eigene Konfiguration (Zeile 1): Direktive \"server\" ist nicht freigegeben. Erlaubt sind "
       "u.a. option, timeout, http-request/-response, acl, balance, cookie, stick-table, "
       "redirect"},
      {"option a\nhttp-request set-header X-A \"${HOME}\"",
       "Eigene Konfiguration (Zeile 2): \"$\" in doppelten Anführungszeichen ist nicht erlaubt — "
       "HAProxy würde dort eine Umgebungsvariable einsetzen. Ein Dollarzeichen als Text: \\$ "
       "oder in einfachen Anführungszeichen"},
      {"http-request set-header X-A \"open",
       "Eigene Konfiguration (Zeile 1): offenes Anführungszeichen oder unvollständige \\x-Folge "
       "— HAProxy könnte die Zeile nicht lesen"},
      {"http-request set-header X-A a\\x4",
       "Eigene Konfiguration (Zeile 1): offenes Anführungszeichen oder unvollständige \\x-Folge "
       "— HAProxy könnte die Zeile nicht lesen"},
      {"option a\n\n\n  bind :1",
       "Eigene Konfiguration (Zeile 4): Direktive \"bind\" ist nicht freigegeben. Erlaubt sind "
       "u.a. option, timeout, http-request/-response, acl, balance, cookie, stick-table, "
       "redirect"},
  };
  for (const auto& c : cases) {
    auto st = ValidateCustomConfig(c.text);
    EXPECT_EQ(st ? "" : st.error().message, c.want) << c.text;
  }
  // The length is needed because a string built from a bare literal ends at the first null byte.
  // Ten bytes are the eight of "option a", the null and the "x"; without the count the validator
  // would see just "option a".
  std::string nul("option a\0x", 10);
  auto st = ValidateCustomConfig(nul);
  // error() may be read only from a failed result, so ASSERT ends the test before the next line
  // could touch one that succeeded.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Eigene Konfiguration (Zeile 1) enthält ein Nullzeichen");
  std::string long_text(8193, 'a');
  // Overwriting characters keeps the length at 8193, one past the limit, while no line exceeds 100
  // characters, so the refusal can only concern the total. The lines of "a" are no known directive
  // either, which shows that the length is checked before the directives.
  for (size_t i = 100; i < long_text.size(); i += 100) long_text[i] = '\n';
  st = ValidateCustomConfig(long_text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Eigene HAProxy-Konfiguration ist zu lang (max. 8192 Zeichen)");
}

// Custom lines can neither read files (the secret key, certificate keys) through HAProxy nor
// change the maps and ACL files, nor run code, wherever the word stands in the line.
TEST(ValidateCustomConfig, RefusesFileMapAndCodeForms) {
  // Most of these start with a directive that is allowed, so the refusal has to come from a later
  // word. Words are compared after quotes and escapes are resolved: "\x6c" is the letter l, which
  // turns fi\x6ce into file. Functions are also found inside %[...] and behind a comma, in either
  // case.
  const char* refused[] = {
      "http-request return status 200 file /var/lib/dodi-ve/secret.key",
      "http-request return status 200 lf-file /etc/haproxy/certs/a.pem",
      "http-request return status 200 content-type text/plain FILE /x",
      "http-request deny errorfile /var/lib/dodi-ve/secret.key",
      "acl x src -f /etc/haproxy/zerv-whitelist.acl",
      "http-request set-header X %[src,map(/var/lib/dodi-ve/secret.key)]",
      "http-request set-header X %[hdr(host),map_str(/etc/shadow,x)]",
      "http-request add-acl(/etc/haproxy/zerv-whitelist.acl) %[src]",
      "http-request del-acl(/etc/haproxy/zerv-banned.acl) %[src]",
      "http-request set-map(/etc/haproxy/x.map) %[src] 1",
      "http-request del-map(/etc/haproxy/x.map) %[src]",
      "tcp-request content use-service prometheus-exporter",
      "http-request lua.hello",
      "http-request set-header X %[lua.fn]",
      "option external-check",
      "http-request return status 200 fi\\x6ce /var/lib/dodi-ve/secret.key",
      "http-request return status 200 \"file\" /x",
      "acl x src \"-f\" /etc/haproxy/zerv-whitelist.acl",
      "acl x hdr(host) -i -f /etc/haproxy/hosts.lst",
      "http-request set-var(txn.x) req.hdr(host),map_beg(/etc/passwd)",
      "http-request set-var(txn.x) req.hdr(host),MAP_DOM(/etc/passwd,x)",
      "http-request set-header X %[path,map_reg_int(/etc/x.map,0)]",
      "http-request set-var(txn.x) lua.fetch",
      "http-response lua.after",
      "http-request set-header X %[src,lua.conv]",
  };
  for (const char* line : refused) {
    EXPECT_FALSE(CustomLineAllowed(line)) << line;
    // The line check and the whole-text check must agree, since a line refused by one and let
    // through by the other would make the verdict depend on the caller.
    auto st = ValidateCustomConfig(line);
    ASSERT_FALSE(st) << line;
    // Only the common beginning is compared, because the rest differs with the word that was
    // refused.
    EXPECT_NE(st.error().message.find("Eigene Konfiguration (Zeile 1)"), std::string::npos);
  }
  auto st = ValidateCustomConfig("option httplog\nhttp-request set-header X %[src,map(/a)]");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "Eigene Konfiguration (Zeile 2): \"map\" ist nicht erlaubt — eigene Direktiven dürfen "
            "keine Dateien lesen oder ändern, keine Maps oder ACL-Dateien bearbeiten und keinen "
            "Code ausführen");
  // Words that only begin like those keywords are everyday names and values.
  for (const char* ok :
       {"http-request set-header X-Profile %[src]", "acl files path_beg /files",
        "http-response set-header X-Frame-Options DENY", "acl shop hdr(host) -i maps.example.com",
        "acl mapi_path path_beg /mapi", "http-request deny if mapi_path",
        "acl lua_site hdr(host) -i luana.example.com www.luana.example.com",
        "http-request set-header X-Map-Id %[src] if { path_beg /maps }",
        "http-request set-header X-Lua-Version 5", "acl fi path_beg /filer",
        "http-request redirect location /mapping code 302 if { path /-f }"}) {
    // The match is on whole words: "files" is not "file", "maps.example.com" is not a map call,
    // "luana" lacks the dot of "lua.", and "/-f" is a path that merely contains the option.
    EXPECT_TRUE(CustomLineAllowed(ok)) << ok;
  }
}

TEST(SmallValidators, Table) {
  EXPECT_TRUE(ValidateHostname("*.example.com"));
  EXPECT_TRUE(ValidateHostname("a"));
  // Two dots in a row leave an empty label between them.
  EXPECT_FALSE(ValidateHostname("a..b"));
  EXPECT_FALSE(ValidateHostname("-a.b"));
  // DNS allows at most 63 characters in a label, so 64 is the first length that fails.
  EXPECT_FALSE(ValidateHostname(std::string(64, 'a') + ".b"));
  EXPECT_FALSE(ValidateHostname(""));
  EXPECT_TRUE(ValidateBackendName("srv_1-a"));
  // An underscore may stand inside a backend name, as the line above shows, but not at its start.
  EXPECT_FALSE(ValidateBackendName("_srv"));
  EXPECT_FALSE(ValidateBackendName(std::string(65, 'a')));
  EXPECT_TRUE(ValidateListenAddress("*"));
  EXPECT_TRUE(ValidateListenAddress("2001:db8::1"));
  EXPECT_FALSE(ValidateListenAddress("[2001:db8::1]"));
  // A listener needs an address or "*"; names are accepted for backend servers, not here.
  EXPECT_FALSE(ValidateListenAddress("localhost"));
  EXPECT_TRUE(ValidateServerState("drain"));
  // "up" is a status HAProxy reports, not a state that can be set on a server.
  EXPECT_FALSE(ValidateServerState("up"));
  EXPECT_TRUE(ValidateCertFileName("*.example.com.pem"));
  EXPECT_FALSE(ValidateCertFileName("a b.pem"));
}

TEST(ValidateCIDRs, Table) {
  // Blanks around an entry are ignored, an address without a prefix length is valid, and an empty
  // entry is passed over instead of failing the list.
  EXPECT_TRUE(pki::ValidateCIDRs({"10.0.0.0/8", " 2001:db8::/32 ", "192.168.1.5", ""}));
  auto st = pki::ValidateCIDRs({"10.0.0.0/33"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "ungültige IP/CIDR \"10.0.0.0/33\"");
  st = pki::ValidateCIDRs({" nonsense "});
  ASSERT_FALSE(st);
  // The message quotes the entry without its blanks. A proxy host puts its own "Ungültige IP/CIDR:
  // " in front of this text, as the row "network that is none" shows.
  EXPECT_EQ(st.error().message, "ungültige IP/CIDR \"nonsense\"");
  // A leading zero is refused because it is ambiguous: some parsers read 010 as octal, which is 8,
  // others as 10.
  EXPECT_FALSE(pki::ValidateCIDRs({"010.0.0.1"}));
  EXPECT_FALSE(pki::ValidateCIDRs({"::/129"}));
  // An open range is a valid network at this level; refusing it together with device certificates
  // is a rule of ValidateProxyHost.
  EXPECT_TRUE(pki::ValidateCIDRs({"::/0", "::ffff:10.0.0.1"}));
}

}  // namespace
}  // namespace dodive::haproxy
