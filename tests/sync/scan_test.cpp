/*
 * Tests the engine's scan of the local tree against a real folder in a temporary directory,
 * together with the helpers around it. The fixture makes a space root holding `.vorlix` and opens
 * a store outside that root. Each `engine()` call builds a fresh engine that shares the fixture's
 * store and cancel flag; its progress callback records every report and can raise the flag on a
 * chosen phase. Tests give the scan base entries, either written by hand or loaded from the store.
 * They then check the returned view (path to entry, listed in byte order of paths), the engine's
 * hash cache, "blocked" activity rows, progress records and exact error texts. Further tests cover
 * forgetting ignored rows, quarantine naming, path and time conversion, checkpoints and poisoned
 * locks.
 */
#include "vorlix/sync/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "vorlix/hash.h"
#include "vorlix/log.h"
#include "vorlix/log_escape.h"
#include "vorlix/store/activity.h"
#include "vorlix/sync/base_view.h"
#include "vorlix/sync/quarantine.h"

namespace vorlix::sync {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first so nested paths work; the temporary stream closes at the end of
// the statement, so the bytes are on disk before any later stat.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

struct Stat {
  std::uint64_t size;
  std::int64_t mtime_ns;
};
// Uses lstat, so a link reports its own size and time, not its target's; nanoseconds are seconds
// times 1e9 plus the remainder, e.g. 2 s and 3 ns give 2'000'000'003. A failed lstat only records
// a test failure and returns the zeroed fields.
Stat stat_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

// Sets both access and modification time; AT_SYMLINK_NOFOLLOW applies them to a link itself, and a
// negative second count gives a time before the epoch.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "space";
    fs::create_directories(root_ / ".vorlix");
    // The database sits beside the root, not inside it, so the scan never lists it.
    auto store = store::open_store((tmp_ / "sync.db").string());
    ASSERT_TRUE(store) << store.error().text();
    store_ = *store;
    // One flag for the whole test: every engine built later shares it, so a test reusing it must
    // reset it.
    cancel_ = std::make_shared<std::atomic<bool>>(false);
  }

  // The lambda captures `this`, so the fixture must outlive every engine it returns; a mirror that
  // fails to open becomes an engine whose mirror holds the error text.
  std::unique_ptr<SyncEngine> engine() {
    auto mirror = store::Mirror::open(root_.string());
    auto http = std::make_shared<api::HttpClient>(api::ClientSettings{});
    auto e = std::unique_ptr<SyncEngine>(new SyncEngine{
        .client = api::ApiClient(http, "http://127.0.0.1:9", nullptr),
        .root = root_.string(),
        .device_name = "poste",
        .mirror = mirror ? std::expected<store::Mirror, std::string>(*mirror)
                         : std::unexpected("miroir inaccessible: " + mirror.error().text()),
        .store = store_,
        .progress = [this](const SyncProgress& p) {
          progress_.push_back(p);
          // The report that matches `cancel_at_` is recorded before the flag is set, so it still
          // appears in `progress_`.
          if (cancel_at_ && p.phase == *cancel_at_) cancel_->store(true);
        },
        .cancel_flag = cancel_,
    });
    return e;
  }

  // A base entry recording the file as it is now on disk.
  BaseEntry tracked(const std::string& rel, const std::string& id, bool folder = false) {
    const Stat s = stat_of(root_ / rel);
    return BaseEntry{s.mtime_ns, static_cast<std::int64_t>(s.size), id, rel, "u", "h", "h", folder};
  }

  // Reads at most the 100 newest activity rows and keeps only those whose action is "blocked".
  std::vector<store::ActivityEntry> blocked_rows() {
    auto rows = store::list_recent_activity(*store_, 100);
    EXPECT_TRUE(rows);
    std::vector<store::ActivityEntry> out;
    for (const auto& r : *rows) {
      if (r.action == "blocked") out.push_back(r);
    }
    return out;
  }

  test::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::optional<std::string> cancel_at_;
  std::vector<SyncProgress> progress_;
};

