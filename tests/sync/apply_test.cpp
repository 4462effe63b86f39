// The apply step on a real folder and store against the local drive service.
#include <unistd.h>

#include <functional>
#include <thread>

#include "apply_fixture.h"
#include "vorlix/store/upload_sessions.h"
#include "vorlix/hash.h"
#include "vorlix/sync/download.h"
#include "vorlix/sync/transfer_retry.h"
#include "vorlix/sync/upload.h"

namespace vorlix::sync::testing {
namespace {

using drive_service::Item;

// A tracked item the service no longer knows.
Item gone_item(std::string id, std::string name, bool folder, std::optional<std::string> parent = std::nullopt) {
  Item item;
  item.parent_id = std::move(parent);
  item.id = std::move(id);
  item.name = std::move(name);
  item.is_folder = folder;
  item.updated_at = "2026-01-01T00:00:00Z";
  return item;
}

std::vector<std::optional<std::string>> currents(const std::vector<SyncProgress>& progress) {
  std::vector<std::optional<std::string>> out;
  for (const auto& p : progress) out.push_back(p.current);
  return out;
}

class ApplyPlanTest : public ApplyFixture {};

TEST_F(ApplyPlanTest, EmptyPlanReportsOnlyTheFinalProgress) {
  auto deferred = apply({}, {});
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0], (SyncProgress{std::nullopt, "done", 0, 0}));
  EXPECT_EQ(report_, PassReport{});
}

// Every variant in one plan, given in reverse bucket order: the buckets run in
// their fixed order, nested trash and deletion paths are dropped, and every
// action reaches its effect on the service, in the folder and in the store.
TEST_F(ApplyPlanTest, MixedPlanRunsEveryBucketInOrder) {
  RemoteView remote;
  auto place = [&](const Item& item, const std::string& rel) { remote[item.id] = as_remote(item, rel); };

  const Item new_dir = remote_folder("remote_dir");
  place(new_dir, "remote_dir");
  std::filesystem::create_directory(path("local_dir"));

  const Item moved_here = remote_file("ml_new.txt", "m1");
  write("ml_old.txt", "m1");
  track(moved_here, "ml_old.txt");
  place(moved_here, "ml_new.txt");

  const Item moved_there = remote_file("mr_old.txt", "m2");
  write("mr_new.txt", "m2");
  track(moved_there, "mr_old.txt");
  place(moved_there, "mr_old.txt");

  const Item same = remote_file("same.txt", "s");
  write("same.txt", "s");
  place(same, "same.txt");

  const Item fresh = remote_file("new_down.txt", "nd");
  place(fresh, "new_down.txt");

  const Item edited = remote_file("edit_down.txt", "v1");
  write("edit_down.txt", "v1");
  track(edited, "edit_down.txt");
  const Item edited_v2 = *service_.edit_file({}, edited.id, "v2 remote");
  place(edited_v2, "edit_down.txt");

  write("up_new.txt", "un");

  const Item up = remote_file("up_edit.txt", "e1");
  write("up_edit.txt", "e1");
  track(up, "up_edit.txt");
  write("up_edit.txt", "e2 local");
  place(up, "up_edit.txt");

  const Item both = remote_file("both.txt", "b1");
  write("both.txt", "b1");
  track(both, "both.txt");
  const Item both_v2 = *service_.edit_file({}, both.id, "b2 remote");
  write("both.txt", "b2 local");
  place(both_v2, "both.txt");

  const Item trash_dir = remote_folder("trash_dir");
  const Item trash_file = remote_file("b.txt", "t", trash_dir.id);
  track(trash_dir, "trash_dir");
  track(trash_file, "trash_dir/b.txt");
  place(trash_dir, "trash_dir");
  place(trash_file, "trash_dir/b.txt");

  write("del_dir/a.txt", "d");
  track(gone_item("gone-dir", "del_dir", true), "del_dir");
  track(gone_item("gone-file", "a.txt", false, "gone-dir"), "del_dir/a.txt");
  track(gone_item("gone-row", "gone.txt", false), "gone.txt");

  std::vector<PlanAction> plan = {
      ForgetEntry{"gone-row"},
      DeleteLocal{"gone-file", "del_dir/a.txt"},
      DeleteLocal{"gone-dir", "del_dir"},
      TrashRemote{trash_file.id, "trash_dir/b.txt"},
      TrashRemote{trash_dir.id, "trash_dir"},
      Conflict{both.id, "both.txt", both_v2.content_hash},
      UploadNew{"up_new.txt"},
      UploadEdit{up.id, "up_edit.txt", up.updated_at},
      DownloadNew{fresh.id, "new_down.txt", fresh.content_hash},
      DownloadEdit{edited.id, "edit_down.txt", edited_v2.content_hash},
      AdoptConverged{same.id, "same.txt"},
      MoveRemote{moved_there.id, "mr_old.txt", "mr_new.txt"},
      MoveLocal{moved_here.id, "ml_old.txt", "ml_new.txt"},
      MkdirRemote{"local_dir"},
      MkdirLocal{new_dir.id, "remote_dir"},
  };
  auto deferred = apply(std::move(plan), remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());

  using O = std::optional<std::string>;
  const std::vector<O> expected = {"remote_dir",   "local_dir",     "ml_new.txt", "mr_new.txt",  "same.txt",
                                   "new_down.txt", "edit_down.txt", "up_new.txt", "up_edit.txt", "both.txt",
                                   "trash_dir",    "del_dir",       std::nullopt};
  EXPECT_EQ(currents(progress_), expected);
  for (std::size_t i = 0; i + 1 < progress_.size(); ++i) {
    EXPECT_EQ(progress_[i].phase, "apply");
    EXPECT_EQ(progress_[i].done, i + 1);
    EXPECT_EQ(progress_[i].total, 15u);
  }
  EXPECT_EQ(progress_.back(), (SyncProgress{std::nullopt, "done", 15, 15}));
  EXPECT_EQ(report_, (PassReport{.downloaded = 2,
                                 .uploaded = 2,
                                 .folders = 2,
                                 .moved = 2,
                                 .deleted = 2,
                                 .conflicts = 1,
                                 .adopted = 1,
                                 .errors = 0}));

  // The folder.
  EXPECT_TRUE(std::filesystem::is_directory(path("remote_dir")));
  EXPECT_EQ(read("ml_new.txt"), "m1");
  EXPECT_FALSE(exists("ml_old.txt"));
  EXPECT_EQ(read("new_down.txt"), "nd");
  EXPECT_EQ(read("edit_down.txt"), "v2 remote");
  EXPECT_EQ(read("both.txt"), "b2 remote");
  EXPECT_FALSE(exists("del_dir"));
  EXPECT_EQ(quarantined(), (std::vector<std::string>{"<dir>", "v1"}));  // del_dir whole, the old edit_down.txt

  // The service.
  EXPECT_TRUE(service_.find({}, "local_dir"));
  EXPECT_EQ(*service_.content({}, service_.find({}, "up_new.txt")->id), "un");
  EXPECT_EQ(*service_.content({}, up.id), "e2 local");
  EXPECT_EQ(service_.item({}, moved_there.id)->name, "mr_new.txt");
  EXPECT_TRUE(service_.item({}, trash_dir.id)->trashed_at);

  // The store.
  EXPECT_EQ(row_of(new_dir.id)->rel_path, "remote_dir");
  EXPECT_EQ(row_of(moved_here.id)->rel_path, "ml_new.txt");
  EXPECT_EQ(row_of(moved_there.id)->rel_path, "mr_new.txt");
  EXPECT_EQ(row_of(same.id)->local_hash, same.content_hash);
  EXPECT_TRUE(row_at("local_dir"));
  EXPECT_FALSE(row_of(trash_file.id));
  EXPECT_FALSE(row_of("gone-dir"));
  EXPECT_FALSE(row_of("gone-file"));
  EXPECT_FALSE(row_of("gone-row"));

  // The local version of the conflict went up under its copy name.
  const auto names = list("");
  const auto copy =
      std::ranges::find_if(names, [](const std::string& n) { return n.starts_with("both (conflit de poste-test "); });
  ASSERT_NE(copy, names.end());
  EXPECT_EQ(read(*copy), "b2 local");
  EXPECT_TRUE(service_.find({}, *copy));
}

