/*
 * Checks the pure planner: reconcile takes the last agreed state (BaseView), a local scan
 * (LocalView) and the service's items (RemoteView) and returns a list of plan actions. The helpers
 * below build these three views from a few fixed values, and each case names its expected plan.
 * Plans are compared as vectors of plan_action_debug strings, so the kind of each action, its
 * order and whatever the debug text shows must all match. Cases are grouped by what the base
 * holds: a tracked file or folder, a path taken over remotely, or nothing at all.
 */
#include "vorlix/sync/reconciler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlix::sync {
namespace {

// A tracked file as last agreed: 5 bytes, time 100, content "h1" on both sides.
BaseEntry tracked_file(const std::string& path, const std::string& id) {
  // Field order is time, size, id, path, updated_at, then two hashes and the folder flag. The
  // seventh field is the local hash on record: the "no local hash on record" case clears only that
  // field and stops rename pairing.
  return BaseEntry{100, 5, id, path, "u1", "h1", "h1", false};
}
BaseEntry tracked_folder(const std::string& path, const std::string& id) {
  // Folders carry no time, size or hash, so only presence and path can matter for them.
  return BaseEntry{std::nullopt, std::nullopt, id, path, "u1", std::nullopt, std::nullopt, true};
}

// A scan that skips hashing leaves the hash empty. Equality with the base then rests on size 5 and
// time 100 alone, which the reconciler treats as unchanged.
const LocalEntry kSameFile{std::nullopt, 5, 100, false};        // size and time as tracked: not hashed
const LocalEntry kEditedFile{"h2", 6, 200, false};              // hashed by the scan
// Has the same hash as the base but a new time. The "same hash counts as unchanged" case shows
// that the hash beats the time here.
const LocalEntry kTouchedFile{"h1", 5, 300, false};             // new time, same content
const LocalEntry kFolder{std::nullopt, 0, 100, true};

// The name is the part after the last '/'. For "d/b.txt", rfind returns 1 and the name is "b.txt".
// For "a.txt", rfind returns npos and npos + 1 wraps to 0, so the name is the whole path.
RemoteItem remote_file(const std::string& path, const std::string& hash = "h1", const std::string& updated = "u1") {
  return RemoteItem{5, false, path, path.substr(path.rfind('/') + 1), std::nullopt, updated, hash, false};
}
RemoteItem remote_folder(const std::string& path, const std::string& updated = "u1") {
  // Unlike remote_file, the name is the full path, even for a nested folder.
  return RemoteItem{std::nullopt, true, path, path, std::nullopt, updated, std::nullopt, false};
}
// Clears the path as well as setting deleted, so a trashed item is also unplaced. Cases that tell
// the two apart rely on the deleted flag.
RemoteItem trashed(RemoteItem item) {
  item.deleted = true;
  item.rel_path.reset();
  return item;
}
// An item the service lists without a resolved path. The cases below treat it as present but not
// moved, and as holding no path.
RemoteItem unplaced(RemoteItem item) {
  item.rel_path.reset();
  return item;
}

// Strings make a failing comparison print both plans readably, and equality checks order as well
// as content.
std::vector<std::string> debug(const std::vector<PlanAction>& plan) {
  std::vector<std::string> out;
  for (const auto& a : plan) out.push_back(plan_action_debug(a));
  return out;
}

struct Case {
  const char* name;
  BaseView base;
  LocalView local;
  RemoteView remote;
  std::vector<PlanAction> expected;
};

// Uses EXPECT rather than ASSERT, so every case in a table runs even after one fails; the case
// name is added to the failure message.
void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(debug(reconcile(c.base, c.local, c.remote)), debug(c.expected)) << c.name;
  }
}