TEST_F(ScanTest, RealFolder) {
  write_file(root_ / "docs/same.txt", "AAAA");
  write_file(root_ / "new.txt", "hello");
  write_file(root_ / "Setup.EXE", "MZ");
  write_file(root_ / "run.exe", "tracked but changed");
  write_file(root_ / ".vorlix/owner", "x");
  write_file(root_ / "draft.tmp", "ignored");
  write_file(root_ / "old.txt", "1969");
  // A time before the epoch: the view below records it as 0.
  set_mtime(root_ / "old.txt", -10, 0);
  fs::create_directories(root_ / "tools.exe");
  fs::create_directories(tmp_ / "outside");
  write_file(tmp_ / "outside/secret", "s");
  // The untracked link to a folder outside the root is left out of the view; the tracked link
  // beside it is kept with its tracked values.
  fs::create_directory_symlink(tmp_ / "outside", root_ / "link");
  fs::create_symlink(tmp_ / "outside/secret", root_ / "tracked-link");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // Decomposed form on disk while the base tracks the composed spelling: the view lists the
  // decomposed path and hashes it, and the composed row is absent.
  write_file(root_ / "E\u0301te\u0301.txt", "nfd");  // on disk in decomposed form

  BaseView base;
  base["docs/same.txt"] = tracked("docs/same.txt", "r-same");
  // Same size and time as recorded, other bytes: an unchanged file is never read.
  const Stat before = stat_of(root_ / "docs/same.txt");
  // Same four-byte size and the recorded time restored below, so size and time match the base
  // entry and the null hash proves the file was not read.
  write_file(root_ / "docs/same.txt", "BBBB");
  set_mtime(root_ / "docs/same.txt", before.mtime_ns / 1'000'000'000, before.mtime_ns % 1'000'000'000);
  // Tracked with size 1 and time 1, so it differs and is hashed; being tracked, it is not blocked
  // despite its extension, unlike the untracked "Setup.EXE".
  base["run.exe"] = BaseEntry{1, 1, "r-run", "run.exe", "u", "h", "h", false};
  base["gone.txt"] = BaseEntry{1, 1, "r-gone", "gone.txt", "u", "h", "h", false};
  base["tracked-link"] = BaseEntry{5, 7, "r-link", "tracked-link", "u", "h", "hl", false};
  base["\u00c9t\u00e9.txt"] = BaseEntry{1, 3, "r-nfc", "\u00c9t\u00e9.txt", "u", "h", "h", false};

  auto e = engine();
  auto view = scan_local_tree(*e, base);
  ASSERT_TRUE(view) << view.error().text();

  std::vector<std::string> paths;
  for (const auto& [p, entry] : *view) paths.push_back(p);
  // Left out: `.vorlix`, draft.tmp, Setup.EXE, link, fifo, gone.txt and the composed name.
  const std::vector<std::string> expected_paths{"E\u0301te\u0301.txt", "docs", "docs/same.txt", "new.txt",
                                                "old.txt", "run.exe", "tools.exe", "tracked-link"};
  EXPECT_EQ(paths, expected_paths);
  EXPECT_EQ(view->at("docs/same.txt").hash, std::nullopt);
  EXPECT_EQ(view->at("new.txt").hash, sha256_hex("hello"));
  EXPECT_EQ(view->at("new.txt").size, 5u);
  EXPECT_EQ(view->at("run.exe").hash, sha256_hex("tracked but changed"));
  EXPECT_EQ(view->at("old.txt").mtime_ns, 0);
  EXPECT_TRUE(view->at("tools.exe").is_dir);
  const LocalEntry carried{"hl", 7, 5, false};
  EXPECT_EQ(view->at("tracked-link").hash, carried.hash);
  EXPECT_EQ(view->at("tracked-link").size, carried.size);
  EXPECT_EQ(view->at("tracked-link").mtime_ns, carried.mtime_ns);

  // The cache holds only files hashed in this scan: docs/same.txt (unchanged) and tracked-link
  // (carried) have no entry.
  auto hashes = e->scan_hashes.read([](const auto& m) { return m; });
  ASSERT_TRUE(hashes);
  std::vector<std::string> hashed;
  for (const auto& [p, h] : *hashes) hashed.push_back(p);
  EXPECT_EQ(hashed, (std::vector<std::string>{"E\u0301te\u0301.txt", "new.txt", "old.txt", "run.exe"}));
  // A cache entry is size, lstat mtime and hash.
  EXPECT_EQ(hashes->at("new.txt"), (ScannedHash{5, stat_of(root_ / "new.txt").mtime_ns, sha256_hex("hello")}));

  ASSERT_EQ(blocked_rows().size(), 1u);
  EXPECT_EQ(blocked_rows()[0].rel_path, "Setup.EXE");
  EXPECT_EQ(blocked_rows()[0].direction, std::optional<std::string>("up"));
  EXPECT_EQ(blocked_rows()[0].detail, std::optional<std::string>("type de fichier interdit"));

  // Progress: one opening record, one per listed entry, a second one for each hashed file.
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front(), (SyncProgress{std::nullopt, "scan", 0, 0}));
  // Listed entries are indexed in byte order from 0: E…(0), Setup.EXE(1), docs(2),
  // docs/same.txt(3), new.txt(4), old.txt(5), run.exe(6), tools.exe(7); the 4 hashed files add one
  // "hash" report each, 1 + 8 + 4 = 13.
  const std::uint64_t n = 8;  // listed: the view without tracked-link, plus Setup.EXE
  EXPECT_EQ(progress_.size(), 1 + n + 4);
  const auto new_txt = std::ranges::find(progress_, SyncProgress{"new.txt", "scan", 4, n});
  ASSERT_NE(new_txt, progress_.end());
  // The hash report follows its scan report directly and carries the same index.
  EXPECT_EQ(*(new_txt + 1), (SyncProgress{"new.txt", "hash", 4, n}));
  EXPECT_EQ(progress_.back(), (SyncProgress{"tools.exe", "scan", n - 1, n}));

  // A second scan sees the same folder and writes no second row for the unchanged forbidden file.
  auto again = scan_local_tree(*e, base);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->size(), view->size());
  EXPECT_EQ(blocked_rows().size(), 1u);
}

