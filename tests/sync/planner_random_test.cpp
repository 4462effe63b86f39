// Seeded randomized planner test: a random base tree is perturbed into a local
// and a remote tree; rounds of reconcile + an in-memory apply must end with
// both sides equal, within 200 rounds, without losing content that one side
// changed.
//
// Each round sees the service as a pass does: the tracked rows brought up to
// date by the change feed (what the service changed since the last commit,
// its own writes included) and the replay queue. The apply step runs bucket by
// bucket as the engine's does; an action the service refuses fails as there,
// and the ids of the actions that did not reach the service (and of live items
// whose row another took) are queued for replay, the other items of the feed
// being consumed. A change consumed without its row following is never seen
// again, and the sides stay apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlix/sync/collisions.h"
#include "vorlix/sync/reconciler.h"

namespace vorlix::sync {
namespace {

// A randomized check of `reconcile` against a `World` that holds the service's items (by id), the
// local folder (by path) and the tracked rows, all kept as plain maps. `Generator` builds a base
// world where all three agree, then edits the local and service sides apart; each service edit
// records its id in the feed. Each round builds the base, local and remote views from the world
// and takes the feed before applying, so the service writes that `Applier` makes during the apply
// step land in a fresh feed for the next round. `Applier` changes the world's maps in place and
// collects the ids to replay, which `commit_feed` queues again. After every round, each changed
// content must still exist locally, on the service or in quarantine; at the end, the local tree
// must equal the service tree.
struct RNode {
  std::string name;
  // Id of the parent folder on the service; nullopt for an item at the top level.
  std::optional<std::string> parent;
  bool is_dir = false;
  std::string content;
  // Bumped on each service-side change. Shown as "u<version>" in `updated_at`, so `upload_edit`
  // can compare it with the plan's expected value.
  int version = 1;
  // A trashed item keeps its entry, but `remote_path` gives nothing for it or for any item below
  // it.
  bool trashed = false;
};

// One local file or folder, keyed by relative path in `World::local`; `mtime` comes from the
// world's clock.
struct LNode {
  bool is_dir = false;
  std::string content;
  std::int64_t mtime = 0;
};

// One entries row.
struct Row {
  std::string id;
  bool is_dir = false;
  std::optional<std::string> parent;
  std::string name;
  // Local relative path; `upsert` refuses to give a second id the same path.
  std::string path;
  std::string updated_at;
  // Hash of the service content when the row was recorded, set beside `local_hash`.
  // `changed_contents` compares each with its own side.
  std::optional<std::string> remote_hash;
  // Size and time the local file had when recorded; `local_view` omits the hash when both still
  // match.
  std::optional<std::int64_t> local_mtime;
  std::optional<std::int64_t> local_size;
  std::optional<std::string> local_hash;
};

// Each content token is unique (see `new_content`), so equal hashes mean the same content.
std::string hash_of(const std::string& content) { return "h:" + content; }
// Counts separators: "a" has depth 0 and "a/b/c" has depth 2.
std::size_t depth(const std::string& p) { return static_cast<std::size_t>(std::ranges::count(p, '/')); }
// Returns "" for a top-level path; "a/b/c" gives "a/b".
std::string parent_of(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? "" : p.substr(0, s);
}
// For a top-level path, rfind gives npos and npos + 1 wraps to 0, so the whole string is returned.
std::string name_of(const std::string& p) { return p.substr(p.rfind('/') + 1); }
// The separator check keeps "ab" from counting as under "a". A path counts as under itself.
bool under(const std::string& p, const std::string& root) {
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}
// Assumes `p` lies under `from`: "a/x" rebased from "a" to "b" gives "b/x".
std::string rebase(const std::string& p, const std::string& from, const std::string& to) {
  return to + p.substr(from.size());
}

class World {
 public:
  std::map<std::string, RNode> remote;
  std::map<std::string, LNode> local;
  std::map<std::string, Row> rows;  // by id
  // Contents of files removed locally; `surviving_contents` counts them, so quarantining never
  // loses a change.
  std::vector<std::string> quarantine;
  // The change feed since the last commit, and the replay queue.
  std::set<std::string> changed;
  std::set<std::string> replay;
  // Ids whose row another item's took during the current apply step.
  std::set<std::string> displaced;
  // Advanced on every local write, so each write gets a distinct mtime.
  std::int64_t clock = 1000;
  int next_id = 0;
  int next_content = 0;
  int next_copy = 0;

  // Zero padding keeps the map's lexical order equal to creation order for the first ten thousand
  // ids.
  std::string new_id() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "id%04d", next_id++);
    return buf;
  }
  std::string new_content() { return "c" + std::to_string(next_content++); }