const std::string kStreamPath = "/api/v1/drive/files/*/stream/";

drive_service::Fault stream_fault(drive_service::Fault::Kind kind) {
  drive_service::Fault fault;
  fault.kind = kind;
  fault.method = "GET";
  fault.path = kStreamPath;
  return fault;
}

std::vector<std::string> conflict_copies(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (n.find("(conflit de poste-test ") != std::string::npos) out.push_back(n);
  return out;
}

// What a download finds at its place decides what happens to it: the
// unchanged tracked copy goes to quarantine, anything else stays beside the
// file as a conflict copy. Nothing local is lost either way.
TEST_F(ApplyPlanTest, DownloadKeepsTheLocalFileItReplaces) {
  struct Case {
    const char* name;
    bool tracked;
    bool edited_locally;
    bool expect_copy;
  };
  const Case cases[] = {
      {"unchanged tracked copy", true, false, false},
      {"edited since the last sync", true, true, true},
      {"never tracked", false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "doc" + std::to_string(n++) + ".txt";
    const Item v1 = remote_file(rel, "version 1");
    write(rel, "version 1");
    if (c.tracked) track(v1, rel);
    if (c.edited_locally) write(rel, "local edit, longer");
    const Item v2 = *service_.edit_file({}, v1.id, "version 2");
    RemoteView remote{{v2.id, as_remote(v2, rel)}};
    const PlanAction action = c.tracked ? PlanAction(DownloadEdit{v2.id, rel, v2.content_hash})
                                        : PlanAction(DownloadNew{v2.id, rel, v2.content_hash});
    const auto trash_before = quarantined();
    auto deferred = apply({action}, remote);
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_TRUE(deferred->empty());

    EXPECT_EQ(read(rel), "version 2");
    EXPECT_EQ(row_of(v2.id)->rel_path, rel);
    const auto copies = conflict_copies(list(""));
    std::vector<std::string> actions;
    for (const auto& a : activity())
      if (a.rel_path == rel) actions.push_back(a.action);
    if (c.expect_copy) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read(copies[0]), "local edit, longer");
      EXPECT_EQ(quarantined(), trash_before);
      EXPECT_EQ(actions, (std::vector<std::string>{"download", "conflict"}));
      std::filesystem::remove(path(copies[0]));
    } else {
      EXPECT_TRUE(copies.empty());
      auto trash_now = quarantined();
      EXPECT_EQ(trash_now.size(), trash_before.size() + 1);
      EXPECT_NE(std::ranges::find(trash_now, "version 1"), trash_now.end());
      EXPECT_EQ(actions, (std::vector<std::string>{"download"}));
    }
  }
  EXPECT_EQ(report_.downloaded, 3u);
}

