#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "store/persons.h"
#include "store/rollout.h"

namespace dodive::store::testing {
namespace {

using namespace std::chrono_literals;

class RolloutTest : public StoreTest {};

TEST_F(RolloutTest, QueueOncePerPersonAndRequeueAfterwards) {
  int64_t p = AddPerson("P");
  EXPECT_EQ(*QueueRollout(*db_, p, {"bundle"}, ""), 1);
  EXPECT_EQ(*QueueRollout(*db_, p, {"bundle"}, "en"), 0);
  auto item = NextRolloutItem(*db_);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->PersonID, p);
  EXPECT_EQ((*item)->Lang, "de");
  ASSERT_TRUE(FinishRolloutItem(*db_, (*item)->ID));
  EXPECT_FALSE(*NextRolloutItem(*db_));
  EXPECT_EQ(*QueueRollout(*db_, p, {"bundle"}, "zh"), 1);
  // A person that does not exist fails on the foreign key and queues nothing.
  auto bad = QueueRollout(*db_, 9999, {"bundle"}, "");
  EXPECT_FALSE(bad);
  auto sum = RolloutSummary(*db_);
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->Queued, 1);
  EXPECT_EQ(sum->Failed, 0);
  // Deleting the person removes its items.
  ASSERT_TRUE(DeletePerson(*db_, p));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM person_rollout_queue"), 0);
}

TEST_F(RolloutTest, FailuresBackOffThenFail) {
  int64_t p = AddPerson("P"), q = AddPerson("Q");
  ASSERT_EQ(*QueueRollout(*db_, p, {"bundle"}, ""), 1);
  fake_.Advance(1s);
  ASSERT_EQ(*QueueRollout(*db_, q, {"bundle"}, ""), 1);
  auto first = (*NextRolloutItem(*db_))->ID;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(FailRolloutItem(*db_, first, fmt::format("Fehler {}", i), 5, 10min));
    // The failed item waits; the next ready one is q's.
    auto next = NextRolloutItem(*db_);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->PersonID, q);
    fake_.Advance(10min - 1s);
    EXPECT_EQ((*NextRolloutItem(*db_))->PersonID, q);
    fake_.Advance(1s);
    EXPECT_EQ((*NextRolloutItem(*db_))->ID, first) << "attempt " << i;
    EXPECT_EQ((*NextRolloutItem(*db_))->Attempts, i);
  }
  ASSERT_TRUE(FailRolloutItem(*db_, first, "Fehler 5", 5, 10min));
  fake_.Advance(1h);
  EXPECT_EQ((*NextRolloutItem(*db_))->PersonID, q);
  auto errs = PersonRolloutErrors(*db_, p);
  ASSERT_TRUE(errs);
  ASSERT_EQ(errs->size(), 1u);
  EXPECT_EQ((*errs)[0].Attempts, 5);
  EXPECT_EQ((*errs)[0].LastError, "Fehler 5");
  auto sum = *RolloutSummary(*db_);
  EXPECT_EQ(sum.Queued, 1);
  EXPECT_EQ(sum.Failed, 1);
  EXPECT_FALSE(FailRolloutItem(*db_, 9999, "x", 5, 10min));
}

TEST_F(RolloutTest, PersonsWithoutProfiles) {
  int64_t a = AddPerson("A"), b = AddPerson("B"), c = AddPerson("C"), d = AddPerson("D");
  AddDevice("01", b);
  ASSERT_EQ(*QueueRollout(*db_, c, {"bundle"}, ""), 1);
  ASSERT_TRUE(SetPersonDirStatus(*db_, d, "disabled"));
  auto list = PersonsWithoutProfiles(*db_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, a);
}

TEST_F(RolloutTest, SetupTokensAreOneTimeAndStoredHashed) {
  const std::string raw = "kH3x0N0c2m0Yl4Kq8c1m7n2s5Tt8Q0u1v2w3x4y5z6A";
  ASSERT_TRUE(CreateLDAPSetupToken(*db_, raw, "dc1.corp", 636, "admin", 1h));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ldap_setup_tokens WHERE token = ?", {raw}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ldap_setup_tokens WHERE length(token) = 64"), 1);

  // Sixteen concurrent call-backs: exactly one gets the token.
  std::atomic<int> won{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      auto r = ClaimLDAPSetupToken(*db_, raw, fmt::format("10.0.0.{}", i));
      if (!r)
        ++failed;
      else if (*r)
        ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(failed.load(), 0);

  // Expiry: valid up to but not at expires_at.
  ASSERT_TRUE(CreateLDAPSetupToken(*db_, "second", "dc2.corp", 389, "admin", 1h));
  ASSERT_TRUE(CreateLDAPSetupToken(*db_, "third", "dc3.corp", 389, "admin", 1h));
  fake_.Advance(1h - 1s);
  auto t2 = ClaimLDAPSetupToken(*db_, "second", "10.1.1.1");
  ASSERT_TRUE(t2 && *t2);
  EXPECT_EQ((*t2)->Token, "second");
  EXPECT_EQ((*t2)->Host, "dc2.corp");
  EXPECT_EQ((*t2)->Port, 389);
  EXPECT_EQ((*t2)->CreatedAt, T0());
  fake_.Advance(1s);
  EXPECT_FALSE(*ClaimLDAPSetupToken(*db_, "third", "10.1.1.1"));
  EXPECT_FALSE(*ClaimLDAPSetupToken(*db_, "unknown", "10.1.1.1"));

  // Purge: used tokens at once, unused ones an hour after expiry.
  EXPECT_EQ(*PurgeLDAPSetupTokens(*db_), 2);
  fake_.Advance(1h);
  EXPECT_EQ(*PurgeLDAPSetupTokens(*db_), 0);
  fake_.Advance(1s);
  EXPECT_EQ(*PurgeLDAPSetupTokens(*db_), 1);
}

}  // namespace
}  // namespace dodive::store::testing
