/*
 * Covers accounts, sessions, the activity log, passkeys and login attempts against a fresh store.
 * Many tests create rows through the API and then set their times by SQL, because the rules
 * compare stored whole seconds with a fake clock that stands at 12:00:00.5. Secrets are sealed
 * under the box given to the database, so the order of SetSecret and the writes matters. Sessions
 * are stored under a digest of their token: tests pass the raw token to most calls and use
 * SessionTokenHash when they look at the table. CreateUser fills in the ids that sessions and
 * passkeys refer to.
 */
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "log/log.h"
#include "store/passkeys.h"
#include "store/users.h"

namespace dodive::store {
namespace {

using namespace std::chrono_literals;
using testing::Plain;
using testing::StoreTest;
using testing::T0;
using testing::TestBox;

// The address is derived from the name because addresses must differ too. An empty role is left
// for CreateUser to fill in.
User NewUser(const std::string& name, const std::string& role = "") {
  User u;
  u.Username = name;
  u.Email = name + "@example.org";
  u.PasswordHash = "$2a$10$hash-of-" + name;
  u.Role = role;
  return u;
}

TEST_F(StoreTest, UserRoundTripWithSealedSecret) {
  // Must come before UpdateUserTOTP: a secret written without a box is stored as plain text.
  db->SetSecret(TestBox(1));
  auto u = NewUser("erika", "viewer");
  ASSERT_OK(CreateUser(*db, u));
  ASSERT_GT(u.ID, 0);
  ASSERT_OK(UpdateUserTOTP(*db, u.ID, "JBFHX9CSUMMI2IFV", true));
  ASSERT_OK(UpdateUserTOTPLastStep(*db, u.ID, 58888001));
  // Placed after the updates so that none of them can change the times again; two different values
  // show a mix-up of the columns.
  Sql("UPDATE users SET created_at = '2026-01-02 03:04:05', updated_at = '2026-02-03 04:05:06'");

  // The secret is sealed at rest.
  auto stored = Text("SELECT totp_secret FROM users WHERE id = ?", {u.ID});
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;

  // The session check reads the user in the same query as the session.
  Session sess;
  sess.Token = "erika-token";
  sess.UserID = u.ID;
  sess.TwoFAVerified = true;
  sess.ExpiresAt = T0() + 1h;
  ASSERT_OK(CreateSession(*db, sess));
  auto joined = GetSessionWithUser(*db, "erika-token");
  ASSERT_OK(joined);
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ((*joined)->session.Token, "erika-token");
  EXPECT_EQ((*joined)->session.TokenHash, SessionTokenHash("erika-token"));
  EXPECT_EQ((*joined)->session.UserID, u.ID);
  EXPECT_TRUE((*joined)->session.TwoFAVerified);
  EXPECT_EQ((*joined)->session.ExpiresAt, T0() + 1h);
  EXPECT_NE((*joined)->session.CreatedAt, clock::TimePoint{});

  // The joined user is wrapped in the same result type, so all three ways to read a user pass the
  // same checks, including the opened secret.
  for (auto got : {GetUserByID(*db, u.ID), GetUserByUsername(*db, "erika"),
                   Result<std::optional<User>>((*joined)->user)}) {
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    const User& g = **got;
    EXPECT_EQ(g.ID, u.ID);
    EXPECT_EQ(g.Username, "erika");
    EXPECT_EQ(g.Email, "erika@example.org");
    EXPECT_EQ(g.PasswordHash, "$2a$10$hash-of-erika");
    EXPECT_EQ(g.TOTPSecret, "JBFHX9CSUMMI2IFV");
    EXPECT_TRUE(g.TOTPEnabled);
    EXPECT_EQ(g.TOTPLastStep, 58888001);
    EXPECT_EQ(g.Role, "viewer");
    EXPECT_EQ(g.CreatedAt, clock::FromUTC(2026, 1, 2, 3, 4, 5));
    EXPECT_EQ(g.UpdatedAt, clock::FromUTC(2026, 2, 3, 4, 5, 6));
    auto j = nlohmann::json(g);
    for (const char* hidden : {"password_hash", "totp_secret", "totp_last_step"})
      EXPECT_FALSE(j.contains(hidden)) << hidden;
    EXPECT_EQ(j["totp_enabled"], true);
  }

  // A new secret resets the replay guard; an empty one is stored empty.
  ASSERT_OK(UpdateUserTOTP(*db, u.ID, "", false));
  // The last step falls from 58888001 to 0, and the empty secret gets no enc:v1: prefix.
  EXPECT_EQ(Text("SELECT totp_secret || '|' || totp_enabled || '|' || totp_last_step FROM users"),
            "|0|0");

  // A secret sealed under another key reads as empty, with a warning.
  ASSERT_OK(UpdateUserTOTP(*db, u.ID, "OTHERSECRET", true));
  db->SetSecret(TestBox(2));
  // Has to exist before the read, since the warning is logged while the secret is opened.
  log::Capture cap;
  auto other = GetUserByID(*db, u.ID);
  // The read still succeeds and only the secret comes back empty, so callers cannot rely on an
  // error to notice a wrong key.
  ASSERT_OK(other);
  EXPECT_EQ((*other)->TOTPSecret, "");
  EXPECT_EQ((*other)->Username, "erika");
  EXPECT_TRUE(cap.Contains("WARN: secret: ")) << cap.Text();
}

TEST_F(StoreTest, UserLookupsAndConstraints) {
  auto a = NewUser("admin");
  ASSERT_OK(CreateUser(*db, a));
  // CreateUser turns the empty role into admin, in the record as well as in the row.
  EXPECT_EQ(a.Role, "admin");
  EXPECT_EQ(Text("SELECT role FROM users WHERE id = ?", {a.ID}), "admin");
  EXPECT_NE(a.CreatedAt, clock::TimePoint{});

  // User names are matched with case, so "Admin" does not find "admin".
  auto missing = GetUserByUsername(*db, "Admin");
  ASSERT_OK(missing);
  EXPECT_FALSE(missing->has_value());
  auto none = GetUserByID(*db, 4711);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  auto sameName = NewUser("admin");
  // A different address leaves the name as the value that collides.
  sameName.Email = "other@example.org";
  auto r = CreateUser(*db, sameName);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrConstraint));