// A download of an item whose row lies at another place (moved on the
// service, or carried off by a folder's move) clears that place once the file
// is in its new one: only the copy unchanged since its row goes to the
// quarantine; an edit made there goes aside as a conflict copy, which the
// next pass sends up, and nothing of it lies only in the quarantine.
TEST_F(ApplyPlanTest, DownloadClearsTheOldPlaceIntoTheQuarantineOnlyWhenUnchanged) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited at its old place" : "unchanged at its old place");
    const std::string old_place = edited ? "avant-modifié" : "avant";
    const Item v1 = remote_file(old_place + ".txt", "version 1");
    write(old_place + "/doc.txt", "version 1");
    track(v1, old_place + "/doc.txt");
    if (edited) write(old_place + "/doc.txt", "modifié ici, plus long");
    const Item v2 = *service_.edit_file({}, v1.id, "version 2");
    const std::string rel = old_place + "-après/doc.txt";
    const auto trash_before = quarantined();

    auto deferred = apply({DownloadEdit{v2.id, rel, v2.content_hash}}, {{v2.id, as_remote(v2, rel)}});
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_TRUE(deferred->empty());
    EXPECT_EQ(read(rel), "version 2");
    EXPECT_EQ(row_of(v2.id)->rel_path, rel);
    const auto copies = conflict_copies(list(old_place));
    if (edited) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read(old_place + "/" + copies[0]), "modifié ici, plus long");
      EXPECT_EQ(quarantined(), trash_before);
      EXPECT_TRUE(std::ranges::any_of(activity(), [&](const auto& a) {
        return a.action == "conflict" && a.rel_path == old_place + "/doc.txt";
      }));
    } else {
      EXPECT_TRUE(list(old_place).empty());
      auto trash_now = quarantined();
      EXPECT_EQ(trash_now.size(), trash_before.size() + 1);
      EXPECT_NE(std::ranges::find(trash_now, "version 1"), trash_now.end());
    }
  }
}

// A download records the hash of its content on both sides of its row, the
// service's when it gave one, else the one read from the file downloaded: a
// row never knows a file by its size alone (the pairing of renames and the
// waits for what a pass set aside compare hashes).
TEST_F(ApplyPlanTest, DownloadRecordsTheHashOfWhatItDownloaded) {
  for (const bool listed_with_hash : {true, false}) {
    SCOPED_TRACE(listed_with_hash ? "listed with its hash" : "listed without");
    const std::string rel = listed_with_hash ? "avec.txt" : "sans.txt";
    const std::string content = "contenu de " + rel;
    const Item file = remote_file(rel, content);
    RemoteItem item = as_remote(file, rel);
    if (!listed_with_hash) item.hash.reset();
    auto deferred = apply({DownloadNew{file.id, rel, item.hash}}, RemoteView{{file.id, item}});
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_TRUE(deferred->empty());
    EXPECT_EQ(read(rel), content);
    EXPECT_EQ(row_of(file.id)->local_hash, sha256_hex(content));
    EXPECT_EQ(row_of(file.id)->remote_hash, sha256_hex(content));
  }
}

// A file standing where a download's folder goes: the user's untracked file
// goes aside as a conflict copy so the folder can be made, but a tracked one
// is left to its own action, in place and under its name, and the download
// waits for it.
TEST_F(ApplyPlanTest, DownloadSetsAsideOnlyAnUntrackedFileWhereItsFolderGoes) {
  for (const bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked" : "untracked");
    const std::string name = tracked ? "suivi" : "libre";
    const Item in_the_way = remote_file(name + ".txt", "le fichier en travers");
    write(name, "le fichier en travers");
    if (tracked) track(in_the_way, name);
    const Item folder = remote_folder(name + "-dossier");
    const Item inside = remote_file("f.txt", "du dossier", folder.id);
    const std::string rel = name + "/f.txt";
    RemoteView remote{{inside.id, as_remote(inside, rel)}};

    auto deferred = apply({DownloadNew{inside.id, rel, inside.content_hash}}, remote);
    ASSERT_TRUE(deferred) << deferred.error().text();
    const auto copies = conflict_copies(list(""));
    if (tracked) {
      EXPECT_TRUE(copies.empty());
      EXPECT_EQ(read(name), "le fichier en travers");
      EXPECT_EQ(row_at(name)->remote_id, in_the_way.id);
    } else {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read(copies[0]), "le fichier en travers");
      EXPECT_EQ(read(rel), "du dossier");
      std::filesystem::remove(path(copies[0]));
    }
  }
}