TEST(Reconcile, TrackedFilePresentLocally) {
  const BaseView base{{"a.txt", tracked_file("a.txt", "r1")}};
  // A local edit against a remote deletion plans ForgetEntry then UploadNew: the row is dropped
  // and the file goes up as a new item. When a move and a change both apply, the MoveLocal comes
  // first and the later action uses the new path.
  run_cases({
      {"unchanged, remote absent", base, {{"a.txt", kSameFile}}, {}, {DeleteLocal{"r1", "a.txt"}}},
      {"unchanged, remote trashed",
       base,
       {{"a.txt", kSameFile}},
       {{"r1", trashed(remote_file("a.txt"))}},
       {DeleteLocal{"r1", "a.txt"}}},
      {"unchanged on both sides", base, {{"a.txt", kSameFile}}, {{"r1", remote_file("a.txt")}}, {}},
      {"same hash counts as unchanged", base, {{"a.txt", kTouchedFile}}, {{"r1", remote_file("a.txt")}}, {}},
      {"new remote version of the same content is recorded", base,
       {{"a.txt", kSameFile}},
       {{"r1", remote_file("a.txt", "h1", "u2")}},
       {AdoptConverged{"r1", "a.txt"}}},
      {"remote moved", base,
       {{"a.txt", kSameFile}},
       {{"r1", remote_file("d/b.txt")}},
       {MoveLocal{"r1", "a.txt", "d/b.txt"}}},
      {"remote edited", base,
       {{"a.txt", kSameFile}},
       {{"r1", remote_file("a.txt", "h3", "u2")}},
       {DownloadEdit{"r1", "a.txt", "h3"}}},
      {"remote edited and moved", base,
       {{"a.txt", kSameFile}},
       {{"r1", remote_file("b.txt", "h3", "u2")}},
       {MoveLocal{"r1", "a.txt", "b.txt"}, DownloadEdit{"r1", "b.txt", "h3"}}},
      {"local edit wins over remote deletion", base,
       {{"a.txt", kEditedFile}},
       {},
       {ForgetEntry{"r1"}, UploadNew{"a.txt"}}},
      {"edit in the row's own file-time tick: the hash decides", base,
       {{"a.txt", LocalEntry{"h2", 5, 100, false}}},
       {{"r1", remote_file("a.txt")}},
       {UploadEdit{"r1", "a.txt", "u1"}}},
      {"local edit, remote unchanged", base,
       {{"a.txt", kEditedFile}},
       {{"r1", remote_file("a.txt")}},
       {UploadEdit{"r1", "a.txt", "u1"}}},
      {"local edit, remote moved", base,
       {{"a.txt", kEditedFile}},
       {{"r1", remote_file("b.txt")}},
       {MoveLocal{"r1", "a.txt", "b.txt"}, UploadEdit{"r1", "b.txt", "u1"}}},
      {"both edited to the same content", base,
       {{"a.txt", kEditedFile}},
       {{"r1", remote_file("a.txt", "h2", "u2")}},
       {AdoptConverged{"r1", "a.txt"}}},
      {"both edited differently", base,
       {{"a.txt", kEditedFile}},
       {{"r1", remote_file("a.txt", "h3", "u2")}},
       {Conflict{"r1", "a.txt", "h3"}}},
      {"both edited, remote moved", base,
       {{"a.txt", kEditedFile}},
       {{"r1", remote_file("b.txt", "h3", "u2")}},
       {MoveLocal{"r1", "a.txt", "b.txt"}, Conflict{"r1", "b.txt", "h3"}}},
      {"remote without hash compares updated_at", base,
       {{"a.txt", kSameFile}},
       {{"r1", RemoteItem{5, false, "a.txt", "a.txt", std::nullopt, "u2", std::nullopt, false}}},
       {DownloadEdit{"r1", "a.txt", std::nullopt}}},
      {"remote without path is present, not moved", base,
       {{"a.txt", kSameFile}},
       {{"r1", unplaced(remote_file("a.txt"))}},
       {}},
  });
}

TEST(Reconcile, TrackedFileMissingLocally) {
  const BaseView base{{"a.txt", tracked_file("a.txt", "r1")}};
  // With the file gone locally, an unchanged remote item is trashed on the service, but a remote
  // edit brings it back as DownloadNew. A folder standing at the file's path counts as the file
  // being missing.
  run_cases({
      {"gone on both sides", base, {}, {}, {ForgetEntry{"r1"}}},
      {"remote edit wins over local deletion", base, {},
       {{"r1", remote_file("a.txt", "h3", "u2")}},
       {DownloadNew{"r1", "a.txt", "h3"}}},
      {"remote edited and moved", base, {},
       {{"r1", remote_file("b.txt", "h3", "u2")}},
       {DownloadNew{"r1", "b.txt", "h3"}}},
      {"local deletion trashes an unchanged remote file", base, {},
       {{"r1", remote_file("a.txt")}},
       {TrashRemote{"r1", "a.txt"}}},
      {"moved on both sides to the same place", base,
       {{"b.txt", kSameFile}},
       {{"r1", remote_file("b.txt")}},
       {MoveLocal{"r1", "a.txt", "b.txt"}}},
      {"moved on both sides, remote also edited", base,
       {{"b.txt", kSameFile}},
       {{"r1", remote_file("b.txt", "h3", "u2")}},
       {MoveLocal{"r1", "a.txt", "b.txt"}, DownloadEdit{"r1", "b.txt", "h3"}}},
      {"deleted locally, moved remotely to an empty place", base, {},
       {{"r1", remote_file("b.txt")}},
       {TrashRemote{"r1", "a.txt"}}},
      {"a local folder in its place counts as missing", base,
       {{"a.txt", kFolder}},
       {{"r1", remote_file("a.txt")}},
       {TrashRemote{"r1", "a.txt"}}},
      {"a local folder in its place, the file trashed there: the folder is new", base,
       {{"a.txt", kFolder}},
       {{"r1", trashed(remote_file("a.txt"))}},
       {ForgetEntry{"r1"}, MkdirRemote{"a.txt"}}},
  });
}