// A tracked folder deleted with what it held: every row under it is absent,
// while a tracked link beside it whose name shares its start is still carried.
TEST_F(ScanTest, RowsUnderAMissingFolderAreAbsent) {
  fs::create_directories(tmp_ / "outside");
  fs::create_directories(root_ / "gone-x");
  fs::create_symlink(tmp_ / "outside", root_ / "gone-x/link");
  BaseView base;
  // "gone-x/link" shares the prefix "gone", so only paths under "gone/" may be dropped with the
  // missing folder; entries not ending in "txt" or "link" are marked as folders.
  for (const std::string rel : {"gone", "gone/sub", "gone/a.txt", "gone/sub/b.txt", "gone-x/link"}) {
    base[rel] = BaseEntry{1, 1, "r-" + rel, rel, "u", "h", "h", !rel.ends_with("txt") && !rel.ends_with("link")};
  }

  auto view = scan_local_tree(*engine(), base);
  ASSERT_TRUE(view) << view.error().text();
  std::vector<std::string> paths;
  for (const auto& [p, entry] : *view) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"gone-x", "gone-x/link"}));
}

// A link or a special file standing at a tracked path keeps its tracked
// values, in the root as in a subfolder; a tracked file deleted beside them is
// absent.
TEST_F(ScanTest, LinksAndSpecialFilesKeepTheirTrackedValues) {
  fs::create_directories(tmp_ / "outside");
  write_file(root_ / "sub/kept.txt", "k");
  BaseView base;
  // The same three names are tracked in the root and in "sub/", so both depths are checked.
  for (const std::string folder : {"", "sub/"}) {
    fs::create_symlink(tmp_ / "outside", root_ / (folder + "link"));
    ASSERT_EQ(::mkfifo((root_ / (folder + "fifo")).c_str(), 0600), 0);
    for (const std::string name : {"link", "fifo", "deleted.txt"}) {
      base[folder + name] = BaseEntry{1, 1, "r-" + folder + name, folder + name, "u", "h", "h", false};
    }
  }

  auto view = scan_local_tree(*engine(), base);
  ASSERT_TRUE(view) << view.error().text();
  std::vector<std::string> paths;
  for (const auto& [p, entry] : *view) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"fifo", "link", "sub", "sub/fifo", "sub/kept.txt", "sub/link"}));
  // The fifo's hash is the tracked local hash "h", not one read from disk.
  EXPECT_EQ(view->at("sub/fifo").hash, std::optional<std::string>("h"));
}