// A download onto a path whose row belongs to another item takes the row's
// place; when that item is still live on the service (renamed there while its
// copy here moved away) and nothing placed it again during the step, it is
// kept for replay instead of being forgotten.
TEST_F(ApplyPlanTest, ItemWhoseRowADownloadDisplacesIsReplayedWhileLive) {
  enum class Fate { Renamed, Deleted, Unknown, PlacedAgain };
  struct Case {
    const char* label;
    std::string rel;
    std::string renamed;
    Fate fate;
    bool replayed;
  };
  const Case cases[] = {
      {"renamed on the service", "notes.md", "été.txt", Fate::Renamed, true},
      {"deleted on the service", "old.md", "gone.txt", Fate::Deleted, false},
      {"absent from the remote view", "plan.md", "ailleurs.txt", Fate::Unknown, false},
      {"placed again later in the step", "list.md", "liste.txt", Fate::PlacedAgain, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Item old_item = remote_file(c.rel, "old");
    track(old_item, c.rel);
    const Item renamed = *service_.rename({}, old_item.id, c.renamed);
    const Item fresh = remote_file(c.rel, "new");
    RemoteView remote{{fresh.id, as_remote(fresh, c.rel)}};
    if (c.fate != Fate::Unknown) {
      remote[old_item.id] = as_remote(renamed, c.renamed);
      remote[old_item.id].deleted = c.fate == Fate::Deleted;
    }
    std::vector<PlanAction> plan{DownloadNew{fresh.id, c.rel, fresh.content_hash}};
    if (c.fate == Fate::PlacedAgain) plan.emplace_back(DownloadNew{old_item.id, c.renamed, old_item.content_hash});

    auto deferred = apply(plan, remote);
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_EQ(read(c.rel), "new");
    EXPECT_EQ(row_of(fresh.id)->rel_path, c.rel);
    if (c.fate == Fate::PlacedAgain) {
      EXPECT_EQ(read(c.renamed), "old");
      EXPECT_EQ(row_of(old_item.id)->rel_path, c.renamed);
    } else {
      EXPECT_FALSE(row_of(old_item.id));
    }
    EXPECT_EQ(deferred->contains(old_item.id), c.replayed);
    EXPECT_FALSE(deferred->contains(fresh.id));
    // Not received by the pass (its folder moved), it comes back only with
    // the whole listing the next pass reads.
    EXPECT_EQ(store::get_config(*store_, kFullListingPendingKey).value().has_value(), c.replayed);
    ASSERT_TRUE(store::delete_config(*store_, kFullListingPendingKey));
  }
}

// The ids a step displaced belong to that step alone, whether it ran to its
// end or was stopped: a later step over the same engine and remote view,
// displacing nothing, replays none of them.
TEST_F(ApplyPlanTest, DisplacedIdsDoNotOutliveTheirStep) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "first step cancelled" : "first step completed");
    const std::string rel = stopped ? "b.md" : "a.md";
    const Item old_item = remote_file(rel, "old");
    track(old_item, rel);
    const Item renamed = *service_.rename({}, old_item.id, stopped ? "b-renommé.txt" : "a-renommé.txt");
    const Item fresh = remote_file(rel, "new");
    const RemoteView remote{{fresh.id, as_remote(fresh, rel)},
                            {old_item.id, as_remote(renamed, renamed.name)}};
    std::vector<PlanAction> plan{DownloadNew{fresh.id, rel, fresh.content_hash}};
    if (stopped) {
      write("one.txt", "1");
      write("two.txt", "2");
      plan.emplace_back(UploadNew{"one.txt"});
      plan.emplace_back(UploadNew{"two.txt"});
      engine_->progress = [this](const SyncProgress& p) {
        if (p.current == "one.txt") cancel_->store(true);
      };
    }

    auto first = apply(plan, remote);
    if (stopped) {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().text(), kCancelledText);
      cancel_->store(false);
      engine_->progress = nullptr;
    } else {
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_TRUE(first->contains(old_item.id));
    }
    EXPECT_EQ(read(rel), "new");
    EXPECT_FALSE(row_of(old_item.id));

    auto second = apply({}, remote);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->contains(old_item.id));
  }
}

