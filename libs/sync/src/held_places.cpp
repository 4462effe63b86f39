#include "vorlix/sync/held_places.h"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "rel_path.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/reconciler.h"

namespace vorlix::sync {
namespace {

// Whether `path` lies at or under a place held for one of `reasons` (a mask of HeldReason bits; all by default).
bool is_held(const HeldPlaces& held, std::string_view path, unsigned reasons = ~0U) {
  return std::ranges::any_of(held.paths,
                             [&](const auto& p) { return (p.second & reasons) != 0 && is_at_or_under(path, p.first); });
}

// Holds the service items of `remote` placed at or under one of `copies`:
// a tracked one (in `tracked`) moves into `removed`, one with no row is left
// unplaced; a tracked one whose row stays in `base` stays.
void hold_items_at_copies(const std::vector<std::string>& copies, const BaseView& base,
                          const std::unordered_set<std::string>& tracked, RemoteView& remote, RemoteView& removed) {
  std::unordered_set<std::string_view> in_pass;
  for (const auto& [path, entry] : base) in_pass.insert(entry.remote_id);
  for (auto it = remote.begin(); it != remote.end();) {
    const auto& path = it->second.rel_path;
    if (!path || !is_excluded_path(copies, *path) || in_pass.contains(it->first)) {
      ++it;
    } else if (tracked.contains(it->first)) {
      removed.insert(remote.extract(it++));
    } else {
      it->second.rel_path.reset();
      ++it;
    }
  }
}

// Whether `l` is the item `row` recorded at its path: of its kind, a file
// unchanged since.
bool as_recorded(const BaseEntry& row, const LocalEntry& l) {
  return row.is_folder == l.is_dir && (l.is_dir || local_unchanged(row, l));
}

// Whether `l` at `path` is what the row set aside there recorded: the copy's own item.
bool as_set_aside(const HeldPlaces& held, const std::string& path, const LocalEntry& l) {
  const auto row = held.set_aside.find(path);
  return row != held.set_aside.end() && as_recorded(row->second, l);
}

// The local items at or under `copies` that no row of `base` stands for, but
// the copies' own items as their set-aside rows recorded them: those were
// never moved there from outside.
std::vector<std::pair<std::string_view, const LocalEntry*>> untracked_in(const std::vector<std::string>& copies,
                                                                        const BaseView& base, const LocalView& local,
                                                                        const HeldPlaces& held) {
  std::vector<std::pair<std::string_view, const LocalEntry*>> found;
  const auto note = [&](const auto& l) {
    if (!base.contains(l.first) && !as_set_aside(held, l.first, l.second)) found.emplace_back(l.first, &l.second);
  };
  for (const std::string& copy : copies) {
    if (const auto at = local.find(copy); at != local.end()) note(*at);
    const std::string inside = copy + "/";  // "a b" sorts between "a" and "a/"
    for (auto l = local.lower_bound(inside); l != local.end() && l->first.starts_with(inside); ++l) note(*l);
  }
  return found;
}

// Whether the untracked file `l` holds what the tracked file `b` last held:
// the same size, and the same hash when both are known (the row's own, else
// the service's), else the same file time, which a move keeps.
bool same_content(const BaseEntry& b, const LocalEntry& l) {
  const auto& known = b.local_hash ? b.local_hash : b.remote_hash;
  if (l.hash && known) return *l.hash == *known;
  return b.local_mtime_ns && *b.local_mtime_ns == l.mtime_ns;
}

bool same_size(const std::optional<std::int64_t>& recorded, std::uint64_t size) {
  return recorded && *recorded >= 0 && static_cast<std::uint64_t>(*recorded) == size;
}

using FilesBySize = std::unordered_multimap<std::uint64_t, const LocalEntry*>;

// Whether one of `files` holds what the tracked file `b` last held (and,
// `with_time`, its file time too, as a move leaves it).
bool holds_content(const FilesBySize& files, const BaseEntry& b, bool with_time) {
  if (b.is_folder || !b.local_size || *b.local_size < 0) return false;
  const auto [first, last] = files.equal_range(static_cast<std::uint64_t>(*b.local_size));
  return std::any_of(first, last, [&](const auto& f) {
    return same_content(b, *f.second) && (!with_time || b.local_mtime_ns == f.second->mtime_ns);
  });
}

// A file's name, size and hash (none when unknown), as one key: a tracked
// file's own bytes are found under its hash, or among the files of no known
// hash, by their time (same_content).
std::string content_key(std::string_view name, std::uint64_t size, const std::optional<std::string>& hash) {
  return fmt::format("{}/{}/{}", name, size, hash.value_or(""));
}

// Items here that no row stands for, gathered for the matching.
struct Unrecorded {
  FilesBySize files;  // by size
  // The files by content_key, with their paths, each filed under its name and
  // under none: a missing folder's file is looked up among the files of its
  // bytes only, at its place or anywhere.
  std::unordered_multimap<std::string, std::pair<std::string_view, const LocalEntry*>> by_content;
  std::unordered_set<std::string_view> folders;