  // An empty address counts as a value like any other, so one user may have none but a second is
  // refused.
  auto e1 = NewUser("noemail1");
  e1.Email = "";
  auto e2 = NewUser("noemail2");
  e2.Email = "";
  ASSERT_OK(CreateUser(*db, e1));
  r = CreateUser(*db, e2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrConstraint));

  auto list = ListUsers(*db);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, a.ID);
  EXPECT_EQ((*list)[1].ID, e1.ID);
}

TEST_F(StoreTest, UserRolesAndCounts) {
  auto a = NewUser("a", "admin");
  auto v = NewUser("v", "viewer");
  auto e = NewUser("e");
  for (auto* u : {&a, &v, &e}) ASSERT_OK(CreateUser(*db, *u));
  // CreateUser would store admin for an empty role, so the empty one is written directly. It
  // counts as admin: a and e make two.
  Sql("UPDATE users SET role = '' WHERE id = ?", {e.ID});
  EXPECT_EQ(*CountUsers(*db), 3);
  EXPECT_EQ(*CountAdmins(*db), 2);

  // An old stamp serves as a marker. The rows that still have it fall from 3 to 2 with the role
  // change and to 1 with the new password, so both calls set updated_at on their own row.
  Sql("UPDATE users SET updated_at = '2020-01-01 00:00:00'");
  // Role names are checked with case, and a refused one leaves the row as it was.
  auto bad = UpdateUserRole(*db, v.ID, "Admin");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid role \"Admin\" (must be admin or viewer)");
  EXPECT_EQ(Text("SELECT role FROM users WHERE id = ?", {v.ID}), "viewer");

  ASSERT_OK(UpdateUserRole(*db, v.ID, "admin"));
  EXPECT_EQ(*CountAdmins(*db), 3);
  EXPECT_EQ(Count("users", "updated_at = '2020-01-01 00:00:00'"), 2);

  ASSERT_OK(UpdateUserPassword(*db, a.ID, "$2a$10$new"));
  EXPECT_EQ(Text("SELECT password_hash FROM users WHERE id = ?", {a.ID}), "$2a$10$new");
  EXPECT_EQ(Count("users", "updated_at = '2020-01-01 00:00:00'"), 1);
  // The accepted step does not count as a change of the account.
  ASSERT_OK(UpdateUserTOTPLastStep(*db, e.ID, 7));
  EXPECT_EQ(Count("users", "updated_at = '2020-01-01 00:00:00'"), 1);
}

