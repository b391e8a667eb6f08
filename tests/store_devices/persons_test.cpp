#include <gtest/gtest.h>

#include <map>

#include "fixture.h"
#include "store/device_certs.h"
#include "store/persons.h"

namespace dodive::store::testing {
namespace {

using namespace std::chrono_literals;

class PersonsTest : public StoreTest {
 protected:
  std::vector<int64_t> Own(int64_t device) {
    auto r = ListDeviceHostIDs(*db_, device);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<int64_t>{};
  }
};

// Grants reach the devices as a difference: exceptions made on one device survive.
TEST_F(PersonsTest, GrantsApplyAsDifference) {
  int64_t h10 = AddHost("h10"), h20 = AddHost("h20"), h30 = AddHost("h30");
  int64_t person = AddPerson("Anna");
  int64_t dev1 = AddDevice("01", person), dev2 = AddDevice("02", person);
  ASSERT_TRUE(SetPersonHosts(*db_, person, {h10, h20}));
  ASSERT_TRUE(SetDeviceHosts(*db_, dev2, {h10}));  // exception: device 2 without h20
  ASSERT_EQ(Own(dev1), (std::vector<int64_t>{h10, h20}));

  ASSERT_TRUE(SetPersonHosts(*db_, person, {h10, h20, h30}));
  EXPECT_EQ(Own(dev1), (std::vector<int64_t>{h10, h20, h30}));
  EXPECT_EQ(Own(dev2), (std::vector<int64_t>{h10, h30}));

  ASSERT_TRUE(SetPersonHosts(*db_, person, {h10, h30}));
  EXPECT_EQ(Own(dev1), (std::vector<int64_t>{h10, h30}));
  EXPECT_EQ(Own(dev2), (std::vector<int64_t>{h10, h30}));

  // Saving the same list again touches no device list.
  ASSERT_TRUE(SetDeviceHosts(*db_, dev1, {h10}));
  ASSERT_TRUE(SetPersonHosts(*db_, person, {h30, h10, 0, h30}));
  EXPECT_EQ(Own(dev1), std::vector<int64_t>{h10});
  EXPECT_EQ(*ListPersonHostIDs(*db_, person), (std::vector<int64_t>{h10, h30}));

  // The mirror follows after a rebuild, and the person gets their grants back in order.
  auto p = GetPerson(*db_, person);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->HostIDs, (std::vector<int64_t>{h10, h30}));
  EXPECT_EQ((*p)->DeviceCount, 2);

