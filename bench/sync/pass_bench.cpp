// Whole passes of the engine over a large space, on a real folder and a real
// store, against the local drive service running in this process. Every time
// is the best of 5 warm runs and is given as a ratio to `find -printf` over the
// same folder, measured in the same run.
//
//   pass_bench [files] [work-dir] [scenario...]
//
// The space holds `files` tracked files (default 100,000) in folders of 100;
// "Grand/" holds 60% of them in folders of its own. Scenarios (all by default):
//   quiet       run_sync_pass with a full scan, nothing changed on either side:
//               the pass, each of its steps, and its peak resident memory;
//   drop-tree   "Grand/" deleted locally and the deletion list confirmed: time
//               from the pass's start to its first trash request, and their number;
//   drop-files  every file under "Grand/" deleted locally, folders kept: same;
//   rename      "Grand/" renamed on the service: time to the end of the pass;
//   download    files/10 new remote files of 1 KiB: the pass's time per file
//               against curl fetching the same files;
//   deep        folders from the service into an empty space, one file of
//               1 KiB in the last: nested 1,000 and 3,000 deep, each against
//               the same number of folders side by side (its own baseline);
//   chain       hostile: nested folders of 200-byte names from the service
//               into an empty space, 4,000 (past the paths' bound) and 2,300
//               (under it, then a second pass): how each pass ends, its peak
//               resident memory, as a multiple of the feed's byte bound;
//   queue       hostile: four passes, each bringing 463 MiB of new files whose
//               folder never arrives: each pass's peak, the queue it leaves.
//   held        a folder "Archive" excluded, its copy of 1 GiB kept here: a
//               full pass against the same pass without it (time, bytes read),
//               then, with an item held until the inclusion, the pass of the
//               30 s timer (no full scan asked): whether it ends at once;
//               1 GiB of files made in the copy while excluded (no row), then
//               full passes with nothing changed: the bytes each reads; the
//               copy then deleted here: a full pass against one with it; and
//               narrow_held with 8,000 (and 4,000) tracked folders moved here
//               into a new folder beside the copy, one file made in it,
//               against the same with nothing new in the copy.
//   partials    a pass of 200 new remote files whose every download the
//               service refuses, with 100,000 partials of other items left
//               in the partials folder against none: the pass's CPU time per
//               download (its own thread), and that of the clearing after.
// The hostile scenarios and "held" run only when asked for by name; the hostile
// ones seed nothing, "held" a space of its own (`files` files and the copy).
//
// The service holds the folders, created afresh for every run in the same
// order with a seeded generator and a stopped clock, so that their ids and
// versions match the store's rows. The tracked files live in the folder and
// the store only: in these scenarios the engine never asks the service about
// an unchanged file, and the trash request for a file it does not hold
// answers 404, which the engine counts as done. The request throttle's waits
// are skipped (curl has none) and their sum is reported apart.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ranges>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "measure.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/client.h"
#include "vorlix/api/signin.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/hash.h"
#include "vorlix/log.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/pending_remote.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/apply.h"
#include "vorlix/sync/base_view.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/engine.h"
#include "vorlix/sync/feed.h"
#include "vorlix/sync/held_places.h"
#include "vorlix/sync/move_journal.h"
#include "vorlix/sync/ownership.h"
#include "vorlix/sync/pass.h"
#include "vorlix/sync/pass_views.h"
#include "vorlix/sync/reconciler.h"
#include "vorlix/sync/remote_view.h"
#include "vorlix/sync/scan.h"

namespace {

using namespace vorlix;
using namespace vorlix::bench;
namespace fs = std::filesystem;

constexpr int kRuns = 5;
constexpr int kFilesPerFolder = 100;
constexpr std::size_t kNewFileSize = 1024;
// Long before any row is written, so that no row counts as written in the file's own time tick.
constexpr std::int64_t kFileTime = 1'767'225'600;  // 2026-01-01
constexpr const char* kTrashRequests = "/api/v1/drive/*/*/";  // with method DELETE
constexpr const char* kGuardText = "suppression massive";

// Where each tracked folder and file lives.
struct Layout {
  int folders = 0;      // of kFilesPerFolder files each
  int big_folders = 0;  // the first ones, under "Grand/"

  std::string folder(int d) const {
    return d < big_folders ? fmt::format("Grand/dossier-{:04}", d) : fmt::format("dossier-{:04}", d);
  }
  std::string file(int d, int f) const { return fmt::format("{}/fichier-{:03}.txt", folder(d), f); }
  int files() const { return folders * kFilesPerFolder; }
  int big_files() const { return big_folders * kFilesPerFolder; }
};

std::string content_of(const std::string& rel) { return "contenu de " + rel + "\n"; }

// A fresh service holding the space's folders, and a client signed in to it.
struct Remote {
  std::unique_ptr<drive_service::Service> service;
  std::optional<api::ApiClient> client;
  std::vector<drive_service::Item> folders;  // "Grand", then the layout's folders in order
  // The latest moment the throttle would have let a request go (its waits are skipped).
  std::shared_ptr<std::atomic<Steady::time_point>> throttle_until =
      std::make_shared<std::atomic<Steady::time_point>>(Steady::time_point{});

