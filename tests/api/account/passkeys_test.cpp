// Handler tests of passkey registration, removal and sign-in against a real database, with a
// software authenticator holding real keys.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "api/account/account.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/server_fixture.h"
#include "auth/auth.h"
#include "store/db.h"
#include "store/passkeys.h"
#include "store/users.h"
#include "testutil/testutil.h"
#include "webauthn/soft_authenticator.h"
#include "webauthn/webauthn.h"

using namespace dodive;
using namespace dodive::api;
using ::testing::HasSubstr;
using webauthn::testing::Ceremony;
using webauthn::testing::SoftAuthenticator;

namespace {

// Runs the passkey handlers directly, with no listener or router: Call builds a request, passes it
// to the handler and hands back the response. A ceremony takes two calls. The begin answer carries
// an id, cid, and a challenge, CeremonyOf turns that answer into the input of a SoftAuthenticator,
// and what the authenticator signs goes to the finish handler under the same cid. The calls of a
// test share the database, the attempt limiter and the pending challenges of srv, so earlier calls
// decide what later ones meet and the order of steps matters.
constexpr const char* kHost = "proxy.example.org:8443";
constexpr const char* kOrigin = "https://proxy.example.org:8443";
// The relying party id is the bare host, while the origin keeps scheme and port. Both have to
// agree with kHost and the tls flag set in Call, or correct ceremonies would be refused too.
constexpr const char* kRPID = "proxy.example.org";

using HandlerFn = void (*)(Server&, Request&, Response&);

class PasskeysTest : public apitest::ServerTest {
 protected:
  void SetUp() override {
    apitest::ServerTest::SetUp();
    // Both accounts are accepted with the password right-pass-1, which BeginRegister sends by
    // default.
    admin = AddUser("admin", "admin");
    bob = AddUser("bob", "viewer");
  }

  // A POST over TLS to the relying party's host; signed in when u is set.
  Response Call(const std::shared_ptr<store::User>& u, const std::string& path,
                const std::string& query, const std::string& body, HandlerFn h,
                const std::string& contentType = "application/json",
                std::map<std::string, std::string, std::less<>> params = {}) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.rawQuery = query;
    r.target = query.empty() ? path : path + "?" + query;
    r.host = kHost;
    r.tls = true;
    // One fixed client address, so failed sign-ins under different user names add up to the same
    // limit.
    r.remoteAddr = "192.0.2.10:5555";
    r.headers.Set("Host", kHost);
    r.headers.Set("Content-Type", contentType);
    r.headers.Set("User-Agent", "test-agent");
    r.body.SetMemory(body);
    r.params = std::move(params);
    // A signed-in call gets a new session row each time, so begin and finish of one registration
    // run under different sessions of the same user. With u null the request is anonymous, as the
    // sign-in handlers need it.
    if (u) {
      r.ctx.user = u;
      // No session row while the random source is broken; the handlers read only the user.
      if (auto s = auth::CreateSession(*db_, u->ID, "192.0.2.10", "test"))
        r.ctx.session = std::make_shared<store::Session>(*s);
    }
    // The handler writes its audit detail into this shared object. lastAudit keeps it readable
    // after the request is gone, until the next Call replaces it.
    r.ctx.audit = std::make_shared<AuditInfo>();
    lastAudit = r.ctx.audit;
    Response w;
    h(*srv, r, w);
    return w;
  }

