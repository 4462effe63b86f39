// The local state store: one SQLite database behind one lock.
//
// A Store is created only by open_store and shared through std::shared_ptr;
// the connection closes when the last holder lets go. Every operation (the
// free functions of the other store headers, or a caller's own statements run
// through Store::with_connection) holds the store's mutex from its first to its
// last statement. An exception escaping while the lock is held poisons the
// store: from then on every operation answers StoreError::Locked.
// Any thread may call any operation.
// Errors: StoreError values: Sqlite with the library's message (a failed
// statement, a constraint, a column of another storage class); Locked once the
// store is poisoned; open_store adds RecoveryRequired, TooNew and Io (below).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace vorlix::store {

// The error of every store operation; text() gives its display text.
class StoreError {
 public:
  enum class Kind { Sqlite, RecoveryRequired, Locked, TooNew, Io };

  static StoreError sqlite(std::string message);            // "sqlite: {}"
  static StoreError recovery_required(std::string reason);  // "RECOVERY_REQUIRED: {}"
  static StoreError locked();                               // "db verrouillée"
  static StoreError too_new(std::int64_t version);          // "version de base trop récente : {}"
  static StoreError io(std::string message);                // "fichier de base : {}"

  Kind kind() const { return kind_; }
  // The carried text (library message, French reason or system error text); empty for Locked and TooNew.
  const std::string& message() const { return message_; }
  // The schema version found, for TooNew.
  std::int64_t version() const { return version_; }
  std::string text() const;

 private:
  StoreError(Kind kind, std::string message, std::int64_t version)
      : kind_(kind), message_(std::move(message)), version_(version) {}
  Kind kind_;
  std::string message_;
  std::int64_t version_ = 0;
};

template <typename T>
using StoreResult = std::expected<T, StoreError>;

// The schema script run on a database whose user_version is 0, then the
// step to version 2: each row may keep the identity of the folder that is
// its excluded folder's copy here (entries.held_copy_identity), so that it
// is lost only with the row; the config value that kept them before is
// moved into the rows and deleted. A store of version 1 takes the same step
// when opened.
extern const char* const SCHEMA_SQL;
extern const char* const SCHEMA_2_SQL;
inline constexpr std::int64_t SCHEMA_VERSION = 2;

class Statement;
namespace detail {
struct StatementCache;
}

// One SQLite connection. Owned by its Store (or by a short-lived local check);
// only ever used under the owner's lock.
class Connection {
 public:
  Connection();
  explicit Connection(sqlite3* db);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }
  bool is_autocommit() const;
  // Sqlite error carrying the connection's current error message.
  StoreError last_error() const;

  // Runs `f(Statement&)` on the statement of `sql`, prepared at its first use
  // and kept until the connection closes, then resets it whatever `f` did
  // (its bound values stay until bound anew). For the statements a pass runs
  // once per item: preparing costs more than an indexed read. `f` returns a
  // StoreResult<T> and must not ask for the same `sql` again while it runs.
  template <typename F>
  [[nodiscard]] auto with_cached(std::string_view sql, F&& f) -> std::invoke_result_t<F, Statement&>;

 private:
  StoreResult<Statement*> cached(std::string_view sql);

  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::StatementCache> statements_;
};

