#include "vorlix/sync/feed.h"

#include <algorithm>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "rel_path.h"
#include "sort_by_key.h"
#include "vorlix/log.h"
#include "vorlix/store/activity.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/filters.h"
#include "vorlix/sync/local_actions.h"
#include "vorlix/sync/names.h"
#include "vorlix/sync/scan.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kTarget = "vorlix_sync::engine";

template <typename T>
std::unexpected<std::string> fail(const store::StoreResult<T>& result) {
  return std::unexpected(result.error().text());
}

// A live item of a name that is not ignored but cannot be a local name.
bool cannot_hold(const api::SyncItem& item) {
  return !item.trashed_at && !is_ignored_name(item.name) && !is_valid_name(item.name);
}

// Counts one queued item of `bytes` in `held` when it stays within the
// budget, and within an item's own size as on a page.
bool hold_queued(FeedTally& held, const FeedBounds& bounds, std::size_t bytes) {
  if (bytes > kMaxFeedItemBytes || held.items >= bounds.items || bytes > kMaxFeedBytes - held.bytes) return false;
  ++held.items;
  held.bytes += bytes;
  return true;
}

// Forgets `rows` and writes `lines` to the activity log, in one transaction.
std::expected<void, std::string> forget_rows(const SyncEngine& engine, std::span<const store::Entry> rows,
                                             std::span<const store::ActivityLine> lines) {
  if (rows.empty()) return {};
  auto forgotten = engine.store->with_connection([&](store::Connection& conn) {
    return store::transaction(conn, [&](store::Connection& tx) -> store::StoreResult<void> {
      for (const store::Entry& e : rows) {
        if (auto d = store::delete_entry(tx, e.remote_id); !d) return d;
      }
      return store::log_activity_lines(tx, lines);
    });
  });
  if (!forgotten) return fail(forgotten);
  return {};
}

// Excluded folders, and where their local copies lie; with `set_aside_only`,
// only the copies whose rows are set aside, and only those rows count.
struct ExcludedFolders {
  std::vector<std::string> ids;
  std::vector<std::string> copies;
  bool set_aside_only = false;
};

std::expected<ExcludedFolders, std::string> copies_of(const SyncEngine& engine, std::vector<std::string> ids,
                                                      bool set_aside_only) {
  ExcludedFolders folders;
  folders.set_aside_only = set_aside_only;
  for (std::string& id : ids) {
    auto row = store::entry_by_id(*engine.store, id);
    if (!row) return fail(row);
    if (*row && (!set_aside_only || (*row)->status == "ignored")) folders.copies.push_back((*row)->rel_path);
    folders.ids.push_back(std::move(id));
  }
  return folders;
}

// The folders included again since the last commit (excluded then, no
// longer now), and the local copies of those whose rows are still set aside.
std::expected<ExcludedFolders, std::string> included_again(const SyncEngine& engine, const FeedIntake& intake) {
  auto applied = read_applied_exclusions(*engine.store);
  if (!applied) return std::unexpected(applied.error());
  std::vector<std::string> ids = std::move(*applied);
  std::erase_if(ids, [&](const std::string& id) {
    return std::ranges::find(intake.current_exclusions, id) != intake.current_exclusions.end();
  });
  return copies_of(engine, std::move(ids), true);
}

// Whether the rows record the item whose parent is `parent_id` inside one of
// `folder_ids`: the chain of parents through the rows reaches one of them (a
// cycle or a parent with no row ends it).
std::expected<bool, std::string> recorded_inside(store::Store& store, std::optional<std::string> parent_id,
                                                 const std::vector<std::string>& folder_ids) {
  std::unordered_set<std::string> seen;
  while (parent_id && seen.insert(*parent_id).second) {
    if (std::ranges::find(folder_ids, *parent_id) != folder_ids.end()) return true;
    auto row = store::entry_by_id(store, *parent_id);
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return false;
    parent_id = std::move((*row)->parent_remote_id);
  }
  return false;
}

// Whether `row`, no longer listed, was trashed while this device held it back
// under one of `folders`: at or under one of their copies, or a tracked item
// the service had moved into one (its row records it there).
std::expected<bool, std::string> trashed_while_held(const SyncEngine& engine, const ExcludedFolders& folders,
                                                    const store::Entry& row) {
  if ((!folders.set_aside_only || row.status == "ignored") && is_excluded_path(folders.copies, row.rel_path)) {
    return true;
  }
  if (folders.ids.empty()) return false;
  return recorded_inside(*engine.store, row.parent_remote_id, folders.ids);
}