TEST(Reconcile, TrackedFolder) {
  const BaseView base{{"d", tracked_folder("d", "f1")}};
  const BaseView base_and_e{{"d", tracked_folder("d", "f1")}, {"e", tracked_folder("e", "f2")}};
  // updated_at is ignored for folders: "u9" against the base's "u1" plans nothing. In "moved
  // remotely onto a tracked local folder", the local "e" belongs to f2, so d is missing locally
  // and f1 is trashed, while f2 follows its own remote move to e2.
  run_cases({
      {"remote gone", base, {{"d", kFolder}}, {}, {DeleteLocal{"f1", "d"}}},
      {"present on both sides", base, {{"d", kFolder}}, {{"f1", remote_folder("d")}}, {}},
      {"updated_at never counts for a folder", base, {{"d", kFolder}}, {{"f1", remote_folder("d", "u9")}}, {}},
      {"path unresolved", base, {{"d", kFolder}}, {{"f1", unplaced(remote_folder("d"))}}, {}},
      {"remote moved", base, {{"d", kFolder}}, {{"f1", remote_folder("e")}}, {MoveLocal{"f1", "d", "e"}}},
      {"gone on both sides", base, {}, {}, {ForgetEntry{"f1"}}},
      {"moved on both sides", base, {{"e", kFolder}}, {{"f1", remote_folder("e")}}, {MoveLocal{"f1", "d", "e"}}},
      {"moved remotely onto a tracked local folder", base_and_e,
       {{"e", kFolder}},
       {{"f1", remote_folder("e")}, {"f2", remote_folder("e2")}},
       {TrashRemote{"f1", "d"}, MoveLocal{"f2", "e", "e2"}}},
      {"deleted locally", base, {}, {{"f1", remote_folder("d", "u9")}}, {TrashRemote{"f1", "d"}}},
      {"a local file in its place counts as missing", base,
       {{"d", kSameFile}},
       {{"f1", remote_folder("d")}},
       {TrashRemote{"f1", "d"}}},
      {"a local file in its place, the folder trashed there: the file is new", base,
       {{"d", kSameFile}},
       {{"f1", trashed(remote_folder("d"))}},
       {ForgetEntry{"f1"}, UploadNew{"d"}}},
  });
  // The service holds in it something this device never received (a new
  // item, a new version, an item moved in): the folder stays and comes back,
  // what this device knew inside it is trashed on its own.
  BaseView with_child = base;
  // A base with a tracked child, d/k, under the tracked folder d, whose path is missing locally in
  // every case below.
  with_child.emplace("d/k", tracked_file("d/k", "k1"));
  const RemoteView known{{"f1", remote_folder("d")}, {"k1", remote_file("d/k")}};
  // Returns a copy of known with one item added or replaced, so each case starts from the same
  // remote view.
  auto plus = [&](std::string id, RemoteItem item) {
    RemoteView r = known;
    r.insert_or_assign(std::move(id), std::move(item));
    return r;
  };
  // Only content this device never received brings d back as MkdirLocal. Otherwise the folder and
  // the child k1 are trashed. Where k1 itself has a new version, it comes down and is not trashed.
  run_cases({
      {"holding only what this device knows", with_child, {}, known, {TrashRemote{"f1", "d"}, TrashRemote{"k1", "d/k"}}},
      {"holding a new item", with_child, {{"d", kSameFile}}, plus("n", remote_file("d/sub/n")),
       {MkdirLocal{"f1", "d"}, DownloadNew{"n", "d/sub/n", "h1"}, TrashRemote{"k1", "d/k"}}},
      {"holding a new version", with_child, {}, plus("k1", remote_file("d/k", "h2", "u2")),
       {MkdirLocal{"f1", "d"}, DownloadNew{"k1", "d/k", "h2"}}},
  });
}