  const drive_service::Item& grand() const { return folders.front(); }
};

std::unique_ptr<Remote> start_remote(std::uint16_t port, const Layout& layout) {
  drive_service::Options options;
  options.port = port;  // the owner key holds the address: every run serves on the same one
  options.seed = 24;
  options.clock_start = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto remote = std::make_unique<Remote>();
  remote->service = std::make_unique<drive_service::Service>(options);
  if (auto started = remote->service->start(); !started) die("service: " + started.error());
  auto tokens = remote->service->issue_tokens();
  if (!tokens) die("service: " + tokens.error());
  auto http = api::build_http_client();
  auto session = api::discover_oidc_config(http, remote->service->base_url());
  if (!session) die(session.error().text());
  api::TokenResponse reply;
  reply.access_token = tokens->access_token;
  reply.refresh_token = tokens->refresh_token;
  reply.expires_in = static_cast<std::uint64_t>(tokens->expires_in);
  if (auto begun = api::begin_session(**session, reply); !begun) die(begun.error().text());
  auto until = remote->throttle_until;
  auto throttle = std::make_shared<api::RequestThrottle>(system_clock(), [until](std::chrono::nanoseconds wait) {
    const auto at = Steady::now() + wait;
    if (at > until->load()) until->store(at);
  });
  remote->client.emplace(http, remote->service->base_url(), *session, throttle);

  auto folder = [&](std::optional<std::string> parent, const std::string& name) {
    auto made = remote->service->create_folder({}, std::move(parent), name);
    if (!made) die("create_folder: " + made.error());
    remote->folders.push_back(*made);
  };
  folder(std::nullopt, "Grand");
  const std::string grand = remote->grand().id;
  for (int d = 0; d < layout.folders; ++d) {
    folder(d < layout.big_folders ? std::optional(grand) : std::nullopt, fs::path(layout.folder(d)).filename());
  }
  return remote;
}

// The anchor of the feed's last page: a feed read from it brings nothing yet.
std::string current_anchor(const api::ApiClient& client) {
  std::optional<std::string> cursor;
  std::string anchor;
  do {
    auto page = client.fetch_changes(std::nullopt, cursor, nullptr);
    if (!page) die(page.error().error().text());
    anchor = page->sync_anchor;
    cursor = page->next_cursor;
  } while (cursor);
  return anchor;
}

// The space folder and its store file, with a copy of the store as seeded.
struct Space {
  fs::path root;
  fs::path db;
  fs::path pristine;
  Layout layout;
  std::uint16_t port = 0;
  std::vector<std::string> folder_ids;  // as seeded

  void write_file(const std::string& rel) const {
    const std::string content = content_of(rel);
    const fs::path path = root / rel;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      die("cannot write " + path.string());
    }
    const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    ::futimens(fd, times);
    ::close(fd);
  }
  // The folders [from, to) of the layout with their files, as seeded.
  void write_folders(int from, int to) const {
    for (int d = from; d < to; ++d) {
      fs::create_directories(root / layout.folder(d));
      for (int f = 0; f < kFilesPerFolder; ++f) write_file(layout.file(d, f));
    }
  }

  std::shared_ptr<store::Store> open() const {
    auto opened = store::open_store(db.string());
    if (!opened) die(opened.error().text());
    return *opened;
  }
  // The store as seeded, reading the feed from `remote`'s current anchor.
  std::shared_ptr<store::Store> restore(const Remote& remote) const {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    fs::copy_file(pristine, db);
    std::vector<std::string> ids;
    for (const auto& f : remote.folders) ids.push_back(f.id);
    if (ids != folder_ids) die("the service gave other folder ids than when seeded");
    auto store = open();
    if (auto w = store::set_config(*store, "sync_anchor", current_anchor(*remote.client)); !w) die(w.error().text());
    return store;
  }
};

std::unique_ptr<sync::SyncEngine> make_engine(const Space& space, const Remote& remote,
                                              std::shared_ptr<store::Store> store) {
  auto mirror = store::Mirror::open(space.root.string());
  if (!mirror) die(mirror.error().text());
  return std::unique_ptr<sync::SyncEngine>(new sync::SyncEngine{
      .client = *remote.client,
      .root = space.root.string(),
      .device_name = "poste-bench",
      .mirror = *mirror,
      .upload_settle_delay = std::chrono::milliseconds(0),
      .store = std::move(store),
      .full_scan = true,
  });
}

store::Entry folder_row(const drive_service::Item& item, const std::string& rel_path) {
  store::Entry e;
  e.remote_id = item.id;
  e.item_type = "folder";
  e.parent_remote_id = item.parent_id;
  e.name = item.name;
  e.rel_path = rel_path;
  e.remote_updated_at = item.updated_at;
  return e;
}

store::Entry file_row(const Layout& layout, const std::string& folder_id, int d, int f) {
  const std::string rel = layout.file(d, f);
  const std::string content = content_of(rel);
  store::Entry e;
  e.remote_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", d, f);
  e.item_type = "file";
  e.parent_remote_id = folder_id;
  e.name = fs::path(rel).filename();
  e.rel_path = rel;
  e.size_bytes = static_cast<std::int64_t>(content.size());
  e.remote_updated_at = "2026-01-01T00:00:00.000000+00:00";
  e.remote_hash = sha256_hex(content);
  e.local_mtime_ns = kFileTime * 1'000'000'000;
  e.local_size = e.size_bytes;
  e.local_hash = e.remote_hash;
  return e;
}

// The folder, the store's rows for every folder and file, and one quiet pass
// that must find nothing to do.
Space seed(const fs::path& work, const Layout& layout) {
  Space space{work / "space", work / "space.db", work / "seeded.db", layout, 0, {}};
  fs::create_directories(space.root / "Grand");
  space.write_folders(0, layout.folders);
  auto remote = start_remote(0, layout);
  space.port = remote->service->port();
  for (const auto& f : remote->folders) space.folder_ids.push_back(f.id);

  auto store = space.open();
  // Seeding only: the rows need not reach the disk one by one.
  auto fast = store->with_connection([](store::Connection& c) { return execute_batch(c, "PRAGMA synchronous=OFF"); });
  if (!fast) die(fast.error().text());
  auto upsert = [&](const store::Entry& e) {
    if (auto w = store::upsert_entry(*store, e); !w) die(w.error().text());
  };
  upsert(folder_row(remote->grand(), "Grand"));
  for (int d = 0; d < layout.folders; ++d) {
    const auto& folder = remote->folders[static_cast<std::size_t>(d) + 1];
    upsert(folder_row(folder, layout.folder(d)));
    for (int f = 0; f < kFilesPerFolder; ++f) upsert(file_row(layout, folder.id, d, f));
  }
  if (auto w = store::set_config(*store, "sync_anchor", current_anchor(*remote->client)); !w) die(w.error().text());
  auto engine = make_engine(space, *remote, store);
  auto report = sync::run_sync_pass(*engine);
  if (!report) die("first pass: " + report.error().text());
  if (*report != sync::PassReport{}) die("the seeded space is not quiet");
  engine.reset();
  if (auto c = store::checkpoint_wal(*store); !c) die(c.error().text());
  store.reset();
  fs::copy_file(space.db, space.pristine);
  return space;
}

const std::string& text_of(const std::string& text) { return text; }
const std::string& text_of(const sync::SyncError& error) { return error.text(); }

