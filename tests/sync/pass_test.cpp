// Whole passes against the local drive service on a real folder and store:
// ownership, quick end, change feed and replay queue, read-only items, the
// mass-deletion guard and cancellation.
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pass_fixture.h"
#include "vorlix/api/throttle.h"
#include "vorlix/hash.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/sync/feed.h"
#include "vorlix/sync/local_move.h"
#include "vorlix/sync/move_journal.h"
#include "vorlix/sync/ownership.h"
#include "vorlix/sync/remote_view.h"

namespace vorlix::sync::testing {
namespace {

constexpr const char* kFeedPath = "/api/v1/drive/sync/";

std::string owner_key(const api::ApiClient& client) { return compute_owner_key(client).value_or("<no key>"); }

class PassTest : public PassFixture {
 protected:
  // The engine's client without the request throttle's waits, for feeds of thousands of pages.
  void unthrottle() {
    const api::ApiClient& client = engine_->client;
    api::ApiClient quick(client.general_client(), client.base_url(), client.auth(),
                         std::make_shared<api::RequestThrottle>(system_clock(), [](std::chrono::nanoseconds) {}));
    engine_->client = std::move(quick);
  }
  // Reads the feed as a pass does; `requests` is the number of pages it asked for.
  std::expected<void, SyncError> read_feed(std::size_t& requests, const Clock& clock = system_clock()) {
    const auto before = service_.request_count("GET", kFeedPath);
    auto intake = start_feed(*engine_);
    if (!intake) return std::unexpected(intake.error());
    auto read = read_change_feed(*engine_, *intake, {}, clock);
    requests = service_.request_count("GET", kFeedPath) - before;
    return read;
  }
  // Raises the cancel flag under a running pass, which must then end within
  // `within` (else `release` lets it end), cancelled, with `anchor` kept.
  void expect_cancelled(std::future<std::expected<PassReport, SyncError>>& running, std::chrono::milliseconds within,
                        const std::function<void()>& release, const std::optional<std::string>& anchor) {
    cancel_->store(true);
    const bool ended = running.wait_for(within) == std::future_status::ready;
    if (!ended) release();
    auto r = running.get();
    cancel_->store(false);
    EXPECT_TRUE(ended);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Cancelled);
    EXPECT_EQ(r.error().text(), kCancelledText);
    EXPECT_EQ(config("sync_anchor"), anchor);
  }
  // Reads the feed, which must end with `error` after exactly `requests` pages,
  // then drops what is left of the script.
  void expect_feed_refused(std::size_t requests, const std::string& error, const Clock& clock = system_clock()) {
    std::size_t asked = 0;
    auto read = read_feed(asked, clock);
    EXPECT_EQ(read ? "read to its end" : read.error().text(), error);
    EXPECT_EQ(asked, requests);
    service_.clear_faults();
  }
};

TEST_F(PassTest, OwnerKeyDigestsAddressAccountAndSpace) {
  const api::ApiClient& personal = engine_->client;
  auto identity = personal.identity();
  ASSERT_TRUE(identity) << identity.error().text();
  EXPECT_TRUE(identity->starts_with(service_.base_url() + "|"));
  EXPECT_TRUE(identity->ends_with("|"));
  EXPECT_EQ(owner_key(personal), sha256_hex(*identity));
  EXPECT_EQ(owner_key(personal).size(), 64u);

  api::ApiClient space = personal.with_tenant("atelier");
  EXPECT_TRUE(space.identity()->ends_with("|atelier"));
  EXPECT_NE(owner_key(space), owner_key(personal));
  EXPECT_EQ(owner_key(personal.with_tenant(std::nullopt)), owner_key(personal));
}

TEST_F(PassTest, FirstPassRecordsTheOwnerInTheStoreAndTheFolder) {
  fs::remove_all(path(".vorlix"));
  synced();
  const std::string key = owner_key(engine_->client);
  EXPECT_EQ(config("sync_owner"), key);
  EXPECT_EQ(read(".vorlix/owner"), key);
  EXPECT_TRUE(fs::is_directory(path(".vorlix/tmp")));
  synced();  // both proofs hold on the next pass
}

TEST_F(PassTest, OwnershipRefusals) {
  const std::string key = owner_key(engine_->client);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string error;
    bool store_claimed;
    bool marker_written;
  };
  const std::vector<Case> cases = {
      {"store of another owner, refused before the folder is looked at",
       [&] { set_config("sync_owner", "another-owner"); },
       std::string(kForeignStoreText), false, false},
      {"folder marked by another owner", [&] { write(".vorlix/owner", "another-owner"); },
       std::string(store::kForeignOwnerText), true, false},
      {"folder that could not be opened",
       [&] { engine_->mirror = std::unexpected(std::string("miroir inaccessible: No such file (os error 2)")); },
       "miroir inaccessible: No such file (os error 2)", true, false},
      {"a file where the partial downloads go",
       [&] {
         fs::remove(path(".vorlix/tmp"));
         write(".vorlix/tmp", "");
       },
       "tmp: Not a directory (os error 20)", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::delete_config(*store_, "sync_owner"));
    fs::remove_all(path(".vorlix"));
    fs::create_directories(path(".vorlix/tmp"));
    engine_->mirror = open_mirror();
    c.prepare();
    auto r = pass();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(config("sync_owner") == key, c.store_claimed);
    EXPECT_EQ(exists(".vorlix/owner") && read(".vorlix/owner") == key, c.marker_written);
    EXPECT_EQ(config("sync_anchor"), std::nullopt);
  }
}