// An editor that saves by moving the old file aside and writing a new one
// leaves the name empty for a moment: a tracked file missing while the walk
// read its folder, and back before the presence check, is not deleted (it
// keeps its tracked values until the next scan reads it); one still missing is.
TEST_F(ScanTest, AFileBackAfterTheWalkIsNotGone) {
  write_file(root_ / "sub/other.txt", "o");
  BaseView base;
  base["sub"] = tracked("sub", "r-sub", true);
  for (const std::string folder : {"", "sub/"}) {
    for (const std::string name : {"saved.txt", "deleted.txt"}) {
      write_file(root_ / (folder + name), "v1");
      // Tracked from the real file, then removed, so each tracked row points to a missing file
      // when the walk runs.
      base[folder + name] = tracked(folder + name, "r-" + folder + name);
      fs::remove(root_ / (folder + name));
    }
  }

  auto e = engine();
  // The walk and the finish are called apart so files can be rewritten between them, as an
  // editor's save would do.
  auto walked = walk_local_tree(*e);
  ASSERT_TRUE(walked) << walked.error().text();
  for (const std::string folder : {"", "sub/"}) write_file(root_ / (folder + "saved.txt"), "v2");
  auto view = finish_local_scan(*e, base, std::move(*walked));

  ASSERT_TRUE(view) << view.error().text();
  std::vector<std::string> paths;
  for (const auto& [p, entry] : *view) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"saved.txt", "sub", "sub/other.txt", "sub/saved.txt"}));
  // "v2" was written after the walk, so the view keeps the tracked hash and mtime recorded for
  // "v1".
  EXPECT_EQ(view->at("sub/saved.txt").hash, base.at("sub/saved.txt").local_hash);
  EXPECT_EQ(view->at("sub/saved.txt").mtime_ns, base.at("sub/saved.txt").local_mtime_ns);
}

// A row written in the same file-time tick as its file cannot tell a later
// same-size write from the file it recorded: its content is hashed whatever
// size and time say, and a proved, long-settled one is hashed no more.
TEST_F(ScanTest, RacilyCleanRowsAreHashed) {
  write_file(root_ / "settled.txt", "AAAA");
  // An hour in the past: long settled by its own time.
  set_mtime(root_ / "settled.txt", std::time(nullptr) - 3600, 0);
  write_file(root_ / "edited.txt", "BBBB");
  const Stat recorded = stat_of(root_ / "edited.txt");
  // Each row records the file's current size and mtime with the hash of the given content, so the
  // row matches the disk when written.
  auto row = [&](const std::string& rel, const std::string& id, std::string_view content) {
    const Stat s = stat_of(root_ / rel);
    store::Entry e{.remote_id = id, .item_type = "file", .name = rel, .rel_path = rel, .remote_updated_at = "u"};
    e.local_mtime_ns = s.mtime_ns;
    e.local_size = static_cast<std::int64_t>(s.size);
    e.local_hash = sha256_hex(content);
    ASSERT_TRUE(store::upsert_entry(*store_, e));
  };
  row("settled.txt", "r-settled", "AAAA");
  row("edited.txt", "r-edited", "BBBB");
  // Written in the tick the row was recorded: same size, same time, other bytes.
  write_file(root_ / "edited.txt", "CCCC");
  set_mtime(root_ / "edited.txt", recorded.mtime_ns / 1'000'000'000, recorded.mtime_ns % 1'000'000'000);
  // The settled file's row was written within the margin of its time too.
  ASSERT_TRUE(store_->with_connection([](store::Connection& c) {
    return store::Statement::prepare(c, "UPDATE entries SET updated_at_local = datetime('now', '-1 hour') "
                                        "WHERE remote_id = 'r-settled'")->run();
  }));

  // Rebuilds the base from the stored rows and marks racily clean entries, with an empty second
  // view.
  auto base_now = [&] {
    BaseView base = build_base_map(store::load_entries(*store_).value());
    BaseView none;
    EXPECT_TRUE(mark_racily_clean(*store_, base, none));
    return base;
  };
  BaseView base = base_now();
  EXPECT_TRUE(base.at("settled.txt").racily_clean);
  EXPECT_TRUE(base.at("edited.txt").racily_clean);
  auto e = engine();
  auto view = scan_local_tree(*e, base);
  ASSERT_TRUE(view) << view.error().text();
  // Same size and time as the row, yet the new bytes are seen because the row is racily clean.
  EXPECT_EQ(view->at("edited.txt").hash, sha256_hex("CCCC"));
  EXPECT_EQ(view->at("settled.txt").hash, sha256_hex("AAAA"));

  // The settled file's content is proved: its next scan trusts size and time again.
  base = base_now();
  // The first scan's hash matched the settled row, so the mark no longer flags it; edited.txt's
  // content differs from its row and stays flagged.
  EXPECT_FALSE(base.at("settled.txt").racily_clean);
  EXPECT_TRUE(base.at("edited.txt").racily_clean);
  view = scan_local_tree(*e, base);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->at("settled.txt").hash, std::nullopt);
  EXPECT_EQ(view->at("edited.txt").hash, sha256_hex("CCCC"));
}

