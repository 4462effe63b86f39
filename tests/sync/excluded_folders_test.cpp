// Excluded folders whose place on the service is not where their local copy
// lies: the places, the narrowing and the set-aside rows, on a real store file.
#include "vorlix/sync/excluded_folders.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.h"
#include "vorlix/store/entries.h"

namespace vorlix::sync {
namespace {

RemoteItem placed(std::string rel_path, std::optional<std::string> parent = std::nullopt) {
  RemoteItem item;
  item.is_dir = true;
  item.name = rel_path.substr(rel_path.rfind('/') + 1);
  item.rel_path = std::move(rel_path);
  item.parent_id = std::move(parent);
  item.updated_at = "t1";
  return item;
}

template <typename View>
std::vector<std::string> keys(const View& view) {
  std::vector<std::string> out;
  for (const auto& [k, v] : view) out.push_back(k);
  return out;
}

TEST(ExcludedFolders, NarrowingHoldsBackBothPlacesButNotATrackedItemAtTheServicePlace) {
  // "Docs" was renamed "Dossiers" on the service while excluded; A's copy is still at "Docs".
  const ExcludedPlaces places{{"Docs"}, {"Dossiers"}};
  RemoteView remote{{"docs", placed("Dossiers")},
                    {"docs-a", placed("Dossiers/a.txt")},
                    {"stray", placed("Docs")},
                    {"photos", placed("Photos")}};
  BaseEntry photos;
  photos.remote_id = "photos";
  photos.rel_path = "Photos";
  const BaseView base{{"Photos", photos}};
  const LocalView local{{"Docs", {}}, {"Docs/local.txt", {}}, {"Dossiers", {}}, {"Dossiers/mine.txt", {}},
                        {"Photos", {}}};
  NarrowedViews n = narrow_excluded(places, {}, base, local, remote);
  EXPECT_EQ(keys(n.remote), std::vector<std::string>{"photos"});
  EXPECT_EQ(keys(n.local), std::vector<std::string>{"Photos"});
  EXPECT_EQ(keys(n.base), std::vector<std::string>{"Photos"});

  // A tracked folder still stands at the service's place (the service moved it
  // away in the same pass): what lies there here is its own, and stays.
  BaseView standing = base;
  standing.emplace("Dossiers", BaseEntry{});
  n = narrow_excluded(places, {}, standing, local, remote);
  EXPECT_EQ(keys(n.local), (std::vector<std::string>{"Dossiers", "Dossiers/mine.txt", "Photos"}));

  // The service moved the tracked "Photos" into the excluded folder: its copy
  // here is held back where it lies, not read as deleted there.
  RemoteView moved_in = remote;
  moved_in["photos"] = placed("Dossiers/Photos");
  const RemoteView inside = take_excluded_items(moved_in, places.all());
  n = narrow_excluded(places, inside, base, local, moved_in);
  EXPECT_TRUE(n.base.empty());
  EXPECT_TRUE(n.local.empty());
  EXPECT_TRUE(n.remote.empty());
}

class ExcludedRows : public ::testing::Test {
 protected:
  ExcludedRows() {
    auto opened = store::open_store((dir_.path() / "space.db").string());
    if (!opened) throw std::runtime_error(opened.error().text());
    store_ = *opened;
  }
  store::Entry row(const std::string& id) { return **store::entry_by_id(*store_, id); }

  test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(ExcludedRows, RowsKeepTheLocalPathAndFollowTheServicesPlace) {
  // "docs" is tracked at "Docs" and set aside; "new" was never synced here.
  ASSERT_TRUE(store::upsert_entry(*store_, {.remote_id = "docs", .item_type = "folder", .name = "Docs",
                                            .rel_path = "Docs", .remote_updated_at = "t0", .status = "ignored"}));
  ASSERT_TRUE(store::upsert_entry(*store_, {.remote_id = "kept", .item_type = "folder", .name = "Kept",
                                            .rel_path = "Kept", .remote_updated_at = "t0"}));
  const RemoteView remote{{"docs", placed("Dossiers")}, {"new", placed("Nouveau")}, {"kept", placed("Photos")}};
  auto places = excluded_places(*store_, {"docs", "new", "gone"}, remote);
  ASSERT_TRUE(places) << places.error();
  EXPECT_EQ(places->local, (std::vector<std::string>{"Docs", "Nouveau"}));
  EXPECT_EQ(places->service, (std::vector<std::string>{"Dossiers", "Nouveau"}));
  EXPECT_EQ(row("new").status, "ignored");  // recorded where the service has it

  // Received renamed: the set-aside row takes the service's name, not its path;
  // so does a tracked row the service placed at an excluded place, held back
  // where it lies here.
  std::vector<api::SyncItem> received(2);
  received[0].id = "docs";
  received[0].name = "Dossiers";
  received[1].id = "kept";
  received[1].name = "Photos";
  ASSERT_TRUE(follow_excluded_items(*store_, received, {"Docs", "Dossiers", "Photos"}, remote));
  EXPECT_EQ(row("docs").name, "Dossiers");
  EXPECT_EQ(row("docs").rel_path, "Docs");
  EXPECT_EQ(row("kept").name, "Photos");
  EXPECT_EQ(row("kept").rel_path, "Kept");
}

}  // namespace
}  // namespace vorlix::sync
