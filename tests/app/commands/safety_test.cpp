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
#include "vorlix/store/entries.h"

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

// The rows that say where an excluded folder's copy lies stay through a
// resync while the space folder holds anything, or while folders are
// unticked, whatever state the folder is in (gone or emptied, it may come back
// with their copies). A folder gone or emptied with nothing unticked holds no
// copy: kept, the rows would make it read as an unavailable volume for good.
TEST_F(SafetyTest, ResyncKeepsTheHeldRowsWhileTheFolderHoldsAnythingOrFoldersAreUnticked) {
  struct Case {
    const char* folder;
    bool exists, holds;
    const char* unticked;
    bool kept;
  };
  const Case cases[] = {
      {"holding a file", true, true, "[]", true},
      {"bare", true, false, "[]", false},
      {"missing", false, false, "[]", false},
      {"holding a file", true, true, R"(["e"])", true},
      {"bare", true, false, R"(["e"])", true},
      {"missing", false, false, R"(["e"])", true},
      {"missing", false, false, R"(["autre"])", true},  // another folder unticked: every held row stays
  };
  const fs::path root(personal.root_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + ", unticked " + c.unticked);
    fs::remove_all(root);
    if (c.exists) fs::create_directories(root);
    if (c.holds) std::ofstream(root / "f.txt") << "x";
    ASSERT_TRUE(store::upsert_entry(personal_store(), store::Entry{.remote_id = "e", .item_type = "folder",
                                                                   .name = "E", .rel_path = "E",
                                                                   .remote_updated_at = "t", .status = "ignored"}));
    ASSERT_TRUE(store::set_config(personal_store(), "selective_sync_excluded_applied", R"(["e"])"));
    ASSERT_TRUE(store::set_config(personal_store(), "selective_sync_excluded", c.unticked));
    EXPECT_EQ(ok("resync_context"), "null");
    EXPECT_EQ(store::entry_by_id(personal_store(), "e").value().has_value(), c.kept);
    EXPECT_EQ(space_config("selective_sync_excluded_applied").has_value(), c.kept);
  }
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
  EXPECT_NE(listed.find(R"("name":"Docs","excluded":false,"path":"Docs","local_path":null,"trashed":false,)"
                        R"("waits_for":null})"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"({"id":")" + photos.id + R"(","name":"Photos","excluded":true,"path":"Photos",)"),
            std::string::npos);

  service.inject(Fault::status_reply("GET", "/api/v1/drive/folders/", 200,
                                     R"([{"id":"1","name":"Un"},{"id":2,"name":"Deux"},{"id":"3"},"x"])"));
  EXPECT_EQ(ok("list_root_folders"),
            R"([{"id":"1","name":"Un","excluded":false,"path":"Un","local_path":null,"trashed":false,)"
            R"("waits_for":null},)"
            R"({"id":")" + photos.id + R"(","name":")" + photos.id +
                R"(","excluded":true,"path":null,"local_path":null,"trashed":false,"waits_for":null}])");
  // The space is looked up after the request.
  service.inject(Fault::status_reply("GET", "/api/v1/drive/folders/", 200, R"({"results":[]})"));
  const std::size_t asked = service.request_count("GET", "/api/v1/drive/folders/");
  EXPECT_EQ(failure("list_root_folders", R"({"slug":"bureau"})"), R"("contexte inconnu")");
  EXPECT_EQ(service.request_count("GET", "/api/v1/drive/folders/"), asked + 1);

  state->session.replace(std::nullopt);
  EXPECT_EQ(failure("list_root_folders"), R"("non connecté")");
  EXPECT_EQ(service.request_count("GET", "/api/v1/drive/folders/"), asked + 1);
}