  // ---- views ---------------------------------------------------------------
  // An item's name and parent, or nothing when it is unknown or gone.
  using Link = std::optional<std::pair<std::string, std::optional<std::string>>>;
  // The path of `id` by following `link_of` up to the top; nothing when a link is missing.
  template <typename LinkOf>
  static std::optional<std::string> path_by_links(const std::string& id, LinkOf link_of) {
    // Builds the path from the leaf upward by prepending names. For example, "f" whose parent is
    // the top-level "d" gives "d/f". The guard gives up after 1000 links, so a parent cycle yields
    // nothing instead of looping.
    std::string path;
    std::optional<std::string> cur = id;
    for (int guard = 0; cur; ++guard) {
      const Link link = link_of(*cur);
      if (!link || guard > 1000) return std::nullopt;
      path = path.empty() ? link->first : link->first + "/" + path;
      cur = link->second;
    }
    return path;
  }
  // Gives nothing when the item, or any folder above it, is missing or trashed.
  std::optional<std::string> remote_path(const std::string& id) const {
    return path_by_links(id, [&](const std::string& at) -> Link {
      auto it = remote.find(at);
      if (it == remote.end() || it->second.trashed) return std::nullopt;
      return std::pair(it->second.name, it->second.parent);
    });
  }
  // The service as a pass knows it: each row as recorded, replaced by the
  // service's item for the ids of the feed and of the replay queue.
  RemoteView remote_view() const {
    // Rows alone give the recorded picture: no size, no path yet, never deleted.
    RemoteView v;
    for (const auto& [id, r] : rows) {
      v[id] = RemoteItem{std::nullopt, r.is_dir, std::nullopt, r.name, r.parent, r.updated_at, r.remote_hash, false};
    }
    // Feed ids first, then replay ids; an id in both gets the same service data twice.
    for (const auto* ids : {&changed, &replay}) {
      for (const auto& id : *ids) {
        const auto it = remote.find(id);
        // An id the service does not hold keeps the row's recorded version.
        if (it == remote.end()) continue;
        const RNode& n = it->second;
        // Size and hash only for files. The version becomes `updated_at`, and the trashed flag
        // becomes `deleted`.
        v[id] = RemoteItem{n.is_dir ? std::nullopt : std::optional<std::uint64_t>(n.content.size()),
                           n.is_dir,
                           std::nullopt,
                           n.name,
                           n.parent,
                           "u" + std::to_string(n.version),
                           n.is_dir ? std::nullopt : std::optional<std::string>(hash_of(n.content)),
                           n.trashed};
      }
    }
    // Paths are computed only after all overrides, so each path follows the mixed view. An item
    // whose parent chain breaks or hits a deleted item keeps no `rel_path`, which `commit_feed`
    // treats as unplaced.
    for (auto& [id, item] : v) {
      if (!item.deleted) item.rel_path = view_path(v, id);
    }
    return v;
  }
  static std::optional<std::string> view_path(const RemoteView& v, const std::string& id) {
    return path_by_links(id, [&](const std::string& at) -> Link {
      auto it = v.find(at);
      if (it == v.end() || it->second.deleted) return std::nullopt;
      return std::pair(it->second.name, it->second.parent_id);
    });
  }
  // The ids this pass takes in: the feed and the replay queue, both emptied.
  std::set<std::string> take_feed() {
    // After the move, `changed` is valid but unspecified, so it is cleared explicitly. `merge` may
    // leave duplicate keys behind in `replay`, so that is cleared too.
    std::set<std::string> items = std::move(changed);
    items.merge(replay);
    changed.clear();
    replay.clear();
    return items;
  }
  // The commit at the end of a pass: an item whose action did not reach the
  // service, or that could not be placed although live, is queued again.
  void commit_feed(const std::set<std::string>& items, const RemoteView& view, const std::set<std::string>& failed) {
    // Feed ids not queued again are consumed. Writes the service made during the apply step went
    // into the fresh `changed` set, so they are seen next round anyway.
    for (const auto& id : items) {
      const auto placed = view.find(id);
      // Live in the snapshot but without a path, for instance under a deleted folder. Ids absent
      // from the view are never queued again.
      const bool unplaced = placed != view.end() && !placed->second.deleted && !placed->second.rel_path;
      if (failed.contains(id) || unplaced) replay.insert(id);
    }
  }
  // Linear scan in id order; returns the first row whose path matches, or null.
  const Row* row_at(const std::string& path) const {
    for (const auto& [id, r] : rows) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }
  // Only id and path are filled in; these are what `find_name_collisions` receives.
  std::vector<store::Entry> entries() const {
    std::vector<store::Entry> out;
    for (const auto& [id, r] : rows) {
      store::Entry e;
      e.remote_id = id;
      e.rel_path = r.path;
      out.push_back(e);
    }
    return out;
  }
  // Keyed by local path, from the rows alone.
  BaseView base_view() const {
    BaseView b;
    for (const auto& [id, r] : rows) {
      b[r.path] = BaseEntry{r.local_mtime, r.local_size, id, r.path, r.updated_at, r.remote_hash, r.local_hash, r.is_dir};
    }
    return b;
  }
  // What the scan gives: unchanged files (size and time as tracked) carry no hash.
  LocalView local_view() const {
    LocalView v;
    for (const auto& [p, n] : local) {
      if (n.is_dir) {
        v[p] = LocalEntry{std::nullopt, 0, n.mtime, true};
        continue;
      }
      const Row* r = row_at(p);
      const bool same = r && r->local_size == static_cast<std::int64_t>(n.content.size()) && r->local_mtime == n.mtime;
      v[p] = LocalEntry{same ? std::nullopt : std::optional<std::string>(hash_of(n.content)), n.content.size(), n.mtime,
                        false};
    }
    return v;
  }

  // ---- local folder --------------------------------------------------------
  std::map<std::string, LNode> take_local(const std::string& p) {
    std::map<std::string, LNode> out;
    for (auto it = local.begin(); it != local.end();) {
      if (under(it->first, p)) {
        out.insert(*it);
        it = local.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // Folders vanish, but each file's content goes to quarantine, so the no-loss check still finds
  // it.
  void quarantine_local(const std::string& p) {
    for (auto& [path, n] : take_local(p)) {
      if (!n.is_dir) quarantine.push_back(n.content);
    }
  }
  // Creates each missing level in turn, `p` included. For "a/b" it checks "a" and then "a/b". It
  // fails on the first level that is a file, leaving earlier levels created; an empty `p` does
  // nothing and succeeds.
  bool make_dirs(const std::string& p) {
    std::string cur;
    std::string rest = p;
    while (!rest.empty()) {
      const auto s = rest.find('/');
      cur = cur.empty() ? rest.substr(0, s) : cur + "/" + rest.substr(0, s);
      rest = s == std::string::npos ? "" : rest.substr(s + 1);
      auto it = local.find(cur);
      if (it == local.end()) {
        local[cur] = LNode{true, "", ++clock};
      } else if (!it->second.is_dir) {
        return false;
      }
    }
    return true;
  }
  // Carries the whole subtree; anything already at the rebased paths is overwritten.
  void move_local(const std::string& from, const std::string& to) {
    for (auto& [p, n] : take_local(from)) local[rebase(p, from, to)] = n;
  }
  // "d/x.txt" becomes "d/x (conflit 0).txt". A name with no dot or a leading dot keeps its whole
  // name as the stem. The counter is shared with `step_aside`, so each generated name differs.
  std::string conflict_copy_path(const std::string& p) {
    const std::string name = name_of(p);
    const auto dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    const std::string copy = stem + " (conflit " + std::to_string(next_copy++) + ")" + ext;
    const std::string par = parent_of(p);
    return par.empty() ? copy : par + "/" + copy;
  }
  // Same size and mtime as the row; a folder never counts as unchanged.
  bool unchanged_against(const Row& r, const LNode& n) const {
    return !n.is_dir && r.local_size == static_cast<std::int64_t>(n.content.size()) && r.local_mtime == n.mtime;
  }

  // ---- entries -------------------------------------------------------------
  void release_path(const std::string& path, const std::string& id) {
    // Another item's row at this path is dropped and its id recorded, so `run` can queue that item
    // again if it is still live.
    if (const Row* r = row_at(path); r && r->id != id) {
      displaced.insert(r->id);
      rows.erase(r->id);
    }
  }
  bool upsert(const Row& r) {
    // The same id may rewrite its own row; a different id holding the path makes the call fail
    // with nothing written.
    if (const Row* other = row_at(r.path); other && other->id != r.id) return false;  // unique rel_path
    rows[r.id] = r;
    return true;
  }
  // Rebases only rows strictly below `from`, then writes the moved row through `upsert`. Returns
  // false only when that write is refused. Without `moved`, the row at `from` keeps its old path.
  bool rename_rows(const std::string& from, const std::string& to, const std::optional<Row>& moved) {
    for (auto& [id, r] : rows) {
      if (r.path != from && under(r.path, from)) r.path = rebase(r.path, from, to);
    }
    return !moved || upsert(*moved);
  }
  // Repeats sweeps until nothing is added, because map order is id order, not tree order: a child
  // swept before its parent joined `gone` is caught on the next sweep.
  void delete_row_subtree(const std::string& id) {
    std::set<std::string> gone{id};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [rid, r] : rows) {
        if (!gone.contains(rid) && r.parent && gone.contains(*r.parent)) grew = gone.insert(rid).second;
      }
    }
    for (const auto& g : gone) rows.erase(g);
  }
  // The outer nullopt means refused; an inner nullopt means top level. For example, "a/b" where
  // "a" is the row of a live service folder "id0007" gives that id.
  std::optional<std::optional<std::string>> parent_id_for(const std::string& path) const {
    const std::string par = parent_of(path);
    if (par.empty()) return std::optional<std::string>{};
    const Row* r = row_at(par);
    if (!r) return std::nullopt;  // "dossier parent inconnu"
    // The service refuses a parent that is not one of its live folders.
    auto n = remote.find(r->id);
    if (n == remote.end() || !n->second.is_dir || !remote_path(r->id)) return std::nullopt;
    return std::optional<std::string>(r->id);
  }
  // The service refuses a second live item of the same name in one folder.
  bool name_taken(const std::optional<std::string>& parent, const std::string& name, const std::string& self) const {
    // Only live items count (trashed ones and those under trashed folders do not). `self` excludes
    // the item being moved; new items pass "".
    return std::ranges::any_of(remote, [&](const auto& kv) {
      return kv.first != self && kv.second.parent == parent && kv.second.name == name && remote_path(kv.first);
    });
  }
  // Both hashes take the given hash. Size and mtime come from the local file at `path` when one
  // exists, and stay empty otherwise.
  Row synced_file_row(const std::string& id, const std::string& path, const std::optional<std::string>& hash) const {
    const RNode& n = remote.at(id);
    Row r{id, false, n.parent, n.name, path, "u" + std::to_string(n.version), hash, std::nullopt, std::nullopt, hash};
    if (auto it = local.find(path); it != local.end()) {
      r.local_mtime = it->second.mtime;
      r.local_size = static_cast<std::int64_t>(it->second.content.size());
    }
    return r;
  }
};

// ---- the apply step, against the service's state of the moment -------------
class Applier {
 public:
  // `view_` is the snapshot the plan was made from; `w_` is the service and folder as they are
  // now, so an action can find either one out of date.
  Applier(World& w, const RemoteView& view) : w_(w), view_(view) {}

