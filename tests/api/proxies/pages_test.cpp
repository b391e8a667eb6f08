// The proxy-host handlers against a real store and a recording HAProxy stand-in: audit texts
// and change lists, failures after the host was stored, unknown hosts, and the client address
// hint.
#include <gtest/gtest.h>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/proxies.h"
#include "api/server.h"
#include "fixture.h"
#include "haproxy/manager.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "store/users.h"

#include <nlohmann/json.hpp>

namespace dodive::api::testing {
namespace {

// Calls the proxy-host handlers as plain functions with a hand-built request, a real store and a
// fake HAProxy that records each deploy. SetUp builds the server on the base fixture's database
// and fake, Call runs one handler and hands back its response with the audit entry, and Form and
// OnlyHostID supply the input and the ID for the next call. The server holds only raw pointers to
// the database and the fake, so it has to be stopped before the base fixture is torn down. Store,
// fake and admin are shared by all calls within one test, so deploy counts add up across them.
class ProxyPages : public ApplyTest {
 protected:
  // The base SetUp runs first because the server options take the database pointer from it.
  void SetUp() override {
    ApplyTest::SetUp();
    ASSERT_OK(parseTemplates());
    Server::Options o;
    o.db = db.get();
    o.trustedProxies = {*IPNet::Parse("10.9.0.0/16")};
    srv = Server::New(std::move(o));
    srv->onboardingDone = true;
    srv->SetHAProxy(&fake);
    store::User u;
    u.Username = "admin";
    u.Email = "admin@localhost";
    u.PasswordHash = "x";
    u.Role = "admin";
    ASSERT_OK(store::CreateUser(*db, u));
    admin = std::make_shared<store::User>(u);
  }
  // Stops the server while the database and the fake it points to still exist, and only then lets
  // the base fixture clean up.
  void TearDown() override {
    srv->Stop();
    ApplyTest::TearDown();
  }

  struct Done {
    Response w;
    AuditInfo audit;
  };
  // Runs one handler directly, without routing or middleware, so everything those would put on the
  // request is set by hand here. The path is the same for every handler; the host is chosen
  // through the id parameter alone.
  Done Call(void (*h)(Server&, Request&, Response&), const std::string& method,
            const std::string& form = "", const std::string& id = "") {
    Request r;
    r.method = method;
    r.path = "/proxies";
    r.remoteAddr = "127.0.0.1:5555";
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    r.body.SetMemory(form);
    // An empty id leaves the parameter out altogether, which is what the list, new and create
    // calls need.
    if (!id.empty()) r.params["id"] = id;
    r.ctx.user = admin;
    // A fresh audit entry for each call, so a detail or change list from an earlier call cannot
    // satisfy a later check.
    r.ctx.audit = std::make_shared<AuditInfo>();
    Done d;
    h(*srv, r, d.w);
    d.audit = *r.ctx.audit;
    return d;
  }
  static std::string Form(const std::string& name, int64_t port, const std::string& extra = "") {
    return "name=" + QueryEscape(name) +
           "&hostnames=shop.test&mode=http&is_active=on&listen_port=" + std::to_string(port) +
           "&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=9000" +
           extra;
  }
  // Uses EXPECT because ASSERT works only in functions returning void. With several hosts it still
  // returns the first one's ID, and with none or a failed read 0, but the test is marked failed by
  // then.
  int64_t OnlyHostID() {
    auto hosts = store::ListProxyHosts(*db);
    EXPECT_TRUE(hosts && hosts->size() == 1u);
    return hosts && !hosts->empty() ? hosts->front().ID : 0;
  }

