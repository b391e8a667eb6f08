// The sync against a real slapd: first run, unchanged second run, the brake and its forced
// repetition, disabled accounts, adoption of hand-made persons, and the re-apply of HAProxy
// after any run that changed persons (also one that a later step ended with an error).
#include <gtest/gtest.h>

#include "directory/sync.h"
#include "secret/box.h"
#include "slapd.h"
#include "store/db.h"
#include "store/device_certs.h"
#include "store/persons.h"
#include "store/users.h"

namespace dodive::directory {
namespace {

using namespace std::chrono_literals;
using dirtest::User;

// Each test gets its own slapd, database and Syncer. The servers use the same default ports, so
// two of these tests cannot run at the same time on one machine.
class DirectorySync : public ::testing::Test {
 protected:
  void SetUp() override {
    ldap.Start();
    // A failed ASSERT inside Start leaves just Start. Without this check the setup would go on
    // with no server.
    if (HasFatalFailure()) return;
    auto d = store::DB::Open(tmp / "t.db");
    ASSERT_TRUE(d) << d.error().message;
    db = std::move(*d);
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(5);
    db->SetSecret(secret::Box::FromKey(key));
    Config c = dirtest::SyncConfig(ldap);
    // Disabled accounts must stay in the search result. If the server filtered them out, the sync
    // could not tell a disabled person from one that is gone.
    c.SkipBlocked = false;
    ASSERT_TRUE(Save(*db, c));
    // Stands in for the re-apply of HAProxy: it counts the calls and returns a result that a test
    // can turn into a failure.
    syncer = std::make_unique<Syncer>(*db, [this]() -> Status {
      ++resyncs;
      return resyncResult;
    });
  }

  // Both ends are included, so Users(3, 3)[0] rebuilds exactly person 3. Tests use this to get the
  // DN of an entry they added earlier.
  std::vector<User> Users(int from, int to) {
    std::vector<User> u;
    for (int i = from; i <= to; ++i)
      u.push_back({.n = i,
                   .cn = fmt::format("Person {:05}", i),
                   .mail = fmt::format("p{}@example.org", i)});
    return u;
  }
  int64_t Activity() {
    auto row = db->QueryRow("SELECT COUNT(*) FROM activity_log");
    // A failed query gives -1, so it cannot pass for an empty log.
    return row && *row ? (*row)->Int(0) : -1;
  }
  // Reads the table anew on each call, so it has to be called again after a run. Looking up a
  // missing name yields an empty Person and no error.
  std::map<std::string, store::Person> ByName() {
    std::map<std::string, store::Person> out;
    auto persons = store::ListPersons(*db);
    EXPECT_TRUE(persons);
    if (persons)
      for (auto& p : *persons) out[p.DisplayName] = p;
    return out;
  }
  int64_t AddDevice(int64_t person_id, const std::string& serial) {
    store::DeviceCert d;
    d.Label = "Gerät " + serial;
    d.Platform = "windows";
    d.Serial = serial;
    d.Fingerprint = "sha256:" + std::string(64, 'b');
    d.NotAfter = clock::Now() + 24h * 300;
    d.PersonID = person_id;
    EXPECT_TRUE(store::CreateDeviceCert(*db, d));
    // The id is filled in by CreateDeviceCert and can be read only after that call.
    return d.ID;
  }

