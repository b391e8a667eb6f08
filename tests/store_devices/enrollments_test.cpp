/*
 * Drives delivery packages through their whole life: created for a device, peeked, bound, claimed,
 * fetched again, handed off to a child, renewed, reissued and purged. Callers work with raw tokens
 * while the table is keyed by their digests, so tests use the store functions for behaviour and
 * plain SQL counts for what is really in the rows. Time comes from the fake clock of the base
 * fixture, which lets expiry be hit to the second. Results are mostly two-layered: the outer test
 * tells of an error, the inner one of a package that is absent or refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fixture.h"
#include "secret/box.h"
#include "store/device_records_internal.h"
#include "store/enrollments.h"

namespace dodive::store::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for packages written without a secret box set on db_, so nothing here depends on a key.
class EnrollmentsTest : public StoreTest {
 protected:
  // A root package of `device` valid for `ttl`.
  DeviceEnrollment Make(int64_t device, const std::string& token, clock::Duration ttl = 72h) {
    // The password is derived from the token, so "tok" gives "geheim-tok" and a test can tell
    // whose package it has read.
    DeviceEnrollment e;
    e.Token = token;
    e.DeviceCertID = device;
    e.Kind = "p12";
    e.Payload = Blob{'P', 'K', 'C', 'S', '1', '2'};
    e.Password = "geheim-" + token;
    // Expiry is absolute and taken from the fake clock: with a ttl of 1h at 12:00 the package ends
    // at 13:00, however long the test really runs.
    e.ExpiresAt = clock::Now() + ttl;
    // A non-fatal check, because ASSERT macros need a function that returns void and this one
    // returns the package.
    auto st = CreateDeviceEnrollment(*db_, e);
    EXPECT_TRUE(st) << st.error().message;
    return e;
  }
};

// Follows one token into the table and back: only its digest is stored, and only the raw form
// finds the row.
TEST_F(EnrollmentsTest, TokensAreStoredAsDigests) {
  int64_t dev = AddDevice("01");
  auto e = Make(dev, "raw-token-1");
  // MailLang stays empty in the caller's struct although the row below has 'de': the default goes
  // into the row, not back into e.
  EXPECT_EQ(e.MailLang, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE token = 'raw-token-1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE token = ?",
                  {internal::TokenDigest("raw-token-1")}),
            1);
  // Pins the digest to a fixed answer in lower-case hex. With another digest or spelling, links
  // already handed out would no longer find their rows.
  EXPECT_EQ(internal::TokenDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE mail_lang = 'de'"), 1);
  auto peek = PeekDeviceEnrollment(*db_, "raw-token-1");
  // The first operand rules out an error, the second a missing package; both must hold before the
  // double dereference below.
  ASSERT_TRUE(peek && *peek);
  // The row has only the digest, so the raw token here is the one the caller passed in.
  EXPECT_EQ((*peek)->Token, "raw-token-1");
  EXPECT_EQ((*peek)->Password, "geheim-raw-token-1");
  EXPECT_TRUE((*peek)->Payload.empty());  // peek does not read the payload
  // The argument is digested before the lookup, so a digest copied out of the table finds nothing
  // when used as a token.
  EXPECT_FALSE(*PeekDeviceEnrollment(*db_, internal::TokenDigest("raw-token-1")));
}

// A package may be claimed once, even when many callers arrive together; the losers get an empty
// result, not an error.
TEST_F(EnrollmentsTest, ClaimOnceAmongSixteen) {
  int64_t dev = AddDevice("01");
  Make(dev, "tok");
  std::atomic<int> won{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      // All threads share one DB object. A false outer result is a real failure, such as a busy
      // database, and is counted apart from a lost race.
      auto r = ClaimDeviceEnrollment(*db_, "tok");
      if (!r)
        ++failed;
      else if (*r) {
        ++won;
        // The parentheses around Blob are needed: the preprocessor would otherwise split the
        // macro's arguments at the commas inside the braces.
        EXPECT_EQ((*r)->Payload, (Blob{'P', 'K', 'C', 'S', '1', '2'}));
        EXPECT_EQ((*r)->Password, "geheim-tok");
      }
    });
  // The lambdas hold the counters by reference, so every thread must end before the totals are
  // read and the locals go away.
  for (auto& t : threads) t.join();
  // Sixteen calls should split into 1 package, 15 empty results and 0 errors.
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(failed.load(), 0);
  auto d = GetDeviceCert(*db_, dev);
  // Claiming also stamps the device itself. Exact equality works because the fake clock does not
  // move during the race.
  EXPECT_EQ((*d)->ProvisionedAt, clock::Now());
  EXPECT_TRUE(*DeviceEnrollmentWasFetched(*db_, dev));
}

// Races the two writes on one root: binding is for the first browser only, while handing off may
// be repeated.
TEST_F(EnrollmentsTest, BindOnceAndOneChildAmongSixteen) {
  int64_t dev = AddDevice("01");
  Make(dev, "tok");
  std::atomic<int> bound{0}, handed{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // i is captured by value, as the loop changes it while threads run; each thread thus has its
      // own browser secret and child token.
      auto b = BindDeviceEnrollment(*db_, "tok", fmt::format("browser-{}", i), "ua", "ip");
      if (!b)
        ++failed;
      else if (*b)
        ++bound;
      auto h =
          HandOffDeviceEnrollment(*db_, "tok", fmt::format("child-{}", i), clock::Now() + 300s);
      // A refusal with the expected text is not counted as failed; it would still show up as
      // handed falling short of 16.
      if (h)
        ++handed;
      else if (h.error().message != "kein übergebbares Paket")
        ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bound.load(), 1);
  // Each thread tries to bind before it hands off, so the root is already bound at the first
  // hand-off. All 16 succeeding shows that a bound root can still be passed on.
  EXPECT_EQ(handed.load(), 16);
  EXPECT_EQ(failed.load(), 0);
  // Every hand-off replaced the previous child: one root, one child.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE parent_token <> ''"), 1);
}

// Both windows exclude their end: a claim fails at the expiry instant, a re-fetch fails exactly 15
// minutes after the claim.
TEST_F(EnrollmentsTest, ClaimAndRefetchWindows) {
  int64_t dev = AddDevice("01");
  Make(dev, "exp", 10min);
  fake_.Advance(10min);  // expires_at == now: no longer claimable
  EXPECT_FALSE(*ClaimDeviceEnrollment(*db_, "exp"));

  // Replaces the expired "exp" package of the same device, which is why the purge below finds one
  // row and not two.
  Make(dev, "tok", 1h);
  auto c = ClaimDeviceEnrollment(*db_, "tok");
  ASSERT_TRUE(c && *c);
  // The claim time starts the re-fetch window. Claimed at 12:10, the package can be fetched again
  // until just before 12:25.
  EXPECT_EQ((*c)->ClaimedAt, clock::Now());
  EXPECT_FALSE(*ClaimDeviceEnrollment(*db_, "tok"));
  fake_.Advance(15min - 1s);
  auto r = RefetchDeviceEnrollment(*db_, "tok");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->Payload, (Blob{'P', 'K', 'C', 'S', '1', '2'}));
  fake_.Advance(1s);  // exactly 15 minutes after the claim
  EXPECT_FALSE(*RefetchDeviceEnrollment(*db_, "tok"));
  // A claimed package is purged when its re-fetch window closes, here at 12:25, although its own
  // expiry would be 13:10.
  EXPECT_EQ(*PurgeDeviceEnrollments(*db_), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments"), 0);
  EXPECT_FALSE(*PeekDeviceEnrollment(*db_, "tok"));
}

// A revoked or deleted device's links are gone: no page, no claim, no re-fetch, no hand-off,
// no password mail. Revoking removes the packages; one left from before (a revocation written
// without that) is not served either.
TEST_F(EnrollmentsTest, RevokedOrDeletedDeviceEndsItsPackages) {
  // One way for a device to end: name labels failures, end carries it out, and rows_left tells
  // whether the package rows outlive it.
  struct Case {
    const char* name;
    std::function<void(int64_t)> end;
    bool rows_left;
  } cases[] = {
      {"revoked", [&](int64_t id) { ASSERT_TRUE(RevokeDeviceCert(*db_, id)); }, false},
      {"deleted", [&](int64_t id) { ASSERT_TRUE(DeleteDeviceCert(*db_, id)); }, false},
      {"revoked earlier",
       [&](int64_t id) {
         // Writes the column directly, so the package rows stay. The reads must then look at the
         // device's revocation themselves instead of relying on the rows being gone.
         ASSERT_TRUE(
             db_->Exec("UPDATE device_certs SET revoked_at = ? WHERE id = ?", {clock::Now(), id}));
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database, so the number keeps serials and tokens apart: the first case
    // uses A1, B1, "open1", "fetched1" and "other1".
    std::string k = std::to_string(++n);
    int64_t dev = AddDevice("A" + k);
    Make(dev, "open" + k);
    Make(dev, "fetched" + k);  // replaces "open": one package per device
    // Claimed first, so that the re-fetch below would succeed if the device had not ended.
    ASSERT_TRUE(*ClaimDeviceEnrollment(*db_, "fetched" + k));
    Make(AddDevice("B" + k), "other" + k);
    // Taken anew in each round because the B devices of earlier rounds keep their packages: 1,
    // then 2, then 3.
    int64_t other_rows =
        Count("SELECT COUNT(*) FROM device_enrollments WHERE device_cert_id <> ?", {dev});
    // A failed ASSERT inside end only leaves the lambda; the checks below still run for this case.
    c.end(dev);
    // No time has passed since the claim, so the 15-minute window is open and only the ended
    // device can explain the empty result.
    EXPECT_FALSE(*RefetchDeviceEnrollment(*db_, "fetched" + k));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE device_cert_id = ?", {dev}) > 0,
              c.rows_left);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE device_cert_id <> ?", {dev}),
              other_rows);
    // A fresh package of a device that is already revoked (the old rows' case).
    if (c.rows_left) {
      // Clears the surviving row, so that the checks below concern the new package alone.
      ASSERT_TRUE(db_->Exec("DELETE FROM device_enrollments WHERE device_cert_id = ?", {dev}));
      // Creating a package for a revoked device succeeds; the refusal comes from each later read
      // or write.
      Make(dev, "late" + k);
      EXPECT_FALSE(*PeekDeviceEnrollment(*db_, "late" + k));
      EXPECT_FALSE(*ClaimDeviceEnrollment(*db_, "late" + k));
      // Hand-off reports a refusal as an error, so the outer result is tested here, unlike the
      // neighbouring calls with their inner result.
      EXPECT_FALSE(HandOffDeviceEnrollment(*db_, "late" + k, "copy" + k, clock::Now() + 5min));
      EXPECT_FALSE(*EnrollmentForPasswordMail(*db_, "late" + k));
    }
    // Ending one device must leave another device's link working.
    EXPECT_TRUE(*PeekDeviceEnrollment(*db_, "other" + k));
  }
}

// Walks a package through binding, replacement, expiry, renewal and claim, and checks what the
// device-level reads return at each stage.
TEST_F(EnrollmentsTest, BindRenewAndLatest) {
  int64_t dev = AddDevice("01");
  Make(dev, "tok", 1h);
  EXPECT_TRUE(*BindDeviceEnrollment(*db_, "tok", "secret-1", "Safari", "10.0.0.1"));
  // The second bind comes back false without an error and overwrites nothing, as the peek below
  // still shows the first secret and agent.
  EXPECT_FALSE(*BindDeviceEnrollment(*db_, "tok", "secret-2", "Chrome", "10.0.0.2"));
  auto p = PeekDeviceEnrollment(*db_, "tok");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->BoundTo, "secret-1");
  EXPECT_EQ((*p)->BoundAgent, "Safari");
  EXPECT_EQ((*p)->BoundAt, clock::Now());
  EXPECT_FALSE(*RenewDeviceEnrollment(*db_, "tok", clock::Now() + 2h));  // bound
  EXPECT_FALSE(*AdminReadDeviceEnrollment(*db_, dev));                   // bound: no admin download

  // A new package takes the place of the old one even when that was already bound.
  Make(dev, "tok2", 1h);  // replaces the first
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments"), 1);
  fake_.Advance(1h);
  EXPECT_FALSE(*BindDeviceEnrollment(*db_, "tok2", "s", "ua", "ip"));  // expired
  // The last argument decides about expired packages: false leaves them out, true returns them, as
  // the next call shows.
  EXPECT_FALSE(*LatestDeviceEnrollment(*db_, dev, false));
  auto latest = LatestDeviceEnrollment(*db_, dev, true);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Password, "geheim-tok2");
  // Without a box no raw token can be recovered, so the caller gets only the digest to identify
  // the row by.
  EXPECT_TRUE((*latest)->Token.empty());
  EXPECT_EQ((*latest)->TokenDigest, internal::TokenDigest("tok2"));
  // The admin read takes a device id and, unlike a bind or claim, still serves a package that has
  // expired, as long as it is unbound.
  auto admin = AdminReadDeviceEnrollment(*db_, dev);
  ASSERT_TRUE(admin && *admin);
  EXPECT_EQ((*admin)->Payload, (Blob{'P', 'K', 'C', 'S', '1', '2'}));
  EXPECT_TRUE(*RenewDeviceEnrollment(*db_, "tok2", clock::Now() + 1h));  // revived
  EXPECT_TRUE(*BindDeviceEnrollment(*db_, "tok2", "s", "ua", "ip"));
  // Pending means not yet claimed; being bound does not take the device off the list.
  EXPECT_EQ(*ListPendingEnrollmentCertIDs(*db_), std::set<int64_t>{dev});
  // Only the absence of an error is tested here; the two checks below prove that the claim took
  // effect.
  ASSERT_TRUE(ClaimDeviceEnrollment(*db_, "tok2"));
  EXPECT_FALSE(*BindDeviceEnrollment(*db_, "tok2", "t", "ua", "ip"));  // claimed
  EXPECT_TRUE(ListPendingEnrollmentCertIDs(*db_)->empty());
}

// Follows a root and its children: a child has its own token and life but carries the root's
// content.
TEST_F(EnrollmentsTest, HandOff) {
  int64_t dev = AddDevice("01");
  Make(dev, "root", 1h);
  auto child = HandOffDeviceEnrollment(*db_, "root", "child1", clock::Now() + 300s);
  ASSERT_TRUE(child && *child) << (child ? "" : child.error().message);
  EXPECT_EQ((*child)->Token, "child1");
  // The returned child names its parent by raw token, whereas one read back from the table names
  // it by digest, as the peek below shows.
  EXPECT_EQ((*child)->ParentToken, "root");
  // A second hand-off replaces the first child.
  ASSERT_TRUE(HandOffDeviceEnrollment(*db_, "root", "child2", clock::Now() + 300s));
  // Replaced children lose their link at once, although child1 had not expired.
  EXPECT_FALSE(*PeekDeviceEnrollment(*db_, "child1"));
  auto peek = PeekDeviceEnrollment(*db_, "child2");
  ASSERT_TRUE(peek && *peek);
  EXPECT_EQ((*peek)->Password, "geheim-root");
  EXPECT_EQ((*peek)->ParentToken, internal::TokenDigest("root"));
  // Joins the child to its root through the stored digest. Equal columns show that payload and
  // password were copied as stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments e JOIN device_enrollments r ON r.token "
                  "= e.parent_token "
                  "WHERE e.payload_enc = r.payload_enc AND e.password_enc = r.password_enc"),
            1);

  // Children are invisible to the device-level reads but live on their own.
  auto latest = LatestDeviceEnrollment(*db_, dev, true);
  ASSERT_TRUE(latest && *latest);
  // The child is the newer row, yet the device's latest package is still the root.
  EXPECT_EQ((*latest)->TokenDigest, internal::TokenDigest("root"));
  EXPECT_EQ(*ListPendingEnrollmentCertIDs(*db_), std::set<int64_t>{dev});

  // Refused: a child, a token without a row; earlier children stay.
  for (const char* bad : {"child2", "nothing"}) {
    // A child cannot be handed on again. It gets the same message as an unknown token, so the
    // answer does not tell the two cases apart.
    auto r = HandOffDeviceEnrollment(*db_, bad, "x", clock::Now() + 300s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kein übergebbares Paket");
  }
  EXPECT_TRUE(*PeekDeviceEnrollment(*db_, "child2"));

  // Claiming the child provisions the device; the next purge drops the unclaimed root.
  ASSERT_TRUE(BindDeviceEnrollment(*db_, "child2", "phone", "iPhone", "10.0.0.9"));
  auto c = ClaimDeviceEnrollment(*db_, "child2");
  ASSERT_TRUE(c && *c);
  // The count of 1 is the root alone; the claimed child stays for its re-fetch window, as the last
  // check confirms.
  EXPECT_EQ(*PurgeDeviceEnrollments(*db_), 1);
  EXPECT_FALSE(*PeekDeviceEnrollment(*db_, "root"));
  EXPECT_TRUE(*RefetchDeviceEnrollment(*db_, "child2"));
}

// A root must be both unclaimed and unexpired to be handed off; each condition is broken on its
// own device.
TEST_F(EnrollmentsTest, HandOffRefusedFromClaimedOrExpiredRoot) {
  int64_t dev = AddDevice("01");
  Make(dev, "root", 1h);
  ASSERT_TRUE(HandOffDeviceEnrollment(*db_, "root", "child", clock::Now() + 300s));
  fake_.Advance(1h);  // the root has expired
  auto r = HandOffDeviceEnrollment(*db_, "root", "late", clock::Now() + 300s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "kein übergebbares Paket");
  // The child has expired by now too, but expiry alone deletes nothing; a row goes only by purge
  // or replacement.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments"), 2);  // the earlier child stays

  int64_t dev2 = AddDevice("02");
  Make(dev2, "root2", 1h);
  ASSERT_TRUE(ClaimDeviceEnrollment(*db_, "root2"));
  EXPECT_FALSE(HandOffDeviceEnrollment(*db_, "root2", "c2", clock::Now() + 300s));
}

// Once the device has been seen, its unclaimed root is superfluous, while an unclaimed child lasts
// until an hour past its expiry.
TEST_F(EnrollmentsTest, PurgeAfterTheDeviceWasSeen) {
  int64_t dev = AddDevice("01");
  Make(dev, "root", 1h);
  ASSERT_TRUE(HandOffDeviceEnrollment(*db_, "root", "child", clock::Now() + 300s));
  // Nothing qualifies yet: neither package is claimed or expired, and the device has not been
  // seen.
  EXPECT_EQ(*PurgeDeviceEnrollments(*db_), 0);
  // The device is found by its serial, the "01" given to AddDevice, not by its row id.
  ASSERT_TRUE(RecordDeviceCertSeen(*db_, "01", "10.0.0.1", "a", clock::Now()));
  EXPECT_EQ(*PurgeDeviceEnrollments(*db_), 1);  // the unclaimed root
  EXPECT_TRUE(*PeekDeviceEnrollment(*db_, "child"));
  // The child ends at 12:05 and may be purged from 13:05:00; this moves the clock to 13:04:59.
  fake_.Advance(300s + 1h - 1s);
  EXPECT_EQ(*PurgeDeviceEnrollments(*db_), 0);
  fake_.Advance(1s);  // one hour after the child's own expiry
  EXPECT_EQ(*PurgeDeviceEnrollments(*db_), 1);
}

// Replacing a package removes the old one and inserts the new one. Both must take effect or
// neither, or a failed insert would leave the device without a link.
TEST_F(EnrollmentsTest, CreateKeepsThePreviousPackageWhenTheInsertFails) {
  int64_t a = AddDevice("01"), b = AddDevice("02");
  Make(a, "shared", 1h);
  Make(b, "mine", 1h);
  DeviceEnrollment e;
  e.Token = "shared";  // exists already (device a)
  e.DeviceCertID = b;
  e.Kind = "p12";
  e.Payload = Blob{1};
  e.ExpiresAt = clock::Now() + 1h;
  // Fails because the digest of "shared" is already the token of device a's row.
  EXPECT_FALSE(CreateDeviceEnrollment(*db_, e));
  EXPECT_TRUE(*PeekDeviceEnrollment(*db_, "mine"));
}

// Covers the password mail, which outlives the link by an hour, and the progress flags for a
// fetched and a used package.
TEST_F(EnrollmentsTest, PurgeProgressAndPasswordMail) {
  int64_t dev = AddDevice("01");
  auto e = Make(dev, "tok", 1h);
  EXPECT_TRUE(*EnrollmentForPasswordMail(*db_, "tok"));
  auto prog = EnrollmentProgress(*db_, "tok");
  ASSERT_TRUE(prog);
  EXPECT_FALSE(prog->Fetched);
  EXPECT_FALSE(prog->Used);
  // An unknown token reads as no progress rather than an error, so a caller cannot learn from this
  // whether a token exists.
  auto none = EnrollmentProgress(*db_, "nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Fetched || none->Used);

  ASSERT_TRUE(MarkEnrollmentPasswordMailed(*db_, "tok"));
  auto pm = EnrollmentForPasswordMail(*db_, "tok");
  ASSERT_TRUE(pm && *pm);
  EXPECT_EQ((*pm)->PwMailedAt, clock::Now());
  // Make leaves MailLang empty, so this is the default that was filled in when the row was
  // created.
  EXPECT_EQ((*pm)->MailLang, "de");

  // Expired: the password mail still works for an hour, then the package is purged.
  fake_.Advance(2h - 1s);
  // The link ended at 13:00 and it is now 13:59:59. Mail and purge share the limit: at 14:00:00
  // the mail is refused and the row may go.
  EXPECT_TRUE(*EnrollmentForPasswordMail(*db_, "tok"));
  EXPECT_EQ(*PurgeDeviceEnrollments(*db_), 0);
  fake_.Advance(1s);
  EXPECT_FALSE(*EnrollmentForPasswordMail(*db_, "tok"));
  EXPECT_EQ(*PurgeDeviceEnrollments(*db_), 1);

  // Claimed, then the device is seen after the package was made: fetched and used.
  Make(dev, "tok2", 1h);
  ASSERT_TRUE(ClaimDeviceEnrollment(*db_, "tok2"));
  // The clock has not moved since the package was made; the extra second puts the sighting after
  // it, which is what counts as used.
  ASSERT_TRUE(RecordDeviceCertSeen(*db_, "01", "10.0.0.1", "a", clock::Now() + 1s));
  prog = EnrollmentProgress(*db_, "tok2");
  EXPECT_TRUE(prog->Fetched);
  EXPECT_TRUE(prog->Used);
}

}  // namespace
}  // namespace dodive::store::testing

namespace dodive::store::testing {
namespace {

using namespace std::chrono_literals;

// Fixture for packages sealed with a key; each test sets the box itself, so it can also swap or
// remove it.
class SealedEnrollmentsTest : public StoreTest {
 protected:
  // Fills the whole key with one byte, so equal fills give boxes that open each other's data and
  // different fills do not.
  static std::shared_ptr<secret::Box> KeyBox(uint8_t fill) {
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(fill);
    return secret::Box::FromKey(key);
  }
};

// Checks the sealed form in the table, then claims through a child to show that the copied values
// still open.
TEST_F(SealedEnrollmentsTest, SealedAtRestAndCopiedToChildren) {
  db_->SetSecret(KeyBox(7));
  int64_t dev = AddDevice("01");
  DeviceEnrollment e;
  e.Token = "tok";
  e.DeviceCertID = dev;
  e.Kind = "mobileconfig";
  e.Payload = Blob{'<', 'p', 'l', 'i', 's', 't', '>'};
  e.Password = "pw";
  e.ExpiresAt = clock::Now() + 1h;
  e.ViaRollout = true;
  e.MailLang = "zh";
  ASSERT_TRUE(CreateDeviceEnrollment(*db_, e));
  // Compares the leading marker of each column: 7 characters for the password, 8 bytes for the
  // payload. The cast is needed because SQLite never treats a text and a blob as equal.
  EXPECT_EQ(
      Count("SELECT COUNT(*) FROM device_enrollments WHERE substr(password_enc, 1, 7) = 'enc:v1:' "
            "AND substr(payload_enc, 1, 8) = CAST('ZERVENC1' AS BLOB) AND via_rollout = 1 AND "
            "mail_lang = 'zh'"),
      1);
  ASSERT_TRUE(HandOffDeviceEnrollment(*db_, "tok", "child", clock::Now() + 300s));
  auto c = ClaimDeviceEnrollment(*db_, "child");
  ASSERT_TRUE(c && *c) << (c ? "none" : c.error().message);
  EXPECT_EQ((*c)->Payload, e.Payload);
  EXPECT_EQ((*c)->Password, "pw");
}

// Decryption comes after the claim has been written, so a wrong key costs the caller the package
// instead of leaving it claimable.
TEST_F(SealedEnrollmentsTest, WrongKeyFailsButTheClaimStands) {
  db_->SetSecret(KeyBox(7));
  int64_t dev = AddDevice("01");
  DeviceEnrollment e;
  e.Token = "tok";
  e.DeviceCertID = dev;
  e.Kind = "p12";
  e.Payload = Blob{1, 2, 3};
  e.Password = "pw";
  e.ExpiresAt = clock::Now() + 1h;
  ASSERT_TRUE(CreateDeviceEnrollment(*db_, e));
  db_->SetSecret(KeyBox(8));
  auto peek = PeekDeviceEnrollment(*db_, "tok");
  ASSERT_FALSE(peek);
  // Only the prefix is compared, since the rest of the message is the cause reported from
  // underneath.
  EXPECT_TRUE(peek.error().message.starts_with("Kennwort des Auslieferungspakets: "))
      << peek.error().message;
  auto c = ClaimDeviceEnrollment(*db_, "tok");
  ASSERT_FALSE(c);
  // The failed call above still set claimed_at; the error does not undo it.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE claimed_at IS NOT NULL"), 1);

  // A package whose password opens but whose payload does not.
  db_->SetSecret(KeyBox(7));
  // Same token and device again: the claimed row is replaced, so the token does not collide and
  // the new row can be claimed.
  ASSERT_TRUE(CreateDeviceEnrollment(*db_, e));
  auto other = KeyBox(8)->EncryptBytes(Blob{9});
  ASSERT_TRUE(other);
  // No WHERE is needed, as the table has a single row. The password stays sealed under key 7, so
  // the claim gets past it and fails at the payload.
  ASSERT_TRUE(db_->Exec("UPDATE device_enrollments SET payload_enc = ?", {*other}));
  c = ClaimDeviceEnrollment(*db_, "tok");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "Auslieferungspaket konnte nicht entschlüsselt werden");
}

}  // namespace
}  // namespace dodive::store::testing

namespace dodive::store::testing {
namespace {

using namespace std::chrono_literals;

// The raw token is kept only sealed: the latest package of a device answers the same link,
// without the key nothing opens it, and a package stored without a sealed copy gets a fresh
// token in one conditional update.
TEST_F(SealedEnrollmentsTest, RawTokenSealedForShowingTheLinkAgain) {
  std::array<uint8_t, secret::kKeySize> key{};
  key.fill(3);
  db_->SetSecret(secret::Box::FromKey(key));
  int64_t dev = AddDevice("01");
  DeviceEnrollment e;
  e.Token = "raw-link-token";
  e.DeviceCertID = dev;
  e.Kind = "p12";
  e.Payload = Blob{1};
  e.Password = "pw";
  e.ExpiresAt = clock::Now() + 1h;
  ASSERT_TRUE(CreateDeviceEnrollment(*db_, e));
  // The marker alone would not prove sealing; instr also rules out the readable token anywhere in
  // the column.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE substr(token_enc, 1, 7) = "
                  "'enc:v1:' AND instr(token_enc, 'raw-link-token') = 0"),
            1);
  auto latest = LatestDeviceEnrollment(*db_, dev, true);
  ASSERT_TRUE(latest && *latest);
  // With a box set, the token is opened from token_enc, where the same read without a box returns
  // it empty.
  EXPECT_EQ((*latest)->Token, "raw-link-token");

  // A package from before the sealed copy: no token to show, so it gets a new one.
  ASSERT_TRUE(db_->Exec("UPDATE device_enrollments SET token_enc = ''", {}));
  latest = LatestDeviceEnrollment(*db_, dev, true);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->Token, "");
  // Addressed by digest, because the raw token is unknown at this point. The row moves to the new
  // token and takes the new expiry.
  auto moved =
      ReissueEnrollmentToken(*db_, (*latest)->TokenDigest, "fresh-token", clock::Now() + 2h);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_FALSE(*PeekDeviceEnrollment(*db_, "raw-link-token"));
  ASSERT_TRUE(*PeekDeviceEnrollment(*db_, "fresh-token"));
  // The new token was sealed as well, so the link can be shown again from here on.
  EXPECT_EQ((*LatestDeviceEnrollment(*db_, dev, false))->Token, "fresh-token");
  // Bound meanwhile: nothing changes.
  ASSERT_TRUE(*BindDeviceEnrollment(*db_, "fresh-token", "secret", "ua", "127.0.0.2"));
  auto refused = ReissueEnrollmentToken(*db_, internal::TokenDigest("fresh-token"), "third",
                                        clock::Now() + 2h);
  ASSERT_TRUE(refused);
  // A bound package is refused with false, not with an error.
  EXPECT_FALSE(*refused);

  // Without the box the raw token is never stored.
  db_->SetSecret(nullptr);
  e.Token = "clear-db-token";
  // Replaces the bound package, so the count below sees this row only. The expiry set at the start
  // still holds, as the clock has not moved.
  ASSERT_TRUE(CreateDeviceEnrollment(*db_, e));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments WHERE token_enc = ''"), 1);
  EXPECT_EQ((*LatestDeviceEnrollment(*db_, dev, false))->Token, "");
}

}  // namespace
}  // namespace dodive::store::testing
