/*
 * Keeps the entries table, one row per remote item keyed by remote_id, and reads and changes it
 * through SQLite statements. Reads map the thirteen ENTRY_COLUMNS by position through
 * read_entry_into, and writes bind the same thirteen in the same order through bind_entry.
 * Path-based changes (ignore, rename, delete) cover a path and its subtree through the rel_path
 * range test. Moves run one savepoint each, so a failed move leaves no half-renamed subtree.
 * Changes made of several statements run inside transaction(); the Connection overloads leave the
 * transaction to their caller.
 */
#include "vorlix/store/entries.h"

#include <algorithm>
#include <functional>
#include <span>

#include <fmt/format.h>

#include "sql.h"
#include "vorlix/json.h"

namespace vorlix::store {

// The order here is a contract: read_entry_into reads indices 0–12 and the upsert binds ?1–?13 in
// exactly this order, so a column added or moved must change all three together.
const char* const ENTRY_COLUMNS =
    "remote_id, item_type, parent_remote_id, name, rel_path, size_bytes, remote_updated_at, remote_hash, "
    "local_mtime_ns, local_size, local_hash, status, last_error";

namespace {

// On a remote_id conflict every listed column takes the new value, so a row can change its
// rel_path without a delete and insert. Columns not listed, such as held_copy_identity, keep their
// value. updated_at_local is stamped on both insert and update.
constexpr std::string_view kUpsertSql =
    "INSERT INTO entries (remote_id, item_type, parent_remote_id, name, rel_path, size_bytes, remote_updated_at, "
    "remote_hash, local_mtime_ns, local_size, local_hash, status, last_error, updated_at_local) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13, datetime('now')) ON CONFLICT(remote_id) DO UPDATE SET "
    "item_type=excluded.item_type, parent_remote_id=excluded.parent_remote_id, name=excluded.name, "
    "rel_path=excluded.rel_path, size_bytes=excluded.size_bytes, remote_updated_at=excluded.remote_updated_at, "
    "remote_hash=excluded.remote_hash, local_mtime_ns=excluded.local_mtime_ns, local_size=excluded.local_size, "
    "local_hash=excluded.local_hash, status=excluded.status, last_error=excluded.last_error, "
    "updated_at_local=datetime('now')";

// The rows strictly under the path bound as ?1, as a range of the rel_path
// index: under the binary collation, the paths starting with ?1 || '/' are
// exactly those from ?1 || '/' (included) to ?1 || '0' (excluded), '0' being
// the byte after '/'. Bytes below '/' (' ', '-', '.') sort siblings such as
// "a b" or "a-b" before the range, and the empty path gives the paths starting
// with '/'. (A substr() comparison would read the whole table.)
#define VORLIX_UNDER_PATH "(rel_path >= ?1 || '/' AND rel_path < ?1 || '0')"

// Covers the path itself and everything under it. For example, "docs" marks "docs" and
// "docs/a.txt" but not "docs2", since '2' sorts after '0'.
constexpr std::string_view kMarkIgnoredSql =
    "UPDATE entries SET status='ignored' WHERE rel_path = ?1 OR " VORLIX_UNDER_PATH;
// The characters of ?1 are the leading characters of each path under it, so
// substr() cuts them off whole.
constexpr std::string_view kRenameSubtreeSql =
    "UPDATE entries SET rel_path = ?2 || substr(rel_path, length(?1) + 1), updated_at_local = datetime('now') "
    "WHERE " VORLIX_UNDER_PATH;
// The version a moved row takes (EntryPlace): the service's (?5) for a folder
// or a file whose recorded hash is the one listed (?6), else its own.
#define VORLIX_VERSION_AFTER_MOVE \
  "(CASE WHEN item_type = 'folder' OR remote_hash = ?6 THEN ?5 ELSE remote_updated_at END)"
// The moved item's own row at its new place; its other fields stay as they are.
// A row already there (carried by its folder's move) is not written again.
constexpr std::string_view kPlaceSql =
    "UPDATE entries SET rel_path = ?2, name = ?3, parent_remote_id = ?4, "
    "remote_updated_at = " VORLIX_VERSION_AFTER_MOVE ", updated_at_local = datetime('now') "
    "WHERE remote_id = ?1 AND (rel_path IS NOT ?2 OR name IS NOT ?3 OR parent_remote_id IS NOT ?4 OR "
    "remote_updated_at IS NOT " VORLIX_VERSION_AFTER_MOVE ")";
#undef VORLIX_VERSION_AFTER_MOVE
// Only when the service's place differs: the local copy's rel_path stays.
constexpr std::string_view kHeldPlaceSql =
    "UPDATE entries SET name = ?2, parent_remote_id = ?3 WHERE remote_id = ?1 AND "
    "(name IS NOT ?2 OR parent_remote_id IS NOT ?3)";
// Removes the path's own row and all rows under it, in one statement.
constexpr std::string_view kDeleteAtSql = "DELETE FROM entries WHERE rel_path = ?1 OR " VORLIX_UNDER_PATH;
// Appended by read_every_row when a folder is given; it is bound as ?1, and the folder's own row
// is not matched.
constexpr std::string_view kStrictlyUnderSql = " WHERE " VORLIX_UNDER_PATH;

#undef VORLIX_UNDER_PATH

// Every bind of one entry, in column order; stops at the first failure.
StoreResult<void> bind_entry(Statement& stmt, const Entry& e) {
  // The array evaluates all thirteen binds; the loop then reports the first failure in column
  // order.
  StoreResult<void> results[] = {
      stmt.bind_text(1, e.remote_id),
      stmt.bind_text(2, e.item_type),
      stmt.bind_optional_text(3, e.parent_remote_id),
      stmt.bind_text(4, e.name),
      stmt.bind_text(5, e.rel_path),
      stmt.bind_optional_i64(6, e.size_bytes),
      stmt.bind_text(7, e.remote_updated_at),
      stmt.bind_optional_text(8, e.remote_hash),
      stmt.bind_optional_i64(9, e.local_mtime_ns),
      stmt.bind_optional_i64(10, e.local_size),
      stmt.bind_optional_text(11, e.local_hash),
      stmt.bind_text(12, e.status),
      stmt.bind_optional_text(13, e.last_error),
  };
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

// Prepares a new statement on each call. It takes a Connection so that it can run inside
// rename_entry_subtree's transaction.
StoreResult<void> run_upsert(Connection& conn, const Entry& entry) {
  auto stmt = Statement::prepare(conn, kUpsertSql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = bind_entry(*stmt, entry); !bound) return bound;
  return stmt->run();
}

// The row whose `where_column` is ?1, through the connection's kept statement:
// a pass asks for single rows once per item.
StoreResult<std::optional<Entry>> query_one_entry(Store& store, std::string_view where_column,
                                                  std::string_view value) {
  // The key column is written into the SQL text while the value is bound, so each column gives its
  // own statement text. Both callers pass fixed column names.
  const std::string sql = fmt::format("SELECT {} FROM entries WHERE {} = ?1", ENTRY_COLUMNS, where_column);
  return store.with_connection([&](Connection& conn) {
    return conn.with_cached(sql, [&](Statement& stmt) -> StoreResult<std::optional<Entry>> {
      if (auto bound = stmt.bind_text(1, value); !bound) return std::unexpected(bound.error());
      auto row = stmt.step();
      if (!row) return std::unexpected(row.error());
      // A missing row is an empty optional, not an error. Only the first row is read.
      if (!*row) return std::optional<Entry>();
      auto entry = read_entry(stmt);
      if (!entry) return std::unexpected(entry.error());
      return std::optional<Entry>(std::move(*entry));
    });
  });
}

// Moves the value into `field` only on success; on failure `field` is left as it was.
template <typename T>
StoreResult<void> take(StoreResult<T> read, T& field) {
  if (!read) return std::unexpected(read.error());
  field = std::move(*read);
  return {};
}

// Reads the current row into `e` in place, field by field (no whole-entry moves).
StoreResult<void> read_entry_into(const Statement& s, Entry& e) {
  // Reading into the existing strings keeps their capacity, which for_each_entry's reused buffer
  // relies on. The index order must match ENTRY_COLUMNS.
  if (auto error = detail::first_error(s.read(0, e.remote_id), s.read(1, e.item_type), s.read(2, e.parent_remote_id),
                                       s.read(3, e.name), s.read(4, e.rel_path), s.read(5, e.size_bytes),
                                       s.read(6, e.remote_updated_at), s.read(7, e.remote_hash),
                                       s.read(8, e.local_mtime_ns), s.read(9, e.local_size), s.read(10, e.local_hash),
                                       s.read(11, e.status), s.read(12, e.last_error))) {
    return std::unexpected(*error);
  }
  return {};
}

// Reads every row of the table (or only those strictly under `under`) in turn
// into the Entry that `slot` gives, then hands it to `done`; stops at the first
// failure.
template <typename Slot, typename Done>
StoreResult<void> read_every_row(Connection& conn, Slot slot, Done done,
                                 std::optional<std::string_view> under = std::nullopt) {
  // Without `under`, no WHERE is added and every row is read. There is no ORDER BY, so rows come
  // in whatever order the database returns them.
  const std::string sql = fmt::format("SELECT {} FROM entries{}", ENTRY_COLUMNS, under ? kStrictlyUnderSql : "");
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (under) {
    if (auto bound = stmt->bind_text(1, *under); !bound) return bound;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // The end of the rows is success.
    if (!*row) return {};
    // `slot` is called only once a row exists, so load_entries never leaves an empty Entry at the
    // end of its list.
    Entry& e = slot();
    if (auto read = read_entry_into(*stmt, e); !read) return read;
    // `done` sees the entry only after all thirteen fields have been read.
    done(e);
  }
}

}  // namespace

// Public single-row reader on the statement's current row; query_one_entry uses it.
StoreResult<Entry> read_entry(const Statement& s) {
  Entry e;
  if (auto read = read_entry_into(s, e); !read) return std::unexpected(read.error());
  return e;
}

StoreResult<std::vector<Entry>> load_entries(Store& store) {
  return store.with_connection([&](Connection& conn) -> StoreResult<std::vector<Entry>> {
    // Sizing the list once spares the copies and page faults of its growth.
    auto rows = detail::query_i64(conn, "SELECT count(*) FROM entries", {});
    if (!rows) return std::unexpected(rows.error());
    std::vector<Entry> entries;
    // The count only sizes the reservation and is clamped at 0. The list holds as many entries as
    // the read that follows returns.
    entries.reserve(static_cast<std::size_t>(std::max<std::int64_t>(*rows, 0)));
    // Built where it stays: a failed read fails the whole load anyway.
    auto read = read_every_row(conn, [&]() -> Entry& { return entries.emplace_back(); }, [](Entry&) {});
    if (!read) return std::unexpected(read.error());
    return entries;
  });
}

// Only rows strictly under `folder`, not the folder's own row. An empty folder gives the paths
// starting with '/'.
StoreResult<std::vector<Entry>> entries_under(Store& store, std::string_view folder) {
  return store.with_connection([&](Connection& conn) -> StoreResult<std::vector<Entry>> {
    std::vector<Entry> entries;
    auto read = read_every_row(conn, [&]() -> Entry& { return entries.emplace_back(); }, [](Entry&) {}, folder);
    if (!read) return std::unexpected(read.error());
    return entries;
  });
}

StoreResult<void> for_each_entry(Store& store, const std::function<void(Entry&)>& each) {
  return store.with_connection([&](Connection& conn) {
    Entry row;  // one buffer for every row: its texts' storage is reused
    // Every call of `each` gets the same Entry, overwritten by the next row, so a caller that
    // keeps a row must copy it.
    return read_every_row(conn, [&]() -> Entry& { return row; }, each);
  });
}

StoreResult<std::optional<Entry>> entry_by_path(Store& store, std::string_view rel_path) {
  return query_one_entry(store, "rel_path", rel_path);
}

StoreResult<std::optional<Entry>> entry_by_id(Store& store, std::string_view remote_id) {
  return query_one_entry(store, "remote_id", remote_id);
}

namespace {

// One text column of the row of each key, in the order given (none: no
// row), through the one statement `sql` binding the key as ?1. One
// transaction: each read on its own would take and leave the database's read
// lock again.
StoreResult<std::vector<std::optional<std::string>>> text_by_key(Store& store, const char* sql,
                                                                 std::span<const std::string_view> keys) {
  using Texts = std::vector<std::optional<std::string>>;
  // Yields one element per key, in key order, so results line up with their keys. Duplicate keys
  // give duplicate elements, and an empty span gives an empty list.
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) {
      return tx.with_cached(sql, [&](Statement& stmt) -> StoreResult<Texts> {
        Texts texts;
        texts.reserve(keys.size());
        for (const std::string_view key : keys) {
          // The previous key's step left the statement inside its result, so it must be reset
          // before rebinding.
          stmt.reset();
          if (auto bound = stmt.bind_text(1, key); !bound) return std::unexpected(bound.error());
          auto row = stmt.step();
          if (!row) return std::unexpected(row.error());
          // The slot is added before the row check, so a key without a row still takes its place
          // as nullopt.
          auto& text = texts.emplace_back();
          if (!*row) continue;
          if (auto read = stmt.read(0, text); !read) return std::unexpected(read.error());
        }
        return texts;
      });
    });
  });
}

}  // namespace