TEST_F(PassTest, QuickEndRecordsTheAnchorAndTouchesNothingElse) {
  remote_file("a.txt", "a");
  EXPECT_EQ(synced().downloaded, 1u);
  const auto anchor = config("sync_anchor");
  ASSERT_TRUE(anchor);
  const auto rows_before = activity().size();

  write("local.txt", "new");
  EXPECT_EQ(synced(false), PassReport{});
  EXPECT_FALSE(remote_at("local.txt"));
  EXPECT_EQ(activity().size(), rows_before);
  EXPECT_TRUE(config("sync_anchor"));
  EXPECT_EQ(config("local_retry_pending"), "0");
  EXPECT_TRUE(progress_.empty());  // no scan

  // Local work left by an earlier pass makes the pass run in full.
  set_config("local_retry_pending", "1");
  EXPECT_EQ(synced(false).uploaded, 1u);
  EXPECT_TRUE(remote_at("local.txt"));
  EXPECT_EQ(config("local_retry_pending"), "0");
}

// The kind a failed pass answers is what callers decide on, whatever its text says.
// The service moved a tracked folder away and gave its name to a tracked file;
// the journal following the file here (left by a crash before it ran) sends the
// folder to quarantine and drops its rows. The folder's content, unchanged on
// the service, comes back only with a whole listing: the pass that settled the
// journal leaves no anchor. A journal whose destination was free keeps it.
class JournalDroppedRowsTest : public PassTest {
 protected:
  // Renames the file on the service and journals the same move here, as the
  // local move actions do before they run it.
  void journal_rename(const drive_service::Item& file, const std::string& from, const std::string& to) {
    auto renamed = service_.rename({}, file.id, to);
    ASSERT_TRUE(renamed) << renamed.error();
    const LocalMove move{sha256_hex(read(from)), file.id, from, to, std::string(kMovesDirPrefix) + std::string(32, '1'),
                         renamed->parent_id, renamed->updated_at};
    set_config(kMoveJournalKey, write_move_journal({move}).value());
  }
};

TEST_F(JournalDroppedRowsTest, RowsOfAnotherItemAtTheDestinationBringBackTheWholeListing) {
  const auto file = remote_file("x", "X");
  const auto folder = remote_folder("n");
  remote_file("child", "C", folder.id);
  synced();
  ASSERT_EQ(read("n/child"), "C");
  ASSERT_TRUE(service_.rename({}, folder.id, "m"));
  journal_rename(file, "x", "n");

  synced(false);
  EXPECT_EQ(read("n"), "X");
  EXPECT_EQ(config("sync_anchor"), std::nullopt);
  EXPECT_EQ(config(kFullListingPendingKey), std::nullopt);

  synced(false);
  EXPECT_EQ(read("m/child"), "C");
  EXPECT_TRUE(config("sync_anchor"));
}

TEST_F(JournalDroppedRowsTest, AFreeDestinationKeepsTheAnchor) {
  const auto file = remote_file("x", "X");
  synced();
  journal_rename(file, "x", "y");
  synced(false);
  EXPECT_EQ(read("y"), "X");
  EXPECT_TRUE(config("sync_anchor"));
  EXPECT_EQ(config(kFullListingPendingKey), std::nullopt);

  // Asked for by a journal settled at the start of a pass that receives
  // nothing: the pass does not end early, and its anchor still goes.
  set_config(kFullListingPendingKey, "1");
  synced(false);
  EXPECT_EQ(config("sync_anchor"), std::nullopt);
  EXPECT_EQ(config(kFullListingPendingKey), std::nullopt);
}

TEST_F(PassTest, EachStopAnswersItsKind) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) remote_file(name, name);
  synced();
  const auto reply_saying = [&](const char* words) {
    return [this, words] {
      const std::string body = fmt::format(R"({{"error":"{}"}})", words);
      service_.inject(drive_service::Fault::status_reply("GET", kFeedPath, 500, body));
    };
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    SyncError::Kind kind;
  };
  const Case cases[] = {
      {"cancelled", [&] { cancel_->store(true); }, [&] { cancel_->store(false); }, SyncError::Kind::Cancelled},
      {"interrupted move journal", [&] { set_config(kMoveJournalKey, "{"); },
       [&] { ASSERT_TRUE(store::clear_move_journal(*store_)); },
       SyncError::Kind::RecoveryRequired},
      {"feed answers 410", [&] { service_.force_next_feed(drive_service::FeedOverride::Gone); }, [] {},
       SyncError::Kind::ResetRequired},
      {"feed answers 401 after a renewal",
       [&] { service_.inject(drive_service::Fault::status_reply("GET", kFeedPath, 401, {}, 2)); }, [] {},
       SyncError::Kind::SessionExpired},
      {"every file deleted here",
       [&] {
         for (const char* name : {"a.txt", "b.txt", "c.txt"}) fs::remove(path(name));
       },
       [&] {
         for (const char* name : {"a.txt", "b.txt", "c.txt"}) write(name, name);
       },
       SyncError::Kind::Suspended},
      {"a reply saying the session expired", reply_saying("session expirée, reconnexion requise"), [] {},
       SyncError::Kind::Other},
      {"a reply saying the space is suspended", reply_saying("synchronisation suspendue par sécurité"), [] {},
       SyncError::Kind::Other},
      {"the feed's reply cut short", [&] { service_.inject(drive_service::Fault::cut("GET", kFeedPath, 5)); }, [] {},
       SyncError::Kind::Network},
      {"a reply saying the storage is full", reply_saying("stockage plein : quota de l'espace dépassé"), [] {},
       SyncError::Kind::StorageFull},
      {"a reply asking for a verification", reply_saying("Vérification 2FA requise"), [] {},
       SyncError::Kind::VerificationRequired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = pass();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().text();
    c.undo();
    EXPECT_TRUE(pass());
  }
}

