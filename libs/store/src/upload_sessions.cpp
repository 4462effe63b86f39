/*
 * Keeps upload sessions in the upload_sessions table, one row per rel_path: load reads a row, save
 * inserts or replaces it, delete removes it, and upload_session_paths lists every stored path.
 * Each function runs its SQL inside store.with_connection, and any prepare, bind, step or column
 * failure becomes the returned unexpected error. The parts_done list is stored as JSON array text:
 * save writes it and load parses it back. A stored list that cannot be read loads as empty instead
 * of failing the load.
 */
#include "vorlix/store/upload_sessions.h"

#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vorlix/json.h"
#include "sql.h"

namespace vorlix::store {

namespace {

// A JSON array of numbers in the u32 range, or the empty list for anything else.
std::vector<std::uint32_t> parse_parts_done(std::string_view text) {
  auto value = json::parse(text);
  // Unparsable text or any JSON value other than an array gives the empty list.
  if (!value || value->kind() != json::Value::Kind::Array) return {};
  std::vector<std::uint32_t> parts;
  for (const json::Value& item : value->as_array()) {
    auto number = json::read_u64(item);
    // One bad item discards the whole list, not just that item: "[1,-2]" and "[1,5000000000]" both
    // load as empty.
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return {};
    parts.push_back(static_cast<std::uint32_t>(*number));
  }
  return parts;
}

}  // namespace

StoreResult<std::optional<UploadSession>> load_upload_session(Store& store, std::string_view rel_path) {
  return store.with_connection([&](Connection& conn) -> StoreResult<std::optional<UploadSession>> {
    auto stmt = Statement::prepare(conn,
                                   "SELECT upload_id, rel_path, total_size, part_size, parts_done, file_hash, "
                                   "expires_at FROM upload_sessions WHERE rel_path = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, rel_path); !bound) return std::unexpected(bound.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // No row for the path is a success holding an empty optional, which is distinct from a store
    // error.
    if (!*row) return std::optional<UploadSession>();
    auto upload_id = stmt->text(0);
    auto path = stmt->text(1);
    auto total = stmt->i64(2);
    auto part = stmt->i64(3);
    auto parts_done = stmt->text(4);
    auto file_hash = stmt->optional_text(5);
    auto expires = stmt->text(6);
    // All seven columns are read before any is checked; if any read failed, an error from those
    // reads is returned.
    if (auto error = detail::first_error(upload_id, path, total, part, parts_done, file_hash, expires)) {
      return std::unexpected(*error);
    }
    return std::optional<UploadSession>(UploadSession{std::move(*upload_id), std::move(*path), *total, *part,
                                                      parse_parts_done(*parts_done), std::move(*file_hash),
                                                      std::move(*expires)});
  });
}

StoreResult<void> save_upload_session(Store& store, const UploadSession& session) {
  // Parts {1,2,5} are written as "[1,2,5]" and no parts as "[]", both of which parse_parts_done
  // reads back.
  const std::string parts_done = fmt::format("[{}]", fmt::join(session.parts_done, ","));
  return store.with_connection([&](Connection& conn) -> StoreResult<void> {
    auto stmt = Statement::prepare(
        conn,
        "INSERT INTO upload_sessions (upload_id, rel_path, total_size, part_size, parts_done, file_hash, "
        "expires_at) VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(rel_path) DO UPDATE SET upload_id = "
        "excluded.upload_id, total_size = excluded.total_size, part_size = excluded.part_size, parts_done = "
        "excluded.parts_done, file_hash = excluded.file_hash, expires_at = excluded.expires_at");
    if (!stmt) return std::unexpected(stmt.error());
    // All seven binds run before any result is checked; the loop returns the first failure in
    // column order.
    StoreResult<void> binds[] = {stmt->bind_text(1, session.upload_id),   stmt->bind_text(2, session.rel_path),
                                 stmt->bind_i64(3, session.total_size),   stmt->bind_i64(4, session.part_size),
                                 stmt->bind_text(5, parts_done),          stmt->bind_optional_text(6, session.file_hash),
                                 stmt->bind_text(7, session.expires_at)};
    for (auto& bound : binds) {
      if (!bound) return bound;
    }
    return stmt->run();
  });
}

StoreResult<void> delete_upload_session(Store& store, std::string_view rel_path) {
  return store.with_connection([&](Connection& conn) {
    return detail::run_texts(conn, "DELETE FROM upload_sessions WHERE rel_path = ?1", {rel_path});
  });
}

StoreResult<std::vector<std::string>> upload_session_paths(Store& store) {
  return store.with_connection([](Connection& conn) -> StoreResult<std::vector<std::string>> {
    auto stmt = Statement::prepare(conn, "SELECT rel_path FROM upload_sessions ORDER BY rel_path");
    if (!stmt) return std::unexpected(stmt.error());
    return detail::first_column_texts(*stmt);
  });
}

}  // namespace vorlix::store
