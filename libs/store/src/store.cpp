/*
 * Opens the on-disk SQLite store, refusing any file it cannot validate, and supplies the RAII
 * Connection and Statement wrappers used by the store's operations. open_store checks the path
 * with lstat and runs a read-only integrity and shape check on an existing file. It then creates
 * the file with mode 0600, opens it read-write, refuses a newer schema, switches to WAL and
 * migrates version 0 or 1 in one transaction. Statement reads are strictly typed: a column of the
 * wrong SQLite type is an error, never converted. StoreError carries a kind plus a message or a
 * version, and text() renders it for display.
 */
#include "vorlix/store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "vorlix/errors.h"
#include "vorlix/unicode.h"

namespace vorlix::store {

// Every statement is repeatable except the clean-ups. ops_queue is dropped, and duplicate
// upload_sessions rows per rel_path are removed, keeping the highest rowid, so that the unique
// index on rel_path created next cannot fail on old rows.
const char* const SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS entries (
  remote_id TEXT PRIMARY KEY,
  item_type TEXT NOT NULL CHECK (item_type IN ('file','folder')),
  parent_remote_id TEXT,
  name TEXT NOT NULL,
  rel_path TEXT NOT NULL UNIQUE,
  size_bytes INTEGER,
  remote_updated_at TEXT NOT NULL,
  remote_hash TEXT,
  local_mtime_ns INTEGER,
  local_size INTEGER,
  local_hash TEXT,
  status TEXT NOT NULL DEFAULT 'synced'
    CHECK (status IN ('synced','pending_up','pending_down','conflict','error','ignored')),
  last_error TEXT,
  updated_at_local TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_entries_parent ON entries(parent_remote_id);
CREATE INDEX IF NOT EXISTS idx_entries_status ON entries(status);
CREATE TABLE IF NOT EXISTS pending_remote (
  remote_id TEXT PRIMARY KEY,
  item_json TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
DROP TABLE IF EXISTS ops_queue;
CREATE TABLE IF NOT EXISTS upload_sessions (
  upload_id TEXT PRIMARY KEY,
  rel_path TEXT NOT NULL,
  total_size INTEGER NOT NULL,
  part_size INTEGER NOT NULL,
  parts_done TEXT NOT NULL DEFAULT '[]',
  file_hash TEXT,
  expires_at TEXT NOT NULL
);
DELETE FROM upload_sessions WHERE rowid NOT IN (SELECT MAX(rowid) FROM upload_sessions GROUP BY rel_path);
CREATE UNIQUE INDEX IF NOT EXISTS idx_upload_sessions_path ON upload_sessions(rel_path);
CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS activity_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL,
  action TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  direction TEXT,
  detail TEXT
);
)sql";

// Runs only from version 0 or 1, since ADD COLUMN fails on an existing column. Each entries row
// whose remote_id is a key of the held_copy_identities config object gets that member's object as
// JSON text. A member that is not an object leaves NULL, and a config value that is not a valid
// JSON object matches nothing. The config key is then removed.
const char* const SCHEMA_2_SQL = R"sql(
ALTER TABLE entries ADD COLUMN held_copy_identity TEXT;
UPDATE entries SET held_copy_identity = (SELECT m.value FROM config c, json_each(CASE WHEN json_valid(c.value) AND
  json_type(c.value) = 'object' THEN c.value END) m WHERE c.key = 'held_copy_identities' AND m.key = entries.remote_id
  AND m.type = 'object')
WHERE remote_id IN (SELECT m.key FROM config c, json_each(CASE WHEN json_valid(c.value) AND
  json_type(c.value) = 'object' THEN c.value END) m WHERE c.key = 'held_copy_identities');
DELETE FROM config WHERE key = 'held_copy_identities';
CREATE INDEX IF NOT EXISTS idx_entries_held_copy ON entries(remote_id) WHERE held_copy_identity IS NOT NULL;
)sql";