template <typename T, typename E>
T must(std::expected<T, E> result, std::string_view step) {
  if (!result) die(fmt::format("{}: {}", step, text_of(result.error())));
  return std::move(*result);
}
template <typename E>
void must(std::expected<void, E> result, std::string_view step) {
  if (!result) die(fmt::format("{}: {}", step, text_of(result.error())));
}

// The wall time of each step of one pass, in seconds.
struct Steps {
  double feed = 0;     // ownership, move journal, change feed, names set aside
  double prepare = 0;  // load, views and scan (prepare_views)
  double plan = 0;     // narrowing, reconcile, read-only filter, guard (plan_pass)
  double apply = 0;
  double commit = 0;
  std::size_t trash_actions = 0;  // TrashRemote actions the apply step received
  double total() const { return feed + prepare + plan + apply + commit; }
  void keep_best(const Steps& o) {
    trash_actions = o.trash_actions;
    feed = std::min(feed, o.feed);
    prepare = std::min(prepare, o.prepare);
    plan = std::min(plan, o.plan);
    apply = std::min(apply, o.apply);
    commit = std::min(commit, o.commit);
  }
};
constexpr Steps kNoSteps{1e300, 1e300, 1e300, 1e300, 1e300, 0};

// run_sync_pass's steps called one by one in its order, each timed. Every run
// here scans, so the pass's quick end is left out. A pass cancelled through
// the engine's flag ends with its apply step.
Steps timed_pass(sync::SyncEngine& engine) {
  Steps t;
  sync::PassReport report;
  auto start = Steady::now();
  auto lap = [&](double& into) {
    into = seconds_since(start);
    start = Steady::now();
  };
  must(sync::establish_ownership(engine), "ownership");
  must(sync::run_local_move_journal(engine), "journal");
  auto intake = must(sync::start_feed(engine), "feed");
  must(sync::read_change_feed(engine, intake), "feed");
  if (intake.full_snapshot) {
    must(sync::apply_full_snapshot(engine, intake), "full snapshot");
  } else {
    must(sync::load_replay_queue(engine, intake), "replay queue");
  }
  must(sync::store_read_only_ids(engine, intake), "read-only ids");
  auto received = must(sync::set_aside_unholdable_names(engine, intake, report), "names");
  lap(t.feed);
  auto views = must(sync::prepare_views(engine, received, intake.current_exclusions, report), "views");
  lap(t.prepare);
  auto plan = must(sync::plan_pass(engine, std::move(views), intake.read_only_ids, report), "plan");
  lap(t.plan);
  t.trash_actions = static_cast<std::size_t>(std::ranges::count_if(
      plan.actions, [](const sync::PlanAction& a) { return std::holds_alternative<sync::TrashRemote>(a); }));
  auto applied = sync::apply_plan(engine, std::move(plan.actions), plan.remote, report);
  lap(t.apply);
  if (!applied && engine.cancel_flag && *engine.cancel_flag) return t;
  auto failed = must(std::move(applied), "apply");
  must(sync::commit_intake(engine, intake, received.processed, plan.remote, failed), "commit");
  if (auto w = store::set_config(*engine.store, "local_retry_pending", report.errors > 0 ? "1" : "0"); !w) {
    die(w.error().text());
  }
  lap(t.commit);
  return t;
}

