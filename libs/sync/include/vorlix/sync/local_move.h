// One entry of the local move journal and the journal's stored JSON form.
//
// The journal is a list of moves carried out as one batch through staging
// copies in ".vorlix/moves" (see move_journal.h). It is stored in the space
// store under kMoveJournalKey; kMoveStagedKey is present once every source has
// been set aside. Pure functions; thread-safe.
// Data only: local_moves.h decides when a bucket of moves needs a journal and
// writes it, move_journal.h stages and finishes the moves it lists.
// Errors: the JSON reader's or writer's text, naming the offending place.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlix::sync {

inline constexpr std::string_view kMoveJournalKey = "local_move_journal";
inline constexpr std::string_view kMoveStagedKey = "local_move_staged";
// Folder of the staging copies, relative to the space root, with its slash.
inline constexpr std::string_view kMovesDirPrefix = ".vorlix/moves/";

struct LocalMove {
  std::optional<std::string> expected_hash;  // SHA-256 hex of a regular-file source
  std::string remote_id;
  std::string from;
  std::string to;
  std::string stage;  // ".vorlix/moves/" + 32 hex digits
  std::optional<std::string> parent_id;
  std::string updated_at;  // empty when the remote view had no item
  // True for a folder source. False for any other source, and for every entry
  // of a journal written before folders were marked: a hash-less entry that is
  // not marked can then never be proved at its destination.
  bool folder = false;
  // The content's hash as the service listed it, if it did: the row takes
  // updated_at only for content known to be its own (store::EntryPlace).
  // None in a journal written before it was kept.
  std::optional<std::string> remote_hash{};

  bool operator==(const LocalMove&) const = default;
};

// Compact JSON: every member in declaration order, null for an absent value.
// Fails only for a text that is not valid UTF-8 (the writer's error text).
[[nodiscard]] std::expected<std::string, std::string> write_move_journal(const std::vector<LocalMove>& moves);

// Strict reading of a stored journal. Accepts whitespace, members in any order,
// unknown members, a missing or null optional value or `folder` (read as
// false), and an element written as an array of the seven values before
// `folder` in declaration order (read as not a folder). Refuses a missing or null
// required value, a duplicate member, a wrong type, a wrong element count and
// trailing text; the error text never quotes the input.
[[nodiscard]] std::expected<std::vector<LocalMove>, std::string> read_move_journal(std::string_view text);

}  // namespace vorlix::sync