  static nlohmann::json JSON(const Response& w) {
    // Parsing without exceptions: a body that is not JSON gives a discarded value, and the test
    // fails with the body in its message.
    auto j = nlohmann::json::parse(w.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body;
    return j;
  }

  // Needs the answer of a successful begin, since a missing key in a const json object is not
  // caught here. Host and origin are the matching ones; a test that wants a mismatch changes the
  // returned Ceremony before signing.
  static Ceremony CeremonyOf(const nlohmann::json& begun, const std::string& type) {
    auto ch =
        webauthn::Base64URLDecode(begun["options"]["publicKey"]["challenge"].get<std::string>());
    EXPECT_TRUE(ch.has_value());
    return Ceremony{kRPID, kOrigin, ch ? *ch : webauthn::Bytes{}, type};
  }

  // Begins a registration for u; gives the begin answer.
  nlohmann::json BeginRegister(const std::shared_ptr<store::User>& u,
                               const std::string& password = "right-pass-1") {
    return JSON(Call(u, "/profile/webauthn/register/begin", "",
                     nlohmann::json{{"password", password}}.dump(), handleWebAuthnRegisterBegin));
  }

  // The attestation is the request body, so cid and name travel in the query. The name is escaped
  // because tests send umlauts, a line break and invalid UTF-8.
  nlohmann::json FinishRegister(const std::shared_ptr<store::User>& u, const std::string& cid,
                                const std::string& response, const std::string& name = "Laptop") {
    return JSON(Call(u, "/profile/webauthn/register/finish",
                     "cid=" + cid + "&name=" + QueryEscape(name), response,
                     handleWebAuthnRegisterFinish));
  }

  // Registers the authenticator's passkey for u.
  void Register(const std::shared_ptr<store::User>& u, SoftAuthenticator& a) {
    auto b = BeginRegister(u);
    // A fatal assertion leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE(b.contains("cid")) << b.dump();
    auto f = FinishRegister(u, b["cid"], a.Register(CeremonyOf(b, "webauthn.create")));
    ASSERT_EQ(f, (nlohmann::json{{"ok", true}}));
  }

  nlohmann::json BeginLogin(const std::string& name) {
    return JSON(Call(nullptr, "/login/webauthn/begin", "",
                     nlohmann::json{{"username", name}}.dump(), handleWebAuthnLoginBegin));
  }

  // Gives the whole response, because the tests also read the session cookie and the content type
  // from its headers.
  Response FinishLogin(const std::string& cid, const std::string& assertion) {
    return Call(nullptr, "/login/webauthn/finish", "cid=" + cid, assertion,
                handleWebAuthnLoginFinish);
  }

  // Callers take front() as the latest entry, which needs newest-first order and at least one row.
  std::vector<store::ActivityLog> Audit() {
    auto rows = store::ListActivity(*db_, 100);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::ActivityLog>{};
  }

  std::optional<store::Session> SessionOf(const Response& w) {
    std::string c = w.headers.Get("Set-Cookie");
    // The token lies between the first '=' and the first ';'. For "sid=abc; Path=/" eq is 3 and
    // semi is 7, so 3 characters from position 4 give "abc". Without a ';' the length becomes huge
    // and substr stops at the end of the string.
    auto eq = c.find('='), semi = c.find(';');
    if (eq == std::string::npos) return std::nullopt;
    auto s = store::GetSession(*db_, c.substr(eq + 1, semi - eq - 1));
    // A failed lookup and a token without a session both come out as nullopt.
    return s && *s ? std::optional(**s) : std::nullopt;
  }

  std::shared_ptr<store::User> admin, bob;
  std::shared_ptr<AuditInfo> lastAudit;
};

TEST_F(PasskeysTest, RegisterSignInAndEveryCeremonyOnlyOnce) {
  SoftAuthenticator a(webauthn::kES256);
  auto b = BeginRegister(admin);
  ASSERT_TRUE(b.contains("cid")) << b.dump();
  EXPECT_EQ(b["cid"].get<std::string>().size(), 32u);
  EXPECT_EQ(b["options"]["publicKey"]["rp"]["id"], kRPID);
  // Kept in a variable because the identical answer is sent twice: the first finish uses up the
  // cid, so the second finds no challenge.
  std::string reg = a.Register(CeremonyOf(b, "webauthn.create"));
  EXPECT_EQ(FinishRegister(admin, b["cid"], reg), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(lastAudit->detail, "Passkey registriert");
  // The same registration finished again.
  EXPECT_EQ(FinishRegister(admin, b["cid"], reg)["error"],
            "Challenge abgelaufen — bitte erneut versuchen");
  auto list = store::ListWebAuthnCredentials(*db_, admin->ID);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Name, "Laptop");
  EXPECT_EQ((*list)[0].CredentialID, webauthn::Base64URLEncode(a.CredentialID()));

  // A second begin excludes the stored passkey.
  auto again = BeginRegister(admin);
  EXPECT_EQ(again["options"]["publicKey"]["excludeCredentials"][0]["id"],
            webauthn::Base64URLEncode(a.CredentialID()));

  auto lb = BeginLogin("admin");
  ASSERT_TRUE(lb.contains("cid")) << lb.dump();
  // The user handle is derived from the account's id, and the assertion returns it to the server
  // along with the signature.
  std::string assertion =
      a.Assert(CeremonyOf(lb, "webauthn.get"), webauthn::User{admin->ID, "admin", {}}.Handle());
  Response ok = FinishLogin(lb["cid"], assertion);
  EXPECT_EQ(JSON(ok), (nlohmann::json{{"ok", true}, {"redirect", "/"}}));
  EXPECT_EQ(ok.headers.Get("Content-Type"), "application/json");
  auto sess = SessionOf(ok);
  ASSERT_TRUE(sess);
  EXPECT_TRUE(sess->TwoFAVerified);
  EXPECT_EQ(sess->UserID, admin->ID);
  auto after = store::ListWebAuthnCredentials(*db_, admin->ID);
  ASSERT_TRUE(after && after->size() == 1);
  EXPECT_TRUE((*after)[0].LastUsedAt.has_value());
  // The first assertion carries counter 1. Finding 1 in the stored credential shows that the
  // sign-in wrote the new counter back, which the check for a counter going back depends on.
  EXPECT_EQ(webauthn::CredentialFromText((*after)[0].Data)->sign_count, 1u);
  EXPECT_EQ(Audit().front().Action, "LOGIN erfolgreich");
  EXPECT_EQ(Audit().front().Detail, "Passkey");

  // The same sign-in finished again, and the same assertion under a fresh challenge.
  EXPECT_EQ(JSON(FinishLogin(lb["cid"], assertion))["error"],
            "Challenge abgelaufen — bitte erneut versuchen");
  auto lb2 = BeginLogin("admin");
  // The cid is valid this time, but the signed client data still names the old challenge, so a
  // genuine signature does not help.
  Response replay = FinishLogin(lb2["cid"], assertion);
  EXPECT_EQ(JSON(replay)["error"], "Passkey-Anmeldung fehlgeschlagen");
  EXPECT_FALSE(SessionOf(replay));
  EXPECT_EQ(Audit().front().Action, "LOGIN fehlgeschlagen");
  EXPECT_EQ(Audit().front().Detail, "Passkey abgelehnt");
}

TEST_F(PasskeysTest, ForeignOrStaleCeremoniesAreRefused) {
  SoftAuthenticator a(webauthn::kES256), b_auth(webauthn::kEdDSA);
  Register(admin, a);
  Register(bob, b_auth);
  webauthn::Bytes adminHandle = webauthn::User{admin->ID, "admin", {}}.Handle();

  // A registration begun by admin, finished while signed in as bob: refused and used up.
  auto reg = BeginRegister(admin);
  // An authenticator not registered before, so the refusal cannot come from a passkey that is
  // already stored.
  SoftAuthenticator fresh(webauthn::kES256);
  std::string resp = fresh.Register(CeremonyOf(reg, "webauthn.create"));
  EXPECT_EQ(FinishRegister(bob, reg["cid"], resp)["error"],
            "Challenge gehört zu einer anderen Anmeldung");
  EXPECT_EQ(FinishRegister(admin, reg["cid"], resp)["error"],
            "Challenge abgelaufen — bitte erneut versuchen");

  // The number of cases is part of the test: each one adds a failed attempt for the address, and
  // the checks after the loop count on exactly four. Adding or removing a case shifts the moment
  // the address is blocked.
  struct Case {
    const char* name;
    std::function<std::string(const nlohmann::json& begun)> answer;
  } cases[] = {
      {"wrong origin",
       [&](const nlohmann::json& begun) {
         Ceremony c = CeremonyOf(begun, "webauthn.get");
         // Only the port is missing, which makes it a different origin although the host still
         // fits the relying party id.
         c.origin = "https://proxy.example.org";
         return a.Assert(c, adminHandle);
       }},
      {"plain http origin",
       [&](const nlohmann::json& begun) {
         Ceremony c = CeremonyOf(begun, "webauthn.get");
         c.origin = "http://proxy.example.org:8443";
         return a.Assert(c, adminHandle);
       }},
      {"bob's passkey for admin's ceremony",
       [&](const nlohmann::json& begun) {
         // The signature is genuine and bob's passkey is stored, but it does not belong to the
         // account the ceremony was begun for.
         return b_auth.Assert(CeremonyOf(begun, "webauthn.get"), adminHandle);
       }},
      {"counter going back",
       [&](const nlohmann::json& begun) {
         // The assertion has to carry a counter of 0 while the stored one is already above zero.
         // Counting is switched off for this one signature and on again afterwards.
         a.counter = 0;
         a.count = false;
         std::string s = a.Assert(CeremonyOf(begun, "webauthn.get"), adminHandle);
         a.count = true;
         return s;
       }},
  };
  // Let the stored counter be above zero first.
  auto warm = BeginLogin("admin");
  // Without this success the stored counter could still be 0, and 0 after 0 is what an
  // authenticator without a counter reports. value() yields false when the answer holds an error
  // instead of "ok".
  ASSERT_EQ(JSON(FinishLogin(warm["cid"], a.Assert(CeremonyOf(warm, "webauthn.get"), adminHandle)))
                .value("ok", false),
            true);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new ceremony for each case, otherwise the used-up challenge would be the reason for the
    // refusal.
    auto begun = BeginLogin("admin");
    ASSERT_TRUE(begun.contains("cid")) << begun.dump();
    Response w = FinishLogin(begun["cid"], tc.answer(begun));
    EXPECT_EQ(JSON(w)["error"], "Passkey-Anmeldung fehlgeschlagen");
    EXPECT_TRUE(w.headers.Get("Set-Cookie").empty());
  }
  // Four refusals and the warm-up success (which reset the address): one more refusal, and
  // the address is blocked for passkey and password sign-in alike.
  auto last = BeginLogin("nobody");
  // An unknown name counts as a failure as well: 4 + 1 = 5. This call still gets its own message,
  // and the next one is blocked even for a user who has a passkey.
  EXPECT_EQ(last["error"], "Kein Passkey für diesen Nutzer");
  EXPECT_EQ(BeginLogin("admin")["error"], "Zu viele Versuche — bitte kurz warten");
}