// The time from `start` to the service's first trash request, watched from a
// thread of its own; sets `cancel` then, when given.
class FirstTrashWatch {
 public:
  FirstTrashWatch(const drive_service::Service& service, Steady::time_point start,
                  std::shared_ptr<std::atomic<bool>> cancel)
      : thread_([this, &service, start, cancel](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (service.request_count("DELETE", kTrashRequests) > 0) {
              seconds_ = seconds_since(start);
              if (cancel) *cancel = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  // Waits for the watch to end; negative when no trash request came.
  double seconds() {
    thread_.request_stop();
    thread_.join();
    return seconds_;
  }

 private:
  std::atomic<double> seconds_{-1};
  std::jthread thread_;
};

double ms(double seconds) { return seconds * 1e3; }

// Runs `f`; answers its peak resident memory above the level before it, in MiB.
double peak_mib_above(const std::function<void()>& f) {
  ::malloc_trim(0);  // the pages earlier work freed would hide this one's own peak
  const std::uint64_t before = status_kib("VmRSS:");
  reset_peak_rss();
  f();
  return (static_cast<double>(status_kib("VmHWM:")) - static_cast<double>(before)) / 1024.0;
}

using Figures = std::vector<std::pair<const char*, double>>;

void print_figures(const Figures& figures, double find_s, int indent) {
  for (const auto& [name, v] : figures) {
    std::printf("%*s%-18s %9.1f ms  %6.2f x find\n", indent, "", name, ms(v), v / find_s);
  }
}

void print_steps(const Steps& s, double find_s) {
  print_figures({{"feed", s.feed}, {"load+views+scan", s.prepare}, {"reconcile+filters", s.plan},
                 {"apply", s.apply}, {"commit", s.commit}},
                find_s, 4);
}

struct Baseline {
  double find_s = 0;   // find -printf over the space folder
  double quiet_s = 0;  // the quiet full pass
};

Baseline quiet(const Space& space) {
  Baseline b;
  const std::string find_cmd = fmt::format("find '{}' -printf '%s %T@\\n' > /dev/null", space.root.string());
  run_shell("sync");
  run_shell(find_cmd);  // warm the metadata cache
  b.find_s = best_of(kRuns, [&] { run_shell(find_cmd); });

  auto remote = start_remote(space.port, space.layout);
  auto store = space.restore(*remote);
  b.quiet_s = best_of(kRuns, [&] {
    auto engine = make_engine(space, *remote, store);
    auto report = sync::run_sync_pass(*engine);
    if (!report || *report != sync::PassReport{}) die("the quiet pass did something");
  });

  Steps steps = kNoSteps;
  const double peak_mib = peak_mib_above([&] {
    for (int i = 0; i < kRuns; ++i) steps.keep_best(timed_pass(*make_engine(space, *remote, store)));
  });

  // The parts of prepare_views and plan_pass that can be called alone, on the same unchanged space.
  auto engine = make_engine(space, *remote, store);
  sync::PassReport report;
  auto views = must(sync::prepare_views(*engine, {}, {}, report), "views");
  const double load_s = best_of(kRuns, [&] {
    std::size_t kept = 0;
    auto read = store::for_each_entry(*store, [&](const store::Entry& e) { kept += !sync::holds_ignored_name(e.rel_path); });
    if (!read) die(read.error().text());
    if (kept == 0) die("no rows");
  });
  // The views from rows already in memory (one copy of the rows per run, made
  // beforehand), as prepare_views builds them from each row it reads.
  std::vector<store::Entry> rows;
  auto read = store::for_each_entry(*store, [&](const store::Entry& e) {
    if (!sync::holds_ignored_name(e.rel_path)) rows.push_back(e);
  });
  if (!read) die(read.error().text());
  std::vector<std::vector<store::Entry>> copies(kRuns, rows);
  const double views_s = best_of(kRuns, [&] {
    sync::BaseView base;
    sync::RemoteView remote;
    for (store::Entry& e : copies.back()) {
      remote.insert_or_assign(e.remote_id, sync::remote_record_of(e));
      sync::add_base_entry(base, std::move(e));
    }
    copies.pop_back();
    if (base.size() != views.base.size()) die("the views differ from the pass's");
  });
  const double scan_s = best_of(kRuns, [&] { must(sync::scan_local_tree(*engine, views.base), "scan"); });
  const double reconcile_s = best_of(kRuns, [&] {
    if (!sync::reconcile(views.base, views.local, views.remote).empty()) die("the quiet plan is not empty");
  });

  const Layout& l = space.layout;
  std::printf("space: %d files in %d folders (%d under Grand/), all tracked and unchanged\n", l.files(), l.folders,
              l.big_files());
  std::printf("find -printf over the folder     %9.1f ms\n", ms(b.find_s));
  std::printf("quiet full pass (run_sync_pass)  %9.1f ms  %6.2f x find (goal <= 2, aim 1.5)\n", ms(b.quiet_s),
              b.quiet_s / b.find_s);
  std::printf("  its steps, called one by one (sum %.1f ms):\n", ms(steps.total()));
  print_steps(steps, b.find_s);
  std::printf("  load+views+scan and reconcile+filters apart, each timed alone (in the pass the walk of the\n"
              "  scan runs on a thread of its own during the load and the views; filters: the difference):\n");
  print_figures({{"load", load_s}, {"views", views_s}, {"scan", scan_s}, {"reconcile", reconcile_s},
                 {"filters", steps.plan - reconcile_s}},
                b.find_s, 4);
  std::printf("  reconcile of %zu tracked entries %.1f ms (goal < 40 ms)\n", views.base.size(), ms(reconcile_s));
  std::printf("  peak resident %.1f MiB above the level before the passes (goal < 150 MiB); %.1f MiB in all,\n"
              "  which also counts the local drive service running in this process (no goal)\n",
              peak_mib, status_kib("VmHWM:") / 1024.0);
  return b;
}

void delete_files_under_grand(const Space& space) {
  for (int d = 0; d < space.layout.big_folders; ++d) {
    for (int f = 0; f < kFilesPerFolder; ++f) fs::remove(space.root / space.layout.file(d, f));
  }
}

// A local deletion under "Grand/" stopped by the guard, confirmed as the
// confirmation command does, then passed again: the confirmed pass is timed.
// The deletion of every file is cancelled at its first trash request (the
// rest would take one request a file); the number it would send is the number
// of trash actions it planned.
void local_deletion(const Space& space, const Baseline& b, bool whole_tree) {
  double first_trash = 1e300;
  std::size_t trash_requests = 0;
  Steps steps = kNoSteps;
  for (int i = 0; i < kRuns; ++i) {
    auto remote = start_remote(space.port, space.layout);
    auto store = space.restore(*remote);
    if (whole_tree) {
      fs::remove_all(space.root / "Grand");
    } else {
      delete_files_under_grand(space);
    }
    auto stopped = sync::run_sync_pass(*make_engine(space, *remote, store));
    if (stopped || stopped.error().text().find(kGuardText) == std::string::npos) die("the guard did not stop the deletion");
    auto pending = store::get_config(*store, "pending_deletion_plan");
    if (!pending || !*pending) die("no deletion list to confirm");
    if (auto w = store::set_config(*store, "confirmed_deletion_plan", **pending); !w) die(w.error().text());

    auto engine = make_engine(space, *remote, store);
    if (!whole_tree) engine->cancel_flag = std::make_shared<std::atomic<bool>>(false);
    FirstTrashWatch watch(*remote->service, Steady::now(), engine->cancel_flag);
    const Steps s = timed_pass(*engine);
    steps.keep_best(s);
    const double at = watch.seconds();
    if (at < 0) die("no trash request");
    first_trash = std::min(first_trash, at);
    trash_requests = whole_tree ? remote->service->request_count("DELETE", kTrashRequests) : s.trash_actions;
    if (whole_tree) fs::create_directories(space.root / "Grand");
    space.write_folders(0, space.layout.big_folders);
  }
  std::printf("%s (%d files): first trash request after %.1f ms = %.2f x the quiet pass (goal <= 1.5), %.2f x find; "
              "%zu trash requests%s from %zu trash actions planned\n",
              whole_tree ? "local deletion of Grand/" : "local deletion of every file under Grand/",
              space.layout.big_files(), ms(first_trash), first_trash / b.quiet_s, first_trash / b.find_s,
              trash_requests, whole_tree ? " (goal 1)" : "", steps.trash_actions);
  if (!whole_tree) std::printf("  (cancelled at the first trash request: apply is the time to it)\n");
  print_steps(steps, b.find_s);
}

// Bytes this process has read through read() and its kin (/proc/self/io rchar).
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  die("no rchar in /proc/self/io");
}

// The best of kRuns full passes that must do nothing, and the bytes the last one read.
std::pair<double, std::uint64_t> quiet_full_pass(const Space& space, const Remote& remote,
                                                 const std::shared_ptr<store::Store>& store) {
  std::uint64_t read = 0;
  const double s = best_of(kRuns, [&] {
    auto engine = make_engine(space, remote, store);
    const std::uint64_t before = bytes_read();
    auto report = sync::run_sync_pass(*engine);
    read = bytes_read() - before;
    if (!report || *report != sync::PassReport{}) die("the quiet pass did something");
  });
  return {s, read};
}

constexpr int kHeldFiles = 16;
constexpr std::size_t kHeldFileSize = std::size_t{64} << 20;  // 16 x 64 MiB = 1 GiB

// "Archive", excluded, its copy here as its rows recorded it: 1 GiB of files
// and "Archive/sub" holding one small file, all of it known to the service.
// Answers the id of "Archive/sub".
std::string add_held_copy(const Space& space, Remote& remote, store::Store& store) {
  auto& service = *remote.service;
  const auto archive = service.create_folder({}, std::nullopt, "Archive");
  if (!archive) die(archive.error());
  const auto sub = service.create_folder({}, archive->id, "sub");
  if (!sub) die(sub.error());
  const auto small = service.create_file({}, sub->id, "s.txt", "petit");
  if (!small) die(small.error());
  const std::string block(kHeldFileSize, 'a');
  const std::string petit = "petit";
  const std::string hash = sha256_hex(block);
  std::vector<store::Entry> rows{folder_row(*archive, "Archive"), folder_row(*sub, "Archive/sub")};
  fs::create_directories(space.root / "Archive/sub");
  for (int i = 0; i <= kHeldFiles; ++i) {
    const bool big = i < kHeldFiles;
    const std::string rel = big ? fmt::format("Archive/grand-{:02}.bin", i) : "Archive/sub/s.txt";
    const std::string& content = big ? block : petit;
    std::ofstream(space.root / rel, std::ios::binary) << content;
    const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    if (::utimensat(AT_FDCWD, (space.root / rel).c_str(), times, 0) != 0) die("utimensat " + rel);
    store::Entry e;
    e.remote_id = big ? fmt::format("0000a5c1-0000-4000-8000-{:012x}", i) : small->id;
    e.item_type = "file";
    e.parent_remote_id = big ? archive->id : sub->id;
    e.name = fs::path(rel).filename();
    e.rel_path = rel;
    e.size_bytes = static_cast<std::int64_t>(content.size());
    e.remote_updated_at = big ? "2026-01-01T00:00:00.000000+00:00" : small->updated_at;
    e.remote_hash = big ? hash : sha256_hex(content);
    e.local_mtime_ns = kFileTime * 1'000'000'000;
    e.local_size = e.size_bytes;
    e.local_hash = e.remote_hash;
    rows.push_back(std::move(e));
  }
  for (const store::Entry& e : rows) {
    if (auto w = store::upsert_entry(store, e); !w) die(w.error().text());
  }
  if (auto w = store::set_config(store, "selective_sync_excluded", fmt::format(R"(["{}"])", archive->id)); !w) {
    die(w.error().text());
  }
  if (auto w = store::set_config(store, "sync_anchor", current_anchor(*remote.client)); !w) die(w.error().text());
  return sub->id;
}

void held_copy(const fs::path& work, const Layout& layout) {
  const Space space = seed(work, layout);
  auto remote = start_remote(space.port, space.layout);
  auto store = space.restore(*remote);
  const auto [without_s, without_read] = quiet_full_pass(space, *remote, store);

  const std::string sub = add_held_copy(space, *remote, *store);
  auto first = sync::run_sync_pass(*make_engine(space, *remote, store));  // sets the copy's rows aside
  if (!first) die("first pass with the copy: " + first.error().text());
  const auto [with_s, with_read] = quiet_full_pass(space, *remote, store);
  std::printf("full pass with a held copy of %d MiB: %.1f ms = %.2f x the same pass without it (%.1f ms); "
              "read %.1f MiB against %.1f MiB without it\n",
              static_cast<int>((kHeldFileSize >> 20) * kHeldFiles), ms(with_s), with_s / without_s, ms(without_s),
              static_cast<double>(with_read) / (1 << 20), static_cast<double>(without_read) / (1 << 20));

  // Something new in "Archive/sub" here while the service moves it out: its
  // copy is no longer as recorded, so the item waits, held, for the inclusion.
  std::ofstream(space.root / "Archive/sub/nouveau.txt") << "écrit ici";
  if (auto moved = remote->service->move({}, sub, std::nullopt); !moved) die(moved.error());
  if (auto r = sync::run_sync_pass(*make_engine(space, *remote, store)); !r) die("held pass: " + r.error().text());
  auto queued = store::load_pending_remote(*store);
  if (!queued) die(queued.error().text());
  if (queued->empty()) die("nothing left unplaced: the item is not held");
  bool scanned = false;
  const double timer_s = best_of(kRuns, [&] {
    auto engine = make_engine(space, *remote, store);
    engine->full_scan = false;  // the 30 s timer's pass
    engine->progress = [&](const sync::SyncProgress&) { scanned = true; };
    auto report = sync::run_sync_pass(*engine);
    if (!report || *report != sync::PassReport{}) die("the timer's pass did something");
  });
  const auto [full_s, full_read] = quiet_full_pass(space, *remote, store);
  std::printf("the 30 s timer's pass with %zu item(s) held until the inclusion: quick end %s, %.1f ms = %.3f x a "
              "full pass (%.1f ms, %.1f MiB read)\n",
              queued->size(), scanned ? "NOT taken (it scanned)" : "taken", ms(timer_s), timer_s / full_s, ms(full_s),
              static_cast<double>(full_read) / (1 << 20));

  // Large local-only files made in the copy while it is excluded: no row, nothing sent.
  const std::string block(kHeldFileSize, 'b');
  for (int i = 0; i < kHeldFiles; ++i) {
    const fs::path file = space.root / fmt::format("Archive/fait-ici-{:02}.bin", i);
    std::ofstream(file, std::ios::binary) << block;
    const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) die("utimensat " + file.string());
  }
  run_shell("sync");
  const std::uint64_t before = bytes_read();
  if (auto r = sync::run_sync_pass(*make_engine(space, *remote, store)); !r || *r != sync::PassReport{}) {
    die("the first pass beside the files made in the copy did something");
  }
  const std::uint64_t first_read = bytes_read() - before;
  const auto [made_s, made_read] = quiet_full_pass(space, *remote, store);
  std::printf("%d MiB made in the held copy while excluded: the first full pass read %.1f MiB, each next one %.1f MiB "
              "(%.1f ms = %.2f x the same pass before they were made; %.1f MiB read then)\n",
              static_cast<int>((kHeldFileSize >> 20) * kHeldFiles), static_cast<double>(first_read) / (1 << 20),
              static_cast<double>(made_read) / (1 << 20), ms(made_s), made_s / full_s,
              static_cast<double>(full_read) / (1 << 20));

  // The copy deleted here: every full pass looks for where it went, by the
  // identity its folder had, among the folders the walk read.
  fs::remove_all(space.root / "Archive");
  if (auto r = sync::run_sync_pass(*make_engine(space, *remote, store)); !r) {
    die("the pass after the copy was deleted: " + r.error().text());
  }
  const auto [gone_s, gone_read] = quiet_full_pass(space, *remote, store);
  std::printf("the held copy deleted here: each full pass %.1f ms = %.2f x the same pass with it in place (%.1f ms)\n",
              ms(gone_s), gone_s / made_s, ms(made_s));
  fs::remove_all(work);
}

// narrow_held over `folders` tracked folders of one file each, all moved here
// into the new folder "Neuf", beside the held copy "Archive" holding
// only what its rows recorded and, with `made_in_copy`, one file no row
// records: the best of kRuns, in seconds.
double narrow_moved_folders(int folders, bool made_in_copy) {
  sync::BaseView base;
  sync::LocalView local{{"Archive", {std::nullopt, 0, kFileTime, true}}, {"Neuf", {std::nullopt, 0, kFileTime, true}}};
  sync::RemoteView remote;
  for (int d = 0; d < folders; ++d) {
    const std::string folder = fmt::format("dossier-{:04}", d);
    const std::string file = folder + "/fichier.txt";
    const std::string hash = sha256_hex(file);
    sync::BaseEntry f;
    f.remote_id = "d" + folder;
    f.rel_path = folder;
    f.is_folder = true;
    sync::BaseEntry e;
    e.remote_id = "f" + folder;
    e.rel_path = file;
    e.local_size = 100;
    e.local_mtime_ns = kFileTime;
    e.local_hash = hash;
    sync::RemoteItem folder_item;
    folder_item.is_dir = true;
    folder_item.rel_path = folder;
    folder_item.name = folder;
    sync::RemoteItem file_item;
    file_item.rel_path = file;
    file_item.name = "fichier.txt";
    remote.emplace(f.remote_id, folder_item);
    remote.emplace(e.remote_id, file_item);
    base.emplace(folder, std::move(f));
    base.emplace(file, std::move(e));
    local.emplace("Neuf/" + folder, sync::LocalEntry{std::nullopt, 0, kFileTime, true});
    local.emplace("Neuf/" + file, sync::LocalEntry{hash, 100, kFileTime, false});
  }
  if (made_in_copy) local.emplace("Archive/nouveau.bin", sync::LocalEntry{std::nullopt, 7, kFileTime, false});
  // The copy's own folder and file, as their rows set aside recorded them.
  local.emplace("Archive/a.txt", sync::LocalEntry{std::nullopt, 5, kFileTime, false});
  sync::HeldPlaces held;
  held.add("Archive", sync::HeldReason::ExcludedHere);
  sync::BaseEntry archive;
  archive.remote_id = "archive";
  archive.rel_path = "Archive";
  archive.is_folder = true;
  sync::BaseEntry own;
  own.remote_id = "own";
  own.rel_path = "Archive/a.txt";
  own.local_size = 5;
  own.local_mtime_ns = kFileTime;
  held.set_aside = {{"Archive", archive}, {"Archive/a.txt", own}};
  return best_of(kRuns, [&] {
    const sync::NarrowedPass n = sync::narrow_held(held, base, local, remote);
    if (n.views.base.size() != base.size()) die("a folder moved into the new folder was held");
  });
}

void narrow_beside_a_held_copy() {
  for (const int folders : {4'000, 8'000}) {
    const double with_s = narrow_moved_folders(folders, true);
    const double without_s = narrow_moved_folders(folders, false);
    std::printf("narrow_held, %d tracked folders moved here into a new folder beside a held copy holding one new "
                "file: %.1f ms = %.2f x the same with nothing new in the copy (%.1f ms)\n",
                folders, ms(with_s), with_s / without_s, ms(without_s));
  }
}

void remote_rename(const Space& space, const Baseline& b) {
  Steps steps = kNoSteps;
  double total = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto remote = start_remote(space.port, space.layout);
    auto store = space.restore(*remote);
    if (auto r = remote->service->rename({}, remote->grand().id, "Grand-renommé"); !r) die(r.error());
    Steps s = timed_pass(*make_engine(space, *remote, store));
    if (!fs::is_directory(space.root / "Grand-renommé")) die("the pass did not follow the rename");
    fs::rename(space.root / "Grand-renommé", space.root / "Grand");
    total = std::min(total, s.total());
    steps.keep_best(s);
  }
  std::printf("remote rename of Grand/ (%d files): pass %.1f ms = %.2f x the quiet pass (goal <= 2), %.2f x find\n",
              space.layout.big_files(), ms(total), total / b.quiet_s, total / b.find_s);
  print_steps(steps, b.find_s);
}

