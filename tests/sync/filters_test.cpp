// Selective-sync narrowing, the read-only filter and the mass-deletion guard,
// on a real store file.
#include "vorlix/sync/filters.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <type_traits>
#include <variant>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nesting.h"
#include "support/temp_dir.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/store.h"
#include "view_builders.h"

namespace vorlix::sync {
namespace {

namespace fs = std::filesystem;

class FiltersTest : public ::testing::Test {
 protected:
  FiltersTest() {
    auto opened = store::open_store((dir_ / "space.db").string());
    if (!opened) throw std::runtime_error(opened.error().text());
    store_ = *opened;
  }
  std::optional<std::string> config(std::string_view key) { return *store::get_config(*store_, key); }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(store::set_config(*store_, key, value)); }
  std::vector<store::ActivityEntry> activity() { return *store::list_recent_activity(*store_, 100); }

  test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

using testing::placed;
using testing::tracked;

TEST_F(FiltersTest, ExclusionListsReadOnlyArraysOfTexts) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {R"(["b","a","b"])", {"b", "a", "b"}},
      {"[]", {}},
      {"not json", {}},
      {R"(["a",1])", {}},
      {R"({"a":"b"})", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store::delete_config(*store_, "selective_sync_excluded"));
    if (c.stored) set("selective_sync_excluded", *c.stored);
    set("selective_sync_excluded_applied", c.stored.value_or("[]"));
    EXPECT_EQ(load_selective_exclusions(*store_), c.expected) << c.stored.value_or("<absent>");
    EXPECT_EQ(read_applied_exclusions(*store_), c.stored ? c.expected : std::vector<std::string>{});
  }
  // A read that fails is the store's text, never the empty list.
  ASSERT_TRUE(store_->with_connection(
      [](store::Connection& c) { return store::execute_batch(c, "ALTER TABLE config RENAME TO config_away"); }));
  for (const auto& read : {load_selective_exclusions, read_applied_exclusions}) {
    const auto ids = read(*store_);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error(), "sqlite: no such table: config");
  }
}

TEST(FiltersPure, ReincludedFolder) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(has_reincluded_folder(V{"a", "b"}, V{"b"}));
  EXPECT_FALSE(has_reincluded_folder(V{"a", "b"}, V{"b", "a", "c"}));
  EXPECT_FALSE(has_reincluded_folder(V{}, V{"a"}));
  EXPECT_TRUE(has_reincluded_folder(V{"a"}, V{}));
}

TEST(FiltersPure, NarrowingLeavesOutEverythingAtOrUnderAnExcludedFolder) {
  RemoteView remote{{"docs", placed("Docs", true)},       {"docs-a", placed("Docs/a.txt")},
                    {"docs2-a", placed("Docs2/a.txt")},   {"unplaced", RemoteItem{}},
                    {"other", placed("Other", true)}};
  // Unknown ids and unplaced items add no path; the kind of an excluded item is not looked at.
  std::vector<std::string> paths = excluded_paths({"missing", "unplaced", "docs"}, remote);
  ASSERT_EQ(paths, std::vector<std::string>{"Docs"});

  BaseView base{{"Docs", tracked("docs", "Docs")},
                {"Docs/a.txt", tracked("docs-a", "Docs/a.txt")},
                {"Docs2/a.txt", tracked("docs2-a", "Docs2/a.txt")}};
  LocalEntry dir;
  dir.is_dir = true;
  LocalView local{{"Docs", dir}, {"Docs/new.txt", {}}, {"Docs2/a.txt", {}}, {"Docsx", {}}};
  NarrowedViews n = narrow_views(paths, base, local, remote);
  EXPECT_EQ(std::vector<std::string>({"Docs2/a.txt"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [k, v] : n.base) keys.push_back(k);
    return keys;
  }());
  EXPECT_EQ(n.taken.size(), 2u);  // the rows taken out, kept for the deletion guard
  EXPECT_TRUE(n.taken.contains("Docs") && n.taken.contains("Docs/a.txt"));
  EXPECT_EQ(n.local.size(), 2u);
  EXPECT_TRUE(n.local.contains("Docs2/a.txt"));
  EXPECT_TRUE(n.local.contains("Docsx"));
  EXPECT_EQ(n.remote.size(), 3u);
  EXPECT_TRUE(n.remote.contains("unplaced"));
  EXPECT_TRUE(n.remote.contains("docs2-a"));
  EXPECT_TRUE(n.remote.contains("other"));

  // Nothing excluded: the views come back whole.
  EXPECT_EQ(narrow_views(excluded_paths({"missing"}, remote), base, local, remote).base.size(), 3u);
}