TEST_F(ScanTest, Cancellation) {
  write_file(root_ / "a/b.txt", "content");
  struct Row {
    // With no phase, the flag is already set before the scan starts, so no report is made at all.
    std::optional<std::string> cancel_at;  // phase whose report sets the flag; none: set before the scan
    std::string error;
  };
  const Row rows[] = {
      {std::nullopt, std::string(kCancelledText)},
      {"scan", "scan: SYNC_CANCELLED"},  // the opening report: the walk sees it
      {"hash", "SYNC_CANCELLED: calcul d’empreinte interrompu"},
  };
  for (const auto& r : rows) {
    // The flag is shared by every engine, so each row sets it or clears it before building its
    // engine.
    cancel_->store(!r.cancel_at.has_value());
    cancel_at_ = r.cancel_at;
    progress_.clear();
    auto e = engine();
    // An empty base: only a/b.txt is on disk, so exactly one "hash" report can trigger the third
    // row.
    auto view = scan_local_tree(*e, {});
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().text(), r.error);
    if (!r.cancel_at) {
      EXPECT_TRUE(progress_.empty());
    }
  }
}

TEST_F(ScanTest, Failures) {
  // A tracked folder replaced by a file: its tracked child cannot be there
  // (a path through a file is as absent as a missing one), and the pass goes on.
  write_file(root_ / "A", "now a file");
  BaseView base;
  // A folder entry with no size, time or hashes.
  base["A"] = BaseEntry{std::nullopt, std::nullopt, "r-a", "A", "u", std::nullopt, std::nullopt, true};
  base["A/f.txt"] = BaseEntry{1, 1, "r-f", "A/f.txt", "u", "h", "h", false};
  auto e = engine();
  auto view = scan_local_tree(*e, base);
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_FALSE(view->at("A").is_dir);
  // The child is dropped without failing the scan, since a path through a regular file cannot
  // exist.
  EXPECT_FALSE(view->contains("A/f.txt"));

  // A link to a folder in its place: what lies behind it is not known to be
  // gone, so the scan still fails rather than take the child as deleted.
  fs::remove(root_ / "A");
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", root_ / "A");
  view = scan_local_tree(*e, base);
  ASSERT_FALSE(view);
  // The error names the tracked child and the OS text for error 20.
  EXPECT_EQ(view.error().text(), "chemin suivi inaccessible A/f.txt: Not a directory (os error 20)");
  fs::remove(root_ / "A");

  fs::remove(root_ / "A");
  // Byte 0xff is not valid UTF-8: the scan fails, and the warning names the folder and the escaped
  // name.
  write_file(root_ / "deep/ok/bad\xff", "x");
  {
    LogCapture capture;
    view = scan_local_tree(*e, {});
    // The log names the folder and the name, whose bytes a log line shows escaped.
    const std::string shown = log_escape(capture.joined());
    EXPECT_NE(shown.find("WARN vorlix_sync::engine: nom non-UTF8 dans le dossier " + (root_ / "deep/ok").string() +
                         " : bad\\xff — renommez-le"),
              std::string::npos)
        << shown;
  }
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "scan: nom non-UTF8 dans le miroir");
  fs::remove_all(root_ / "deep");

  // The scan returns the stored mirror error unchanged.
  e->mirror = std::unexpected("miroir inaccessible: No such file or directory (os error 2)");
  view = scan_local_tree(*e, {});
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), "miroir inaccessible: No such file or directory (os error 2)");

  auto healthy = engine();
  (void)healthy->scan_hashes.write([](auto&) -> int { throw std::runtime_error("writer failed"); });
  view = scan_local_tree(*healthy, {});
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().text(), kPoisonedLockText);
  EXPECT_EQ(healthy->scan_hashes.read([](const auto& m) { return m.size(); }).error(), kPoisonedLockText);
}

