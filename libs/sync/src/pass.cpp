#include "vorlix/sync/pass.h"

#include "repeated_waits.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/apply.h"
#include "vorlix/sync/feed.h"
#include "vorlix/sync/filters.h"
#include "vorlix/sync/move_journal.h"
#include "vorlix/sync/ownership.h"
#include "vorlix/sync/pass_views.h"
#include "vorlix/sync/upload.h"

namespace vorlix::sync {
namespace {

// Nothing arrived and nothing waits locally: record the feed's anchor and stop
// without scanning. Answers false when the pass must go on. What the replay
// queue holds does not keep a pass going: an item whose action failed left
// local_retry_pending at "1", and one left unplaced waits for a change that
// makes a pass run in full anyway (its folder arriving in a page, the copy it
// is held with changed here, an inclusion, which reads the whole listing).
// Replayed on every pass, an item held until an inclusion made each one scan
// and plan the whole folder, for as long as the folder stayed excluded.
std::expected<bool, std::string> try_quick_end(const SyncEngine& engine, const FeedIntake& intake) {
  if (engine.full_scan || intake.full_snapshot || !intake.listed_ids.empty()) return false;
  auto retry = store::get_config(*engine.store, "local_retry_pending");
  if (!retry) return std::unexpected(retry.error().text());
  if (*retry == "1") return false;
  // A step may have asked for the whole listing (a journal settled at the
  // start, a pass that failed after asking): the anchor goes only after a
  // full pass's commit.
  auto listing = store::get_config(*engine.store, kFullListingPendingKey);
  if (!listing) return std::unexpected(listing.error().text());
  if (*listing) return false;
  if (intake.new_anchor) {
    if (auto w = store::set_config(*engine.store, "sync_anchor", *intake.new_anchor); !w) {
      return std::unexpected(w.error().text());
    }
  }
  return true;
}

}  // namespace

std::expected<PassReport, SyncError> run_sync_pass(SyncEngine& engine) {
  PassReport report;
  if (auto owned = establish_ownership(engine); !owned) return std::unexpected(owned.error());
  // An interrupted local move is settled before anything else reads or touches the folder.
  if (auto journal = run_local_move_journal(engine); !journal) return std::unexpected(journal.error());

  auto intake = start_feed(engine);
  if (!intake) return std::unexpected(intake.error());
  if (auto r = read_change_feed(engine, *intake); !r) return std::unexpected(r.error());
  // The pages take the pass's budget first and win over the queue's rows; a
  // full snapshot replaces the queue.
  if (intake->full_snapshot) {
    if (auto r = apply_full_snapshot(engine, *intake); !r) return std::unexpected(r.error());
  } else if (auto r = load_replay_queue(engine, *intake); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = store_read_only_ids(engine, *intake); !r) return std::unexpected(r.error());

  auto quick = try_quick_end(engine, *intake);
  if (!quick) return std::unexpected(quick.error());
  if (*quick) return report;

  auto received = set_aside_unholdable_names(engine, *intake, report);
  if (!received) return std::unexpected(received.error());
  auto views = prepare_views(engine, *received, intake->current_exclusions, report);
  if (!views) return std::unexpected(views.error());
  auto plan = plan_pass(engine, std::move(*views), intake->read_only_ids, report);
  if (!plan) return std::unexpected(plan.error());

  if (auto c = checkpoint(engine, "plan", std::nullopt, 0, plan->actions.size()); !c) return std::unexpected(c.error());
  auto failed = apply_plan(engine, std::move(plan->actions), plan->remote, report, std::move(plan->held_here),
                           std::move(plan->held_back));
  if (!failed) return std::unexpected(failed.error());
  if (auto counted = count_repeated_waits(*engine.store, report); !counted) return std::unexpected(counted.error());
  if (auto spent = spend_confirmed_deletions(*engine.store); !spent) return std::unexpected(spent.error());
  drop_spent_upload_sessions(engine);

  // Committed as applied, a trash kept from a held row settled nothing, and
  // the row then read as live: received again until a pass settles it.
  failed->insert(plan->trashed_held.begin(), plan->trashed_held.end());
  if (auto c = commit_intake(engine, *intake, received->processed, plan->remote, *failed); !c) return std::unexpected(c.error());
  // Without an anchor the next pass reads the whole listing, and with it every
  // item a step lost track of (kFullListingPendingKey).
  auto listing = store::get_config(*engine.store, kFullListingPendingKey);
  if (!listing) return std::unexpected(listing.error().text());
  if (*listing) {
    if (auto d = store::delete_config(*engine.store, "sync_anchor"); !d) return std::unexpected(d.error().text());
    if (auto d = store::delete_config(*engine.store, kFullListingPendingKey); !d) {
      return std::unexpected(d.error().text());
    }
  }
  if (auto w = store::set_config(*engine.store, "local_retry_pending", report.errors > 0 ? "1" : "0"); !w) {
    return std::unexpected(w.error().text());
  }
  return report;
}

}  // namespace vorlix::sync