StoreResult<std::vector<std::optional<std::string>>> entry_paths_by_id(Store& store,
                                                                       std::span<const std::string_view> remote_ids) {
  return text_by_key(store, "SELECT rel_path FROM entries WHERE remote_id = ?1", remote_ids);
}

StoreResult<std::vector<std::optional<std::string>>> entry_ids_by_path(Store& store,
                                                                       std::span<const std::string_view> rel_paths) {
  return text_by_key(store, "SELECT remote_id FROM entries WHERE rel_path = ?1", rel_paths);
}

// A single statement, run without a transaction of its own.
StoreResult<void> upsert_entry(Store& store, const Entry& entry) {
  return store.with_connection([&](Connection& conn) { return run_upsert(conn, entry); });
}

// Deletes only the row with this id; rows naming it as parent stay. This overload runs on the
// caller's connection, inside whatever transaction the caller holds.
StoreResult<void> delete_entry(Connection& conn, std::string_view remote_id) {
  return detail::run_texts(conn, "DELETE FROM entries WHERE remote_id = ?1", {remote_id});
}

StoreResult<void> delete_entry(Store& store, std::string_view remote_id) {
  return store.with_connection([&](Connection& conn) { return delete_entry(conn, remote_id); });
}

// All paths go through one prepared statement in one transaction. An empty list runs no statement.
StoreResult<void> mark_entries_ignored(Store& store, const std::vector<std::string>& rel_paths) {
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      auto stmt = Statement::prepare(tx, kMarkIgnoredSql);
      if (!stmt) return std::unexpected(stmt.error());
      for (const std::string& path : rel_paths) {
        stmt->reset();
        if (auto bound = stmt->bind_text(1, path); !bound) return bound;
        if (auto marked = stmt->run(); !marked) return marked;
      }
      return {};
    });
  });
}

