// The space-list commands through the router: the list completed from the
// service, spaces switched on and off, a space's folder moved to a picked
// place (and moved back when its new place cannot be stored).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/account_context.h"
#include "app/commands/space_commands.h"
#include "app/accounts/spaces.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"
#include "vorlix/hash.h"
#include "vorlix/store/config.h"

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

TEST_F(SpaceTest, AnOccupiedPlaceLeavesTheOldFolderAndResetsTheSpace) {
  const SyncContext personal = personal_in(places / "old");
  ASSERT_TRUE(store::set_config(*space_store(personal), "sync_anchor", "anchor"));
  const std::string target = places / ("chosen/" + folder_name("Personnel", "personal"));
  fs::create_directories(target);
  desktop.answer_folder(std::optional<std::string>(places / "chosen"));
  EXPECT_EQ(ok("choose_context_folder"), json::write_string(target));
  EXPECT_TRUE(fs::exists(places / "old"));
  EXPECT_FALSE(store::get_config(*space_store(personal), "sync_anchor").value());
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
  ASSERT_TRUE(state->app_store->with_connection([](store::Connection& conn) {
    return store::execute_batch(conn,
                                "CREATE TRIGGER refuse_list BEFORE UPDATE ON config WHEN NEW.key = 'sync_contexts' "
                                "BEGIN SELECT RAISE(ABORT, 'disque plein'); END;");
  }));
  desktop.answer_folder(std::optional<std::string>(places / "chosen"));
  EXPECT_TRUE(failure("choose_context_folder").starts_with(R"("sqlite: )"));
  EXPECT_TRUE(fs::exists(places / "old/f.txt"));
  EXPECT_FALSE(fs::exists(places / ("chosen/" + folder_name("Personnel", "personal"))));
  EXPECT_EQ(spaces(), std::vector<SyncContext>{personal});
  EXPECT_EQ(store::get_config(*space_store(personal), "sync_anchor").value(), "anchor");
}

}  // namespace
}  // namespace vorlix::app