TEST(Reconcile, PathTakenByAnotherRemoteItem) {
  const BaseView file_base{{"a.txt", tracked_file("a.txt", "r1")}};
  const BaseView folder_base{{"d", tracked_folder("d", "f1")}};
  // A different remote id claiming a tracked path always starts with ForgetEntry for the old id.
  // The local content then decides between a download, an adoption and a conflict. When the old
  // item merely moves away, its MoveLocal comes first, so the new file lands on a free path.
  run_cases({
      {"new item over an unchanged local file", file_base,
       {{"a.txt", kSameFile}},
       {{"r2", remote_file("a.txt", "h5", "u5")}},
       {ForgetEntry{"r1"}, DownloadEdit{"r2", "a.txt", "h5"}}},
      {"new item over a changed local file, same content", file_base,
       {{"a.txt", kEditedFile}},
       {{"r2", remote_file("a.txt", "h2", "u5")}},
       {ForgetEntry{"r1"}, AdoptConverged{"r2", "a.txt"}}},
      {"new item over a changed local file, other content", file_base,
       {{"a.txt", kEditedFile}},
       {{"r2", remote_file("a.txt", "h5", "u5")}},
       {ForgetEntry{"r1"}, Conflict{"r2", "a.txt", "h5"}}},
      {"new folder over a tracked folder", folder_base,
       {{"d", kFolder}},
       {{"f2", remote_folder("d")}},
       {ForgetEntry{"f1"}, MkdirLocal{"f2", "d"}}},
      {"the taker is itself tracked elsewhere",
       {{"a.txt", tracked_file("a.txt", "r1")}, {"b.txt", tracked_file("b.txt", "r2")}},
       {{"a.txt", kSameFile}, {"b.txt", kSameFile}},
       {{"r2", remote_file("a.txt")}},
       {ForgetEntry{"r1"}, MoveLocal{"r2", "b.txt", "a.txt"}}},
      {"a new file where a tracked file leaves comes down after the move", file_base,
       {{"a.txt", kSameFile}},
       {{"r1", remote_file("b.txt")}, {"r2", remote_file("a.txt", "h5", "u5")}},
       {MoveLocal{"r1", "a.txt", "b.txt"}, DownloadNew{"r2", "a.txt", "h5"}}},
      {"the same content: the leaving file is not adopted", file_base,
       {{"a.txt", kEditedFile}},
       {{"r1", remote_file("b.txt", "h1")}, {"r2", remote_file("a.txt", "h2", "u5")}},
       {MoveLocal{"r1", "a.txt", "b.txt"}, UploadEdit{"r1", "b.txt", "u1"}, DownloadNew{"r2", "a.txt", "h2"}}},
      {"a new file where a file leaves with its renamed folder",
       {{"d", tracked_folder("d", "f1")}, {"d/n.txt", tracked_file("d/n.txt", "r1")}},
       {{"d", kFolder}, {"d/n.txt", kSameFile}},
       {{"f1", remote_folder("e")}, {"r1", remote_file("e/n.txt")}, {"f2", remote_folder("d")},
        {"r2", remote_file("d/n.txt", "h5", "u5")}},
       {MoveLocal{"f1", "d", "e"}, MoveLocal{"r1", "d/n.txt", "e/n.txt"}, MkdirLocal{"f2", "d"},
        DownloadNew{"r2", "d/n.txt", "h5"}}},
      {"two live items on one path: the greater id takes it", file_base,
       {{"a.txt", kSameFile}},
       {{"x1", remote_file("a.txt", "h7")}, {"x2", remote_file("a.txt", "h8")}},
       {ForgetEntry{"r1"}, DownloadEdit{"x2", "a.txt", "h8"}, Conflict{"x1", "a.txt", "h7"}}},
  });
}

TEST(Reconcile, NewRemoteItems) {
  // With an empty base, actions come out in id order: "a" downloads d/x.txt before "b" creates d.
  // Where a local file's content cannot be confirmed, because its hash differs or is missing as in
  // "d/nohash", the plan is a Conflict carrying the remote hash.
  run_cases({
      {"empty views", {}, {}, {}, {}},
      {"first pass into an empty folder, in id order", {}, {},
       {{"a", remote_file("d/x.txt", "hx")}, {"b", remote_folder("d")}, {"c", remote_file("top.txt", "ht")}},
       {DownloadNew{"a", "d/x.txt", "hx"}, MkdirLocal{"b", "d"}, DownloadNew{"c", "top.txt", "ht"}}},
      {"first pass over a folder holding the same files", {},
       {{"d", kFolder}, {"d/same", {"h1", 5, 1, false}}, {"d/other", {"h9", 5, 1, false}}, {"d/nohash", kSameFile}},
       {{"1", remote_folder("d")},
        {"2", remote_file("d/same")},
        {"3", remote_file("d/other")},
        {"4", remote_file("d/nohash")}},
       {MkdirLocal{"1", "d"}, AdoptConverged{"2", "d/same"}, Conflict{"3", "d/other", "h1"},
        Conflict{"4", "d/nohash", "h1"}}},
      {"a new local folder at the path of a new remote file goes aside with its content", {},
       {{"x", kFolder}, {"x/f", kEditedFile}, {"x/sub", kFolder}},
       {{"r", remote_file("x")}},
       {Conflict{"r", "x", "h1"}}},
      {"deleted and unplaced items are skipped", {}, {},
       {{"a", trashed(remote_file("a"))}, {"b", unplaced(remote_file("b"))}},
       {}},
  });
}