// A session that an earlier exchange found refused (its renewal answered
// invalid_grant) stops the next pass at its first step, as expired.
TEST_F(PassTest, ASessionRefusedBeforeThePassStopsItAsExpired) {
  service_.inject(drive_service::Fault::status_reply("POST", "/oidc/protocol/openid-connect/token", 400,
                                                     R"({"error":"invalid_grant"})"));
  ASSERT_FALSE(engine_->client.auth()->force_refresh());
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::SessionExpired) << r.error().text();
}

TEST_F(PassTest, ExpiredAnchorIsDeletedAndTheNextPassEnumeratesAgain) {
  remote_file("a.txt", "a");
  synced();
  ASSERT_TRUE(config("sync_anchor"));
  service_.force_next_feed(drive_service::FeedOverride::Gone);
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "SYNC_RESET_REQUIRED: curseur de synchronisation expiré");
  EXPECT_EQ(config("sync_anchor"), std::nullopt);

  EXPECT_EQ(synced(), PassReport{});
  EXPECT_TRUE(config("sync_anchor"));
  EXPECT_EQ(read("a.txt"), "a");
}

// What a full snapshot no longer lists is settled as the service's deletion:
// an untouched folder goes whole into the quarantine, a row whose file is
// already gone is forgotten, one "delete" row for what was removed here.
TEST_F(PassTest, FullSnapshotSettlesWhatItNoLongerListsAsADeletion) {
  auto docs = remote_folder("Docs");
  remote_file("a.txt", "a", docs.id);
  remote_file("b.txt", "b", docs.id);
  auto gone = remote_file("gone.txt", "g");
  remote_file("keep.txt", "k");
  EXPECT_EQ(synced().downloaded, 4u);

  // Access to Docs is withdrawn, and gone.txt has already left the folder.
  ASSERT_TRUE(service_.trash({}, docs.id));
  ASSERT_TRUE(service_.trash({}, gone.id));
  fs::remove(path("gone.txt"));
  const std::string stale_item =
      R"({"id":"0b7e2c1e-0000-4000-8000-000000000001","type":"file","name":"x","mime_type":null,"size_bytes":1,)"
      R"("content_hash":null,"parent_id":null,"created_at":"t","updated_at":"t","trashed_at":null,"role":"owner"})";
  ASSERT_TRUE(store::upsert_pending_remote(*store_, "0b7e2c1e-0000-4000-8000-000000000001", stale_item));
  service_.force_next_feed(drive_service::FeedOverride::FullSnapshot);
  EXPECT_EQ(synced().deleted, 1u);

  EXPECT_FALSE(exists("Docs"));
  EXPECT_EQ(quarantined(), std::vector<std::string>{"<dir>"});
  EXPECT_EQ(list(".vorlix/trash").size(), 1u);
  const auto trashed = list(".vorlix/trash").front();
  EXPECT_EQ(list(".vorlix/trash/" + trashed), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(read("keep.txt"), "k");
  for (const char* rel : {"Docs", "Docs/a.txt", "Docs/b.txt", "gone.txt"}) EXPECT_FALSE(row_at(rel)) << rel;
  EXPECT_TRUE(row_at("keep.txt"));

  std::vector<std::string> removed;
  for (const auto& row : rows("delete")) {
    EXPECT_EQ(row.direction, "down");
    EXPECT_EQ(row.detail, std::nullopt);
    removed.push_back(row.rel_path);
  }
  EXPECT_EQ(removed, std::vector<std::string>{"Docs"});
  EXPECT_TRUE(queued().empty());  // the snapshot replaces what the queue held
}

TEST_F(PassTest, PagesThatDisagreeOrLoopAreRefused) {
  auto page = [](bool full, const std::string& anchor, const char* cursor) {
    return fmt::format(R"({{"protocol":2,"full_snapshot":{},"items":[],"next_cursor":{},"sync_anchor":"{}"}})", full,
                       cursor ? fmt::format("\"{}\"", cursor) : "null", anchor);
  };
  struct Case {
    std::vector<std::string> pages;
    std::string_view error;
  };
  const Case cases[] = {
      {{page(true, "A", "c1"), page(false, "A", nullptr)}, kInconsistentPagesText},
      {{page(false, "A", "c1"), page(true, "A", nullptr)}, kInconsistentPagesText},
      {{page(false, "A", "c1"), page(false, "B", nullptr)}, kInconsistentPagesText},
      {{page(false, "A", "c"), page(false, "A", "c")}, kCursorLoopText},
      {{page(false, "A", "c1"), page(false, "A", "c2"), page(false, "A", "c1")}, kCursorLoopText},
  };
  remote_file("a.txt", "a");
  synced();
  const auto anchor = config("sync_anchor");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pages.front());
    const auto before = service_.request_count("GET", kFeedPath);
    for (const auto& body : c.pages) service_.inject(drive_service::Fault::status_reply("GET", kFeedPath, 200, body));
    auto r = pass();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(service_.request_count("GET", kFeedPath) - before, c.pages.size());
    EXPECT_EQ(config("sync_anchor"), anchor);
  }
}

// Scripts `pages` feed replies, the n-th (from 0) made by `page(n)` as it is served.
void script_feed(drive_service::Service& service, std::size_t pages, std::function<std::string(std::size_t)> page) {
  auto fault = drive_service::Fault::status_reply("GET", kFeedPath, 200, {}, static_cast<int>(pages));
  fault.next_body = [page = std::move(page), n = std::size_t{0}]() mutable { return page(n++); };
  service.inject(std::move(fault));
}

// A page of a delta feed: `items` (joined item texts) and a next cursor.
std::string feed_page(std::string_view items, std::string_view cursor) {
  return fmt::format(R"({{"protocol":2,"full_snapshot":false,"items":[{}],"next_cursor":"{}","sync_anchor":"A"}})",
                     items, cursor);
}