// The item the change feed brings for `row` once the service trashed it.
api::SyncItem trashed_item_of(const store::Entry& row) {
  api::SyncItem item;
  item.id = row.remote_id;
  item.type = row.item_type == "folder" ? api::ItemType::Folder : api::ItemType::File;
  item.name = row.name;
  item.size_bytes = row.size_bytes;
  item.content_hash = row.remote_hash;
  item.parent_id = row.parent_remote_id;
  item.updated_at = row.remote_updated_at;
  item.trashed_at = row.remote_updated_at;
  return item;
}

// A file holds the name of one of the folders of `rel_path` (a copy replaced here meanwhile).
bool nothing_can_stand_at(const SyncEngine& engine, const std::string& rel_path) {
  auto mirror = require_mirror(engine);
  if (!mirror) return false;
  auto meta = mirror->symlink_metadata(rel_path);
  return !meta && is_gone(*mirror, rel_path, meta.error());
}

}  // namespace

std::expected<void, std::string> settle_trashed_while_held(const SyncEngine& engine,
                                                           std::span<const store::Entry> rows) {
  std::vector<std::string> settled;
  for (const store::Entry& e : rows) {
    if (is_excluded_path(settled, e.rel_path)) continue;
    auto removal = remove_gone_item(engine, e.rel_path);
    if (!removal && nothing_can_stand_at(engine, e.rel_path)) removal = Removal::Removed;
    if (!removal) return std::unexpected(fmt::format("suppression {}: {}", e.rel_path, removal.error()));
    std::vector<store::Entry> under;
    for (const store::Entry& r : rows) {
      if (is_at_or_under(r.rel_path, e.rel_path)) under.push_back(r);
    }
    const store::ActivityLine line{"delete", e.rel_path, "down", gone_item_detail(*removal)};
    if (auto f = forget_rows(engine, under, std::span(&line, 1)); !f) return f;
    settled.push_back(e.rel_path);
  }
  return {};
}

std::expected<FeedIntake, std::string> start_feed(const SyncEngine& engine) {
  auto stored = store::get_config(*engine.store, "sync_anchor");
  if (!stored) return fail(stored);
  FeedIntake intake;
  auto current = load_selective_exclusions(*engine.store);
  if (!current) return std::unexpected(current.error());
  auto applied = read_applied_exclusions(*engine.store);
  if (!applied) return std::unexpected(applied.error());
  intake.current_exclusions = std::move(*current);
  if (has_reincluded_folder(*applied, intake.current_exclusions)) {
    log(LogLevel::Info, kTarget, "dossier ré-inclus dans la sync sélective — énumération complète");
  } else {
    intake.feed_anchor = *stored;
  }
  intake.new_anchor = intake.feed_anchor;
  return intake;
}

std::expected<void, std::string> load_replay_queue(const SyncEngine& engine, FeedIntake& intake, FeedBounds bounds) {
  std::vector<std::string> unreadable;  // deleted once the store's lock is free
  auto cut = store::read_pending_remote(*engine.store, [&](store::PendingItem& row) {
    if (intake.items.contains(row.first)) return true;  // the page's item wins
    auto item = api::SyncItem::deserialize(row.second);
    // An unreadable row costs the id kept to delete it.
    if (!hold_queued(intake.held, bounds, item ? item->text_bytes() : row.first.size())) return false;
    if (!item) {
      logf(LogLevel::Warn, kTarget, "pending_remote {} illisible ({}) — abandonné", row.first, item.error());
      unreadable.push_back(std::move(row.first));
      return true;
    }
    intake.items.emplace(std::move(row.first), std::move(*item));
    return true;
  });
  if (!cut) return fail(cut);
  // A row that cannot be deleted now is met again next pass.
  for (const std::string& id : unreadable) (void)store::delete_pending_remote(*engine.store, id);
  if (!*cut) return {};
  // Asked for first: a crash between the two cannot leave the rows dropped unasked.
  if (auto asked = ask_for_full_listing(*engine.store); !asked) return asked;
  auto dropped = store::drop_pending_remote(*engine.store, **cut);
  if (!dropped) return fail(dropped);
  logf(LogLevel::Warn, kTarget,
       "pending_remote au-delà des bornes du passage : {} éléments abandonnés — inventaire complet au prochain "
       "passage",
       *dropped);
  return {};
}

std::string feed_pages_bound_text(std::size_t pages) {
  return fmt::format("inventaire de synchronisation sans fin : {} pages lues sans atteindre la dernière ; "
                     "passage abandonné",
                     pages);
}

std::string feed_items_bound_text(std::size_t items) {
  return fmt::format("inventaire de synchronisation trop long : plus de {} éléments reçus ; passage abandonné", items);
}

std::string feed_bytes_bound_text() {
  return fmt::format("inventaire de synchronisation trop volumineux : plus de {} Mio reçus ; passage abandonné",
                     kMaxFeedBytes >> 20);
}

