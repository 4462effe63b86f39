// Whole cycles against the local drive service: the iteration over the
// spaces, the sorting of outcomes, publications, notifications, the session
// expiry and the unavailable-volume guard.
#include "app/sync_service/sync_iteration.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/sync_service/status_publishing.h"
#include "support/drive_fixture.h"
#include "support/temp_dir.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::DriveFixture;

const std::string kNetwork = "Impossible de joindre le serveur. Nouvelle tentative automatique.";
const std::string kFeed = "/api/v1/drive/sync/";

class SyncIterationTest : public ::testing::Test {
 protected:
  SyncContext personal() { return {std::nullopt, "Personnel", true, f.root("perso")}; }
  SyncContext atelier() { return {"atelier", "Atelier", true, f.root("atelier")}; }
  SyncContext bureau() { return {"bureau", "Bureau", true, f.root("bureau")}; }

  void put_remote(const std::optional<std::string>& slug, const std::string& name, const std::string& content) {
    ASSERT_TRUE(f.service.create_file(DriveFixture::space(slug), std::nullopt, name, content).has_value());
  }
  std::optional<SyncStatus> last() { return f.last_status(); }
  // The folder "e" holding "f.txt", synced, then renamed "x" here while the
  // service refuses the file's move the next `failures` times (503).
  void rename_a_folder_whose_file_move_fails(int failures) {
    f.set_spaces({personal()});
    const auto space = DriveFixture::space(std::nullopt);
    auto folder = f.service.create_folder(space, std::nullopt, "e");
    ASSERT_TRUE(folder);
    auto file = f.service.create_file(space, folder->id, "f.txt", "contenu de e");
    ASSERT_TRUE(file);
    f.cycle();
    ASSERT_EQ(last()->state, "idle");
    fs::rename(f.root("perso") + "/e", f.root("perso") + "/x");
    f.service.inject(drive_service::Fault::status_reply("PATCH", "/api/v1/drive/files/" + file->id + "/move/", 503,
                                                        {}, failures));
  }
  std::size_t live_items(const std::optional<std::string>& slug) {
    auto items = f.service.items(DriveFixture::space(slug));
    EXPECT_TRUE(items.has_value());
    std::size_t n = 0;
    for (const auto& item : *items) n += item.trashed_at ? 0 : 1;
    return n;
  }

  DriveFixture f;
};

TEST_F(SyncIterationTest, SuccessRecordsTheTimeThenPublishesIdle) {
  f.set_spaces({personal()});
  put_remote(std::nullopt, "a.txt", "alpha");
  f.cycle();
  EXPECT_EQ(DriveFixture::read(f.root("perso") + "/a.txt"), "alpha");
  EXPECT_EQ(f.states().front(), "syncing");
  EXPECT_EQ(f.states().back(), "idle");
  auto recorded = f.config("last_successful_sync");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_THAT(*recorded, HasSubstr("+00:00"));
  EXPECT_EQ(last()->last_sync, recorded);
  EXPECT_EQ(f.loop.delay(), 30s);
}

TEST_F(SyncIterationTest, AFolderTheSystemRefusesFailsAloneAndTheNextSpaceSyncs) {
  SyncContext refused{std::nullopt, "Personnel", true, "/proc/vorlix-absent/perso"};
  f.set_spaces({refused, atelier()});
  put_remote("atelier", "b.txt", "beta");
  f.cycle();
  EXPECT_EQ(DriveFixture::read(f.root("atelier") + "/b.txt"), "beta");
  EXPECT_EQ(last()->state, "error");
  EXPECT_EQ(last()->detail, "Personnel : dossier inaccessible (No such file or directory (os error 2))");
  EXPECT_EQ(f.loop.delay(), 60s);
}

TEST_F(SyncIterationTest, ServiceDownGivesTheNetworkSentenceAloneAndBacksOff) {
  f.set_spaces({personal(), atelier()});
  // The same signed-in session, but the server's address answers nothing.
  auto client = f.state->session.current();
  f.state->session.replace(api::ApiClient(api::build_http_client(), "http://127.0.0.1:9", client->auth()));
  f.cycle();
  EXPECT_EQ(last()->state, "error");
  EXPECT_EQ(last()->detail, kNetwork);
  EXPECT_EQ(f.loop.delay(), 60s);
}

