// Device certificates end to end: a signed-in administrator drives the real web object over
// HTTP, the device CA issues, and a real HAProxy on loopback (private network namespace) admits
// the downloaded identity until it is paused or revoked. Real `openssl` and Python's plistlib
// read every file the endpoints hand out.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../alert/smtp_peer.h"
#include "alert/mail.h"
#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/loopback.h"
#include "api/server.h"
#include "auth/auth.h"
#include "clock/clock.h"
#include "deviceca/ca.h"
#include "exec/exec.h"
#include "http/listener.h"
#include "secret/box.h"
#include "store/device_certs.h"
#include "store/enrollments.h"
#include "store/persons.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/live_web.h"
#include "testutil/portal.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;
using nlohmann::json;

// Runs one external program to its end and returns its output. If it cannot be run at all, the
// EXPECT records that without stopping the test, and the returned exit_code of -1 makes a caller's
// check for 0 fail as well. Assertions that abort need a function returning void, so the
// value-returning helpers here use EXPECT.
exec::Output Cmd(std::vector<std::string> argv, std::string in = {}) {
  exec::Options o;
  o.stdin_data = std::move(in);
  auto r = exec::Run(argv, o);
  EXPECT_TRUE(r) << argv[0];
  return r ? *r : exec::Output{.exit_code = -1};
}

// Gives the permission bits alone. The struct starts zeroed, so a path that stat cannot reach
// yields 0, which matches none of the modes the tests ask for.
int Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // st_mode also holds the file type and the set-id bits; the mask leaves for example 0700 for a
  // directory that is private to its owner.
  return st.st_mode & 0777;
}

// Fixture for the administrator's side: it seeds the portal host and persons straight into the
// store, acts through the HTTP endpoints, and then asks HAProxy, the store and the audit log what
// came of it.
class DevicesHAProxy : public testutil::LiveWebTest {
 protected:
  // Sealed values as in production (the box of "secret.key").
  void BeforeWeb() override { SealWith(9); }

  // Counts the rows with revoked devices included, so a test can tell that a refused request
  // stored nothing. A failed read gives -1, which no real list can have.
  int64_t DeviceCount() {
    auto l = store::ListDeviceCerts(*db);
    return l ? static_cast<int64_t>(l->size()) : -1;
  }
  // Number of audit rows so far; taken before and after a request it shows whether a row was
  // written, which LastAudit alone cannot tell when two texts are equal. A failed query gives -1.
  int64_t AuditCount() {
    auto row = db->QueryRow("SELECT COUNT(*) FROM activity_log", {});
    return row && *row ? (*row)->Int(0) : -1;
  }

  // The portal host: TLS on 127.0.0.1:8443 with device-certificate access, one backend.
  int64_t AddPortal() {
    // The name and port 8443 must agree with the URL and the --resolve entry in Through and with
    // the s_client call in PortalCANames. Port 9101 is the backend's; tests that expect a 200
    // through the proxy start a TinyBackend there first.
    return testutil::AddDeviceCertHost(*db, tmp, "portal.test", 8443, 9101, "Portal");
  }
  // Creates a person who is granted exactly one host. An empty mail is allowed, and some tests use
  // it to see which address is taken instead.
  int64_t AddPerson(const std::string& name, const std::string& mail, int64_t host) {
    store::Person p;
    p.DisplayName = name;
    p.Mail = mail;
    // CreatePerson fills in p.ID, so the grant below has to come after it.
    EXPECT_TRUE(store::CreatePerson(*db, p));
    EXPECT_TRUE(store::SetPersonHosts(*db, p.ID, {host}));
    return p.ID;
  }
  // curl through HAProxy with the identity; the status code.
  int Through(const std::string& cert, const std::string& key) {
    // --resolve points the name at loopback without DNS while SNI and the Host header still say
    // portal.test. The host's own certificate serves as the trust anchor. The body is thrown away,
    // so standard output holds nothing but the status code.
    std::vector<std::string> argv = {"curl",      "-s",
                                     "-o",        "/dev/null",
                                     "-w",        "%{http_code}",
                                     "-m",        "5",
                                     "--resolve", "portal.test:8443:127.0.0.1",
                                     "--cacert",  tmp / "portal.test.crt"};
    // The certificate alone decides whether an identity is offered, so a caller passes both paths
    // or leaves both empty.
    if (!cert.empty()) argv.insert(argv.end(), {"--cert", cert, "--key", key});
    argv.push_back("https://portal.test:8443/");
    auto r = Cmd(argv);
    // When no HTTP answer arrives, curl prints 000, which becomes 0. A refused connection or a
    // failed handshake therefore stays distinct from a 403 that HAProxy answered.
    return std::atoi(r.out.c_str());
  }
  // Repeats the request until the wanted status shows up, because HAProxy may follow a change
  // later than the endpoint answers. After 300 tries, with 30 seconds of pauses between them, it
  // returns the last status seen, so the caller's EXPECT shows what HAProxy really said.
  int ThroughOnceItIs(const std::string& cert, const std::string& key, int want) {
    int got = 0;
    for (int i = 0; i < 300 && (got = Through(cert, key)) != want; ++i)
      std::this_thread::sleep_for(100ms);
    return got;
  }
};