// The subtree statement rewrites only rows strictly under old_path. For example, with old "a" and
// new "b", "a/x/y" becomes "b" || substr("a/x/y", 2) = "b/x/y". The row at old_path changes only
// when `moved` is given, through a full upsert by remote_id.
StoreResult<void> rename_entry_subtree(Store& store, std::string_view old_path, std::string_view new_path,
                                       const std::optional<Entry>& moved) {
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      if (auto renamed = detail::run_texts(tx, kRenameSubtreeSql, {old_path, new_path}); !renamed) {
        return renamed;
      }
      if (moved) return run_upsert(tx, *moved);
      return {};
    });
  });
}

namespace {

// Makes a statement that already ran ready and runs it again with its bound values.
StoreResult<void> rerun(Statement& stmt) {
  // A statement that has run must be reset before it can run again.
  stmt.reset();
  return stmt.run();
}

// The moved item's own row takes the new path and the place's fields.
StoreResult<void> place_one(Statement& place, const EntryMove& m) {
  // A missing hash binds NULL to ?6, and `remote_hash = NULL` is never true, so a file then keeps
  // its own version. The IS NOT tests in the WHERE compare NULLs as values, so an unchanged row is
  // not written.
  place.reset();
  const EntryPlace& p = *m.place;
  if (auto error = detail::first_error(place.bind_text(1, m.remote_id), place.bind_text(2, m.new_path),
                                       place.bind_text(3, p.name),
                                       p.parent_remote_id ? place.bind_text(4, *p.parent_remote_id) : place.bind_null(4),
                                       place.bind_text(5, p.remote_updated_at),
                                       p.remote_hash ? place.bind_text(6, *p.remote_hash) : place.bind_null(6))) {
    return std::unexpected(*error);
  }
  return place.run();
}

// The descendants are renamed first, then the item's own row. Without a place, the own row keeps
// its old path and fields.
StoreResult<void> follow_one_move(Statement& subtree, Statement& place, const EntryMove& m) {
  subtree.reset();
  if (auto error = detail::first_error(subtree.bind_text(1, m.old_path), subtree.bind_text(2, m.new_path))) {
    return std::unexpected(*error);
  }
  if (auto renamed = subtree.run(); !renamed) return renamed;
  if (!m.place) return {};
  return place_one(place, m);
}

}  // namespace