// `count` live files ("f0.txt", ...) of ids that depend on their rank only, as
// joined item texts; with `text_bytes`, names are padded with 'n' so that each
// item's texts weigh that much.
std::string feed_items(std::size_t count, std::size_t text_bytes = 0) {
  std::string items;
  for (std::size_t i = 0; i < count; ++i) {
    api::SyncItem item{.id = fmt::format("00000000-0000-4000-8000-{:012x}", i),
                       .type = api::ItemType::File,
                       .name = fmt::format("f{}.txt", i),
                       .size_bytes = 1,
                       .created_at = "2026-01-01T00:00:00.000000+00:00",
                       .updated_at = "2026-01-01T00:00:00.000000+00:00",
                       .role = "editor"};
    if (text_bytes > 0) item.name.resize(item.name.size() + text_bytes - item.text_bytes(), 'n');
    items += (i == 0 ? "" : ",") + item.serialize();
  }
  return items;
}

// A server whose feed never ends, as far as any pass can tell: `pages` pages,
// each with a new cursor and `items_per_page` items (the same ids every time).
void script_endless_feed(drive_service::Service& service, std::size_t pages, std::size_t items_per_page) {
  script_feed(service, pages,
              [items = feed_items(items_per_page)](std::size_t n) { return feed_page(items, fmt::format("c{}", n)); });
}

// The feed's last page, after whatever was scripted before: a pass that reads
// past a bound ends without error there, at once.
void script_feed_end(drive_service::Service& service) {
  service.inject(drive_service::Fault::status_reply("GET", kFeedPath, 200,
                                                    R"({"protocol":2,"items":[],"sync_anchor":"A"})"));
}

// 0.1 Mbit/s: the time one byte takes to come.
constexpr std::chrono::microseconds kTenthOfAMegabitPerByte{80};

// How long a scripted server takes over each page it serves: `hold`, plus
// `per_byte` for every byte of the page.
struct FeedPace {
  std::chrono::nanoseconds hold{};
  std::chrono::nanoseconds per_byte{};
};

// Scripts a feed of `pages` pages of `items` each, the last one without a
// cursor (the others' cursors padded with '0' to `cursor_bytes`); serving a
// page moves `clock` by the time it takes at `pace`, and `on_page(n)` runs as
// the n-th (from 0) is served.
void script_paced_feed(drive_service::Service& service, ManualClock& clock, std::size_t pages, std::string items,
                       FeedPace pace, std::function<void(std::size_t)> on_page = {}, std::size_t cursor_bytes = 0) {
  script_feed(service, pages, [&clock, pages, items = std::move(items), pace, on_page, cursor_bytes](std::size_t n) {
    if (on_page) on_page(n);
    const std::string page =
        n + 1 < pages ? feed_page(items, fmt::format("c{:0>{}}", n, cursor_bytes > 0 ? cursor_bytes - 1 : 0))
                      : fmt::format(R"({{"protocol":2,"full_snapshot":false,"items":[{}],"sync_anchor":"A"}})", items);
    clock.advance(pace.hold + pace.per_byte * static_cast<std::int64_t>(page.size()));
    return page;
  });
}

TEST_F(PassTest, AFeedThatNeverEndsIsRefusedAtItsBounds) {
  struct Case {
    std::size_t items_per_page;
    FeedBounds bounds;
    std::size_t requests;
    std::string error;
  };
  const Case cases[] = {
      {0, {.pages = 40, .items = 1'000}, 40, feed_pages_bound_text(40)},
      {500, {.pages = 40, .items = 1'200}, 3, feed_items_bound_text(1'200)},
      {500, {.pages = 40, .items = 1'500}, 4, feed_items_bound_text(1'500)},  // exactly the bound still passes
  };
  synced();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    script_endless_feed(service_, c.bounds.pages + 5, c.items_per_page);
    const auto before = service_.request_count("GET", kFeedPath);
    auto intake = start_feed(*engine_);
    ASSERT_TRUE(intake);
    auto read = read_change_feed(*engine_, *intake, c.bounds);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), SyncError::Kind::Other);
    EXPECT_EQ(read.error().text(), c.error);
    EXPECT_EQ(service_.request_count("GET", kFeedPath) - before, c.requests);
    service_.clear_faults();
  }
}