TEST(FiltersPure, InsideReadOnlyFolderMeansStrictlyUnderIt) {
  RemoteView remote{{"ro", placed("Shared", true)}, {"ro-file", placed("Shared/f.txt")}};
  const std::set<std::string> ro{"ro", "ro-file"};
  EXPECT_TRUE(is_inside_read_only_folder(remote, ro, "Shared/new.txt"));
  EXPECT_TRUE(is_inside_read_only_folder(remote, ro, "Shared/deep/new.txt"));
  EXPECT_FALSE(is_inside_read_only_folder(remote, ro, "Shared"));
  EXPECT_FALSE(is_inside_read_only_folder(remote, ro, "Shared2/new.txt"));
  EXPECT_FALSE(is_inside_read_only_folder(remote, {}, "Shared/new.txt"));
}

TEST_F(FiltersTest, ReadOnlyFilterDropsChangesToReadOnlyItemsAndReportsThemOnce) {
  RemoteView remote{{"ro", placed("Shared", true)}, {"ro-file", placed("Shared/f.txt")}, {"rw", placed("w.txt")}};
  const std::set<std::string> ro{"ro", "ro-file"};
  const std::vector<PlanAction> plan{
      MkdirRemote{"Shared/sub"},
      UploadNew{"Shared/new.txt"},
      UploadEdit{"ro-file", "Shared/f.txt", "t1"},
      MoveRemote{"rw", "w.txt", "Shared/w.txt"},
      MoveRemote{"ro-file", "Shared/f.txt", "g.txt"},
      TrashRemote{"ro-file", "Shared/f.txt"},
      // Kept: changes that do not reach the service, and writable items.
      MkdirLocal{"ro", "Shared"},
      DownloadNew{"ro-file", "Shared/f.txt", std::nullopt},
      DownloadEdit{"ro-file", "Shared/f.txt", std::nullopt},
      DeleteLocal{"ro-file", "Shared/f.txt"},
      Conflict{"ro-file", "Shared/f.txt", std::nullopt},
      AdoptConverged{"ro-file", "Shared/f.txt"},
      ForgetEntry{"ro-file"},
      UploadNew{"top.txt"},
      UploadEdit{"rw", "w.txt", "t1"},
      TrashRemote{"rw", "w.txt"},
  };
  std::uint64_t blocked = 0;
  auto kept = filter_read_only_actions(plan, ro, remote, *store_, blocked);
  EXPECT_EQ(blocked, 6u);
  EXPECT_EQ(kept, std::vector<PlanAction>(plan.begin() + 6, plan.end()));

  std::vector<std::string> reported;
  for (const auto& row : activity()) {
    EXPECT_EQ(row.action, "blocked");
    EXPECT_EQ(row.direction, "up");
    EXPECT_EQ(row.detail, "accès en lecture seule ; modification locale conservée, aucun envoi effectué");
    reported.push_back(row.rel_path);
  }
  std::ranges::sort(reported);
  // The edit and the trash of Shared/f.txt share one row: the second finds it already there.
  EXPECT_EQ(reported,
            (std::vector<std::string>{"Shared/f.txt", "Shared/new.txt", "Shared/sub", "Shared/w.txt", "g.txt"}));

  // The same situation in the next pass adds no row.
  filter_read_only_actions(plan, ro, remote, *store_, blocked);
  EXPECT_EQ(blocked, 12u);
  EXPECT_EQ(activity().size(), 5u);
}

// A base view of `total` tracked files, the local view holding them unless
// `local_empty`, and a plan trashing the first `n`.
struct GuardSetup {
  BaseView base;
  LocalView local;
  std::vector<PlanAction> plan;
};
GuardSetup guard_setup(int total, int n, bool local_empty) {
  GuardSetup s;
  for (int i = 0; i < total; ++i) {
    std::string path = fmt::format("f{:03}.txt", i);
    s.base.emplace(path, tracked(fmt::format("id{:03}", i), path));
    if (!local_empty && i >= n) s.local.emplace(path, LocalEntry{});
    if (i < n) s.plan.push_back(TrashRemote{fmt::format("id{:03}", i), path});
  }
  return s;
}