// Returns one outcome per move, in order. A failed move is undone and recorded, and the batch goes
// on. A failure to prepare or to open, undo or release the savepoint fails the whole call.
StoreResult<std::vector<StoreResult<void>>> follow_entry_moves(Connection& conn, std::span<const EntryMove> moves) {
  auto open = Statement::prepare(conn, "SAVEPOINT entry_move");
  auto keep = Statement::prepare(conn, "RELEASE entry_move");
  auto undo = Statement::prepare(conn, "ROLLBACK TO entry_move");
  auto subtree = Statement::prepare(conn, kRenameSubtreeSql);
  auto place = Statement::prepare(conn, kPlaceSql);
  if (auto error = detail::first_error(open, keep, undo, subtree, place)) return std::unexpected(*error);
  std::vector<StoreResult<void>> outcomes;
  outcomes.reserve(moves.size());
  for (const EntryMove& m : moves) {
    // With no path change there are no descendants to rename, so no savepoint is needed.
    if (m.old_path == m.new_path) {
      // Nothing moves below it: one statement, all or nothing of itself.
      outcomes.push_back(m.place ? place_one(*place, m) : StoreResult<void>());
      continue;
    }
    if (auto opened = rerun(*open); !opened) return std::unexpected(opened.error());
    auto followed = follow_one_move(*subtree, *place, m);
    // A failed move leaves nothing behind; a failure of the savepoint itself ends the batch.
    if (!followed) {
      // ROLLBACK TO undoes the partial rename but leaves the savepoint open, so the RELEASE below
      // still runs on both paths.
      if (auto undone = rerun(*undo); !undone) return std::unexpected(undone.error());
    }
    if (auto kept = rerun(*keep); !kept) return std::unexpected(kept.error());
    outcomes.push_back(std::move(followed));
  }
  return outcomes;
}

