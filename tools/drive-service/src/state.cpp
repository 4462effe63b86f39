/*
 * Opens and prepares a State's data folder: its subfolders, an exclusive lock file, the SQLite
 * database and its schema. It also holds the account and organisation lookups. State::open is the
 * only way to get a State. After taking the lock and opening the database, it calls init_schema,
 * which loads the secret, the seq and jti counters, the id source's state and the last write time
 * from the meta table and writes them back at once. stamp and next_seq give writes strictly
 * increasing times and sequence numbers in memory, which save_meta persists.
 */
#include "state.h"

#include "db.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vorlix::drive_service {

namespace fs = std::filesystem;

namespace {

// Every statement uses IF NOT EXISTS, so it runs on each open and leaves existing tables and rows
// alone.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS quotas(space TEXT PRIMARY KEY, max_bytes INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS usage(space TEXT PRIMARY KEY, used_bytes INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS items(
  id TEXT PRIMARY KEY, space TEXT NOT NULL, is_folder INTEGER NOT NULL, name TEXT NOT NULL, parent_id TEXT,
  mime_type TEXT NOT NULL, size INTEGER NOT NULL, content_hash TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL, trashed_at TEXT, role TEXT NOT NULL, seq INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS items_by_space ON items(space, id);
CREATE INDEX IF NOT EXISTS items_by_parent ON items(space, parent_id, name);
CREATE TABLE IF NOT EXISTS codes(code_hash TEXT PRIMARY KEY, sub TEXT NOT NULL, client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL, challenge TEXT NOT NULL, scope TEXT NOT NULL, expires INTEGER NOT NULL,
  used INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens(token_hash TEXT PRIMARY KEY, sid TEXT NOT NULL, sub TEXT NOT NULL,
  client_id TEXT NOT NULL, scope TEXT NOT NULL, revoked INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(sid TEXT PRIMARY KEY, sub TEXT NOT NULL, revoked INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(id TEXT PRIMARY KEY, space TEXT NOT NULL, sub TEXT NOT NULL, name TEXT NOT NULL,
  folder TEXT, file_id TEXT, expected_updated_at TEXT, create_only INTEGER NOT NULL, mime_type TEXT NOT NULL,
  content_hash TEXT NOT NULL, total_size INTEGER NOT NULL, part_size INTEGER NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS upload_parts(upload_id TEXT NOT NULL, n INTEGER NOT NULL,
  PRIMARY KEY(upload_id, n));
)sql";

// Accepts only a whole non-negative decimal that fits in int64. "42" gives 42, while "", "-1",
// "12x" and out-of-range digits give nullopt.
std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

State::State(const fs::path& dir, const Options& options, Clock& clock)
    : dir_(dir), options_(options), clock_(clock), ids_(options.seed) {
  users_ = options.users;
  // With no configured users, one default user is added, so default_user() always has a user to
  // return.
  if (users_.empty()) users_.push_back({"alice", "alice@example.test", "Alice Martin", "alice"});
  orgs_ = options.organisations;
}

State::~State() {
  // sqlite3_close on a null handle is a no-op, so a State whose database never opened is still
  // torn down.
  sqlite3_close(db_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<std::unique_ptr<State>, std::string> State::open(const fs::path& dir, const Options& options,
                                                               Clock& clock) {
  std::error_code ec;
  // create_directories also succeeds when the folders already exist.
  for (auto sub : {"content", "staging", "uploads"}) {
    fs::create_directories(dir / sub, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", (dir / sub).string(), ec.message()));
  }
  std::unique_ptr<State> state(new State(dir, options, clock));
  // One service per data folder: its counters live in memory.
  state->lock_fd_ = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state->lock_fd_ < 0 || flock(state->lock_fd_, LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(fmt::format("data folder {} is in use by another service", dir.string()));
  // SQLITE_OPEN_NOFOLLOW likewise refuses a database path that is a symlink.
  if (sqlite3_open_v2((dir / "drive.db").c_str(), &state->db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK)
    return std::unexpected(fmt::format("cannot open {}", (dir / "drive.db").string()));
  // A DbError thrown while setting up the schema becomes the open error instead of escaping.
  try {
    if (auto ok = state->init_schema(); !ok) return std::unexpected(ok.error());
  } catch (const DbError& e) {
    return std::unexpected(e.what());
  }
  // Staged files of an interrupted run are garbage.
  for (auto& entry : fs::directory_iterator(dir / "staging", ec)) fs::remove(entry.path(), ec);
  return state;
}

std::expected<void, std::string> State::init_schema() {
  // Waits up to 5000 ms for a busy database, and uses WAL with NORMAL sync.
  sqlite3_busy_timeout(db_, 5000);
  exec(db_, "PRAGMA journal_mode=WAL");
  exec(db_, "PRAGMA synchronous=NORMAL");
  // A database written before the used bytes were kept gets them counted once.
  bool counted = Stmt(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'usage'").step();
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(std::string("cannot create the schema: ") + sqlite3_errmsg(db_));
  if (!counted)
    exec(db_, "INSERT INTO usage SELECT space, SUM(size) FROM items WHERE is_folder = 0 AND trashed_at IS NULL "
              "GROUP BY space");
  auto meta = [&](const char* key) -> std::optional<std::string> {
    Stmt s(db_, "SELECT value FROM meta WHERE key = ?");
    s.bind(1, key);
    if (s.step()) return s.text(0);
    return std::nullopt;
  };
  if (auto v = meta("secret")) {
    secret_ = *v;
  } else {
    // Without a stored secret a new one is made from 32 bytes of the id source. It is kept from
    // then on by save_meta.
    secret_ = sha256_hex(ids_.bytes(32));
  }
  // A missing or unparsable counter starts at 0.
  seq_ = parse_int(meta("seq").value_or("0")).value_or(0);
  jti_ = parse_int(meta("jti").value_or("0")).value_or(0);
  jti_floor_ = parse_int(meta("jti_floor").value_or("0")).value_or(0);
  if (auto v = meta("ids")) ids_.restore(static_cast<std::uint64_t>(std::stoull(*v)));
  last_time_ = TimePoint(std::chrono::microseconds(parse_int(meta("last_us").value_or("0")).value_or(0)));
  // Writes all six values back at once, so a newly made secret is stored before any token depends
  // on it.
  save_meta();
  return {};
}

void State::save_meta() {
  // INSERT OR REPLACE writes or overwrites all six rows in one statement.
  Stmt s(db_,
         "INSERT OR REPLACE INTO meta(key, value) VALUES ('secret', ?1), ('seq', ?2), ('jti', ?3), "
         "('jti_floor', ?4), ('ids', ?5), ('last_us', ?6)");
  s.bind(1, secret_).bind(2, std::to_string(seq_)).bind(3, std::to_string(jti_)).bind(4, std::to_string(jti_floor_));
  auto last_us = std::chrono::duration_cast<std::chrono::microseconds>(last_time_.time_since_epoch()).count();
  s.bind(5, std::to_string(ids_.state())).bind(6, std::to_string(last_us)).run();
}

// Every write gets its own time: the clock, or one microsecond after the
// previous write when the clock has not moved (or went back).
std::string State::stamp() {
  TimePoint t = clock_.now();
  // If the last write was at 10:00:00.000005 and the clock reads that time or earlier, the stamp
  // is 10:00:00.000006. The new time is kept only in memory until save_meta runs.
  if (t <= last_time_) t = last_time_ + std::chrono::microseconds(1);
  last_time_ = t;
  return format_time(t);
}

// Pre-increment, so the first number handed out after a stored 0 is 1; it persists only when
// save_meta runs.
std::int64_t State::next_seq() { return ++seq_; }

// ---------------------------------------------------------------- accounts

const User* State::find_user(std::string_view who) const {
  for (const auto& u : users_)
    if (u.sub == who || u.preferred_username == who || u.email == who) return &u;
  return nullptr;
}

void State::add_organisation(Organisation org) {
  for (auto& o : orgs_)
    if (o.slug == org.slug) {
      // A matching slug is replaced whole, including its member list.
      o = std::move(org);
      return;
    }
  orgs_.push_back(std::move(org));
}

Result<SpaceKey> State::space_for(const std::string& sub, const std::optional<std::string>& tenant) const {
  // With no tenant, the personal key is built without checking that the sub is a known user.
  if (!tenant) return "u:" + sub;
  for (const auto& o : orgs_)
    if (o.slug == *tenant && std::find(o.members.begin(), o.members.end(), sub) != o.members.end())
      return "o:" + o.slug;
  // Both an unknown slug and a sub that is not in the members list give the same 403.
  return std::unexpected(HttpError{403, "organisation inconnue ou accès refusé"});
}

Json State::account_json(const User& user) const {
  Json memberships = Json::array();
  for (const auto& o : orgs_)
    if (std::find(o.members.begin(), o.members.end(), user.sub) != o.members.end())
      memberships.push_back({{"role", "member"}, {"tenant", {{"slug", o.slug}, {"name", o.name}}}});
  return {{"id", user.sub},
          {"email", user.email},
          {"name", user.name},
          {"username", user.preferred_username},
          {"memberships", memberships}};
}

}  // namespace vorlix::drive_service