namespace {

// Milliseconds a connection waits on another's lock before failing as busy.
constexpr int kBusyTimeoutMs = 5000;

// User-facing texts of the recovery_required errors raised below.
constexpr std::string_view kNotRegularText =
    "Base locale non ordinaire. Conservez la base et le miroir ; une récupération est requise avant reprise.";
constexpr std::string_view kEmptyBesideWalText =
    "Base locale vide à côté d’un journal WAL non vide : ce n’est pas une création interrompue. Conservez la base "
    "et ses fichiers WAL/SHM ; une récupération est requise avant reprise.";
constexpr std::string_view kUnvalidatedTemplate =
    "La base locale ne peut pas être validée ({}). Conservez la base, ses fichiers WAL/SHM et le miroir ; aucune "
    "réinitialisation automatique n’est autorisée.";

// A null handle means the library could not even allocate the connection, so it has no message to
// give.
StoreError sqlite_error(sqlite3* db) { return StoreError::sqlite(db ? sqlite3_errmsg(db) : "out of memory"); }

// Opens a connection; SQLITE_OPEN_NOFOLLOW is always added so that a link at
// the database path is never opened. A path with a NUL byte is refused here,
// since the library would silently open the shorter path before it.
StoreResult<Connection> open_connection(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) return std::unexpected(StoreError::sqlite("path contains a nul byte"));
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // The handle is wrapped before the result is checked, because the library may return one even on
  // failure. It is then closed on every path, after its message has been read.
  Connection conn(db);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db));
  return conn;
}

// Reads the integer in the first column of the first row; no row is an error.
StoreResult<std::int64_t> read_pragma_i64(Connection& conn, std::string_view sql) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto row = stmt->step_one_row(); !row) return std::unexpected(row.error());
  return stmt->i64(0);
}

// The rows of "PRAGMA quick_check" joined with "; ", or the library's error.
StoreResult<std::string> quick_check(Connection& conn) {
  auto stmt = Statement::prepare(conn, "PRAGMA quick_check");
  if (!stmt) return std::unexpected(stmt.error());
  std::string answer;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto text = stmt->text(0);
    if (!text) return std::unexpected(text.error());
    // A sound database answers with the single row "ok"; each problem comes as its own row.
    if (!answer.empty()) answer += "; ";
    answer += *text;
  }
  return answer;
}

// Read-only check of an existing file: it must be a sound store of ours. The
// reason of a refusal is the library's error text or the integrity answer.
std::expected<void, std::string> preflight(const std::string& path) {
  auto conn = open_connection(path, SQLITE_OPEN_READONLY);
  if (!conn) return std::unexpected(conn.error().message());
  // Waits out a writer's lock instead of failing at once.
  sqlite3_busy_timeout(conn->raw(), kBusyTimeoutMs);
  auto check = quick_check(*conn);
  if (!check) return std::unexpected(check.error().message());
  if (*check != "ok") return std::unexpected(*check);
  auto version = read_pragma_i64(*conn, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error().message());
  auto count = read_pragma_i64(*conn, "SELECT count(*) FROM sqlite_schema");
  if (!count) return std::unexpected(count.error().message());
  // A brand-new empty file (version 0, no schema objects) passes as it is. Any other file must
  // have config and entries with these columns. LIMIT 0 reads nothing, and the prepare alone fails
  // on a missing table or column, so a foreign database is refused.
  if (*version != 0 || *count != 0) {
    for (const char* probe : {"SELECT key, value FROM config LIMIT 0", "SELECT remote_id, rel_path FROM entries LIMIT 0"}) {
      if (auto stmt = Statement::prepare(*conn, probe); !stmt) return std::unexpected(stmt.error().message());
    }
  }
  return {};
}

enum class Presence { Absent, Present };