TEST_F(PasskeysTest, OnlyAVerifiedUserSkipsTheTOTPStep) {
  // With TOTP on, a sign-in needs a second factor, so the two cases can differ in where they lead.
  ASSERT_TRUE(store::UpdateUserTOTP(*db_, admin->ID, "JBSWY3DPEHPK3PXP", true));
  SoftAuthenticator a(webauthn::kES256);
  Register(admin, a);
  webauthn::Bytes handle = webauthn::User{admin->ID, "admin", {}}.Handle();
  struct Case {
    const char* name;
    uint8_t flags;
    bool verified;
    const char* redirect;
    const char* action;
  } cases[] = {
      {"presence only", webauthn::kFlagUP, false, "/login/2fa", "LOGIN Passkey ok"},
      {"user verified", webauthn::kFlagUP | webauthn::kFlagUV, true, "/", "LOGIN erfolgreich"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto begun = BeginLogin("admin");
    Ceremony c = CeremonyOf(begun, "webauthn.get");
    // Presence alone proves possession of the device: the session exists but stays unverified and
    // is sent to /login/2fa. With the user verified flag added, the passkey counts as both factors
    // and the redirect is "/".
    c.flags = tc.flags;
    Response w = FinishLogin(begun["cid"], a.Assert(c, handle));
    EXPECT_EQ(JSON(w)["redirect"], tc.redirect);
    auto sess = SessionOf(w);
    ASSERT_TRUE(sess);
    EXPECT_EQ(sess->TwoFAVerified, tc.verified);
    EXPECT_EQ(Audit().front().Action, tc.action);
  }
}

TEST_F(PasskeysTest, PasskeyNames) {
  struct Case {
    const char* name;
    std::string value;
    std::string stored;  // "" when refused
    std::string error;
  } cases[] = {
      {"empty", "", "Passkey", ""},
      {"64 umlauts",
       [] {
         std::string s;
         // Each umlaut takes two bytes in UTF-8, so the name has 128 bytes but 64 characters. It
         // is accepted, which shows that the limit counts characters.
         for (int i = 0; i < 64; ++i) s += "ä";
         return s;
       }(),
       "", ""},
      {"65 characters", std::string(65, 'x'), "", "Passkey-Name zu lang (höchstens 64 Zeichen)"},
      {"invalid UTF-8",
       "Schl\xfc"
       "ssel",
       "", "Ungültiger Passkey-Name"},
      {"control character", "a\nb", "", "Ungültiger Passkey-Name"},
  };
  // Copied here so the long value is built once. The index is tied to the table order: a case
  // inserted before the umlauts would have to move it.
  cases[1].stored = cases[1].value;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new authenticator for each case brings its own credential id, by which the row is found
    // below.
    SoftAuthenticator a(webauthn::kES256);
    auto b = BeginRegister(admin);
    auto f =
        FinishRegister(admin, b["cid"], a.Register(CeremonyOf(b, "webauthn.create")), tc.value);
    auto list = store::ListWebAuthnCredentials(*db_, admin->ID);
    ASSERT_TRUE(list);
    // Rows of earlier cases stay in the database, so the size of the list says nothing about this
    // case. The pointer refers into list and is valid as long as that is.
    const store::WebAuthnCredential* row = nullptr;
    for (const auto& c : *list)
      if (c.CredentialID == webauthn::Base64URLEncode(a.CredentialID())) row = &c;
    if (tc.error.empty()) {
      EXPECT_EQ(f, (nlohmann::json{{"ok", true}}));
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->Name, tc.stored);
    } else {
      EXPECT_EQ(f["error"], tc.error);
      // A refused name must not leave a passkey behind under some other name.
      EXPECT_EQ(row, nullptr);
    }
  }
}