// A batch of one inside its own transaction; front() is that move's outcome.
StoreResult<void> follow_entry_move(Store& store, const EntryMove& move) {
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      auto outcomes = follow_entry_moves(tx, std::span(&move, 1));
      if (!outcomes) return std::unexpected(outcomes.error());
      return std::move(outcomes->front());
    });
  });
}

// Walks down parent_remote_id from `remote_id`, which is deleted whatever its status. The walk
// does not enter ignored rows or kept ids, so those rows and everything beneath them stay. UNION
// drops repeated ids, so a loop in parent links still ends.
StoreResult<void> delete_entry_subtree(Store& store, std::string_view remote_id, std::span<const std::string> kept) {
  // The kept ids travel as one JSON array: however many the service's moves
  // leave, the statement keeps two parameters.
  std::string kept_ids = "[";
  // For example, kept {"a","b"} gives ["a","b"]: size() > 1 means something already follows '['.
  // An empty span gives [], and NOT IN over no values holds for every row.
  for (const std::string& id : kept) kept_ids += (kept_ids.size() > 1 ? "," : "") + json::write_string(id);
  kept_ids += "]";
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) {
      return detail::run_texts(tx,
                               "WITH RECURSIVE descendants(id) AS (SELECT remote_id FROM entries WHERE remote_id = "
                               "?1 UNION SELECT e.remote_id FROM entries e JOIN descendants d ON e.parent_remote_id = "
                               "d.id WHERE e.status <> 'ignored' AND e.remote_id NOT IN (SELECT value FROM "
                               "json_each(?2))) "
                               "DELETE FROM entries WHERE remote_id IN (SELECT id FROM descendants)",
                               {remote_id, kept_ids});
    });
  });
}