// A file still being written is not sent: the attempt is recorded and the
// file goes up once it has settled and its retry is due.
TEST_F(ApplyPlanTest, UploadWaitsForAFileModifiedLessThanTwoSecondsAgo) {
  engine_->upload_settle_delay = std::chrono::seconds(2);
  write("fresh.txt", "still writing");
  const std::int64_t mtime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      100;
  set_mtime("fresh.txt", mtime);
  clock_.set(std::chrono::system_clock::time_point(std::chrono::seconds(mtime + 1)));

  auto first = apply({UploadNew{"fresh.txt"}}, {});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(report_.errors, 1u);
  EXPECT_EQ(report_.uploaded, 0u);
  EXPECT_FALSE(service_.find({}, "fresh.txt"));
  const auto record = retry_record(transfer_retry_key("up", "fresh.txt"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->attempts, 1u);
  EXPECT_EQ(record->next_try, mtime + 1 + 30);
  ASSERT_FALSE(activity().empty());
  EXPECT_EQ(activity()[0].action, "error");
  EXPECT_EQ(activity()[0].detail, std::string(kNotSettledText));

  clock_.advance(std::chrono::seconds(30));
  auto second = apply({UploadNew{"fresh.txt"}}, {});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(report_.uploaded, 1u);
  EXPECT_EQ(*service_.content({}, service_.find({}, "fresh.txt")->id), "still writing");
  EXPECT_FALSE(retry_record(transfer_retry_key("up", "fresh.txt")));
}

// An upload refused because the remote file changed is a conflict for the
// next pass: no back-off, no deferral, no activity row.
TEST_F(ApplyPlanTest, UploadRefusedWith412CountsAsAConflict) {
  const Item v1 = remote_file("shared.txt", "v1");
  write("shared.txt", "v1");
  track(v1, "shared.txt");
  write("shared.txt", "local v2");
  ASSERT_TRUE(service_.edit_file({}, v1.id, "remote v2"));
  RemoteView remote{{v1.id, as_remote(v1, "shared.txt")}};

  auto deferred = apply({UploadEdit{v1.id, "shared.txt", v1.updated_at}}, remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(*deferred, DeferredIds{v1.id}) << "the remote change must come again for the conflict to be seen";
  EXPECT_EQ(report_, (PassReport{.conflicts = 1}));
  EXPECT_FALSE(retry_record(transfer_retry_key("up", "shared.txt")));
  EXPECT_TRUE(activity().empty());
  EXPECT_EQ(*service_.content({}, v1.id), "remote v2");
  EXPECT_EQ(read("shared.txt"), "local v2");
}

// On an item the account may only read, the local edit cannot be sent: it is
// kept in the quarantine and the service's version comes back.
TEST_F(ApplyPlanTest, ReadOnlyConflictKeepsTheLocalEditInQuarantine) {
  const Item v1 = remote_file("rules.txt", "v1");
  write("rules.txt", "v1");
  track(v1, "rules.txt");
  write("rules.txt", "my edit");
  const Item v2 = *service_.edit_file({}, v1.id, "official v2");
  ASSERT_TRUE(service_.set_role({}, v1.id, "reader"));
  ASSERT_TRUE(engine_->read_only_ids.write([&](auto& ids) { ids.insert(v1.id); }));
  RemoteView remote{{v2.id, as_remote(v2, "rules.txt")}};

  auto deferred = apply({Conflict{v1.id, "rules.txt", v2.content_hash}}, remote);
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_TRUE(deferred->empty());
  EXPECT_EQ(report_.conflicts, 1u);
  EXPECT_EQ(read("rules.txt"), "official v2");
  EXPECT_EQ(quarantined(), (std::vector<std::string>{"my edit"}));
  EXPECT_TRUE(conflict_copies(list("")).empty());
  const auto rows = activity();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].action, "conflict");
  EXPECT_EQ(rows[0].detail, "édition locale en lecture seule conservée dans .vorlix/trash");
}

// An edit that does not reach the service, failed or waiting for its retry,
// keeps the change this pass received for its file, so the next pass sends it
// against the version the service really holds.
TEST_F(ApplyPlanTest, UploadEditThatDoesNotReachTheServiceKeepsItsChangeForReplay) {
  const Item v1 = remote_file("notes.txt", "v1");
  write("notes.txt", "v1");
  track(v1, "notes.txt");
  write("notes.txt", "local v2");
  RemoteView remote{{v1.id, as_remote(v1, "notes.txt")}};
  fail_next("POST", "/api/v1/drive/upload/", 500);
  const std::vector<PlanAction> plan = {UploadEdit{v1.id, "notes.txt", v1.updated_at}};

  for (const char* attempt : {"failed", "not due yet"}) {
    SCOPED_TRACE(attempt);
    report_ = {};
    auto deferred = apply(plan, remote);
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_EQ(*deferred, DeferredIds{v1.id});
    EXPECT_EQ(report_, (PassReport{.errors = 1}));
  }
  EXPECT_EQ(service_.request_count("POST", "/api/v1/drive/upload/"), 1u);
  EXPECT_EQ(*service_.content({}, v1.id), "v1");
}

// A transfer that keeps failing waits 30 s, then twice as long after every
// failure up to one hour, and is given up after the twentieth failure.
TEST_F(ApplyPlanTest, FailingDownloadBacksOffAndGivesUpAfterTwentyFailures) {
  const Item file = remote_file("flaky.bin", "content");
  RemoteView remote{{file.id, as_remote(file, "flaky.bin")}};
  auto failing = stream_fault(drive_service::Fault::Kind::Status);
  failing.count = 1000;
  service_.inject(failing);
  const std::string key = transfer_retry_key("down", "flaky.bin");
  const std::vector<PlanAction> plan = {DownloadNew{file.id, "flaky.bin", file.content_hash}};

  const std::int64_t delays[] = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (std::uint32_t attempt = 1; attempt <= 20; ++attempt) {
    SCOPED_TRACE(attempt);
    // Not due a second before the back-off ends.
    if (attempt > 1) {
      const auto before = service_.request_count("GET", kStreamPath);
      clock_.advance(std::chrono::seconds(retry_record(key)->next_try - clock_.unix_seconds() - 1));
      auto early = apply(plan, remote);
      ASSERT_TRUE(early) << early.error().text();
      EXPECT_EQ(*early, DeferredIds{file.id});
      EXPECT_EQ(service_.request_count("GET", kStreamPath), before);
      clock_.advance(std::chrono::seconds(1));
    }
    auto deferred = apply(plan, remote);
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_EQ(*deferred, DeferredIds{file.id});
    const auto record = retry_record(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->attempts, attempt);
    EXPECT_EQ(record->next_try - clock_.unix_seconds(), attempt <= 10 ? delays[attempt - 1] : 3600);
  }
  const auto requests = service_.request_count("GET", kStreamPath);
  clock_.advance(std::chrono::hours(24));
  auto given_up = apply(plan, remote);
  ASSERT_TRUE(given_up) << given_up.error().text();
  EXPECT_EQ(*given_up, DeferredIds{file.id});
  EXPECT_EQ(service_.request_count("GET", kStreamPath), requests);
  EXPECT_EQ(report_.downloaded, 0u);
  // The same failure again and again leaves one "error" row.
  const auto rows = activity();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "error");
  EXPECT_EQ(rows[0].direction, "down");
}