TEST_F(PasskeysTest, PasswordRecheckIsLimitedAndDeleteTakesOnlyOwnPasskeys) {
  SoftAuthenticator a(webauthn::kES256);
  Register(admin, a);
  auto list = store::ListWebAuthnCredentials(*db_, admin->ID);
  ASSERT_TRUE(list && list->size() == 1);
  std::string id = std::to_string((*list)[0].ID);
  // Tries to remove admin's passkey as u and gives the redirect target. No router runs here, so
  // the id is passed in the path and again as the route parameter.
  auto del = [&](const std::shared_ptr<store::User>& u, const std::string& pw) {
    return Call(u, "/profile/webauthn/" + id + "/delete", "", "password=" + pw,
                handleWebAuthnDelete, "application/x-www-form-urlencoded", {{"id", id}})
        .headers.Get("Location");
  };
  // Bob cannot remove admin's passkey, though he is told it went.
  EXPECT_EQ(del(bob, "right-pass-1"), "/profile?success=passkey_removed");
  // The redirect alone proves nothing, as it reports success either way; the row that is still
  // there does.
  EXPECT_EQ(store::ListWebAuthnCredentials(*db_, admin->ID)->size(), 1u);

  // Five wrong passwords use up the attempts. From then on the right password gets the same
  // answer, so the message does not tell which of the two reasons applied.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(BeginRegister(admin, "wrong")["error"], "Passwort falsch oder zu viele Versuche");
  }
  EXPECT_EQ(BeginRegister(admin, "right-pass-1")["error"],
            "Passwort falsch oder zu viele Versuche");
  // Removal shares the count with registration: the failures above came from the begin handler,
  // yet deleting is blocked too.
  EXPECT_EQ(del(admin, "right-pass-1"), "/profile?error=wrong_password");
  EXPECT_EQ(store::ListWebAuthnCredentials(*db_, admin->ID)->size(), 1u);
  // The key is per user: bob is not affected.
  EXPECT_TRUE(BeginRegister(bob).contains("cid"));

  // Clears the count in place of waiting. The key has to be spelled as the handlers spell it, or
  // the removal below stays blocked.
  srv->limiter->Reset("reauth:" + std::to_string(admin->ID));
  EXPECT_EQ(del(admin, "right-pass-1"), "/profile?success=passkey_removed");
  EXPECT_EQ(lastAudit->detail, "Passkey entfernt");
  EXPECT_TRUE(store::ListWebAuthnCredentials(*db_, admin->ID)->empty());
}