TEST_F(FiltersTest, GuardThresholds) {
  struct Case {
    int total;
    int n;
    bool local_empty;
    bool guarded;
  };
  const Case cases[] = {
      {3, 2, true, false}, {3, 3, true, true},       {30, 19, false, false},
      {30, 20, false, true}, {100, 49, false, false}, {100, 50, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} of {}, local empty {}", c.n, c.total, c.local_empty));
    set("pending_deletion_plan", "[\"stale\"]");
    GuardSetup s = guard_setup(c.total, c.n, c.local_empty);
    auto r = check_mass_deletion(*store_, s.plan, s.base, s.local, {});
    if (c.guarded) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), SyncError::Kind::Suspended);
      EXPECT_EQ(r.error().text(), fmt::format("suppression massive de {} éléments sur {} — synchronisation suspendue "
                                              "par sécurité. Confirmez les suppressions ou resynchronisez cet espace.",
                                              c.n, c.total));
      EXPECT_EQ(config("pending_deletion_plan"), *write_text_array(next_guarded_deletion(s.base, s.plan, {})));
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(config("pending_deletion_plan"), std::nullopt);
    }
  }
}

// A confirmed list lets through itself or any part of it, pass after pass,
// narrowed each time to what the plan still trashes; a list holding anything
// more (also an entry that left it meanwhile) asks again.
TEST_F(FiltersTest, AConfirmationCoversItsListOrAPartUntilSomethingMoreComes) {
  const GuardSetup all = guard_setup(30, 22, false);
  ASSERT_FALSE(check_mass_deletion(*store_, all.plan, all.base, all.local, {}));
  set("confirmed_deletion_plan", *config("pending_deletion_plan"));
  const std::string confirmed = *config("confirmed_deletion_plan");

  ASSERT_TRUE(check_mass_deletion(*store_, all.plan, all.base, all.local, {}));
  EXPECT_EQ(config("confirmed_deletion_plan"), confirmed) << "spent before anything was sent";
  EXPECT_EQ(config("pending_deletion_plan"), std::nullopt);

  const GuardSetup part = guard_setup(30, 21, false);
  ASSERT_TRUE(check_mass_deletion(*store_, part.plan, part.base, part.local, {}));
  EXPECT_EQ(config("confirmed_deletion_plan"), *write_text_array(next_guarded_deletion(part.base, part.plan, {})));

  auto again = check_mass_deletion(*store_, all.plan, all.base, all.local, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), SyncError::Kind::Suspended);
  EXPECT_EQ(config("pending_deletion_plan"), confirmed);

  // Nothing trashed any more: the confirmation goes.
  const GuardSetup none = guard_setup(30, 0, false);
  ASSERT_TRUE(check_mass_deletion(*store_, none.plan, none.base, none.local, {}));
  EXPECT_EQ(config("confirmed_deletion_plan"), std::nullopt);
}

// Narrowed to the plan's list, a confirmation keeps its own order, as it does
// holding just that list in another order; spent, it keeps the entries whose
// rows still stand in that order.
TEST_F(FiltersTest, ConfirmedEntriesKeepTheirOrderWhenNarrowedOrSpent) {
  const GuardSetup s = guard_setup(3, 3, true);
  set("confirmed_deletion_plan", R"(["id002:u","gone:u","id000:u","id001:u"])");
  ASSERT_TRUE(check_mass_deletion(*store_, s.plan, s.base, s.local, {}));
  EXPECT_EQ(config("confirmed_deletion_plan"), R"(["id002:u","id000:u","id001:u"])");
  set("confirmed_deletion_plan", R"(["id001:u","id002:u","id000:u"])");
  ASSERT_TRUE(check_mass_deletion(*store_, s.plan, s.base, s.local, {}));
  EXPECT_EQ(config("confirmed_deletion_plan"), R"(["id001:u","id002:u","id000:u"])");

  // The trash of id002 was sent (its row gone); the others wait.
  for (const char* id : {"id000", "id001"}) {
    const std::string path = fmt::format("{}.txt", id);
    ASSERT_TRUE(store::upsert_entry(*store_, store::Entry{.remote_id = id, .item_type = "file", .name = path,
                                                          .rel_path = path, .remote_updated_at = "u"}));
  }
  ASSERT_TRUE(spend_confirmed_deletions(*store_));
  EXPECT_EQ(config("confirmed_deletion_plan"), R"(["id001:u","id000:u"])");
}