  // A grant naming a host that does not exist fails and leaves everything as before.
  EXPECT_FALSE(SetPersonHosts(*db_, person, {h20, 9999}));
  EXPECT_EQ(*ListPersonHostIDs(*db_, person), (std::vector<int64_t>{h10, h30}));
  EXPECT_EQ(Own(dev2), (std::vector<int64_t>{h10, h30}));
}

TEST_F(PersonsTest, HostPersonsAndRevokedDevices) {
  int64_t h = AddHost("h");
  int64_t a = AddPerson("A"), b = AddPerson("B");
  int64_t da = AddDevice("0A", a), db = AddDevice("0B", b);
  ASSERT_TRUE(RevokeDeviceCert(*db_, da));
  ASSERT_TRUE(SetHostPersons(*db_, h, {a, b}));
  EXPECT_EQ(Own(da), std::vector<int64_t>{h});  // revoked devices get grants too
  EXPECT_EQ(Own(db), std::vector<int64_t>{h});
  ASSERT_TRUE(SetHostPersons(*db_, h, {b}));
  EXPECT_TRUE(Own(da).empty());
  EXPECT_EQ(*ListHostPersonIDs(*db_, h), std::vector<int64_t>{b});
  auto eff = EffectivePersonHostIDs(*db_);
  ASSERT_TRUE(eff);
  EXPECT_EQ(*eff, (std::vector<std::pair<int64_t, int64_t>>{{b, h}}));
}

TEST_F(PersonsTest, DeviceListsAndMoves) {
  int64_t h1 = AddHost("h1"), h3 = AddHost("h3");
  int64_t p = AddPerson("P"), empty = AddPerson("E");
  int64_t d = AddDevice("01");
  ASSERT_TRUE(SetDeviceHosts(*db_, d, {h3, 0, h3, -1}));
  EXPECT_EQ(Own(d), std::vector<int64_t>{h3});
  auto st = SetDeviceHosts(*db_, 9999, {h1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Gerät 9999 nicht gefunden");

  ASSERT_TRUE(SetPersonHosts(*db_, p, {h1}));
  ASSERT_TRUE(SeedDeviceHostsFromPerson(*db_, d, p));
  EXPECT_EQ(Own(d), (std::vector<int64_t>{h1, h3}));
  ASSERT_TRUE(SetDevicePerson(*db_, d, p));
  EXPECT_EQ(Own(d), std::vector<int64_t>{h1});
  ASSERT_TRUE(SetDevicePerson(*db_, d, empty));
  EXPECT_TRUE(Own(d).empty());
  st = SetDevicePerson(*db_, 9999, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Gerät 9999 nicht gefunden");
}

TEST_F(PersonsTest, PersonLifecycle) {
  Person p;
  p.DisplayName = "Bernd";
  p.Mail = "Bernd@Example.org";
  p.Source = "ldap";
  p.ExtID = "guid-1";
  ASSERT_TRUE(CreatePerson(*db_, p));
  EXPECT_EQ(p.DirStatus, "active");
  Person dup = p;
  EXPECT_FALSE(CreatePerson(*db_, dup));  // same source and ext id

  // A directory person keeps its name; other fields may change.
  Person ch = p;
  ch.DisplayName = "Bernd B.";
  auto st = UpdatePerson(*db_, ch);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrDirectoryPersonName));
  EXPECT_EQ(st.error().message, kDirectoryPersonNameText);
  ch = p;
  ch.Mail = "b@example.org";
  ch.Rollout = true;
  ASSERT_TRUE(UpdatePerson(*db_, ch));
  ch.ID = 9999;
  st = UpdatePerson(*db_, ch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Person 9999 nicht gefunden");

  Person m;
  m.DisplayName = "carla";
  m.Mail = "C@Example.org";
  ASSERT_TRUE(CreatePerson(*db_, m));
  EXPECT_EQ(m.Source, "manual");
  auto found = FindPersonByMail(*db_, "  c@example.ORG ", {"manual", "import"});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, m.ID);
  EXPECT_FALSE(*FindPersonByMail(*db_, "  ", {"manual"}));
  EXPECT_FALSE(*FindPersonByMail(*db_, "b@example.org", {"manual"}));  // ldap person not searched
  EXPECT_FALSE(*FindPersonByExtID(*db_, "manual", ""));
  auto byext = FindPersonByExtID(*db_, "ldap", "guid-1");
  ASSERT_TRUE(byext && *byext);
  EXPECT_TRUE((*byext)->FromDirectory());

  // Adoption turns the manual person into a directory person.
  Person adopt = m;
  adopt.ExtID = "guid-2";
  ASSERT_TRUE(AdoptPerson(*db_, adopt, "Carla C", "c@example.org", "c@corp", "carla"));
  auto got = GetPerson(*db_, m.ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Source, "ldap");
  EXPECT_EQ((*got)->ExtID, "guid-2");
  EXPECT_EQ((*got)->DirChangedAt, clock::Now());
  ASSERT_TRUE(SetPersonDirStatus(*db_, m.ID, "gone"));
  EXPECT_EQ((*GetPerson(*db_, m.ID))->DirStatus, "gone");

  // Ordered by name ignoring ASCII case.
  auto all = ListPersons(*db_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].DisplayName, "Bernd");
  EXPECT_EQ((*all)[1].DisplayName, "Carla C");

  // A person with a device cannot be deleted; after the move it can.
  int64_t dev = AddDevice("01", p.ID);
  st = DeletePerson(*db_, p.ID);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "die Person hat noch 1 Gerät(e) — erst löschen oder verschieben");
  ASSERT_TRUE(SetDevicePerson(*db_, dev, m.ID));
  ASSERT_TRUE(DeletePerson(*db_, p.ID));
  EXPECT_FALSE(*GetPerson(*db_, p.ID));
}