  // The ids kept for replay: actions that did not reach the service, and live
  // items left without a row because another item took theirs.
  const std::set<std::string>& deferred() const { return deferred_; }

  // Runs in a fixed order: folders, moves, adoptions, downloads, uploads, conflicts, trashing,
  // local deletes, forgets. Ids that some step defers are skipped by later steps that check
  // `deferred_`.
  void run(const std::vector<PlanAction>& plan) {
    // `displaced` covers only this run's row takeovers.
    w_.displaced.clear();
    std::vector<std::vector<PlanAction>> buckets(11);
    for (const auto& a : plan) buckets[bucket_of(a)].push_back(a);
    // Shallow paths first, so each parent exists before its children; the stable sort keeps plan
    // order within one depth.
    sort_by_depth(buckets[0], true, [](const auto& a) { return std::get<MkdirLocal>(a).rel_path; });
    sort_by_depth(buckets[1], true, [](const auto& a) { return std::get<MkdirRemote>(a).rel_path; });
    for (const auto& a : buckets[0]) mkdir_local(std::get<MkdirLocal>(a));
    for (const auto& a : buckets[1]) mkdir_remote(std::get<MkdirRemote>(a));
    local_moves(buckets[2]);
    for (const auto& a : buckets[3]) move_remote(std::get<MoveRemote>(a));
    for (const auto& a : buckets[4]) {
      const auto& ad = std::get<AdoptConverged>(a);
      // An item deferred earlier in the pass is not adopted.
      if (!deferred_.contains(ad.remote_id)) adopt(ad);
    }
    for (const auto& a : buckets[5]) {
      if (const auto* d = std::get_if<DownloadNew>(&a)) download_unless_held(d->remote_id, d->rel_path, d->hash);
      if (const auto* d = std::get_if<DownloadEdit>(&a)) download_unless_held(d->remote_id, d->rel_path, d->hash);
    }
    for (const auto& a : buckets[6]) {
      if (const auto* u = std::get_if<UploadNew>(&a)) upload_new(u->rel_path);
      if (const auto* u = std::get_if<UploadEdit>(&a)) upload_edit(*u);
    }
    for (const auto& a : buckets[7]) {
      const auto& c = std::get<Conflict>(a);
      if (!deferred_.contains(c.remote_id)) conflict(c);
    }
    // A folder trashed on the service takes along what the service holds in it
    // now: an item moved out there meanwhile is trashed on its own.
    for (const auto& a : outermost(buckets[8], [&](const auto& a) { return remote_path_of(std::get<TrashRemote>(a)); })) {
      trash_remote(std::get<TrashRemote>(a));
    }
    // A move of this pass may have carried an item out of a folder deleted
    // here: its row names where it lies now.
    if (!buckets[2].empty() || !buckets[3].empty()) {
      for (auto& a : buckets[9]) {
        auto& d = std::get<DeleteLocal>(a);
        if (const auto r = w_.rows.find(d.remote_id); r != w_.rows.end()) d.rel_path = r->second.path;
      }
    }
    for (const auto& a : outermost(buckets[9], [](const auto& a) { return std::get<DeleteLocal>(a).rel_path; })) {
      delete_local(std::get<DeleteLocal>(a));
    }
    // Forgetting drops only the row; neither side is touched.
    for (const auto& a : buckets[10]) w_.rows.erase(std::get<ForgetEntry>(a).remote_id);
    // Checked last, since any step may take a path whose row belonged to another item; such an
    // item still live on the service and left rowless is queued for replay.
    for (const auto& id : w_.displaced) {
      if (live(id) && !w_.rows.contains(id)) deferred_.insert(id);
    }
  }

