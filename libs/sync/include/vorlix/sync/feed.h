// The remote half of a pass: where the change feed starts, the replay queue,
// the paged feed with its consistency checks, what a full snapshot no longer
// lists, the read-only ids, the names this device cannot hold, and the commit
// of what was taken in.
//
// Every function is one step of run_sync_pass, runs on the pass's thread and
// fails with the one text that ends the pass; what it wrote before stays.
// Errors: display texts: a store or file failure's text() (a held copy that
// cannot be settled: "suppression {path}: ..."), the service's
// error text, "SYNC_RESET_REQUIRED: ..." on a 410, kInconsistentPagesText,
// kCursorLoopText, a feed beyond its bounds, or the cancellation text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vorlix/api/records.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/apply_step.h"
#include "vorlix/sync/error.h"
#include "vorlix/sync/views.h"
#include "vorlix/time.h"

namespace vorlix::sync {

struct SyncEngine;
struct PassReport;

inline constexpr std::string_view kInconsistentPagesText = "inventaire de synchronisation incohérent entre deux pages";
inline constexpr std::string_view kCursorLoopText = "boucle de curseurs de synchronisation refusée";

// How much of the feed one pass reads before it takes the server for one that
// never ends. The anchor moves only when a pass commits, so an account beyond
// a bound could never sync: each stands far above what a large account brings.
// Pages and items: a page asks for 500 items; a million items take 2,000 full
// pages, while the intake of a million items costs about 1 GB.
inline constexpr std::size_t kMaxFeedPages = 5'000;
inline constexpr std::size_t kMaxFeedItems = 1'000'000;
// Bytes: the texts of every item received and every cursor, all kept until
// the pass ends. A real item's texts weigh about 250 bytes (two ids, a hash,
// two dates, a name and a type), so a million of them stay under half of it.
inline constexpr std::size_t kMaxFeedBytes = std::size_t{512} << 20;
// One item's texts, a few hundred bytes in any real reply.
inline constexpr std::size_t kMaxFeedItemBytes = std::size_t{64} << 10;
// One cursor: it goes back in the next request's target, which the local
// drive service, like common HTTP servers, refuses beyond 8 KiB.
inline constexpr std::size_t kMaxFeedCursorBytes = std::size_t{8} << 10;
// Time: the bound stops a server that holds a pass without sending, never one
// that makes progress. A pass may read its feed for kFeedTimeBase, plus
// kFeedTimePerPage for every page read (the request throttle alone spaces
// pages 0.25 s apart), plus kFeedTimePerByte for every byte of item texts
// received and kFeedItemEnvelopeBytes more for every item (the field names
// and punctuation it comes wrapped in, about 170 bytes in a compact reply).
// A feed that comes at 0.1 Mbit/s or faster is thus always read to its end (a
// page must still come within its request's 60 s), while pages that bring an
// item or nothing and each take up to those 60 s end the pass within minutes.
inline constexpr std::chrono::seconds kFeedTimeBase{5 * 60};
inline constexpr std::chrono::seconds kFeedTimePerPage{2};
inline constexpr std::chrono::microseconds kFeedTimePerByte{80};  // 12,500 bytes a second: 0.1 Mbit/s
inline constexpr std::size_t kFeedItemEnvelopeBytes = 256;

// How long a feed may have been read once it brought `pages` pages holding
// `items` items of `item_bytes` bytes of texts in all.
constexpr std::chrono::nanoseconds feed_time_allowance(std::size_t pages, std::size_t items, std::size_t item_bytes) {
  return kFeedTimeBase + kFeedTimePerPage * static_cast<std::int64_t>(pages) +
         kFeedTimePerByte * static_cast<std::int64_t>(item_bytes + kFeedItemEnvelopeBytes * items);
}

// The longest one pass's feed can last, the other bounds reached together:
// 5 min + 5,000 pages × 2 s + (512 MiB + 1,000,000 × 256 bytes) at 0.1 Mbit/s
// = 73,730 s, about 20 h 29 min, and its last page's 60 s at most. Spaces sync
// one pass at a time, so the other spaces wait that long behind such a feed;
// a cancel, quit or configuration command still ends it at once.
inline constexpr std::chrono::nanoseconds kFeedLongestRead =
    feed_time_allowance(kMaxFeedPages, kMaxFeedItems, kMaxFeedBytes);

struct FeedBounds {
  std::size_t pages = kMaxFeedPages;
  std::size_t items = kMaxFeedItems;
};
// "inventaire de synchronisation sans fin : {} pages lues ..." with the page bound.
std::string feed_pages_bound_text(std::size_t pages);
// "inventaire de synchronisation trop long : plus de {} éléments ..." with the item bound.
std::string feed_items_bound_text(std::size_t items);
// "inventaire de synchronisation trop volumineux : plus de 512 Mio reçus ..."
std::string feed_bytes_bound_text();
// "inventaire de synchronisation démesuré : un élément de plus de 64 Kio ..."
std::string feed_item_size_text();
// "inventaire de synchronisation démesuré : un curseur de plus de 8 Kio ..."
std::string feed_cursor_size_text();
// "inventaire de synchronisation trop lent : {} pages lues en {} s ..."
std::string feed_time_bound_text(std::size_t pages, std::chrono::seconds elapsed);

// What a pass holds of the feed and of the replay queue: one budget for
// both, of FeedBounds::items items and kMaxFeedBytes bytes. The pages take
// it first; the queue gets what they leave.
struct FeedTally {
  std::size_t items = 0;
  std::size_t bytes = 0;  // texts of the items and cursors
};

// What the intake gathers during one pass.
struct FeedIntake {
  std::vector<std::string> current_exclusions;      // selective_sync_excluded at the start
  std::optional<std::string> feed_anchor;           // modified_since of every page request
  // remote id -> item: the pages', then the queue's other ids (or, after a
  // full snapshot, the rows it no longer lists, as their items trashed)
  std::map<std::string, api::SyncItem> items;
  std::optional<std::string> new_anchor;            // the anchor to commit
  bool full_snapshot = false;                       // the first page's flag
  std::set<std::string> listed_ids;                 // every id received in a page
  std::set<std::string> read_only_ids;              // ids with role "reader"
  FeedTally held;                                   // what the pages and the queue brought
};

// Reads sync_anchor and the exclusion lists; a folder included again since the
// last commit makes the feed start from the beginning. A failed read of any of
// them is the store's text: the pass ends before it plans anything.
[[nodiscard]] std::expected<FeedIntake, std::string> start_feed(const SyncEngine& engine);

// After the feed (never after a full snapshot, which replaces the queue):
// loads the replay queue's rows into `intake.items`, but for the ids the pages
// brought, within what the pages left of the budget (`intake.held`). An
// unreadable row is logged and deleted (a failed deletion leaves it for the
// next pass). The first row past the budget and every later one are dropped
// from the queue, with a log line, once the whole listing is asked for
// (kFullListingPendingKey): the first pass after a commit reads it, and it
// replaces the queue. So the queue never fails a pass, and a commit leaves in
// it only items of its pass: at most one budget. Errors: the store's text().
[[nodiscard]] std::expected<void, std::string> load_replay_queue(const SyncEngine& engine, FeedIntake& intake,
                                                                 FeedBounds bounds = {});

// Reads every page of the feed into `intake`. A 410 deletes sync_anchor and
// answers ResetRequired with the reset text; pages that disagree, or a cursor
// seen twice, are refused; so is a feed still going after `bounds.pages` pages,
// bringing more than `bounds.items` items or kMaxFeedBytes, an item or a
// cursor beyond its size, and a feed read on `clock` for longer than its pages
// earned it (feed_time_allowance). The cancel flag is read before every page
// request and, as the transfers' abandon flag, while one is under way
// (Cancelled, kCancelledText).
// The items and bytes are counted in `intake.held`, which the queue shares.
[[nodiscard]] std::expected<void, SyncError> read_change_feed(const SyncEngine& engine, FeedIntake& intake,
                                                              FeedBounds bounds = {},
                                                              const Clock& clock = system_clock());

// Settles `rows` (ordered folders first), rows of items the service trashed
// while this device held them back. As for any deletion the service makes,
// what lies here as their rows recorded goes into the quarantine, and what is
// new or changed here stays in place, rowless, to be sent again: it never
// reached the service. One "delete" row for each outermost one. A row is
// forgotten only once its copy is settled, so a pass cut short settles it again.
[[nodiscard]] std::expected<void, std::string> settle_trashed_while_held(const SyncEngine& engine,
                                                                         std::span<const store::Entry> rows);

// Full snapshot only: every tracked row the snapshot no longer lists becomes
// its item trashed in `intake.items`, which the plan settles as any deletion
// the change feed brings (DeleteLocal): nothing moves here. Then empties the
// replay queue. The rows set aside under a folder included again, and those
// whose chain of parents the rows record inside one (tracked items the
// service had moved into it), are settled here as a deletion on the service
// (settle_trashed_while_held). The rows a folder still excluded holds back
// that way (at or under its copy, set aside or not yet, or recorded inside
// it) stay as they are, for the inclusion's own whole listing to settle.
[[nodiscard]] std::expected<void, std::string> apply_full_snapshot(const SyncEngine& engine, FeedIntake& intake);

// Stores the read-only ids as read_only_ids and copies them into the engine.
[[nodiscard]] std::expected<void, std::string> store_read_only_ids(SyncEngine& engine, const FeedIntake& intake);

// The items a pass received, sorted by whether this device can hold their names.
struct ReceivedItems {
  std::vector<api::SyncItem> processed;  // in id order
  std::vector<api::SyncItem> refused;    // live, not of an ignored name, of a name this device cannot hold
};

// Splits the intake's items, moved out of it (`intake.items` is left empty:
// the pass holds them once). Each refused item is queued for replay instead,
// with one more `errors`; the pass gives it an "error" row where it lies.
[[nodiscard]] std::expected<ReceivedItems, std::string> set_aside_unholdable_names(const SyncEngine& engine,
                                                                                   FeedIntake& intake,
                                                                                   PassReport& report);

// In one transaction: queues again the processed items whose action failed or
// that could not be placed, unqueues the others, stores the new anchor and the
// exclusion list now applied.
[[nodiscard]] std::expected<void, std::string> commit_intake(const SyncEngine& engine, const FeedIntake& intake,
                                                             const std::vector<api::SyncItem>& processed,
                                                             const RemoteView& planned_remote,
                                                             const DeferredIds& failed);

}  // namespace vorlix::sync