// What lies at the path, refusing anything that is not plainly a
// database file or an interrupted creation.
StoreResult<Presence> inspect_path(const std::string& path) {
  struct stat st {};
  // lstat does not follow a link, so a link at the path is not a regular file and is refused
  // below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Presence::Absent;
    return std::unexpected(StoreError::io(os_error_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(StoreError::recovery_required(std::string(kNotRegularText)));
  // An empty file is taken as an interrupted creation unless a non-empty -wal file lies beside it.
  // It is also refused when the -wal cannot be examined for any reason other than its absence;
  // either case stops with recovery_required.
  if (st.st_size == 0) {
    struct stat wal {};
    const std::string wal_path = path + "-wal";
    if (::lstat(wal_path.c_str(), &wal) == 0) {
      if (wal.st_size > 0) return std::unexpected(StoreError::recovery_required(std::string(kEmptyBesideWalText)));
    } else if (errno != ENOENT) {
      return std::unexpected(StoreError::recovery_required(std::string(kEmptyBesideWalText)));
    }
  }
  return Presence::Present;
}

// The folder, then the file with mode 0600 (never truncated,
// never through a link).
StoreResult<void> prepare_file(const std::string& path) {
  // An empty parent means the current directory, so nothing is created.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(StoreError::io(os_error_text(ec.value())));
  }
  // O_CREAT without O_TRUNC keeps an existing file's content, and O_NOFOLLOW makes the open fail
  // on a link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(StoreError::io(os_error_text(errno)));
  // The mode argument of open applies only to a new file, so fchmod also narrows an existing one
  // to 0600.
  int rc = ::fchmod(fd, 0600);
  // Saved before close(), which may change errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(StoreError::io(os_error_text(saved)));
  return {};
}

// Brings a store of version 0 or 1 to SCHEMA_VERSION in one transaction.
StoreResult<void> create_schema(Connection& conn, std::int64_t version) {
  // IMMEDIATE takes the write lock at once, so no other writer can slip in between the scripts.
  if (auto begun = execute_batch(conn, "BEGIN IMMEDIATE"); !begun) return begun;
  // Version 0 runs both scripts. Version 1 runs an empty first script, which does nothing, and
  // then only SCHEMA_2_SQL.
  for (const char* script : {version == 0 ? SCHEMA_SQL : "", SCHEMA_2_SQL}) {
    if (auto ran = execute_batch(conn, script); !ran) {
      if (auto rolled = execute_batch(conn, "ROLLBACK"); !rolled) return rolled;
      return ran;
    }
  }
  // Set inside the transaction so the version is committed together with the schema it describes.
  if (auto versioned = execute_batch(conn, fmt::format("PRAGMA user_version = {}", SCHEMA_VERSION)); !versioned) {
    return versioned;
  }
  return execute_batch(conn, "COMMIT");
}

}  // namespace

// ---- StoreError -------------------------------------------------------------

StoreError StoreError::sqlite(std::string message) { return {Kind::Sqlite, std::move(message), 0}; }
StoreError StoreError::recovery_required(std::string reason) {
  return {Kind::RecoveryRequired, std::move(reason), 0};
}
StoreError StoreError::locked() { return {Kind::Locked, {}, 0}; }
StoreError StoreError::too_new(std::int64_t version) { return {Kind::TooNew, {}, version}; }
StoreError StoreError::io(std::string message) { return {Kind::Io, std::move(message), 0}; }

// Locked and TooNew carry no message; TooNew shows the stored version instead.
std::string StoreError::text() const {
  switch (kind_) {
    case Kind::Sqlite: return fmt::format("sqlite: {}", message_);
    case Kind::RecoveryRequired: return fmt::format("RECOVERY_REQUIRED: {}", message_);
    case Kind::Locked: return "db verrouillée";
    case Kind::TooNew: return fmt::format("version de base trop récente : {}", version_);
    case Kind::Io: return fmt::format("fichier de base : {}", message_);
  }
  return {};
}

// ---- Connection -------------------------------------------------------------

namespace detail {
// The connection's kept statements by their SQL text.
struct StatementCache {
  // std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, Statement, std::less<>> by_sql;
};
}  // namespace detail

Connection::Connection() = default;
Connection::Connection(sqlite3* db) : db_(db) {}