// An empty span returns without taking a connection. rel_path is never changed here, and rows
// whose name and parent already match are skipped.
StoreResult<void> follow_held_places(Store& store, std::span<const HeldPlace> places) {
  if (places.empty()) return {};
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      auto stmt = Statement::prepare(tx, kHeldPlaceSql);
      if (!stmt) return std::unexpected(stmt.error());
      for (const HeldPlace& p : places) {
        stmt->reset();
        if (auto error = detail::first_error(
                stmt->bind_text(1, p.remote_id), stmt->bind_text(2, p.name),
                p.parent_remote_id ? stmt->bind_text(3, *p.parent_remote_id) : stmt->bind_null(3))) {
          return std::unexpected(*error);
        }
        if (auto ran = stmt->run(); !ran) return ran;
      }
      return {};
    });
  });
}

// A single statement with no transaction of its own.
StoreResult<void> delete_entries_at(Store& store, std::string_view rel_path) {
  return store.with_connection([&](Connection& conn) {
    return detail::run_texts(conn, kDeleteAtSql, {rel_path});
  });
}

// Lists the file rows whose local mtime is no older than the row's last write minus the margin.
// For example, a row written at 1000 s with a margin of 2 is listed when local_mtime_ns >=
// 998000000000. strftime('%s') turns updated_at_local into whole seconds.
StoreResult<std::vector<std::string>> racily_clean_entry_ids(Store& store, std::int64_t margin_seconds) {
  return store.with_connection([&](Connection& conn) -> StoreResult<std::vector<std::string>> {
    auto stmt = Statement::prepare(conn,
                                   "SELECT remote_id FROM entries WHERE item_type = 'file' AND local_mtime_ns IS NOT "
                                   "NULL AND local_mtime_ns >= (CAST(strftime('%s', updated_at_local) AS INTEGER) - "
                                   "?1) * 1000000000");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_i64(1, margin_seconds); !bound) return std::unexpected(bound.error());
    return detail::first_column_texts(*stmt);
  });
}