// A cancellation during a download abandons it at once: the partial file
// stays for the same version, the attempt is recorded, and once the record is
// due the download completes from that partial. Once the step's downloads
// have run, abandoned or not, the partials of other versions of the item and
// of items the plan does not download are gone.
TEST_F(ApplyPlanTest, AbandonedDownloadKeepsItsPartialAndResumesWhenDue) {
  const std::string content(300000, 'x');
  const Item file = remote_file("big.bin", content);
  RemoteView remote{{file.id, as_remote(file, "big.bin")}};
  const std::vector<PlanAction> plan = {DownloadNew{file.id, "big.bin", file.content_hash}};
  const std::string partial =
      std::string(kPartialDir) + "/" + partial_file_name(file.id, file.updated_at, file.size, file.content_hash);
  EXPECT_EQ(partial.size(), std::string(kPartialDir).size() + 1 + 86);
  write(partial, content.substr(0, 100000));
  const std::string stale = std::string(kPartialDir) + "/" + sha256_hex(file.id) + ".0000000000000000.part";
  const std::string other = std::string(kPartialDir) + "/" + sha256_hex("another-item") + ".0000000000000000.part";
  write(stale, "old version");
  write(other, "another item");

  auto stalled = stream_fault(drive_service::Fault::Kind::Delay);
  stalled.delay = std::chrono::milliseconds(1500);
  service_.inject(stalled);
  std::thread canceller = cancel_once_requested("GET", kStreamPath);
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = apply(plan, remote);
  const auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_NE(cancelled.error().text().find("SYNC_CANCELLED"), std::string::npos);
  EXPECT_LT(waited, std::chrono::milliseconds(1200));
  EXPECT_EQ(read(partial), content.substr(0, 100000));
  EXPECT_FALSE(exists(stale));
  EXPECT_FALSE(exists(other));
  EXPECT_FALSE(exists("big.bin"));
  EXPECT_EQ(retry_record(transfer_retry_key("down", "big.bin"))->attempts, 1u);
  ASSERT_FALSE(activity().empty());
  EXPECT_EQ(activity()[0].action, "error");
  EXPECT_EQ(activity()[0].detail, std::string(kDownloadAbandonedText));

  cancel_->store(false);
  auto not_due = apply(plan, remote);
  ASSERT_TRUE(not_due) << not_due.error().text();
  EXPECT_EQ(*not_due, DeferredIds{file.id});
  EXPECT_EQ(read(partial), content.substr(0, 100000));

  clock_.advance(std::chrono::seconds(30));
  auto resumed = apply(plan, remote);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_TRUE(resumed->empty());
  EXPECT_EQ(read("big.bin"), content);
  EXPECT_FALSE(exists(partial));
  EXPECT_FALSE(retry_record(transfer_retry_key("down", "big.bin")));
  EXPECT_EQ(report_.downloaded, 1u);
}