// The rows as a pass leaves them for excluded folders: set aside ('ignored')
// where the copy lies here, with the service's name and parent; a trashed one
// made its own parent. Every stored id is listed once, whatever this device
// knows of it, so that the page sends the whole list back.
TEST_F(SafetyTest, EveryExcludedFolderIsListedWithWhereTheServiceAndThisDeviceHoldIt) {
  const auto row = [&](const char* id, const char* name, std::optional<std::string> parent, const char* here,
                       const char* status = "ignored") {
    ASSERT_TRUE(store::upsert_entry(personal_store(), {.remote_id = id, .item_type = "folder",
                                                       .parent_remote_id = std::move(parent), .name = name,
                                                       .rel_path = here, .remote_updated_at = "t", .status = status}));
  };
  row("projets", "Projets", std::nullopt, "Projets", "synced");
  row("c", "Dossier C", "projets", "Dossier C");       // moved into Projets by another device
  row("same", "Même", "projets", "Projets/Même");      // its copy lies where the service holds it
  row("old", "Ancien", "old", "Ancien");               // trashed
  row("lost", "Perdu", "unknown", "Perdu");            // in a folder this device never knew
  row("top", "Gardé", std::nullopt, "Ancien nom");     // renamed by the service
  row("bad", "Abîmé", std::nullopt, "Abîmé");
  ASSERT_TRUE(personal_store().with_connection([](store::Connection& c) {
    return store::execute_batch(c, "UPDATE entries SET size_bytes = 'x' WHERE remote_id = 'bad'");
  }));
  ASSERT_TRUE(store::set_config(personal_store(), "selective_sync_excluded",
                                R"(["c","top","old","lost","bad","gone","same","c"])"));
  service.inject(Fault::status_reply("GET", "/api/v1/drive/folders/", 200,
                                     R"({"results":[{"id":"projets","name":"Projets"},{"id":"top","name":"Gardé"}]})"));
  EXPECT_EQ(ok("list_root_folders"),
            R"([{"id":"projets","name":"Projets","excluded":false,"path":"Projets","local_path":null,"trashed":false,)"
            R"("waits_for":null},)"
            R"({"id":"top","name":"Gardé","excluded":true,"path":"Gardé","local_path":"Ancien nom","trashed":false,)"
            R"("waits_for":null},)"
            R"({"id":"c","name":"Dossier C","excluded":true,"path":"Projets/Dossier C","local_path":"Dossier C",)"
            R"("trashed":false,"waits_for":null},)"
            R"({"id":"old","name":"Ancien","excluded":true,"path":null,"local_path":"Ancien","trashed":true,)"
            R"("waits_for":null},)"
            R"({"id":"lost","name":"Perdu","excluded":true,"path":null,"local_path":"Perdu","trashed":false,)"
            R"("waits_for":null},)"
            // A row that cannot be read leaves its folder listed by its id, and the others as they are.
            R"({"id":"bad","name":"bad","excluded":true,"path":null,"local_path":null,"trashed":false,)"
            R"("waits_for":null},)"
            R"({"id":"gone","name":"gone","excluded":true,"path":null,"local_path":null,"trashed":false,)"
            R"("waits_for":null},)"
            R"({"id":"same","name":"Même","excluded":true,"path":"Projets/Même","local_path":null,"trashed":false,)"
            R"("waits_for":null}])");

  // Shown without the stored list, the folders would be saved back without it.
  ASSERT_TRUE(personal_store().with_connection(
      [](store::Connection& c) { return store::execute_batch(c, "ALTER TABLE config RENAME TO config_away"); }));
  EXPECT_EQ(failure("list_root_folders"), R"("sqlite: no such table: config")");
}

// What a folder waits for, as the rows a pass leaves tell it: the nearest
// excluded folder up its service parents, else the nearest excluded copy here
// holding its copy (the one inside another, for Réglages to name the right one). A folder row held here, outside every excluded copy, under an
// excluded folder or a folder of its copy is listed too, ticked, outermost
// only, in the order of its path here; so is one held inside an excluded copy
// whose service parents reach the top outside every excluded folder.
TEST_F(SafetyTest, AFolderHeldInsideAnExcludedOneNamesWhatItWaitsFor) {
  const auto row = [&](const char* id, std::optional<std::string> parent, const char* here) {
    ASSERT_TRUE(store::upsert_entry(personal_store(), {.remote_id = id, .item_type = "folder",
                                                       .parent_remote_id = std::move(parent), .name = id,
                                                       .rel_path = here, .remote_updated_at = "t"}));
  };
  row("boite", std::nullopt, "boite");
  row("inner", "boite", "boite/inner");      // inside the excluded copy: held with it
  row("nested", "boite", "nested");          // excluded too, inside "boite" on the service
  row("trashed", "trashed", "trashed");      // excluded, trashed by the service
  row("ticked", "boite", "ticked");          // ticked, held where it lies here
  row("ticked-sub", "ticked", "ticked/sub");  // held with it, not listed on its own
  row("deep", "inner", "deep");              // held under a folder of the excluded copy
  row("in-nested", "nested", "in-nested");   // the nearest excluded folder
  row("out", "trashed", "out");              // inside a trashed one
  row("top", std::nullopt, "boite/top");     // moved out on the service, its copy held in "boite"
  row("free", std::nullopt, "free");
  row("tracked", "free", "free/tracked");
  row("moved", "free", "boite/moved");       // moved out below the top, its copy held in "boite"
  row("moved-sub", "moved", "boite/moved/sub");  // held with it, not listed on its own
  row("lost", "unknown", "boite/lost");      // its service place unknown here: not said to be out
  row("cadre", "boite", "boite/cadre");      // excluded too, its copy inside the copy of "boite"
  row("sorti", std::nullopt, "boite/cadre/sorti");  // moved out to the top: the nearest copy holds it
  ASSERT_TRUE(store::set_config(personal_store(), "selective_sync_excluded",
                                R"(["boite","nested","trashed","cadre"])"));
  service.inject(Fault::status_reply("GET", "/api/v1/drive/folders/", 200,
                                     R"([{"id":"boite","name":"boite"},{"id":"top","name":"top"},)"
                                     R"({"id":"free","name":"free"},{"id":"sorti","name":"sorti"}])"));
  const json::Value listed = json::parse(ok("list_root_folders")).value();
  std::vector<std::string> shown;
  for (const json::Value& f : listed.as_array()) {
    const auto text = [&](std::string_view name, const std::string& before) {
      const json::Value* m = f.find(name);
      return m != nullptr && m->kind() == json::Value::Kind::String ? before + m->as_string() : std::string();
    };
    shown.push_back(text("id", "") + (f.find("excluded")->as_bool() ? " exclu" : "") + text("local_path", " ici ") +
                    text("waits_for", " attend "));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"boite exclu", "top ici boite/top attend boite", "free",
                                             "sorti ici boite/cadre/sorti attend cadre",
                                             "nested exclu ici nested attend boite", "trashed exclu ici trashed",
                                             "cadre exclu attend boite",
                                             "moved ici boite/moved attend boite", "deep ici deep attend boite", "in-nested ici in-nested attend nested",
                                             "out ici out attend trashed", "ticked ici ticked attend boite"}));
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