// Only rows whose local mtime, size and hash still equal the checked values get a new time; a row
// changed since is left as it is. A later stamp can take a row out of racily_clean_entry_ids'
// list.
StoreResult<void> refresh_entry_record_times(Store& store, const std::vector<CheckedEntry>& checked) {
  if (checked.empty()) return {};
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      auto stmt = Statement::prepare(tx,
                                     "UPDATE entries SET updated_at_local = datetime('now') WHERE remote_id = ?1 "
                                     "AND local_mtime_ns = ?2 AND local_size = ?3 AND local_hash = ?4");
      if (!stmt) return std::unexpected(stmt.error());
      for (const CheckedEntry& c : checked) {
        stmt->reset();
        if (auto error = detail::first_error(stmt->bind_text(1, c.remote_id), stmt->bind_i64(2, c.local_mtime_ns),
                                             stmt->bind_i64(3, c.local_size), stmt->bind_text(4, c.local_hash))) {
          return std::unexpected(*error);
        }
        if (auto ran = stmt->run(); !ran) return ran;
      }
      return {};
    });
  });
}

// One statement returning three counts in a single row.
StoreResult<StoreCounts> count_store_rows(Store& store) {
  return store.with_connection([](Connection& conn) -> StoreResult<StoreCounts> {
    auto stmt = Statement::prepare(conn,
                                   "SELECT (SELECT COUNT(*) FROM entries), (SELECT COUNT(*) FROM pending_remote), "
                                   "(SELECT COUNT(*) FROM upload_sessions)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto row = stmt->step_one_row(); !row) return std::unexpected(row.error());
    StoreCounts counts;
    // All three columns are taken before any failure is checked; the first one found is returned.
    StoreResult<void> results[] = {take(stmt->i64(0), counts.entries), take(stmt->i64(1), counts.pending_remote),
                                   take(stmt->i64(2), counts.upload_sessions)};
    for (auto& r : results) {
      if (!r) return std::unexpected(r.error());
    }
    return counts;
  });
}

// Maps remote_id to its held-copy text, for rows that have one. remote_id is the upsert's conflict
// target, so each id appears once.
StoreResult<HeldCopyIdentityTexts> load_held_copy_identity_texts(Store& store) {
  return store.with_connection([](Connection& conn) -> StoreResult<HeldCopyIdentityTexts> {
    auto stmt = Statement::prepare(
        conn, "SELECT remote_id, held_copy_identity FROM entries WHERE held_copy_identity IS NOT NULL");
    if (!stmt) return std::unexpected(stmt.error());
    HeldCopyIdentityTexts texts;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return texts;
      auto id = stmt->text(0);
      auto text = stmt->text(1);
      if (auto error = detail::first_error(id, text)) return std::unexpected(*error);
      texts.emplace(std::move(*id), std::move(*text));
    }
  });
}

// Replaces the whole set in one transaction: every text is cleared first, then the given ones are
// written. An id with no row updates nothing and raises no error.
StoreResult<void> save_held_copy_identity_texts(Store& store, const HeldCopyIdentityTexts& texts) {
  return store.with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      if (auto cleared = detail::run_texts(
              tx, "UPDATE entries SET held_copy_identity = NULL WHERE held_copy_identity IS NOT NULL", {});
          !cleared) {
        return cleared;
      }
      auto stmt = Statement::prepare(tx, "UPDATE entries SET held_copy_identity = ?2 WHERE remote_id = ?1");
      if (!stmt) return std::unexpected(stmt.error());
      for (const auto& [id, text] : texts) {
        stmt->reset();
        if (auto error = detail::first_error(stmt->bind_text(1, id), stmt->bind_text(2, text))) {
          return std::unexpected(*error);
        }
        if (auto ran = stmt->run(); !ran) return ran;
      }
      return {};
    });
  });
}

}  // namespace vorlix::store