TEST_F(SyncIterationTest, FullStorageThreeTimesNotifiesOnce) {
  f.set_spaces({personal()});
  f.service.inject(drive_service::Fault::status_reply("GET", kFeed, 507, R"({"error":"stockage plein"})", 3));
  for (int i = 0; i < 4; ++i) f.cycle();
  EXPECT_EQ(f.states(), (std::vector<std::string>{"syncing", "error", "syncing", "error", "syncing", "error",
                                                  "syncing", "idle"}));
  auto notices = f.app.notifications();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Vórlix Fichiers — stockage plein");
  EXPECT_EQ(notices[0].body, "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.");
}

TEST_F(SyncIterationTest, AnEmptiedFolderSuspendsTheSpaceAndNotifiesOnce) {
  f.set_spaces({personal()});
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"}) put_remote(std::nullopt, name, name);
  f.cycle();
  for (const char* name : {"1.txt", "2.txt", "3.txt", "4.txt"}) fs::remove(f.root("perso") + "/" + name);
  ASSERT_TRUE(fs::exists(f.root("perso") + "/.vorlix"));
  f.cycle();
  f.cycle();
  ASSERT_TRUE(last()->guard.has_value());
  EXPECT_EQ(last()->state, "error");
  EXPECT_EQ(last()->detail, std::nullopt);
  EXPECT_EQ(last()->guard->slug, std::nullopt);
  EXPECT_EQ(last()->guard->name, "Personnel");
  EXPECT_THAT(last()->guard->message, HasSubstr("suspendue par sécurité"));
  auto notices = f.app.notifications();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Vórlix Fichiers — synchronisation suspendue");
  EXPECT_EQ(live_items(std::nullopt), 4u);  // nothing trashed on the service
  EXPECT_EQ(f.loop.delay(), 120s);
}

// A folder renamed here whose file's move fails: the move is an item in
// error; the folder's trash, which waits for that move, is none.
TEST_F(SyncIterationTest, WhatOnlyWaitsForTheNextPassIsNoItemInError) {
  rename_a_folder_whose_file_move_fails(1);
  f.cycle();
  EXPECT_EQ(last()->state, "error");
  EXPECT_EQ(last()->detail, "1 élément(s) en erreur");
  f.cycle();
  EXPECT_EQ(last()->state, "idle");
}

// The same shape, the file's move failing pass after pass: the folder's trash
// waits in each, and from the third pass in a row that wait counts as an
// item in error too, so the person sees that the deletion has not gone.
TEST_F(SyncIterationTest, AWaitThatRepeatsIsAnItemInErrorAgain) {
  rename_a_folder_whose_file_move_fails(3);
  for (const char* shown : {"1 élément(s) en erreur", "1 élément(s) en erreur", "2 élément(s) en erreur"}) {
    f.cycle();
    EXPECT_EQ(last()->state, "error");
    EXPECT_EQ(last()->detail, shown);
  }
  f.cycle();
  EXPECT_EQ(last()->state, "idle");
  EXPECT_EQ(live_items(std::nullopt), 2u);  // x and its file: e went
}

TEST_F(SyncIterationTest, CancellationInTheFirstOfThreeSpacesStopsTheIterationSilently) {
  f.set_spaces({personal(), atelier(), bureau()});
  put_remote("atelier", "b.txt", "beta");
  f.service.inject(drive_service::Fault::delayed("GET", kFeed, 600ms));
  // Cancels while the first space's feed is in flight, however slow the way there is.
  std::jthread canceller([&] {
    for (int i = 0; i < 2000 && f.service.request_count("GET", kFeed) == 0; ++i) std::this_thread::sleep_for(5ms);
    f.state->cancel_flag->store(true);
  });
  f.cycle();
  EXPECT_EQ(f.states(), (std::vector<std::string>{"syncing"}));
  EXPECT_FALSE(fs::exists(f.root("atelier")));
  EXPECT_FALSE(fs::exists(f.root("bureau")));
  EXPECT_EQ(f.service.request_count("GET", kFeed), 1u);
  EXPECT_FALSE(f.config("last_successful_sync").has_value());
  EXPECT_EQ(f.loop.delay(), 30s);
}