// While alive, every draw from OpenSSL's random source fails.
class FailingRandom {
 public:
  // The method is replaced for the whole process, and OpenSSL keeps only the pointer, so this
  // object must outlive its use. The destructor puts back OpenSSL's default, not whatever was set
  // before.
  FailingRandom() { RAND_set_rand_method(&method_); }
  ~FailingRandom() { RAND_set_rand_method(RAND_OpenSSL()); }

 private:
  // OpenSSL reads 0 as a failed draw, so callers that check the result see an error instead of
  // bytes.
  static int Fail(unsigned char*, int) { return 0; }
  static int Status() { return 0; }
  // The order is seed, bytes, cleanup, add, pseudorand, status; both ways of drawing bytes fail.
  RAND_METHOD method_{nullptr, Fail, nullptr, nullptr, Fail, Status};
};

TEST_F(PasskeysTest, AFailingRandomSourceFailsTheBegin) {
  SoftAuthenticator a(webauthn::kES256);
  // Has to happen while random numbers still work. Without a stored passkey the sign-in begin
  // would be refused for that reason and never reach the challenge.
  Register(admin, a);
  size_t before = srv->waChallenges->Size();
  {
    // The inner block limits the failure to these two calls; at its end the random source works
    // again for the last check.
    FailingRandom broken;
    EXPECT_THAT(BeginRegister(admin)["error"].get<std::string>(),
                HasSubstr("Registrierung konnte nicht gestartet werden: "));
    EXPECT_THAT(BeginLogin("admin")["error"].get<std::string>(),
                HasSubstr("Anmeldung konnte nicht gestartet werden: "));
  }
  // A begin that fails must not leave a pending challenge behind.
  EXPECT_EQ(srv->waChallenges->Size(), before);
  EXPECT_TRUE(BeginLogin("admin").contains("cid"));
}