TEST_F(StoreTest, DeletingAUserTakesSessionsAndPasskeysButKeepsAudit) {
  auto u = NewUser("gone");
  auto other = NewUser("stays");
  ASSERT_OK(CreateUser(*db, u));
  ASSERT_OK(CreateUser(*db, other));
  for (auto id : {u.ID, other.ID}) {
    Session s;
    s.Token = "tok" + std::to_string(id);
    s.UserID = id;
    s.ExpiresAt = T0() + 24h;
    ASSERT_OK(CreateSession(*db, s));
    ASSERT_OK(AddWebAuthnCredential(*db, id, "cred" + std::to_string(id), "", "{}"));
  }
  ActivityLog a;
  a.UserID = u.ID;
  a.Username = "gone";
  a.Action = "POST /proxies";
  ASSERT_OK(InsertActivity(*db, a));

  ASSERT_OK(DeleteUser(*db, u.ID));
  auto uid = std::to_string(u.ID);
  EXPECT_EQ(Count("sessions", "user_id = " + uid), 0);
  EXPECT_EQ(Count("webauthn_credentials", "user_id = " + uid), 0);
  EXPECT_EQ(Count("sessions"), 1);
  EXPECT_EQ(Count("webauthn_credentials"), 1);
  auto log = ListActivity(*db, 10);
  ASSERT_OK(log);
  ASSERT_EQ(log->size(), 1u);
  // The entry loses its link to the user but keeps the name as text, so the log still tells who
  // acted.
  EXPECT_FALSE((*log)[0].UserID.has_value());
  EXPECT_EQ((*log)[0].Username, "gone");
  EXPECT_FALSE(nlohmann::json((*log)[0]).contains("user_id"));
}

TEST_F(StoreTest, ReEncryptPlaintextTOTP) {
  auto a = NewUser("a");
  auto b = NewUser("b");
  auto c = NewUser("c");
  for (auto* u : {&a, &b, &c}) ASSERT_OK(CreateUser(*db, *u));
  // Without a box nothing is sealed, neither now nor by the re-seal.
  ASSERT_OK(UpdateUserTOTP(*db, a.ID, "PLAINA", true));
  ASSERT_OK(ReEncryptPlaintextTOTP(*db));
  EXPECT_EQ(Text("SELECT totp_secret FROM users WHERE id = ?", {a.ID}), "PLAINA");

  db->SetSecret(TestBox(7));
  ASSERT_OK(UpdateUserTOTP(*db, b.ID, "SEALEDB", true));
  // Kept to show that a sealed secret is left alone: sealing it a second time would change the
  // stored text.
  auto sealedB = Text("SELECT totp_secret FROM users WHERE id = ?", {b.ID});
  // Marks all three rows; the re-seal must not count as a change of the account, so the count
  // below stays 3.
  Sql("UPDATE users SET updated_at = '2020-01-01 00:00:00'");

  ASSERT_OK(ReEncryptPlaintextTOTP(*db));
  auto sealedA = Text("SELECT totp_secret FROM users WHERE id = ?", {a.ID});
  EXPECT_TRUE(sealedA.starts_with("enc:v1:"));
  EXPECT_EQ(Text("SELECT totp_secret FROM users WHERE id = ?", {b.ID}), sealedB);
  // An empty secret means none is set and must not be turned into a sealed empty text.
  EXPECT_EQ(Text("SELECT totp_secret FROM users WHERE id = ?", {c.ID}), "");
  EXPECT_EQ(Count("users", "updated_at = '2020-01-01 00:00:00'"), 3);
  EXPECT_EQ((*GetUserByID(*db, a.ID))->TOTPSecret, "PLAINA");
  EXPECT_EQ((*GetUserByID(*db, b.ID))->TOTPSecret, "SEALEDB");
}