// The person list whole and one person at a time: name order ignoring case, each person with
// its own grants and device count. The device lists fill each device's own hosts, for one
// person's few devices as for all of them.
TEST_F(PersonsTest, ListsCarryGrantsDeviceCountsAndHosts) {
  int64_t h1 = AddHost("h1"), h2 = AddHost("h2");
  int64_t b = AddPerson("bert"), a = AddPerson("Anna"), c = AddPerson("Carl");
  ASSERT_TRUE(SetPersonHosts(*db_, a, {h2, h1}));
  ASSERT_TRUE(SetPersonHosts(*db_, c, {h2}));
  std::map<int64_t, std::vector<int64_t>> hosts;  // by device
  for (int i = 0; i < 70; ++i) {
    int64_t d = AddDevice(std::to_string(100 + i), i % 2 ? a : c);
    hosts[d] = i % 3 == 0 ? std::vector<int64_t>{h1, h2} : std::vector<int64_t>{};
    ASSERT_TRUE(SetDeviceHosts(*db_, d, hosts[d]));
  }

  auto listed = ListPersons(*db_);
  ASSERT_TRUE(listed);
  std::vector<Person> streamed;
  ASSERT_TRUE(ForEachPerson(*db_, [&](const Person& p) {
    streamed.push_back(p);
    return true;
  }));
  for (const auto* list : {&*listed, &streamed}) {
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].ID, a);
    EXPECT_EQ((*list)[0].HostIDs, (std::vector<int64_t>{h1, h2}));
    EXPECT_EQ((*list)[0].DeviceCount, 35);
    EXPECT_EQ((*list)[1].ID, b);
    EXPECT_TRUE((*list)[1].HostIDs.empty());
    EXPECT_EQ((*list)[1].DeviceCount, 0);
    EXPECT_EQ((*list)[2].ID, c);
    EXPECT_EQ((*list)[2].HostIDs, std::vector<int64_t>{h2});
    EXPECT_EQ((*list)[2].DeviceCount, 35);
  }
  int seen = 0;
  ASSERT_TRUE(ForEachPerson(*db_, [&](const Person&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);

  auto all = ListDeviceCerts(*db_);
  auto mine = ListPersonDevices(*db_, a);
  ASSERT_TRUE(all && mine);
  EXPECT_EQ(all->size(), 70u);
  EXPECT_EQ(mine->size(), 35u);
  for (const auto* list : {&*all, &*mine})
    for (const auto& d : *list) EXPECT_EQ(d.HostIDs, hosts[d.ID]) << d.Serial;
}

TEST_F(PersonsTest, PauseAndResumeAPersonsDevices) {
  int64_t p = AddPerson("P");
  int64_t d1 = AddDevice("01", p), d2 = AddDevice("02", p), d3 = AddDevice("03", p);
  ASSERT_TRUE(RevokeDeviceCert(*db_, d3));
  EXPECT_EQ(*SetPersonDevicesPaused(*db_, p, true), 2);
  EXPECT_EQ(*SetPersonDevicesPaused(*db_, p, true), 0);
  EXPECT_EQ(*SetPersonDevicesPaused(*db_, p, false), 2);
  EXPECT_EQ(*SetPersonDevicesPaused(*db_, p, false), 0);
  (void)d1;
  (void)d2;
}

TEST_F(PersonsTest, EmptyListAndAutoAssign) {
  auto all = ListPersons(*db_);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  int64_t h1 = AddHost("a", true), h2 = AddHost("b", true);
  AddHost("c", false);
  ASSERT_TRUE(db_->Exec("UPDATE proxy_hosts SET device_cert_auto = 1"));
  ASSERT_TRUE(db_->Exec("UPDATE proxy_hosts SET device_cert_access = 0 WHERE id = ?", {h2}));
  EXPECT_EQ(*ListAutoAssignHostIDs(*db_), std::vector<int64_t>{h1});
}

}  // namespace
}  // namespace dodive::store::testing
