/*
 * Shares the prepare, bind and step sequence of the store's simple statements. prepare_bound binds
 * each text to ?1, ?2 and so on in order; run_texts then steps to the end, query_i64 reads one
 * integer from the first row, and first_column_texts collects column 0 of every remaining row. Any
 * failure returns its error at once.
 */
#include "sql.h"

namespace vorlix::store::detail {

namespace {

StoreResult<Statement> prepare_bound(Connection& conn, std::string_view sql,
                                     std::initializer_list<std::string_view> texts) {
  auto stmt = Statement::prepare(conn, sql);
  if (!stmt) return stmt;
  // Parameters are 1-based. A list with more texts than the statement has parameters fails at the
  // first unknown index.
  int index = 1;
  for (std::string_view text : texts) {
    if (auto bound = stmt->bind_text(index++, text); !bound) return std::unexpected(bound.error());
  }
  return stmt;
}

}  // namespace

StoreResult<void> run_texts(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> texts) {
  auto stmt = prepare_bound(conn, sql, texts);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

StoreResult<std::int64_t> query_i64(Connection& conn, std::string_view sql,
                                    std::initializer_list<std::string_view> texts) {
  auto stmt = prepare_bound(conn, sql, texts);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto row = stmt->step_one_row(); !row) return std::unexpected(row.error());
  return stmt->i64(0);
}

StoreResult<std::vector<std::string>> first_column_texts(Statement& stmt) {
  std::vector<std::string> texts;
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return texts;
    auto text = stmt.text(0);
    if (!text) return std::unexpected(text.error());
    texts.push_back(std::move(*text));
  }
}

}  // namespace vorlix::store::detail