class SessionTest : public StoreTest {
 protected:
  // The base opens the database first. CreateUser then fills in the ids that Make uses.
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_OK(CreateUser(*db, user));
    ASSERT_OK(CreateUser(*db, other));
  }
  Session Make(const std::string& token, clock::TimePoint expires, int64_t uid = 0) {
    Session s;
    s.Token = token;
    // 0 stands for the default user, which works because CreateUser gives out ids above 0.
    s.UserID = uid ? uid : user.ID;
    s.ExpiresAt = expires;
    s.IP = "198.51.100.4";
    s.UserAgent = "Mozilla/5.0 " + token;
    return s;
  }
  User user = NewUser("u");
  User other = NewUser("o");
};

TEST_F(SessionTest, TokensAreStoredOnlyAsTheirDigest) {
  const std::string raw(64, 'a');
  auto s = Make(raw, T0() + 24h);
  s.TwoFAVerified = true;
  ASSERT_OK(CreateSession(*db, s));
  EXPECT_EQ(Count("sessions", "token = '" + raw + "'"), 0);
  EXPECT_EQ(Text("SELECT token FROM sessions"), SessionTokenHash(raw));
  // Pins the digest to a fixed value: with another function, the sessions already stored would no
  // longer be found.
  EXPECT_EQ(SessionTokenHash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto got = GetSession(*db, raw);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  // The row holds no raw token, so this is the caller's own one handed back.
  EXPECT_EQ((*got)->Token, raw);
  EXPECT_EQ((*got)->UserID, user.ID);
  EXPECT_TRUE((*got)->TwoFAVerified);
  EXPECT_EQ((*got)->ExpiresAt, T0() + 24h);  // the fraction survives
  EXPECT_NE((*got)->CreatedAt, clock::TimePoint{});
  EXPECT_EQ((*got)->IP, "");  // not read here

  // The digest itself is not a token.
  auto byHash = GetSession(*db, SessionTokenHash(raw));
  // The lookup hashes whatever it is given, so a digest is hashed once more and matches no row.
  ASSERT_OK(byHash);
  EXPECT_FALSE(byHash->has_value());
  auto joined = GetSessionWithUser(*db, SessionTokenHash(raw));
  ASSERT_OK(joined);
  EXPECT_FALSE(joined->has_value());

  auto list = ListUserSessions(*db, user.ID);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  // A listing has no raw token to give; the digest serves as the id for revoking a session.
  EXPECT_EQ((*list)[0].Token, "");
  EXPECT_EQ((*list)[0].TokenHash, SessionTokenHash(raw));
  EXPECT_EQ((*list)[0].IP, "198.51.100.4");
  EXPECT_EQ((*list)[0].UserAgent, "Mozilla/5.0 " + raw);
  EXPECT_FALSE(nlohmann::json((*list)[0]).contains("token"));
}

TEST_F(SessionTest, RotateMarkAndDelete) {
  ASSERT_OK(CreateSession(*db, Make("old", T0() + 1h)));
  ASSERT_OK(MarkSession2FAVerified(*db, "old"));
  // Rotation changes the token and nothing else checked here: the second-factor mark, the expiry
  // and the IP stay.
  ASSERT_OK(RotateSessionToken(*db, "old", "new"));
  EXPECT_FALSE(GetSession(*db, "old")->has_value());
  auto got = GetSession(*db, "new");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE((*got)->TwoFAVerified);
  EXPECT_EQ((*got)->ExpiresAt, T0() + 1h);
  EXPECT_EQ(Text("SELECT ip FROM sessions"), "198.51.100.4");

  ASSERT_OK(CreateSession(*db, Make("second", T0() + 1h)));
  ASSERT_OK(CreateSession(*db, Make("third", T0() + 1h)));
  ASSERT_OK(CreateSession(*db, Make("foreign", T0() + 1h, other.ID)));
  // The user has new, second and third here. Only new is spared, and the other user's session is
  // out of reach.
  ASSERT_OK(DeleteUserSessionsExcept(*db, user.ID, "new"));
  EXPECT_EQ(Count("sessions", "user_id = " + std::to_string(user.ID)), 1);
  EXPECT_TRUE(GetSession(*db, "new")->has_value());
  EXPECT_TRUE(GetSession(*db, "foreign")->has_value());

  // Revoking by the public id's row, and an empty token keeps nothing.
  ASSERT_OK(CreateSession(*db, Make("fourth", T0() + 1h)));
  ASSERT_OK(DeleteSessionByHash(*db, SessionTokenHash("fourth")));
  EXPECT_FALSE(GetSession(*db, "fourth")->has_value());
  ASSERT_OK(DeleteUserSessionsExcept(*db, user.ID, ""));
  EXPECT_EQ(Count("sessions", "user_id = " + std::to_string(user.ID)), 0);

  ASSERT_OK(DeleteSession(*db, "foreign"));
  EXPECT_EQ(Count("sessions"), 0);
}

TEST_F(SessionTest, ExpiryIsComparedInUTCToTheSecond) {
  ASSERT_OK(CreateSession(*db, Make("expired", T0() - 1min)));
  ASSERT_OK(CreateSession(*db, Make("second-ago", T0() - 1s)));
  // Expires exactly now and still counts as valid; second-ago, at 11:59:59.5, falls in the earlier
  // second and is expired.
  ASSERT_OK(CreateSession(*db, Make("now", T0())));
  ASSERT_OK(CreateSession(*db, Make("later", T0() + 1min)));
  // Makes later the older of the two valid sessions by creation, so ordering by descending id or
  // expiry would put them the wrong way round.
  Sql("UPDATE sessions SET created_at = '2026-03-01 10:00:00' WHERE token = ?",
      {SessionTokenHash("later")});

  auto list = ListUserSessions(*db, user.ID);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  // Newest creation first.
  EXPECT_EQ((*list)[0].TokenHash, SessionTokenHash("now"));
  EXPECT_EQ((*list)[1].TokenHash, SessionTokenHash("later"));

  ASSERT_OK(PurgeExpiredSessions(*db));
  EXPECT_FALSE(GetSession(*db, "expired")->has_value());
  EXPECT_FALSE(GetSession(*db, "second-ago")->has_value());
  EXPECT_TRUE(GetSession(*db, "now")->has_value());
  EXPECT_TRUE(GetSession(*db, "later")->has_value());
}

TEST_F(StoreTest, ActivityListsClampTheirCounts) {
  // 1005 rows are more than the highest count accepted below, 1000. They share one time, so the id
  // alone decides the order.
  Sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1005) "
      "INSERT INTO activity_log (action, detail, created_at) "
      "SELECT 'GET /', 'row ' || x, '2026-03-01 11:00:00' FROM c");
  struct Case {
    int count;
    size_t want;
  } list[] = {{0, 100}, {-1, 100}, {501, 100}, {1, 1}, {500, 500}};
  // A count out of range falls back to the default instead of the nearest limit: 501 gives 100 and
  // not 500, and 5000 in the range query gives 200.
  for (const auto& c : list) {
    auto r = ListActivity(*db, c.count);
    ASSERT_OK(r);
    EXPECT_EQ(r->size(), c.want) << c.count;
    EXPECT_EQ(r->front().Detail, "row 1005");
  }
  Case range[] = {{0, 200}, {5000, 200}, {1000, 1000}, {7, 7}};
  for (const auto& c : range) {
    auto r = ListActivityRange(*db, T0() - 24h, T0(), "", c.count);
    ASSERT_OK(r);
    EXPECT_EQ(r->size(), c.want) << c.count;
  }
}