// `count` new remote files of 1 KiB in "Nouveaux/": the pass that downloads
// them, against one curl process fetching the same files over one connection.
void downloads(const Space& space, const Baseline& b, const fs::path& work) {
  const int count = space.layout.files() / 10;
  double pass_s = 1e300, curl_s = 1e300, throttle_s = 0;
  Steps steps = kNoSteps;
  for (int i = 0; i < kRuns; ++i) {
    auto remote = start_remote(space.port, space.layout);
    auto store = space.restore(*remote);
    auto folder = remote->service->create_folder({}, std::nullopt, "Nouveaux");
    if (!folder) die(folder.error());
    const fs::path config = work / "curl.conf";
    {
      std::ofstream out(config);
      auto tokens = remote->service->issue_tokens();
      if (!tokens) die(tokens.error());
      out << "header = \"Authorization: Bearer " << tokens->access_token << "\"\nsilent\nfail\n";
      fs::create_directories(work / "curl");
      for (int n = 0; n < count; ++n) {
        std::string content = fmt::format("{:08}", n);
        content.resize(kNewFileSize, 'x');
        auto file = remote->service->create_file({}, folder->id, fmt::format("nouveau-{:05}.bin", n), content);
        if (!file) die(file.error());
        out << "url = \"" << remote->service->base_url() << "/api/v1/drive/files/" << file->id << "/stream/\"\n"
            << "output = \"" << (work / "curl" / file->id).string() << "\"\n";
      }
    }
    curl_s = std::min(curl_s, run({"curl", "-K", config.string()}));
    fs::remove_all(work / "curl");
    const auto start = Steady::now();
    Steps s = timed_pass(*make_engine(space, *remote, store));
    throttle_s = std::chrono::duration<double>(remote->throttle_until->load() - start).count();
    if (fs::is_empty(space.root / "Nouveaux")) die("nothing was downloaded");
    fs::remove_all(space.root / "Nouveaux");
    pass_s = std::min(pass_s, s.total());
    steps.keep_best(s);
  }
  std::printf("%d new remote files of 1 KiB: pass %.1f ms = %.3f ms a file; curl %.1f ms = %.3f ms a file; "
              "ratio %.2f; the quiet pass alone %.2f x find\n",
              count, ms(pass_s), ms(pass_s) / count, ms(curl_s), ms(curl_s) / count, pass_s / curl_s,
              b.quiet_s / b.find_s);
  std::printf("  the throttle's floor, its waits skipped here: the last request could not go before %.0f s\n",
              throttle_s);
  print_steps(steps, b.find_s);
}