  void add(std::string_view path, const LocalEntry& l) {
    if (l.is_dir) {
      folders.insert(path);
    } else {
      files.emplace(l.size, &l);
      by_content.emplace(content_key(last_name(path), l.size, l.hash), std::pair(path, &l));
      by_content.emplace(content_key({}, l.size, l.hash), std::pair(path, &l));
    }
  }
};

using Folders = std::unordered_set<std::string_view>;

// Whether `found` holds the content of the tracked file `b`, whose row is at
// `row_path` under the tracked folder `folder`: at the same place in one of
// `became` (the folders of `found` that `folder` may have become) when given,
// else anywhere. Looked up by its bytes (and name).
bool holds_file_of(std::string_view row_path, const BaseEntry& b, std::string_view folder, const Unrecorded& found,
                   const Folders* became) {
  const bool at_its_place = became != nullptr;
  if (b.is_folder || !b.local_size || *b.local_size < 0 || (at_its_place && became->empty())) return false;
  const std::string_view tail = row_path.substr(folder.size());  // "/" and the place in it
  const auto size = static_cast<std::uint64_t>(*b.local_size);
  const auto& known = b.local_hash ? b.local_hash : b.remote_hash;
  const std::string_view name = at_its_place ? last_name(row_path) : std::string_view();
  for (const auto& hash : {known, std::optional<std::string>()}) {
    const auto [first, last] = found.by_content.equal_range(content_key(name, size, hash));
    for (auto f = first; f != last; ++f) {
      const auto [at, l] = f->second;
      if (!same_content(b, *l)) continue;
      if (!at_its_place) return true;
      if (at.ends_with(tail) && became->contains(at.substr(0, at.size() - tail.size()))) return true;
    }
    if (!known) break;
  }
  return false;
}

// Whether `found` holds a file the tracked folder `path` held, with its
// content (holds_file_of): linear in the rows under `path`, whatever else
// lies here.
bool holds_a_file_of(const std::string& path, const BaseView& base, const Unrecorded& found, bool at_its_place) {
  const std::string inside = path + "/";
  for (auto row = base.lower_bound(inside); row != base.end() && row->first.starts_with(inside); ++row) {
    if (holds_file_of(row->first, row->second, path, found, at_its_place ? &found.folders : nullptr)) return true;
  }
  return false;
}

// What lies here outside `copies` and every held place that no row stands
// for: where a tracked item renamed or moved here lies, which the rename
// pairing finds (or, where the service placed an item of that name, the
// conflict it makes).
Unrecorded new_outside(const std::vector<std::string>& copies, const BaseView& base, const LocalView& local,
                       const HeldPlaces& held) {
  Unrecorded found;
  for (const auto& [path, l] : local) {
    if (!base.contains(path) && !is_excluded_path(copies, path) && !is_held(held, path)) found.add(path, l);
  }
  return found;
}

// The rows of files whose own item left its path here (`left`) that one of
// the files of `found` (outside every held place) answers for. Each file
// answers for one row: the rows claim the files of their content in path
// order. A row left with none went elsewhere, perhaps into a copy: of two
// rows of one content, one renamed here and one moved into a copy, both
// read as renamed, and the second went up as deleted while its bytes lay
// held. Which row a file answers for matters not: the bytes are the same.
// Looked up by size and hash, so linear in the rows and files of distinct
// content.
std::unordered_set<const BaseEntry*> answered_outside(const BaseView& base, const Unrecorded& found,
                                                      const std::function<bool(const std::string&, const BaseEntry&)>& left) {
  std::unordered_multimap<std::string, const LocalEntry*> unclaimed;  // by size and hash, none when unknown
  for (const auto& [size, l] : found.files) unclaimed.emplace(content_key({}, size, l->hash), l);
  std::unordered_set<const LocalEntry*> claimed;
  // The first file of [first, last) no row claimed yet that holds `b`'s content, now claimed.
  const auto claim = [&](const BaseEntry& b, auto first, auto last) {
    const auto free = std::find_if(first, last, [&](const auto& f) {
      return !claimed.contains(f.second) && same_content(b, *f.second);
    });
    if (free != last) claimed.insert(free->second);
    return free;
  };
  const auto claim_at = [&](const BaseEntry& b, const std::string& key) {
    const auto [first, last] = unclaimed.equal_range(key);
    const auto free = claim(b, first, last);
    if (free == last) return false;
    unclaimed.erase(free);
    return true;
  };
  std::unordered_set<const BaseEntry*> answered;
  for (const auto& [path, b] : base) {
    if (b.is_folder || !b.local_size || *b.local_size < 0 || !left(path, b)) continue;
    const auto size = static_cast<std::uint64_t>(*b.local_size);
    const auto& known = b.local_hash ? b.local_hash : b.remote_hash;
    const auto [first, last] = found.files.equal_range(size);
    const bool found_one = known ? claim_at(b, content_key({}, size, known)) || claim_at(b, content_key({}, size, {}))
                                 : claim(b, first, last) != last;
    if (found_one) answered.insert(&b);
  }
  return answered;
}

// Whether the service no longer holds the item of the row at `path`.
bool gone_item(std::string_view path, const BaseView& base, const RemoteView& remote, const HeldPlaces& held) {
  return owner_of(path, base, remote, held) == PlaceOwner::GoneItem;
}

// The folders of no row in the copies (`in_copies`) that a tracked folder
// moved into one may have become, by its path: those of its name where any
// lies, as a folder moved keeps its name and is found by it; else every one,
// as one moved in under another name was found by its files alone.
class BecameIn {
 public:
  explicit BecameIn(const Unrecorded& in_copies) : all_(in_copies.folders) {
    for (std::string_view f : all_) by_name_[last_name(f)].insert(f);
  }
  const Folders& of(std::string_view moved) const {
    const auto named = by_name_.find(last_name(moved));
    return named == by_name_.end() ? all_ : named->second;
  }

