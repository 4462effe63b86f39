// Small statement helpers shared by the store's operations (not installed).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlix/store/store.h"

namespace vorlix::store::detail {

// Prepares `sql`, binds `texts` as ?1, ?2 ..., and runs it to completion.
StoreResult<void> run_texts(Connection& conn, std::string_view sql, std::initializer_list<std::string_view> texts);

// Prepares `sql`, binds `texts`, and reads the integer in the first column of
// its first row (no row is an error).
StoreResult<std::int64_t> query_i64(Connection& conn, std::string_view sql,
                                    std::initializer_list<std::string_view> texts);

// Steps the prepared and bound `stmt` to its end and reads the text in the
// first column of every row.
StoreResult<std::vector<std::string>> first_column_texts(Statement& stmt);

// The error of the first failed result among `results`, if any.
template <typename... R>
std::optional<StoreError> first_error(const R&... results) {
  std::optional<StoreError> error;
  ((!error && !results ? (void)error.emplace(results.error()) : void()), ...);
  return error;
}

}  // namespace vorlix::store::detail
