// The diagnostic export: the document byte for byte (injected clock), nothing
// personal in it, and the save dialog's answers.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/diagnostics.h"
#include "app/accounts/account_context.h"
#include "app/accounts/spaces.h"
#include "support/command_fixture.h"
#include "support/temp_dir.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/store/upload_sessions.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;

struct DiagnosticsTest : testing::CommandFixture {
  // Reads in binary mode so the file compares byte for byte with the expected text.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir places;
  // The fixed clock makes generated_at repeatable; the added 500 ms shows as the .500 fraction,
  // proving milliseconds are written.
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) + 500ms};
};

TEST_F(DiagnosticsTest, TheDocumentHoldsCountsAndFlagsOnly) {
  // With no contexts or config, contexts is an empty array, last_successful_sync null and paused
  // false; keys come out in alphabetical order with two-space indentation.
  EXPECT_EQ(build_diagnostic_report(*state, clock).value(),
            "{\n  \"application_version\": \"0.1.0-beta.5\",\n  \"architecture\": \"x86_64\",\n  \"contexts\": [],\n"
            "  \"format_version\": 1,\n  \"generated_at\": \"2026-01-02T03:04:05.500+00:00\",\n"
            "  \"last_successful_sync\": null,\n  \"os\": \"linux\",\n  \"paused\": false\n}");

  ASSERT_TRUE(sign_in());
  // The first context has no slug and is enabled, the second is disabled; the report keeps their
  // order as index 0 and 1 and names neither.
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {{std::nullopt, "Personnel", true, places / "perso"},
                                                      {"atelier", "Atelier", false, places / "atelier"}}));
  // Three different counts, so that no two columns can stand in for each other.
  auto personal = open_account_context(*state, load_sync_contexts(*state->app_store).front()).value();
  // These three entries, with two pending remote items and one upload session, give tracked 3,
  // pending_remote 2 and upload_sessions 1 at index 0.
  for (const std::string id : {"a", "b", "c"}) {
    ASSERT_TRUE(store::upsert_entry(*personal, {.remote_id = id, .item_type = "file", .name = id, .rel_path = id}));
  }
  for (const std::string id : {"d", "e"}) ASSERT_TRUE(store::upsert_pending_remote(*personal, id, "{}"));
  ASSERT_TRUE(store::save_upload_session(*personal, {.upload_id = "u", .rel_path = "f", .total_size = 1}));
  // Stored "1" makes paused true, and the last sync text is copied as stored.
  set_config("paused", "1");
  set_config("last_successful_sync", "2026-01-01T00:00:00+00:00");
  const std::string report = build_diagnostic_report(*state, clock).value();
  EXPECT_EQ(report,
            "{\n  \"application_version\": \"0.1.0-beta.5\",\n  \"architecture\": \"x86_64\",\n  \"contexts\": [\n"
            "    {\n      \"enabled\": true,\n      \"index\": 0,\n      \"pending_remote\": 2,\n      \"tracked\": 3,\n"
            "      \"upload_sessions\": 1\n    },\n"
            "    {\n      \"enabled\": false,\n      \"index\": 1,\n      \"pending_remote\": 0,\n      \"tracked\": 0,\n"
            "      \"upload_sessions\": 0\n    }\n  ],\n"
            "  \"format_version\": 1,\n  \"generated_at\": \"2026-01-02T03:04:05.500+00:00\",\n"
            "  \"last_successful_sync\": \"2026-01-01T00:00:00+00:00\",\n  \"os\": \"linux\",\n  \"paused\": true\n}");
  // The context names and slug, the folder path, the signed-in account name, the service address
  // and the loopback address must each be absent from the whole report.
  for (const std::string& personal : {std::string("Personnel"), std::string("atelier"), places.path().string(),
                                      std::string("alice"), service.base_url(), std::string("127.0.0.1")}) {
    EXPECT_EQ(report.find(personal), std::string::npos) << personal;
  }
}

TEST_F(DiagnosticsTest, PausedOnlyForTheOneCharacterOne) {
  // Only the exact text "1" means paused: "0", "true" and " 1" with a leading space all read as
  // false.
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"true", false}, {" 1", false}};
  for (const auto& [stored, paused] : cases) {
    // Each case overwrites the same key, so only that case's text decides.
    set_config("paused", stored);
    EXPECT_TRUE(build_diagnostic_report(*state, clock).value().ends_with(paused ? "\"paused\": true\n}"
                                                                                : "\"paused\": false\n}"))
        << stored;
  }
}

TEST_F(DiagnosticsTest, TheFileGoesWhereTheUserSaysOrNowhere) {
  const std::string target = places / "diag.json";
  // When the dialog returns no path, the command still succeeds with null and writes no file.
  desktop.answer_save(std::optional<std::string>());
  EXPECT_EQ(command("export_diagnostics"), CommandAnswer("null"));
  EXPECT_FALSE(std::filesystem::exists(target));
  ASSERT_EQ(desktop.save_dialogs().size(), 1u);
  // The dialog is offered this suggested name with a single JSON filter.
  EXPECT_EQ(desktop.save_dialogs()[0].suggested_name, "vorlix-fichiers-diagnostic.json");
  EXPECT_EQ(desktop.save_dialogs()[0].filter_name, "JSON");
  EXPECT_EQ(desktop.save_dialogs()[0].extensions, std::vector<std::string>{"json"});

  // The old content is longer than the report, so the ends_with check below shows the file was
  // truncated, not overwritten in place.
  std::ofstream(target) << std::string(5000, 'x');  // an existing file is replaced
  desktop.answer_save(std::optional<std::string>(target));
  EXPECT_EQ(command("export_diagnostics"), CommandAnswer("null"));
  EXPECT_TRUE(read(target).starts_with("{\n  \"application_version\""));
  EXPECT_TRUE(read(target).ends_with("\"paused\": false\n}"));

  // No save answer is set for this call, and the command fails with the closed-channel text.
  EXPECT_EQ(failure("export_diagnostics"), R"("channel closed")");
  desktop.answer_save(std::optional<std::string>(places / "missing/diag.json"));
  // A missing parent directory is not created; the operating system's error text is answered.
  EXPECT_EQ(failure("export_diagnostics"), R"x("No such file or directory (os error 2)")x");
}

TEST_F(DiagnosticsTest, AnUnboundAccountFailsBeforeTheDialog) {
  // A context stored without signing in leaves the account unbound, so the export fails before any
  // save dialog is shown.
  ASSERT_TRUE(store_sync_contexts(*state->app_store, {{std::nullopt, "Personnel", true, places / "perso"}}));
  EXPECT_EQ(failure("export_diagnostics"), R"("compte non initialisé")");
  EXPECT_TRUE(desktop.save_dialogs().empty());
}

}  // namespace
}  // namespace vorlix::app
