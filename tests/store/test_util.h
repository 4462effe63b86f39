// Helpers shared by the store tests: file snapshots and raw SQLite access for
// preparing database files.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vorlix/store/store.h"

namespace vorlix::store::testing {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned file_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs a script on a database file through a plain connection (fixtures only).
inline void raw_exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

inline std::shared_ptr<Store> open_ok(const std::string& path) {
  auto store = open_store(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().text());
  return store ? *store : nullptr;
}

// Runs one statement on the store's own connection and returns its first
// column of its first row as text (or "" when none).
inline std::string query_text(Store& store, const std::string& sql) {
  auto result = store.with_connection([&](Connection& conn) -> StoreResult<std::string> {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::string();
    const unsigned char* text = sqlite3_column_text(stmt->raw(), 0);
    return std::string(text ? reinterpret_cast<const char*>(text) : "");
  });
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text());
  return result ? *result : std::string();
}

inline void exec(Store& store, const std::string& sql) {
  auto result = store.with_connection([&](Connection& conn) { return execute_batch(conn, sql); });
  ASSERT_TRUE(result.has_value()) << result.error().text();
}

}  // namespace vorlix::store::testing