 private:
  static std::size_t bucket_of(const PlanAction& a) {
    // Maps the action's variant alternative index to the bucket `run` drains, so it must follow
    // `PlanAction`'s alternative order. An action placed in the wrong bucket makes `std::get` in
    // `run` throw.
    static constexpr std::size_t kBucket[13] = {0, 1, 5, 5, 6, 6, 2, 3, 9, 8, 7, 4, 10};
    return kBucket[a.index()];
  }
  template <typename F>
  static void sort_by_depth(std::vector<PlanAction>& v, bool ascending, F path) {
    std::ranges::stable_sort(v, [&](const auto& x, const auto& y) {
      return ascending ? depth(path(x)) < depth(path(y)) : depth(path(x)) > depth(path(y));
    });
  }
  template <typename F>
  static std::vector<PlanAction> outermost(const std::vector<PlanAction>& v, F path) {
    std::vector<PlanAction> out;
    for (const auto& a : v) {
      const bool nested = std::ranges::any_of(v, [&](const auto& b) {
        return path(a).size() > path(b).size() && under(path(a), path(b));
      });
      if (!nested) out.push_back(a);
    }
    sort_by_depth(out, false, path);
    return out;
  }
  // Judged on the snapshot, not on the service now.
  bool live(const std::string& id) const {
    auto it = view_.find(id);
    return it != view_.end() && !it->second.deleted;
  }

  void mkdir_local(const MkdirLocal& a) {
    // The parent tracked at another path moves there later in the pass: the folder waits.
    if (auto v = view_.find(a.remote_id); v != view_.end() && v->second.parent_id) {
      auto parent = w_.rows.find(*v->second.parent_id);
      if (parent != w_.rows.end() && parent->second.path != parent_of(a.rel_path)) return defer(a.remote_id);
    }
    // A file stands where the folder goes. If another live tracked item owns it, the folder waits.
    // Otherwise a changed or untracked file is set aside as a conflict copy, and an unchanged one
    // is quarantined.
    if (auto it = w_.local.find(a.rel_path); it != w_.local.end() && !it->second.is_dir) {
      const Row* r = w_.row_at(a.rel_path);
      if (r && r->id != a.remote_id && live(r->id)) return defer(a.remote_id);
      if (must_keep(a.rel_path, it->second)) {
        w_.move_local(a.rel_path, w_.conflict_copy_path(a.rel_path));  // sent next pass
      } else {
        w_.quarantine_local(a.rel_path);
      }
    }
    // An ancestor that is a file blocks the folder.
    if (!w_.make_dirs(a.rel_path)) return defer(a.remote_id);
    // Folders are made locally even when the service no longer holds the item, but then no row is
    // written.
    if (!w_.remote.contains(a.remote_id)) return;
    const RNode& n = w_.remote.at(a.remote_id);
    // Drops any other item's row at this path, so the following `upsert` cannot be refused.
    w_.release_path(a.rel_path, a.remote_id);
    w_.upsert(Row{a.remote_id, true, n.parent, n.name, a.rel_path, "u" + std::to_string(n.version), std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt});
  }

  // A refused parent or a taken name writes nothing and queues nothing; the local folder is simply
  // left without a row.
  void mkdir_remote(const MkdirRemote& a) {
    auto parent = w_.parent_id_for(a.rel_path);
    if (!parent || w_.name_taken(*parent, name_of(a.rel_path), "")) return;
    const std::string id = w_.new_id();
    w_.remote[id] = RNode{name_of(a.rel_path), *parent, true, "", 1, false};
    // Own writes enter the feed, as the service's change feed includes them.
    w_.changed.insert(id);
    w_.release_path(a.rel_path, id);
    w_.upsert(Row{id, true, *parent, name_of(a.rel_path), a.rel_path, "u1", std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt});
  }

  // Takes name, parent and `updated_at` from the snapshot and the path from the move. Gives
  // nothing when the row or the view item is missing; `rename_rows` then moves only the rows
  // below.
  std::optional<Row> moved_row(const std::string& id, const std::string& to) const {
    auto r = w_.rows.find(id);
    auto v = view_.find(id);
    if (r == w_.rows.end() || v == view_.end()) return std::nullopt;
    Row out = r->second;
    out.path = to;
    out.name = v->second.name;
    out.parent = v->second.parent_id;
    out.updated_at = v->second.updated_at;
    return out;
  }

  void local_moves(std::vector<PlanAction> bucket) {
    // A chain is a destination inside its own source, or a destination equal to some move's source
    // (a swap or rotation); one after another these moves would overwrite one another.
    const bool chain = std::ranges::any_of(bucket, [&](const auto& a) {
      const auto& m = std::get<MoveLocal>(a);
      return (m.to_rel != m.from_rel && under(m.to_rel, m.from_rel)) ||
             std::ranges::any_of(bucket, [&](const auto& b) { return m.to_rel == std::get<MoveLocal>(b).from_rel; });
    });
    if (chain) {
      // A source already gone only moves its row, first, unless another move
      // leaves its destination.
      std::vector<PlanAction> journal;
      for (auto& a : bucket) {
        const auto& m = std::get<MoveLocal>(a);
        const bool lands_on_a_source = std::ranges::any_of(
            bucket, [&](const auto& b) { return m.to_rel == std::get<MoveLocal>(b).from_rel; });
        // A source that still exists, or a destination another move vacates, goes into the
        // journal. Any other move only renames rows now, and is deferred if its destination row is
        // held.
        if (w_.local.contains(m.from_rel) || lands_on_a_source) {
          journal.push_back(a);
        } else if (!w_.rename_rows(m.from_rel, m.to_rel, moved_row(m.remote_id, m.to_rel))) {
          defer(m.remote_id);
        }
      }
      bucket = std::move(journal);
      // The journal moves every source aside first, then places each one.
      std::ranges::stable_sort(bucket, [](const auto& x, const auto& y) {
        return depth(std::get<MoveLocal>(x).from_rel) > depth(std::get<MoveLocal>(y).from_rel);
      });
      std::vector<std::map<std::string, LNode>> taken;
      for (const auto& a : bucket) taken.push_back(w_.take_local(std::get<MoveLocal>(a).from_rel));
      for (std::size_t i = 0; i < bucket.size(); ++i) {
        const auto& m = std::get<MoveLocal>(bucket[i]);
        // Anything left at the destination (not part of the taken sources) is quarantined before
        // the move lands.
        if (w_.local.contains(m.to_rel)) w_.quarantine_local(m.to_rel);
        w_.make_dirs(parent_of(m.to_rel));
        for (auto& [p, n] : taken[i]) w_.local[rebase(p, m.from_rel, m.to_rel)] = n;
      }
      // The journal's rows all take their new paths together.
      std::vector<std::optional<Row>> moved;
      for (const auto& a : bucket) moved.push_back(moved_row(std::get<MoveLocal>(a).remote_id, std::get<MoveLocal>(a).to_rel));
      // Each row below a source is rebased by the longest matching source, so a row under both "a"
      // and "a/b" follows the move of "a/b".
      for (auto& [id, r] : w_.rows) {
        const MoveLocal* best = nullptr;
        for (const auto& a : bucket) {
          const auto& m = std::get<MoveLocal>(a);
          if (r.path != m.from_rel && under(r.path, m.from_rel) && (!best || m.from_rel.size() > best->from_rel.size())) {
            best = &m;
          }
        }
        if (best) r.path = rebase(r.path, best->from_rel, best->to_rel);
      }
      for (const auto& m : moved) {
        // The moved rows, computed before the rebase, are written directly, without `upsert`'s
        // path check.
        if (m) w_.rows[m->id] = *m;
      }
      return;
    }
    // Without a chain, shallow moves first; a source already gone locally moves only its rows.
    sort_by_depth(bucket, true, [](const auto& a) { return std::get<MoveLocal>(a).from_rel; });
    for (const auto& a : bucket) move_local(std::get<MoveLocal>(a));
  }

