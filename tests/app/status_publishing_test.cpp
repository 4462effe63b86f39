/*
 * Tests how a sync status is written and published. serialize_sync_status writes the JSON payload.
 * publish_sync_status refreshes the tray, stores the status as last_status, reads last_sync back
 * from the stored last_successful_sync setting and emits the payload on the sync-status event.
 */
#include "app/sync_service/status_publishing.h"

#include <gtest/gtest.h>

#include "app/tray/tray_status.h"
#include "support/registered_app.h"

namespace vorlix::app {
namespace {

using testing::RegisteredApp;

// Absent values become null and the keys always come in the same order. Quotes, backslashes and
// newlines are escaped, characters such as é and « are written as they are, and the largest 64-bit
// count is written in full.
TEST(SerializeSyncStatusTest, WritesSixKeysInOrderWithNullForAbsentValues) {
  struct Case {
    SyncStatus status;
    std::string json;
  };
  const Case cases[] = {
      {{"idle", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
       R"({"state":"idle","detail":null,"last_sync":null,"progress":null,"guard":null,"needs_2fa":false})"},
      {{"syncing", std::nullopt, "2024-05-01T10:00:00+00:00", SyncStatusProgress{3, 10, std::nullopt}, std::nullopt,
        false},
       R"({"state":"syncing","detail":null,"last_sync":"2024-05-01T10:00:00+00:00",)"
       R"("progress":{"done":3,"total":10,"current":null},"guard":null,"needs_2fa":false})"},
      {{"error", "Équipe : « a\"b\\c\n »", std::nullopt, SyncStatusProgress{18446744073709551615u, 0, "é.txt"},
        SyncGuard{std::nullopt, "Personnel", "suspendue par sécurité"}, true},
       R"({"state":"error","detail":"Équipe : « a\"b\\c\n »","last_sync":null,)"
       R"("progress":{"done":18446744073709551615,"total":0,"current":"é.txt"},)"
       R"("guard":{"slug":null,"name":"Personnel","message":"suspendue par sécurité"},"needs_2fa":true})"},
      {{"autre", "", std::nullopt, std::nullopt, SyncGuard{"acme", "Acme", "m"}, false},
       R"({"state":"autre","detail":"","last_sync":null,"progress":null,)"
       R"("guard":{"slug":"acme","name":"Acme","message":"m"},"needs_2fa":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_sync_status(c.status), c.json);
}

// The caller passes no last_sync; it comes from the setting written between the two publications,
// kept with its fractional second.
TEST(PublishSyncStatusTest, RefreshesTrayStoresAndEmitsWithLastSyncReadBack) {
  RegisteredApp f;
  publish_sync_status(f.app, "idle", std::nullopt, std::nullopt, std::nullopt, false);
  f.set_config("last_successful_sync", "2024-05-01T10:00:00.5+00:00");
  publish_sync_status(f.app, "error", "x", std::nullopt, SyncGuard{"s", "S", "m"}, true);

  SyncStatus expected{"error", "x", "2024-05-01T10:00:00.5+00:00", std::nullopt, SyncGuard{"s", "S", "m"}, true};
  EXPECT_EQ(f.last_status(), expected);
  using testing::RecordedTrayRefresh;
  // Idle shows "À jour" with no badge and the flag false. An error shows its detail after "Erreur
  // : " with the alert badge and the flag true.
  const std::vector<RecordedTrayRefresh> tray{{{"À jour", TrayBadge::None}, false},
                                              {{"Erreur : x", TrayBadge::Alert}, true}};
  EXPECT_EQ(f.app.tray_refreshes(), tray);
  auto payloads = f.app.payloads("sync-status");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1], serialize_sync_status(expected));
}

// signed_out gets its own tray text with the alert badge and the flag true. An unknown state is
// shown by its own name with no badge, and it is still stored.
TEST(PublishSyncStatusTest, SignedOutEnablesTheStatusEntryAndOtherStatesPassThrough) {
  RegisteredApp f;
  publish_sync_status(f.app, "signed_out", "Session expirée — reconnectez-vous.", std::nullopt, std::nullopt, false);
  publish_sync_status(f.app, "autre chose", std::nullopt, std::nullopt, std::nullopt, false);
  auto events = f.app.events();
  ASSERT_EQ(events.size(), 2u);
  using testing::RecordedTrayRefresh;
  const std::vector<RecordedTrayRefresh> tray{{{"Déconnecté — reconnexion requise", TrayBadge::Alert}, true},
                                              {{"autre chose", TrayBadge::None}, false}};
  EXPECT_EQ(f.app.tray_refreshes(), tray);
  EXPECT_EQ(f.last_status()->state, "autre chose");
}

// A writer that throws on the stored status does not stop the emission, and reading the stored
// status afterwards yields no value.
TEST(PublishSyncStatusTest, BrokenStoredStatusStillEmits) {
  RegisteredApp f;
  (void)f.state->last_status.write([](std::optional<SyncStatus>&) -> void { throw 1; });
  publish_sync_status(f.app, "paused", std::nullopt, std::nullopt, std::nullopt, false);
  EXPECT_EQ(f.app.payloads("sync-status").size(), 1u);
  EXPECT_FALSE(f.state->last_status.read([](const auto&) {}).has_value());
}

}  // namespace
}  // namespace vorlix::app