// An empty space folder under `work`, with the place of its store.
Space empty_space(const fs::path& work) {
  fs::remove_all(work);
  Space space{work / "space", work / "space.db", {}, {}, 0, {}};
  fs::create_directories(space.root);
  return space;
}

// `count` new folders on the service, "d0000", "d0001"... (padded on the left
// with 'd' to `name_bytes`), each in the one before when `nested`, else all at
// the top. Answers the last one's id.
std::string add_folders(Remote& remote, int count, bool nested, std::size_t name_bytes) {
  std::optional<std::string> parent = std::nullopt;
  for (int d = 0; d < count; ++d) {
    auto made = remote.service->create_folder({}, nested ? parent : std::nullopt,
                                              fmt::format("{:d>{}}", fmt::format("{:04}", d), name_bytes));
    if (!made) die("create_folder: " + made.error());
    parent = made->id;
  }
  return *parent;
}

// One pass bringing `count` new folders from the service into an empty space,
// each in the one before when `nested`, else all at the top; one small file
// lies in the last folder. Answers the pass's wall time in seconds.
double bring_folders(const fs::path& work, int count, bool nested) {
  const Space space = empty_space(work);
  auto remote = start_remote(0, Layout{});
  const std::string parent = add_folders(*remote, count, nested, 5);
  if (auto file = remote->service->create_file({}, parent, "fond.txt", std::string(kNewFileSize, 'x')); !file) {
    die(file.error());
  }
  auto store = space.open();
  const auto start = Steady::now();
  auto report = sync::run_sync_pass(*make_engine(space, *remote, store));
  const double s = seconds_since(start);
  if (!report) die("deep pass: " + report.error().text());
  if (report->errors != 0 || report->downloaded != 1) die("the deep pass did not bring everything down");
  return s;
}