TEST_F(ScanTest, ForgetIgnoredEntry) {
  auto e = engine();
  // The row's id is its path; rows under an ignored name ("~$" prefix, a ".part" folder) are
  // deleted and the call returns false, while docs/report.docx stays and returns true.
  for (const char* path : {"docs/~$report.docx", "x.part/y", "docs/report.docx"}) {
    store::Entry row;
    row.remote_id = path;
    row.item_type = "file";
    row.name = "n";
    row.rel_path = path;
    row.remote_updated_at = "u";
    ASSERT_TRUE(store::upsert_entry(*store_, row));
    const bool keep = std::string_view(path) == "docs/report.docx";
    EXPECT_EQ(forget_ignored_entry(*e, row), keep) << path;
    EXPECT_EQ(store::entry_by_id(*store_, path)->has_value(), keep) << path;
  }
}

TEST_F(ScanTest, Quarantine) {
  auto e = engine();
  write_file(root_ / "report.pdf", "v1");
  ASSERT_TRUE(move_to_local_trash(*e, "report.pdf"));
  write_file(root_ / "report.pdf", "v2");
  // An absolute path under the root is accepted as well as a relative one.
  ASSERT_TRUE(move_to_local_trash(*e, (root_ / "report.pdf").string())) << "absolute path under the root";
  write_file(root_ / std::string(200, 'n'), "long");
  ASSERT_TRUE(move_to_local_trash(*e, std::string(200, 'n')));
  // 149 ASCII bytes, then the two-byte "é" at bytes 150–151, so a cut at 150 bytes would split it.
  const std::string accented = std::string(149, 'a') + "\u00e9tu";  // byte 150 starts the "é"
  write_file(root_ / accented, "acc");
  ASSERT_TRUE(move_to_local_trash(*e, accented));
  write_file(root_ / "dir/inner.txt", "in");
  ASSERT_TRUE(move_to_local_trash(*e, "dir"));
  fs::create_symlink(tmp_ / "outside-target", root_ / "lnk");
  write_file(tmp_ / "outside-target", "t");
  ASSERT_TRUE(move_to_local_trash(*e, "lnk"));

  // "{13 digits}-{32 lower-case hex}-{name}"
  auto all_of = [](std::string_view s, std::string_view set) { return s.find_first_not_of(set) == std::string_view::npos; };
  std::multiset<std::string> suffixes;
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(root_ / ".vorlix/trash")) {
    const std::string name = item.path().filename().string();
    // 48 is the shortest name: 13 digits, a dash, 32 hex digits, a dash and at least one byte of
    // name.
    ASSERT_GE(name.size(), 48u) << name;
    ASSERT_TRUE(all_of(name.substr(0, 13), "0123456789") && name[13] == '-') << name;
    const std::string id = name.substr(14, 32);
    ASSERT_TRUE(all_of(id, "0123456789abcdef") && name[46] == '-') << name;
    // Position 12 of the hex id is the version digit of a version-4 identifier.
    EXPECT_EQ(id[12], '4') << "version-4 identifier";
    const std::string suffix = name.substr(47);
    suffixes.insert(suffix);
    names.insert(name);
    if (suffix == "dir") {
      EXPECT_TRUE(fs::exists(item.path() / "inner.txt"));
    }
    if (suffix == "lnk") {
      EXPECT_TRUE(fs::is_symlink(item.symlink_status()));
    }
  }
  // Two moves of report.pdf still give two distinct names, because their prefixes differ.
  EXPECT_EQ(names.size(), 6u);
  // Names are cut to 150 bytes: 200 "n" keep 150, and the accented name keeps 149 "a" rather than
  // split the "é".
  EXPECT_EQ(suffixes, (std::multiset<std::string>{"report.pdf", "report.pdf", std::string(150, 'n'),
                                                  std::string(149, 'a'), "dir", "lnk"}));
  EXPECT_FALSE(fs::exists(root_ / "report.pdf"));
  // The link itself is moved, and its target outside the root stays in place.
  EXPECT_TRUE(fs::exists(tmp_ / "outside-target"));

  auto root_move = move_to_local_trash(*e, "");
  ASSERT_FALSE(root_move);
  EXPECT_EQ(root_move.error().text(), "opération interdite sur la racine");

  fs::remove_all(root_ / ".vorlix/trash");
  // A file standing where the quarantine folder goes makes the move fail and leaves keep.txt where
  // it is.
  write_file(root_ / ".vorlix/trash", "a file where the quarantine should be");
  write_file(root_ / "keep.txt", "k");
  EXPECT_FALSE(move_to_local_trash(*e, "keep.txt"));
  EXPECT_TRUE(fs::exists(root_ / "keep.txt"));
}