TEST(FiltersPure, DeletionListCountsEachEntryUnderTrashedPathsOnce) {
  BaseView base{{"A", tracked("a", "A")},         {"A/B", tracked("b", "A/B")}, {"A/B/c", tracked("c", "A/B/c")},
                {"AB", tracked("ab", "AB")},      {"Z", tracked("z", "Z")}};
  base["A/B/c"].remote_updated_at = "2024-01-01T00:00:00+00:00";
  std::vector<PlanAction> plan{TrashRemote{"b", "A/B"}, UploadNew{"Z"}, TrashRemote{"a", "A"}};
  EXPECT_EQ(next_guarded_deletion(base, plan, {}),
            (std::vector<std::string>{"a:u", "b:u", "c:2024-01-01T00:00:00+00:00"}));
  EXPECT_EQ(*write_text_array({"a:u", "é\"q"}), "[\"a:u\",\"é\\\"q\"]");
  EXPECT_FALSE(write_text_array({"\xff"}));
}

// The straightforward forms of the guard's list and of the read-only rule:
// every row or action against every trashed or read-only path.
bool pairwise_at_or_under(const std::string& path, const std::string& prefix) {
  return path == prefix || (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

std::vector<std::string> pairwise_guarded_deletion(const BaseView& base, const std::vector<PlanAction>& plan,
                                                   const RemoteView& remote) {
  auto placed_at = [&](const std::string& id) -> const std::string* {
    const auto it = remote.find(id);
    return it != remote.end() && !it->second.deleted && it->second.rel_path ? &*it->second.rel_path : nullptr;
  };
  std::vector<std::pair<std::string, std::string>> trashed;  // base path, remote path
  for (const PlanAction& action : plan) {
    if (const auto* t = std::get_if<TrashRemote>(&action)) {
      const std::string* now = placed_at(t->remote_id);
      trashed.emplace_back(t->rel_path, now ? *now : t->rel_path);
    }
  }
  std::vector<std::string> deletions;
  for (const auto& [path, entry] : base) {
    const std::string* now = placed_at(entry.remote_id);
    const bool taken = std::ranges::any_of(trashed, [&](const auto& t) {
      return pairwise_at_or_under(path, t.first) || (now && pairwise_at_or_under(*now, t.second));
    });
    if (taken) deletions.push_back(entry.remote_id + ":" + entry.remote_updated_at);
  }
  return deletions;
}

bool pairwise_inside_read_only(const RemoteView& remote, const std::set<std::string>& ro, const std::string& path) {
  return std::ranges::any_of(ro, [&](const std::string& id) {
    const auto it = remote.find(id);
    return it != remote.end() && it->second.rel_path && path != *it->second.rel_path &&
           pairwise_at_or_under(path, *it->second.rel_path);
  });
}

// Random small trees whose names share prefixes ("a", "a b", "ab", "A"), with
// rows and service places that disagree, some items deleted or unplaced.
struct RandomSpace {
  BaseView base;
  RemoteView remote;
  std::vector<PlanAction> plan;
  std::set<std::string> read_only;
};

RandomSpace random_space(std::mt19937& rng) {
  static const std::vector<std::string> kNames{"a", "ab", "a b", "A", "b", "a.txt"};
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  auto random_path = [&] {
    std::string path = kNames[pick(kNames.size())];
    for (std::size_t depth = pick(4); depth > 0; --depth) path += "/" + kNames[pick(kNames.size())];
    return path;
  };
  auto id_of = [](std::size_t n) { return fmt::format("id{}", n); };
  RandomSpace s;
  const std::size_t items = 1 + pick(30);
  for (std::size_t n = 0; n < items; ++n) {
    const std::string path = random_path();
    if (pick(4) != 0) s.base.insert_or_assign(path, tracked(id_of(n), path));
    if (pick(5) != 0) {
      RemoteItem item = placed(pick(3) == 0 ? random_path() : path, pick(2) == 0);
      item.deleted = pick(8) == 0;
      if (pick(8) == 0) item.rel_path.reset();
      s.remote.insert_or_assign(id_of(n), std::move(item));
    }
    if (pick(6) == 0) s.read_only.insert(id_of(n));
  }
  for (std::size_t n = pick(6); n > 0; --n) {
    const std::string id = id_of(pick(items + 3));  // now and then an id nothing knows
    switch (pick(5)) {
      case 0: s.plan.emplace_back(MkdirRemote{random_path()}); break;
      case 1: s.plan.emplace_back(UploadNew{random_path()}); break;
      case 2: s.plan.emplace_back(UploadEdit{id, random_path(), "u"}); break;
      case 3: s.plan.emplace_back(MoveRemote{id, random_path(), random_path()}); break;
      default: s.plan.emplace_back(TrashRemote{id, random_path()}); break;
    }
  }
  return s;
}

TEST(FiltersPure, PathLookUpsDecideAsComparingEveryPair) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 3000; ++round) {
    const RandomSpace s = random_space(rng);
    SCOPED_TRACE(fmt::format("round {}", round));
    EXPECT_EQ(next_guarded_deletion(s.base, s.plan, s.remote), pairwise_guarded_deletion(s.base, s.plan, s.remote));
    for (const auto& [path, entry] : s.base) {
      EXPECT_EQ(is_inside_read_only_folder(s.remote, s.read_only, path),
                pairwise_inside_read_only(s.remote, s.read_only, path))
          << path;
    }
  }
}

