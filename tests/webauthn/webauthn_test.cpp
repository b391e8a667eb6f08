/*
 * Runs registrations and sign-ins against a software authenticator with real keys, then checks
 * option and storage formats, encodings, CBOR parsing and the challenge store. A Begin call gives
 * a session with a challenge, For copies it into a Ceremony, the authenticator answers, and the
 * matching Finish call checks the answer against that session. Registered does this once to supply
 * a user with a passkey for the sign-in tests. The store tests use made-up sessions, and one of
 * them swaps the process-wide random source. The define must precede the first OpenSSL header,
 * because that swap uses a deprecated interface.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "webauthn/webauthn.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <functional>

#include "clock/clock.h"
#include "soft_authenticator.h"

namespace dodive::webauthn {
namespace {

using testing::Ceremony;
using testing::SoftAuthenticator;

// The ID is a bare host name, while the origin also carries scheme and port. Several refusals
// below depend on that difference.
RelyingParty RP() {
  auto rp = NewRelyingParty("proxy.example.org", "DODI-VE", "https://proxy.example.org:8443");
  EXPECT_TRUE(rp.has_value());
  return *rp;
}

// Gives the answer an honest client would send; the flags keep their default of present and
// verified.
Ceremony For(const RelyingParty& rp, const SessionData& s, std::string type) {
  return Ceremony{rp.id, rp.origin, s.challenge, std::move(type)};
}

// Registers the authenticator's credential for user 7 and gives the user with it.
User Registered(SoftAuthenticator& a, const std::string& fmt = "none") {
  RelyingParty rp = RP();
  User u{7, "alice", {}};
  auto b = BeginRegistration(rp, u);
  EXPECT_TRUE(b.has_value());
  auto c =
      FinishRegistration(rp, b->session, a.Register(For(rp, b->session, "webauthn.create"), fmt));
  // The text after << is evaluated only when the check fails, so error() is not reached on
  // success.
  EXPECT_TRUE(c.has_value()) << c.error().message;
  // Through the stored text, as the handlers keep it.
  auto stored = CredentialFromText(CredentialToJSON(*c).dump());
  EXPECT_TRUE(stored.has_value());
  u.creds.push_back(*stored);
  return u;
}

// The parameters are the algorithm and the attestation format.
class Algorithms : public ::testing::TestWithParam<std::tuple<int64_t, std::string>> {};

TEST_P(Algorithms, RegisterThenSignInTwice) {
  auto [alg, fmt] = GetParam();
  SoftAuthenticator a(alg);
  User u = Registered(a, fmt);
  // Must be ASSERT, because the checks below index the first credential.
  ASSERT_EQ(u.creds.size(), 1u);
  EXPECT_EQ(u.creds[0].attestation_format, fmt);
  // The authenticator signs a packed attestation with the credential's own key, which is reported
  // as "self".
  EXPECT_EQ(u.creds[0].attestation_type, fmt == "none" ? "none" : "self");
  EXPECT_EQ(u.creds[0].att_public_key_algorithm, alg);
  EXPECT_EQ(u.creds[0].transport, std::vector<std::string>{"usb"});

  RelyingParty rp = RP();
  // The round doubles as the expected counter, since the authenticator counts up once for each
  // assertion.
  for (uint32_t round = 1; round <= 2; ++round) {
    auto b = BeginLogin(rp, u);
    ASSERT_TRUE(b.has_value());
    auto r =
        FinishLogin(rp, b->session, u, a.Assert(For(rp, b->session, "webauthn.get"), u.Handle()));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->credential.sign_count, round);
    EXPECT_TRUE(r->user_verified);
    // Keeps the new counter as a handler would, so round two is measured against 1 and not against
    // the 0 from registration.
    u.creds[0] = r->credential;
  }
}

// Four algorithms times two formats give eight runs.
INSTANTIATE_TEST_SUITE_P(All, Algorithms,
                         ::testing::Combine(::testing::Values(kES256, kRS256, kPS256, kEdDSA),
                                            ::testing::Values(std::string("none"),
                                                              std::string("packed"))));

// One way of spoiling a sign-in each; every one must be refused.
TEST(WebAuthn, AssertionRefusals) {
  // The spoil function gets correct values and damages one of them; want is a piece of the message
  // expected for it.
  struct Case {
    const char* name;
    std::function<void(Ceremony&, SoftAuthenticator&, Bytes& handle)> spoil;
    const char* want;
  };
  // The flips change a single bit: h[7] is the last byte of the big-endian user ID, so 7 turns
  // into 6. The relying party case uses a parent domain, which shows that the hash has to match
  // the exact ID.
  const Case cases[] = {
      {"wrong origin", [](Ceremony& c, auto&, auto&) { c.origin = "https://evil.example.org"; },
       "Origin"},
      {"origin without port",
       [](Ceremony& c, auto&, auto&) { c.origin = "https://proxy.example.org"; }, "Origin"},
      {"registration type", [](Ceremony& c, auto&, auto&) { c.type = "webauthn.create"; }, "Typ"},
      {"other challenge", [](Ceremony& c, auto&, auto&) { c.challenge[0] ^= 1; }, "Challenge"},
      {"other relying party", [](Ceremony& c, auto&, auto&) { c.rp_id = "example.org"; },
       "rpIdHash"},
      {"user not present", [](Ceremony& c, auto&, auto&) { c.flags = 0; }, "UP"},
      {"other user handle", [](Ceremony&, auto&, Bytes& h) { h[7] ^= 1; }, "userHandle"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new authenticator, user and session for each case keep one case's counter or challenge
    // from causing the next refusal.
    SoftAuthenticator a(kES256);
    User u = Registered(a);
    RelyingParty rp = RP();
    auto b = BeginLogin(rp, u);
    ASSERT_TRUE(b.has_value());
    Ceremony c = For(rp, b->session, "webauthn.get");
    Bytes handle = u.Handle();
    // Spoiling comes before Assert, so the signature is made over the spoiled values and is valid.
    // The refusal must then come from the named check and not from the signature.
    tc.spoil(c, a, handle);
    auto r = FinishLogin(rp, b->session, u, a.Assert(c, handle));
    ASSERT_FALSE(r.has_value());
    // Checking the message shows that the intended rule refused, not some earlier one.
    EXPECT_NE(r.error().message.find(tc.want), std::string::npos) << r.error().message;
  }
}

TEST(WebAuthn, ReplayedOrFalseSignatureIsRefused) {
  SoftAuthenticator a(kES256);
  User u = Registered(a);
  RelyingParty rp = RP();
  auto b = BeginLogin(rp, u);
  // Kept as text so that the very same response can be sent twice.
  std::string resp = a.Assert(For(rp, b->session, "webauthn.get"), u.Handle());
  auto ok = FinishLogin(rp, b->session, u, resp);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // The stored counter is now 1, and the replay reports 1 again.
  u.creds[0] = ok->credential;
  // The same assertion again (the counter did not grow).
  auto again = FinishLogin(rp, b->session, u, resp);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message.find("Signaturzähler"), std::string::npos);
  // A counter that went back (a cloned authenticator).
  a.counter = 0;
  // Assert raises the counter from 0 to 1 before reporting it, which is no more than the stored 1.
  auto b2 = BeginLogin(rp, u);
  auto back =
      FinishLogin(rp, b2->session, u, a.Assert(For(rp, b2->session, "webauthn.get"), u.Handle()));
  ASSERT_FALSE(back.has_value());
  // A forged signature.
  a.counter = 10;
  // This assertion reports 11, well above the stored 1, so the counter can't be what refuses it.
  auto b3 = BeginLogin(rp, u);
  auto j = nlohmann::json::parse(a.Assert(For(rp, b3->session, "webauthn.get"), u.Handle()));
  // The signature is decoded, changed and encoded again, so the response stays well-formed and
  // only the signature check can object.
  auto sig = *Base64URLDecode(j["response"]["signature"].get<std::string>());
  sig[sig.size() / 2] ^= 0x40;
  j["response"]["signature"] = Base64URLEncode(sig);
  auto forged = FinishLogin(rp, b3->session, u, j.dump());
  ASSERT_FALSE(forged.has_value());
}

TEST(WebAuthn, AuthenticatorWithoutCounterAndWithoutUserVerification) {
  SoftAuthenticator a(kEdDSA);
  a.count = false;
  User u = Registered(a);
  RelyingParty rp = RP();
  // Two rounds are needed: the second reports 0 against a stored 0 and must pass. The rule that
  // the counter has to grow does not apply while both are zero.
  for (int i = 0; i < 2; ++i) {
    auto b = BeginLogin(rp, u);
    Ceremony c = For(rp, b->session, "webauthn.get");
    // A missing user verification does not refuse the sign-in; it is only passed on in the result.
    c.flags = kFlagUP;  // presence only
    auto r = FinishLogin(rp, b->session, u, a.Assert(c, u.Handle()));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_FALSE(r->user_verified);
    EXPECT_EQ(r->credential.sign_count, 0u);
  }
}

TEST(WebAuthn, CeremonyOfAnotherUserOrCredentialIsRefused) {
  SoftAuthenticator a(kES256), b_auth(kES256);
  User alice = Registered(a);
  User bob = Registered(b_auth);
  // Registered creates every user with ID 7, so bob needs his own before Handle is called for him.
  bob.id = 8;
  RelyingParty rp = RP();
  // Begun for alice, finished with bob's account and bob's passkey.
  auto b = BeginLogin(rp, alice);
  // Passkey, handle and account all agree on bob; what does not fit is the session begun for
  // alice.
  auto r = FinishLogin(rp, b->session, bob,
                       b_auth.Assert(For(rp, b->session, "webauthn.get"), bob.Handle()));
  ASSERT_FALSE(r.has_value());
  // Begun for alice, answered by a passkey that is not hers.
  auto r2 = FinishLogin(rp, b->session, alice,
                        b_auth.Assert(For(rp, b->session, "webauthn.get"), alice.Handle()));
  ASSERT_FALSE(r2.has_value());
  // The handle is alice's this time, so the message has to be about the passkey.
  EXPECT_NE(r2.error().message.find("nicht zugelassen"), std::string::npos);
}

TEST(WebAuthn, RegistrationRefusals) {
  RelyingParty rp = RP();
  User u{7, "alice", {}};
  SoftAuthenticator a(kES256);
  // One session serves all the attempts below. FinishRegistration does not use it up; taking a
  // challenge only once is the store's job.
  auto b = BeginRegistration(rp, u);
  ASSERT_TRUE(b.has_value());
  Ceremony good = For(rp, b->session, "webauthn.create");

  Ceremony bad_origin = good;
  // Host and port are right and only the scheme differs, so the origin is compared as a whole.
  bad_origin.origin = "http://proxy.example.org:8443";
  EXPECT_FALSE(FinishRegistration(rp, b->session, a.Register(bad_origin)).has_value());
  Ceremony get_type = good;
  get_type.type = "webauthn.get";
  EXPECT_FALSE(FinishRegistration(rp, b->session, a.Register(get_type)).has_value());
  Ceremony no_up = good;
  no_up.flags = 0;
  EXPECT_FALSE(FinishRegistration(rp, b->session, a.Register(no_up)).has_value());

  // rawId that is not the attested credential id.
  auto j = nlohmann::json::parse(a.Register(good));
  // Both fields change together, so they still agree with each other and differ only from the ID
  // inside the attestation.
  j["id"] = j["rawId"] = Base64URLEncode(testing::Str("someone-else"));
  EXPECT_FALSE(FinishRegistration(rp, b->session, j.dump()).has_value());
  // A packed self-attestation whose signature does not verify.
  auto p = nlohmann::json::parse(a.Register(good, "packed"));
  // The added space leaves the JSON valid with the same type, challenge and origin, so those
  // checks pass and the signature check decides. This needs "packed", as "none" carries no
  // signature.
  auto cdj = *Base64URLDecode(p["response"]["clientDataJSON"].get<std::string>());
  cdj.push_back(' ');  // changes the client data hash the signature covers
  p["response"]["clientDataJSON"] = Base64URLEncode(cdj);
  auto r = FinishRegistration(rp, b->session, p.dump());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("Signatur"), std::string::npos) << r.error().message;
  // Not JSON at all, or missing members.
  EXPECT_FALSE(FinishRegistration(rp, b->session, "").has_value());
  // Valid JSON with an ID and a type, but without the response object.
  EXPECT_FALSE(FinishRegistration(rp, b->session, R"({"id":"AA","rawId":"AA","type":"public-key"})")
                   .has_value());
  // The good one still passes.
  EXPECT_TRUE(FinishRegistration(rp, b->session, a.Register(good)).has_value());
}

TEST(WebAuthn, OptionsCarryHandleChallengeAlgorithmsAndExclusions) {
  SoftAuthenticator a(kES256);
  User u = Registered(a);
  RelyingParty rp = RP();
  auto b = BeginRegistration(rp, u);
  ASSERT_TRUE(b.has_value());
  // A reference into b, so b must outlive it.
  const auto& pk = b->options["publicKey"];
  EXPECT_EQ(pk["rp"]["id"], "proxy.example.org");
  EXPECT_EQ(pk["rp"]["name"], "DODI-VE");
  EXPECT_EQ(pk["user"]["id"], "AAAAAAAAAAc");  // 7 as 8 bytes big-endian
  EXPECT_EQ(pk["user"]["name"], "alice");
  EXPECT_EQ(pk["timeout"], 300000);
  EXPECT_EQ(Base64URLDecode(pk["challenge"].get<std::string>())->size(), 32u);
  std::vector<int64_t> algs;
  for (const auto& p : pk["pubKeyCredParams"]) algs.push_back(p["alg"]);
  // The order is part of the check, because clients read this list as an order of preference.
  EXPECT_EQ(algs, (std::vector<int64_t>{-7, -35, -36, -257, -258, -259, -37, -38, -39, -8}));
  // Naming the user's present passkeys lets the client avoid registering the same authenticator
  // twice.
  ASSERT_EQ(pk["excludeCredentials"].size(), 1u);
  EXPECT_EQ(pk["excludeCredentials"][0]["id"], Base64URLEncode(a.CredentialID()));

  auto l = BeginLogin(rp, u);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->options["publicKey"]["rpId"], "proxy.example.org");
  EXPECT_EQ(l->options["publicKey"]["allowCredentials"].size(), 1u);
  // Each ceremony draws a challenge of its own, even for the same user.
  EXPECT_NE(l->session.challenge, b->session.challenge);
  // Without a passkey there is nothing to allow, so the sign-in fails at the start.
  EXPECT_FALSE(BeginLogin(rp, User{9, "nopasskeys", {}}).has_value());
}

// Fixes the stored JSON form, so that a change which could make saved passkeys unreadable shows up
// here.
TEST(WebAuthn, StoredCredentialLayout) {
  Credential c;
  c.id = {1, 2, 3};
  c.public_key = {4, 5};
  c.user_present = true;
  auto j = CredentialToJSON(c);
  EXPECT_EQ(j["id"], "AQID");
  // Stored bytes use standard Base64 with padding, unlike the unpadded URL form sent to clients.
  EXPECT_EQ(j["publicKey"], "BAU=");
  // Empty values are left out, but flags are written even when false.
  EXPECT_FALSE(j.contains("attestationType"));
  EXPECT_FALSE(j.contains("transport"));
  EXPECT_EQ(j["flags"], (nlohmann::json{{"userPresent", true},
                                        {"userVerified", false},
                                        {"backupEligible", false},
                                        {"backupState", false}}));
  // The nested objects stay in place even when all their members are left out.
  EXPECT_EQ(j["authenticator"], nlohmann::json::object());
  EXPECT_EQ(j["attestation"], nlohmann::json::object());
  c.sign_count = 42;
  c.aaguid = Bytes(16, 0);
  c.att_public_key_algorithm = -7;
  c.transport = {"internal", "hybrid"};
  auto back = CredentialFromText(CredentialToJSON(c).dump());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->sign_count, 42u);
  EXPECT_EQ(back->transport, c.transport);
  EXPECT_EQ(back->att_public_key_algorithm, -7);
  // Comparing the JSON of both also covers the fields not checked one by one above.
  EXPECT_EQ(CredentialToJSON(*back), CredentialToJSON(c));
  // In turn: no JSON, the wrong JSON type, an ID that can't be decoded, no ID, and a negative
  // counter.
  for (const char* bad : {"", "[]", R"({"id":"!!","publicKey":"AA=="})", R"({"publicKey":"AA=="})",
                          R"({"id":"AQID","publicKey":"BAU=","authenticator":{"signCount":-1}})"})
    EXPECT_FALSE(CredentialFromText(bad).has_value()) << bad;
}

// An ID must be a bare host: a dotted name, an IP address or localhost. Another single label, an
// empty label, a scheme, a port, a path or a query is refused.
TEST(WebAuthn, RelyingPartyIDs) {
  for (const char* ok : {"proxy.example.org", "localhost", "192.0.2.1", "::1", "a.b"})
    EXPECT_TRUE(NewRelyingParty(ok, "DODI-VE", "https://x").has_value()) << ok;
  for (const char* bad : {"", "proxy", "https://proxy.example.org", "proxy.example.org:8443",
                          "proxy.example.org/x", "a..b", ".example.org", "x.org?q"})
    EXPECT_FALSE(NewRelyingParty(bad, "DODI-VE", "https://x").has_value()) << bad;
}

TEST(WebAuthn, Base64Forms) {
  // Chosen to reach the two characters in which the alphabets differ: the first 12 bits, 111110
  // 111111, are the values 62 and 63, giving -_ in one and +/ in the other. Four bytes also force
  // padding.
  const Bytes all = {0xfb, 0xff, 0x00, 0x41};
  EXPECT_EQ(Base64URLEncode(all), "-_8AQQ");
  EXPECT_EQ(Base64StdEncode(all), "+/8AQQ==");
  EXPECT_EQ(*Base64URLDecode("-_8AQQ"), all);
  // The URL decoder takes padding or none, while the standard one insists on it, as checked
  // further down.
  EXPECT_EQ(*Base64URLDecode("-_8AQQ=="), all);
  EXPECT_EQ(*Base64StdDecode("+/8AQQ=="), all);
  // Passes when at least one of the two decoders refuses the text; the two checks after the loop
  // name the decoder.
  for (const char* bad : {"-_8AQ", "+/8AQQ", "a$bc", "QR"})  // QR: stray low bits
    EXPECT_FALSE(Base64URLDecode(bad).has_value() && Base64StdDecode(bad).has_value()) << bad;
  EXPECT_FALSE(Base64StdDecode("+/8AQQ").has_value());
  EXPECT_FALSE(Base64URLDecode("a$bc").has_value());
}

TEST(WebAuthn, CborWithImpossibleLengthsIsRefused) {
  // In the first two the eight length bytes hold 0x10 followed by four zero bytes, which is 16
  // times 2^32. Reserving space for that claim would exhaust memory. The indefinite array is
  // well-formed CBOR, yet both parsers refuse it.
  const Bytes cases[] = {
      {0x9b, 0, 0, 0, 0x10, 0, 0, 0, 0},  // array of 2^36 elements
      {0xbb, 0, 0, 0, 0x10, 0, 0, 0, 0},  // map of 2^36 pairs
      {0x5a, 0xff, 0xff, 0xff, 0xff},     // byte string longer than the input
      {0x9f, 0x01, 0xff},                 // indefinite array
      {0x82, 0x01},                       // cut short
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseAttestationObject(c).has_value());
    EXPECT_FALSE(ParseCOSEKey(c).has_value());
  }
}

// ---- challenge store ----

SessionData Session(uint8_t tag) {
  // The tag fills the whole challenge, so a test can tell which session came back. The values are
  // positional and must follow the field order of SessionData.
  return SessionData{Bytes(32, tag), "x.org", {}, {}, "preferred", {}};
}

TEST(ChallengeStore, EachChallengeIsTakenOnce) {
  ChallengeStore s(std::chrono::minutes(5));
  auto id = s.Put(Session(1), "alice");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 32u);
  auto e = s.Take(*id);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->user, "alice");
  EXPECT_EQ(e->session.challenge, Bytes(32, 1));
  // Take removes the entry, so a second answer to the same challenge finds nothing.
  EXPECT_FALSE(s.Take(*id).has_value());
  EXPECT_FALSE(s.Take("").has_value());
}

TEST(ChallengeStore, SweepDropsOnlyOldChallengesAndTakeIgnoresAge) {
  // The store reads this clock, so entries age only through Advance and the test needs no waiting.
  clock::FakeClock fc(clock::FromUTC(2026, 3, 1, 12, 0, 0));
  clock::ScopedClock sc(fc);
  ChallengeStore s(std::chrono::minutes(5));
  auto old_id = *s.Put(Session(1), "a");
  auto kept_for_take = *s.Put(Session(2), "b");
  fc.Advance(std::chrono::minutes(4));
  auto young = *s.Put(Session(3), "c");
  fc.Advance(std::chrono::minutes(2));             // the first two are 6 minutes old
  EXPECT_TRUE(s.Take(kept_for_take).has_value());  // not swept yet: still usable
  // The limit is five minutes: the remaining old entry is six minutes old and goes, the young one
  // is two and stays.
  s.Sweep();
  EXPECT_FALSE(s.Take(old_id).has_value());
  EXPECT_TRUE(s.Take(young).has_value());
}

TEST(ChallengeStore, FullStoreDropsOldOnesFirstAndStaysCapped) {
  clock::FakeClock fc(clock::FromUTC(2026, 3, 1, 12, 0, 0));
  clock::ScopedClock sc(fc);
  ChallengeStore s(std::chrono::minutes(5));
  // These ten are the only entries that will be past the age limit later.
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(s.Put(Session(0), "old").has_value());
  fc.Advance(std::chrono::minutes(6));
  std::vector<std::string> fresh;
  for (size_t i = 0; i < ChallengeStore::kMaxEntries - 10; ++i)
    fresh.push_back(*s.Put(Session(1), "new"));
  // Ten old entries plus the new ones fill the store exactly. The old ones still count, since
  // nothing is dropped while there is room.
  EXPECT_EQ(s.Size(), ChallengeStore::kMaxEntries);
  auto last = s.Put(Session(2), "last");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(s.Size(), ChallengeStore::kMaxEntries - 10 + 1);  // only the old ten went
  // Shows that no new entry was lost. Taking them all leaves one entry, the last, for the next
  // part.
  for (const auto& id : fresh) ASSERT_TRUE(s.Take(id).has_value());
  // Without old ones to drop, the cap still holds.
  for (size_t i = 0; i < ChallengeStore::kMaxEntries + 5; ++i)
    ASSERT_TRUE(s.Put(Session(3), "x").has_value());
  // One entry was left and the cap plus five were added, six too many. Each Put still returned an
  // ID, so a full store does not turn new ceremonies away.
  EXPECT_EQ(s.Size(), ChallengeStore::kMaxEntries);
}

// Nothing here calls Take or Sweep, so only the background sweeper can empty the store.
TEST(ChallengeStore, SweeperRunsInTheBackground) {
  auto s = ChallengeStore::NewEvery(std::chrono::milliseconds(20), std::chrono::milliseconds(1));
  ASSERT_TRUE(s->Put(Session(1), "a").has_value());
  // Waits for up to 500 times 10 ms, about 5 s, and stops as soon as the store is empty.
  for (int i = 0; i < 500 && s->Size() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s->Size(), 0u);
}

// A random source that always fails.
int FailBytes(unsigned char*, int) {
  // OpenSSL reads a return of 0 as failure, so the buffer must not be used.
  return 0;
}
int FailStatus() {
  return 0;
}
TEST(ChallengeStore, FailingRandomSourceFailsTheCeremony) {
  // Static because OpenSSL keeps only the pointer to this table. The two FailBytes entries cover
  // the normal and the pseudo-random call; the null slots are seeding, cleanup and adding entropy.
  static RAND_METHOD failing = {nullptr, FailBytes, nullptr, nullptr, FailBytes, FailStatus};
  const RAND_METHOD* before = RAND_get_rand_method();
  ASSERT_EQ(RAND_set_rand_method(&failing), 1);
  ChallengeStore s(std::chrono::minutes(5));
  auto id = s.Put(Session(1), "a");
  User u{1, "a", {}};
  auto reg = BeginRegistration(RP(), u);
  // The old source is put back before the first check. An ASSERT between the swap and this line
  // could return early and leave every later test in the process without random bytes.
  RAND_set_rand_method(before);
  EXPECT_FALSE(id.has_value());
  EXPECT_FALSE(reg.has_value());
  // A failed Put must leave no entry behind.
  EXPECT_EQ(s.Size(), 0u);
}

}  // namespace
}  // namespace dodive::webauthn