TEST_F(PassTest, TheCancelFlagEndsAnEndlessFeedBetweenPages) {
  synced();
  const auto anchor = config("sync_anchor");
  script_endless_feed(service_, 2'000, 0);
  const auto before = service_.request_count("GET", kFeedPath);
  auto running = std::async(std::launch::async, [&] { return pass(false); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (service_.request_count("GET", kFeedPath) - before < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Clearing the script lets a pass that did not stop end anyway.
  expect_cancelled(running, std::chrono::seconds(1), [&] { service_.clear_faults(); }, anchor);
  // A page the cancel cut short may still be counted by the loaded service
  // just after the pass ended; only a request sent later would be a fault.
  auto served = service_.request_count("GET", kFeedPath);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = service_.request_count("GET", kFeedPath);
    if (now == served) break;
    served = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(service_.request_count("GET", kFeedPath), served);
}

// Items and cursors far larger than any real one are refused on their page.
TEST_F(PassTest, AnItemOrACursorFarLargerThanAnyRealOneIsRefused) {
  constexpr std::size_t kKiB = 1024;
  struct Case {
    std::string name;
    std::size_t items;
    std::size_t item_bytes;
    std::size_t cursor_bytes;
    std::string error;
  };
  const Case cases[] = {
      {"an item beyond 64 KiB", 1, 64 * kKiB + 1, 8, feed_item_size_text()},
      {"a cursor beyond 8 KiB", 0, 0, 8 * kKiB + 1, feed_cursor_size_text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_feed(service_, 1, [&, items = feed_items(c.items, c.item_bytes)](std::size_t n) {
      return feed_page(items, fmt::format("{:0>{}}", n, c.cursor_bytes));
    });
    script_feed_end(service_);
    expect_feed_refused(1, c.error);
  }
}

// The production figures, by their effect (written out, not taken from the
// constants): a feed that runs just past a bound is read up to it exactly, then
// ends, so a bound set far too high shows at once. These move a million items
// or half a gigabyte through the feed: the sanitizer build leaves this suite
// out (scripts/test), where the feed's own-bound tests above run instead.
class FeedAtProductionBounds : public PassTest {};

TEST_F(FeedAtProductionBounds, PagesAndItemsAreReadUpToTheirBoundsExactly) {
  struct Case {
    std::size_t items_per_page;
    std::size_t requests;
    std::string error;
  };
  const Case cases[] = {
      {0, 5'000, feed_pages_bound_text(5'000)},
      // More items a page than asked for, as a server may send within 4 MiB:
      // 100 pages bring exactly a million, the 101st one too many.
      {10'000, 101, feed_items_bound_text(1'000'000)},
  };
  unthrottle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    script_endless_feed(service_, c.requests, c.items_per_page);
    script_feed_end(service_);
    expect_feed_refused(c.requests, c.error);
  }
}

// 63 items of 64 KiB fill a 4 MiB reply; with cursors of 8,000 bytes (which
// still fit in a request target) 129 pages stay under 512 MiB and the 130th
// crosses it. Uncounted cursors would let a 131st page through. Coming at
// 0.1 Mbit/s, 12 hours in all, the feed still ends at its byte bound, not at
// its time.
TEST_F(FeedAtProductionBounds, FatItemsAndLongCursorsFillTheByteBoundEvenAtATenthOfAMegabit) {
  constexpr std::size_t kPages = 130;
  unthrottle();
  ManualClock clock;
  script_feed(service_, kPages, [&clock, items = feed_items(63, 64 * 1024)](std::size_t n) {
    std::string page = feed_page(items, fmt::format("{:0>{}}", n, 8'000));
    clock.advance(kTenthOfAMegabitPerByte * static_cast<std::int64_t>(page.size()));
    return page;
  });
  script_feed_end(service_);
  expect_feed_refused(kPages, feed_bytes_bound_text(), clock);
}

// A live file of id `id` whose folder never arrives: it is queued again by every pass.
api::SyncItem orphan_item(std::string id) {
  return api::SyncItem{.id = std::move(id),
                       .type = api::ItemType::File,
                       .name = "orphelin.txt",
                       .size_bytes = 1,
                       .parent_id = "0b7e2c1e-0000-4000-8000-0000000000ff",
                       .created_at = "2026-01-01T00:00:00.000000+00:00",
                       .updated_at = "2026-01-01T00:00:00.000000+00:00",
                       .role = "owner"};
}

std::size_t queue_rows(store::Store& store) {
  return store
      .with_connection([](store::Connection& conn) -> store::StoreResult<std::size_t> {
        auto stmt = store::Statement::prepare(conn, "SELECT count(*) FROM pending_remote");
        if (!stmt) return std::unexpected(stmt.error());
        if (auto s = stmt->step_one_row(); !s) return std::unexpected(s.error());
        return static_cast<std::size_t>(stmt->i64(0).value());
      })
      .value();
}

// The queue after the feed: the page's item of a queued id wins and costs
// nothing; the rows take what the pages left of the budget, in table order;
// the rest leave the queue once the whole listing is asked for, and the
// listing read two passes later replaces what stayed.
TEST_F(PassTest, TheQueueTakesWhatThePagesLeaveAndTheWholeListingReplacesTheRest) {
  synced();
  auto b = remote_file("b.txt", "b");
  auto stale_b = orphan_item(b.id);
  stale_b.name = "b-ancien.txt";
  ASSERT_TRUE(store::upsert_pending_remote(*store_, b.id, stale_b.serialize()));
  std::vector<std::string> orphans;
  for (int i = 0; i < 5; ++i) {
    orphans.push_back(fmt::format("0b7e2c1e-0000-4000-8000-0000000000a{}", i));
    ASSERT_TRUE(store::upsert_pending_remote(*store_, orphans.back(), orphan_item(orphans.back()).serialize()));
  }
  LogCapture capture;
  const FeedBounds bounds{.items = 3};
  auto intake = start_feed(*engine_);
  ASSERT_TRUE(intake);
  ASSERT_TRUE(read_change_feed(*engine_, *intake, bounds));
  ASSERT_TRUE(load_replay_queue(*engine_, *intake, bounds));
  std::set<std::string> loaded;  // b's id is the service's, random: no order among them is expected
  for (const auto& [id, item] : intake->items) loaded.insert(id);
  EXPECT_EQ(loaded, (std::set<std::string>{orphans[0], orphans[1], b.id}));
  EXPECT_EQ(intake->items.at(b.id).name, "b.txt");
  EXPECT_EQ(queued(), (std::vector<std::string>{b.id, orphans[0], orphans[1]}));
  EXPECT_EQ(config(kFullListingPendingKey), "1");
  EXPECT_NE(capture.joined().find("pending_remote au-delà des bornes du passage : 3 éléments abandonnés — "
                                  "inventaire complet au prochain passage"),
            std::string::npos)
      << capture.joined();

  EXPECT_EQ(synced(false).downloaded, 1u);
  EXPECT_EQ(config("sync_anchor"), std::nullopt);
  EXPECT_EQ(queued(), (std::vector<std::string>{orphans[0], orphans[1]}));
  synced(false);
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(config("sync_anchor"));
  EXPECT_EQ(read("b.txt"), "b");
}

// The queue at the pass's production budget, the feed bringing nothing: a
// million rows, or 8,192 rows of 64 KiB (512 MiB), are loaded exactly, and the
// rows past them leave the queue. Filled by SQL, the rows never pass through
// this process at once.
class QueueAtProductionBounds : public PassTest {};

TEST_F(QueueAtProductionBounds, RowsAreLoadedUpToThePassBudgetExactly) {
  struct Case {
    std::size_t rows;
    std::size_t text_bytes;  // of each row's item; 0: as small as it comes
    std::size_t loaded;
  };
  const Case cases[] = {{1'000'002, 0, 1'000'000}, {8'195, 64 * 1024, 8'192}};
  synced();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    // Ids "q0000000" ...: the template's "%s" stands for one, of the same length.
    auto item = orphan_item("q0000000");
    if (c.text_bytes > 0) item.mime_type = std::string(c.text_bytes - item.text_bytes(), 'm');
    ASSERT_TRUE(c.text_bytes == 0 || item.text_bytes() == c.text_bytes);
    item.id = "%s";
    const std::string fill = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {}) "
        "INSERT INTO pending_remote(remote_id, item_json) SELECT printf('q%07d', i), printf('{}', printf('q%07d', i)) "
        "FROM n",
        c.rows, item.serialize());
    ASSERT_TRUE(store_->with_connection([&](store::Connection& conn) { return store::execute_batch(conn, fill); }));
    LogCapture capture;
    auto intake = start_feed(*engine_);
    ASSERT_TRUE(intake);
    ASSERT_TRUE(read_change_feed(*engine_, *intake));
    ASSERT_TRUE(load_replay_queue(*engine_, *intake));
    EXPECT_EQ(intake->items.size(), c.loaded);
    EXPECT_EQ(queue_rows(*store_), c.loaded);
    EXPECT_EQ(config(kFullListingPendingKey), "1");
    EXPECT_NE(capture.joined().find(fmt::format(": {} éléments abandonnés", c.rows - c.loaded)), std::string::npos);
    ASSERT_TRUE(store::clear_pending_remote(*store_));
    ASSERT_TRUE(store::delete_config(*store_, kFullListingPendingKey));
  }
}

// A chain of nested folders just past the bound on the bytes of its paths:
// 2,048 names of 255 bytes make paths of 537,131,008 bytes in all, 260 KB
// more than 512 MiB (2,047 stay under it). The pass ends before anything is
// made, its anchor kept.
class PathsAtProductionBounds : public PassTest {};

TEST_F(PathsAtProductionBounds, AChainPastThePathBoundEndsThePass) {
  synced();
  const auto anchor = config("sync_anchor");
  std::optional<std::string> parent;
  for (int d = 0; d < 2'048; ++d) parent = remote_folder(fmt::format("{:d>255}", d), parent).id;
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), remote_paths_bound_text());
  EXPECT_EQ(config("sync_anchor"), anchor);
  EXPECT_FALSE(exists(fmt::format("{:d>255}", 0)));
}

// A page the server holds open does not hold a cancel: the feed's request
// reads the cancel flag as transfers do, so the pass ends long before the hold.
TEST_F(PassTest, ACancelEndsThePassWhileTheServerHoldsAFeedPage) {
  synced();
  const auto anchor = config("sync_anchor");
  constexpr auto kHold = std::chrono::seconds(40);  // below the request's own 60 s
  service_.inject(drive_service::Fault::delayed("GET", kFeedPath, kHold));
  const auto before = service_.request_count("GET", kFeedPath);
  auto running = std::async(std::launch::async, [&] { return pass(false); });
  while (service_.request_count("GET", kFeedPath) == before) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stopping the service releases the hold, so that a pass that did not stop ends anyway.
  expect_cancelled(running, kHold / 4, [&] { service_.stop(); }, anchor);
}

// A feed earns its time with the pages and items it brings: one that keeps
// coming at 0.1 Mbit/s is read to its end however long it is, while pages
// that bring little and come slowly end it within minutes.
TEST_F(PassTest, SlowPagesEndTheFeedAtItsTimeBoundUnlessTheyKeepThePace) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::size_t items_per_page;
    FeedPace pace;
    std::size_t pages;  // the feed ends after that many
    std::size_t requests;
    std::string error;  // empty: read to the end
    std::size_t cursor_bytes = 0;
  };
  const Case cases[] = {
      // After 6 pages, 360 s > 5 min + 6 × 2 s.
      {"empty pages held 60 s", 0, {seconds(60)}, 100, 6, feed_time_bound_text(6, seconds(360))},
      {"empty pages held 2 s", 0, {seconds(2)}, 1'000, 1'000, ""},
      // Cursors earn nothing: after 1,001 pages, 2,302.3 s > 5 min + 1,001 × 2 s
      // (an 8,000-byte cursor counted at 0.1 Mbit/s would earn 0.64 s a page).
      {"empty pages with 8,000-byte cursors held 2.3 s", 0, {milliseconds(2'300)}, 1'100, 1'001,
       feed_time_bound_text(1'001, seconds(2'302)), 8'000},
      // An item earns a few hundredths of a second: after 6 pages, 330 s is past.
      {"pages of one item held 55 s", 1, {seconds(55)}, 100, 6, feed_time_bound_text(6, seconds(330))},
      // 200 pages of 500 items, of about 140 kB each: 11.3 s a page with the
      // throttle's 0.25 s, 38 minutes in all.
      {"100,000 items at 0.1 Mbit/s", 500, {milliseconds(250), kTenthOfAMegabitPerByte}, 200, 200, ""},
  };
  unthrottle();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    script_paced_feed(service_, clock, c.pages, feed_items(c.items_per_page), c.pace, {}, c.cursor_bytes);
    std::size_t requests = 0;
    auto read = read_feed(requests, clock);
    EXPECT_EQ(read ? "" : read.error().text(), c.error);
    EXPECT_EQ(requests, c.requests);
    service_.clear_faults();
  }
}

// However much time a feed has earned, a cancel ends it before the next page.
TEST_F(PassTest, ACancelEndsAFeedThatKeepsThePace) {
  unthrottle();
  ManualClock clock;
  script_paced_feed(service_, clock, 200, feed_items(500), {std::chrono::milliseconds(250), kTenthOfAMegabitPerByte},
                    [&](std::size_t n) {
                      if (n == 50) cancel_->store(true);
                    });
  std::size_t requests = 0;
  auto read = read_feed(requests, clock);
  cancel_->store(false);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), SyncError::Kind::Cancelled);
  EXPECT_EQ(requests, 51u);
}