// A prepared statement with numbered parameters (?1, ?2 ...) and strict column
// reads: a value of another storage class than the one asked for is an error
// (a NULL is accepted only by the optional_ readers). Indexes: parameters from
// 1, columns from 0. Finalised when destroyed.
class Statement {
 public:
  [[nodiscard]] static StoreResult<Statement> prepare(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  [[nodiscard]] StoreResult<void> bind_text(int index, std::string_view value);
  [[nodiscard]] StoreResult<void> bind_i64(int index, std::int64_t value);
  [[nodiscard]] StoreResult<void> bind_null(int index);
  [[nodiscard]] StoreResult<void> bind_optional_text(int index, const std::optional<std::string>& value);
  [[nodiscard]] StoreResult<void> bind_optional_i64(int index, std::optional<std::int64_t> value);

  // Runs to the next row: true when a row is available, false when done.
  [[nodiscard]] StoreResult<bool> step();
  // Steps until done, discarding any rows.
  [[nodiscard]] StoreResult<void> run();
  // Steps to the first row; no row is the error "Query returned no rows".
  [[nodiscard]] StoreResult<void> step_one_row();

  // Makes the statement ready to run again; the bound values stay until bound anew.
  void reset();

  [[nodiscard]] StoreResult<std::string> text(int column) const;
  [[nodiscard]] StoreResult<std::optional<std::string>> optional_text(int column) const;
  [[nodiscard]] StoreResult<std::int64_t> i64(int column) const;
  [[nodiscard]] StoreResult<std::optional<std::int64_t>> optional_i64(int column) const;
  // The same reads into a caller's value (its storage reused; left as it was on error).
  [[nodiscard]] StoreResult<void> read(int column, std::string& out) const;
  [[nodiscard]] StoreResult<void> read(int column, std::optional<std::string>& out) const;
  [[nodiscard]] StoreResult<void> read(int column, std::int64_t& out) const;
  [[nodiscard]] StoreResult<void> read(int column, std::optional<std::int64_t>& out) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // Sqlite error carrying the message of the statement's connection.
  StoreError last_error() const;
  // Nothing for SQLITE_OK, else last_error().
  StoreResult<void> bound(int rc) const;
  StoreError column_type_error(int column) const;
  sqlite3_stmt* stmt_;
};

// Runs a script of statements (no parameters) on the connection.
[[nodiscard]] StoreResult<void> execute_batch(Connection& conn, std::string_view sql);

// Runs `body(conn)` as one transaction: "BEGIN DEFERRED", the body, "COMMIT".
// When the body or the commit fails and a transaction is still open, runs
// "ROLLBACK" (its own error ignored) and returns the first error.
template <typename F>
[[nodiscard]] auto transaction(Connection& conn, F&& body) -> std::invoke_result_t<F, Connection&>;

class Store {
 public:
  // Runs `f(Connection&)` under the store's lock and returns its result, which
  // must be a StoreResult<T>. A poisoned store answers Locked without calling
  // `f`. An exception escaping `f` poisons the store and gives Locked.
  template <typename F>
  [[nodiscard]] auto with_connection(F&& f) -> std::invoke_result_t<F, Connection&>;

  bool is_poisoned() const;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  friend StoreResult<std::shared_ptr<Store>> open_store(const std::string& path);
  explicit Store(Connection conn) : conn_(std::move(conn)) {}
  void mark_poisoned();

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  Connection conn_;
};

// Opens (creating when missing) the database at `path` after the safety checks:
// a present file that cannot be proved sound is refused with RecoveryRequired
// and left exactly as found; never repairs or resets anything.
[[nodiscard]] StoreResult<std::shared_ptr<Store>> open_store(const std::string& path);

// "PRAGMA wal_checkpoint(FULL)" under the lock.
[[nodiscard]] StoreResult<void> checkpoint_wal(Store& store);

// Copies the database at `source` into a new file `target` ("VACUUM INTO") over
// its own read-only connection; the source is not changed. Errors are Sqlite.
[[nodiscard]] StoreResult<void> vacuum_into(const std::string& source, const std::string& target);

// ---- template definitions --------------------------------------------------

template <typename F>
auto transaction(Connection& conn, F&& body) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  if (auto begun = execute_batch(conn, "BEGIN DEFERRED"); !begun) return R(std::unexpect, begun.error());
  R result = std::forward<F>(body)(conn);
  if (result) {
    if (auto committed = execute_batch(conn, "COMMIT"); !committed) result = R(std::unexpect, committed.error());
  }
  if (!result && !conn.is_autocommit()) (void)execute_batch(conn, "ROLLBACK");
  return result;
}

template <typename F>
auto Connection::with_cached(std::string_view sql, F&& f) -> std::invoke_result_t<F, Statement&> {
  using R = std::invoke_result_t<F, Statement&>;
  auto stmt = cached(sql);
  if (!stmt) return R(std::unexpect, stmt.error());
  struct Reset {
    Statement& stmt;
    ~Reset() { stmt.reset(); }
  } reset{**stmt};
  return std::forward<F>(f)(**stmt);
}

template <typename F>
auto Store::with_connection(F&& f) -> std::invoke_result_t<F, Connection&> {
  using R = std::invoke_result_t<F, Connection&>;
  std::lock_guard lock(mutex_);
  if (poisoned_) return R(std::unexpect, StoreError::locked());
  try {
    return std::forward<F>(f)(conn_);
  } catch (...) {
    mark_poisoned();
    return R(std::unexpect, StoreError::locked());
  }
}

}  // namespace vorlix::store