// The nesting rule of the apply step's removals, every action against every
// other, as it was first written.
template <typename A, typename Covered>
std::vector<A> pairwise_drop_nested_deepest_first(std::vector<A>& bucket, Covered covered) {
  std::vector<A> kept;
  std::vector<A> dropped;
  for (const A& a : bucket) {
    const bool nested = std::ranges::any_of(bucket, [&](const A& outer) {
      return pairwise_at_or_under(a.rel_path, outer.rel_path) && a.rel_path != outer.rel_path && covered(a, outer);
    });
    (nested ? dropped : kept).push_back(a);
  }
  std::ranges::stable_sort(kept, std::ranges::greater{}, [](const A& a) { return std::ranges::count(a.rel_path, '/'); });
  bucket = std::move(kept);
  return dropped;
}

// Both forms on one bucket: the same actions kept in the same order, the same dropped.
template <typename A, typename Covered>
void expect_same_nesting(const std::vector<A>& bucket, Covered covered) {
  std::vector<A> fast = bucket;
  std::vector<A> slow = bucket;
  EXPECT_EQ(drop_nested_deepest_first(fast, covered), pairwise_drop_nested_deepest_first(slow, covered));
  EXPECT_EQ(fast, slow);
}

TEST(FiltersPure, NestedRemovalsDropAsComparingEveryPair) {
  std::mt19937 rng(14122026);
  for (int round = 0; round < 3000; ++round) {
    const RandomSpace s = random_space(rng);
    SCOPED_TRACE(fmt::format("round {}", round));
    // Removals of tracked items, of the plan's paths, and the same path twice
    // under two ids, shuffled.
    std::vector<TrashRemote> trash;
    for (const auto& [path, entry] : s.base) trash.push_back({entry.remote_id, path});
    for (const PlanAction& action : s.plan) {
      std::visit(
          [&](const auto& a) {
            if constexpr (requires { a.rel_path; }) trash.push_back({fmt::format("plan{}", trash.size()), a.rel_path});
          },
          action);
    }
    if (!trash.empty() && rng() % 2 == 0) trash.push_back({"twin", trash[rng() % trash.size()].rel_path});
    std::ranges::shuffle(trash, rng);
    // As the apply step: a trashed folder takes along what the service still holds inside it.
    auto remote_path = [&](const TrashRemote& a) -> const std::string& {
      const auto it = s.remote.find(a.remote_id);
      return it != s.remote.end() && it->second.rel_path ? *it->second.rel_path : a.rel_path;
    };
    expect_same_nesting(trash, [&](const TrashRemote& a, const TrashRemote& outer) {
      return pairwise_at_or_under(remote_path(a), remote_path(outer)) && remote_path(a) != remote_path(outer);
    });
    std::vector<DeleteLocal> deletions;
    for (const TrashRemote& t : trash) deletions.push_back({t.remote_id, t.rel_path});
    expect_same_nesting(deletions, [](const DeleteLocal&, const DeleteLocal&) { return true; });
  }
}