void deep_trees(const fs::path& work) {
  for (const int count : {1'000, 3'000}) {
    const double flat = bring_folders(work / "deep", count, false);
    const double nested = bring_folders(work / "deep", count, true);
    std::printf("%d folders from the service, one file in the last: nested %.1f ms, side by side %.1f ms, "
                "ratio %.2f (goal <= 2)\n",
                count, ms(nested), ms(flat), nested / flat);
  }
  fs::remove_all(work / "deep");
}

double bound_multiples(double mib) { return mib / static_cast<double>(sync::kMaxFeedBytes >> 20); }

// Passes into an empty space whose service holds nested folders of 200-byte
// names: 4,000 of them (1.2 MiB of feed, 1.6 GB of paths), past the paths'
// bound, then 2,300, just under it, brought down and then passed again
// unchanged: how each pass ends, and its peak.
void deep_chains(const fs::path& work) {
  for (const auto& [depth, passes] : {std::pair{4'000, 1}, std::pair{2'300, 2}}) {
    const Space space = empty_space(work);
    auto remote = start_remote(0, Layout{});
    add_folders(*remote, depth, true, 200);
    auto store = space.open();
    for (int pass = 1; pass <= passes; ++pass) {
      std::string outcome = "completed";
      const auto start = Steady::now();
      const double peak = peak_mib_above([&] {
        auto report = sync::run_sync_pass(*make_engine(space, *remote, store));
        if (!report) outcome = report.error().text();
      });
      std::printf("chain of %d folders of 200-byte names, pass %d: %s after %.1f s; peak %.0f MiB above the start "
                  "= %.2f x the feed's byte bound\n",
                  depth, pass, outcome.c_str(), seconds_since(start), peak, bound_multiples(peak));
      std::fflush(stdout);
    }
  }
  fs::remove_all(work);
}