TEST(ScanHelpers, PathsAndTimes) {
  // Repeated and trailing slashes collapse, an empty path gives the root, and ".." is kept as
  // written.
  EXPECT_EQ(join_rel_path("/x", "a//b/"), "/x/a/b");
  EXPECT_EQ(join_rel_path("/x", ""), "/x");
  EXPECT_EQ(join_rel_path("/x/", "a/../b"), "/x/a/../b");
  struct Row {
    std::int64_t sec;
    std::uint64_t nsec;
    std::optional<std::int64_t> ns;
  };
  const Row rows[] = {
      {1, 5, 1'000'000'005},
      {1, 1'000'000'000, std::nullopt},
      {-1, 0, std::nullopt},
      {0, 0, 0},
      {9'223'372'036, 854'775'807, 9'223'372'036'854'775'807},
      {9'223'372'036, 854'775'808, std::nullopt},  // one past the 64-bit range
      {INT64_MAX, 0, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(timespec_to_ns(r.sec, r.nsec), r.ns) << r.sec << " " << r.nsec;
  store::Metadata m;
  m.mtime_sec = -5;
  EXPECT_EQ(metadata_mtime_ns(m), std::nullopt);
  m.mtime_sec = 2;
  m.mtime_nsec = 3;
  EXPECT_EQ(metadata_mtime_ns(m), 2'000'000'003);
}

TEST(Engine, CheckpointAndLocks) {
  auto http = std::make_shared<api::HttpClient>(api::ClientSettings{});
  std::vector<SyncProgress> seen;
  SyncEngine e{.client = api::ApiClient(http, "http://127.0.0.1:9", nullptr),
               .mirror = std::unexpected("miroir inaccessible: raison")};
  // With no callback and no flag a checkpoint succeeds and reports nothing.
  EXPECT_TRUE(checkpoint(e, "plan", std::nullopt, 0, 3)) << "no callback, no flag";
  e.progress = [&](const SyncProgress& p) { seen.push_back(p); };
  EXPECT_TRUE(checkpoint(e, "apply", "a.txt", 1, 3));
  EXPECT_EQ(seen, (std::vector<SyncProgress>{{"a.txt", "apply", 1, 3}}));
  e.cancel_flag = std::make_shared<std::atomic<bool>>(true);
  // Once the flag is set the checkpoint fails with the cancellation text and skips the callback.
  auto stopped = checkpoint(e, "apply", "b.txt", 2, 3);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur");
  EXPECT_EQ(seen.size(), 1u) << "nothing reported once cancelled";

  auto mirror = require_mirror(e);
  ASSERT_FALSE(mirror);
  EXPECT_EQ(mirror.error().text(), "miroir inaccessible: raison");
  EXPECT_EQ(stringify_io_error(store::FileResult<int>(std::unexpected(store::FileError::os(2)))).error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(stringify_store_error(std::unexpected(store::StoreError::locked())).error(), "db verrouillée");
  EXPECT_EQ(*stringify_store_value_error(store::StoreResult<int>(4)), 4);

  ASSERT_TRUE(e.read_only_ids.write([](auto& s) { s.insert("r1"); }));
  EXPECT_EQ(*e.read_only_ids.read([](const auto& s) { return s.contains("r1"); }), true);
  // The throwing writer poisons the lock, so the read after it fails even though the earlier
  // insert succeeded.
  EXPECT_FALSE(e.read_only_ids.write([](auto&) { throw std::runtime_error("writer failed inside"); }));
  EXPECT_EQ(e.read_only_ids.read([](const auto& s) { return s.size(); }).error(), kPoisonedLockText);
}

}  // namespace
}  // namespace vorlix::sync