// The read-only filter with its folders gathered once keeps what the rule keeps.
TEST_F(FiltersTest, ReadOnlyFilterKeepsWhatTheRuleKeeps) {
  std::mt19937 rng(1214);
  for (int round = 0; round < 300; ++round) {
    const RandomSpace s = random_space(rng);
    std::vector<PlanAction> expected;
    for (const PlanAction& action : s.plan) {
      const auto* edit = std::get_if<UploadEdit>(&action);
      const auto* move = std::get_if<MoveRemote>(&action);
      const auto* trash = std::get_if<TrashRemote>(&action);
      const std::string* placed_under =
          std::visit([](const auto& a) -> const std::string* {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, MkdirRemote> || std::is_same_v<A, UploadNew>) return &a.rel_path;
            if constexpr (std::is_same_v<A, MoveRemote>) return &a.to_rel;
            return nullptr;
          }, action);
      const bool blocked = (edit && s.read_only.contains(edit->remote_id)) ||
                           (move && s.read_only.contains(move->remote_id)) ||
                           (trash && s.read_only.contains(trash->remote_id)) ||
                           (placed_under && pairwise_inside_read_only(s.remote, s.read_only, *placed_under));
      if (!blocked) expected.push_back(action);
    }
    std::uint64_t blocked = 0;
    EXPECT_EQ(filter_read_only_actions(s.plan, s.read_only, s.remote, *store_, blocked), expected)
        << "round " << round;
    EXPECT_EQ(blocked, s.plan.size() - expected.size());
  }
}

// The folder emptied here, while the service moved a tracked file into a
// folder this pass trashes: the trash takes that file too, so it counts, and
// three deletions out of three stop the pass.
TEST_F(FiltersTest, GuardCountsWhatTheServiceMovedIntoATrashedFolder) {
  BaseView base{{"Archive", tracked("archive", "Archive")},
                {"Archive/Archive", tracked("inner", "Archive/Archive")},
                {"a.txt", tracked("a", "a.txt")}};
  base["Archive"].is_folder = base["Archive/Archive"].is_folder = true;
  RemoteView remote{{"archive", placed("Archive", true)},
                    {"inner", placed("Archive/Archive", true)},
                    {"a", placed("Archive/a.txt")}};
  const std::vector<PlanAction> plan{DownloadNew{"a", "Archive/a.txt", std::nullopt},
                                     TrashRemote{"archive", "Archive"}};
  EXPECT_EQ(next_guarded_deletion(base, plan, remote),
            (std::vector<std::string>{"archive:u", "inner:u", "a:u"}));
  ASSERT_FALSE(check_mass_deletion(*store_, plan, base, {}, remote));
  EXPECT_EQ(config("pending_deletion_plan"), R"(["archive:u","inner:u","a:u"])");

  // Moved out of the trashed folder on the service, the file is not taken along.
  remote["a"] = placed("a.txt");
  EXPECT_TRUE(check_mass_deletion(*store_, plan, base, {}, remote));
}

// Items the service holds inside a trashed folder go with it even when the
// pass left them unplaced (their parents are followed) and their rows are held
// out of the base or they are set aside: they count, and in the total too.
TEST_F(FiltersTest, GuardFollowsParentsOfHeldAndUnplacedItems) {
  const BaseView base{{"Top", tracked("top", "Top")}};
  const BaseView held_rows{{"Keep", tracked("keep", "Keep")},
                           {"Keep/k.txt", tracked("k", "Keep/k.txt")},
                           {"Out", tracked("out", "Out")},
                           {"Loop", tracked("loop1", "Loop")}};
  RemoteView remote{{"top", placed("Top", true)},
                    {"sub", RemoteItem{}},
                    {"keep", RemoteItem{}},
                    {"k", RemoteItem{}},
                    {"out", RemoteItem{}},
                    {"loop1", RemoteItem{}},
                    {"loop2", RemoteItem{}}};
  const std::pair<const char*, const char*> parents[] = {
      {"sub", "top"}, {"keep", "sub"}, {"k", "keep"}, {"out", "elsewhere"}, {"loop1", "loop2"}, {"loop2", "loop1"}};
  for (const auto& [id, parent] : parents) remote[id].parent_id = parent;
  const RemoteView set_aside{{"ex", placed("Elsewhere/Ex", true, "sub")}};
  const std::vector<PlanAction> plan{TrashRemote{"top", "Top"}};
  EXPECT_EQ(next_guarded_deletion(base, plan, remote, set_aside, held_rows),
            (std::vector<std::string>{"top:u", "keep:u", "k:u", "ex:t1"}));
  const auto r = check_mass_deletion(*store_, plan, base, {}, remote, set_aside, held_rows);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("suppression massive de 4 éléments sur 4 "), std::string::npos) << r.error().text();
}