TEST_F(SyncIterationTest, AnExpiredSessionSignsOutOnceAndStopsTheIteration) {
  f.set_spaces({personal(), atelier()});
  put_remote("atelier", "b.txt", "beta");
  f.service.expire_access_tokens();
  f.service.revoke_refresh_token(f.refresh_token);
  f.cycle();
  EXPECT_FALSE(f.state->session.current().has_value());
  EXPECT_EQ(f.app.payloads("app://status-changed"), (std::vector<std::string>{"null"}));
  EXPECT_EQ(last()->state, "signed_out");
  EXPECT_EQ(last()->detail, "Session expirée — reconnectez-vous.");
  EXPECT_FALSE(fs::exists(f.root("atelier") + "/b.txt"));
  EXPECT_EQ(f.loop.delay(), 300s);
  ASSERT_EQ(f.app.notifications().size(), 1u);
  EXPECT_EQ(f.app.notifications()[0].title, "Vórlix Fichiers — session expirée");

  f.cycle();  // signed out now: the gate stays closed and the shown state is already true
  EXPECT_EQ(f.states(), (std::vector<std::string>{"syncing", "signed_out"}));
  EXPECT_EQ(f.app.notifications().size(), 1u);
  EXPECT_EQ(f.loop.delay(), 30s);
}