// A page of 63 new files whose folder never arrives, each with 64,000 bytes of
// texts (a 4 MiB reply), followed by another page unless it is the last.
std::string orphan_page(int pass, int page, bool last) {
  std::string items;
  for (int i = 0; i < 63; ++i) {
    const api::SyncItem item{.id = fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", pass, page, i),
                             .type = api::ItemType::File,
                             .name = fmt::format("f{}.txt", i),
                             .mime_type = std::string(64'000, 'm'),
                             .size_bytes = 1,
                             .parent_id = "ffffffff-ffff-4fff-8fff-ffffffffffff",
                             .created_at = "2026-01-01T00:00:00.000000+00:00",
                             .updated_at = "2026-01-01T00:00:00.000000+00:00",
                             .role = "owner"};
    items += (i == 0 ? "" : ",") + item.serialize();
  }
  return fmt::format(R"({{"protocol":2,"full_snapshot":false,"items":[{}],"next_cursor":{},"sync_anchor":"A"}})",
                     items, last ? "null" : fmt::format(R"("c{}")", page));
}

// Passes against a server whose every pass (whole listings included) brings
// 120 such pages of new files (463 MiB): each pass's peak and the queue it leaves.
void hostile_queue(const fs::path& work) {
  constexpr int kPasses = 4;
  constexpr int kPages = 120;
  const Space space = empty_space(work);
  auto remote = start_remote(0, Layout{});
  auto store = space.open();
  for (int pass = 0; pass < kPasses; ++pass) {
    auto fault = drive_service::Fault::status_reply("GET", "/api/v1/drive/sync/", 200, {}, kPages);
    fault.next_body = [pass, page = 0]() mutable {
      ++page;
      return orphan_page(pass, page, page == kPages);
    };
    remote->service->inject(std::move(fault));
    std::string outcome = "completed";
    const double peak = peak_mib_above([&] {
      auto report = sync::run_sync_pass(*make_engine(space, *remote, store));
      if (!report) outcome = report.error().text();
    });
    remote->service->clear_faults();
    auto queue = store->with_connection([](store::Connection& conn) -> store::StoreResult<std::pair<std::int64_t, std::int64_t>> {
      auto stmt = store::Statement::prepare(conn, "SELECT count(*), coalesce(sum(length(item_json)), 0) FROM pending_remote");
      if (!stmt) return std::unexpected(stmt.error());
      if (auto s = stmt->step_one_row(); !s) return std::unexpected(s.error());
      return std::pair{stmt->i64(0).value(), stmt->i64(1).value()};
    });
    if (!queue) die(queue.error().text());
    std::printf("hostile queue, pass %d: %s; peak %.0f MiB above the start = %.2f x the feed's byte bound; "
                "queue left: %lld rows, %.0f MiB\n",
                pass + 1, outcome.c_str(), peak, bound_multiples(peak), static_cast<long long>(queue->first),
                static_cast<double>(queue->second) / (1 << 20));
    std::fflush(stdout);
  }
  fs::remove_all(work);
}

// The CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  struct timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct FailingDownloads {
  double per_download_s;  // between the first download and the last one's start
  double after_s;         // from the last download's start to the pass's end (the clearing included)
  std::size_t left;       // partials in the folder after the pass
};

// One pass into an empty space whose service holds kFailingDownloads new
// files of 1 KiB and refuses every download, with `stale` empty partials of
// other items in the partials folder (as refused downloads leave them).
FailingDownloads failing_downloads(const fs::path& work, int stale) {
  constexpr int kFailingDownloads = 200;
  const Space space = empty_space(work);
  auto remote = start_remote(0, Layout{});
  auto folder = remote->service->create_folder({}, std::nullopt, "Nouveaux");
  if (!folder) die(folder.error());
  for (int n = 0; n < kFailingDownloads; ++n) {
    auto file = remote->service->create_file({}, folder->id, fmt::format("nouveau-{:05}.bin", n),
                                             std::string(kNewFileSize, 'x'));
    if (!file) die(file.error());
  }
  const fs::path partials = space.root / sync::kPartialDir;
  fs::create_directories(partials);
  for (int n = 0; n < stale; ++n) {
    std::ofstream(partials / fmt::format("{:064x}.{:016x}.part", n, n));
  }
  remote->service->inject(
      drive_service::Fault::status_reply("GET", "/api/v1/drive/files/*/stream/", 500, {}, 1'000'000));
  auto engine = make_engine(space, *remote, space.open());
  std::vector<double> starts;
  engine->progress = [&](const sync::SyncProgress& p) {
    if (p.phase == "apply" && p.current && p.current->ends_with(".bin")) starts.push_back(thread_cpu_seconds());
  };
  auto report = sync::run_sync_pass(*engine);
  const double end = thread_cpu_seconds();
  if (!report) die("failing downloads: " + report.error().text());
  if (starts.size() != kFailingDownloads || report->downloaded != 0) die("not every download was tried and refused");
  const auto left = static_cast<std::size_t>(std::distance(fs::directory_iterator(partials), fs::directory_iterator()));
  fs::remove_all(work);
  return {(starts.back() - starts.front()) / (kFailingDownloads - 1), end - starts.back(), left};
}

void stale_partials(const fs::path& work) {
  constexpr int kStale = 100'000;
  FailingDownloads none{1e300, 1e300, 0}, many{1e300, 1e300, 0};
  for (int i = 0; i < 3; ++i) {
    const FailingDownloads n = failing_downloads(work, 0), m = failing_downloads(work, kStale);
    none = {std::min(none.per_download_s, n.per_download_s), std::min(none.after_s, n.after_s), n.left};
    many = {std::min(many.per_download_s, m.per_download_s), std::min(many.after_s, m.after_s), m.left};
  }
  std::printf("refused downloads: CPU per download %.3f ms with %d partials of other items, %.3f ms with none: "
              "ratio %.2f; the pass after its last download %.1f ms, %.1f ms with none; partials left %zu, %zu "
              "with none\n",
              ms(many.per_download_s), kStale, ms(none.per_download_s), many.per_download_s / none.per_download_s,
              ms(many.after_s), ms(none.after_s), many.left, none.left);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 100'000;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vorlix-pass-bench";
  std::set<std::string> scenarios(argv + std::min(argc, 3), argv + argc);
  auto wanted = [&](const char* name) { return scenarios.empty() || scenarios.contains(name); };
  Layout layout;
  layout.folders = std::max(1, files / kFilesPerFolder);
  layout.big_folders = layout.folders * 6 / 10;

  set_log_sinks({});  // the engine's own lines would mix with the figures
  fs::remove_all(work);
  // The hostile scenarios stand alone: the seeded space and its quiet pass serve the others.
  if (std::ranges::any_of(std::initializer_list<const char*>{"quiet", "drop-tree", "drop-files", "rename", "download"},
                          wanted)) {
    const Space space = seed(work, layout);
    const Baseline b = quiet(space);
    if (wanted("drop-tree")) local_deletion(space, b, true);
    if (wanted("drop-files")) local_deletion(space, b, false);
    if (wanted("rename")) remote_rename(space, b);
    if (wanted("download")) downloads(space, b, work);
  }
  if (wanted("deep")) deep_trees(work);
  if (wanted("partials")) stale_partials(work / "partials");
  if (scenarios.contains("chain")) deep_chains(work / "chain");
  if (scenarios.contains("queue")) hostile_queue(work / "queue");
  if (scenarios.contains("held")) {
    held_copy(work / "held", layout);
    narrow_beside_a_held_copy();
  }
  fs::remove_all(work);
  return 0;
}