  void move_local(const MoveLocal& a) {
    if (w_.local.contains(a.from_rel)) {
      // A file in place of the destination's parent folder blocks the move.
      if (!parent_of(a.to_rel).empty() && !w_.make_dirs(parent_of(a.to_rel))) return defer(a.remote_id);
      if (auto occ = w_.local.find(a.to_rel); occ != w_.local.end()) {
        const Row* r = w_.row_at(a.to_rel);
        const bool deleted = r && view_.contains(r->id) && view_.at(r->id).deleted;
        // The destination belongs to another tracked item the service still holds: the move waits.
        if (r && r->id != a.remote_id && !deleted) return defer(a.remote_id);  // occupied by another tracked item
        // An unchanged file of an item the service deleted is quarantined; anything else there
        // (untracked, changed, a folder, or the item's own) is kept as a conflict copy.
        if (deleted && w_.unchanged_against(*r, occ->second)) {
          w_.quarantine_local(a.to_rel);
        } else {
          w_.move_local(a.to_rel, w_.conflict_copy_path(a.to_rel));
        }
        // The id is copied first because `r->id` belongs to the very row that `erase` removes.
        if (r) w_.rows.erase(std::string(r->id));
      }
      w_.move_local(a.from_rel, a.to_rel);
    }
    // The rows follow even when the local source was already gone; a destination held by another
    // row defers the item.
    if (!w_.rename_rows(a.from_rel, a.to_rel, moved_row(a.remote_id, a.to_rel))) defer(a.remote_id);
  }

  // A refused move keeps the item's change for replay: its row still names
  // the version from before it.
  void move_remote(const MoveRemote& a) {
    auto r = w_.rows.find(a.remote_id);
    // No row means nothing to move from.
    if (r == w_.rows.end()) return defer(a.remote_id);
    // Under its own path, or under the one it holds on the service (given back
    // its name after it stepped aside).
    const auto held = w_.remote_path(a.remote_id);
    const auto inside = [&](const std::string& own) { return a.to_rel != own && under(a.to_rel, own); };
    // Moving into its own current path, or into its path on the service, cannot be done in one
    // step.
    if (inside(r->second.path) || (held && inside(*held))) return step_aside(a, r->second);
    auto parent = w_.parent_id_for(a.to_rel);
    // Refused parent, or the item is no longer live on the service.
    if (!parent || !w_.remote_path(a.remote_id)) return defer(a.remote_id);
    // Refused when the new parent lies inside the item on the service, since the move would make a
    // cycle.
    if (*parent && under(*w_.remote_path(**parent), *w_.remote_path(a.remote_id))) return defer(a.remote_id);
    if (w_.name_taken(*parent, name_of(a.to_rel), a.remote_id)) return defer(a.remote_id);
    RNode& n = w_.remote.at(a.remote_id);
    n.name = name_of(a.to_rel);
    n.parent = *parent;
    // The version bump and the feed entry let the next round see this write as the service's.
    ++n.version;
    w_.changed.insert(a.remote_id);
    Row moved = r->second;
    moved.path = a.to_rel;
    moved.name = n.name;
    moved.parent = n.parent;
    moved.updated_at = "u" + std::to_string(n.version);
    // Rows below `from` and the moved row itself take the new path together.
    w_.rename_rows(a.from_rel, a.to_rel, moved);
  }

  // The item's own path is to become the folder holding it: it takes a
  // temporary name first, its row following; the next round moves it in.
  void step_aside(const MoveRemote& a, Row row) {
    // An item no longer live cannot be renamed.
    if (!w_.remote_path(a.remote_id)) return defer(a.remote_id);
    RNode& n = w_.remote.at(a.remote_id);
    // For item "a" planned into "a/a", the item becomes "a (déplacement N)" in the same folder on
    // the service, and its row and the rows below follow it, so "a" is free for the new folder.
    // The counter is the one `conflict_copy_path` uses.
    n.name = n.name + " (déplacement " + std::to_string(++w_.next_copy) + ")";
    ++n.version;
    w_.changed.insert(a.remote_id);
    const std::string par = parent_of(a.from_rel);
    row.path = par.empty() ? n.name : par + "/" + n.name;
    row.name = n.name;
    row.updated_at = "u" + std::to_string(n.version);
    const std::string to = row.path;
    w_.rename_rows(a.from_rel, to, row);
  }

  void adopt(const AdoptConverged& a) {
    // The service no longer holds the item, so nothing is recorded.
    if (!w_.remote.contains(a.remote_id)) return;
    w_.release_path(a.rel_path, a.remote_id);
    const auto& item = view_.at(a.remote_id);
    // The hash is the snapshot's; a path held by another id defers the item.
    if (!w_.upsert(w_.synced_file_row(a.remote_id, a.rel_path, item.hash))) defer(a.remote_id);
  }

  // The place still belongs to another tracked item that the service holds
  // elsewhere, and something stands here: the file waits.
  void download_unless_held(const std::string& id, const std::string& path, const std::optional<std::string>& hash) {
    const Row* at = w_.row_at(path);
    // All four must hold: another id's row is at this path, that item is live, the snapshot puts
    // it elsewhere, and something stands here locally.
    if (at && at->id != id && live(at->id) && view_.at(at->id).rel_path != path && w_.local.contains(path)) {
      return defer(id);
    }
    download(id, path, hash);
  }

