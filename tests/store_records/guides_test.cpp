/*
 * Runs the guide functions against a real store whose guides table is emptied first. One test
 * takes a guide through creation, lookup, edit and deletion and checks the German error texts; a
 * second covers list order and the choice by platform; the last needs no database and checks the
 * language choice. The ID that CreateGuide puts into the record links the later calls.
 */
#include "store/guides.h"
#include "fixture.h"

namespace dodive::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;
using testing::T0;

class GuideTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Sql("DELETE FROM guides");  // the seeded guides
  }
  Guide Make(const std::string& slug, const std::string& title, const std::string& platform) {
    Guide g;
    g.Slug = slug;
    g.Title = title;
    g.Platform = platform;
    // Body is built from the slug as given, so blanks around the slug end up in the body too.
    g.Body = "Text " + slug;
    return g;
  }
};

TEST_F(GuideTest, RoundTripAndValidation) {
  Guide g = Make("  ios-iphone ", " iPhone einrichten ", "ios");
  g.TitleEN = "Set up iPhone";
  g.BodyEN = "Body EN";
  g.TitleZH = "设置 iPhone";
  g.BodyZH = "正文";
  ASSERT_OK(CreateGuide(*db, g));
  // CreateGuide trims slug and title and writes them back into the record, along with ID and
  // times.
  EXPECT_EQ(g.Slug, "ios-iphone");
  EXPECT_EQ(g.Title, "iPhone einrichten");
  EXPECT_EQ(g.CreatedAt, T0());
  EXPECT_EQ(g.UpdatedAt, T0());

  auto got = GetGuideBySlug(*db, "ios-iphone");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  const Guide& r = **got;
  EXPECT_EQ(r.ID, g.ID);
  EXPECT_EQ(r.Platform, "ios");
  // The body is stored untrimmed: "Text " plus "  ios-iphone " gives three blanks in the middle
  // and one at the end.
  EXPECT_EQ(r.Body, "Text   ios-iphone ");
  EXPECT_EQ(r.TitleEN, "Set up iPhone");
  EXPECT_EQ(r.BodyEN, "Body EN");
  EXPECT_EQ(r.TitleZH, "设置 iPhone");
  EXPECT_EQ(r.BodyZH, "正文");
  EXPECT_EQ(r.CreatedAt, T0());
  EXPECT_EQ(r.UpdatedAt, T0());

  // The leading blank shows that the slug is trimmed before it is compared with the taken ones.
  Guide dup = Make(" ios-iphone", "Anders", "");
  auto e = CreateGuide(*db, dup);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "die Adresse \"ios-iphone\" ist schon vergeben");

  Guide blank = Make("x", "   ", "");
  e = CreateGuide(*db, blank);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Titel und Adresse (Slug) sind nötig");

  // An edit moves updated_at away from created_at.
  fake.Advance(90s);
  g.Body = "Neu";
  ASSERT_OK(UpdateGuide(*db, g));
  auto after = GetGuide(*db, g.ID);
  ASSERT_OK(after);
  EXPECT_EQ((*after)->Body, "Neu");
  EXPECT_EQ((*after)->CreatedAt, T0());
  EXPECT_EQ((*after)->UpdatedAt, T0() + 90s);
  EXPECT_EQ(Count("guides", "updated_at != created_at"), 1);

  Guide other = Make("android", "Android", "android");
  ASSERT_OK(CreateGuide(*db, other));
  other.Slug = "ios-iphone";
  e = UpdateGuide(*db, other);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "die Adresse \"ios-iphone\" ist schon vergeben");

  ASSERT_OK(DeleteGuide(*db, g.ID));
  // Deleting an id that is already gone is an error, not a quiet success.
  EXPECT_FALSE(DeleteGuide(*db, g.ID));
  e = UpdateGuide(*db, g);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "Anleitung " + std::to_string(g.ID) + " nicht gefunden");
}

TEST_F(GuideTest, ListingAndPlatformChoice) {
  auto none = FindGuideForPlatform(*db, "macos");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  // general2 is created first and so has the lower id, while its slug sorts second; this tells a
  // choice by id from one by slug.
  Guide general2 = Make("allgemein-2", "b gleich", "");
  Guide general1 = Make("allgemein-1", "B Gleich", "");
  Guide ios = Make("ios", "a iOS", "ios");
  for (auto* g : {&general2, &general1, &ios}) ASSERT_OK(CreateGuide(*db, *g));

  auto mac = FindGuideForPlatform(*db, "macos");
  ASSERT_OK(mac);
  ASSERT_TRUE(mac->has_value());
  EXPECT_EQ((*mac)->Slug, "allgemein-2");  // lowest id among the general guides
  EXPECT_EQ((*FindGuideForPlatform(*db, "ios"))->Slug, "ios");

  auto list = ListGuides(*db);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  // Title without ASCII case; titles equal but for case by id.
  EXPECT_EQ((*list)[0].Slug, "ios");
  EXPECT_EQ((*list)[1].Slug, "allgemein-2");
  EXPECT_EQ((*list)[2].Slug, "allgemein-1");
  // Equal titles leave the id to decide, which is the order of creation: allgemein-2, allgemein-1,
  // ios.
  Sql("UPDATE guides SET title = 'Same'");
  list = ListGuides(*db);
  EXPECT_EQ((*list)[0].Slug, "allgemein-2");
  EXPECT_EQ((*list)[2].Slug, "ios");
}

TEST(GuideLocalized, PicksTheLanguageOrFallsBack) {
  Guide g;
  g.Title = "Titel";
  g.Body = "Text";
  g.TitleEN = "Title";
  g.BodyEN = "  ";
  g.TitleZH = "标题";
  g.BodyZH = "正文";
  // An English title with a blank body is not used: the base title comes back, marked as
  // unavailable. "fr" and "eng" yield the same title but count as available.
  struct Case {
    const char* lang;
    const char* title;
    bool available;
  } cases[] = {{"en", "Titel", false}, {"zh", "标题", true},   {"de", "Titel", true},
               {"fr", "Titel", true},  {"eng", "Titel", true}, {"", "Titel", true}};
  for (const auto& c : cases) {
    auto l = g.Localized(c.lang);
    EXPECT_EQ(l.Title, c.title) << c.lang;
    EXPECT_EQ(l.Available, c.available) << c.lang;
  }
  EXPECT_EQ(g.Localized("zh").Body, "正文");
  g.BodyEN = "Body";
  EXPECT_EQ(g.Localized("en").Title, "Title");
  EXPECT_TRUE(g.Localized("en").Available);
}

}  // namespace
}  // namespace dodive::store
