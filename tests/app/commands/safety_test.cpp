// The safety commands, the folder-opening commands and the end of the first
// run, through the router, on real space stores and the local drive service.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/account_context.h"
#include "app/accounts/spaces.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
using drive_service::Fault;

struct SafetyTest : testing::CommandFixture {
  SafetyTest() {
    EXPECT_TRUE(sign_in());
    personal = {std::nullopt, "Personnel", true, places / "perso"};
    atelier = {"atelier", "Atelier", false, places / "atelier"};
    EXPECT_TRUE(store_sync_contexts(*state->app_store, {personal, atelier}));
    (void)woken();
  }
  store::Store& personal_store() { return *open_account_context(*state, personal).value(); }
  std::optional<std::string> space_config(const char* key) { return store::get_config(personal_store(), key).value(); }
  bool woken() { return state->wake.wait_for(std::chrono::milliseconds(0)); }

  test::TempDir places;
  SyncContext personal, atelier;
};

TEST_F(SafetyTest, ResyncForgetsTheStateButKeepsTheExclusions) {
  ASSERT_TRUE(store::set_config(personal_store(), "sync_anchor", "a"));
  ASSERT_TRUE(store::set_config(personal_store(), "selective_sync_excluded", R"(["x"])"));
  LogCapture capture;
  EXPECT_EQ(ok("resync_context"), "null");
  EXPECT_FALSE(space_config("sync_anchor"));
  EXPECT_EQ(space_config("selective_sync_excluded"), R"(["x"])");
  EXPECT_NE(capture.joined().find("resynchronisation complète demandée pour Personnel"), std::string::npos);
  EXPECT_TRUE(woken());

  ASSERT_TRUE(store::set_config(personal_store(), "local_move_staged", "[]"));
  ASSERT_TRUE(store::set_config(personal_store(), "sync_anchor", "b"));
  EXPECT_EQ(failure("resync_context"),
            R"("RECOVERY_REQUIRED: Un déplacement interrompu doit être récupéré avant toute réinitialisation. )"
            R"(Conservez le journal, la base et le dossier .vorlix/moves ; la synchronisation reste suspendue.")");
  EXPECT_EQ(space_config("sync_anchor"), "b");
  EXPECT_FALSE(woken());  // no pass was stopped: a failure wakes nothing
  EXPECT_EQ(failure("resync_context", R"({"slug":"bureau"})"), R"("contexte inconnu")");
}

// A cycle of the loop under way on a thread of its own: it holds the sync
// lock until a command raises the cancel flag, as a pass stops at its next
// checkpoint.
class RunningCycle {
 public:
  explicit RunningCycle(AppState& state)
      : thread_([this, &state] {
          auto lock = state.sync_lock.lock_for_cycle();
          held_.set_value();
          while (!state.cancel_flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {
    held_.get_future().wait();
  }
  ~RunningCycle() { thread_.join(); }

 private:
  std::promise<void> held_;
  std::thread thread_;
};

// The one rule of the configuration commands' frame: a command that changed
// nothing (it failed, or the user declined) wakes the loop once when it
// stopped a running cycle, whose work is unfinished and whose status was
// never published, and wakes nothing otherwise.
TEST_F(SafetyTest, ACommandThatChangesNothingWakesTheLoopOnlyWhenItStoppedACycle) {
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {personal, {"atelier", "Atelier", true, "/sys/vorlix-atelier"}}));
  ASSERT_TRUE(store::set_config(personal_store(), "pending_deletion_plan", "[]"));
  const std::pair<const char*, const char*> unchanged[] = {
      {"resync_context", R"({"slug":"bureau"})"},
      {"confirm_deletions", R"({"slug":"bureau"})"},
      {"confirm_deletions", R"({"slug":null})"},  // declined
      {"set_selective_sync", R"({"slug":"bureau","excluded":[]})"},
      {"complete_onboarding", "{}"},                                                // the folder cannot be made
      {"save_sync_contexts", R"({"contexts":[{"slug":"atelier","enabled":true}]})"},  // the same
      {"choose_context_folder", R"({"slug":"bureau"})"},
  };
  for (const auto& [name, args] : unchanged) {
    SCOPED_TRACE(name);
    for (bool during_a_cycle : {false, true}) {
      desktop.answer_ask(false);
      desktop.answer_folder(std::optional<std::string>(places / "ailleurs"));
      (void)woken();
      {
        std::optional<RunningCycle> cycle;
        if (during_a_cycle) cycle.emplace(*state);
        (void)command(name, args);
      }
      EXPECT_EQ(woken(), during_a_cycle) << (during_a_cycle ? "during a cycle" : "between cycles");
    }
  }
  EXPECT_FALSE(config("onboarding_done"));
  EXPECT_FALSE(space_config("confirmed_deletion_plan"));
}

TEST_F(SafetyTest, ConfirmingDeletionsCopiesThePlanOnlyOnConfirmation) {
  EXPECT_EQ(failure("confirm_deletions"), R"("aucune suppression en attente")");
  ASSERT_TRUE(store::set_config(personal_store(), "pending_deletion_plan", R"({"a":1})"));
  EXPECT_TRUE(failure("confirm_deletions").starts_with(R"("invalid type: map, expected a sequence)"));
  EXPECT_TRUE(desktop.asked().empty());

  ASSERT_TRUE(store::set_config(personal_store(), "pending_deletion_plan", "[]"));
  (void)woken();
  desktop.answer_ask(false);
  EXPECT_EQ(ok("confirm_deletions", R"({"slug":null})"), "null");
  ASSERT_EQ(desktop.asked().size(), 1u);
  EXPECT_EQ(desktop.asked()[0].title, "Confirmer les suppressions");
  EXPECT_EQ(desktop.asked()[0].text,
            "Placer 0 éléments de l’espace « Personnel » dans la corbeille du serveur ? Cette action sera aussi "
            "synchronisée sur vos autres appareils.");
  EXPECT_EQ(desktop.asked()[0].confirm, "Supprimer ces éléments");
  EXPECT_EQ(desktop.asked()[0].cancel, "Annuler");
  EXPECT_FALSE(space_config("confirmed_deletion_plan"));
  EXPECT_FALSE(woken());

  const std::string plan = R"([ "id-1","id-2" ])";
  ASSERT_TRUE(store::set_config(personal_store(), "pending_deletion_plan", plan));
  EXPECT_EQ(failure("confirm_deletions"), R"("channel closed")");
  EXPECT_FALSE(space_config("confirmed_deletion_plan"));
  desktop.answer_ask(true);
  EXPECT_EQ(ok("confirm_deletions"), "null");
  EXPECT_EQ(space_config("confirmed_deletion_plan"), plan);
  EXPECT_EQ(space_config("pending_deletion_plan"), plan);
  EXPECT_NE(desktop.asked().back().text.find("Placer 2 éléments"), std::string::npos);
}

TEST_F(SafetyTest, ExclusionsAreStoredAsSent) {
  EXPECT_EQ(ok("set_selective_sync", R"({"excluded":["a","a","é\""]})"), "null");
  EXPECT_EQ(space_config("selective_sync_excluded"), R"(["a","a","é\""])");
  EXPECT_EQ(ok("set_selective_sync", R"({"slug":null,"excluded":[]})"), "null");
  EXPECT_EQ(space_config("selective_sync_excluded"), "[]");
}