  bool download(const std::string& id, const std::string& path, const std::optional<std::string>& hash) {
    // Returns false whenever the file is not written, so `conflict` can stop there.
    if (deferred_.contains(id)) return false;
    auto it = w_.remote.find(id);
    // The comma expression defers first, then returns false.
    if (it == w_.remote.end() || !w_.remote_path(id) || it->second.is_dir) return defer(id), false;
    // The service's content no longer has the planned hash: the check after the transfer refuses it.
    if (hash && *hash != hash_of(it->second.content)) return defer(id), false;
    if (!w_.make_dirs(parent_of(path))) return defer(id), false;
    if (auto occ = w_.local.find(path); occ != w_.local.end()) {
      const Row* r = nullptr;
      // The occupant is judged against this item's own row at this path, or else against the row
      // of an item the service deleted.
      if (auto own = w_.rows.find(id); own != w_.rows.end() && own->second.path == path) r = &own->second;
      if (!r) {
        const Row* at = w_.row_at(path);
        if (at && view_.contains(at->id) && view_.at(at->id).deleted) r = at;
      }
      // With no such row, or a changed or folder occupant, the occupant is kept as a conflict
      // copy. After that move nothing is left at the path, so only an unchanged file gets
      // quarantined.
      if (!r || !w_.unchanged_against(*r, occ->second)) w_.move_local(path, w_.conflict_copy_path(path));
      if (w_.local.contains(path)) w_.quarantine_local(path);
    }
    w_.local[path] = LNode{false, it->second.content, ++w_.clock};
    // The item was tracked at another path: its old local copy is quarantined, so the file does
    // not remain in two places.
    if (auto own = w_.rows.find(id); own != w_.rows.end() && own->second.path != path) {
      w_.quarantine_local(own->second.path);
    }
    w_.release_path(path, id);
    // The row records the planned hash, and mtime and size from the file just written.
    if (!w_.upsert(w_.synced_file_row(id, path, hash))) return defer(id), false;
    return true;
  }

  // Returns the new id, or nothing when the file is gone, is a folder, or the service refuses it.
  // A refusal is not deferred.
  std::optional<std::string> upload_new(const std::string& path) {
    auto it = w_.local.find(path);
    if (it == w_.local.end() || it->second.is_dir) return std::nullopt;
    auto parent = w_.parent_id_for(path);
    if (!parent || w_.name_taken(*parent, name_of(path), "")) return std::nullopt;
    const std::string id = w_.new_id();
    w_.remote[id] = RNode{name_of(path), *parent, false, it->second.content, 1, false};
    w_.changed.insert(id);
    w_.release_path(path, id);
    // The local and service hashes both equal the uploaded content, so the next round sees no
    // change.
    w_.upsert(Row{id, false, *parent, name_of(path), path, "u1", hash_of(it->second.content), it->second.mtime,
                  static_cast<std::int64_t>(it->second.content.size()), hash_of(it->second.content)});
    return id;
  }

  // An edit that does not reach the service (412 included) keeps the item's
  // change for replay.
  void upload_edit(const UploadEdit& a) {
    // A step earlier in the pass already deferred this item.
    if (deferred_.contains(a.remote_id)) return;
    auto it = w_.local.find(a.rel_path);
    auto n = w_.remote.find(a.remote_id);
    if (it == w_.local.end() || it->second.is_dir || n == w_.remote.end() || !w_.remote_path(a.remote_id)) {
      return defer(a.remote_id);
    }
    // The service changed the item since the plan's snapshot, so the edit is refused and replayed.
    if ("u" + std::to_string(n->second.version) != a.expected_updated_at) return defer(a.remote_id);
    n->second.content = it->second.content;
    ++n->second.version;
    w_.changed.insert(a.remote_id);
    // Built after the version bump, so the row's `updated_at` matches the service.
    Row r = w_.synced_file_row(a.remote_id, a.rel_path, hash_of(it->second.content));
    w_.release_path(a.rel_path, a.remote_id);
    w_.upsert(r);
  }

  void conflict(const Conflict& a) {
    // The name is drawn even when nothing stands locally, which advances the copy counter.
    const std::string copy = w_.conflict_copy_path(a.rel_path);
    const auto at = w_.local.find(a.rel_path);
    const bool folder = at != w_.local.end() && at->second.is_dir;
    // The local side is set aside first so the download finds the path free.
    if (at != w_.local.end()) w_.move_local(a.rel_path, copy);
    // On a failed download the local copy stays set aside and the item is already deferred.
    if (!download(a.remote_id, a.rel_path, a.remote_hash)) return;
    // A file copy is uploaded as a new item; a refused upload defers the conflict's item.
    if (!folder && !upload_new(copy)) defer(a.remote_id);  // a folder set aside is sent next pass
  }

  // Falls back to the plan's path when the snapshot has no path for the item.
  std::string remote_path_of(const TrashRemote& a) const {
    const auto it = view_.find(a.remote_id);
    return it != view_.end() && it->second.rel_path ? *it->second.rel_path : a.rel_path;
  }

  void trash_remote(const TrashRemote& a) {
    // Collects, by repeated sweeps, what the service holds under the folder now, including items
    // moved in after the snapshot.
    std::set<std::string> gone{a.remote_id};
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& [id, n] : w_.remote) {
        if (!gone.contains(id) && n.parent && gone.contains(*n.parent)) grew = gone.insert(id).second;
      }
    }
    for (const auto& id : gone) {
      if (auto it = w_.remote.find(id); it != w_.remote.end()) it->second.trashed = true;
      // Each collected id enters the feed, the folder's own id included even when the service no
      // longer holds it.
      w_.changed.insert(id);
    }
    // The rows of items the service holds outside the folder outlive its own.
    std::vector<Row> kept;
    // A row below the folder's planned path whose item the snapshot places outside the folder
    // belongs to an item the service moved out. `delete_row_subtree` would still remove it through
    // the stale parent links, so it is saved and restored.
    for (const auto& [id, r] : w_.rows) {
      const auto it = view_.find(id);
      if (r.path == a.rel_path || !under(r.path, a.rel_path) || it == view_.end() || it->second.deleted ||
          !it->second.rel_path) {
        continue;
      }
      if (!under(*it->second.rel_path, remote_path_of(a))) kept.push_back(r);
    }
    w_.delete_row_subtree(a.remote_id);
    for (const auto& r : kept) w_.rows[r.id] = r;
  }

  // True for an untracked file or one changed since its row was recorded.
  bool must_keep(const std::string& path, const LNode& n) const {
    const Row* r = w_.row_at(path);
    return !r || !w_.unchanged_against(*r, n);
  }
  bool has_kept_content(const std::string& dir) const {
    for (const auto& [p, n] : w_.local) {
      if (p != dir && under(p, dir) && !n.is_dir && must_keep(p, n)) return true;
    }
    return false;
  }
  void delete_local(const DeleteLocal& a) {
    // Another item's row holds the path, so only this item's row is dropped; local files stay.
    if (const Row* r = w_.row_at(a.rel_path); r && r->id != a.remote_id) {
      w_.rows.erase(a.remote_id);
      return;
    }
    if (auto it = w_.local.find(a.rel_path); it != w_.local.end()) {
      if (!it->second.is_dir) {
        // A changed or untracked file stays in place.
        if (!must_keep(a.rel_path, it->second)) w_.quarantine_local(a.rel_path);
      } else if (!has_kept_content(a.rel_path)) {
        w_.quarantine_local(a.rel_path);
      } else {
        // Quarantine what may go; kept files and the folders holding them stay.
        std::vector<std::string> files;
        for (const auto& [p, n] : w_.local) {
          if (under(p, a.rel_path) && !n.is_dir && !must_keep(p, n)) files.push_back(p);
        }
        for (const auto& f : files) w_.quarantine_local(f);
        std::vector<std::string> dirs;
        for (const auto& [p, n] : w_.local) {
          if (under(p, a.rel_path) && n.is_dir && !has_kept_content(p)) dirs.push_back(p);
        }
        for (const auto& d : dirs) w_.local.erase(d);
      }
    }
    // The subtree's rows go even when local content was kept, leaving that content untracked.
    w_.delete_row_subtree(a.remote_id);
  }

  void defer(const std::string& id) { deferred_.insert(id); }

  // The world and the snapshot are both borrowed and must outlive the applier.
  World& w_;
  const RemoteView& view_;
  std::set<std::string> deferred_;
};

