// Structure actions of the apply step: folders, moves and trash on the
// service; folders, removals and forgotten rows in the local folder.
#include "apply_fixture.h"
#include "vorlix/log.h"

namespace vorlix::sync::testing {
namespace {

using drive_service::Item;

class StructureTest : public ApplyFixture {};

// A service item the service no longer holds: only its row knows it.
Item gone(std::string id, std::string name, bool folder, std::optional<std::string> parent) {
  Item item;
  item.id = std::move(id);
  item.name = std::move(name);
  item.is_folder = folder;
  item.parent_id = std::move(parent);
  item.updated_at = "t";
  return item;
}

TEST_F(StructureTest, RemoteFoldersAreCreatedParentsFirst) {
  std::filesystem::create_directories(path("p/q"));
  std::filesystem::create_directories(path("u/v"));
  LogCapture logs;
  auto deferred = apply({MkdirRemote{"p/q"}, MkdirRemote{"u/v"}, MkdirRemote{"p"}}, {});
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());
  EXPECT_EQ(report_, (PassReport{.folders = 2, .errors = 1}));
  const auto p = service_.find({}, "p");
  const auto q = service_.find({}, "p/q");
  ASSERT_TRUE(p && q);
  EXPECT_EQ(q->parent_id, p->id);
  EXPECT_EQ(row_at("p/q")->parent_remote_id, p->id);
  EXPECT_EQ(row_at("p/q")->remote_updated_at, q->updated_at);
  EXPECT_FALSE(service_.find({}, "u/v"));
  EXPECT_NE(logs.joined().find("mkdir distant u/v: dossier parent inconnu: u"), std::string::npos);
}

// A rename alone, a move alone, and both (rename first) for a folder whose
// tracked descendants follow it.
TEST_F(StructureTest, RemoteMovesRenameThenMoveAndCarryDescendants) {
  const Item a = remote_folder("a");
  const Item b = remote_folder("b");
  const Item x = remote_file("x.txt", "x", a.id);
  const Item sub = remote_folder("sub", a.id);
  const Item f = remote_file("f.txt", "f", sub.id);
  const Item z = remote_file("z.txt", "z", b.id);
  track(a, "a");
  track(b, "b");
  track(x, "a/x.txt");
  track(sub, "a/sub");
  track(f, "a/sub/f.txt");
  track(z, "b/z.txt");

  auto deferred = apply({MoveRemote{x.id, "a/x.txt", "a/y.txt"}, MoveRemote{sub.id, "a/sub", "b/sub2"},
                         MoveRemote{z.id, "b/z.txt", "z.txt"}},
                        {});
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(report_.moved, 3u);
  EXPECT_EQ(service_.request_count("PATCH", "/api/v1/drive/files/*/"), 1u);
  EXPECT_EQ(service_.request_count("PATCH", "/api/v1/drive/files/*/move/"), 1u);
  EXPECT_EQ(service_.request_count("PATCH", "/api/v1/drive/folders/*/"), 1u);
  EXPECT_EQ(service_.request_count("PATCH", "/api/v1/drive/folders/*/move/"), 1u);
  EXPECT_EQ(remote_item(x.id).name, "y.txt");
  EXPECT_EQ(remote_item(sub.id).name, "sub2");
  EXPECT_EQ(remote_item(sub.id).parent_id, b.id);
  EXPECT_EQ(remote_item(z.id).parent_id, std::nullopt);
  EXPECT_EQ(row_of(sub.id)->rel_path, "b/sub2");
  EXPECT_EQ(row_of(sub.id)->parent_remote_id, b.id);
  EXPECT_EQ(row_of(f.id)->rel_path, "b/sub2/f.txt");
  EXPECT_EQ(row_of(z.id)->parent_remote_id, std::nullopt);
  EXPECT_EQ(activity()[0].detail, "b/z.txt");
}

// The service gives a renamed or moved item a new version: the row names it,
// so that an edit uploaded later is not refused as if the file had changed.
TEST_F(StructureTest, RemoteMoveRecordsTheNewVersion) {
  const Item a = remote_folder("a");
  const Item x = remote_file("x.txt", "x");
  track(a, "a");
  write("x.txt", "x");
  track(x, "x.txt");
  std::filesystem::create_directories(path("a"));
  std::filesystem::rename(path("x.txt"), path("a/y.txt"));

  ASSERT_TRUE(apply({MoveRemote{x.id, "x.txt", "a/y.txt"}}, {}));
  const std::string version = remote_item(x.id).updated_at;
  ASSERT_NE(version, x.updated_at);
  EXPECT_EQ(row_of(x.id)->remote_updated_at, version);

  write("a/y.txt", "x modifié");
  ASSERT_TRUE(apply({UploadEdit{x.id, "a/y.txt", row_of(x.id)->remote_updated_at}}, {}));
  EXPECT_EQ(report_.conflicts, 0u);
  EXPECT_EQ(*service_.content({}, x.id), "x modifié");
}

// A folder trashed on the service covers only what is still inside it there:
// a file the service moved out meanwhile is trashed on its own, never left
// live with its row gone (which would leave it missing here for good).
TEST_F(StructureTest, TrashOfAFolderDoesNotCoverAFileMovedOutOnTheService) {
  const Item dir = remote_folder("Projets");
  const Item inside = remote_file("reste.txt", "reste", dir.id);
  const Item out = remote_file("x", "x", dir.id);
  track(dir, "Projets");
  track(inside, "Projets/reste.txt");
  track(out, "Projets/x");
  ASSERT_TRUE(service_.move({}, out.id, std::nullopt));
  RemoteView remote;
  remote[dir.id] = as_remote(remote_item(dir.id), "Projets");
  remote[inside.id] = as_remote(remote_item(inside.id), "Projets/reste.txt");
  remote[out.id] = as_remote(remote_item(out.id), "x");

  auto deferred = apply({TrashRemote{dir.id, "Projets"}, TrashRemote{inside.id, "Projets/reste.txt"},
                         TrashRemote{out.id, "Projets/x"}},
                        remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(report_.deleted, 2u) << "the folder, and the file moved out of it";
  EXPECT_TRUE(remote_item(out.id).trashed_at.has_value());
  EXPECT_FALSE(service_.find({}, "x"));
  EXPECT_FALSE(row_of(out.id));
}

// A folder whose row another item took earlier in the pass is still trashed
// as a folder: sent as a file, the service would answer "unknown", which
// counts as done and would leave the folder live and untracked.
TEST_F(StructureTest, TrashOfAFolderWithoutRowTakesTheKindFromTheRemoteView) {
  const Item dir = remote_folder("Docs");
  const Item inside = remote_file("x", "x", dir.id);
  RemoteView remote;
  remote[dir.id] = as_remote(dir, "Docs");
  remote[inside.id] = as_remote(inside, "Docs/x");

  auto deferred = apply({TrashRemote{dir.id, "Docs"}}, remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(report_.deleted, 1u);
  EXPECT_TRUE(remote_item(dir.id).trashed_at.has_value());
  EXPECT_TRUE(remote_item(inside.id).trashed_at.has_value());
}

// A new remote folder whose path still holds a tracked folder that a local
// move takes elsewhere in the same plan waits for the next pass instead of
// taking that folder over.
TEST_F(StructureTest, LocalFolderCreationWaitsForAFolderMovingAway) {
  const Item old_dir = remote_folder("Photos");
  std::filesystem::create_directories(path("Photos"));
  write("Photos/p.jpg", "photo");
  track(old_dir, "Photos");
  ASSERT_TRUE(service_.rename({}, old_dir.id, "Projets"));
  const Item new_dir = remote_folder("Photos");
  RemoteView remote;
  remote[old_dir.id] = as_remote(remote_item(old_dir.id), "Projets");
  remote[new_dir.id] = as_remote(new_dir, "Photos");

  auto deferred = apply({MkdirLocal{new_dir.id, "Photos"}, MoveLocal{old_dir.id, "Photos", "Projets"}}, remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(*deferred, DeferredIds{new_dir.id});
  EXPECT_EQ(read("Projets/p.jpg"), "photo");
  EXPECT_EQ(row_of(old_dir.id)->rel_path, "Projets");
  EXPECT_FALSE(row_of(new_dir.id));
}

// The service renamed the file while it was moved here: the move sends the
// local name too, instead of carrying the service's new name next to a file
// that already holds it.
TEST_F(StructureTest, RemoteMoveSendsTheLocalNameAfterARemoteRename) {
  const Item dir = remote_folder("Archive");
  const Item file = remote_file("été.txt", "é", dir.id);
  remote_file("a.txt", "autre");
  track(dir, "Archive");
  track(file, "Archive/été.txt");
  ASSERT_TRUE(service_.rename({}, file.id, "a.txt"));
  RemoteView remote;
  remote[file.id] = as_remote(remote_item(file.id), "Archive/a.txt");

  ASSERT_TRUE(apply({MoveRemote{file.id, "Archive/été.txt", "été.txt"}}, remote));
  EXPECT_EQ(report_.moved, 1u);
  EXPECT_EQ(remote_item(file.id).name, "été.txt");
  EXPECT_EQ(remote_item(file.id).parent_id, std::nullopt);
}

// A file moved into a folder under a name that its old folder still holds:
// renamed in place first, it would be refused on every pass, so it moves first.
TEST_F(StructureTest, RemoteMoveGoesFirstWhenTheNewNameIsTakenWhereTheItemIs) {
  const Item dir = remote_folder("Docs");
  const Item file = remote_file("b.txt", "b");
  const Item other = remote_file("été.txt", "autre");
  track(dir, "Docs");
  track(file, "b.txt");
  track(other, "été.txt");
  RemoteView remote;
  remote[dir.id] = as_remote(dir, "Docs");
  remote[file.id] = as_remote(file, "b.txt");
  remote[other.id] = as_remote(other, "été.txt");

  ASSERT_TRUE(apply({MoveRemote{file.id, "b.txt", "Docs/été.txt"}}, remote));
  EXPECT_EQ(report_.moved, 1u);
  EXPECT_EQ(remote_item(file.id).name, "été.txt");
  EXPECT_EQ(remote_item(file.id).parent_id, dir.id);
  EXPECT_EQ(row_of(file.id)->rel_path, "Docs/été.txt");
  EXPECT_EQ(row_of(file.id)->remote_updated_at, remote_item(file.id).updated_at);
  EXPECT_EQ(remote_item(other.id).name, "été.txt");
}

// The service moved the file into a folder while it was renamed here: the
// local place wins, so the file comes back out under its new name instead of
// being renamed inside that folder, where the name is taken.
TEST_F(StructureTest, RemoteMoveBringsBackAFileTheServiceMovedMeanwhile) {
  const Item dir = remote_folder("Photos");
  const Item file = remote_file("b.txt", "b");
  const Item other = remote_file("photo.jpg", "autre", dir.id);
  track(dir, "Photos");
  track(file, "b.txt");
  track(other, "Photos/photo.jpg");
  ASSERT_TRUE(service_.move({}, file.id, dir.id));
  RemoteView remote;
  remote[dir.id] = as_remote(dir, "Photos");
  remote[other.id] = as_remote(other, "Photos/photo.jpg");
  remote[file.id] = as_remote(remote_item(file.id), "Photos/b.txt");

  ASSERT_TRUE(apply({MoveRemote{file.id, "b.txt", "photo.jpg"}}, remote));
  EXPECT_EQ(report_.moved, 1u);
  EXPECT_EQ(remote_item(file.id).name, "photo.jpg");
  EXPECT_EQ(remote_item(file.id).parent_id, std::nullopt);
  EXPECT_EQ(row_of(file.id)->rel_path, "photo.jpg");
  EXPECT_EQ(row_of(file.id)->parent_remote_id, std::nullopt);
}

// Trashing a folder keeps the row of a file the service moved out of it
// meanwhile (its local move is still to come): that file stays live there and
// must stay tracked, or it would never reach this device again.
TEST_F(StructureTest, TrashOfAFolderKeepsTheRowOfAFileMovedOutOnTheService) {
  const Item dir = remote_folder("Photos");
  const Item out = remote_file("notes.md", "n", dir.id);
  track(dir, "Photos");
  track(out, "Photos/notes.md");
  ASSERT_TRUE(service_.move({}, out.id, std::nullopt));
  RemoteView remote;
  remote[dir.id] = as_remote(remote_item(dir.id), "Photos");
  remote[out.id] = as_remote(remote_item(out.id), "notes.md");

  ASSERT_TRUE(apply({TrashRemote{dir.id, "Photos"}}, remote));
  EXPECT_TRUE(remote_item(dir.id).trashed_at.has_value());
  EXPECT_FALSE(row_of(dir.id));
  ASSERT_TRUE(row_of(out.id));
  EXPECT_EQ(row_of(out.id)->rel_path, "Photos/notes.md");
}

// The folder's row was carried by the pass (the plan names its old place),
// and a row inside it is stale: the service moved that folder out, and the
// pass placed what it holds where the service holds it. The trash keeps that
// row and what hangs from it, or the folder and file there go up again as new.
TEST_F(StructureTest, TrashOfAFolderKeepsWhatHangsFromARowMovedOutOnTheService) {
  const Item dir = remote_folder("Carton");
  const Item out = remote_folder("Sous", dir.id);
  const Item inner = remote_folder("Autre", out.id);
  const Item file = remote_file("y.txt", "y", inner.id);
  track(dir, "Bas/Carton");
  track(out, "Bas/Carton/Sous");
  track(inner, "Sous/Autre");
  track(file, "Sous/Autre/y.txt");
  ASSERT_TRUE(service_.move({}, out.id, std::nullopt));
  RemoteView remote;
  remote[dir.id] = as_remote(remote_item(dir.id), "Bas/Carton");
  remote[out.id] = as_remote(remote_item(out.id), "Sous");

  ASSERT_TRUE(apply({TrashRemote{dir.id, "Haut/Carton"}}, remote));
  EXPECT_TRUE(remote_item(dir.id).trashed_at.has_value());
  EXPECT_FALSE(row_of(dir.id));
  for (const Item& kept : {out, inner, file}) EXPECT_TRUE(row_of(kept.id)) << kept.name;
}

// 404 and 410 mean the item is already gone: done. Any other refusal keeps the rows.
TEST_F(StructureTest, TrashTreatsGoneItemsAsDone) {
  struct Case {
    int status;
    bool done;
  };
  for (const Case c : {Case{404, true}, Case{410, true}, Case{403, false}}) {
    SCOPED_TRACE(c.status);
    const Item item = remote_file("t" + std::to_string(c.status), "t");
    track(item, "t" + std::to_string(c.status));
    fail_next("DELETE", "/api/v1/drive/files/*/", c.status);
    report_ = {};
    auto deferred = apply({TrashRemote{item.id, item.name}}, {});
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_EQ(deferred->contains(item.id), !c.done) << "a failed trash replays the item's change";
    EXPECT_EQ(report_.deleted, c.done ? 1u : 0u);
    EXPECT_EQ(report_.errors, c.done ? 0u : 1u);
    EXPECT_EQ(row_of(item.id).has_value(), !c.done);
    EXPECT_EQ(!activity().empty() && activity()[0].rel_path == item.name, c.done);
  }
}

// A move that fails (here a passing server error) leaves the row with the
// name it had before the service renamed the item; the rename reported this
// pass must come again, or every later attempt would work on the stale name.
TEST_F(StructureTest, FailedRemoteMoveReplaysTheItemsChange) {
  const Item dir = remote_folder("Projets");
  const Item file = remote_file("photo.jpg", "p", dir.id);
  track(dir, "Projets");
  track(file, "Projets/photo.jpg");
  const Item renamed = *service_.rename({}, file.id, "a.txt");
  RemoteView remote;
  remote[dir.id] = as_remote(dir, "Projets");
  remote[file.id] = as_remote(renamed, "Projets/a.txt");
  fail_next("PATCH", "/api/v1/drive/files/*/", 500);

  auto deferred = apply({MoveRemote{file.id, "Projets/photo.jpg", "photo.jpg"}}, remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(*deferred, DeferredIds{file.id});
  EXPECT_EQ(report_.moved, 0u);
  EXPECT_EQ(report_.errors, 1u);
  EXPECT_EQ(row_of(file.id)->rel_path, "Projets/photo.jpg");
}

TEST_F(StructureTest, LocalFolderCreationMakesRoomOnlyForWhatIsNotLive) {
  const Item owner = remote_file("taken", "live file");
  write("taken", "live file");
  track(owner, "taken");
  write("in_the_way", "untracked");
  std::filesystem::create_directory(path("exists"));
  RemoteView remote;
  remote[owner.id] = as_remote(owner, "taken");
  for (const char* id : {"f-taken", "f-way", "f-exists"})
    remote[id] = RemoteItem{std::nullopt, true, "", id, {}, "t", {}, false};

  auto deferred = apply({MkdirLocal{"f-taken", "taken"}, MkdirLocal{"f-way", "in_the_way"},
                         MkdirLocal{"f-exists", "exists"}, MkdirLocal{"f-unknown", "unknown"}},
                        remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(*deferred, DeferredIds{"f-taken"});
  EXPECT_EQ(report_, (PassReport{.folders = 3, .errors = 1, .waiting = 1, .waited = {{"f-taken", "taken"}}}));
  EXPECT_EQ(read("taken"), "live file");
  EXPECT_EQ(row_at("taken")->remote_id, owner.id);
  EXPECT_TRUE(std::filesystem::is_directory(path("in_the_way")));
  // A file never sent stays in sight as a conflict copy, for the next pass to send.
  EXPECT_TRUE(quarantined().empty());
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(path(""))) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("in_the_way (conflit de ")) copies.push_back(read(name));
  }
  EXPECT_EQ(copies, std::vector<std::string>{"untracked"});
  EXPECT_EQ(row_at("in_the_way")->remote_id, "f-way");
  EXPECT_EQ(row_at("exists")->remote_id, "f-exists");
  EXPECT_TRUE(std::filesystem::is_directory(path("unknown")));
  EXPECT_FALSE(row_of("f-unknown"));
}

// A folder removed on the service goes to quarantine except what changed
// locally, which stays with its parent folders; the rows go either way.
TEST_F(StructureTest, LocalDeletionKeepsChangedContent) {
  write("proj/keep.txt", "v1");
  write("proj/same.txt", "same");
  write("proj/sub/deep.txt", "deep");
  write("proj/.DS_Store", "litter");
  track(gone("P", "proj", true, {}), "proj");
  track(gone("K", "keep.txt", false, "P"), "proj/keep.txt");
  track(gone("S", "same.txt", false, "P"), "proj/same.txt");
  track(gone("B", "sub", true, "P"), "proj/sub");
  track(gone("D", "deep.txt", false, "B"), "proj/sub/deep.txt");
  write("proj/keep.txt", "edited since");

  auto deferred = apply({DeleteLocal{"D", "proj/sub/deep.txt"}, DeleteLocal{"P", "proj"}}, {});
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());
  EXPECT_EQ(report_, (PassReport{.deleted = 1}));
  EXPECT_EQ(list("proj"), (std::vector<std::string>{"keep.txt"}));
  EXPECT_EQ(read("proj/keep.txt"), "edited since");
  EXPECT_EQ(quarantined(), (std::vector<std::string>{"deep", "litter", "same"}));
  for (const char* id : {"P", "K", "S", "B", "D"}) EXPECT_FALSE(row_of(id)) << id;
  ASSERT_EQ(activity().size(), 1u);
  EXPECT_EQ(activity()[0].action, "delete");
  EXPECT_EQ(activity()[0].direction, "down");
  EXPECT_EQ(activity()[0].detail, "contenu local jamais synchronisé conservé — sera renvoyé");
}

// A folder deleted on the service holds a folder deleted with it whose row
// another parent holds (the folder's own deletion does not reach it), and in
// it a place held back here: the held rows stay with their files, on the
// inner folder's road too, or the next pass sends the held file as new.
TEST_F(StructureTest, LocalDeletionKeepsTheRowsOfAHeldPlaceInACoveredFolder) {
  write("proj/sub/garde/r.txt", "held");
  write("proj/sub/s.txt", "synced");
  track(gone("P", "proj", true, {}), "proj");
  track(gone("B", "sub", true, "X"), "proj/sub");
  track(gone("S", "s.txt", false, "B"), "proj/sub/s.txt");
  track(gone("G", "garde", true, "B"), "proj/sub/garde");
  track(gone("R", "r.txt", false, "G"), "proj/sub/garde/r.txt");

  auto deferred = apply({DeleteLocal{"B", "proj/sub"}, DeleteLocal{"P", "proj"}}, {}, {"proj/sub/garde"});
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());
  EXPECT_EQ(read("proj/sub/garde/r.txt"), "held");
  EXPECT_EQ(quarantined(), (std::vector<std::string>{"synced"}));
  for (const char* id : {"G", "R"}) EXPECT_TRUE(row_of(id)) << id;
  for (const char* id : {"P", "B", "S"}) EXPECT_FALSE(row_of(id)) << id;
}

// The path now belongs to another tracked item: only the stale row goes, with no progress step.
TEST_F(StructureTest, LocalDeletionOfAPathTrackedByAnotherItemDropsOnlyItsRow) {
  const Item now = remote_file("doc.txt", "new owner");
  write("doc.txt", "new owner");
  track(now, "doc.txt");
  store::Entry stale = *row_of(now.id);
  stale.remote_id = "old";
  stale.rel_path = "elsewhere/doc.txt";
  ASSERT_TRUE(store::upsert_entry(*store_, stale));

  auto deferred = apply({DeleteLocal{"old", "doc.txt"}, ForgetEntry{"never-there"}}, {});
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());
  EXPECT_EQ(report_, PassReport{});
  EXPECT_FALSE(row_of("old"));
  EXPECT_EQ(row_at("doc.txt")->remote_id, now.id);
  EXPECT_EQ(read("doc.txt"), "new owner");
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0], (SyncProgress{std::nullopt, "done", 2, 2}));
}

}  // namespace
}  // namespace vorlix::sync::testing