TEST_F(SafetyTest, RootFoldersComeFromTheServiceWithTheirExclusionFlag) {
  ASSERT_TRUE(service.create_folder({"", ""}, std::nullopt, "Docs"));
  auto photos = service.create_folder({"", ""}, std::nullopt, "Photos").value();
  ASSERT_TRUE(store::set_config(personal_store(), "selective_sync_excluded", "[\"" + photos.id + "\"]"));
  const std::string listed = ok("list_root_folders");
  EXPECT_NE(listed.find(R"("name":"Docs","excluded":false})"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"({"id":")" + photos.id + R"(","name":"Photos","excluded":true})"), std::string::npos);

  service.inject(Fault::status_reply("GET", "/api/v1/drive/folders/", 200,
                                     R"([{"id":"1","name":"Un"},{"id":2,"name":"Deux"},{"id":"3"},"x"])"));
  EXPECT_EQ(ok("list_root_folders"), R"([{"id":"1","name":"Un","excluded":false}])");
  // The space is looked up after the request.
  service.inject(Fault::status_reply("GET", "/api/v1/drive/folders/", 200, R"({"results":[]})"));
  const std::size_t asked = service.request_count("GET", "/api/v1/drive/folders/");
  EXPECT_EQ(failure("list_root_folders", R"({"slug":"bureau"})"), R"("contexte inconnu")");
  EXPECT_EQ(service.request_count("GET", "/api/v1/drive/folders/"), asked + 1);

  state->session.replace(std::nullopt);
  EXPECT_EQ(failure("list_root_folders"), R"("non connecté")");
  EXPECT_EQ(service.request_count("GET", "/api/v1/drive/folders/"), asked + 1);
}

TEST_F(SafetyTest, FoldersAreOpenedOnlyWhereTheyCanBe) {
  EXPECT_EQ(ok("open_context_folder"), "null");  // missing, still handed to the opener
  EXPECT_EQ(failure("open_legacy_folder"), R"("Aucun ancien dossier local pour cet espace.")");
  fs::create_directories(places / "atelier");
  EXPECT_EQ(ok("open_legacy_folder", R"({"slug":"atelier"})"), "null");
  std::ofstream(places / "perso") << "a file";
  EXPECT_EQ(failure("open_legacy_folder"), R"("Aucun ancien dossier local pour cet espace.")");
  EXPECT_EQ(failure("open_recovery_folder", R"({"slug":"atelier"})"), R"("Aucune copie dans la quarantaine de cet espace.")");
  fs::create_directories(places / "atelier/.vorlix/trash");
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {personal, {"atelier", "Atelier", false, places / "atelier/"}}));
  EXPECT_EQ(ok("open_recovery_folder", R"({"slug":"atelier"})"), "null");
  EXPECT_EQ(failure("open_context_folder", R"({"slug":"x"})"), R"("contexte inconnu")");
  EXPECT_EQ(desktop.opened().size(), 4u);  // the sign-in's address, then three folders
  EXPECT_EQ(desktop.opened().back(), (places / "atelier/.vorlix/trash").string());
  EXPECT_EQ(desktop.opened()[1], (places / "perso").string());
}

TEST_F(SafetyTest, TheFirstRunEndsOnceEveryEnabledFolderExists) {
  const std::string refused = "/sys/vorlix-atelier";  // sysfs takes no new folder, not even from root
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {personal, {"atelier", "Atelier", true, refused}}));
  EXPECT_TRUE(failure("complete_onboarding").starts_with("\"création de " + refused + ": "));
  EXPECT_TRUE(fs::is_directory(places / "perso"));
  EXPECT_FALSE(config("onboarding_done"));

  ASSERT_TRUE(store_sync_contexts(*state->app_store, {personal, {"atelier", "Atelier", false, refused}}));
  (void)woken();
  EXPECT_EQ(ok("complete_onboarding"), "null");
  EXPECT_EQ(config("onboarding_done"), "1");
  EXPECT_TRUE(woken());
}

}  // namespace
}  // namespace vorlix::app