TEST_F(FiltersTest, ConfirmationLetsItsListThroughUntilItsTrashesAreSent) {
  GuardSetup s = guard_setup(3, 3, true);
  ASSERT_FALSE(check_mass_deletion(*store_, s.plan, s.base, s.local, {}));
  const std::string pending = *config("pending_deletion_plan");
  EXPECT_EQ(pending, R"(["id000:u","id001:u","id002:u"])");

  // A confirmation of another list (one entry's updated_at changed) stops the pass again.
  set("confirmed_deletion_plan", R"(["id000:u","id001:u","id002:old"])");
  ASSERT_FALSE(check_mass_deletion(*store_, s.plan, s.base, s.local, {}));
  EXPECT_EQ(config("confirmed_deletion_plan"), R"(["id000:u","id001:u","id002:old"])");
  EXPECT_EQ(config("pending_deletion_plan"), pending);

  // The user confirms the pending list: it goes through, as long as its
  // trashes are not sent.
  set("confirmed_deletion_plan", pending);
  EXPECT_TRUE(check_mass_deletion(*store_, s.plan, s.base, s.local, {}));
  EXPECT_EQ(config("pending_deletion_plan"), std::nullopt);
  EXPECT_TRUE(check_mass_deletion(*store_, s.plan, s.base, s.local, {}));
  EXPECT_EQ(config("confirmed_deletion_plan"), pending);

  // Used up once the rows are gone (none is stored here): the same list is guarded again.
  ASSERT_TRUE(spend_confirmed_deletions(*store_));
  EXPECT_EQ(config("confirmed_deletion_plan"), std::nullopt);
  EXPECT_FALSE(check_mass_deletion(*store_, s.plan, s.base, s.local, {}));
  EXPECT_EQ(config("pending_deletion_plan"), pending);
}

// A version as the service writes it: a time full of ':'.
constexpr std::string_view kServiceVersion = "2026-12-16T21:04:55.123456+00:00";

// A space of six tracked files at the service's versions, each row stored
// too, and a plan trashing ids [first, first + count): guarded, the local
// view is empty (three deletions stop the pass); else it holds every file
// and three of six go without a question.
struct Trashes {
  int first;
  int count;
  bool guarded;
};
constexpr int kSpaceFiles = 6;

// The life of a confirmation: the person confirms the list of `confirmed`; a
// pass plans `plan` (asked or not), and after its apply step the rows of its
// trashes are gone, unless they wait (a set-aside copy that could be the
// item, a refusal of the service); then a pass plans `later`.
struct ConfirmationCase {
  const char* name;
  Trashes confirmed;
  Trashes plan;
  bool plan_asks;
  bool trashes_wait;
  Trashes later;
  bool later_asks;
};

void PrintTo(const ConfirmationCase& c, std::ostream* out) { *out << c.name; }

class ConfirmationCases : public FiltersTest, public ::testing::WithParamInterface<ConfirmationCase> {
 protected:
  GuardSetup space(const Trashes& t) {
    GuardSetup s;
    for (int i = 0; i < kSpaceFiles; ++i) {
      std::string path = fmt::format("f{:03}.txt", i);
      BaseEntry row = tracked(fmt::format("id{:03}", i), path);
      row.remote_updated_at = kServiceVersion;
      const bool trashed = i >= t.first && i < t.first + t.count;
      if (!t.guarded) s.local.emplace(path, LocalEntry{});
      if (trashed) s.plan.push_back(TrashRemote{row.remote_id, path});
      s.base.emplace(std::move(path), std::move(row));
    }
    return s;
  }
  bool asks(const Trashes& t) {
    const GuardSetup s = space(t);
    auto r = check_mass_deletion(*store_, s.plan, s.base, s.local, {});
    if (!r) {
      EXPECT_EQ(r.error().kind(), SyncError::Kind::Suspended) << r.error().text();
    }
    return !r;
  }
};

