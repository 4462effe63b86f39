// The space-list commands through the router: the list completed from the
// service, spaces switched on and off, a space's folder moved to a picked
// place (and moved back when its new place cannot be stored), held against
// power cuts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/account_context.h"
#include "app/commands/space_commands.h"
#include "app/accounts/spaces.h"
#include "support/command_fixture.h"
#include "support/power_cuts.h"
#include "support/temp_dir.h"
#include "vorlix/hash.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;

struct SpaceTest : testing::CommandFixture {
  std::string folder_name(const std::string& name, const std::string& key) {
    return "Vórlix Fichiers - " + name + " - " + sha256_hex(config("context_owner").value_or("") + "|" + key).substr(0, 10);
  }
  std::vector<SyncContext> spaces() { return load_sync_contexts(*state->app_store); }
  std::shared_ptr<store::Store> space_store(const SyncContext& space) { return open_account_context(*state, space).value(); }
  // Signed in, the personal space alone, enabled, in an existing folder.
  SyncContext personal_in(const std::string& root) {
    EXPECT_TRUE(sign_in());
    SyncContext personal{std::nullopt, "Personnel", true, root};
    fs::create_directories(root);
    EXPECT_TRUE(store_sync_contexts(*state->app_store, {personal}));
    return personal;
  }

  // Every later storing of the space list fails, as on a full disk.
  void refuse_storing_the_list() {
    ASSERT_TRUE(state->app_store->with_connection([](store::Connection& conn) {
      return store::execute_batch(conn,
                                  "CREATE TRIGGER refuse_list BEFORE UPDATE ON config WHEN NEW.key = 'sync_contexts' "
                                  "BEGIN SELECT RAISE(ABORT, 'disque plein'); END;");
    }));
  }

  test::TempDir places;
};

TEST_F(SpaceTest, TheFirstListingAddsThePersonalSpaceAndTheMemberships) {
  ASSERT_TRUE(sign_in());
  const std::string list = ok("list_sync_contexts");
  EXPECT_EQ(list, serialize_sync_contexts({{std::nullopt, "Personnel", true, home / folder_name("Personnel", "personal")},
                                           {"atelier", "Atelier", true, home / folder_name("Atelier", "atelier")}}));
  EXPECT_EQ(config("sync_contexts"), list);

  // Later memberships come switched off; known ones keep their flag and folder.
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {{std::nullopt, "Personnel", false, "/p"}, {"atelier", "Ancien", true, "/a"}}));
  service.add_organisation({"bureau", "Bureau", {"alice"}});
  EXPECT_EQ(ok("list_sync_contexts"),
            serialize_sync_contexts({{std::nullopt, "Personnel", false, "/p"},
                                     {"atelier", "Atelier", true, "/a"},
                                     {"bureau", "Bureau", false, home / folder_name("Bureau", "bureau")}}));
}

TEST_F(SpaceTest, SignedOutTheListKeepsTheOlderFolderAndAsksNothing) {
  set_config("root_path", "/srv/ancien");
  EXPECT_EQ(ok("list_sync_contexts"), serialize_sync_contexts({{std::nullopt, "Personnel", true, "/srv/ancien"}}));
  EXPECT_EQ(service.request_count("GET", "/api/v1/accounts/me/"), 0u);
}

TEST_F(SpaceTest, FolderNamesAreCutAndCleaned) {
  set_config("context_owner", "owner");
  const std::string digest = sha256_hex("owner|x").substr(0, 10);
  EXPECT_EQ(default_context_folder(*state->app_store, "/base/", "  a/b:c*d?é\x7f 0123456789012345678901234567890", "x"),
            "/base/Vórlix Fichiers - a_b_c_d_é_ 0123456789012345678901 - " + digest);
}

TEST_F(SpaceTest, SavingChecksEveryFolderBeforeCreatingAny) {
  ASSERT_TRUE(sign_in());
  const std::string a = places / "a", nested = places / "a/b";
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {{std::nullopt, "Personnel", true, a}, {"atelier", "Atelier", false, nested}}));
  EXPECT_EQ(failure("save_sync_contexts", R"({"contexts":[{"slug":"atelier","enabled":true}]})"),
            R"("Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués.")");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(spaces()[1].enabled);

  EXPECT_EQ(ok("save_sync_contexts", R"({"contexts":[{"slug":null,"enabled":false},{"slug":"atelier","enabled":true},{"slug":"nul","enabled":true}]})"),
            "null");
  EXPECT_FALSE(spaces()[0].enabled);
  EXPECT_TRUE(spaces()[1].enabled);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(state->wake.wait_for(std::chrono::milliseconds(0)));
}