TEST_F(PasskeysTest, RelyingPartyOfTheRequest) {
  struct Case {
    std::string host;
    bool tls;
    std::string id, origin;  // id "" when refused
  } cases[] = {
      {"proxy.example.org:8443", true, "proxy.example.org", "https://proxy.example.org:8443"},
      {"proxy.example.org", false, "proxy.example.org", "http://proxy.example.org"},
      {"localhost:8080", false, "localhost", "http://localhost:8080"},
      {"192.0.2.1:8443", true, "192.0.2.1", "https://192.0.2.1:8443"},
      {"[2001:db8::1]:8443", true, "2001:db8::1", "https://[2001:db8::1]:8443"},
      {"dodive:8443", true, "", ""},
      {"", true, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    Request r;
    r.host = tc.host;
    r.tls = tc.tls;
    r.remoteAddr = "192.0.2.10:5555";
    auto rp = webauthnFor(*srv, r);
    if (tc.id.empty()) {
      // An empty host and a single-label name such as "dodive" are refused, while "localhost" is
      // accepted.
      EXPECT_FALSE(rp.has_value());
      continue;
    }
    ASSERT_TRUE(rp.has_value()) << rp.error().message;
    EXPECT_EQ(rp->id, tc.id);
    EXPECT_EQ(rp->origin, tc.origin);
    EXPECT_EQ(rp->display_name, "DODI-VE");
  }
}

}  // namespace