INSTANTIATE_TEST_SUITE_P(
    Lives, ConfirmationCases,
    ::testing::Values(
        ConfirmationCase{"ItsListWhileItsTrashesWait", {0, 3, true}, {0, 3, true}, false, true, {0, 3, true}, false},
        ConfirmationCase{"ItsListOnceItsTrashesAreSent", {0, 3, true}, {0, 3, true}, false, false, {0, 3, true},
                         true},
        ConfirmationCase{"APartOfItsListWhileItsTrashesWait", {0, 4, true}, {0, 3, true}, false, true,
                         {0, 3, true}, false},
        ConfirmationCase{"WhatLeftItsListAsksAgain", {0, 4, true}, {0, 3, true}, false, true, {0, 4, true}, true},
        ConfirmationCase{"AListWithMore", {0, 3, true}, {0, 4, true}, true, true, {0, 3, true}, false},
        // Another list, as long, that the guard lets through unasked: the
        // confirmation no longer covers what this plan trashes, so it goes.
        ConfirmationCase{"AnotherListOfTheSameSize", {3, 3, true}, {0, 3, false}, false, true, {3, 3, true}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ConfirmationCases, AConfirmationHoldsForWhatItListsUntilItsTrashesAreSent) {
  const ConfirmationCase& c = GetParam();
  const GuardSetup all = space({0, kSpaceFiles, true});
  for (const auto& [path, row] : all.base) {
    ASSERT_TRUE(store::upsert_entry(*store_, store::Entry{.remote_id = row.remote_id, .item_type = "file",
                                                          .name = path, .rel_path = path,
                                                          .remote_updated_at = row.remote_updated_at}));
  }
  const GuardSetup confirmed = space(c.confirmed);
  set("confirmed_deletion_plan", *write_text_array(next_guarded_deletion(confirmed.base, confirmed.plan, {})));

  EXPECT_EQ(asks(c.plan), c.plan_asks);
  if (!c.trashes_wait) {
    for (const PlanAction& a : space(c.plan).plan) {
      ASSERT_TRUE(store::delete_entry(*store_, std::get<TrashRemote>(a).remote_id));
    }
  }
  ASSERT_TRUE(spend_confirmed_deletions(*store_));
  EXPECT_EQ(asks(c.later), c.later_asks);
}

// The service trashes folder Top, which holds x.txt there; x.txt is set
// aside (an exclusion kept it out of the views), with its row in the base or
// none, beside a held row under Top or none: each item is listed once.
struct ListCase {
  const char* name;
  bool row_in_the_base;
  bool held_row;
  std::vector<std::string> listed;  // ids
};

void PrintTo(const ListCase& c, std::ostream* out) { *out << c.name; }

class GuardListCases : public ::testing::TestWithParam<ListCase> {};

INSTANTIATE_TEST_SUITE_P(
    Shapes, GuardListCases,
    ::testing::Values(ListCase{"SetAsideWithARow", true, false, {"top", "x"}},
                      ListCase{"SetAsideWithARowBesideAHeldRow", true, true, {"top", "x", "keep"}},
                      ListCase{"SetAsideWithoutARow", false, false, {"top", "x"}},
                      ListCase{"SetAsideWithoutARowBesideAHeldRow", false, true, {"top", "keep", "x"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(GuardListCases, EachItemTheTrashTakesIsListedOnce) {
  const ListCase& c = GetParam();
  const std::string v(kServiceVersion);
  BaseView base{{"Top", tracked("top", "Top")}};
  base["Top"].is_folder = true;
  if (c.row_in_the_base) base.emplace("Top/x.txt", tracked("x", "Top/x.txt"));
  BaseView held_rows;
  if (c.held_row) held_rows.emplace("Top/Keep", tracked("keep", "Top/Keep"));
  for (BaseView* rows : {&base, &held_rows}) {
    for (auto& [path, row] : *rows) row.remote_updated_at = v;
  }
  RemoteView remote{{"top", placed("Top", true)}, {"keep", placed("Top/Keep", true, "top")}};
  RemoteView set_aside{{"x", placed("Top/x.txt", false, "top")}};
  set_aside["x"].updated_at = v;
  const std::vector<PlanAction> plan{TrashRemote{"top", "Top"}};
  std::vector<std::string> listed;
  for (const std::string& id : c.listed) listed.push_back(id + ":" + v);
  EXPECT_EQ(next_guarded_deletion(base, plan, remote, set_aside, held_rows), listed);
}

}  // namespace
}  // namespace vorlix::sync