TEST_F(SpaceTest, APickedPlaceReceivesTheFolderAndTheStoreStays) {
  const SyncContext personal = personal_in(places / "old");
  std::ofstream(places / "old/f.txt") << "f";
  ASSERT_TRUE(store::set_config(*space_store(personal), "sync_anchor", "anchor"));
  desktop.answer_folder(std::optional<std::string>(places / "chosen"));
  const std::string target = places / ("chosen/" + folder_name("Personnel", "personal"));
  EXPECT_EQ(ok("choose_context_folder", R"({"slug":null})"), json::write_string(target));
  EXPECT_TRUE(fs::exists(target + "/f.txt"));
  EXPECT_FALSE(fs::exists(places / "old"));
  EXPECT_EQ(spaces()[0].root_path, target);
  EXPECT_EQ(store::get_config(*space_store(spaces()[0]), "sync_anchor").value(), "anchor");
}

// A folder cannot move onto an entry already at the new place, nor to
// another file system (where only a copy could take it): the old folder stays
// whole where it is and the space starts over in the new place. While a
// folder is unticked, what says where its copy lies stays: the new place may
// hold another copy of the space.
TEST_F(SpaceTest, AnOccupiedPlaceOrAnotherFileSystemLeavesTheOldFolderAndResetsTheSpace) {
  const SyncContext personal = personal_in(places / "old");
  std::ofstream(places / "old/f.txt") << "f";
  // Another file system, where the machine has one: /dev/shm is a tmpfs.
  struct stat here {}, shm {};
  const bool other_fs = ::stat(places.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
                        here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0;
  std::optional<test::TempDir> elsewhere;
  if (other_fs) elsewhere.emplace("/dev/shm");
  struct Case {
    const char* name;
    fs::path chosen;
    bool occupied;
    bool unticked;
  };
  const fs::path other = elsewhere ? elsewhere->path() : fs::path();
  const Case cases[] = {{"occupied", places / "chosen", true, false},
                        {"another file system", other, false, false},
                        {"occupied, E unticked", places / "chosen", true, true},
                        {"another file system, E unticked", other, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chosen.empty()) continue;  // no second file system here
    ASSERT_TRUE(store::set_config(*space_store(personal), "sync_anchor", "anchor"));
    // A folder set aside: its record goes, unless a folder is unticked.
    ASSERT_TRUE(store::upsert_entry(*space_store(personal),
                                    store::Entry{.remote_id = "e", .item_type = "folder", .name = "E", .rel_path = "E",
                                                 .remote_updated_at = "t", .status = "ignored"}));
    ASSERT_TRUE(store::set_config(*space_store(personal), "selective_sync_excluded", c.unticked ? R"(["e"])" : "[]"));
    ASSERT_TRUE(store_sync_contexts(*state->app_store, {personal}));
    const std::string target = c.chosen / folder_name("Personnel", "personal");
    fs::remove_all(target);
    if (c.occupied) fs::create_directories(target);
    desktop.answer_folder(std::optional<std::string>(c.chosen));
    EXPECT_EQ(ok("choose_context_folder"), json::write_string(target));
    EXPECT_TRUE(fs::exists(places / "old/f.txt"));
    EXPECT_FALSE(fs::exists(target + "/f.txt"));
    EXPECT_EQ(spaces()[0].root_path, target);
    EXPECT_FALSE(store::get_config(*space_store(personal), "sync_anchor").value());
    EXPECT_EQ(store::entry_by_id(*space_store(personal), "e").value().has_value(), c.unticked);
  }
}

TEST_F(SpaceTest, RefusedOrCancelledPicksChangeNothing) {
  const SyncContext personal = personal_in(places / "old");
  state->cancel_flag->store(false);  // as the loop leaves it after the sign-in
  desktop.answer_folder(std::optional<std::string>());
  EXPECT_EQ(ok("choose_context_folder"), "null");
  EXPECT_FALSE(state->cancel_flag->load());
  EXPECT_EQ(failure("choose_context_folder"), R"("channel closed")");
  desktop.answer_folder(std::optional<std::string>(state->data_dir.string()));
  EXPECT_EQ(failure("choose_context_folder"),
            R"("Choisissez un dossier distinct du dossier personnel et des données de l’application.")");
  desktop.answer_folder(std::optional<std::string>(places / "chosen"));
  EXPECT_EQ(failure("choose_context_folder", R"({"slug":"inconnu"})"), R"("contexte inconnu")");
  EXPECT_EQ(spaces(), std::vector<SyncContext>{personal});
}

TEST_F(SpaceTest, AMoveJournalForbidsTheResetAndTheListStays) {
  const SyncContext personal = personal_in(places / "old");
  ASSERT_TRUE(store::set_config(*space_store(personal), "local_move_journal", "[]"));
  fs::create_directories(places / ("chosen/" + folder_name("Personnel", "personal")));
  desktop.answer_folder(std::optional<std::string>(places / "chosen"));
  EXPECT_TRUE(failure("choose_context_folder").starts_with(R"("RECOVERY_REQUIRED: )"));
  EXPECT_EQ(spaces(), std::vector<SyncContext>{personal});
}

TEST_F(SpaceTest, AMovedFolderWhoseNewPlaceCannotBeStoredIsMovedBack) {
  const SyncContext personal = personal_in(places / "old");
  std::ofstream(places / "old/f.txt") << "f";
  ASSERT_TRUE(store::set_config(*space_store(personal), "sync_anchor", "anchor"));
  refuse_storing_the_list();
  desktop.answer_folder(std::optional<std::string>(places / "chosen"));
  EXPECT_TRUE(failure("choose_context_folder").starts_with(R"("sqlite: )"));
  EXPECT_TRUE(fs::exists(places / "old/f.txt"));
  EXPECT_FALSE(fs::exists(places / ("chosen/" + folder_name("Personnel", "personal"))));
  EXPECT_EQ(spaces(), std::vector<SyncContext>{personal});
  EXPECT_EQ(store::get_config(*space_store(personal), "sync_anchor").value(), "anchor");
}

// A folder moved to a picked place under the power-cut model: after every
// file call, a cut leaves the space folder where the stored list names it
// (else every pass finds the volume missing), whether the new place is
// stored or the folder moves back because it cannot be; on a file system
// that refuses a rename without replacement too. The new place's parents are
// made with the move.
TEST_F(SpaceTest, APowerCutNeverLeavesTheListNamingAPlaceTheFolderIsNotAt) {
  ASSERT_TRUE(sign_in());
  struct Case {
    const char* name;
    bool stored;
    bool refuse_noreplace;
  };
  const Case cases[] = {
      {"stored", true, false}, {"moved back", false, false}, {"no rename without replacement", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = places / c.name;
    fs::create_directories(base / "old");
    std::ofstream(base / "old/f.txt") << "f";
    ASSERT_TRUE(store_sync_contexts(*state->app_store, {{std::nullopt, "Personnel", true, base / "old"}}));
    if (!c.stored) refuse_storing_the_list();
    struct stat folder {};
    ASSERT_EQ(::lstat((base / "old").c_str(), &folder), 0);
    const std::string target = "chosen/deeper/" + folder_name("Personnel", "personal");

    test::PowerCuts cuts(base);
    cuts.refuse_noreplace = c.refuse_noreplace;
    int calls = 0;
    auto at_stored_place = [&](std::string_view moment) {
      const std::string stored = fs::path(spaces()[0].root_path).lexically_relative(base);
      EXPECT_EQ(cuts.kept(stored), folder.st_ino) << moment << ": la liste nomme " << stored;
    };
    cuts.hook = [&](std::string_view call, bool done) {
      ++calls;
      at_stored_place(std::string(done ? "après " : "avant ") + std::string(call));
    };

    const auto placed = set_context_folder(*state, std::nullopt, base / "chosen/deeper", cuts);
    EXPECT_EQ(placed.has_value(), c.stored);
    at_stored_place("à la fin");
    EXPECT_GT(calls, 0);
    const std::string gone = c.stored ? "old" : target;
    EXPECT_FALSE(cuts.kept(gone)) << gone;
    EXPECT_TRUE(fs::exists(base / (c.stored ? target : "old") / "f.txt"));
    if (!c.stored) {
      ASSERT_TRUE(state->app_store->with_connection(
          [](store::Connection& conn) { return store::execute_batch(conn, "DROP TRIGGER refuse_list;"); }));
    }
  }
}

// A folder made at the new place between the look and the rename is never
// replaced by the moving folder: the move fails as for an occupied place.
TEST_F(SpaceTest, APlaceTakenJustBeforeTheMoveIsNeverReplaced) {
  const SyncContext personal = personal_in(places / "old");
  std::ofstream(places / "old/f.txt") << "f";
  ASSERT_TRUE(store::set_config(*space_store(personal), "sync_anchor", "anchor"));
  const fs::path target = places / ("chosen/" + folder_name("Personnel", "personal"));
  test::PowerCuts cuts(places.path());
  struct stat taken {};
  cuts.hook = [&](std::string_view call, bool done) {
    if (call == "renameat" && !done && taken.st_ino == 0) {
      fs::create_directory(target);
      ::lstat(target.c_str(), &taken);
    }
  };
  EXPECT_EQ(set_context_folder(*state, std::nullopt, places / "chosen", cuts), json::write_string(target.string()));
  ASSERT_NE(taken.st_ino, 0u);
  struct stat now {};
  ASSERT_EQ(::lstat(target.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, taken.st_ino);
  EXPECT_TRUE(fs::exists(places / "old/f.txt"));
  EXPECT_FALSE(store::get_config(*space_store(personal), "sync_anchor").value());
}

}  // namespace
}  // namespace vorlix::app