// The time a feed earns at most, the other bounds reached together: 5 min +
// 5,000 pages × 2 s + (512 MiB of texts + 1,000,000 items × 256 bytes) at
// 0.1 Mbit/s.
TEST(FeedTime, TheLongestFeedLastsAboutTwentyHoursAndAHalf) {
  EXPECT_EQ(feed_time_allowance(0, 0, 0), std::chrono::minutes(5));
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(kFeedLongestRead), std::chrono::seconds(73'730));
}

TEST_F(PassTest, NameThisDeviceCannotHoldStaysInTheReplayQueue) {
  const std::string long_name(300, 'n');
  auto item = remote_file(long_name, "x");
  remote_file("ok.txt", "ok");

  PassReport first = synced();
  EXPECT_EQ(first.errors, 1u);
  EXPECT_EQ(first.downloaded, 1u);
  EXPECT_EQ(queued(), std::vector<std::string>{item.id});
  EXPECT_EQ(attempts(item.id), 1);
  EXPECT_EQ(config("local_retry_pending"), "1");
  auto errors = rows("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rel_path, long_name);
  EXPECT_EQ(errors[0].direction, "down");
  EXPECT_EQ(errors[0].detail, "nom intranslatable sur cet appareil — non synchronisé");

  // Replayed from the queue even without a local change: counted again, listed once.
  EXPECT_EQ(synced(false).errors, 1u);
  EXPECT_EQ(attempts(item.id), 2);
  EXPECT_EQ(rows("error").size(), 1u);

  // Once the item is trashed on the service it leaves the queue and the retry flag drops.
  ASSERT_TRUE(service_.trash({}, item.id));
  EXPECT_EQ(synced(false).errors, 0u);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(config("local_retry_pending"), "0");
}

// The row of a refused name points where the item lies on the service: under
// its folder, whether that folder is tracked already or arrives with it.
TEST_F(PassTest, RefusedNameInsideAFolderIsShownUnderThatFolder) {
  const std::string refused = "serv\nligne.txt";
  auto photos = remote_folder("Photos");
  synced();
  remote_file(refused, "x", photos.id);
  auto fresh = remote_folder("Nouveau");
  remote_file(refused, "y", fresh.id);

  EXPECT_EQ(synced(false).errors, 2u);
  std::vector<std::string> paths;
  for (const auto& row : rows("error")) paths.push_back(row.rel_path);
  std::ranges::sort(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"Nouveau/" + refused, "Photos/" + refused}));
  synced(false);  // replayed: still one row each
  EXPECT_EQ(rows("error").size(), 2u);
}