// How the pass after a failed download sees its item, and whether the
// partial that download left stays for a later one to resume.
struct PartialCase {
  const char* name;
  enum class Seen {
    NotDueYet,     // planned again, its retry not due
    InAConflict,   // a conflict downloads the service's version
    HeldUnplaced,  // in the service's view, left unplaced (held back until an inclusion)
    Trashed,       // the service trashed it
    NotNamed,      // gone from the view, as an id a hostile service names once
    OtherVersion,  // the service holds another version
  } seen;
  bool kept;
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PartialsAfterAFailedDownload : public ApplyFixture, public ::testing::WithParamInterface<PartialCase> {};

// Downloads that fail leave their partials. Once the next pass's downloads
// have run (whether it downloads anything or not), the partial stays while
// the service still holds the item at that version, and the download that
// comes once it is due resumes from it; it goes when the service no longer
// holds the item or holds another version, so that a service naming new ids
// on every pass cannot fill the folder. A file of another shape stays
// whatever its name ends with.
TEST_P(PartialsAfterAFailedDownload, StayWhileTheServiceHoldsTheItemAtThatVersion) {
  const std::string content(2000, 'k');
  const Item file = remote_file("kept.bin", content);
  const RemoteView remote{{file.id, as_remote(file, "kept.bin")}};
  const std::string partial =
      std::string(kPartialDir) + "/" + partial_file_name(file.id, file.updated_at, file.size, file.content_hash);
  const std::string other_shape = std::string(kPartialDir) + "/pas-un-partiel.part";
  auto failing = stream_fault(drive_service::Fault::Kind::Status);
  failing.count = 1000;
  service_.inject(failing);
  const PlanAction download = DownloadNew{file.id, "kept.bin", file.content_hash};
  auto failed = apply({download}, remote);
  ASSERT_TRUE(failed) << failed.error().text();
  ASSERT_EQ(*failed, DeferredIds{file.id});
  ASSERT_TRUE(exists(partial));
  const std::string fetched = content.substr(0, 1000);  // the bytes an earlier attempt fetched
  write(partial, fetched);
  write(other_shape, "autre chose");

  std::vector<PlanAction> plan;
  RemoteView seen = remote;
  RemoteItem& item = seen.at(file.id);
  switch (GetParam().seen) {
    case PartialCase::Seen::NotDueYet: plan = {download}; break;
    case PartialCase::Seen::InAConflict: plan = {Conflict{file.id, "kept.bin", file.content_hash}}; break;
    case PartialCase::Seen::HeldUnplaced: item.rel_path.reset(); break;
    case PartialCase::Seen::Trashed: item.deleted = true; break;
    case PartialCase::Seen::NotNamed: seen.clear(); break;
    case PartialCase::Seen::OtherVersion: item.updated_at = "2031-01-01T00:00:00Z"; break;
  }
  auto next = apply(plan, seen);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(exists(other_shape));  // not of a partial's shape: not the step's to remove
  ASSERT_EQ(exists(partial), GetParam().kept);
  if (!GetParam().kept) return;
  EXPECT_EQ(read(partial), fetched);

  // Resumed, only the rest is asked for: a whole download is cut where the rest ends.
  service_.clear_faults();
  auto cut = stream_fault(drive_service::Fault::Kind::Cut);
  cut.cut_after = content.size() - fetched.size();
  service_.inject(cut);
  clock_.advance(std::chrono::hours(24));
  auto resumed = apply({download}, remote);
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_TRUE(resumed->empty());
  EXPECT_EQ(read("kept.bin"), content);
  EXPECT_FALSE(exists(partial));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialsAfterAFailedDownload,
    ::testing::Values(PartialCase{"ItsRetryNotDueYet", PartialCase::Seen::NotDueYet, true},
                    PartialCase{"AConflictDownloadsIt", PartialCase::Seen::InAConflict, true},
                    PartialCase{"HeldUnplaced", PartialCase::Seen::HeldUnplaced, true},
                    PartialCase{"TrashedByTheService", PartialCase::Seen::Trashed, false},
                    PartialCase{"NoLongerNamed", PartialCase::Seen::NotNamed, false},
                    PartialCase{"AnotherVersion", PartialCase::Seen::OtherVersion, false}),
    [](const ::testing::TestParamInfo<PartialCase>& info) { return info.param.name; });

// What another local user or program plants at a partial download's name
// never has the download written through it: a second name of a file outside
// the space, or a file of another owner, is set aside for a new partial; a
// link, a FIFO or a folder there fails the download.
TEST_F(ApplyPlanTest, APlantedPartialIsNeverWrittenThrough) {
  const Item file = remote_file("doc.txt", "EVIL");
  RemoteView remote{{file.id, as_remote(file, "doc.txt")}};
  const std::vector<PlanAction> plan = {DownloadNew{file.id, "doc.txt", file.content_hash}};
  const std::string partial =
      std::string(kPartialDir) + "/" + partial_file_name(file.id, file.updated_at, file.size, file.content_hash);
  const fs::path victim = dir_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"hard link to a file outside", [&] { fs::create_hard_link(victim, path(partial)); }, std::nullopt},
      {"file of another owner",
       [&] {
         write(partial, "EV");
         ASSERT_EQ(::chown(path(partial).c_str(), 65534, 65534), 0);
       },
       std::nullopt},
      {"symbolic link", [&] { fs::create_symlink(victim, path(partial)); }, "Too many levels of symbolic links (os error 40)"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path(partial).c_str(), 0600), 0); }, "fichier temporaire ordinaire requis"},
      {"folder", [&] { fs::create_directory(path(partial)); }, "Is a directory (os error 21)"},
  };
  engine_->retry_base_delay = std::chrono::milliseconds(0);  // each case downloads at once
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == std::string("file of another owner") && ::geteuid() != 0) continue;  // only root can give a file away
    std::ofstream(victim, std::ios::trunc) << "ORIGINAL-OUTSIDE";
    c.plant();
    report_ = {};
    auto deferred = apply(plan, remote);
    ASSERT_TRUE(deferred) << deferred.error().text();
    if (c.error) {
      EXPECT_EQ(*deferred, DeferredIds{file.id});
      EXPECT_EQ(activity()[0].detail, *c.error);
      EXPECT_FALSE(exists("doc.txt"));
      fs::remove(path(partial));
    } else {
      EXPECT_TRUE(deferred->empty());
      EXPECT_EQ(read("doc.txt"), "EVIL");
      struct stat st {};
      ASSERT_EQ(::stat(path("doc.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_nlink, 1u);
      fs::remove(path("doc.txt"));
      ASSERT_TRUE(store::delete_entry(*store_, file.id));
    }
    std::stringstream outside;
    outside << std::ifstream(victim).rdbuf();
    EXPECT_EQ(outside.str(), "ORIGINAL-OUTSIDE");
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
  }
}

// Only a missing item counts as gone: a deletion whose path cannot be looked
// at (its folder was replaced by a file) is deferred and keeps its rows.
TEST_F(ApplyPlanTest, DeletionThatCannotLookAtItsPathIsDeferred) {
  write("notes", "a file where the folder was");
  track(gone_item("gone-notes", "notes", true), "notes/todo.txt");

  auto deferred = apply({DeleteLocal{"gone-notes", "notes/todo.txt"}}, {});
  ASSERT_TRUE(deferred) << deferred.error().text();
  EXPECT_EQ(*deferred, DeferredIds{"gone-notes"});
  EXPECT_EQ(report_, (PassReport{.errors = 1}));
  EXPECT_TRUE(row_of("gone-notes"));
  EXPECT_EQ(read("notes"), "a file where the folder was");
  EXPECT_TRUE(activity().empty());
}

// The scan's hash is reused only while size and time still match; otherwise
// the file is hashed again. A reused hash that does not fit the content is
// refused by the service, which shows that it was reused.
TEST_F(ApplyPlanTest, UploadReusesTheScanHashOnlyForTheSameSizeAndTime) {
  write("a.txt", "content");
  auto meta = engine_->mirror->symlink_metadata("a.txt");
  const std::int64_t mtime = *metadata_mtime_ns(*meta);
  const std::string bogus(64, '0');
  struct Case {
    std::int64_t scanned_mtime;
    bool uploaded;
  };
  for (const Case c : {Case{mtime, false}, Case{mtime + 1, true}}) {
    SCOPED_TRACE(c.scanned_mtime - mtime);
    ASSERT_TRUE(engine_->scan_hashes.write([&](auto& hashes) { hashes["a.txt"] = {7, c.scanned_mtime, bogus}; }));
    engine_->retry_base_delay = std::chrono::milliseconds(0);
    report_ = {};
    auto deferred = apply({UploadNew{"a.txt"}}, {});
    ASSERT_TRUE(deferred) << deferred.error().text();
    EXPECT_EQ(report_.uploaded, c.uploaded ? 1u : 0u);
    EXPECT_EQ(service_.find({}, "a.txt").has_value(), c.uploaded);
  }
  EXPECT_EQ(row_at("a.txt")->local_hash, sha256_hex("content"));
}

// A cancellation takes effect at the next checkpoint: nothing after it runs.
TEST_F(ApplyPlanTest, CancellationStopsBeforeTheNextAction) {
  write("one.txt", "1");
  write("two.txt", "2");
  const Item doomed = remote_file("doomed.txt", "d");
  track(doomed, "doomed.txt");
  engine_->progress = [this](const SyncProgress& p) {
    progress_.push_back(p);
    if (p.current == "one.txt") cancel_->store(true);
  };
  auto result = apply(
      {UploadNew{"one.txt"}, UploadNew{"two.txt"}, TrashRemote{doomed.id, "doomed.txt"}, ForgetEntry{doomed.id}}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), std::string(kCancelledText));
  // The running upload stopped hashing and was recorded; the next action never started.
  EXPECT_EQ(report_, (PassReport{.errors = 1}));
  EXPECT_EQ(activity()[0].detail, "SYNC_CANCELLED: calcul d’empreinte interrompu");
  EXPECT_EQ(currents(progress_), (std::vector<std::optional<std::string>>{"one.txt"}));
  EXPECT_FALSE(service_.find({}, "two.txt"));
  EXPECT_FALSE(remote_item(doomed.id).trashed_at);
  EXPECT_TRUE(row_of(doomed.id));
}