Connection::~Connection() {
  statements_.reset();  // finalised before their connection closes
  // A moved-from connection holds null and closes nothing.
  if (db_) sqlite3_close_v2(db_);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

// Same order as the destructor: the old statements, then the old handle, before taking over the
// other's.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    statements_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

// Prepares each distinct SQL text once per connection and returns a pointer into the cache.
// std::map nodes never move, so the pointer stays valid until the cache is reset by destruction or
// assignment. A failed prepare caches nothing.
StoreResult<Statement*> Connection::cached(std::string_view sql) {
  if (!statements_) statements_ = std::make_unique<detail::StatementCache>();
  auto& by_sql = statements_->by_sql;
  if (const auto kept = by_sql.find(sql); kept != by_sql.end()) return &kept->second;
  auto stmt = Statement::prepare(*this, sql);
  if (!stmt) return std::unexpected(stmt.error());
  return &by_sql.emplace(std::string(sql), std::move(*stmt)).first->second;
}

// True when no transaction is open on the connection.
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

StoreError Connection::last_error() const { return sqlite_error(db_); }

// ---- Statement --------------------------------------------------------------

StoreResult<Statement> Statement::prepare(Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored.
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // Finalising is harmless when the handle is null.
    sqlite3_finalize(stmt);
    return std::unexpected(conn.last_error());
  }
  // Empty or comment-only text prepares with success but yields no statement.
  if (stmt == nullptr) return std::unexpected(StoreError::sqlite("not an SQL statement"));
  return Statement(stmt);
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

StoreError Statement::last_error() const { return sqlite_error(sqlite3_db_handle(stmt_)); }

StoreResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes the library copy the bytes, so the viewed text need not outlive this
  // call.
  return bound(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

StoreResult<void> Statement::bind_i64(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(stmt_, index, value));
}

StoreResult<void> Statement::bind_null(int index) { return bound(sqlite3_bind_null(stmt_, index)); }

StoreResult<void> Statement::bound(int rc) const {
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

StoreResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

StoreResult<void> Statement::bind_optional_i64(int index, std::optional<std::int64_t> value) {
  return value ? bind_i64(index, *value) : bind_null(index);
}

// Returns true for a row and false once done; any other code becomes the connection's error.
StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

// Steps to the end and discards the rows, for statements run for their effect.
StoreResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Steps exactly once; any rows after the first stay unread.
StoreResult<void> Statement::step_one_row() {
  auto row = step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::sqlite("Query returned no rows"));
  return {};
}

StoreError Statement::column_type_error(int column) const {
  // Indexed by SQLite's type codes, from 1 for Integer to 5 for Null; slot 0 is unused.
  static constexpr const char* kTypeNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  int type = sqlite3_column_type(stmt_, column);
  const char* name = sqlite3_column_name(stmt_, column);
  return StoreError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}",
                                        (type >= 1 && type <= 5) ? kTypeNames[type] : "Unknown", column,
                                        name ? name : ""));
}

// Lets the statement run again; sqlite3_reset keeps the current bindings.
void Statement::reset() { sqlite3_reset(stmt_); }

namespace {
// Copies a TEXT column into `out`, reusing its storage when it is large enough
// (growing through assign() would double the capacity: a new string takes just the size).
void assign_text(sqlite3_stmt* stmt, int column, std::string& out) {
  // The text is fetched before its byte count, as the library requires, and a null pointer is read
  // as empty.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const std::string_view value(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
  // With a capacity of 64, a 10-byte value is assigned in place, while a 100-byte value gets a new
  // string of exactly 100.
  if (value.size() <= out.capacity()) {
    out.assign(value);
  } else {
    out = std::string(value);
  }
}
}  // namespace

StoreResult<void> Statement::read(int column, std::string& out) const {
  // Strict: an INTEGER, REAL, BLOB or NULL column is an error, never converted to text.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(column_type_error(column));
  assign_text(stmt_, column, out);
  return {};
}

StoreResult<void> Statement::read(int column, std::optional<std::string>& out) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) {
    out.reset();
    return {};
  }
  if (type != SQLITE_TEXT) return std::unexpected(column_type_error(column));
  // An absent optional gets an empty string to fill, while a present one reuses its storage.
  assign_text(stmt_, column, out ? *out : out.emplace());
  return {};
}

StoreResult<void> Statement::read(int column, std::int64_t& out) const {
  // Same strictness for integers: a TEXT column holding digits is an error.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  out = static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
  return {};
}

StoreResult<void> Statement::read(int column, std::optional<std::int64_t>& out) const {
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) {
    out.reset();
    return {};
  }
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  out = static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
  return {};
}

namespace {
template <typename T>
StoreResult<T> read_value(const Statement& stmt, int column) {
  T value{};
  if (auto read = stmt.read(column, value); !read) return std::unexpected(read.error());
  return value;
}
}  // namespace

StoreResult<std::string> Statement::text(int column) const { return read_value<std::string>(*this, column); }