  dirtest::Slapd ldap;
  testutil::TempDir tmp;
  std::unique_ptr<store::DB> db;
  // Declared after db and therefore destroyed before the database it works on.
  std::unique_ptr<Syncer> syncer;
  int resyncs = 0;
  Status resyncResult;
};

TEST_F(DirectorySync, FirstRunCreatesMembersSecondChangesNothing) {
  auto users = Users(1, 1200);
  users.push_back({.n = 9001, .cn = "Gesperrt", .mail = "locked@example.org", .uac = 514});
  users.push_back({.n = 9002, .cn = "Draussen", .mail = "out@example.org", .member = false});
  ldap.AddUsers(users);
  auto r = syncer->RunNow(false);
  EXPECT_TRUE(r.Applied()) << r.Err << r.Suspect;
  EXPECT_EQ(r.Seen, 1201);  // the disabled member is found but not created
  EXPECT_EQ(r.Created, 1200);
  // One change and one activity row per created person, but a single re-apply for the whole run.
  EXPECT_EQ(r.Changes.size(), 1200u);
  EXPECT_EQ(r.Changes.front().Detail, "neu aus dem Verzeichnis (p1@example.org)");
  EXPECT_EQ(Activity(), 1200);
  EXPECT_EQ(resyncs, 1);
  auto p = ByName()["Person 00007"];
  EXPECT_EQ(p.Source, "ldap");
  EXPECT_EQ(p.ExtID, dirtest::GUIDHex(7));
  EXPECT_EQ(p.EASUser, "u7");
  EXPECT_EQ(p.UPN, "u7@example.org");
  EXPECT_EQ(p.DirStatus, "active");
  EXPECT_EQ(ByName().count("Gesperrt"), 0u);

  // The directory is unchanged, so the second run must write nothing: no log rows and no further
  // re-apply.
  auto again = syncer->RunNow(false);
  EXPECT_TRUE(again.Applied());
  EXPECT_EQ(again.Created + again.Updated + again.Adopted + again.Gone + again.Disabled, 0);
  EXPECT_TRUE(again.Changes.empty());
  EXPECT_EQ(Activity(), 1200);
  EXPECT_EQ(resyncs, 1);
  // A run without changes still replaces the last result.
  EXPECT_EQ(syncer->Last().StartedAt, again.StartedAt);
}

TEST_F(DirectorySync, BrakeThenForcedRetirementRevokesCertificates) {
  ldap.AddUsers(Users(1, 40));
  ASSERT_TRUE(syncer->RunNow(false).Applied());
  auto persons = ByName();
  int64_t dev = AddDevice(persons["Person 00001"].ID, "0A01");
  // The second certificate belongs to another of the twelve, so the forced run has more than one
  // to revoke.
  AddDevice(persons["Person 00002"].ID, "0A02");
  std::vector<std::string> gone;
  for (int i = 1; i <= 12; ++i) gone.push_back(dirtest::UserDN(Users(i, i)[0]));
  ldap.Delete(gone);
  // The first run has already caused a re-apply, so later checks count from here.
  int before = resyncs;
  // 12 of 40 is 30 percent, enough for the brake. The run still reports the 28 entries it saw, but
  // changes neither persons nor certificates and does not touch HAProxy.
  auto braked = syncer->RunNow(false);
  EXPECT_FALSE(braked.Applied());
  EXPECT_EQ(braked.Suspect,
            "12 von 40 Personen wären aus dem Verzeichnis abgemeldet und ihre Zertifikate "
            "gesperrt worden — angewandt wurde nichts");
  EXPECT_EQ(braked.Seen, 28);
  EXPECT_EQ(ByName()["Person 00001"].DirStatus, "active");
  EXPECT_FALSE((*store::GetDeviceCert(*db, dev))->Revoked());
  EXPECT_EQ(resyncs, before);

  // The argument true carries out the same retirement in spite of the brake, with one re-apply for
  // all twelve.
  auto forced = syncer->RunNow(true);
  EXPECT_TRUE(forced.Applied()) << forced.Err;
  EXPECT_EQ(forced.Gone, 12);
  EXPECT_EQ(ByName()["Person 00001"].DirStatus, "gone");
  EXPECT_TRUE((*store::GetDeviceCert(*db, dev))->Revoked());
  EXPECT_EQ(resyncs, before + 1);
  // Without this flag the loop would pass silently if person 1 were missing from the changes.
  bool found = false;
  for (const auto& c : forced.Changes) {
    if (c.Name == "Person 00001") {
      found = true;
      EXPECT_EQ(c.Kind, "gone");
      EXPECT_EQ(c.Detail, "nicht mehr im Verzeichnis — 1 Zertifikat(e) gesperrt");
    }
  }
  EXPECT_TRUE(found);
  auto rows = *store::ListActivity(*db, 1);
  // The shortened name fits each of the twelve, so the test does not depend on which one is logged
  // last.
  EXPECT_NE(rows.front().Detail.find("LDAP-Sync: Person \"Person 000"), std::string::npos);
}

TEST_F(DirectorySync, DisabledAdoptedAndRenamed) {
  store::Person manual;
  manual.DisplayName = "Handarbeit";
  manual.Mail = "P3@Example.org";
  manual.Source = "manual";
  ASSERT_TRUE(store::CreatePerson(*db, manual));
  ldap.AddUsers(Users(1, 4));
  auto r = syncer->RunNow(false);
  EXPECT_EQ(r.Created, 3);
  EXPECT_EQ(r.Adopted, 1);
  auto adopted = ByName()["Person 00003"];
  // Adoption keeps the row and its id, so whatever refers to the person stays valid, while the
  // name now comes from the directory.
  EXPECT_EQ(adopted.ID, manual.ID);
  EXPECT_EQ(adopted.Source, "ldap");

  AddDevice(ByName()["Person 00002"].ID, "0B02");
  ldap.Modify("dn: " + dirtest::UserDN(Users(2, 2)[0]) +
              "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n");
  // Only displayName changes. The cn and with it the DN stay, so this is an update of the same
  // person and not one leaving and another arriving.
  ldap.Modify("dn: " + dirtest::UserDN(Users(4, 4)[0]) +
              "\nchangetype: modify\nreplace: displayName\ndisplayName: Neuer Name\n");
  r = syncer->RunNow(false);
  EXPECT_TRUE(r.Applied()) << r.Err << r.Suspect;
  EXPECT_EQ(r.Disabled, 1);
  EXPECT_EQ(r.Updated, 1);
  for (const auto& c : r.Changes) {
    if (c.Kind == "updated") {
      EXPECT_EQ(c.Detail, "Name: \"Person 00004\" → \"Neuer Name\"");
    }
    if (c.Kind == "disabled") {
      EXPECT_EQ(c.Detail, "im Verzeichnis deaktiviert — 1 Zertifikat(e) gesperrt");
    }
  }
  EXPECT_EQ(ByName()["Person 00002"].DirStatus, "disabled");
  // Neither the disabled account nor the new name is reported a second time.
  r = syncer->RunNow(false);
  EXPECT_TRUE(r.Changes.empty());
}

TEST_F(DirectorySync, ReappliesHAProxyAfterChangesEvenWhenTheRunFailsLater) {
  ldap.AddUsers(Users(1, 5));
  ASSERT_TRUE(syncer->RunNow(false).Applied());
  int64_t dev = AddDevice(ByName()["Person 00001"].ID, "0C01");
  // One of five is too few for the brake, so a normal run goes through with the retirement.
  ldap.Delete({dirtest::UserDN(Users(1, 1)[0])});
  // The status write of the retirement fails after the certificate was revoked.
  ASSERT_TRUE(
      db->Exec("CREATE TRIGGER fail_gone BEFORE UPDATE OF dir_status ON persons "
               "WHEN NEW.dir_status = 'gone' BEGIN SELECT RAISE(ABORT, 'boom'); END"));
  // Two failures now meet: the trigger stops the status write, and the re-apply is refused as
  // well.
  resyncResult = Err("reload refused");
  int before = resyncs;
  auto r = syncer->RunNow(false);
  EXPECT_NE(r.Err.find("boom"), std::string::npos) << r.Err;
  // The certificate is revoked before the status is written, and the revocation survives the
  // failed write. HAProxy therefore has to be told even though the run ended with an error.
  EXPECT_TRUE((*store::GetDeviceCert(*db, dev))->Revoked());
  EXPECT_EQ(resyncs, before + 1);
  // The failed re-apply is tried again by the next run, whatever that run finds.
  resyncResult = {};
  ASSERT_TRUE(db->Exec("DROP TRIGGER fail_gone"));
  syncer->RunNow(false);
  EXPECT_EQ(resyncs, before + 2);
  // The re-apply before this one succeeded, so nothing is pending and the counter stays.
  syncer->RunNow(false);
  EXPECT_EQ(resyncs, before + 2);
}

TEST_F(DirectorySync, PinMismatchAndBusy) {
  ldap.AddUsers(Users(1, 2));
  Config c = *Load(*db);
  c.PinSHA256 = std::string(64, '0');
  ASSERT_TRUE(Save(*db, c));
  auto r = syncer->RunNow(false);
  EXPECT_EQ(r.Err,
            "das LDAPS-Zertifikat stimmt nicht mehr mit dem hinterlegten überein — der Abgleich "
            "steht still, bis das geklärt ist");
  // The search failed at the pin, so neither of the two directory users was created.
  EXPECT_TRUE(store::ListPersons(*db)->empty());

  // A manual run during a run gets the busy answer at once, and `last` stays.
  std::atomic<bool> inSearch{false}, release{false};
  // The injected search replaces the real one and holds the run open until release is set. Its
  // empty result does not trip the brake, because no persons are known yet.
  Syncer slow(*db, nullptr, [&](const Config&, Deadline) -> dodive::Result<std::vector<Entry>> {
    inSearch = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return std::vector<Entry>{};
  });
  c.PinSHA256 = ldap.Fingerprint();
  ASSERT_TRUE(Save(*db, c));
  // The thread works on locals of this test, so it must be joined before they go. Up to the join
  // there are only EXPECT checks, which do not leave the function early.
  std::thread t([&] { slow.RunNow(false); });
  while (!inSearch) std::this_thread::sleep_for(5ms);
  // inSearch is already set, so the first run is certainly under way and this call cannot win the
  // race.
  auto busy = slow.RunNow(false);
  EXPECT_EQ(busy.Err, kBusyText);
  // A refused call never started, so its start time stays at the default value.
  EXPECT_EQ(busy.StartedAt, clock::TimePoint{});
  release = true;
  t.join();
  EXPECT_NE(slow.Last().StartedAt, clock::TimePoint{});
}

// The arguments are entries found, persons known and persons missing. No hits at all while persons
// are known trips the brake, even with just three of them; otherwise these cases turn on the share
// that is missing.
TEST(DirectoryBrake, Thresholds) {
  EXPECT_EQ(suspicious(0, 0, 0), "");
  EXPECT_NE(suspicious(0, 3, 3).find("keinen einzigen Treffer, während 3 Personen"),
            std::string::npos);
  EXPECT_EQ(suspicious(100, 1000, 10), "");
  // 11 of 44 is exactly a quarter and passes, while 11 of 43 is about 25.6 percent and trips the
  // brake. Likewise 12 of 48 passes and 12 of 40 does not.
  EXPECT_EQ(suspicious(33, 44, 11), "");
  EXPECT_NE(suspicious(32, 43, 11), "");
  EXPECT_NE(suspicious(28, 40, 12), "");
  EXPECT_EQ(suspicious(36, 48, 12), "");
}

}  // namespace
}  // namespace dodive::directory