TEST_F(StoreTest, ActivityRangeBoundsAndFilter) {
  ActivityLog a;
  a.Action = "POST /x";
  a.UserID = std::nullopt;
  struct Row {
    const char* detail;
    const char* at;
  } rows[] = {
      {"before", "2026-03-01 09:59:59"},     {"at-from a_b", "2026-03-01 10:00:00"},
      {"axb inside", "2026-03-01 11:00:00"}, {"100% sicher", "2026-03-01 11:00:00"},
      {"ABC at-to", "2026-03-01 12:00:00"},  {"after", "2026-03-01 12:00:01"},
  };
  for (const auto& r : rows) {
    a.Detail = r.detail;
    ASSERT_OK(InsertActivity(*db, a));
    Sql("UPDATE activity_log SET created_at = ? WHERE detail = ?", {r.at, r.detail});
  }
  // The fractions are cut off: a start of 10:00:00.9 must still take in the row at 10:00:00.
  auto from = clock::FromUTC(2026, 3, 1, 10, 0, 0, 900ms);
  auto to = clock::FromUTC(2026, 3, 1, 12, 0, 0, 100ms);
  auto details = [&](std::string_view filter) {
    std::vector<std::string> out;
    auto r = ListActivityRange(*db, from, to, filter, 200);
    EXPECT_TRUE(r.has_value());
    if (r)
      for (const auto& x : *r) out.push_back(x.Detail);
    return out;
  };
  using V = std::vector<std::string>;
  // Both bounds inclusive to the second; newest first, equal times by id descending.
  EXPECT_EQ(details(""), (V{"ABC at-to", "100% sicher", "axb inside", "at-from a_b"}));
  EXPECT_EQ(details("abc"), V{"ABC at-to"});  // ASCII letters without case
  // "_" and "%" in the filter are the characters themselves, not wildcards.
  EXPECT_EQ(details("a_b"), V{"at-from a_b"});
  EXPECT_EQ(details("0%"), V{"100% sicher"});
  // As a wildcard this would return all four rows in the range, and "a_b" would also match "axb
  // inside".
  EXPECT_EQ(details("%"), V{"100% sicher"});
}