std::string feed_item_size_text() {
  return fmt::format("inventaire de synchronisation démesuré : un élément de plus de {} Kio ; passage abandonné",
                     kMaxFeedItemBytes >> 10);
}

std::string feed_cursor_size_text() {
  return fmt::format("inventaire de synchronisation démesuré : un curseur de plus de {} Kio ; passage abandonné",
                     kMaxFeedCursorBytes >> 10);
}

std::string feed_time_bound_text(std::size_t pages, std::chrono::seconds elapsed) {
  return fmt::format("inventaire de synchronisation trop lent : {} pages lues en {} s ; passage abandonné", pages,
                     elapsed.count());
}

namespace {

// Adds `page` to `tally`, or the text that refuses it: an item or a cursor
// far larger than any real one, or a feed past its item or byte bound.
std::expected<void, std::string> tally_page(const api::SyncPage& page, FeedTally& tally, const FeedBounds& bounds) {
  for (const api::SyncItem& item : page.items) {
    const std::size_t bytes = item.text_bytes();
    if (bytes > kMaxFeedItemBytes) return std::unexpected(feed_item_size_text());
    tally.bytes += bytes;
  }
  if (page.next_cursor) {
    if (page.next_cursor->size() > kMaxFeedCursorBytes) return std::unexpected(feed_cursor_size_text());
    tally.bytes += page.next_cursor->size();
  }
  tally.items += page.items.size();
  if (tally.items > bounds.items) return std::unexpected(feed_items_bound_text(bounds.items));
  if (tally.bytes > kMaxFeedBytes) return std::unexpected(feed_bytes_bound_text());
  return {};
}

}  // namespace

std::expected<void, SyncError> read_change_feed(const SyncEngine& engine, FeedIntake& intake, FeedBounds bounds,
                                                const Clock& clock) {
  auto stored_ro = store::get_config(*engine.store, "read_only_ids");
  if (!stored_ro) return fail(stored_ro);
  intake.read_only_ids = api::parse_id_set(*stored_ro);

  std::optional<std::string> cursor;
  std::set<std::string> seen_cursors;
  std::string first_anchor;
  std::size_t paged_items = 0;  // what the pages brought, which earns the feed its time
  std::size_t paged_item_bytes = 0;
  const auto start = clock.steady_now();
  // A server may page without end, or hold each page open: the pass stops at
  // the first cancel, even in the middle of a page, and at a bounded amount
  // read or time spent, rather than hold its thread and memory for ever.
  for (std::size_t pages = 0;; ++pages) {
    if (cancel_requested(engine)) return std::unexpected(SyncError::cancelled(std::string(kCancelledText)));
    if (pages == bounds.pages) return std::unexpected(feed_pages_bound_text(bounds.pages));
    const auto elapsed = clock.steady_now() - start;
    if (elapsed > feed_time_allowance(pages, paged_items, paged_item_bytes)) {
      return std::unexpected(
          feed_time_bound_text(pages, std::chrono::duration_cast<std::chrono::seconds>(elapsed)));
    }
    auto page = engine.client.fetch_changes(intake.feed_anchor, cursor, engine.cancel_flag);
    if (!page) {
      if (page.error().abandoned()) return std::unexpected(SyncError::cancelled(std::string(kCancelledText)));
      if (page.error().error().kind() == api::ApiError::Kind::ResetRequired) {
        // The anchor is too old: the next pass enumerates the space from the beginning.
        if (auto d = store::delete_config(*engine.store, "sync_anchor"); !d) return fail(d);
      }
      return std::unexpected(sync_error_from_api(page.error().error()));
    }
    if (!cursor) {
      intake.full_snapshot = page->full_snapshot;
      first_anchor = page->sync_anchor;
      if (intake.full_snapshot) intake.read_only_ids.clear();
    } else if (page->full_snapshot != intake.full_snapshot || page->sync_anchor != first_anchor) {
      return std::unexpected(std::string(kInconsistentPagesText));
    }
    if (auto counted = tally_page(*page, intake.held, bounds); !counted) return std::unexpected(counted.error());
    intake.new_anchor = page->sync_anchor;
    paged_items += page->items.size();
    for (api::SyncItem& item : page->items) {
      paged_item_bytes += item.text_bytes();
      intake.listed_ids.insert(item.id);
      if (item.role == "reader") {
        intake.read_only_ids.insert(item.id);
      } else {
        intake.read_only_ids.erase(item.id);
      }
      std::string id = item.id;
      intake.items.insert_or_assign(std::move(id), std::move(item));
    }
    if (!page->next_cursor) return {};
    if (!seen_cursors.insert(*page->next_cursor).second) return std::unexpected(std::string(kCursorLoopText));
    cursor = page->next_cursor;
  }
}