TEST(Reconcile, NewLocalItemsAndRenames) {
  const BaseView base{{"old.txt", tracked_file("old.txt", "r1")}};
  // Same size and hash as the base's old.txt but a different time, so only size and hash can pair
  // it as a rename.
  const LocalEntry same_content{"h1", 5, 999, false};
  // A new local path already held by a placed remote item gets no upload; the remote side plans
  // the Conflict instead. Of two local copies that both match, the first in path order becomes the
  // MoveRemote and the other is uploaded as new.
  run_cases({
      {"new folder and file", {}, {{"n", kFolder}, {"n/f", kEditedFile}}, {}, {MkdirRemote{"n"}, UploadNew{"n/f"}}},
      {"a path held by a remote item is left to the remote phase", {},
       {{"n", kEditedFile}},
       {{"r", remote_file("n")}},
       {Conflict{"r", "n", "h1"}}},
      {"an unplaced remote item does not hold its path", {},
       {{"n", kEditedFile}},
       {{"r", unplaced(remote_file("n"))}},
       {UploadNew{"n"}}},
      {"rename by size and hash", base, {{"new.txt", same_content}}, {{"r1", remote_file("old.txt")}},
       {MoveRemote{"r1", "old.txt", "new.txt"}}},
      {"rename by size and time when the scan gave no hash", base,
       {{"new.txt", kSameFile}},
       {{"r1", remote_file("old.txt")}},
       {MoveRemote{"r1", "old.txt", "new.txt"}}},
      {"two copies: the first in path order is the rename", base,
       {{"a.txt", same_content}, {"b.txt", same_content}},
       {{"r1", remote_file("old.txt")}},
       {MoveRemote{"r1", "old.txt", "a.txt"}, UploadNew{"b.txt"}}},
      {"renamed and edited: upload and trash", base,
       {{"new.txt", kEditedFile}},
       {{"r1", remote_file("old.txt")}},
       {UploadNew{"new.txt"}, TrashRemote{"r1", "old.txt"}}},
      {"a file moved under a new folder of its own old name", base,
       {{"old.txt", kFolder}, {"old.txt/f", same_content}},
       {{"r1", remote_file("old.txt")}},
       {MoveRemote{"r1", "old.txt", "old.txt/f"}}},
      {"no local hash on record: never paired",
       {{"old.txt", BaseEntry{100, 5, "r1", "old.txt", "u1", "h1", std::nullopt, false}}},
       {{"new.txt", same_content}},
       {{"r1", remote_file("old.txt")}},
       {UploadNew{"new.txt"}, TrashRemote{"r1", "old.txt"}}},
  });
}

// Traced: t2 has a local edit, giving UploadEdit; t3 moved remotely to z2, giving MoveLocal; a9 is
// new remotely, giving DownloadNew; "new" and "new/f" are new locally, giving MkdirRemote and
// UploadNew; t1 is missing locally but unchanged remotely, giving TrashRemote.
TEST(Reconcile, EmissionOrder) {
  const BaseView base{{"gone", tracked_file("gone", "t1")}, {"kept", tracked_file("kept", "t2")},
                      {"z", tracked_folder("z", "t3")}};
  const LocalView local{{"kept", kEditedFile}, {"new", kFolder}, {"new/f", kEditedFile}, {"z", kFolder}};
  const RemoteView remote{{"t1", remote_file("gone")},
                          {"t2", remote_file("kept")},
                          {"t3", remote_folder("z2")},
                          {"a9", remote_file("down", "hd")}};
  // Although "gone" sorts before "kept" in the base, its TrashRemote comes last. Trashes on the
  // service wait until every other phase has been planned.
  run_cases({{"phases in order", base, local, remote,
              {UploadEdit{"t2", "kept", "u1"}, MoveLocal{"t3", "z", "z2"}, DownloadNew{"a9", "down", "hd"},
               MkdirRemote{"new"}, UploadNew{"new/f"}, TrashRemote{"t1", "gone"}}}});
}

}  // namespace
}  // namespace vorlix::sync