TEST_F(StoreTest, PruneOldActivityKeepsTheBoundarySecond) {
  ActivityLog a;
  a.Action = "x";
  for (const char* at : {"2025-12-01 11:59:59", "2025-12-01 12:00:00", "2026-03-01 12:00:00"}) {
    a.Detail = at;
    ASSERT_OK(InsertActivity(*db, a));
    // The detail holds the wanted time, so it can be copied into created_at.
    Sql("UPDATE activity_log SET created_at = detail WHERE detail = ?", {at});
  }
  // Ninety days back is 2025-12-01 12:00:00.5, and the row at 12:00:00 stays because the
  // comparison is by whole seconds.
  ASSERT_OK(PruneOldActivity(*db, 90 * 24h));  // now 2026-03-01 12:00:00.5
  EXPECT_EQ(Count("activity_log"), 2);
  EXPECT_EQ(Count("activity_log", "created_at = '2025-12-01 11:59:59'"), 0);
}

TEST_F(StoreTest, Passkeys) {
  auto u = NewUser("u");
  auto o = NewUser("o");
  ASSERT_OK(CreateUser(*db, u));
  ASSERT_OK(CreateUser(*db, o));
  ASSERT_OK(AddWebAuthnCredential(*db, u.ID, "cred-1", "", R"({"counter":1})"));
  ASSERT_OK(AddWebAuthnCredential(*db, u.ID, "cred-2", "YubiKey", R"({"counter":5})"));
  // Makes cred-1 the older one, so cred-2 leads the list, which runs from newest to oldest.
  Sql("UPDATE webauthn_credentials SET created_at = '2026-01-01 00:00:00' WHERE credential_id = "
      "'cred-1'");
  // A credential id is unique across users, so another user cannot register it either.
  auto dup = AddWebAuthnCredential(*db, o.ID, "cred-1", "x", "{}");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kErrConstraint));

  auto list = ListWebAuthnCredentials(*db, u.ID);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "YubiKey");
  EXPECT_EQ((*list)[1].Name, "Passkey");
  EXPECT_EQ((*list)[1].CreatedAt, clock::FromUTC(2026, 1, 1));
  EXPECT_FALSE((*list)[1].LastUsedAt.has_value());
  auto j = nlohmann::json((*list)[1]);
  EXPECT_FALSE(j.contains("last_used_at"));
  EXPECT_FALSE(j.contains("data"));

  // Saving new data also marks the passkey as used at the clock's time; LastUsedAt was empty
  // before.
  ASSERT_OK(UpdateWebAuthnCredentialData(*db, "cred-1", R"({"counter":2})"));
  EXPECT_FALSE(UpdateWebAuthnCredentialData(*db, "unknown", "{}"));
  list = ListWebAuthnCredentials(*db, u.ID);
  ASSERT_OK(list);
  EXPECT_EQ((*list)[1].Data, R"({"counter":2})");
  ASSERT_TRUE((*list)[1].LastUsedAt.has_value());
  EXPECT_EQ(*(*list)[1].LastUsedAt, T0());
  EXPECT_TRUE(nlohmann::json((*list)[1]).contains("last_used_at"));

  // Another user's row id deletes nothing: for that user it is not there.
  auto foreign = DeleteWebAuthnCredential(*db, o.ID, (*list)[0].ID);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kErrNotFound));
  EXPECT_EQ(Count("webauthn_credentials"), 2);
  ASSERT_OK(DeleteWebAuthnCredential(*db, u.ID, (*list)[0].ID));
  EXPECT_EQ(Count("webauthn_credentials"), 1);
}

