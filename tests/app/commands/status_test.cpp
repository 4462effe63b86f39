// The status, settings, activity and quota commands through the router, on a
// real application store and the local drive service.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/accounts/account_context.h"
#include "app/accounts/spaces.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"
#include "vorlix/store/config.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using drive_service::Fault;

// Adds the steps these tests share to the command fixture: storing spaces rooted under a temporary
// folder, opening one space's own store, writing activity rows into it and checking the wake
// signal.
struct StatusTest : testing::CommandFixture {
  // Signed in as alice with the spaces given (folders under a temporary folder).
  void signed_in_with(std::vector<SyncContext> spaces) {
    ASSERT_TRUE(sign_in());
    // The given roots are replaced by a folder named after each space under `folders`. So
    // kPersonal and kAtelier, whose roots are empty, are stored with absolute paths such as
    // folders/Personnel.
    for (auto& space : spaces) space.root_path = folders / space.name;
    ASSERT_TRUE(store_sync_contexts(*state->app_store, spaces));
  }
  // The result is unwrapped with value(), so a space store that cannot be opened stops the test
  // here.
  std::shared_ptr<store::Store> space_store(const SyncContext& space) { return open_account_context(*state, space).value(); }
  // Writes one upload row going up with a null detail. `ts` and `path` are formatted straight into
  // the SQL text, so they must not contain a single quote.
  void activity(store::Store& s, const std::string& ts, const std::string& path) {
    ASSERT_TRUE(s.with_connection([&](store::Connection& conn) {
      return store::execute_batch(conn, fmt::format("INSERT INTO activity_log(ts, action, rel_path, direction, detail) "
                                                    "VALUES ('{}', 'upload', '{}', 'up', NULL)", ts, path));
    }));
  }
  // A zero wait returns at once, telling whether the wake signal is pending without blocking the
  // test.
  bool woken() { return state->wake.wait_for(0ms); }

  // Parent of every space root and of the log folder in these tests.
  test::TempDir folders;
};

// The personal space has no slug. Both records are enabled and get their root from signed_in_with.
const SyncContext kPersonal{std::nullopt, "Personnel", true, ""};
const SyncContext kAtelier{"atelier", "Atelier", true, ""};

// Signed out, the status has null server and user fields and resume_pending true. Signed in,
// onboarding_done is true only when the stored value is exactly "1".
TEST_F(StatusTest, AppStatusTellsWhatThePageShows) {
  EXPECT_EQ(ok("get_app_status"),
            R"({"finder_integration":false,"finder_legacy_folders":false,"server_url":null,"signed_in":false,)"
            R"("user_email":null,"user_name":null,"onboarding_done":false,"resume_pending":true})");
  ASSERT_TRUE(sign_in());
  state->resume_pending = false;
  // Each pair is a stored onboarding_done value and the flag expected for it; "true" and " 1" with
  // a leading space both give false.
  for (const auto& [value, done] : std::vector<std::pair<std::string, bool>>{{"true", false}, {" 1", false}, {"1", true}}) {
    set_config("onboarding_done", value);
    EXPECT_EQ(ok("get_app_status"),
              fmt::format(R"({{"finder_integration":false,"finder_legacy_folders":false,"server_url":"{}",)"
                          R"("signed_in":true,"user_email":"alice@example.org","user_name":"Alice A.",)"
                          R"("onboarding_done":{},"resume_pending":false}})",
                          service.base_url(), done));
  }
  // A renewal the service refused clears the tokens: the client held is not a session.
  (void)state->session.current()->auth()->take_tokens();
  EXPECT_NE(ok("get_app_status").find(R"("signed_in":false)"), std::string::npos);
}

