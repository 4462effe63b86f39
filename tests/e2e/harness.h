// End-to-end harness: one local drive service (one account), devices that
// each hold a folder and a space store and run real passes against the
// service over loopback, and the views the invariants compare.
//
// A device can run its pass in this process or in a child process that is
// killed on purpose (at a chosen checkpoint or at a named fault point), after
// which the store is reopened from its file as a restarted program would.
// Everything here is single-threaded apart from the service's own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vorlix/api/auth.h"
#include "vorlix/api/client.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/store/entries.h"
#include "vorlix/store/store.h"
#include "vorlix/sync/engine.h"

namespace vorlix::e2e {

namespace fs = std::filesystem;

// Relative path -> file content, or kFolder for a folder.
using Tree = std::map<std::string, std::string>;
inline const std::string kFolder = "<dossier>";

// Text of the guard's stop; the user's confirmation is needed to go on.
inline constexpr std::string_view kGuardText = "suspendue par sécurité";

// Where the harness's temporary folders go: a memory-backed folder when the
// system has one, so that the stores' durable commits wait for no disk, which
// a busy machine's disk makes slow.
fs::path temp_parent();

// The service as a third party sees it: its live tree, every content it
// holds (trash included), and operations addressed by path.
class Cloud {
 public:
  explicit Cloud(drive_service::Options options = {});
  drive_service::Service& service() { return *service_; }

  Tree tree() const;
  // Contents of every file the service holds, live or trashed.
  std::set<std::string> contents() const;
  // Whether the service ever accepted a body of `content`: it keeps every
  // body it stored, also once replaced.
  bool received(const std::string& content) const;
  // Id of the live item at `path` ("" is the root: nullopt).
  std::optional<std::string> id_at(const std::string& path) const;
  // The live items, path -> item.
  std::map<std::string, drive_service::Item> live() const;

  std::string create_file(const std::string& path, const std::string& content);
  std::string create_folder(const std::string& path);
  void edit(const std::string& path, const std::string& content);
  void rename(const std::string& path, const std::string& name);
  void move(const std::string& path, const std::string& new_parent);  // "" = root
  void trash(const std::string& path);

 private:
  std::optional<std::string> parent_id(const std::string& path) const;
  test::TempDir data_{temp_parent()};  // the service's database and contents, unless the options name a folder
  std::unique_ptr<drive_service::Service> service_;
};

// What the devices' file system keeps of a folder's lifetime, answered
// through the mirror's FileCalls (statx, the generation read): as the system
// answers; no birth time but an inode generation (ext4 made with 128-byte
// inodes); neither (some network or FUSE file systems). A device takes the
// one VORLIX_E2E_NO_BTIME names ("generation" or "none"; unset: the system's)
// unless a story sets its own. With `reuse_numbers` (VORLIX_E2E_REUSE_INODES=1,
// or a story's own), a removed folder's inode number goes to the next folder
// made, as disk and network file systems do and the memory one never does
// (folder_numbers.h).
enum class FolderStamps { AsTheSystem, GenerationOnly, Neither };
std::string folder_stamps_name(FolderStamps stamps);
void PrintTo(FolderStamps stamps, std::ostream* out);
FileCalls& file_calls_for(FolderStamps stamps, bool reuse_numbers = false);

struct PassOptions {
  // Sets the cancel flag when the n-th checkpoint (1-based) is reached.
  std::optional<std::uint64_t> cancel_at;
  // Called at every checkpoint, before the cancel test of the next one.
  std::function<void(const sync::SyncProgress&)> on_progress;
  bool full_scan = true;
};

struct PassOutcome {
  std::expected<sync::PassReport, sync::SyncError> result;
  // The number of planned actions (the "plan" checkpoint's total), when the pass got that far.
  std::optional<std::uint64_t> planned;
};

// How a pass run in a child process dies.
struct Kill {
  std::optional<std::uint64_t> at_checkpoint;  // SIGKILL at the n-th checkpoint
  std::string fault_point;                     // armed through VORLIX_FAULT_POINT ("name" or "name:n")
};

struct ChildOutcome {
  bool killed = false;      // the child died of SIGKILL
  int exit_code = 0;        // otherwise: 0 the pass succeeded, 1 it failed
  std::string output;       // the failure text, when it failed
};

class Device {
 public:
  Device(Cloud& cloud, fs::path dir, std::string name);
  ~Device();

  const std::string& name() const { return name_; }
  const fs::path& root() const { return root_; }
  store::Store& store() { return *store_; }
  // What its file system keeps of a folder's lifetime, and the calls that answer so.
  void keep_folder_stamps(FolderStamps stamps) { stamps_ = stamps; }
  // Whether a removed folder's inode number goes to the next folder made.
  void reuse_folder_numbers(bool reuse) { reuse_numbers_ = reuse; }
  FileCalls& file_calls() const { return file_calls_for(stamps_, reuse_numbers_); }

  PassOutcome pass(const PassOptions& options = {});
  // One pass in a child process, then the store is reopened from its file.
  ChildOutcome pass_in_child(const Kill& kill);
  // As after a restart of the program: the store reopened from its file and a new sign-in.
  void restart();
  // The user accepts the pending deletion list; true when there was one.
  bool confirm_deletions();

  // The folder, ".vorlix" excepted.
  Tree tree() const;
  // Whether the folder holds nothing but ".vorlix" (tree() is empty), without reading any file.
  bool empty() const;
  // Contents of every file under ".vorlix/trash".
  std::set<std::string> quarantine() const;
  // The entries rows the guard counts (not ignored).
  std::vector<store::Entry> tracked();

  // The user's own file operations.
  fs::path path(const std::string& rel) const { return root_ / rel; }
  void write(const std::string& rel, const std::string& content);
  std::string read(const std::string& rel) const;
  void mkdir(const std::string& rel);
  void rename(const std::string& from, const std::string& to);
  void remove(const std::string& rel);  // a file or a whole folder
  bool exists(const std::string& rel) const;

 private:
  void sign_in();
  sync::SyncEngine make_engine(std::shared_ptr<std::atomic<bool>> cancel);

  Cloud& cloud_;
  std::string name_;
  fs::path root_;
  fs::path db_;
  std::shared_ptr<api::HttpClient> http_;
  std::shared_ptr<api::AuthSession> session_;
  std::shared_ptr<store::Store> store_;
  FolderStamps stamps_;
  bool reuse_numbers_;
};

// What a tree, a folder or the service differs in, one line per path ("" when equal).
std::string diff_trees(const Tree& left, const Tree& right, const std::string& left_name,
                       const std::string& right_name);

// File contents of a tree (folders left out).
std::set<std::string> file_contents(const Tree& tree);

// Runs passes on every device in turn until one whole round succeeds with
// nothing done and nothing failed. A guard stop is confirmed (as the user
// would) and counts as activity. Answers the transcript of the last passes on
// failure, empty when quiet.
std::string run_until_quiet(const std::vector<Device*>& devices, int max_rounds = 12);

std::string describe(const sync::PassReport& report);

}  // namespace vorlix::e2e