 private:
  const Folders& all_;
  std::unordered_map<std::string_view, Folders> by_name_;
};

// The rows of files missing here, under one of `moved` (the tracked items
// moved here into a held copy), that lie outside every held place: moved
// out of a folder before it went into the copy, they go up as such. Not a
// row whose file lies, with its content, at its place in the folder its
// moved folder became in a copy (BecameIn): it went into the copy with its
// folder, and a look-alike outside (a copy of it, another file of its bytes
// moved out) is no move of it. A file of its bytes at its place in another
// folder of a copy (the folder copied there before the file left it) says
// nothing of where the row went.
std::set<std::string> found_outside_under(const std::vector<std::string>& moved, const std::vector<std::string>& copies,
                                          const BaseView& base, const LocalView& local, const RemoteView& remote,
                                          const HeldPlaces& held) {
  std::set<std::string> found;
  if (moved.empty()) return found;
  const std::unordered_set<std::string_view> moved_places(moved.begin(), moved.end());
  // The outermost of `moved` at or above `path`, looked up by its folders.
  const auto moved_place = [&](std::string_view path) -> std::optional<std::string_view> {
    const auto folder = outermost_folder_where(path, [&](std::string_view f) { return moved_places.contains(f); });
    if (folder || !moved_places.contains(path)) return folder;
    return path;
  };
  Unrecorded in_copies;
  for (const auto& [path, l] : untracked_in(copies, base, local, held)) in_copies.add(path, *l);
  const BecameIn became(in_copies);
  const Unrecorded outside = new_outside(copies, base, local, held);
  const auto answered = answered_outside(base, outside, [&](const std::string& path, const BaseEntry& b) {
    if (local.contains(path) || gone_item(path, base, remote, held)) return false;
    const auto place = moved_place(path);
    return !place || *place == path || !holds_file_of(path, b, *place, in_copies, &became.of(*place));
  });
  for (const auto& [path, b] : base) {
    if (answered.contains(&b) && moved_place(path)) found.insert(path);
  }
  return found;
}

// Whether the folder `there` holds each file the tracked folder `path` held
// (one at least), at the same place in it, with the same content.
bool holds_each_file_of(const std::string& path, std::string_view there, const BaseView& base,
                        const LocalView& local) {
  const std::string inside = path + "/";
  bool any = false;
  for (auto row = base.lower_bound(inside); row != base.end() && row->first.starts_with(inside); ++row) {
    if (row->second.is_folder) continue;
    const auto& size = row->second.local_size;
    const auto l = local.find(std::string(there) + row->first.substr(path.size()));
    if (l == local.end() || l->second.is_dir || !size || *size != static_cast<std::int64_t>(l->second.size) ||
        !same_content(row->second, l->second)) {
      return false;
    }
    any = true;
  }
  return any;
}

// Whether the folder at `path` holds an item of a row of `base` under it as
// that row recorded it (of its kind, a file unchanged since): a tracked
// folder's own, which a copy renamed onto its place does not hold.
bool holds_rows_of_its_own(const std::string& path, const BaseView& base, const LocalView& local) {
  const std::string inside = path + "/";
  for (auto row = base.lower_bound(inside); row != base.end() && row->first.starts_with(inside); ++row) {
    if (const auto l = local.find(row->first); l != local.end() && as_recorded(row->second, l->second)) return true;
  }
  return false;
}

}  // namespace

std::optional<CopyPlace> where_copy_lies(const std::string& copy, const HeldPlaces& held, const BaseView& base,
                                         const LocalView& local, const std::optional<store::Identity>& last_seen,
                                         const IdentityOf& identity_of) {
  const auto folder_at = [&](const std::string& there) {
    const auto folder = local.find(there);
    return there != copy && folder != local.end() && folder->second.is_dir;
  };
  const auto may_be_it = [&](const std::string& there) {
    return folder_at(there) && !is_held(held, there) && !base.contains(there);
  };
  const std::string inside = copy + "/";
  std::vector<std::pair<std::string_view, const BaseEntry*>> files;  // the copy's files, by their place in it
  for (auto row = held.set_aside.lower_bound(inside); row != held.set_aside.end() && row->first.starts_with(inside);
       ++row) {
    if (!row->second.is_folder) files.emplace_back(std::string_view(row->first).substr(copy.size()), &row->second);
  }
  const auto holds_the_copy = [&](std::string_view there) {
    bool one_as_recorded = false;
    for (const auto& [place, row] : files) {
      const auto l = local.find(std::string(there) + std::string(place));
      if (l == local.end() || l->second.is_dir) return false;
      one_as_recorded = one_as_recorded || (same_size(row->local_size, l->second.size) && same_content(*row, l->second));
    }
    return one_as_recorded;
  };
  std::optional<std::string> guess;  // a folder of no row known by the copy's number alone
  if (last_seen) {
    // The folder last seen at the copy's place is the copy wherever it lies
    // now, also where the service places an item this device holds back
    // (the excluded folder itself, renamed onto a tracked folder's name
    // here): only another copy, or a place of a name held back, holds it.
    constexpr auto kHeldHere = ~static_cast<unsigned>(HeldReason::ExcludedOnService);
    // Only a folder of the copy's inode number is asked for its stamp. Where
    // the file system keeps none, that number may be a new folder's: it is
    // the copy holding what the copy recorded, or at a row's place holding
    // nothing of that row's own (the copy renamed onto a tracked folder's
    // place); a tracked folder holding its own rows is never taken, and a
    // folder of no row is only held back, a guess, unless the copy recorded
    // no file: then no row can take what it holds for the copy's own, so the
    // tick sends nothing over the service's files, and following it keeps it
    // held wherever this device moves it.
    for (const auto& [path, l] : local) {
      if (!l.is_dir || l.ino != last_seen->ino || !folder_at(path) || is_held(held, path, kHeldHere)) continue;
      const auto identity = identity_of(path);
      if (!identity || !identity->may_be(*last_seen)) continue;
      if (identity->is(*last_seen) || holds_the_copy(path) || (files.empty() && may_be_it(path))) {
        return CopyPlace{path};
      }
      if (base.contains(path) && !holds_rows_of_its_own(path, base, local)) return CopyPlace{path};
      if (!guess && may_be_it(path)) guess = path;
    }
  }
  if (!files.empty()) {
    // Each place where the copy's first file lies names a folder that may be the copy.
    const std::string_view first = files.front().first;
    for (const auto& [path, l] : local) {
      if (l.is_dir || !path.ends_with(first) || path.size() == first.size()) continue;
      const std::string there = path.substr(0, path.size() - first.size());
      if (may_be_it(there) && holds_the_copy(there)) return CopyPlace{there};
    }
  }
  if (guess) return CopyPlace{*guess, true};
  return std::nullopt;
}

namespace {

// The tracked folders missing here that were renamed or moved here outside
// the held places, with all they still hold: a new folder there holds some of
// their files at their places with their content, and the copies
// (`in_copies`) none of them, or they went into a copy, whatever lies outside
// (read as renamed, the files the new folder lacks would be trashed on the
// service while their bytes lie held). Their files found one by one elsewhere
// say nothing of where the folder went (it may have gone into a copy,
// emptied). Each under one already found is skipped, looked up by its
// folders, not against every folder found.
std::unordered_set<std::string_view> renamed_outside(const BaseView& base, const LocalView& local,
                                                     const Unrecorded& outside, const Unrecorded& in_copies) {
  std::unordered_set<std::string_view> renamed;
  if (outside.folders.empty()) return renamed;
  for (const auto& [path, b] : base) {
    if (!b.is_folder || local.contains(path) || is_strictly_under_any(renamed, path)) continue;
    if (holds_a_file_of(path, base, outside, true) && !holds_a_file_of(path, base, in_copies, false)) {
      renamed.insert(path);
    }
  }
  return renamed;
}

// The tracked items moved here into a held copy: a row outside every one of
// `copies` finds nothing at its path here (or another row's file moved there),
// while an untracked item of its kind (never the copy's own, as its row
// recorded it) lies in a copy with its name or, for a file, its content, for
// an empty folder an empty copy's own place; or finds
// something of another kind at its path (made there since), while the copy
// holds its file as a move leaves it (same content and file time) or a folder
// with its name. A file at a file's own path is that item. Each answer
// is the outermost missing tracked folder holding such a row, or the row.
// Never a row found outside every held place (new_outside,
// renamed_outside): what was renamed or moved here goes up as such. A
// deletion or replacement here that matches by chance only waits for the
// inclusion. A row whose item the service no longer holds is no such item:
// its own turn forgets it (a GoneItem), or held it would keep its place from
// a tracked item moving there and outlive the deletion, which the service
// sends once.
std::vector<std::string> moved_into_once(const std::vector<std::string>& copies, const BaseView& base,
                                         const LocalView& local, const RemoteView& remote, const HeldPlaces& held) {
  const auto untracked = untracked_in(copies, base, local, held);
  std::set<std::pair<std::string_view, bool>> names;  // name, is a folder
  Unrecorded in_copies;
  for (const auto& [path, l] : untracked) {
    names.emplace(last_name(path), l->is_dir);
    in_copies.add(path, *l);
  }
  const auto content_found = [&](const BaseEntry& b, bool with_time) {
    return holds_content(in_copies.files, b, with_time);
  };
  // The files of rows missing at their own path, by size: what lies at a
  // row's path with one's content and time is that file moved there.
  std::unordered_multimap<std::uint64_t, const BaseEntry*> missing_files;
  for (const auto& [path, b] : base) {
    if (!b.is_folder && b.local_size && *b.local_size >= 0 && !local.contains(path)) {
      missing_files.emplace(static_cast<std::uint64_t>(*b.local_size), &b);
    }
  }
  const auto another_rows_file = [&](const LocalEntry& l) {
    const auto [first, last] = missing_files.equal_range(l.size);
    return !l.is_dir && std::any_of(first, last, [&](const auto& m) {
      return same_content(*m.second, l) && m.second->local_mtime_ns == l.mtime_ns;
    });
  };
  const auto empty = [](const auto& view, const std::string& path) {
    const std::string inside = path + "/";
    const auto next = view.lower_bound(inside);
    return next == view.end() || !next->first.starts_with(inside);
  };
  // Whether something a row set aside recorded lies under `copy` here: the
  // copy's own content, received before the folder was excluded.
  const auto holds_recorded = [&](const std::string& copy) {
    const std::string inside = copy + "/";
    for (auto l = local.lower_bound(inside); l != local.end() && l->first.starts_with(inside); ++l) {
      if (held.set_aside.contains(l->first)) return true;
    }
    return false;
  };
  // A folder holding no tracked item has no name or content of its own to be
  // found by: one renamed onto a copy's own place is found there when a folder
  // with no row lies there holding nothing the copy's rows recorded (no copy
  // lies here, or an empty one). What lies in it was made here, maybe in the
  // renamed folder itself, before or after the rename: nothing tells.
  const bool a_bare_copy = std::ranges::any_of(copies, [&](const std::string& copy) {
    const auto at = local.find(copy);
    return at != local.end() && at->second.is_dir && !base.contains(copy) && !holds_recorded(copy);
  });
  if (untracked.empty() && !a_bare_copy) return {};
  // What lies outside is a sure answer, and comes before any match in a
  // copy: a file found there with the row's content (and time, where
  // something else lies at its path) went there, a rename or move made here
  // that the plan sends as such; so did a missing folder whose files a new
  // folder holds at their places, unless a copy holds any of them.
  const Unrecorded outside = new_outside(copies, base, local, held);
  const std::unordered_set<std::string_view> renamed = renamed_outside(base, local, outside, in_copies);
  const auto gone = [&](std::string_view p) { return gone_item(p, base, remote, held); };
  const auto found_outside = answered_outside(base, outside, [&](const std::string& path, const BaseEntry&) {
    const auto at = local.find(path);
    return !is_excluded_path(copies, path) && !gone(path) && (at == local.end() || another_rows_file(at->second));
  });
  const auto onto_an_empty_copy = [&](const std::string& path) { return a_bare_copy && empty(base, path); };
  const auto lies_in_a_copy = [&](const std::string& path, const BaseEntry& b) {
    const bool by_name = names.contains({last_name(path), b.is_folder});
    const auto at = local.find(path);
    if (at != local.end() && as_recorded(b, at->second)) return false;
    // Its own item left its path: missing there, or replaced by another
    // tracked file moved there.
    if (at == local.end() || another_rows_file(at->second)) {
      return !found_outside.contains(&b) &&
             (by_name || (b.is_folder ? onto_an_empty_copy(path) : content_found(b, false)));
    }
    if (b.is_folder) return by_name;
    // A file standing at a file's own path is that item, edited: whatever a
    // copy holds alike (copied there keeping its time, then edited here), the
    // edit goes up. Only something of another kind made there is held.
    return at->second.is_dir && !holds_content(outside.files, b, true) && content_found(b, true);
  };
  const auto live_missing = [&](std::string_view p) {
    return base.contains(std::string(p)) && !local.contains(std::string(p)) && !gone(p);
  };
  std::vector<std::string> moved;
  for (const auto& [path, b] : base) {
    if (is_excluded_path(copies, path) || is_excluded_path(moved, path) || renamed.contains(path) ||
        is_strictly_under_any(renamed, path) || !lies_in_a_copy(path, b) || gone(path)) {
      continue;
    }
    std::string_view outermost = path;
    for (auto up = parent_path(path); !up.empty() && live_missing(up); up = parent_path(up)) {
      outermost = up;
    }
    moved.emplace_back(outermost);
  }
  return moved;
}

// moved_into_once until nothing more is found: a place held because a tracked
// item moved from it into a held copy is a held place in its turn, and a
// tracked file moved here into it (onto the first one's path) is held with it.
std::vector<std::string> moved_into(std::vector<std::string> copies, const BaseView& base, const LocalView& local,
                                    const RemoteView& remote, const HeldPlaces& held) {
  std::vector<std::string> moved = moved_into_once(copies, base, local, remote, held);
  if (moved.empty()) return moved;
  BaseView rest = base;
  for (std::size_t done = 0; done < moved.size();) {
    std::erase_if(rest, [&](const auto& row) { return is_excluded_path(moved, row.first); });
    copies.insert(copies.end(), moved.begin() + static_cast<std::ptrdiff_t>(done), moved.end());
    done = moved.size();
    for (std::string& more : moved_into_once(copies, rest, local, remote, held)) moved.push_back(std::move(more));
  }
  return moved;
}

// `moved` (the rows of the tracked items moved here into a held copy) with
// the rows of the other tracked items the service holds under one of theirs:
// here that place lies in a held copy, so such an item is held where it lies,
// as one the service holds inside an excluded place. Followed, its move would
// go under a place held here, and fail on every pass where a file of that
// name was made since.
std::vector<std::string> with_what_the_service_put_under(std::vector<std::string> moved, const BaseView& base,
                                                         const RemoteView& remote) {
  if (moved.empty()) return moved;
  std::vector<std::string> places;  // the service's places of the items moved in
  for (const auto& [path, entry] : base) {
    const auto item = remote.find(entry.remote_id);
    if (is_excluded_path(moved, path) && item != remote.end() && !item->second.deleted && item->second.rel_path) {
      places.push_back(*item->second.rel_path);
    }
  }
  // In path order, a folder's row comes before the rows it holds, which it then stands for.
  for (const auto& [path, entry] : base) {
    const auto item = remote.find(entry.remote_id);
    if (item == remote.end() || item->second.deleted || !item->second.rel_path ||
        is_excluded_path(moved, path)) {
      continue;
    }
    const std::string& there = *item->second.rel_path;
    if (std::ranges::any_of(places, [&](const std::string& place) { return is_strictly_under(there, place); })) {
      moved.push_back(path);
    }
  }
  return moved;
}

// Where the tracked folder `path`, missing here, lies now, renamed or moved
// here: where an excluded folder's copy that lay under it was followed to,
// else a new folder outside the held places holding each of its files.
std::optional<std::string> moved_here(const std::string& path, const HeldPlaces& held, const BaseView& base,
                                      const LocalView& local, const Unrecorded& outside) {
  for (const auto& [from, to] : held.copies_moved_here) {
    if (!is_strictly_under(from, path)) continue;
    const std::string_view rest = std::string_view(from).substr(path.size());
    if (to.ends_with(rest) && to.size() > rest.size()) return to.substr(0, to.size() - rest.size());
  }
  std::optional<std::string_view> found;  // the first in path order, whatever order the set keeps
  for (std::string_view there : outside.folders) {
    if ((!found || there < *found) && holds_each_file_of(path, there, base, local)) found = there;
  }
  if (!found) return std::nullopt;
  return std::string(*found);
}

// What the service holds that this device holds back (`places`: where),
// each excluded folder's own item by its id, and where each tracked folder
// missing here that holds some of it lies now.
HeldOnService held_on_service(const std::vector<std::string>& places, const HeldPlaces& held, const BaseView& base,
                              const LocalView& local, const RemoteView& remote, const RemoteView& removed) {
  HeldOnService out;
  for (const std::string& place : places) {
    std::optional<std::string> id;
    for (const std::string& x : held.exclusions) {
      const auto item = removed.find(x);
      if (item != removed.end() && item->second.rel_path == place) id = x;
    }
    out.items.push_back({place, std::move(id)});
  }
  if (out.items.empty()) return out;
  std::optional<Unrecorded> outside;  // gathered when a folder holding such an item is missing here
  for (const auto& [path, b] : base) {
    if (!b.is_folder || local.contains(path)) continue;
    const auto item = remote.find(b.remote_id);
    if (item == remote.end() || item->second.deleted || !item->second.rel_path) continue;
    const std::string& q = *item->second.rel_path;
    if (std::ranges::none_of(places, [&](const std::string& place) { return is_strictly_under(place, q); })) continue;
    if (!outside) outside = new_outside(held.with(HeldReason::ExcludedHere), base, local, held);
    if (auto there = moved_here(path, held, base, local, *outside)) out.renamed_here.emplace(path, *there);
  }
  return out;
}

}  // namespace

RemoteView take_items_at(RemoteView& remote, const std::vector<std::string>& places) {
  RemoteView taken;
  if (places.empty()) return taken;
  for (auto it = remote.begin(); it != remote.end();) {
    const auto& path = it->second.rel_path;
    if (path && is_excluded_path(places, *path)) {
      taken.insert(remote.extract(it++));
    } else {
      ++it;
    }
  }
  return taken;
}

std::string landing_place(const std::string& path, const BaseView& base, const RemoteView& remote) {
  std::string landed = path;
  nearest_folder_where(path, [&](std::string_view folder) {
    const auto row = base.find(std::string(folder));
    if (row == base.end()) return false;
    const auto item = remote.find(row->second.remote_id);
    if (item == remote.end() || item->second.deleted || !item->second.rel_path) return true;
    if (*item->second.rel_path != folder) landed = *item->second.rel_path + path.substr(folder.size());
    return true;
  });
  return landed;
}

std::vector<std::string> HeldPlaces::with(HeldReason why) const {
  std::vector<std::string> found;
  for (const auto& [path, reasons] : paths) {
    if (reasons & static_cast<unsigned>(why)) found.push_back(path);
  }
  return found;
}

PlaceOwner owner_of(std::string_view path, const BaseView& base, const RemoteView& remote, const HeldPlaces& held) {
  const auto row = base.find(std::string(path));
  if (row != base.end()) {
    const auto item = remote.find(row->second.remote_id);
    if (item == remote.end() || item->second.deleted) return PlaceOwner::GoneItem;
    if (item->second.rel_path &&
        !is_excluded_path(held.with(HeldReason::ExcludedOnService), *item->second.rel_path)) {
      return PlaceOwner::TrackedItem;
    }
  }
  return is_held(held, path) ? PlaceOwner::HeldPlace : PlaceOwner::LocalFile;
}

std::expected<void, std::string> hold_back_excluded_since(store::Store& store, HeldPlaces& held,
                                                          const std::vector<std::string>& exclusions,
                                                          const RemoteView& remote) {
  for (const std::string& id : exclusions) {
    if (std::ranges::find(held.exclusions, id) != held.exclusions.end()) continue;
    held.exclusions.push_back(id);
    for (std::string& place : excluded_paths({id}, remote)) held.add(std::move(place), HeldReason::ExcludedOnService);
    auto row = store::entry_by_id(store, id);
    if (!row) return std::unexpected(row.error().text());
    if (*row) held.add((*row)->rel_path, HeldReason::ExcludedHere);
  }
  return {};
}

NarrowedPass narrow_held(const HeldPlaces& held, BaseView base, LocalView local, RemoteView remote) {
  NarrowedPass out;
  std::vector<std::string> here;  // what lies here at or under them is held
  std::unordered_set<std::string_view> untracked_only;  // only what lies here untracked is held
  for (const auto& [path, reasons] : held.paths) {
    const bool local_copy = reasons & static_cast<unsigned>(HeldReason::ExcludedHere);
    const bool service_place = reasons & static_cast<unsigned>(HeldReason::ExcludedOnService);
    const auto owner = [&] { return owner_of(path, base, remote, held); };
    if (local_copy ||
        (service_place && owner() != PlaceOwner::TrackedItem && owner() != PlaceOwner::GoneItem)) {
      here.push_back(path);
    }
    if (reasons & (static_cast<unsigned>(HeldReason::LeftOutTwin) | static_cast<unsigned>(HeldReason::RefusedName))) {
      untracked_only.insert(path);
    }
  }
  out.removed = take_items_at(remote, held.with(HeldReason::ExcludedOnService));
  std::vector<std::string> on_service;  // where the service holds what is held back
  constexpr unsigned kOnService = static_cast<unsigned>(HeldReason::ExcludedOnService) |
                                  static_cast<unsigned>(HeldReason::LeftOutTwin) |
                                  static_cast<unsigned>(HeldReason::RefusedName);
  for (const auto& [path, reasons] : held.paths) {
    if (reasons & kOnService) on_service.push_back(path);
  }
  std::unordered_set<std::string> tracked;  // ids with a row, before the narrowing
  std::vector<std::string> moved_in_ids;    // ids of the tracked items moved here into a held copy
  std::set<std::string> moved_out;          // rows under those that lie outside, which stay in the pass
  if (!here.empty()) {
    for (const auto& [path, entry] : base) tracked.insert(entry.remote_id);
    // A tracked item moved here into a held copy is held with it: neither
    // moved nor trashed on the service, wherever the service holds it now.
    // Its row keeps its path, so that at inclusion the plan reads the move
    // as any move made here. Its place on the service is held too, unless a
    // row stands there: what lies here there (the item itself, when the match
    // was by chance) would go up against its name on every pass.
    std::vector<std::string> moved = moved_into(here, base, local, remote, held);
    moved = with_what_the_service_put_under(std::move(moved), base, remote);
    moved_out = found_outside_under(moved, here, base, local, remote, held);
    for (const auto& [path, entry] : base) {
      if (!is_excluded_path(moved, path) || moved_out.contains(path)) continue;
      moved_in_ids.push_back(entry.remote_id);
      const auto item = remote.find(entry.remote_id);
      if (item != remote.end() && item->second.deleted) out.trashed_held.push_back(entry.remote_id);
      if (item != remote.end() && item->second.rel_path && !base.contains(*item->second.rel_path)) {
        here.push_back(*item->second.rel_path);
      }
      if (item != remote.end() && item->second.rel_path) on_service.push_back(*item->second.rel_path);
    }
    here.insert(here.end(), moved.begin(), moved.end());
  }
  // Only now: a held copy under a left-out name still finds what was moved into it.
  if (!untracked_only.empty()) {
    std::erase_if(local, [&](const auto& l) {
      if (base.contains(l.first) ||
          !(untracked_only.contains(l.first) || is_strictly_under_any(untracked_only, l.first))) {
        return false;
      }
      out.untracked_here.push_back(l.first);
      return true;
    });
  }
  out.on_service = held_on_service(on_service, held, base, local, remote, out.removed);
  out.held_here = here;
  NarrowedViews views = narrow_views(here, std::move(base), std::move(local), {});
  for (const std::string& path : moved_out) views.base.insert(views.taken.extract(path));
  // A service item placed where a held copy lies here, now or once its folder
  // has moved, is held with it, unless it is tracked and stays in the pass:
  // taken out, it would read as deleted. One with no row is left unplaced
  // instead, so that the pass queues it again until it can be placed: no
  // excluded folder on the service holds it, so no inclusion would bring it back.
  std::vector<std::string> copies = here;
  for (const std::string& copy : held.with(HeldReason::ExcludedHere)) {
    if (std::string landed = landing_place(copy, views.base, remote); landed != copy) copies.push_back(std::move(landed));
  }
  // Left unplaced rather than taken out: queued again, the item is received
  // on every pass, so its place on the service, held above, stays current.
  for (const std::string& id : moved_in_ids) {
    if (const auto item = remote.find(id); item != remote.end()) item->second.rel_path.reset();
  }
  if (!copies.empty()) hold_items_at_copies(copies, views.base, tracked, remote, out.removed);
  views.remote = std::move(remote);
  out.views = std::move(views);
  return out;
}

}  // namespace vorlix::sync