// A cancellation during a chunked upload abandons it and keeps its session;
// once due, the next attempt sends only the parts still missing.
TEST_F(ApplyPlanTest, AbandonedChunkedUploadKeepsItsSessionAndResumes) {
  const std::string content = std::string(9u << 20, 'c') + "end";
  write("video.bin", content);
  drive_service::Fault stalled;
  stalled.kind = drive_service::Fault::Kind::Delay;
  stalled.method = "PUT";
  stalled.path = "/api/v1/drive/upload/chunked/*/parts/2/";
  stalled.delay = std::chrono::milliseconds(1500);
  service_.inject(stalled);
  std::thread canceller([this] {
    // Cancel once the first part is recorded, while the second one stalls.
    for (int i = 0; i < 2000; ++i) {
      auto session = store::load_upload_session(*store_, "video.bin");
      if (session && *session && !(*session)->parts_done.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel_->store(true);
  });
  auto cancelled = apply({UploadNew{"video.bin"}}, {});
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), std::string(kCancelledText));
  EXPECT_EQ(activity()[0].detail, std::string(kUploadAbandonedText));
  EXPECT_EQ(retry_record(transfer_retry_key("up", "video.bin"))->attempts, 1u);
  const auto session = *store::load_upload_session(*store_, "video.bin");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->parts_done, std::vector<std::uint32_t>{1});

  cancel_->store(false);
  clock_.advance(std::chrono::seconds(30));
  auto resumed = apply({UploadNew{"video.bin"}}, {});
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(report_.uploaded, 1u);
  EXPECT_EQ(*service_.content({}, service_.find({}, "video.bin")->id), content);
  EXPECT_EQ(service_.request_count("PUT", "/api/v1/drive/upload/chunked/*/parts/1/"), 1u);
  EXPECT_FALSE(*store::load_upload_session(*store_, "video.bin"));
}

}  // namespace
}  // namespace vorlix::sync::testing