// A pass's text can carry a server's reply or a file's path: the words of an
// expired session or of the guard there are an ordinary failure, never a
// sign-out or a suspension.
TEST(SyncIterationWords, AReplyOrAPathSayingTheWordsIsAnOrdinaryFailure) {
  struct Case {
    const char* name;
    std::function<void(DriveFixture&)> arrange;
  };
  const auto reply_saying = [](const char* words) {
    return [words](DriveFixture& f) {
      const std::string body = fmt::format(R"({{"error":"{}"}})", words);
      f.service.inject(drive_service::Fault::status_reply("GET", kFeed, 500, body));
    };
  };
  const Case cases[] = {
      {"a reply saying the session expired", reply_saying("session expirée, reconnexion requise")},
      {"a reply saying the space is suspended", reply_saying("synchronisation suspendue par sécurité")},
      {"a synced folder of that name turned into a link",
       [](DriveFixture& f) {
         auto folder = f.service.create_folder(DriveFixture::space(std::nullopt), std::nullopt, "session expirée");
         ASSERT_TRUE(folder.has_value());
         ASSERT_TRUE(f.service.create_file(DriveFixture::space(std::nullopt), folder->id, "a.txt", "a").has_value());
         f.cycle();
         ASSERT_EQ(f.states().back(), "idle");
         const std::string synced = f.root("perso") + "/session expirée";
         fs::remove_all(synced);
         fs::create_directory_symlink(f.root("ailleurs"), synced);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriveFixture f;
    f.set_spaces({{std::nullopt, "Personnel", true, f.root("perso")}});
    c.arrange(f);
    f.cycle();
    EXPECT_TRUE(f.state->session.current().has_value());
    EXPECT_TRUE(f.app.payloads("app://status-changed").empty());
    ASSERT_TRUE(f.last_status().has_value());
    EXPECT_EQ(f.last_status()->state, "error");
    EXPECT_FALSE(f.last_status()->guard.has_value());
    EXPECT_THAT(f.last_status()->detail.value_or(""), HasSubstr("Personnel : "));
    EXPECT_TRUE(f.app.notifications().empty());
    EXPECT_EQ(f.loop.delay(), 60s);
  }
}

// The words of a file's path choose neither the shown message nor the
// notifications nor the verification flag: a tracked file whose folder turned
// into a link fails the pass with a text that carries the file's path.
TEST(SyncIterationWords, AWordInAFilesPathChoosesNothing) {
  const std::pair<const char*, const char*> paths[] = {
      {"Quotas 2025", "budget.xlsx"},
      {"Documents", "network.txt"},
      {"Documents", "session expirée.txt"},
      {"Documents", "Vérification 2FA requise.txt"},
  };
  for (const auto& [folder_name, file_name] : paths) {
    const std::string path = fmt::format("{}/{}", folder_name, file_name);
    SCOPED_TRACE(path);
    DriveFixture f;
    f.set_spaces({{std::nullopt, "Personnel", true, f.root("perso")}});
    auto folder = f.service.create_folder(DriveFixture::space(std::nullopt), std::nullopt, folder_name);
    ASSERT_TRUE(folder.has_value());
    ASSERT_TRUE(f.service.create_file(DriveFixture::space(std::nullopt), folder->id, file_name, "x").has_value());
    f.cycle();
    ASSERT_EQ(f.states().back(), "idle");
    const std::string synced = f.root("perso") + "/" + folder_name;
    fs::remove_all(synced);
    fs::create_directory_symlink(f.root("ailleurs"), synced);

    LogCapture capture;
    f.cycle();
    ASSERT_THAT(capture.joined(), HasSubstr(path));  // the pass's text names the file
    ASSERT_TRUE(f.last_status().has_value());
    EXPECT_EQ(f.last_status()->detail,
              "Personnel : Erreur de synchronisation — détails dans les journaux de l'application.");
    EXPECT_FALSE(f.last_status()->needs_2fa);
    EXPECT_TRUE(f.state->session.current().has_value());
    EXPECT_TRUE(f.app.notifications().empty());
  }
}

// What the service itself says still counts: its reply asking for a
// verification in the browser sets the flag and the matching message.
TEST_F(SyncIterationTest, AReplyAskingForAVerificationFlagsIt) {
  f.set_spaces({personal()});
  f.service.inject(drive_service::Fault::status_reply("GET", kFeed, 403, R"({"error":"Vérification 2FA requise"})"));
  f.cycle();
  EXPECT_EQ(last()->state, "error");
  EXPECT_EQ(last()->detail, "Vérification requise — poursuivez la connexion dans votre navigateur.");
  EXPECT_TRUE(last()->needs_2fa);
}

TEST_F(SyncIterationTest, AVanishedSpaceFolderIsNeitherRecreatedNorTakenForDeletions) {
  f.set_spaces({personal()});
  for (const char* name : {"1.txt", "2.txt"}) put_remote(std::nullopt, name, name);
  f.cycle();
  ASSERT_EQ(f.states().back(), "idle");

  const std::string away = f.root("ailleurs");
  fs::rename(f.root("perso"), away);  // an unplugged disk, a folder moved away
  f.cycle();
  EXPECT_FALSE(fs::exists(f.root("perso")));
  EXPECT_EQ(last()->detail,
            "Personnel : dossier inaccessible (Volume indisponible : le disque de ce dossier est absent ou débranché.)");
  EXPECT_EQ(f.loop.delay(), 60s);

  fs::create_directory(f.root("perso"));  // an empty mount point: the same
  f.cycle();
  EXPECT_THAT(*last()->detail, HasSubstr("Volume indisponible"));
  EXPECT_TRUE(fs::is_empty(f.root("perso")));
  EXPECT_EQ(live_items(std::nullopt), 2u);

  fs::remove(f.root("perso"));
  fs::rename(away, f.root("perso"));
  f.cycle();
  EXPECT_EQ(f.states().back(), "idle");
  EXPECT_EQ(DriveFixture::read(f.root("perso") + "/1.txt"), "1.txt");
  EXPECT_EQ(live_items(std::nullopt), 2u);
}

TEST_F(SyncIterationTest, ARestoredSessionIsAnnouncedAndSyncedInTheSameCycle) {
  f.set_spaces({personal()});
  put_remote(std::nullopt, "a.txt", "alpha");
  auto account = f.state->session.current()->account_key();
  ASSERT_TRUE(account.has_value());
  f.set_config("server_url", f.service.base_url());
  f.set_config("keychain_account", *account);
  f.keychain->put(*account, f.refresh_token);
  f.state->session.replace(std::nullopt);
  f.cycle();
  EXPECT_TRUE(f.state->session.current().has_value());
  EXPECT_EQ(f.app.payloads("app://status-changed"), (std::vector<std::string>{"null"}));
  EXPECT_EQ(DriveFixture::read(f.root("perso") + "/a.txt"), "alpha");
  EXPECT_EQ(f.states().back(), "idle");
}

TEST_F(SyncIterationTest, ANewSpaceFolderIsCreated) {
  f.set_spaces({atelier()});
  f.cycle();
  EXPECT_TRUE(fs::is_directory(f.root("atelier") + "/.vorlix"));
  EXPECT_EQ(f.states().back(), "idle");
}

TEST(OpenMirrorTest, RefusesTheVolumeRootAndALinkedFolder) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(open_mirror(dir / "real").has_value());
  EXPECT_EQ(open_mirror("/").error(), "miroir inaccessible: racine de volume interdite");
  EXPECT_EQ(open_mirror(dir / "link").error(), "miroir inaccessible: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vorlix::app