// ---- random trees and edits ---------------------------------------------------
class Generator {
 public:
  // The whole scenario follows from the seed, so a failing seed can be replayed.
  explicit Generator(unsigned seed) : rng_(seed) {}

  // Builds 3 to 12 items, each under a random existing folder or at the top level. Service item,
  // local node and row are written together with matching hashes, sizes and mtimes.
  World base_world() {
    World w;
    const int n = pick(3, 12);
    for (int i = 0; i < n; ++i) {
      // Recomputed each time, so folders just made can receive children.
      std::vector<std::string> dirs{""};
      for (const auto& [p, node] : w.local) {
        if (node.is_dir) dirs.push_back(p);
      }
      const std::string par = dirs[pick(0, static_cast<int>(dirs.size()) - 1)];
      const bool is_dir = pick(0, 2) == 0;
      const std::string path = child(par, fresh_local_name(w, par, is_dir));
      const std::string id = w.new_id();
      const std::string content = is_dir ? "" : w.new_content();
      // Each local folder got a row when made, so the lookup finds one.
      const std::optional<std::string> parent_id = par.empty() ? std::nullopt : std::optional(w.row_at(par)->id);
      w.remote[id] = RNode{name_of(path), parent_id, is_dir, content, 1, false};
      w.local[path] = LNode{is_dir, content, ++w.clock};
      w.rows[id] = Row{id, is_dir, parent_id, name_of(path), path, "u1",
                       is_dir ? std::nullopt : std::optional(hash_of(content)),
                       is_dir ? std::nullopt : std::optional(w.local[path].mtime),
                       is_dir ? std::nullopt : std::optional<std::int64_t>(content.size()),
                       is_dir ? std::nullopt : std::optional(hash_of(content))};
    }
    return w;
  }

  // One to four edits to the local map only. Rows stay as recorded, so these edits show up as
  // local changes.
  void perturb_local(World& w) {
    for (int k = pick(1, 4); k > 0; --k) {
      std::vector<std::string> files, dirs{""}, items;
      for (const auto& [p, n] : w.local) {
        (n.is_dir ? dirs : files).push_back(p);
        items.push_back(p);
      }
      switch (pick(0, 5)) {
        // Folder "f" takes the old file's path, and the file moves to "f/f" with its content and
        // mtime unchanged.
        case 5:  // a file replaced by a folder holding it
          if (!files.empty()) {
            const std::string f = one(files);
            LNode n = w.local[f];
            w.local.erase(f);
            w.local[f] = LNode{true, "", ++w.clock};
            w.local[f + "/f"] = n;
          }
          break;
        case 0:
          if (!files.empty()) {
            auto& n = w.local[one(files)];
            n.content = w.new_content();
            n.mtime = ++w.clock;
          }
          break;
        case 1:
        case 2: {
          const std::string par = one(dirs);
          const bool is_dir = pick(0, 1) == 0;
          const std::string path = child(par, fresh_local_name(w, par, is_dir));
          w.local[path] = LNode{is_dir, is_dir ? "" : w.new_content(), ++w.clock};
          break;
        }
        // The removed subtree is discarded, not quarantined.
        case 3:
          if (!items.empty()) w.take_local(one(items));
          break;
        case 4:
          if (!items.empty()) {
            const std::string from = one(items);
            const std::string par = one(dirs);
            if (under(par, from)) break;
            // Keeping the name moves the item into `par`; a fresh name also renames it. A move
            // into its own subtree or onto a used path is skipped.
            const std::string to = child(par, pick(0, 1) ? name_of(from) : fresh_local_name(w, par, w.local[from].is_dir));
            if (w.local.contains(to)) break;
            w.move_local(from, to);
          }
          break;
      }
    }
  }

  // One to four edits to live service items. Each records its id in the feed, as the service's
  // change feed would, while rows stay as recorded.
  void perturb_remote(World& w) {
    for (int k = pick(1, 4); k > 0; --k) {
      std::vector<std::string> files, dirs, items;
      for (const auto& [id, n] : w.remote) {
        if (!w.remote_path(id)) continue;
        (n.is_dir ? dirs : files).push_back(id);
        items.push_back(id);
      }
      switch (pick(0, 4)) {
        case 0:
          if (!files.empty()) {
            const std::string id = one(files);
            auto& n = w.remote[id];
            n.content = w.new_content();
            ++n.version;
            w.changed.insert(id);
          }
          break;
        case 1:
        case 2: {
          // When folders exist, one draw in three lands at the top level.
          const std::optional<std::string> par = dirs.empty() || pick(0, 2) == 0 ? std::nullopt : std::optional(one(dirs));
          const bool is_dir = pick(0, 1) == 0;
          const std::string name = fresh_remote_name(w, par, is_dir);
          const std::string id = w.new_id();
          w.remote[id] = RNode{name, par, is_dir, is_dir ? "" : w.new_content(), 1, false};
          w.changed.insert(id);
          break;
        }
        case 3:
          if (!items.empty()) {
            // The chosen item and every live item under its path are trashed, each entering the
            // feed.
            const std::string top = *w.remote_path(one(items));
            std::vector<std::string> below;
            for (const auto& [other, n] : w.remote) {
              if (auto p = w.remote_path(other); p && under(*p, top)) below.push_back(other);
            }
            for (const auto& other : below) {
              w.remote[other].trashed = true;
              w.changed.insert(other);
            }
          }
          break;
        case 4:
          if (!items.empty()) {
            const std::string id = one(items);
            const std::optional<std::string> par = dirs.empty() || pick(0, 2) == 0 ? std::nullopt : std::optional(one(dirs));
            // Skipped when the new parent lies inside the item itself.
            if (par && under(*w.remote_path(*par), *w.remote_path(id))) break;
            RNode& n = w.remote[id];
            const std::string name = pick(0, 1) ? n.name : fresh_remote_name(w, par, n.is_dir);
            // Skipped when a non-trashed sibling already has the name.
            if (taken_remote(w, par, name, id)) break;
            n.parent = par;
            n.name = name;
            ++n.version;
            w.changed.insert(id);
          }
          break;
      }
    }
  }