  std::unique_ptr<Server> srv;
  std::shared_ptr<store::User> admin;
};

TEST_F(ProxyPages, UpdateRecordsTheChangedFieldsInOrder) {
  ASSERT_EQ(Call(handleProxyCreate, "POST", Form("Shop", 443)).w.status, 303);
  std::string id = std::to_string(OnlyHostID());

  // Only the HSTS duration: the detail text with an empty change list.
  Done d = Call(handleProxyUpdate, "POST", Form("Shop", 443, "&hsts_enabled=on&hsts_days=30"), id);
  EXPECT_EQ(d.w.headers.Get("Location"), "/proxies?success=updated");
  EXPECT_EQ(d.audit.detail, "Proxy-Host \"Shop\" (#" + id + ") geändert");
  EXPECT_TRUE(d.audit.changes.empty());

  // Sends the same HSTS fields as the update before, so only name and port differ from the stored
  // host and the list holds exactly two entries.
  d = Call(handleProxyUpdate, "POST", Form("Laden", 8443, "&hsts_enabled=on&hsts_days=30"), id);
  ASSERT_EQ(d.audit.changes.size(), 2u);
  EXPECT_EQ(d.audit.changes[0].Field, "Name");
  EXPECT_EQ(d.audit.changes[0].Old, "Shop");
  EXPECT_EQ(d.audit.changes[0].New, "Laden");
  EXPECT_EQ(d.audit.changes[1].Field, "Listen-Port");
  EXPECT_EQ(d.audit.changes[1].New, "8443");
  // One create and two updates make three deploys, so the update that yielded an empty change list
  // was applied as well.
  EXPECT_EQ(fake.deploys.size(), 3u) << "every write applied once";
}

// A change whose apply fails is taken back whole: the record, its servers and its person
// grants are what they were, and the audit row names no change.
TEST_F(ProxyPages, AChangeWhoseApplyFailsIsTakenBack) {
  store::Person p;
  p.DisplayName = "Erika";
  p.Source = "manual";
  // The grant below is built from p.ID, so the person has to be stored first.
  ASSERT_OK(store::CreatePerson(*db, p));
  const std::string grant =
      "&tls_termination=on&device_cert_access=on&person_ids%5B%5D=" + std::to_string(p.ID);
  Done made = Call(handleProxyCreate, "POST", Form("Shop", 443, grant));
  ASSERT_EQ(made.w.status, 303) << made.w.body;
  const int64_t id = OnlyHostID();
  // Reads the host afresh on each call and flattens it to one string, the record as JSON followed
  // by the granted person IDs, so a single comparison covers them all.
  auto snapshot = [&] {
    auto h = store::GetProxyHost(*db, id);
    auto persons = store::ListHostPersonIDs(*db, id);
    EXPECT_TRUE(h && persons);
    // Two checks on purpose: h tells whether the read worked, *h whether the host was found.
    std::string out = h && *h ? nlohmann::json(**h).dump() : "none";
    for (auto pid : persons ? *persons : std::vector<int64_t>{}) out += "," + std::to_string(pid);
    return out;
  };
  const std::string before = snapshot();
  // Set only now, because the create above had to succeed to leave a host worth restoring.
  fake.failWith = "config validation failed: [ALERT] doppeltes Backend";

  struct Case {
    const char* name;
    void (*h)(Server&, Request&, Response&);
    std::string form, id;
    int status;
    std::string text;  // in the body (form) or the Location (redirect)
  } cases[] = {
      {"create", handleProxyCreate, Form("Blog", 8443), "", 200,
       "HAProxy hat die Konfiguration abgelehnt"},
      {"update", handleProxyUpdate, Form("Laden", 8443, "&backend_port%5B%5D=9001"),
       std::to_string(id), 200, "[ALERT] doppeltes Backend"},
      {"toggle", handleProxyToggle, "", std::to_string(id), 303,
       "/proxies?error=Nicht+deaktiviert%3A+HAProxy+hat+die+Konfiguration+abgelehnt"},
      {"delete", handleProxyDelete, "", std::to_string(id), 303,
       "/proxies?error=Proxy+nicht+gel%C3%B6scht%3A+HAProxy"},
  };
  // The cases share one store and run in order, so anything a failed change left behind would also
  // upset the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Done d = Call(c.h, "POST", c.form, c.id);
    EXPECT_EQ(d.w.status, c.status);
    // Create and update answer 200 with the form, so the reason is in the body. Toggle and delete
    // redirect, so it is in the Location, URL-encoded.
    std::string where = c.status == 303 ? d.w.headers.Get("Location") : d.w.body;
    EXPECT_NE(where.find(c.text), std::string::npos) << where.substr(0, 3000);
    EXPECT_TRUE(d.audit.detail.empty());
    EXPECT_TRUE(d.audit.refused) << "a change taken back is no change for the audit";
    // OnlyHostID also expects exactly one host, which catches a "Blog" left over from the failed
    // create. The ID comparison catches a deleted host that came back under a new ID.
    EXPECT_EQ(OnlyHostID(), id);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ProxyPages, TheFormNamesStoredCustomLinesThatAreLeftOut) {
  ASSERT_EQ(Call(handleProxyCreate, "POST", Form("Shop", 443)).w.status, 303);
  int64_t id = OnlyHostID();
  // Baseline: a host without custom lines shows no marker, so the marker found later comes from
  // the line written below.
  std::string edit = Call(handleProxyEdit, "GET", "", std::to_string(id)).w.body;
  EXPECT_EQ(edit.find("data-custom-refused"), std::string::npos);
  // Stored before "$" in double quotes was refused (or restored from such a backup).
  ASSERT_TRUE(
      db->Exec("UPDATE proxy_hosts SET custom_config = ? WHERE id = ?",
               {std::string("option httplog\nhttp-request set-var(txn.a) str(\"$X\")"), id}));
  edit = Call(handleProxyEdit, "GET", "", std::to_string(id)).w.body;
  size_t at = edit.find("data-custom-refused");
  ASSERT_NE(at, std::string::npos) << edit;
  // Cuts the note from the marker to the end of its paragraph, so the checks cannot be met by the
  // same text in the form's input field.
  std::string note = edit.substr(at, edit.find("</p>", at) - at);
  EXPECT_NE(note.find("http-request set-var(txn.a) str(&quot;$X&quot;)"), std::string::npos)
      << note;
  EXPECT_NE(note.find("Zeile 2"), std::string::npos) << note;
  EXPECT_NE(note.find("Umgebungsvariable"), std::string::npos) << note;
  // Searching on from at + 1 finds no second marker: the accepted first line is not reported.
  EXPECT_EQ(edit.find("data-custom-refused", at + 1), std::string::npos);
}

// "Ohne TLS auf einem anderen Port" moves the host to a port the form takes for plain HTTP: not
// the interface's own (8080 here), and beside other active hosts only plain HTTP ones with host
// names, which share a port by name.
TEST_F(ProxyPages, ThePlainWayOffersAPortTheFormTakes) {
  // Unlike the fixture's Form, this leaves activity, mode and host names to the caller, so a case
  // can omit them. The name is not escaped and must be plain text.
  auto form = [](const std::string& name, int64_t port, const std::string& fields) {
    return "name=" + name + "&listen_port=" + std::to_string(port) + fields +
           "&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=9000";
  };
  const std::string on = "&is_active=on&mode=http";
  struct Other {
    const char* what;
    std::string fields;  // the other host on 8081, if any
    int64_t port;        // the port offered then
  } cases[] = {
      {"no other host", "", 8081},
      {"a plain HTTP host with names", on + "&hostnames=n.test", 8081},
      {"a TLS host", on + "&hostnames=n.test&tls_termination=on", 8082},
      {"a TCP host", "&is_active=on&mode=tcp&hostnames=n.test", 8082},
      {"a plain host without names", on, 8082},
      {"an inactive TLS host", "&mode=http&hostnames=n.test&tls_termination=on", 8081},
  };
  // Reads the port out of the page; atoll stops at the closing quote. A missing attribute gives
  // -1, which matches no case.
  auto offered = [&](const std::string& page) -> int64_t {
    const std::string attr = "data-plain-port=\"";
    size_t at = page.find(attr);
    return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + attr.size());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round saves a host named "Klartext", and most also a neighbour, so the table is emptied
    // to keep one case from taking names or ports from the next.
    ASSERT_TRUE(db->Exec("DELETE FROM proxy_hosts"));
    if (!c.fields.empty()) {
      Done other = Call(handleProxyCreate, "POST", form("Nachbar", 8081, c.fields));
      ASSERT_EQ(other.w.status, 303) << other.w.body.substr(0, 300);
    }
    // With a TLS neighbour on 8081 the page has to offer 8082. With a plain, named neighbour there
    // it stays at 8081, since the two can share it.
    int64_t port = offered(Call(handleProxyNew, "GET").w.body);
    EXPECT_EQ(port, c.port);
    // The form takes it: a plain host with names is saved there.
    Done saved = Call(handleProxyCreate, "POST", form("Klartext", port, on + "&hostnames=k.test"));
    EXPECT_EQ(saved.w.status, 303) << saved.w.body.substr(0, 300);
  }
}

TEST_F(ProxyPages, UnknownHosts) {
  // Saving, editing, switching or copying an unknown host answers 404 and stores nothing.
  struct Case {
    const char* name;
    void (*h)(Server&, Request&, Response&);
    const char* method;
    std::string form;
  } cases[] = {
      {"update", handleProxyUpdate, "POST", Form("Shop", 443)},
      {"edit", handleProxyEdit, "GET", ""},
      {"toggle", handleProxyToggle, "POST", ""},
      {"duplicate", handleProxyDuplicate, "POST", ""},
  };
  for (const auto& c : cases) {
    // "42" is a well-formed ID that no host has in the empty store, "x" is no number at all; both
    // have to end in the same 404.
    for (const char* id : {"42", "x"}) {
      SCOPED_TRACE(std::string(c.name) + " " + id);
      Done d = Call(c.h, c.method, c.form, id);
      EXPECT_EQ(d.w.status, 404);
      EXPECT_EQ(d.w.body, "404 page not found\n");
    }
  }
  EXPECT_TRUE(store::ListProxyHosts(*db)->empty());
  EXPECT_TRUE(fake.deploys.empty());
  // Deleting an unknown host is no error: it applies and reports the deletion, without detail.
  Done d = Call(handleProxyDelete, "POST", "", "42");
  EXPECT_EQ(d.w.headers.Get("Location"), "/proxies?success=deleted");
  EXPECT_TRUE(d.audit.detail.empty());
  // The eight refused calls above deployed nothing, so this single deploy belongs to the delete.
  EXPECT_EQ(fake.deploys.size(), 1u);
}

TEST_F(ProxyPages, TheListShowsEachHostsServersAndCertificateAsStoredNow) {
  ASSERT_EQ(Call(handleProxyCreate, "POST", Form("Shop", 443)).w.status, 303);
  int64_t id = OnlyHostID();
  // Requests the page anew each time, so every check sees the store as it is at that moment.
  auto list = [&] { return Call(handleProxyList, "GET").w.body; };
  EXPECT_NE(list().find("data-servers=\"1\""), std::string::npos);
  // A second server and a certificate saved a moment ago show on the next visit.
  ASSERT_OK(store::ReplaceBackends(*db, id,
                                   {{.Name = "a", .Address = "10.0.0.1", .Port = 80},
                                    {.Name = "b", .Address = "10.0.0.2", .Port = 80}}));
  ASSERT_TRUE(db->Exec("INSERT INTO certificates (domain, path) VALUES ('shop.test', '/c/s.pem')"));
  ASSERT_TRUE(db->Exec(
      "UPDATE proxy_hosts SET tls_termination = 1, certificate_path = '/c/s.pem' WHERE id = ?",
      {id}));
  // Its bundle, in the certificate folder under the path's last element.
  const std::string bundle = paths::Get().haproxy_certs_dir + "/s.pem";
  std::filesystem::create_directories(paths::Get().haproxy_certs_dir);
  testutil::WriteFile(bundle, "bundle");
  std::string body = list();
  EXPECT_NE(body.find("data-servers=\"2\""), std::string::npos) << body;
  EXPECT_NE(body.find("2 Server"), std::string::npos);
  EXPECT_NE(body.find("TLS · shop.test"), std::string::npos);
  // The host's shown columns changed a moment ago, its certificate moved and a server gone.
  ASSERT_TRUE(
      db->Exec("UPDATE proxy_hosts SET name = 'Laden', hostnames = '[\"laden.test\"]', "
               "description = 'Neu eröffnet', is_active = 0, listen_port = 8443 WHERE id = ?",
               {id}));
  // The host still names /c/s.pem, which no certificate row has any more, so the label loses its
  // domain and falls back to plain "TLS".
  ASSERT_TRUE(db->Exec("UPDATE certificates SET path = '/c/anders.pem'"));
  ASSERT_OK(store::ReplaceBackends(*db, id, {{.Name = "a", .Address = "10.0.0.1", .Port = 80}}));
  body = list();
  for (std::string want : {"data-active=\"0\"", ">Laden</a>", ">laden.test<", "Neu eröffnet",
                           ":8443<", "data-servers=\"1\"", "1 Server"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
  // "shop.test" was both the host name and the certificate's domain, so its absence shows that
  // neither is left over from the earlier visit.
  for (std::string gone : {"Shop", "shop.test"}) {
    EXPECT_EQ(body.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(body.find(">TLS</span>"), std::string::npos);  // TLS without a known certificate
  // The file s.pem is still in the certificate folder, so the warning must not appear yet,
  // although the certificate row has moved.
  EXPECT_EQ(body.find("kein eigenes Zertifikat"), std::string::npos);
  // Its bundle gone, and none by its host name: HAProxy serves it another site's certificate.
  std::filesystem::remove(bundle);
  EXPECT_NE(list().find(">TLS · kein eigenes Zertifikat</span>"), std::string::npos);
}

TEST_F(ProxyPages, RefusedEditPostsBackToTheSameHost) {
  ASSERT_EQ(Call(handleProxyCreate, "POST", Form("Shop", 443)).w.status, 303);
  std::string id = std::to_string(OnlyHostID());
  // Three kinds of refusal: a network that does not parse, an unknown balancing method, and forced
  // HTTPS on a host whose form does not turn TLS on.
  for (const std::string extra :
       {"&allowed_cidrs=kein-netz", "&balance_algorithm=zufall", "&force_https=on"}) {
    SCOPED_TRACE(extra);
    Done d = Call(handleProxyUpdate, "POST", Form("Shop", 443, extra), id);
    EXPECT_EQ(d.w.status, 200);
    // The form shown again has to keep the host's ID in its action; otherwise sending the
    // corrected form would not update this host.
    EXPECT_NE(d.w.body.find("action=\"/proxies/" + id + "\""), std::string::npos);
    EXPECT_NE(d.w.body.find("id=\"proxy-form-error\""), std::string::npos);
    EXPECT_TRUE(d.audit.refused);
  }
  // Only the create was deployed; the refused edits never reached HAProxy.
  EXPECT_EQ(fake.deploys.size(), 1u);
}

TEST_F(ProxyPages, DuplicatingOntoATakenNameSaysSoInGerman) {
  ASSERT_EQ(Call(handleProxyCreate, "POST", Form("Shop", 443)).w.status, 303);
  std::string id = std::to_string(OnlyHostID());
  // The first copy succeeds and takes the name "Shop (copy)", which the second copy of the same
  // host then collides with.
  ASSERT_EQ(Call(handleProxyDuplicate, "POST", "", id).w.status, 303);
  Done d = Call(handleProxyDuplicate, "POST", "", id);
  EXPECT_EQ(d.w.headers.Get("Location"),
            "/proxies?error=Duplizieren+fehlgeschlagen%3A+Ein+Proxy-Host+mit+dem+Namen+"
            "%22Shop+%28copy%29%22+existiert+bereits");
}

TEST_F(ProxyPages, ClientAddressHintBelievesOnlyTrustedProxies) {
  struct Case {
    std::string peer, xff, want;
  } cases[] = {
      {"203.0.113.7:4000", "198.51.100.1", "203.0.113.7"},
      {"10.9.1.1:4000", "198.51.100.1, 192.0.2.5 , ", "192.0.2.5"},
      {"10.9.1.1:4000", "", "10.9.1.1"},
      {"[2001:db8::1]:4000", "198.51.100.1", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " / " + c.xff);
    Request r;
    r.remoteAddr = c.peer;
    // An empty xff leaves the header out, so that case covers a trusted proxy that sends none.
    if (!c.xff.empty()) r.headers.Set("X-Forwarded-For", c.xff);
    EXPECT_EQ(clientIPHint(*srv, r), c.want);
  }
}

// A reload that was never asked for (no master CLI answers and the pid files name something
// other than HAProxy's master, while HAProxy runs) is told as such, not as a port another
// program holds, nor as HAProxy being down.
TEST(ApplyRefusal, SaysWhetherHAProxyWasAskedToReload) {
  // The first two errors carry kErrNotSignalled and the third does not; this code, not the
  // wording, is what sets the not-asked cases apart.
  const struct {
    Error error;
    bool asked;
  } cases[] = {
      {Error("HAProxy läuft, aber keine Quelle nennt seinen Master-Prozess: die Pid-Datei "
             "/run/haproxy/master.pid nennt den Prozess 42, der /usr/bin/sleep ausführt, nicht "
             "HAProxy; es wurde kein Signal gesendet",
             haproxy::kErrNotSignalled),
       false},
      {Error("haproxy reload: der Master-Socket "
             "/run/haproxy-master.sock antwortet nicht als HAProxys Master (\"HTTP/1.1 400 Bad "
             "Request\"); keine der Pid-Dateien /run/haproxy/master.pid nennt einen laufenden "
             "Master-Prozess; es wurde kein Signal gesendet",
             haproxy::kErrNotSignalled),
       false},
      {Error("haproxy reload: HAProxy konnte die neue Konfiguration nicht laden und behielt "
             "seinen bisherigen Worker (PID 7)"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    std::string text = applyRefusalText(c.error);
    // "belegt" (port in use) may appear only when HAProxy was asked to reload; the next two
    // phrases only when it was not. Comparing each search with the flag checks presence and
    // absence in one go.
    EXPECT_EQ(text.find("belegt") != std::string::npos, c.asked) << text;
    EXPECT_EQ(text.find("daher wurde kein Signal gesendet") != std::string::npos, !c.asked) << text;
    EXPECT_EQ(
        text.find("HAProxy läuft mit der bisherigen Konfiguration weiter") != std::string::npos,
        !c.asked)
        << text;
    EXPECT_NE(text.find("nicht gespeichert"), std::string::npos) << text;
    // Two of the messages begin with "haproxy reload:", so the text shown to the user has to drop
    // that prefix rather than pass the error through.
    for (const char* english : {"haproxy reload:", "pid file", "signal sent", "previous"})
      EXPECT_EQ(text.find(english), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dodive::api::testing