TEST_F(PassTest, UnreadableReplayRowIsDroppedWithAWarning) {
  synced();  // from an anchor on: a full listing replaces the queue unread
  ASSERT_TRUE(store::upsert_pending_remote(*store_, "broken", "{not json"));
  LogCapture capture;
  synced();
  EXPECT_TRUE(queued().empty());
  EXPECT_NE(capture.joined().find("pending_remote broken illisible ("), std::string::npos) << capture.joined();
}

TEST_F(PassTest, UnplacedAndFailedItemsAreQueuedAgain) {
  engine_->retry_base_delay = std::chrono::milliseconds(0);
  auto a = remote_file("a.txt", "a");
  synced();
  const std::string anchor = *config("sync_anchor");

  // An item whose folder has not arrived, in a page of the real anchor.
  const std::string orphan = "0b7e2c1e-0000-4000-8000-0000000000aa";
  const std::string body = fmt::format(
      R"({{"protocol":2,"full_snapshot":false,"items":[{{"id":"{}","type":"file","name":"o.txt","mime_type":null,)"
      R"("size_bytes":1,"content_hash":null,"parent_id":"0b7e2c1e-0000-4000-8000-0000000000bb","created_at":"t",)"
      R"("updated_at":"t","trashed_at":null,"role":"owner"}}],"next_cursor":null,"sync_anchor":"{}"}})",
      orphan, anchor);
  service_.inject(drive_service::Fault::status_reply("GET", kFeedPath, 200, body));
  EXPECT_EQ(synced().errors, 0u);
  EXPECT_EQ(queued(), std::vector<std::string>{orphan});

  // A download that fails keeps its item queued; the orphan is queued again with it.
  ASSERT_TRUE(service_.edit_file({}, a.id, "a2"));
  service_.inject(drive_service::Fault::status_reply("GET", "/api/v1/drive/files/*/stream/", 500));
  PassReport failed = synced();
  EXPECT_EQ(failed.errors, 1u);
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_EQ(attempts(a.id), 1);
  EXPECT_EQ(attempts(orphan), 2);
  EXPECT_EQ(read("a.txt"), "a");

  EXPECT_EQ(synced(false).downloaded, 1u);
  EXPECT_EQ(read("a.txt"), "a2");
  EXPECT_EQ(queued(), std::vector<std::string>{orphan});
}