TEST_F(DevicesHAProxy, IssuedDeviceIsAdmittedUntilPausedOrRevoked) {
  // Has to listen before the first request through the proxy; without a backend an admitted device
  // would not get its 200.
  TinyBackend backend(9101, "hello portal");
  ASSERT_TRUE(backend.ok());
  int64_t portal = AddPortal();
  int64_t erika = AddPerson("Erika Muster", "erika@example.org", portal);

  // The blanks around the label are deliberate: the audit text and the file name further down show
  // it trimmed.
  Reply issued = Admin(
      "POST", "/api/devices",
      {{"label", " Erika Laptop "}, {"platform", "windows"}, {"days", 30}, {"person_id", erika}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  json view = json::parse(issued.body);
  // Sixteen characters from an alphabet that leaves out I, O, l, 0 and 1, which are easily
  // confused when the password is typed from the screen.
  EXPECT_TRUE(
      std::regex_match(view["password"].get<std::string>(),
                       std::regex("[ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz2-9]{16}")))
      << view["password"];
  EXPECT_EQ(view["kind"], "p12");
  EXPECT_EQ(view["signed"], false);
  // No SMTP sender has been saved in this test, so mail cannot be offered yet, although the
  // person's address is already proposed as the recipient.
  EXPECT_EQ(view["mail_ready"], false);
  EXPECT_EQ(view["mail_to"], "erika@example.org");
  // The token is 43 characters of the URL-safe base64 alphabet, the length that 32 bytes take
  // without padding: 256 bits at 6 bits a character, rounded up.
  EXPECT_TRUE(std::regex_match(view["url"].get<std::string>(),
                               std::regex("http://127\\.0\\.0\\.1:\\d+/enroll/[A-Za-z0-9_-]{43}")));
  EXPECT_TRUE(view["qr"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(LastAudit(),
            "Gerätezertifikat \"Erika Laptop\" für \"Erika Muster\" ausgestellt (30 Tage)");
  int64_t id = view["id"];

  // The CA's files and modes.
  std::string ca_dir = paths::Get().device_ca_dir;
  // The directory and the private key belong to the owner alone, while the CA certificate may be
  // read by others.
  EXPECT_EQ(Mode(ca_dir), 0700);
  EXPECT_EQ(Mode(ca_dir + "/ca.pem"), 0644);
  EXPECT_EQ(Mode(ca_dir + "/ca.key"), 0600);

  // The manual download is the PKCS#12 file with the old algorithms and the password.
  Reply dl = Admin("GET", "/api/devices/" + std::to_string(id) + "/download");
  ASSERT_EQ(dl.status, 200) << dl.body;
  // The blank in the label becomes an underscore in the file name, so "Erika Laptop" gives
  // Erika_Laptop.p12.
  EXPECT_EQ(dl.Header("Content-Disposition"), "attachment; filename=\"Erika_Laptop.p12\"");
  EXPECT_EQ(dl.Header("Cache-Control"), "no-store, private");
  EXPECT_EQ(LastAudit(), "Einrichtungspaket für \"Erika Laptop\" manuell heruntergeladen");
  testutil::WriteFile(tmp / "d.p12", dl.body);
  std::string pass = "pass:" + view["password"].get<std::string>();
  // With -info openssl describes the container on standard error, which is why the algorithm
  // checks below search info.err. The command also proves the password, since a wrong one fails
  // the integrity check and gives a non-zero exit code.
  auto info = Cmd({"openssl", "pkcs12", "-info", "-in", tmp / "d.p12", "-passin", pass, "-nodes",
                   "-out", tmp / "all.pem"});
  ASSERT_EQ(info.exit_code, 0) << info.Combined();
  EXPECT_NE(info.err.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos)
      << info.err;
  EXPECT_NE(info.err.find("MAC: sha1"), std::string::npos) << info.err;
  // The container is split into a certificate file and an unencrypted key file, because Through
  // hands curl the two separately.
  ASSERT_EQ(Cmd({"openssl", "pkcs12", "-in", tmp / "d.p12", "-passin", pass, "-clcerts", "-nokeys",
                 "-out", tmp / "dev.crt"})
                .exit_code,
            0);
  ASSERT_EQ(Cmd({"openssl", "pkcs12", "-in", tmp / "d.p12", "-passin", pass, "-nocerts", "-nodes",
                 "-out", tmp / "dev.key"})
                .exit_code,
            0);
  // With -purpose sslclient the check also fails for a certificate that chains to the CA but may
  // not be used by a TLS client.
  auto verify = Cmd({"openssl", "verify", "-purpose", "sslclient", "-CAfile", ca_dir + "/ca.pem",
                     tmp / "dev.crt"});
  EXPECT_EQ(verify.exit_code, 0) << verify.Combined();
  auto serial = Cmd({"openssl", "x509", "-in", tmp / "dev.crt", "-noout", "-serial"});
  std::smatch sm;
  // The serial has 32 hex digits, 16 bytes, and starts with 4 to 7, so its top two bits are 01.
  // The clear first bit keeps the number positive in DER without an extra byte, and the set second
  // bit keeps the printed length constant.
  ASSERT_TRUE(std::regex_search(serial.out, sm, std::regex("serial=([4-7][0-9A-F]{31})\n")))
      << serial.out;
  // Kept in openssl's own spelling so that it can be searched for in the text of the revocation
  // list below.
  std::string hex = sm[1];

  // HAProxy admits the identity, and follows pause, resume and revocation.
  std::string crt = tmp / "dev.crt", key = tmp / "dev.key";
  EXPECT_EQ(ThroughOnceItIs(crt, key, 200), 200) << peer_->Log();
  // Without a certificate the handshake still succeeds and HAProxy answers 403; a refusal inside
  // TLS would have given 0 here.
  EXPECT_EQ(Through("", ""), 403);
  std::string dev = "/api/devices/" + std::to_string(id);
  ASSERT_EQ(Admin("POST", dev + "/pause").status, 200);
  // The endpoint's 200 says that the pause is stored, not that HAProxy acts on it yet, so each
  // change of state is polled for.
  EXPECT_EQ(ThroughOnceItIs(crt, key, 403), 403);
  ASSERT_EQ(Admin("POST", dev + "/resume").status, 200);
  EXPECT_EQ(ThroughOnceItIs(crt, key, 200), 200);
  Reply revoked = Admin("POST", dev + "/revoke");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(LastAudit(), "Gerätezertifikat \"Erika Laptop\" gesperrt");
  EXPECT_EQ(ThroughOnceItIs(crt, key, 403), 403);
  auto crl = Cmd({"openssl", "crl", "-in", paths::Get().device_ca_crl, "-noout", "-text"});
  EXPECT_NE(crl.out.find("Serial Number: " + hex), std::string::npos) << crl.out;
  // The same verification that passed above, now with the revocation list consulted. It must fail
  // for the one reason checked below, which also shows that openssl accepts the list as this CA's.
  auto crl_check = Cmd({"openssl", "verify", "-crl_check", "-CAfile", ca_dir + "/ca.pem",
                        "-CRLfile", paths::Get().device_ca_crl, crt});
  EXPECT_NE(crl_check.exit_code, 0);
  EXPECT_NE(crl_check.Combined().find("certificate revoked"), std::string::npos);
  // Revocation is final: a later pause is a conflict and leads to a new certificate instead of
  // changing the state.
  Reply pause = Admin("POST", dev + "/pause");
  EXPECT_EQ(pause.status, 409);
  EXPECT_EQ(pause.body,
            "Dieses Zertifikat ist gesperrt — das lässt sich nicht fortsetzen. Für das Gerät ein "
            "neues ausstellen.\n");
}

TEST_F(DevicesHAProxy, AppleProfilesAreSignedWithTheLinkHostsCertificate) {
  int64_t portal = AddPortal();
  int64_t erika = AddPerson("Erika Muster", "", portal);
  // Quotes, an ampersand and angle brackets must be escaped in the profile's XML, and the control
  // byte \x01 may not occur in XML 1.0 at all.
  std::string label = "Erika \"iPhone\" & <Co> 'x' \x01";
  // No days are given, so the certificate has no time limit, which the audit text calls
  // unbegrenzt. The forwarded protocol is a list, and its first entry, https, decides the scheme
  // of the link, while the Host header gives its name and port.
  Reply issued = Admin("POST", "/api/devices",
                       {{"label", label},
                        {"platform", "ios"},
                        {"person_id", erika},
                        {"eas_host", "mail.example.org"},
                        {"eas_email", "erika@example.org"}},
                       {"Host: portal.test:8443", "X-Forwarded-Proto: https, http"});
  ASSERT_EQ(issued.status, 200) << issued.body;
  json view = json::parse(issued.body);
  EXPECT_EQ(view["kind"], "mobileconfig");
  EXPECT_EQ(view["signed"], true);
  EXPECT_EQ(view["mail_account"], true);
  // The person has no stored address here, so the proposed recipient is the mail account's address
  // from the request.
  EXPECT_EQ(view["mail_to"], "erika@example.org");
  EXPECT_TRUE(view["url"].get<std::string>().starts_with("https://portal.test:8443/enroll/"));
  EXPECT_TRUE(LastAudit().ends_with("(unbegrenzt)")) << LastAudit();

  Reply dl =
      Admin("GET", "/api/devices/" + std::to_string(view["id"].get<int64_t>()) + "/download");
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.Header("Content-Type"), "application/x-apple-aspen-config");
  EXPECT_TRUE(dl.Header("Content-Disposition").ends_with(".mobileconfig\""));
  testutil::WriteFile(tmp / "p.der", dl.body);
  // -noverify skips the check of the signer's chain but still verifies the signature over the
  // content. The signer's certificate is written out so that the next check can tell whose it is.
  auto smime = Cmd({"openssl", "smime", "-verify", "-inform", "der", "-noverify", "-in",
                    tmp / "p.der", "-out", tmp / "p.plist", "-signer", tmp / "signer.pem"});
  ASSERT_EQ(smime.exit_code, 0) << smime.Combined();
  // The portal's own certificate signed the profile. The comparison is with openssl's printed
  // text, including its blanks around the equals sign.
  EXPECT_EQ(Cmd({"openssl", "x509", "-in", tmp / "signer.pem", "-noout", "-subject"}).out,
            "subject=CN = portal.test\n");
  // plistlib parses it; the PKCS#12 inside opens with the profile's own password.
  auto py = Cmd({"/usr/bin/python3", "-c",
                 "import plistlib,sys\n"
                 "p=plistlib.load(open(sys.argv[1],'rb'))\n"
                 "print(p['PayloadDisplayName'])\n"
                 "print(len(p['PayloadContent']))\n"
                 "i=p['PayloadContent'][0]\n"
                 "open(sys.argv[2],'wb').write(i['PayloadContent'])\n"
                 "print(i['Password'])\n",
                 tmp / "p.plist", tmp / "inner.p12"});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // The script prints name, count and password on a line each, so the order of reading must match
  // its print calls.
  std::istringstream lines(py.out);
  std::string name, count, password;
  std::getline(lines, name);
  std::getline(lines, count);
  std::getline(lines, password);
  // The markup characters come back unharmed and the control byte is gone, while the blank that
  // stood before it remains.
  EXPECT_EQ(name, "Erika \"iPhone\" & <Co> 'x' ");
  // Two payloads: the PKCS#12, which the script took from index 0, and one more for the mail
  // account that the request described.
  EXPECT_EQ(count, "2");
  EXPECT_EQ(password, view["password"]);
  EXPECT_EQ(Cmd({"openssl", "pkcs12", "-in", tmp / "inner.p12", "-passin", "pass:" + password,
                 "-nokeys", "-out", tmp / "inner.pem"})
                .exit_code,
            0);

  // A Mac with the identity preference gets three payloads; no bundle for the host: unsigned.
  ASSERT_OK(store::SetSetting(*db, "macos_identity_pref", "1"));
  // other.test has no certificate to sign with. Issuing does not fail for that; the profile is
  // delivered unsigned and the answer says so.
  Reply mac = Admin("POST", "/api/devices",
                    {{"label", "Erika Mac"},
                     {"platform", "macos"},
                     {"person_id", erika},
                     {"eas_host", "mail.example.org"},
                     {"eas_email", "erika@example.org"}},
                    {"Host: other.test"});
  ASSERT_EQ(mac.status, 200) << mac.body;
  EXPECT_EQ(json::parse(mac.body)["signed"], false);
  Reply macdl =
      Admin("GET", "/api/devices/" + std::to_string(json::parse(mac.body)["id"].get<int64_t>()) +
                       "/download");
  // An unsigned profile is the plain property list, so plistlib reads it directly with no openssl
  // step before it.
  testutil::WriteFile(tmp / "mac.plist", macdl.body);
  auto n = Cmd(
      {"/usr/bin/python3", "-c",
       "import plistlib,sys\nprint(len(plistlib.load(open(sys.argv[1],'rb'))['PayloadContent']))",
       tmp / "mac.plist"});
  EXPECT_EQ(n.out, "3\n") << n.err;
}

TEST_F(DevicesHAProxy, ReissueReshowViewersAndBadInput) {
  int64_t portal = AddPortal();
  int64_t erika = AddPerson("Erika Muster", "erika@example.org", portal);
  // 5000 days is more than a device certificate may run. The request is accepted all the same and
  // the term cut to 1095 days, as the audit text below shows.
  Reply issued = Admin("POST", "/api/devices",
                       {{"label", "Erika Laptop"},
                        {"platform", "android"},
                        {"days", 5000},
                        {"person_id", erika},
                        {"eas_email", "e@example.org"}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  json first = json::parse(issued.body);
  std::string dev = "/api/devices/" + std::to_string(first["id"].get<int64_t>());
  EXPECT_EQ(LastAudit(),
            "Gerätezertifikat \"Erika Laptop\" für \"Erika Muster\" ausgestellt (1095 Tage)");

  // Shown again: the same link and password with a fresh expiry.
  Reply again = Admin("POST", dev + "/package");
  ASSERT_EQ(again.status, 200) << again.body;
  json shown = json::parse(again.body);
  EXPECT_EQ(shown["url"], first["url"]);
  EXPECT_EQ(shown["password"], first["password"]);
  // The text ends with the new expiry time, which varies from run to run, so only its beginning is
  // compared.
  EXPECT_TRUE(
      LastAudit().starts_with("Einrichtung für \"Erika Laptop\" erneut angezeigt (gültig bis "))
      << LastAudit();

  // Bound to a device: refused; claimed: the key is gone.
  std::string token = first["url"].get<std::string>();
  // The token is whatever follows the last slash of the link.
  token = token.substr(token.rfind('/') + 1);
  // Binding and, further down, claiming are done directly in the store, which puts the package in
  // each state without a browser. The dereferenced result must be true, meaning that the call
  // really changed the state.
  ASSERT_TRUE(*store::BindDeviceEnrollment(*db, token, "secret", "ua", "127.0.0.9"));
  Reply bound = Admin("POST", dev + "/package");
  EXPECT_EQ(bound.status, 409);
  EXPECT_TRUE(bound.body.starts_with("Dieses Paket gehört bereits einem Gerät")) << bound.body;
  ASSERT_TRUE(*store::ClaimDeviceEnrollment(*db, token));
  Reply claimed = Admin("POST", dev + "/package");
  EXPECT_EQ(claimed.status, 409);
  EXPECT_TRUE(claimed.body.starts_with("Dieses Gerät hat seine Einrichtung bereits abgeholt"));
  // Once the package is claimed, the administrator's download has nothing left to hand out either.
  Reply none = Admin("GET", dev + "/download");
  EXPECT_EQ(none.status, 409);

  // Re-issue: a new device beside the revoked old one, with the old grants.
  Reply re = Admin("POST", dev + "/enrollment");
  // A claimed package does not stand in the way of a re-issue: the old device is revoked and a new
  // one with its own id and link takes its place.
  ASSERT_EQ(re.status, 200) << re.body;
  json second = json::parse(re.body);
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_NE(second["url"], first["url"]);
  EXPECT_EQ(LastAudit(), "Gerätezertifikat \"Erika Laptop\" neu ausgestellt, altes gesperrt");
  auto old = store::GetDeviceCert(*db, first["id"]);
  ASSERT_TRUE(old && *old);
  EXPECT_TRUE((*old)->Revoked());
  auto fresh = store::GetDeviceCert(*db, second["id"]);
  ASSERT_TRUE(fresh && *fresh);
  // The request named no hosts, so the one grant found here was carried over.
  EXPECT_EQ((*fresh)->HostIDs, std::vector<int64_t>{portal});

  // Viewers read without the mail fields and change nothing.
  Reply list = Call(web_.viewer, "GET", "/api/devices");
  ASSERT_EQ(list.status, 200);
  json devices = json::parse(list.body)["devices"];
  ASSERT_EQ(devices.size(), 2u);
  // The viewer finds the mail address blank, while the administrator's list below shows it for the
  // same device. The new device comes first in the list and the revoked one second.
  EXPECT_EQ(devices[0]["eas_email"], "");
  EXPECT_EQ(devices[0]["status"], "pending");
  EXPECT_EQ(devices[1]["status"], "revoked");
  EXPECT_EQ(json::parse(Admin("GET", "/api/devices").body)["devices"][0]["eas_email"],
            "e@example.org");
  std::string fresh_dev = "/api/devices/" + std::to_string(second["id"].get<int64_t>());
  // The download is a GET but hands out a private key, so viewers are refused it like the two
  // writes. The last path is spelled as std::string because the entries of a braced list must all
  // have the same type.
  for (auto [method, path] :
       {std::pair{"GET", fresh_dev + "/download"}, std::pair{"POST", fresh_dev + "/revoke"},
        std::pair{"POST", std::string("/api/devices")}}) {
    Reply v = Call(web_.viewer, method, path, "{}");
    EXPECT_EQ(v.status, 403) << method << " " << path;
    EXPECT_EQ(v.body, "Forbidden: viewers cannot modify configuration\n");
  }

  // Bad input answers 400 and stores nothing.
  int64_t before = DeviceCount();
  // Each row is refused with its own text. The 70000 character label fails as a malformed request,
  // not as a label error. One unknown host, 4242, refuses the whole request although the portal
  // beside it exists, and "1x" shows that an id must be a number to its end.
  struct Bad {
    std::string method, path, body, want;
  } bad[] = {
      {"POST", "/api/devices", "{not json", "Ungültige Anfrage\n"},
      {"POST", "/api/devices", "[1,2]", "Ungültige Anfrage\n"},
      {"POST", "/api/devices", R"({"label": 5})", "Ungültige Anfrage\n"},
      {"POST", "/api/devices", "{\"label\":\"" + std::string(70000, 'x') + "\"}",
       "Ungültige Anfrage\n"},
      {"POST", "/api/devices", R"({"label":"  ","person_id":1})",
       "Bitte eine Bezeichnung angeben — sie steht später im Zertifikat und im Log\n"},
      {"POST", "/api/devices", R"({"label":"x"})",
       "Zu welcher Person gehört das Gerät? Ohne Besitzer hat es keinen Zugang\n"},
      {"POST", "/api/devices",
       R"({"label":"x","person_id":)" + std::to_string(erika) + R"(,"host_ids":[)" +
           std::to_string(portal) + ",4242]}",
       "Unbekannter Proxy-Host: 4242\n"},
      {"POST", "/api/devices/abc/revoke", "", "Ungültige ID\n"},
      {"PUT", "/api/devices/1x", "{}", "Ungültige ID\n"},
      {"POST", "/api/devices/external", R"({"enabled":"yes"})", "Ungültige Anfrage\n"},
  };
  for (const auto& b : bad) {
    Reply r = Call(web_.admin, b.method, b.path, b.body);
    EXPECT_EQ(r.status, 400) << b.path << " " << b.body.substr(0, 40);
    EXPECT_EQ(r.body, b.want) << b.body.substr(0, 40);
  }
  // Compared once after the loop, so a row of the table that stored a device in spite of its 400
  // would show up here.
  EXPECT_EQ(DeviceCount(), before);
  // 999 is a well-formed id that no device has, which gets a different answer from the malformed
  // ids in the table.
  EXPECT_EQ(Admin("POST", "/api/devices/999/revoke").body, "Gerät nicht gefunden\n");
}

// A double click (or five) on "Neu ausstellen": the old device's state is checked where the
// new one is stored, so exactly one re-issue makes a live device; the others, and a later
// one from a stale page, are refused with the reason and store nothing.
TEST_F(DevicesHAProxy, ConcurrentReissuesMakeOneLiveDevice) {
  int64_t portal = AddPortal();
  int64_t erika = AddPerson("Erika Muster", "erika@example.org", portal);
  Reply issued = Admin("POST", "/api/devices",
                       {{"label", "Erika Tablet"}, {"platform", "android"}, {"person_id", erika}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  std::string dev = "/api/devices/" + std::to_string(json::parse(issued.body)["id"].get<int64_t>());
  const std::string refusal =
      "Dieses Gerät ist bereits gesperrt — es wurde inzwischen neu ausgestellt oder gesperrt. "
      "Bitte die Ansicht neu laden.\n";

  constexpr int kClicks = 5;
  // Sized before the threads start: each one assigns to its own element, and the vector is not
  // reallocated under them.
  std::vector<Reply> replies(kClicks);
  std::vector<std::thread> clicks;
  for (int i = 0; i < kClicks; ++i)
    clicks.emplace_back([&, i] { replies[i] = Admin("POST", dev + "/enrollment"); });
  // The replies may be read only after all threads have been joined.
  for (auto& t : clicks) t.join();
  int ok = 0, refused = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      // An answer other than 200 has to be exactly this conflict; a server error under contention
      // would fail here instead of counting as a refusal.
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(r.body, refusal);
      ++refused;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, kClicks - 1);
  // The stale page's click comes later: refused as well.
  Reply stale = Admin("POST", dev + "/enrollment");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, refusal);

  auto devices = store::ListDeviceCerts(*db);
  ASSERT_TRUE(devices);
  int live = 0, revoked = 0;
  for (const auto& d : *devices) {
    EXPECT_EQ(d.Label, "Erika Tablet");
    (d.Revoked() ? revoked : live)++;
    // Every live device has its package; the revoked one has none left.
    auto pkg = store::LatestDeviceEnrollment(*db, d.ID, true);
    // The outer result says that the query worked, the inner optional whether a package exists.
    // The two are checked apart so that a failed read does not pass for "no package".
    ASSERT_TRUE(pkg);
    EXPECT_EQ(pkg->has_value(), !d.Revoked()) << d.ID;
  }
  // One live and one revoked row make two in all: the original and a single replacement. Had a
  // refused click stored a device, one of the two numbers would be higher.
  EXPECT_EQ(live, 1);
  EXPECT_EQ(revoked, 1);
}

// What the TLS handshake of the portal names as acceptable client-certificate issuers.
std::string PortalCANames() {
  // The limit keeps a handshake that hangs from holding up the loop that calls this repeatedly.
  exec::Options o;
  o.timeout = std::chrono::seconds(10);
  auto r = exec::Run(
      {"openssl", "s_client", "-connect", "127.0.0.1:8443", "-servername", "portal.test"}, o);
  // An empty string stands for no usable answer, be it that openssl did not run or that its output
  // has neither of the phrases sought. "none" is kept for a handshake that did take place and
  // named nobody.
  if (!r) return "";
  std::string out = r->Combined();
  if (out.find("No client certificate CA names sent") != std::string::npos) return "none";
  auto at = out.find("Acceptable client certificate CA names\n");
  if (at == std::string::npos) return "";
  at += std::strlen("Acceptable client certificate CA names\n");
  // Returns the first line after the heading, which is one issuer's name. Without a further line
  // feed it takes the rest of the text.
  return out.substr(at, out.find('\n', at) - at);
}

TEST_F(DevicesHAProxy, PersonsSettingsSwitchesAndNeverUsedDevices) {
  TinyBackend backend(9101, "hello portal");
  ASSERT_TRUE(backend.ok());
  int64_t portal = AddPortal();
  int64_t erika = AddPerson("Erika Muster", "erika@example.org", portal);

  // Three devices made 50 days ago (the list and prune below).
  std::vector<int64_t> ids;
  for (const char* label : {"Alt 1", "Alt 2", "Benutzt"}) {
    Reply d = Admin("POST", "/api/devices", {{"label", label}, {"person_id", erika}});
    ASSERT_EQ(d.status, 200) << d.body;
    ids.push_back(json::parse(d.body)["id"].get<int64_t>());
    // The creation time is set back in the database, because the endpoint stamps a new device with
    // the present. At 50 days all three are older than both limits used below, 45 and 30.
    ASSERT_TRUE(db->Exec("UPDATE device_certs SET created_at = ? WHERE id = ?",
                         {clock::Now() - std::chrono::hours(24 * 50), ids.back()}));
  }

  // Browser access: HAProxy names the device CA in the handshake, or nobody.
  auto named = [&](bool want) {
    // Polls until the handshake agrees with the switch, at most 100 times. An empty reading never
    // ends the loop, since it says nothing about the switch. The last reading is returned even if
    // it is the wrong one, so the failing EXPECT can show it.
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = PortalCANames();
      if (!got.empty() && (got != "none") == want) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  };
  EXPECT_NE(named(true), "none") << "named by default";
  Reply r = Admin("POST", "/api/devices/ca-names", {{"enabled", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"ca_names", false}}));
  EXPECT_EQ(LastAudit(), "Browser-Zugriff auf geschützte Hosts deaktiviert");
  EXPECT_EQ(named(false), "none");
  ASSERT_EQ(Admin("POST", "/api/devices/ca-names", {{"enabled", true}}).status, 200);
  EXPECT_EQ(LastAudit(),
            "Browser-Zugriff auf geschützte Hosts aktiviert (Aussteller wird genannt)");
  std::string issuer = named(true);
  EXPECT_NE(issuer, "none");
  // An empty string would mean that the handshake could not be read, which differs from "none", so
  // both are ruled out.
  EXPECT_NE(issuer, "");

  r = Admin("POST", "/api/devices/external", {{"enabled", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"external", true}}));
  EXPECT_EQ(*store::GetSetting(*db, "device_enroll_external"), "1");
  ASSERT_EQ(Admin("POST", "/api/devices/external", {{"enabled", false}}).status, 200);
  EXPECT_EQ(LastAudit(), "Geräte-Einrichtung wieder auf internes Netz beschränkt");
  EXPECT_EQ(*store::GetSetting(*db, "device_enroll_external"), "");
  // The page carries both switches as stored.
  Reply page = web_.GetAs(web_.viewer, "/personen/einstellungen");
  ASSERT_EQ(page.status, 200);
  // This matches the last calls above: external set-up was switched off again and the naming of
  // the CA on again.
  EXPECT_NE(page.body.find("data-external=\"\" data-ca-names=\"1\""), std::string::npos);

  // Rotting age and link validity: the bounds, what is stored and what is read back.
  struct Setting {
    // The rows probe both sides of each bound: -1 and 3651 against 0 to 3650 days, 0 and 721
    // against 1 to 720 hours. The number in quotes is a malformed request, not one out of range.
    std::string path;
    json body;
    int status;
    std::string answer;
  } settings[] = {
      {"/api/devices/rot", {{"days", 3651}}, 400, "Bitte 0 (aus) bis 3650 Tage angeben\n"},
      {"/api/devices/rot", {{"days", -1}}, 400, "Bitte 0 (aus) bis 3650 Tage angeben\n"},
      {"/api/devices/rot", {{"days", "30"}}, 400, "Ungültige Anfrage\n"},
      {"/api/devices/rot", {{"days", 0}}, 200, "{\"days\":0}\n"},
      {"/api/devices/rot", {{"days", 45}}, 200, "{\"days\":45}\n"},
      {"/api/devices/enroll-ttl", {{"hours", 0}}, 400, "Bitte 1 bis 720 Stunden angeben\n"},
      {"/api/devices/enroll-ttl", {{"hours", 721}}, 400, "Bitte 1 bis 720 Stunden angeben\n"},
      {"/api/devices/enroll-ttl", {{"hours", 48}}, 200, "{\"configured\":48,\"hours\":48}\n"},
  };
  // The order of the rows matters. The last accepted rotting age, 45, stays in force for the list
  // of unused devices below, and the last row has to succeed for the audit check after the loop.
  for (const auto& c : settings) {
    r = Admin("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
  }
  EXPECT_EQ(LastAudit(), "Gültigkeit des Einrichtungslinks auf 48 Stunden gesetzt");
  EXPECT_EQ(Admin("GET", "/api/devices/rot").body, "{\"days\":45}\n");
  // Writes 900 hours past the endpoint, which would refuse it. When read back, the hours in force
  // are cut to the maximum of 720, and the answer gives 72 as the configured value.
  ASSERT_TRUE(store::SetSetting(*db, "enrollment_ttl_hours", "900"));
  EXPECT_EQ(json::parse(Call(web_.viewer, "GET", "/api/devices/enroll-ttl").body),
            json({{"hours", 720}, {"configured", 72}, {"max", 720}}));

  // One of them in use: the list and its guarded prune.
  ASSERT_TRUE(
      db->Exec("UPDATE device_certs SET provisioned_at = ? WHERE id = ?", {clock::Now(), ids[2]}));
  // The device just marked as provisioned drops out. The other two are 50 days old, past the limit
  // of 45 set above, and so remain.
  json unused = json::parse(Call(web_.viewer, "GET", "/api/devices/unused").body);
  EXPECT_EQ(unused["days"], 45);
  EXPECT_EQ(unused["count"], 2);
  ASSERT_EQ(unused["devices"].size(), 2u);
  EXPECT_EQ(unused["devices"][0]["person"], "Erika Muster");
  EXPECT_EQ(unused["devices"][0]["age_days"], 50);
  EXPECT_EQ(Call(web_.viewer, "POST", "/api/devices/prune-unused", R"({"expect":2})").status, 403);
  // A bare count deletes nothing: only the devices shown, by id.
  r = Admin("POST", "/api/devices/prune-unused", {{"expect", 2}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Ungültige Anfrage: die angezeigten Geräte (ids) fehlen\n");
  // As many devices as shown, but not the same ones: the answer names which came and went.
  const std::string auditBefore = LastAudit();
  // The count agrees, 2 against 2, but the list holds the first and second device and the request
  // names the first and third. Comparing counts alone would have deleted a device that the
  // administrator did not see.
  r = Admin("POST", "/api/devices/prune-unused", {{"expect", 2}, {"ids", {ids[0], ids[2]}}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "die Liste hat sich geändert: neu in der Liste „Alt 2“ (Erika Muster); nicht mehr in "
            "der Liste „Benutzt“ (Erika Muster) (inzwischen eingerichtet oder gesperrt) — bitte "
            "neu ansehen\n");
  EXPECT_EQ(DeviceCount(), 3);
  EXPECT_EQ(LastAudit(), auditBefore) << "a refused prune that deleted nothing is no change";
  // Both ids are now the listed ones, so two rows go and the count falls from 3 to 1; the device
  // in use stays.
  r = Admin("POST", "/api/devices/prune-unused", {{"expect", 2}, {"ids", {ids[1], ids[0]}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"deleted\":2}\n");
  EXPECT_EQ(LastAudit(), "2 ungenutzte Profile gelöscht (älter als 45 Tage)");
  EXPECT_EQ(DeviceCount(), 1);
  // The list is empty now. Pruning the empty list the page shows deletes nothing and still
  // writes its audit row, with 0; a number past the store's range or one no device carries is
  // refused as such and writes none.
  struct Odd {
    // An empty ids array is a valid request, unlike the missing ids refused above.
    // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed id.
    // 99999 does fit but belongs to no device, so it is a conflict, not a malformed request.
    std::string body;
    int status;
    std::string answer;
    std::string audit;  // the row written, "" for none
  } odd[] = {
      {R"({"ids":[]})", 200, "{\"deleted\":0}\n",
       "0 ungenutzte Profile gelöscht (älter als 45 Tage)"},
      {R"({"ids":[18446744073709551615]})", 400,
       "Ungültige Anfrage: Gerätenummer außerhalb des gültigen Bereichs\n", ""},
      {R"({"ids":[99999]})", 409,
       "die Liste hat sich geändert: nicht vorhanden: Gerät Nr. 99999 — bitte neu ansehen\n", ""},
  };
  for (const auto& c : odd) {
    // Taken anew for each row, since a row that succeeds adds one itself.
    const int64_t auditRows = AuditCount();
    // The JSON library reads the huge number as an unsigned 64-bit integer, so it reaches the
    // server digit for digit.
    r = Admin("POST", "/api/devices/prune-unused", json::parse(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
    EXPECT_EQ(AuditCount(), auditRows + (c.audit.empty() ? 0 : 1)) << c.body;
    if (!c.audit.empty()) {
      EXPECT_EQ(LastAudit(), c.audit) << c.body;
    }
  }
  EXPECT_EQ(DeviceCount(), 1);
  // Rotting off: the list looks 30 days back.
  ASSERT_EQ(Admin("POST", "/api/devices/rot", {{"days", 0}}).status, 200);
  EXPECT_EQ(LastAudit(), "Verrotten ungenutzter Profile abgeschaltet");
  // With rotting at 0 the list does not become empty or unlimited; it falls back to 30 days.
  EXPECT_EQ(json::parse(Admin("GET", "/api/devices/unused").body)["days"], 30);
}

TEST_F(DevicesHAProxy, MailProfilesFillDevices) {
  int64_t portal = AddPortal();
  int64_t erika = AddPerson("Erika Muster", "", portal);
  int64_t max = AddPerson("Max", "", portal);
  std::string path = "/api/persons/" + std::to_string(erika) + "/mail-profiles";
  // Each row lacks one required field, with a blank name counting as missing, and the answer must
  // name that field.
  struct Bad {
    json body;
    std::string want;
  } bad[] = {
      {{{"name", " "}, {"mail", "a@b"}, {"proxy_host_id", portal}},
       "Das Profil braucht einen Namen — er steht später zur Auswahl\n"},
      {{{"name", "Büro"}, {"proxy_host_id", portal}},
       "Ohne Mailadresse kann kein Konto eingerichtet werden\n"},
      {{{"name", "Büro"}, {"mail", "a@b"}},
       "Bitte den Proxy-Host wählen, der das Postfach bedient — von ihm kommt der Servername\n"},
  };
  for (const auto& b : bad) {
    Reply r = Admin("POST", path, b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, b.want);
  }
  // The empty ews_path asks for the default, which the listing below fills in as
  // /EWS/Exchange.asmx. The server name is not sent either; it comes from the chosen proxy host.
  Reply made = Admin("POST", path,
                     {{"name", "Büro"},
                      {"mail", "erika@example.org"},
                      {"proxy_host_id", portal},
                      {"eas_user", "erika"},
                      {"ews_path", ""}});
  ASSERT_EQ(made.status, 200) << made.body;
  int64_t profile = json::parse(made.body)["id"];
  EXPECT_EQ(LastAudit(), "Mail-Profil \"Büro\" für \"Erika Muster\" angelegt");
  json listed = json::parse(Admin("GET", path).body)["profiles"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["fqdn"], "portal.test");
  EXPECT_EQ(listed[0]["ews_path"], "/EWS/Exchange.asmx");
  // Viewers see that the profile exists but find its mail address blank, as they do in the device
  // list.
  EXPECT_EQ(json::parse(Call(web_.viewer, "GET", path).body)["profiles"][0]["mail"], "");

  // The profile belongs to Erika and the device is for Max. Without this refusal one person's
  // device would be set up with another's mail account.
  Reply other = Admin("POST", "/api/devices",
                      {{"label", "Max iPhone"},
                       {"platform", "ios"},
                       {"person_id", max},
                       {"mail_profile_id", profile}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body, "Dieses Mail-Profil gehört zu einer anderen Person\n");
  Reply issued = Admin("POST", "/api/devices",
                       {{"label", "Erika iPhone"},
                        {"platform", "ios"},
                        {"person_id", erika},
                        {"mail_profile_id", profile}});
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(json::parse(issued.body)["mail_account"], true);
  auto d = store::GetDeviceCert(*db, json::parse(issued.body)["id"]);
  ASSERT_TRUE(d && *d);
  // The request carried only the profile's number; host and user were taken from the profile and
  // stored on the device itself, next to the reference.
  EXPECT_EQ((*d)->EASHost, "portal.test");
  EXPECT_EQ((*d)->EASUser, "erika");
  EXPECT_EQ((*d)->MailProfileID, profile);

  EXPECT_EQ(Admin("DELETE", "/api/mail-profiles/" + std::to_string(profile)).status, 200);
  // Deleting a second time answers just like the first, so a repeated click is no error. Only an
  // id that is not a number is refused.
  Reply gone = Admin("DELETE", "/api/mail-profiles/" + std::to_string(profile));
  EXPECT_EQ(gone.body, "{\"ok\":true}\n");
  EXPECT_EQ(Admin("DELETE", "/api/mail-profiles/zz").body, "Ungültige ID\n");
}

// One response of the public link, as curl on its own source address with its own cookie jar.
struct Page {
  int status = 0;
  std::string headers, body;
  // Searches the raw header text, so it tells whether this one answer set the cookie, not whether
  // the device's jar already holds it.
  bool HasCookie() const { return headers.find("zerv_enroll=") != std::string::npos; }
};

class PublicLink : public DevicesHAProxy {
 protected:
  Page Fetch(int dev, const std::string& path, std::vector<std::string> headers = {},
             const std::string& method = "GET") {
    std::string d = std::to_string(dev);
    // Every call gets a new name for its body file, so an answer without a body cannot be mistaken
    // for the previous one. The device number in each name keeps the files of different devices
    // apart.
    std::string hdr = tmp / ("h" + d), body = tmp / ("b" + d + "-" + std::to_string(++n_));
    // The same jar is read and written, so a cookie from one call is sent with the next call of
    // that device, as in a browser. -w puts the status on standard output while -o and -D send
    // everything else to files.
    std::vector<std::string> argv = {"curl",        "-s",
                                     "-m",          "10",
                                     "-X",          method,
                                     "--interface", "127.0.0." + d,
                                     "-c",          tmp / ("jar" + d),
                                     "-b",          tmp / ("jar" + d),
                                     "-D",          hdr,
                                     "-o",          body,
                                     "-w",          "%{http_code}",
                                     "-A",          "Device/" + d};
    // A User-Agent given here replaces the one set by -A; the forged request and the iPhone
    // browser below depend on that.
    for (auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back(web_.base + path);
    auto r = Cmd(argv);
    Page p;
    p.status = std::atoi(r.out.c_str());
    p.headers = testutil::ReadFile(hdr);
    p.body = testutil::ReadFile(body);
    return p;
  }
  // Issues a device as the administrator and returns the link's path without scheme and host,
  // because Fetch puts the base address in front itself. Password and id are written only where
  // the caller passes a pointer.
  std::string Issue(const std::string& label, const std::string& platform, int64_t person,
                    std::string* password = nullptr, int64_t* id = nullptr) {
    Reply r = Admin("POST", "/api/devices",
                    {{"label", label}, {"platform", platform}, {"person_id", person}});
    EXPECT_EQ(r.status, 200) << r.body;
    json v = json::parse(r.body);
    if (password) *password = v["password"];
    if (id) *id = v["id"];
    std::string url = v["url"];
    return url.substr(url.find("/enroll/"));
  }
  int n_ = 0;
};

TEST_F(PublicLink, BindsToTheFirstDeviceAndDeliversOnce) {
  TinyBackend backend(9101, "hello portal");
  ASSERT_TRUE(backend.ok());
  int64_t portal = AddPortal();
  int64_t erika = AddPerson("Erika Muster", "erika@example.org", portal);
  std::string password;
  std::string link = Issue("Erika Laptop", "windows", erika, &password);
  // "/enroll/" is 8 characters long, so what remains is the bare token.
  std::string token = link.substr(8);
  const std::string nav = "Sec-Fetch-Dest: document";

  // A prefetch is shown the page but must not bind the link, or a mail program's preview would
  // take it away from the person. The missing cookie shows that nothing was bound.
  Page preview = Fetch(2, link, {"Purpose: prefetch", nav});
  EXPECT_EQ(preview.status, 200);
  EXPECT_FALSE(preview.HasCookie());
  EXPECT_NE(preview.body.find("Zertifikat installieren"), std::string::npos);
  Page first = Fetch(2, link, {nav});
  ASSERT_EQ(first.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.headers, m, std::regex("Set-Cookie: zerv_enroll=[^\r\n]*")));
  std::string cookie = m[0];
  // The cookie is limited to this link's path, so two links opened in one browser keep separate
  // cookies. The semicolon makes sure that the path ends with the token.
  EXPECT_NE(cookie.find("Path=/enroll/" + token + ";"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  Page other = Fetch(3, link, {nav});
  EXPECT_EQ(other.status, 403);
  EXPECT_NE(other.body.find("Dieser Link gehört schon einem anderen Gerät"), std::string::npos);
  // Claiming to come from the same site does not help another device: the download is refused just
  // like the page.
  EXPECT_EQ(Fetch(3, link + "/download", {"Sec-Fetch-Site: same-origin"}).status, 403);

  Page file = Fetch(2, link + "/download", {"Sec-Fetch-Site: same-origin"});
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_NE(file.headers.find("Cache-Control: no-store, private"), std::string::npos);
  EXPECT_NE(file.headers.find("attachment; filename=\"Erika_Laptop.p12\""), std::string::npos);
  testutil::WriteFile(tmp / "link.p12", file.body);
  // With -nodes and no filter openssl writes certificate and key into one file, which is why curl
  // gets link.pem for both below.
  ASSERT_EQ(Cmd({"openssl", "pkcs12", "-in", tmp / "link.p12", "-passin", "pass:" + password,
                 "-nodes", "-out", tmp / "link.pem"})
                .exit_code,
            0);
  EXPECT_EQ(ThroughOnceItIs(tmp / "link.pem", tmp / "link.pem", 200), 200);
  // The same browser fetches the same bytes again; a copied User-Agent with a forged forward
  // header from another address does not.
  EXPECT_EQ(Fetch(2, link + "/download").body, file.body);
  // Before the download a foreign device was told 403; now that the package is delivered it gets
  // 404, as for a token that does not exist.
  Page forged =
      Fetch(3, link + "/download", {"User-Agent: Device/2", "X-Forwarded-For: 127.0.0.2"});
  EXPECT_EQ(forged.status, 404);
  EXPECT_NE(forged.body.find("Dieser Link gilt nicht mehr"), std::string::npos);
  EXPECT_EQ(Fetch(9, "/enroll/" + std::string(43, 'A')).status, 404);
  EXPECT_EQ(Fetch(2, link + "/password-mail", {}, "POST").body,
            "Für diesen Link gibt es hier kein Kennwort.\n");

  // Hand-off: only the bound browser gets a copy; the phone's copy delivers once, and then
  // the whole family is spent.
  std::string root = Issue("Erika Handy", "android", erika);
  // Opening the page binds the link to device 4, which is what entitles it to ask for a copy
  // afterwards.
  ASSERT_EQ(Fetch(4, root, {nav}).status, 200);
  Page refused = Fetch(5, root + "/handoff", {}, "POST");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Nicht für dieses Gerät.\n");
  Page handed = Fetch(4, root + "/handoff", {}, "POST");
  ASSERT_EQ(handed.status, 200) << handed.body;
  json h = json::parse(handed.body);
  EXPECT_EQ(h["seconds"], 300);
  std::string copy = h["url"].get<std::string>();
  copy = copy.substr(copy.find("/enroll/"));
  Page copyPage = Fetch(5, copy, {nav});
  EXPECT_EQ(copyPage.status, 200);
  EXPECT_EQ(copyPage.body.find("QR-Code fürs Handy"), std::string::npos);
  // The copy shows no QR code and cannot be handed on again, so a hand-off goes one step and no
  // further.
  EXPECT_EQ(Fetch(5, copy + "/handoff", {}, "POST").status, 403);
  ASSERT_EQ(Fetch(5, copy + "/download", {"Sec-Fetch-Site: same-origin"}).status, 200);
  // The copy's download used up the original too: its download now answers 404 and a new hand-off
  // 410.
  EXPECT_EQ(Fetch(4, root + "/download", {"Sec-Fetch-Site: same-origin"}).status, 404);
  EXPECT_EQ(Fetch(4, root + "/handoff", {}, "POST").status, 410);
  // The first device may still ask for the copy's state, so it can learn that the other one has
  // fetched the package.
  EXPECT_EQ(json::parse(Fetch(4, copy + "/status").body)["fetched"], true);

  // iPhone browsers that cannot install profiles are sent to Safari without spending the link.
  std::string profile = Issue("Erika iPhone", "ios", erika);
  // The text contains the word Safari as well, so only the CriOS part tells this browser from the
  // real one.
  const std::string crios =
      "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_0) AppleWebKit/605 CriOS/120 Mobile "
      "Safari/604.1";
  Page safari = Fetch(6, profile, {nav, crios});
  EXPECT_EQ(safari.status, 200);
  EXPECT_FALSE(safari.HasCookie());
  EXPECT_NE(safari.body.find("Bitte in Safari öffnen"), std::string::npos);
  EXPECT_NE(safari.body.find("data-open=\"x-safari-http://127.0.0.1:"), std::string::npos)
      << safari.body.substr(0, 3000);
  // The first language in the list wins: en-GB before de gives the English page.
  EXPECT_NE(Fetch(6, profile, {nav, crios, "Accept-Language: en-GB,de"})
                .body.find("Please open in Safari"),
            std::string::npos);
  // Another device can still bind the link, which proves that the two visits above did not spend
  // it.
  EXPECT_TRUE(Fetch(7, profile, {nav}).HasCookie());

  // Sixteen first navigations at once: exactly one binds.
  std::string race = Issue("Erika Tablet", "android", erika);
  // One slot per thread, sized beforehand. The devices are numbered 20 to 35, so each request has
  // its own address and cookie jar.
  std::vector<Page> pages(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { pages[i] = Fetch(20 + i, race, {nav}); });
  for (auto& t : threads) t.join();
  int bound = 0, refusedCount = 0;
  for (const auto& p : pages) {
    // A winner needs both the 200 and the cookie. As 1 and 15 add up to all 16 requests, no other
    // status can have occurred.
    bound += p.status == 200 && p.HasCookie();
    refusedCount += p.status == 403;
  }
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(refusedCount, 15);

  // Revoking ends the device's links: the bound page and its download, and a fetched package
  // inside its re-fetch window, answer as links that are gone.
  int64_t old_id = 0, fetched_id = 0;
  // Two devices in different states: the first link will only be bound, the second also
  // downloaded, so that both ways in which a link can still be usable are covered by the
  // revocation.
  std::string old_link = Issue("Erika Alt", "windows", erika, nullptr, &old_id);
  std::string fetched_link = Issue("Erika Neu", "windows", erika, nullptr, &fetched_id);
  ASSERT_EQ(Fetch(8, old_link, {nav}).status, 200);
  ASSERT_EQ(Fetch(9, fetched_link, {nav}).status, 200);
  ASSERT_EQ(Fetch(9, fetched_link + "/download", {"Sec-Fetch-Site: same-origin"}).status, 200);
  for (int64_t id : {old_id, fetched_id}) {
    ASSERT_EQ(Admin("POST", "/api/devices/" + std::to_string(id) + "/revoke").status, 200);
  }
  for (auto [dev, path] : {std::pair{8, old_link}, std::pair{8, old_link + "/download"},
                           std::pair{9, fetched_link}, std::pair{9, fetched_link + "/download"}}) {
    // Both devices still send the cookie they got when binding, so the 404 comes from the
    // revocation and not from a missing cookie.
    Page p = Fetch(dev, path, {nav, "Sec-Fetch-Site: same-origin"});
    EXPECT_EQ(p.status, 404) << path;
    EXPECT_NE(p.body.find("Dieser Link gilt nicht mehr"), std::string::npos) << path;
  }

  // Fifteen minutes after the download the link is gone for everyone.
  clock::FakeClock later(clock::Now() + 16min);
  clock::ScopedClock scoped(later);
  EXPECT_EQ(Fetch(2, link + "/download").status, 404);
}

// The device mail and the password mail of a rollout package, received by a real SMTP server.
TEST_F(PublicLink, MailsReachTheDevicesPeople) {
  int64_t portal = AddPortal();
  int64_t erika = AddPerson("Erika Muster", "erika@example.org", portal);
  // A device issued through the endpoint: its id, link path and import password.
  auto issue = [&](const std::string& label, const std::string& platform, std::string* path,
                   std::string* pw = nullptr) {
    Reply r = Admin("POST", "/api/devices",
                    {{"label", label}, {"platform", platform}, {"person_id", erika}});
    EXPECT_EQ(r.status, 200) << r.body;
    json v = json::parse(r.body);
    std::string url = v["url"];
    *path = url.substr(url.find("/enroll/"));
    if (pw) *pw = v["password"];
    return v["id"].get<int64_t>();
  };
  std::string password, link, unused;
  int64_t laptop = issue("Erika Laptop", "windows", &link, &password);
  std::string mailPath = "/api/devices/" + std::to_string(laptop) + "/mail";

  // Refusals before anything is sent; without a sender 412.
  struct {
    // No sender is saved while this table runs. A bad recipient gets its 400 nevertheless, so the
    // address is judged first and the 412 is left for a good one. The two rows with line breaks
    // would otherwise add lines of their own to the mail's header.
    json body;
    int status;
    std::string text;
  } refused[] = {
      {{{"to", "erika@example.test\r\nBcc: x@example.test"}},
       400,
       "Empfänger: keine gültige E-Mail-Adresse\n"},
      {{{"to", "Erika\r\n Muster <erika@example.test>"}},
       400,
       "Empfänger: keine gültige E-Mail-Adresse\n"},
      {{{"to", "  "}, {"lang", "en"}}, 400, "Empfänger: bitte eine Adresse angeben\n"},
      {{{"to", 5}}, 400, "Ungültige Anfrage\n"},
      {{{"to", std::string(9000, 'a')}}, 400, "Ungültige Anfrage\n"},
      {{{"to", "erika@example.test"}},
       412,
       "Kein E-Mail-Versand eingerichtet — unter Alarme einen E-Mail-Kanal anlegen\n"},
  };
  for (const auto& c : refused) {
    Reply r = Admin("POST", mailPath, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body, c.text);
  }
  // Started and saved as the sender only after the table above, whose last row needs there to be
  // none.
  testutil::SmtpPeer peer(tmp / "box", {});
  ASSERT_GT(peer.port(), 0);
  ASSERT_OK(alert::SaveSMTP(
      *db, {.Host = "127.0.0.1", .Port = peer.port(), .From = "dodive@example.test"}));
  EXPECT_EQ(Call(web_.viewer, "POST", mailPath, R"({"to":"erika@example.test"})").status, 403);
  EXPECT_EQ(Admin("POST", mailPath, {{"to", "a\nb@example.test"}}).status, 400);
  // Shows that neither the viewer's request nor the address with a line break caused a mail,
  // beyond the status they got.
  EXPECT_EQ(peer.Count(), 0);

  // The display name is dropped from the recipient and the language is accepted in capitals; the
  // answer and the envelope hold the bare address.
  Reply sent =
      Admin("POST", mailPath, {{"to", "Erika Muster <erika@example.test>"}, {"lang", "EN"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  json answer = json::parse(sent.body);
  EXPECT_EQ(answer["to"], "erika@example.test");
  EXPECT_EQ(answer["kind"], "p12");
  EXPECT_EQ(answer["url"], web_.base + link);
  EXPECT_TRUE(LastAudit().ends_with("(Link und Kennwort an erika@example.test, EN)"))
      << LastAudit();
  // A PKCS#12 package takes two mails, first the link and then the password. The peer numbers them
  // from 1.
  ASSERT_EQ(peer.Count(), 2);
  for (int i : {1, 2}) EXPECT_EQ(peer.Envelope(i)["rcpt_tos"], json({"erika@example.test"}));
  json linkMail = peer.Parsed(1);
  EXPECT_EQ(linkMail["subject"], "Set up access: Erika Laptop");
  EXPECT_NE(linkMail["text"].get<std::string>().find(web_.base + link), std::string::npos);
  // A laptop's link is opened on the machine itself, so there is one inline image and no QR code;
  // the Android mail further down has both.
  ASSERT_EQ(linkMail["inline"].size(), 1u);
  EXPECT_EQ(linkMail["inline"][0]["cid"], "<zerv-topo>");
  EXPECT_EQ(linkMail["inline"][0]["png"], json({528, 220, 8, 6}));
  EXPECT_EQ(linkMail["html"].get<std::string>().find("zerv-qr"), std::string::npos);
  json pwMail = peer.Parsed(2);
  EXPECT_EQ(pwMail["subject"], "Password: Erika Laptop");
  std::string pwText = pwMail["text"];
  // The password stands alone on an indented line. The mail that carries it must not contain the
  // link, so this mail by itself is not enough to fetch and open the package.
  EXPECT_NE(pwText.find("\n    " + password + "\n"), std::string::npos) << pwText;
  EXPECT_EQ(pwText.find("/enroll/"), std::string::npos);
  EXPECT_EQ(pwMail["html"].get<std::string>().find("/enroll/"), std::string::npos);

  // The mailed link is the dialog's link: it binds and downloads.
  Page page = Fetch(2, link, {"Sec-Fetch-Dest: document"});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.HasCookie());
  EXPECT_EQ(Fetch(2, link + "/download").status, 200);
  // Bound and claimed now: nothing waits any more.
  Reply none = Admin("POST", mailPath, {{"to", "erika@example.test"}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(peer.Count(), 2);

  // An Android link mail carries the QR code; Chinese subjects.
  int64_t phone = issue("Erika Phone", "android", &unused);
  Reply zh = Admin("POST", "/api/devices/" + std::to_string(phone) + "/mail",
                   {{"to", "erika@example.test"}, {"lang", "zh"}});
  ASSERT_EQ(zh.status, 200) << zh.body;
  // Two more mails, 2 + 2 = 4: number 3 carries the link and number 4 the password.
  ASSERT_EQ(peer.Count(), 4);
  json zhMail = peer.Parsed(3);
  EXPECT_EQ(zhMail["subject"], "设置访问权限：Erika Phone");
  EXPECT_EQ(peer.Parsed(4)["subject"], "密码：Erika Phone");
  ASSERT_EQ(zhMail["inline"].size(), 2u);
  EXPECT_EQ(zhMail["inline"][1]["cid"], "<zerv-qr>");
  EXPECT_EQ(zhMail["inline"][1]["png"][0], 256);
  EXPECT_NE(zhMail["html"].get<std::string>().find("cid:zerv-qr"), std::string::npos);

  // An iPhone's profile carries its password: one mail.
  int64_t iphone = issue("Erika iPhone", "ios", &unused);
  Reply ios = Admin("POST", "/api/devices/" + std::to_string(iphone) + "/mail",
                    {{"to", "erika@example.test"}, {"lang", "fr"}});
  ASSERT_EQ(ios.status, 200) << ios.body;
  EXPECT_EQ(json::parse(ios.body)["kind"], "mobileconfig");
  // French is not among the mail languages, so German is used, and the audit row names the
  // language really sent.
  EXPECT_TRUE(LastAudit().ends_with("(an erika@example.test, DE, Kennwort steckt im Profil)"))
      << LastAudit();
  EXPECT_EQ(peer.Count(), 5);
  EXPECT_EQ(peer.Parsed(5)["subject"], "Zugang einrichten: Erika iPhone");

  // The password mail of a rollout package goes to the person's stored address alone.
  auto rollout = [&](int64_t device, const std::string& token, const std::string& kind) {
    // Stores a package directly with a token the test picks, since the endpoint would draw its
    // own. The three payload bytes are no real container; the requests made with this token ask
    // only for the password mail.
    store::DeviceEnrollment e;
    e.Token = token;
    e.DeviceCertID = device;
    e.Kind = kind;
    e.Payload = {1, 2, 3};
    e.Password = "Roll-Pass-1";
    e.ExpiresAt = clock::Now() + 72h;
    // This flag is what sets the package apart from those issued in the dialog, whose links answer
    // that there is no password to be had here.
    e.ViaRollout = true;
    e.MailLang = "de";
    ASSERT_OK(store::CreateDeviceEnrollment(*db, e));
  };
  rollout(phone, "rollout-token-p12-0000000000000000", "p12");
  Page pw = Fetch(3, "/enroll/rollout-token-p12-0000000000000000/password-mail", {}, "POST");
  ASSERT_EQ(pw.status, 200) << pw.body;
  // The caller of a public link sees the address masked. It is the person's stored one at
  // example.org, not the example.test address used for the mails before.
  EXPECT_EQ(json::parse(pw.body)["to"], "e…@example.org");
  ASSERT_EQ(peer.Count(), 6);
  EXPECT_EQ(peer.Envelope(6)["rcpt_tos"], json({"erika@example.org"}));
  EXPECT_EQ(peer.Parsed(6)["subject"], "Kennwort: Erika Phone");
  EXPECT_NE(peer.Parsed(6)["text"].get<std::string>().find("\n    Roll-Pass-1\n"),
            std::string::npos);
  // A second request straight after the first is throttled, and no further mail leaves.
  EXPECT_EQ(Fetch(3, "/enroll/rollout-token-p12-0000000000000000/password-mail", {}, "POST").status,
            429);
  {
    // Two minutes on the throttle is over; half an hour after the package's expiry the
    // password still goes out, an hour and a half after it no longer.
    const std::string again = "/enroll/rollout-token-p12-0000000000000000/password-mail";
    clock::FakeClock fake(clock::Now() + 121s);
    clock::ScopedClock scoped(fake);
    EXPECT_EQ(Fetch(3, again, {}, "POST").status, 200);
    // clock::Now() already reads the fake clock, so the steps add up: 121 seconds, then 72 hours
    // and 30 minutes, about 32 minutes past the expiry. The next step of 60 minutes makes it about
    // 92.
    fake.Set(clock::Now() + 72h + 30min);
    EXPECT_EQ(Fetch(3, again, {}, "POST").status, 200);
    fake.Set(clock::Now() + 60min);
    EXPECT_EQ(Fetch(3, again, {}, "POST").status, 404);
  }
  // Six mails before and the two that answered 200 make eight; the 429 and the 404 sent nothing.
  ASSERT_EQ(peer.Count(), 8);
  // A profile already contains its password, so there is none to mail: the request gets 404 and
  // the count stays at eight.
  rollout(iphone, "rollout-token-prof-000000000000000", "mobileconfig");
  EXPECT_EQ(Fetch(3, "/enroll/rollout-token-prof-000000000000000/password-mail", {}, "POST").status,
            404);
  EXPECT_EQ(peer.Count(), 8);
}

}  // namespace
}  // namespace dodive::api::testing