// Pausing stores "1" under paused, raises the cancel flag, wakes the loop and publishes a paused
// status. Resuming stores "0" and publishes syncing.
TEST_F(StatusTest, PausingStoresPublishesAndWakes) {
  // No status has been published yet, so the command answers JSON null.
  EXPECT_EQ(ok("get_sync_status"), "null");
  EXPECT_EQ(ok("get_paused"), "false");
  EXPECT_EQ(ok("set_paused", R"({"paused":true})"), "null");
  EXPECT_EQ(config("paused"), "1");
  EXPECT_EQ(ok("get_paused"), "true");
  EXPECT_TRUE(state->cancel_flag->load());
  EXPECT_TRUE(woken());
  // Compares only the first 18 characters, exactly {"state":"paused", because the remaining fields
  // are not fixed by this test.
  EXPECT_EQ(ok("get_sync_status").substr(0, 18), R"({"state":"paused",)");
  EXPECT_EQ(ok("set_paused", R"({"paused":false})"), "null");
  EXPECT_EQ(config("paused"), "0");
  EXPECT_EQ(last_status()->state, "syncing");
}

// A missing key and a string where a boolean is expected are both refused before any effect: no
// cancel, no stored key and no wake.
TEST_F(StatusTest, ABadArgumentChangesNothing) {
  EXPECT_EQ(failure("set_paused"),
            R"("invalid args `paused` for command `set_paused`: command set_paused missing required key paused")");
  EXPECT_EQ(failure("set_paused", R"({"paused":"true"})"),
            R"("invalid args `paused` for command `set_paused`: invalid type: string, expected a boolean at line 1 column 16")");
  EXPECT_FALSE(state->cancel_flag->load());
  // The key is absent rather than "0": the refused calls never wrote the setting.
  EXPECT_FALSE(config("paused"));
  EXPECT_FALSE(woken());
}

// Only keys with the exact, case-sensitive prefix transfer_retry: are deleted, in the store of
// every space. The bare key and the upper-case one stay.
TEST_F(StatusTest, SyncNowClearsOnlyTheRetryRecordsAndWakes) {
  signed_in_with({kPersonal, kAtelier});
  for (const auto& space : {kPersonal, kAtelier}) {
    auto s = space_store(space);
    for (const char* key : {"transfer_retry:x", "transfer_retry", "TRANSFER_RETRY:x"}) ASSERT_TRUE(store::set_config(*s, key, "v"));
  }
  (void)woken();
  // Two calls in a row both run and both answer.
  EXPECT_EQ(ok("sync_now"), "null");
  EXPECT_EQ(ok("sync_now"), "null");
  // One pending wake is seen after the two calls; this check cannot tell whether the loop was
  // signalled once or twice.
  EXPECT_TRUE(woken());
  for (const auto& space : {kPersonal, kAtelier}) {
    auto s = space_store(space);
    EXPECT_FALSE(store::get_config(*s, "transfer_retry:x").value());
    EXPECT_TRUE(store::get_config(*s, "transfer_retry").value());
    EXPECT_TRUE(store::get_config(*s, "TRANSFER_RETRY:x").value());
  }
}

// The log folder is created, together with its missing parent journaux, before the desktop is
// asked to open it. An opener's error text becomes the command's error unchanged.
TEST_F(StatusTest, LogsFolderIsCreatedThenOpened) {
  const std::string logs = folders / "journaux/app";
  desktop.set_log_directory(logs);
  EXPECT_EQ(ok("open_logs_folder"), "null");
  EXPECT_TRUE(std::filesystem::is_directory(logs));
  EXPECT_EQ(desktop.opened(), std::vector<std::string>{logs});
  // From here the opener fails. The folder already exists, so only the opening step can fail.
  desktop.on_open([](const std::string&) { return std::expected<void, std::string>(std::unexpected("pas de gestionnaire")); });
  EXPECT_EQ(failure("open_logs_folder"), R"("pas de gestionnaire")");
}