TEST_F(PassTest, ReadOnlyChangesStayLocalAndAreReportedOnce) {
  auto shared = remote_folder("Shared");
  remote_file("f.txt", "f", shared.id);
  ASSERT_TRUE(service_.set_role({}, shared.id, "reader"));
  synced();
  EXPECT_EQ(read("Shared/f.txt"), "f");
  EXPECT_NE(config("read_only_ids")->find(shared.id), std::string::npos);
  EXPECT_TRUE(*engine_->read_only_ids.read([&](const auto& ids) { return ids.contains(shared.id); }));

  write("Shared/new.txt", "mine");
  for (int i = 0; i < 2; ++i) {
    PassReport r = synced();
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(r.uploaded, 0u);
    EXPECT_EQ(config("local_retry_pending"), "1");
  }
  auto blocked = rows("blocked");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].rel_path, "Shared/new.txt");
  EXPECT_FALSE(remote_at("Shared/new.txt"));
  EXPECT_EQ(read("Shared/new.txt"), "mine");

  // Write access given back: the change goes up.
  ASSERT_TRUE(service_.set_role({}, shared.id, "editor"));
  PassReport r = synced();
  EXPECT_EQ(r.uploaded, 1u);
  EXPECT_EQ(r.errors, 0u);
  EXPECT_EQ(config("read_only_ids")->find(shared.id), std::string::npos);
  EXPECT_TRUE(remote_at("Shared/new.txt"));
}

TEST_F(PassTest, MassDeletionWaitsForTheConfirmationOfItsList) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) remote_file(name, name);
  synced();
  const auto anchor = config("sync_anchor");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) fs::remove(path(name));

  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "suppression massive de 3 éléments sur 3 — synchronisation suspendue par sécurité. Confirmez les "
            "suppressions ou resynchronisez cet espace.");
  EXPECT_EQ(config("sync_anchor"), anchor);
  EXPECT_EQ(config("local_retry_pending"), "0");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_TRUE(remote_at(name)) << name;

  set_config("confirmed_deletion_plan", *config("pending_deletion_plan"));
  EXPECT_EQ(synced().deleted, 3u);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_FALSE(remote_at(name)) << name;
  EXPECT_EQ(config("pending_deletion_plan"), std::nullopt);
  EXPECT_EQ(config("confirmed_deletion_plan"), std::nullopt);
}

// A confirmation holds until a pass sends the trashes it covers: a pass
// stopped before them (here cancelled once its plan is made) leaves it valid,
// also for a part of its list (an item the service trashed meanwhile).
TEST_F(PassTest, AConfirmationHoldsForItsListOrAPartUntilItsTrashesAreSent) {
  const char* names[] = {"a.txt", "b.txt", "c.txt", "d.txt"};
  for (const char* name : names) remote_file(name, name);
  synced();
  for (const char* name : names) fs::remove(path(name));
  ASSERT_FALSE(pass());
  set_config("confirmed_deletion_plan", *config("pending_deletion_plan"));

  engine_->progress = [&](const SyncProgress& p) {
    if (p.phase == "plan") cancel_->store(true);
  };
  auto cancelled = pass();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), SyncError::Kind::Cancelled) << cancelled.error().text();
  for (const char* name : names) EXPECT_TRUE(remote_at(name)) << name;
  engine_->progress = nullptr;
  cancel_->store(false);

  ASSERT_TRUE(service_.trash({}, remote_at("d.txt")->id));
  const PassReport r = synced();
  EXPECT_EQ(r.deleted, 3u) << r.errors;
  for (const char* name : names) EXPECT_FALSE(remote_at(name)) << name;
  EXPECT_EQ(config("confirmed_deletion_plan"), std::nullopt);
  EXPECT_EQ(config("pending_deletion_plan"), std::nullopt);
}

class PassCancelTest : public PassFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(PassCancelTest, CancellationEndsThePassAndLeavesTheAnchor) {
  // A transfer abandoned by the cancellation is tried again at once by the next pass.
  engine_->retry_base_delay = std::chrono::milliseconds(0);
  remote_file("old.txt", "old");
  synced();
  const auto anchor = config("sync_anchor");
  remote_file("down.txt", "down");
  write("up.txt", "up");

  const std::string phase = GetParam();
  engine_->progress = [&](const SyncProgress& p) {
    if (p.phase == phase) cancel_->store(true);
  };
  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SyncError::Kind::Cancelled) << r.error().text();
  // The walk and the hashing stop with texts of their own that carry the same mark.
  if (phase == "scan" || phase == "hash") {
    EXPECT_NE(r.error().text().find("SYNC_CANCELLED"), std::string::npos) << r.error().text();
  } else {
    EXPECT_EQ(r.error().text(), kCancelledText);
  }
  EXPECT_EQ(config("sync_anchor"), anchor);

  engine_->progress = nullptr;
  cancel_->store(false);
  PassReport done = synced();
  EXPECT_EQ(read("down.txt"), "down");
  EXPECT_TRUE(remote_at("up.txt"));
  EXPECT_EQ(done.errors, 0u);
  EXPECT_NE(config("sync_anchor"), anchor);
}

INSTANTIATE_TEST_SUITE_P(EveryCheckpoint, PassCancelTest, ::testing::Values("scan", "hash", "plan", "apply"));

}  // namespace
}  // namespace vorlix::sync::testing