StoreResult<std::optional<std::string>> Statement::optional_text(int column) const {
  return read_value<std::optional<std::string>>(*this, column);
}

StoreResult<std::int64_t> Statement::i64(int column) const { return read_value<std::int64_t>(*this, column); }

StoreResult<std::optional<std::int64_t>> Statement::optional_i64(int column) const {
  return read_value<std::optional<std::int64_t>>(*this, column);
}

// Runs every statement of the script in order and stops at the first error.
StoreResult<void> execute_batch(Connection& conn, std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated script.
  const std::string script(sql);
  if (sqlite3_exec(conn.raw(), script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(conn.last_error());
  }
  return {};
}

// ---- Store ------------------------------------------------------------------

bool Store::is_poisoned() const {
  // Reads the flag under mutex_.
  std::lock_guard lock(mutex_);
  return poisoned_;
}

void Store::mark_poisoned() { poisoned_ = true; }

StoreResult<std::shared_ptr<Store>> open_store(const std::string& path) {
  // The system would read such a path only up to its NUL and act on another file.
  if (path.find('\0') != std::string::npos) return std::unexpected(StoreError::io(os_error_text(EINVAL)));
  // The path is examined and checked before any file is created or opened for writing.
  auto presence = inspect_path(path);
  if (!presence) return std::unexpected(presence.error());
  if (*presence == Presence::Present) {
    // A file that fails the read-only check is never reset; the reason is inserted into the
    // template.
    if (auto checked = preflight(path); !checked) {
      return std::unexpected(StoreError::recovery_required(fmt::format(fmt::runtime(kUnvalidatedTemplate),
                                                                       checked.error())));
    }
  }
  // The file exists with mode 0600 before the read-write open.
  if (auto prepared = prepare_file(path); !prepared) return std::unexpected(prepared.error());

  // NOMUTEX makes the library skip its per-connection lock, and URI lets a "file:" path carry
  // options.
  auto conn = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                        SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  auto version = read_pragma_i64(*conn, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  // A newer version is refused before the journal mode or the schema is touched.
  if (*version > SCHEMA_VERSION) return std::unexpected(StoreError::too_new(*version));
  sqlite3_busy_timeout(conn->raw(), kBusyTimeoutMs);
  {
    // Setting the mode returns a row naming it, so the statement is stepped to its end.
    auto wal = Statement::prepare(*conn, "PRAGMA journal_mode = WAL");
    if (!wal) return std::unexpected(wal.error());
    if (auto ran = wal->run(); !ran) return std::unexpected(ran.error());
  }
  // Versions above 1 and not above SCHEMA_VERSION are left as they are.
  if (*version == 0 || *version == 1) {
    if (auto created = create_schema(*conn, *version); !created) return std::unexpected(created.error());
  }
  return std::shared_ptr<Store>(new Store(std::move(*conn)));
}

StoreResult<void> checkpoint_wal(Store& store) {
  return store.with_connection([](Connection& conn) -> StoreResult<void> {
    // FULL copies every WAL frame into the database file and waits through the busy handler for
    // writers and older readers.
    auto stmt = Statement::prepare(conn, "PRAGMA wal_checkpoint(FULL)");
    if (!stmt) return std::unexpected(stmt.error());
    return stmt->run();
  });
}

// Writes a compacted copy of source to target through a separate read-only connection, leaving
// source unchanged. VACUUM INTO fails if target already exists and is not empty.
StoreResult<void> vacuum_into(const std::string& source, const std::string& target) {
  auto conn = open_connection(source, SQLITE_OPEN_READONLY);
  if (!conn) return std::unexpected(conn.error());
  sqlite3_busy_timeout(conn->raw(), kBusyTimeoutMs);
  // The library reads the bound name up to its first NUL: refuse rather than
  // write to a shorter path than the one asked for.
  if (target.find('\0') != std::string::npos) return std::unexpected(StoreError::sqlite("path contains a nul byte"));
  auto stmt = Statement::prepare(*conn, "VACUUM INTO ?1");
  if (!stmt) return std::unexpected(stmt.error());
  // The target path is passed through to_utf8_lossy before it is bound.
  if (auto bound = stmt->bind_text(1, to_utf8_lossy(target)); !bound) return bound;
  return stmt->run();
}

}  // namespace vorlix::store