std::expected<void, std::string> apply_full_snapshot(const SyncEngine& engine, FeedIntake& intake) {
  // Only the rows the snapshot no longer lists are kept: the whole table is never held as rows.
  std::vector<store::Entry> gone;
  auto read = store::for_each_entry(*engine.store, [&](store::Entry& e) {
    if (!intake.listed_ids.contains(e.remote_id)) gone.push_back(std::move(e));
  });
  if (!read) return fail(read);
  // A folder comes before what it holds, so its content goes into the quarantine with it.
  stable_sort_by_key(gone, [](const store::Entry& e) { return path_depth(e.rel_path); });
  auto included = included_again(engine, intake);
  if (!included) return std::unexpected(included.error());
  // What a folder still excluded holds back stays as it lies, rows and all,
  // whether or not a pass has set them aside yet: its copy may hold what was
  // made or moved here meanwhile, and a row forgotten here would read as a
  // deletion made here. The inclusion's own whole listing settles them.
  auto excluded = copies_of(engine, intake.current_exclusions, false);
  if (!excluded) return std::unexpected(excluded.error());
  std::unordered_set<std::string> held_ids, kept_ids;
  for (const store::Entry& e : gone) {
    auto kept = trashed_while_held(engine, *excluded, e);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) {
      kept_ids.insert(e.remote_id);
      continue;
    }
    auto held = trashed_while_held(engine, *included, e);
    if (!held) return std::unexpected(held.error());
    if (*held) held_ids.insert(e.remote_id);
  }
  std::erase_if(gone, [&](const store::Entry& e) { return kept_ids.contains(e.remote_id); });
  const auto held_rows = std::ranges::stable_partition(gone, [&](const store::Entry& e) {
    return !held_ids.contains(e.remote_id);
  });
  if (auto settled = settle_trashed_while_held(engine, {held_rows.begin(), held_rows.end()}); !settled) {
    return settled;
  }
  gone.erase(held_rows.begin(), held_rows.end());
  // Every other row the listing leaves out is read as the change feed would
  // bring its item trashed, and the plan settles it as any deletion the
  // service makes: what changed or is new here stays and goes up, what is
  // held back stays where it lies with the folders around it, and an item
  // still listed elsewhere is moved there before its old folder goes. Only
  // the content as its rows recorded it follows into the quarantine.
  for (const store::Entry& e : gone) intake.items.insert_or_assign(e.remote_id, trashed_item_of(e));
  if (auto c = store::clear_pending_remote(*engine.store); !c) return fail(c);
  return {};
}

std::expected<void, std::string> store_read_only_ids(SyncEngine& engine, const FeedIntake& intake) {
  auto text = write_text_array({intake.read_only_ids.begin(), intake.read_only_ids.end()});
  if (!text) return std::unexpected(text.error());
  if (auto w = store::set_config(*engine.store, "read_only_ids", *text); !w) return fail(w);
  return engine.read_only_ids.write([&](std::set<std::string>& ids) { ids = intake.read_only_ids; });
}

std::expected<ReceivedItems, std::string> set_aside_unholdable_names(const SyncEngine& engine, FeedIntake& intake,
                                                                     PassReport& report) {
  ReceivedItems received;
  received.processed.reserve(intake.items.size());
  for (auto& [id, item] : intake.items) {
    if (!cannot_hold(item)) {
      received.processed.push_back(std::move(item));
      continue;
    }
    ++report.errors;
    if (auto q = store::upsert_pending_remote(*engine.store, id, item.serialize()); !q) return fail(q);
    received.refused.push_back(std::move(item));
  }
  intake.items.clear();
  return received;
}

std::expected<void, std::string> commit_intake(const SyncEngine& engine, const FeedIntake& intake,
                                               const std::vector<api::SyncItem>& processed,
                                               const RemoteView& planned_remote, const DeferredIds& failed) {
  std::vector<store::PendingItem> replayed;
  std::vector<std::string> applied;
  for (const api::SyncItem& item : processed) {
    auto placed = planned_remote.find(item.id);
    // Not placed although it could be: its parent has not arrived yet, or it lost a name collision.
    const bool unplaced = !item.trashed_at && placed != planned_remote.end() && !placed->second.rel_path &&
                          !is_ignored_name(item.name) && is_valid_name(item.name);
    if (failed.contains(item.id) || unplaced) {
      replayed.emplace_back(item.id, item.serialize());
    } else {
      applied.push_back(item.id);
    }
  }
  auto exclusions = write_text_array(intake.current_exclusions);
  if (!exclusions) return std::unexpected(exclusions.error());
  auto committed = store::commit_remote_page(*engine.store, replayed, applied, intake.new_anchor, *exclusions);
  if (!committed) return fail(committed);
  return {};
}

}  // namespace vorlix::sync