// The desktop facility is changed first, and the preference is stored only after that succeeds.
// When it fails, the stored preference stays "1", and reading the setting reports the same error.
TEST_F(StatusTest, LaunchAtLoginFollowsTheFacilityFirst) {
  EXPECT_EQ(ok("get_autostart"), "false");
  EXPECT_EQ(ok("set_autostart", R"({"enabled":true})"), "null");
  EXPECT_TRUE(desktop.autostart());
  EXPECT_EQ(config("autostart_preference"), "1");
  desktop.fail_autostart("fichier en lecture seule");
  EXPECT_EQ(failure("set_autostart", R"({"enabled":false})"), R"("fichier en lecture seule")");
  EXPECT_EQ(config("autostart_preference"), "1");
  EXPECT_EQ(failure("get_autostart"), R"("fichier en lecture seule")");
}

// Rows of the enabled spaces are merged newest first and cut to 20. With several spaces, each path
// is prefixed by the space name and " › ".
TEST_F(StatusTest, ActivityMergesTheEnabledSpacesNewestFirst) {
  const SyncContext bureau{"bureau", "Bureau", false, ""};
  signed_in_with({kPersonal, kAtelier, bureau});
  auto personal = space_store(kPersonal);
  auto atelier = space_store(kAtelier);
  for (int i = 0; i < 12; ++i) {
    activity(*personal, fmt::format("2026-01-01 10:00:{:02}", i), fmt::format("p{}", i));
    activity(*atelier, fmt::format("2026-01-01 10:00:{:02}", i), fmt::format("a{}", i));
  }
  // The disabled space's store is opened through a record marked enabled, only to write a row into
  // it. Its newer 2030 row must still be left out, because the stored record is disabled.
  auto disabled = space_store({"bureau", "Bureau", true, folders / "Bureau"});
  activity(*disabled, "2030-01-01 00:00:00", "never");

  const std::string list = ok("recent_activity");
  auto rows = json::parse(list).value().as_array();
  // The two enabled spaces hold 24 rows; the four oldest (p0, a0, p1 and a1) are cut. Times 11
  // down to 2 give ten pairs, so row 19 is a2.
  ASSERT_EQ(rows.size(), 20u);
  // Equal times keep the space order; the oldest four are cut.
  EXPECT_EQ(rows[0].find("rel_path")->as_string(), "Personnel › p11");
  EXPECT_EQ(rows[1].find("rel_path")->as_string(), "Atelier › a11");
  EXPECT_EQ(rows[19].find("rel_path")->as_string(), "Atelier › a2");
  EXPECT_EQ(list.find("never"), std::string::npos);
  EXPECT_NE(list.find(R"({"ts":"2026-01-01 10:00:11","action":"upload","rel_path":"Personnel › p11","direction":"up","detail":null})"),
            std::string::npos);

  // With a single stored space, the same personal store is read and paths carry no space name.
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {{std::nullopt, "Personnel", true, folders / "Personnel"}}));
  EXPECT_NE(ok("recent_activity").find(R"("rel_path":"p11")"), std::string::npos);  // one space: no name
}

// Signed out, the command fails without any request reaching the service. A reply missing
// max_bytes and a 429 status each give their own error text.
TEST_F(StatusTest, QuotaComesFromTheService) {
  EXPECT_EQ(failure("get_quota"), R"("non connecté")");
  EXPECT_EQ(service.request_count("GET", "/api/v1/drive/quota/"), 0u);
  ASSERT_TRUE(sign_in());
  const std::string quota = ok("get_quota");
  // The percent field follows but is not compared, so only the prefix is checked.
  EXPECT_TRUE(quota.starts_with(R"({"used_bytes":0,"max_bytes":10737418240,"percent":)")) << quota;
  service.inject(Fault::status_reply("GET", "/api/v1/drive/quota/", 200, R"({"used_bytes":5})"));
  EXPECT_TRUE(failure("get_quota").starts_with(R"("quota invalide: missing field `max_bytes`)"));
  service.inject(Fault::status_reply("GET", "/api/v1/drive/quota/", 429));
  EXPECT_EQ(failure("get_quota"), R"("limite de requêtes atteinte")");
}

}  // namespace
}  // namespace vorlix::app