TEST_F(StoreTest, LoginAttemptsCountAndPruneToTheSecond) {
  for (const char* at : {"2026-03-01 11:54:59", "2026-03-01 11:55:00", "2026-03-01 11:59:00"}) {
    ASSERT_OK(RecordLoginAttempt(*db, "198.51.100.7"));
    // The attempt is recorded without a time argument, so the newest row is moved back afterwards,
    // before the next one is added.
    Sql("UPDATE login_attempts SET attempted_at = ? WHERE id = (SELECT MAX(id) FROM "
        "login_attempts)",
        {at});
  }
  // A second key checks that counting and resetting leave other keys alone. It is recent, so the
  // prune does not touch it.
  ASSERT_OK(RecordLoginAttempt(*db, "user:erika"));
  // Since 11:55:00.5: the attempt at 11:55:00 counts, the one a second earlier does not.
  auto n = CountRecentLoginAttempts(*db, "198.51.100.7", T0() - 5min);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);

  ASSERT_OK(PruneLoginAttempts(*db, 5min));
  EXPECT_EQ(Count("login_attempts", "attempt_key = '198.51.100.7'"), 2);

  ASSERT_OK(ResetLoginAttempts(*db, "198.51.100.7"));
  EXPECT_EQ(Count("login_attempts", "attempt_key = '198.51.100.7'"), 0);
  EXPECT_EQ(Count("login_attempts", "attempt_key = 'user:erika'"), 1);
}

}  // namespace
}  // namespace dodive::store
