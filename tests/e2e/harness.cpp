/*
 * Builds the end-to-end test world: a Cloud wrapping a local drive service, and Devices that each
 * own a folder, a store database and a signed-in session. Helpers compare trees and run passes
 * until nothing changes. A Device runs a sync pass in process through make_engine, or in a child
 * through the child launcher, which runs run_child with the Device's settings passed as
 * environment variables. While a child runs, the parent drops its store handle; afterwards it
 * reopens the store and signs in again. DeviceFiles wraps the engine's file calls to hide birth
 * times, draw generation numbers or hand back removed folders' numbers, as VORLIX_E2E_NO_BTIME and
 * VORLIX_E2E_REUSE_INODES choose.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "child_launcher.h"
#include "folder_numbers.h"
#include "vorlix/api/http.h"
#include "vorlix/api/signin.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"
#include "vorlix/hash.h"
#include "vorlix/store/mirror.h"
#include "vorlix/sync/pass.h"

namespace vorlix::e2e {
namespace {

// Failures throw, so they end the current test; in a child the catch in run_child turns them into
// exit status 2.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

template <typename T>
T need(std::expected<T, std::string> r, const std::string& what) {
  if (!r) fail(what + ": " + r.error());
  return std::move(*r);
}

// A signed-in session of the service's default user.
std::shared_ptr<api::AuthSession> sign_in_with(const std::shared_ptr<api::HttpClient>& http,
                                               const std::string& base_url, const std::string& access,
                                               const std::string& refresh, std::int64_t expires_in) {
  // Discovers the OIDC configuration at base_url, then starts the session from the given tokens
  // instead of an interactive sign-in.
  auto session = api::discover_oidc_config(http, base_url);
  if (!session) fail("configuration: " + session.error().text());
  api::TokenResponse reply;
  reply.access_token = access;
  reply.refresh_token = refresh;
  reply.expires_in = static_cast<std::uint64_t>(expires_in);
  if (auto begun = api::begin_session(**session, reply); !begun) fail("connexion: " + begun.error().text());
  return *session;
}

// The request throttle keeps its count but never sleeps: its waits would only
// stretch the tests (4 requests a second after a burst of 24).
std::shared_ptr<api::RequestThrottle> unthrottled() {
  return std::make_shared<api::RequestThrottle>(system_clock(), [](std::chrono::nanoseconds) {});
}

// A device's file system as a story sets it: what it keeps of a folder's
// lifetime (no birth time: statx answers without it; its generation read then
// answers as the system's where the system keeps one, else, with
// GenerationOnly, a number drawn from the birth time it hides (the same folder
// the same number, a folder born since another), else it fails as where the
// file system keeps none), and, with `reuse`, a removed folder's number handed
// to the next folder made (FolderNumbers), in both metadata reads.
class DeviceFiles : public FileCalls {
 public:
  DeviceFiles(FolderStamps stamps, bool reuse) : stamps_(stamps), reuse_(reuse) {}
  // Both changes apply only to a successful read: the birth time leaves the mask unless stamps are
  // AsTheSystem, and with reuse a folder's inode number becomes the FolderNumbers number.
  int statx(int dir, const char* name, int flags, unsigned mask, struct statx* out) override {
    const int r = FileCalls::statx(dir, name, flags, mask, out);
    if (r != 0) return r;
    if (stamps_ != FolderStamps::AsTheSystem) out->stx_mask &= ~static_cast<unsigned>(STATX_BTIME);
    if (reuse_ && S_ISDIR(out->stx_mode)) {
      // statx gives the device as a major and a minor; makedev joins them into the dev_t form
      // fstatat reports, so both reads reach the same table key.
      out->stx_ino = FolderNumbers::shared().number_of(makedev(out->stx_dev_major, out->stx_dev_minor),
                                                       out->stx_ino, dir, name, flags);
    }
    return r;
  }
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    const int r = FileCalls::fstatat(dir, name, out, flags);
    if (r == 0 && reuse_ && S_ISDIR(out->st_mode)) {
      // The same substitution as in statx, so the two reads agree on a folder's number.
      out->st_ino = FolderNumbers::shared().number_of(out->st_dev, out->st_ino, dir, name, flags);
    }
    return r;
  }
  int get_version(int fd, int* version) override {
    if (stamps_ == FolderStamps::AsTheSystem) return FileCalls::get_version(fd, version);
    // Neither fails every generation read with ENOTTY, as a file system that keeps none does.
    if (stamps_ == FolderStamps::Neither) {
      errno = ENOTTY;
      return -1;
    }
    // GenerationOnly: the system's generation where it has one, else a number drawn from the birth
    // time below.
    if (FileCalls::get_version(fd, version) == 0) return 0;
    struct statx stx {};
    // Without a birth time either, it fails as Neither does.
    if (FileCalls::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) {
      errno = ENOTTY;
      return -1;
    }
    // Nanoseconds since the epoch, folded to 32 bits by XOR of the high and low halves. E.g. birth
    // = 0x0000000500000003 gives 5 ^ 3 = 6, so the same folder always gets the same number.
    const auto birth = static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000u + stx.stx_btime.tv_nsec;
    *version = static_cast<int>(static_cast<std::uint32_t>(birth ^ (birth >> 32)));
    return 0;
  }

 private:
  FolderStamps stamps_;
  bool reuse_;
};

// The stamps VORLIX_E2E_NO_BTIME names.
FolderStamps stamps_from_environment() {
  const char* v = std::getenv("VORLIX_E2E_NO_BTIME");
  const std::string named = v ? v : "";
  // An unset variable gives an empty string, which matches AsTheSystem's empty name.
  for (FolderStamps s : {FolderStamps::AsTheSystem, FolderStamps::GenerationOnly, FolderStamps::Neither}) {
    if (named == folder_stamps_name(s)) return s;
  }
  fail("VORLIX_E2E_NO_BTIME: « generation », « none » ou rien, pas « " + named + " »");
}

// Whether VORLIX_E2E_REUSE_INODES asks for removed folders' numbers handed back.
bool reuse_from_environment() {
  const char* v = std::getenv("VORLIX_E2E_REUSE_INODES");
  const std::string named = v ? v : "";
  // Unset, empty or 0 means off; any value other than 1 throws.
  if (named.empty() || named == "0") return false;
  if (named == "1") return true;
  fail("VORLIX_E2E_REUSE_INODES: « 1 », « 0 » ou rien, pas « " + named + " »");
}

sync::SyncEngine engine_for(std::shared_ptr<api::HttpClient> http, const std::string& base_url,
                            std::shared_ptr<api::AuthSession> session, const fs::path& root, const std::string& name,
                            std::shared_ptr<store::Store> store, std::shared_ptr<std::atomic<bool>> cancel,
                            bool full_scan, FileCalls& calls) {
  // A mirror that fails to open does not throw here; its error, with a message, goes into the
  // engine.
  std::expected<store::Mirror, std::string> mirror{std::unexpect};
  if (auto m = store::Mirror::open(root.string(), calls); m) {
    mirror = *m;
  } else {
    mirror = std::unexpected("miroir inaccessible: " + m.error().text());
  }
  // Settings come from the arguments except the fixed test values: no upload settle delay, no
  // retry delay, no read-only ids and no progress callback.
  return sync::SyncEngine{
      .client = api::ApiClient(std::move(http), base_url, std::move(session), unthrottled()),
      .root = root.string(),
      .device_name = name,
      .mirror = std::move(mirror),
      .upload_settle_delay = std::chrono::milliseconds(0),
      // No back-off between attempts: a failed transfer is tried again by the next pass.
      .retry_base_delay = std::chrono::milliseconds(0),
      .store = std::move(store),
      .read_only_ids = {},
      .progress = {},
      .scan_hashes = {},
      .cancel_flag = std::move(cancel),
      .full_scan = full_scan,
  };
}

// Reads the whole file in binary. A file that cannot be sized gives an empty string, and the
// result is cut to the bytes actually read.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::error_code ec;
  std::string out(fs::file_size(p, ec), '\0');
  if (ec) return {};
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// ---- the child side of Device::pass_in_child ----
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A pass run for a parent test: signs in with the tokens it was given, opens
// the store and runs one pass, killing itself at the asked checkpoint.
[[noreturn]] void run_child() {
  // Every outcome ends in _exit, with the error text on stderr: 0 after a pass that succeeded, 1
  // after a failed pass, 2 after an exception.
  try {
    auto http = api::build_http_client();
    const std::string base_url = env_or_empty("VORLIX_E2E_BASE_URL");
    auto session = sign_in_with(http, base_url, env_or_empty("VORLIX_E2E_ACCESS"), env_or_empty("VORLIX_E2E_REFRESH"),
                                3600);
    auto store = store::open_store(env_or_empty("VORLIX_E2E_DB"));
    if (!store) fail(store.error().text());
    auto engine = engine_for(http, base_url, session, env_or_empty("VORLIX_E2E_ROOT"), env_or_empty("VORLIX_E2E_DEVICE"),
                             *store, std::make_shared<std::atomic<bool>>(false), true,
                             file_calls_for(stamps_from_environment(), reuse_from_environment()));
    // A missing value parses to 0. Since ++seen is never 0, that means no kill;
    // VORLIX_E2E_KILL_AT=3 sends SIGKILL at the third progress callback.
    const std::uint64_t kill_at = std::strtoull(env_or_empty("VORLIX_E2E_KILL_AT").c_str(), nullptr, 10);
    std::uint64_t seen = 0;
    engine.progress = [&](const sync::SyncProgress&) {
      // SIGKILL cannot be caught, so the pass stops where it is, with no unwinding or cleanup.
      if (++seen == kill_at) ::kill(::getpid(), SIGKILL);
    };
    auto r = sync::run_sync_pass(engine);
    if (!r) {
      std::fputs(r.error().text().c_str(), stderr);
      std::fflush(stderr);
      ::_exit(1);
    }
    ::_exit(0);
  } catch (const std::exception& e) {
    std::fputs(e.what(), stderr);
    std::fflush(stderr);
    ::_exit(2);
  }
}

// The launcher of child passes starts before the first test, while the
// process has one thread, and ends (collecting its children) after the last.
class ChildLauncherEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { start_child_launcher(run_child); }
  void TearDown() override { stop_child_launcher(); }
};
// Registered during static initialization, so gtest runs SetUp before any test; gtest takes
// ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const child_launcher_environment =
    ::testing::AddGlobalTestEnvironment(new ChildLauncherEnvironment);

// Each entry is keyed by its path relative to base with '/' separators: a symlink as a marker, a
// folder as kFolder plus its contents, a file as its bytes. Links are tested first, so a link to a
// folder is never entered. Only the top-level .vorlix matches the skipped path.
void list_tree(const fs::path& base, const fs::path& dir, Tree& out, bool skip_meta) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), base).generic_string();
    if (skip_meta && rel == ".vorlix") continue;
    if (e.is_symlink()) {
      out[rel] = "<lien>";
    } else if (e.is_directory()) {
      out[rel] = kFolder;
      list_tree(base, e.path(), out, skip_meta);
    } else {
      out[rel] = slurp(e.path());
    }
  }
}

}  // namespace

// ---- File systems ----
std::string folder_stamps_name(FolderStamps stamps) {
  // These names are the accepted VORLIX_E2E_NO_BTIME values, and what pass_in_child passes to the
  // child.
  switch (stamps) {
    case FolderStamps::AsTheSystem: return "";
    case FolderStamps::GenerationOnly: return "generation";
    case FolderStamps::Neither: return "none";
  }
  return "";
}

// Used by gtest to print parameters; AsTheSystem's name is empty, so it prints as system.
void PrintTo(FolderStamps stamps, std::ostream* out) {
  *out << (stamps == FolderStamps::AsTheSystem ? "system" : folder_stamps_name(stamps));
}

FileCalls& file_calls_for(FolderStamps stamps, bool reuse_numbers) {
  // One static wrapper per combination, so the returned reference lasts for the whole process. The
  // stamps index takes the enum as 0, 1, 2 in the order listed here.
  static DeviceFiles calls[2][3] = {
      {DeviceFiles(FolderStamps::AsTheSystem, false), DeviceFiles(FolderStamps::GenerationOnly, false),
       DeviceFiles(FolderStamps::Neither, false)},
      {DeviceFiles(FolderStamps::AsTheSystem, true), DeviceFiles(FolderStamps::GenerationOnly, true),
       DeviceFiles(FolderStamps::Neither, true)}};
  // With nothing to change, the plain system calls are returned.
  if (stamps == FolderStamps::AsTheSystem && !reuse_numbers) return system_file_calls();
  return calls[reuse_numbers ? 1 : 0][static_cast<int>(stamps)];
}

// ---- Temporary folders ----
fs::path temp_parent() {
  std::error_code ec;
  // /dev/shm, when it can be written and entered, keeps test folders in memory; otherwise the
  // system temporary folder is used.
  if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path();
}

// ---- Cloud ----
Cloud::Cloud(drive_service::Options options) {
  // An empty data_dir is replaced by the path of data_.
  if (options.data_dir.empty()) options.data_dir = data_.path();
  service_ = std::make_unique<drive_service::Service>(std::move(options));
  if (auto s = service_->start(); !s) fail("service: " + s.error());
}

// Only items reached through untrashed ancestors back to one with no parent are kept, keyed by
// their full path. If any ancestor is trashed or unknown, the item is dropped: b under a trashed a
// is dropped though b itself is not. A chain past 65 lookups is dropped too, which also ends any
// loop of parents.
std::map<std::string, drive_service::Item> Cloud::live() const {
  auto items = need(service_->items({}), "items");
  std::map<std::string, drive_service::Item> by_id;
  // Indexed by id first, so each parent lookup is a map find.
  for (auto& i : items) by_id[i.id] = i;
  std::map<std::string, drive_service::Item> out;
  for (const auto& [id, item] : by_id) {
    std::string path = item.name;
    bool alive = !item.trashed_at;
    auto parent = item.parent_id;
    for (int depth = 0; alive && parent; ++depth) {
      auto it = by_id.find(*parent);
      if (it == by_id.end() || it->second.trashed_at || depth > 64) {
        alive = false;
        break;
      }
      path = it->second.name + "/" + path;
      parent = it->second.parent_id;
    }
    if (alive) out[path] = item;
  }
  return out;
}

Tree Cloud::tree() const {
  Tree out;
  for (const auto& [path, item] : live()) {
    // Folders map to kFolder; each file's content is fetched from the service, one request per
    // file.
    out[path] = item.is_folder ? kFolder : need(service_->content({}, item.id), "content " + path);
  }
  return out;
}

std::set<std::string> Cloud::contents() const {
  std::set<std::string> out;
  // Takes every file the service lists, trashed or not, and without paths, so equal contents
  // collapse into one.
  for (const auto& item : need(service_->items({}), "items")) {
    if (!item.is_folder) out.insert(need(service_->content({}, item.id), "content"));
  }
  return out;
}

bool Cloud::received(const std::string& content) const {
  // The service's content folder names blobs by the SHA-256 hex of their bytes.
  return fs::exists(service_->options().data_dir / "content" / sha256_hex(content));
}

std::optional<std::string> Cloud::id_at(const std::string& path) const {
  // An empty path is the root, which has no id; a path with no item throws.
  if (path.empty()) return std::nullopt;
  auto item = service_->find({}, path);
  if (!item) fail("no remote item at " + path);
  return item->id;
}

std::optional<std::string> Cloud::parent_id(const std::string& path) const {
  const auto slash = path.rfind('/');
  // A path with no slash lies at the root, whose parent is nullopt.
  return slash == std::string::npos ? std::nullopt : id_at(path.substr(0, slash));
}

static std::string leaf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Cloud::create_file(const std::string& path, const std::string& content) {
  return need(service_->create_file({}, parent_id(path), leaf(path), content), "create_file " + path).id;
}
std::string Cloud::create_folder(const std::string& path) {
  return need(service_->create_folder({}, parent_id(path), leaf(path)), "create_folder " + path).id;
}
void Cloud::edit(const std::string& path, const std::string& content) {
  need(service_->edit_file({}, *id_at(path), content), "edit " + path);
}
void Cloud::rename(const std::string& path, const std::string& name) {
  need(service_->rename({}, *id_at(path), name), "rename " + path);
}
void Cloud::move(const std::string& path, const std::string& new_parent) {
  // An empty new_parent gives nullopt from id_at, which moves the item to the root.
  need(service_->move({}, *id_at(path), id_at(new_parent)), "move " + path);
}
void Cloud::trash(const std::string& path) {
  auto r = service_->trash({}, *id_at(path));
  if (!r) fail("trash " + path + ": " + r.error());
}

// ---- Device ----
Device::Device(Cloud& cloud, fs::path dir, std::string name)
    : cloud_(cloud),
      name_(std::move(name)),
      root_(dir / name_),
      db_(dir / (name_ + ".db")),
      stamps_(stamps_from_environment()),
      reuse_numbers_(reuse_from_environment()) {
  // The stamps and reuse settings were read from the environment once, above, and each child pass
  // receives them. Creates the root folder, then opens the store and signs in.
  fs::create_directories(root_);
  restart();
}

Device::~Device() = default;

void Device::sign_in() {
  auto& svc = cloud_.service();
  // Fresh tokens and a new HTTP client each time, so every restart begins a new session.
  auto tokens = need(svc.issue_tokens(), "tokens");
  http_ = api::build_http_client();
  session_ = sign_in_with(http_, svc.base_url(), tokens.access_token, tokens.refresh_token, tokens.expires_in);
}

void Device::restart() {
  // The old handle is dropped before the database is opened again.
  store_.reset();
  auto s = store::open_store(db_.string());
  if (!s) fail("store: " + s.error().text());
  store_ = *s;
  sign_in();
}

sync::SyncEngine Device::make_engine(std::shared_ptr<std::atomic<bool>> cancel) {
  // Always a full scan here; pass() sets it from its options afterwards.
  return engine_for(http_, cloud_.service().base_url(), session_, root_, name_, store_, std::move(cancel), true,
                    file_calls());
}

PassOutcome Device::pass(const PassOptions& options) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto engine = make_engine(cancel);
  engine.full_scan = options.full_scan;
  // The result starts as an empty error until the pass replaces it; planned stays nullopt unless a
  // plan event arrives.
  PassOutcome out{std::unexpected(std::string()), std::nullopt};
  std::uint64_t seen = 0;
  engine.progress = [&](const sync::SyncProgress& p) {
    if (p.phase == "plan") out.planned = p.total;
    if (options.on_progress) options.on_progress(p);
    // Counts progress callbacks from 1 and raises the shared cancel flag at the asked one.
    if (options.cancel_at && ++seen == *options.cancel_at) cancel->store(true);
  };
  out.result = sync::run_sync_pass(engine);
  return out;
}

ChildOutcome Device::pass_in_child(const Kill& kill) {
  auto& svc = cloud_.service();
  auto tokens = need(svc.issue_tokens(), "tokens");
  std::vector<std::string> env;
  // Copies the parent's environment minus the variables set below, so the child gets this Device's
  // values and no leftover fault point.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (var.starts_with("VORLIX_FAULT_POINT=") || var.starts_with("VORLIX_E2E_NO_BTIME=") ||
        var.starts_with("VORLIX_E2E_REUSE_INODES=")) {
      continue;
    }
    env.emplace_back(*e);
  }
  env.push_back("VORLIX_E2E_NO_BTIME=" + folder_stamps_name(stamps_));
  env.push_back(std::string("VORLIX_E2E_REUSE_INODES=") + (reuse_numbers_ ? "1" : "0"));
  // Only with reuse does the child get the table file, so it reads the parent's table instead of
  // starting one of its own.
  if (reuse_numbers_) env.push_back("VORLIX_E2E_FOLDER_NUMBERS_FILE=" + FolderNumbers::shared().path());
  env.push_back("VORLIX_E2E_BASE_URL=" + svc.base_url());
  env.push_back("VORLIX_E2E_ROOT=" + root_.string());
  env.push_back("VORLIX_E2E_DB=" + db_.string());
  env.push_back("VORLIX_E2E_DEVICE=" + name_);
  env.push_back("VORLIX_E2E_ACCESS=" + tokens.access_token);
  env.push_back("VORLIX_E2E_REFRESH=" + tokens.refresh_token);
  // With no checkpoint this is 0, which the child never reaches.
  env.push_back("VORLIX_E2E_KILL_AT=" + std::to_string(kill.at_checkpoint.value_or(0)));
  if (!kill.fault_point.empty()) env.push_back("VORLIX_FAULT_POINT=" + kill.fault_point);

  const fs::path err_file = db_.string() + ".child-err";
  store_.reset();  // the child owns the database while it runs
  // A child stuck for a minute is a hang in the engine: it is killed, and said so.
  const auto status = run_child_process(env, err_file, std::chrono::seconds(60));
  // A hang restarts the Device before throwing, so its store is open again.
  if (!status) {
    restart();
    fail("child pass hung");
  }
  ChildOutcome out;
  // killed is set only for SIGKILL; exit_code is -1 when the child did not exit normally.
  out.killed = WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
  out.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  out.output = slurp(err_file);
  // The child may have added or freed folder numbers, so the table is read again before the next
  // pass here.
  if (reuse_numbers_) FolderNumbers::shared().reload();
  restart();
  return out;
}

bool Device::confirm_deletions() {
  // With no pending plan this returns false. Otherwise it copies the pending deletion plan to
  // confirmed_deletion_plan and reports whether that write succeeded.
  auto pending = store::get_config(*store_, "pending_deletion_plan");
  if (!pending || !*pending) return false;
  return store::set_config(*store_, "confirmed_deletion_plan", **pending).has_value();
}

Tree Device::tree() const {
  Tree out;
  list_tree(root_, root_, out, true);
  return out;
}

bool Device::empty() const {
  // True when the root holds nothing but, at most, .vorlix.
  return std::ranges::all_of(fs::directory_iterator(root_), [](const auto& e) { return e.path().filename() == ".vorlix"; });
}

std::set<std::string> Device::quarantine() const {
  Tree t;
  const fs::path trash = root_ / ".vorlix" / "trash";
  // Returns only the file contents of the quarantine, without paths; a missing trash folder gives
  // an empty set.
  if (fs::is_directory(trash)) list_tree(trash, trash, t, false);
  return file_contents(t);
}

std::vector<store::Entry> Device::tracked() {
  auto rows = store::load_entries(*store_);
  if (!rows) fail("entries: " + rows.error().text());
  std::vector<store::Entry> out;
  for (auto& e : *rows) {
    // Entries whose status is ignored are left out.
    if (e.status != "ignored") out.push_back(std::move(e));
  }
  return out;
}

void Device::write(const std::string& rel, const std::string& content) {
  std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << content;
}
std::string Device::read(const std::string& rel) const { return slurp(path(rel)); }
void Device::mkdir(const std::string& rel) { fs::create_directory(path(rel)); }
void Device::rename(const std::string& from, const std::string& to) { fs::rename(path(from), path(to)); }
void Device::remove(const std::string& rel) { fs::remove_all(path(rel)); }
// symlink_status is used so that a dangling link still counts as existing.
bool Device::exists(const std::string& rel) const { return fs::exists(fs::symlink_status(path(rel))); }

// ---- comparisons ----
std::string diff_trees(const Tree& left, const Tree& right, const std::string& left_name,
                       const std::string& right_name) {
  // Contents over 40 bytes show their first 40 and the total size.
  auto show = [](const std::string& content) {
    if (content == kFolder) return content;
    return content.size() > 40 ? fmt::format("{}… ({} octets)", content.substr(0, 40), content.size()) : content;
  };
  std::string out;
  // Lists paths only on the left or with different contents, then paths only on the right; an
  // empty string means the trees match.
  for (const auto& [path, content] : left) {
    auto it = right.find(path);
    if (it == right.end()) {
      out += fmt::format("  {} seulement dans {}: {}\n", path, left_name, show(content));
    } else if (it->second != content) {
      out += fmt::format("  {} diffère: {} a {}, {} a {}\n", path, left_name, show(content), right_name,
                         show(it->second));
    }
  }
  for (const auto& [path, content] : right) {
    if (!left.contains(path)) out += fmt::format("  {} seulement dans {}: {}\n", path, right_name, show(content));
  }
  return out;
}

std::set<std::string> file_contents(const Tree& tree) {
  std::set<std::string> out;
  for (const auto& [path, content] : tree) {
    if (content != kFolder) out.insert(content);
  }
  return out;
}

std::string describe(const sync::PassReport& r) {
  return fmt::format("down {} up {} folders {} moved {} deleted {} conflicts {} adopted {} errors {}", r.downloaded,
                     r.uploaded, r.folders, r.moved, r.deleted, r.conflicts, r.adopted, r.errors);
}

// Each round runs one pass on every device, in order. When a round has every pass succeed and
// report nothing done, it returns an empty string; after max_rounds it returns the transcript of
// every round.
std::string run_until_quiet(const std::vector<Device*>& devices, int max_rounds) {
  std::string transcript;
  for (int round = 0; round < max_rounds; ++round) {
    bool quiet = true;
    for (Device* d : devices) {
      auto out = d->pass();
      if (!out.result) {
        quiet = false;
        transcript += fmt::format("{}: échec: {}\n", d->name(), out.result.error().text());
        // A pass stopped by the deletion guard confirms the pending plan for the next round; this
        // round still counts as not quiet.
        if (out.result.error().text().find(kGuardText) != std::string::npos) d->confirm_deletions();
        continue;
      }
      transcript += fmt::format("{}: {}\n", d->name(), describe(*out.result));
      // Any nonzero count in the report means something was done, so the round is not quiet.
      if (*out.result != sync::PassReport{}) quiet = false;
    }
    if (quiet) return {};
  }
  return "pas de repos après " + std::to_string(max_rounds) + " tours:\n" + transcript;
}

}  // namespace vorlix::e2e