 private:
  // Both bounds inclusive.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  const std::string& one(const std::vector<std::string>& v) { return v[pick(0, static_cast<int>(v.size()) - 1)]; }
  static std::string child(const std::string& par, const std::string& name) { return par.empty() ? name : par + "/" + name; }
  // One of six names; a file may get ".txt", a folder never does.
  std::string candidate(bool is_dir) {
    static const char* kNames[] = {"a", "b", "c", "d", "e", "f"};
    return std::string(kNames[pick(0, 5)]) + (is_dir || pick(0, 1) == 0 ? "" : ".txt");
  }
  std::string fresh_local_name(const World& w, const std::string& par, bool is_dir) {
    for (int i = 0;; ++i) {
      std::string n = candidate(is_dir);
      // After 20 draws the name gets an "n<i>" prefix, for example "n21a.txt", so the loop always
      // ends.
      if (i > 20) n = "n" + std::to_string(i) + n;
      if (!w.local.contains(child(par, n))) return n;
    }
  }
  static bool taken_remote(const World& w, const std::optional<std::string>& par, const std::string& name,
                           const std::string& self) {
    // Trashed items do not hold their names here.
    return std::ranges::any_of(w.remote, [&](const auto& kv) {
      return kv.first != self && !kv.second.trashed && kv.second.parent == par && kv.second.name == name;
    });
  }
  std::string fresh_remote_name(const World& w, const std::optional<std::string>& par, bool is_dir) {
    for (int i = 0;; ++i) {
      std::string n = candidate(is_dir);
      if (i > 20) n = "n" + std::to_string(i) + n;
      if (!taken_remote(w, par, n, "")) return n;
    }
  }
  std::mt19937 rng_;
};

// Contents changed since the last agreed state, on either side.
std::set<std::string> changed_contents(const World& w) {
  std::set<std::string> out;
  for (const auto& [p, n] : w.local) {
    const Row* r = w.row_at(p);
    if (!n.is_dir && (!r || r->local_hash != hash_of(n.content))) out.insert(n.content);
  }
  for (const auto& [id, n] : w.remote) {
    auto r = w.rows.find(id);
    if (!n.is_dir && !n.trashed && w.remote_path(id) && (r == w.rows.end() || r->second.remote_hash != hash_of(n.content))) {
      out.insert(n.content);
    }
  }
  return out;
}

std::set<std::string> surviving_contents(const World& w) {
  // Only each service item's own trashed flag is checked, so an item hidden under a trashed folder
  // still counts. Folders add the empty content.
  std::set<std::string> out(w.quarantine.begin(), w.quarantine.end());
  for (const auto& [p, n] : w.local) out.insert(n.content);
  for (const auto& [id, n] : w.remote) {
    if (!n.trashed) out.insert(n.content);
  }
  return out;
}

// Path to (is folder, content); compared with `remote_tree` for convergence.
std::map<std::string, std::pair<bool, std::string>> local_tree(const World& w) {
  std::map<std::string, std::pair<bool, std::string>> t;
  for (const auto& [p, n] : w.local) t[p] = {n.is_dir, n.content};
  return t;
}
// Only items with a live path appear, keyed by that path.
std::map<std::string, std::pair<bool, std::string>> remote_tree(const World& w) {
  std::map<std::string, std::pair<bool, std::string>> t;
  for (const auto& [id, n] : w.remote) {
    if (auto p = w.remote_path(id)) t[*p] = {n.is_dir, n.content};
  }
  return t;
}

using Tree = std::map<std::string, std::pair<bool, std::string>>;

std::string dump(const std::map<std::string, std::pair<bool, std::string>>& t) {
  std::ostringstream o;
  // Folders are printed with a trailing "/", files as "path = content".
  for (const auto& [p, v] : t) o << "  " << p << (v.first ? "/" : " = " + v.second) << "\n";
  return o.str();
}

// Seeds that find faults of the engine not mended yet. The sides stay apart
// (or the passes never settle) for them, so only the no-loss check applies; a
// listed seed that converges fails the test, so that the list shrinks as the
// engine is mended.
const std::map<unsigned, std::string_view> kKnownFaults = {};

// The edits include a local folder where the service holds a file of the same
// name (and the reverse), a tracked file replaced by a folder holding it, and
// a tracked folder deleted here while the service adds to it.
TEST(PlannerRandom, ConvergesWithoutLosingChanges) {
  // Every seed builds its own world and generator.
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    Generator gen(seed);
    World w = gen.base_world();
    gen.perturb_local(w);
    gen.perturb_remote(w);
    int round = 0;
    // More than 200 rounds counts as not converging.
    for (; round < 200; ++round) {
      // Built before `take_feed`, so the snapshot includes the feed it consumes.
      RemoteView view = w.remote_view();
      (void)find_name_collisions(view, w.entries());
      const auto plan = reconcile(w.base_view(), w.local_view(), view);
      const auto items = w.take_feed();
      // With an empty plan the loop stops; the feed just taken is dropped uncommitted.
      if (plan.empty()) break;
      // Taken before the apply step changes the world.
      const auto must_survive = changed_contents(w);
      Applier applier(w, view);
      applier.run(plan);
      // Deferred ids and live unplaced ones are queued for the next round.
      w.commit_feed(items, view, applier.deferred());
      const auto survivors = surviving_contents(w);
      for (const auto& c : must_survive) {
        std::string actions;
        for (const auto& a : plan) actions += "  " + plan_action_debug(a) + "\n";
        // The message carries seed, round, lost content and the whole plan.
        ASSERT_TRUE(survivors.contains(c)) << "seed " << seed << " round " << round << " lost " << c << "\n" << actions;
      }
    }
    Tree local = local_tree(w), remote = remote_tree(w);
    // Settled needs both an empty plan before 200 rounds and equal trees.
    const bool settled = round < 200 && local == remote;
    if (const auto known = kKnownFaults.find(seed); known != kKnownFaults.end()) {
      // A known seed that settles is reported so it can be taken off the list.
      EXPECT_FALSE(settled) << "seed " << seed << " converges now (" << known->second << "): remove it from kKnownFaults";
      continue;
    }
    ASSERT_LT(round, 200) << "seed " << seed << " does not converge";
    ASSERT_EQ(local, remote) << "seed " << seed << "\nlocal:\n" << dump(local) << "remote:\n" << dump(remote);
  }
}

}  // namespace
}  // namespace vorlix::sync
