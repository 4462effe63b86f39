/*
 * Checks the activity log. Each log_activity appends a row and trims the table to the newest 500.
 * append_activity and trim_activity_log are the two halves of that, and they can run inside a
 * caller's transaction. log_activity_lines must leave the same table as one log_activity per line.
 * log_activity_if_changed skips a row equal to the newest one for the same action and path.
 * read_activity_rows fails on a malformed row it reads.
 */
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_util.h"
#include "vorlix/store/activity.h"

namespace vorlix::store {
namespace {

using testing::open_ok;
using testing::query_text;
using test::TempDir;

class ActivityTest : public ::testing::Test {
 protected:
  // Each test gets a fresh sync.db in its own temporary folder.
  void SetUp() override { store_ = open_ok(tmp_ / "sync.db"); ASSERT_TRUE(store_); }
  // The count comes back from the query as text and is parsed here.
  int count() { return std::stoi(query_text(*store_, "SELECT count(*) FROM activity_log")); }

  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(ActivityTest, KeepsTheNewest500AndListsNewestFirst) {
  // 501 rows f0 to f500: one more than the cap, so exactly the oldest, f0, is trimmed.
  for (int i = 0; i < 501; ++i) {
    ASSERT_TRUE(log_activity(*store_, "upload", "f" + std::to_string(i), "up", std::nullopt));
  }
  EXPECT_EQ(count(), 500);
  EXPECT_EQ(query_text(*store_, "SELECT count(*) FROM activity_log WHERE rel_path = 'f0'"), "0");
  auto recent = list_recent_activity(*store_, 20).value();
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().rel_path, "f500");
  // Newest first, the 20 listed rows run from f500 down to f481.
  EXPECT_EQ(recent.back().rel_path, "f481");
  EXPECT_EQ(recent.front().action, "upload");
  EXPECT_EQ(recent.front().direction, "up");
  EXPECT_EQ(recent.front().detail, std::nullopt);
  // The database's own UTC time, "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(recent.front().ts.size(), 19u);
  // Character 10 is the space between the date and the time.
  EXPECT_EQ(recent.front().ts[10], ' ');
}

// A run of rows appended in one transaction and trimmed once keeps the same
// newest 500 as a log_activity per row.
TEST_F(ActivityTest, AppendedRunTrimmedOnceKeepsTheNewest500) {
  // One row before plus 600 in the run makes 601. Trimming once keeps the newest 500, f599 down to
  // f100, so "before" and f0 to f99 are gone.
  ASSERT_TRUE(log_activity(*store_, "upload", "before", "up", std::nullopt));
  ASSERT_TRUE(store_->with_connection([](Connection& conn) {
    return transaction(conn, [](Connection& tx) -> StoreResult<void> {
      for (int i = 0; i < 600; ++i) {
        if (auto a = append_activity(tx, "access_removed", "f" + std::to_string(i), "down", "d"); !a) return a;
      }
      return trim_activity_log(tx);
    });
  }));
  EXPECT_EQ(count(), 500);
  auto recent = list_recent_activity(*store_, 500).value();
  EXPECT_EQ(recent.front().rel_path, "f599");
  EXPECT_EQ(recent.back().rel_path, "f100");
  EXPECT_EQ(recent.back().detail, "d");
}

// Lines logged in one call leave the table a log_activity per line leaves,
// whatever the rows before and however many lines (beyond 500 only the last
// ones count).
struct LoggedRun {
  // rows_before counts the rows logged ahead of the run; lines counts the lines in the run itself.
  int rows_before;
  int lines;
};

class ActivityLinesTest : public ::testing::TestWithParam<LoggedRun> {
 protected:
  // Every row, newest first, its time left out.
  static std::vector<ActivityEntry> rows_of(Store& store) {
    // A limit of 1000 is above the 500 cap, so every row comes back.
    std::vector<ActivityEntry> rows = list_recent_activity(store, 1000).value();
    // The two databases are written at different moments, so times are blanked and only content is
    // compared.
    for (ActivityEntry& e : rows) e.ts.clear();
    return rows;
  }

  TempDir tmp_;
};

TEST_P(ActivityLinesTest, LeaveTheTableOfOneLogActivityPerLine) {
  const LoggedRun run = GetParam();
  std::vector<std::string> before;
  for (int i = 0; i < run.rows_before; ++i) before.push_back("avant" + std::to_string(i));
  std::vector<std::string> paths;
  for (int i = 0; i < run.lines; ++i) paths.push_back("f" + std::to_string(i));
  std::vector<ActivityLine> lines;
  for (const std::string& path : paths) {
    // Only f0 has no detail, so every run except the empty one mixes absent and present details.
    lines.push_back({"move", path, "down", path == "f0" ? std::nullopt : std::optional<std::string_view>("d")});
  }
  // log_activity's two halves, line by line, in one transaction (one commit per line is slow).
  auto log_each = [](Connection& tx, std::span<const ActivityLine> each) -> StoreResult<void> {
    for (const ActivityLine& l : each) {
      const auto text = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
      if (auto a = append_activity(tx, l.action, l.rel_path, text(l.direction), text(l.detail)); !a) return a;
      // Trimming after each append is what log_activity does per line.
      if (auto t = trim_activity_log(tx); !t) return t;
    }
    return {};
  };
  std::vector<ActivityLine> before_lines;
  for (const std::string& path : before) before_lines.push_back({"upload", path, "up", std::nullopt});
  // Two databases get the same rows before the run. One then logs the run line by line, the other
  // in a single log_activity_lines call.
  auto one_by_one = open_ok(tmp_ / "one.db");
  auto at_once = open_ok(tmp_ / "once.db");
  ASSERT_TRUE(one_by_one->with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      if (auto b = log_each(tx, before_lines); !b) return b;
      return log_each(tx, lines);
    });
  }));
  ASSERT_TRUE(at_once->with_connection([&](Connection& conn) {
    return transaction(conn, [&](Connection& tx) -> StoreResult<void> {
      if (auto b = log_each(tx, before_lines); !b) return b;
      return log_activity_lines(tx, lines);
    });
  }));
  const auto expected = rows_of(*one_by_one);
  // For example, {495, 10} gives min(505, 500) = 500 rows and {3, 600} gives 500, while {0, 10}
  // keeps all 10.
  EXPECT_EQ(expected.size(), static_cast<std::size_t>(std::min(run.rows_before + run.lines, 500)));
  EXPECT_EQ(rows_of(*at_once), expected);
}

// The runs cover an empty run, a small one, one crossing the cap onto earlier rows, exactly 500,
// more than 500, and more than twice the cap.
INSTANTIATE_TEST_SUITE_P(Runs, ActivityLinesTest,
                         ::testing::Values(LoggedRun{0, 0}, LoggedRun{0, 10}, LoggedRun{495, 10}, LoggedRun{0, 500},
                                           LoggedRun{3, 600}, LoggedRun{495, 1200}));

TEST_F(ActivityTest, IfChangedComparesWithTheNewestRowOfTheSameActionAndPath) {
  using O = std::optional<std::string>;
  struct Step {
    const char* action;
    const char* path;
    O direction;
    O detail;
    int rows_after;
  };
  // rows_after traces the count. A row is skipped only when action, path and detail match the
  // newest row with that action and path. Two absent details count as equal.
  const Step steps[] = {
      {"error", "a", "down", O("boom"), 1},
      {"error", "a", "up", O("boom"), 1},        // direction takes no part
      {"error", "b", "down", O("other"), 2},     // another path in between
      {"error", "a", "down", O("boom"), 2},
      {"blocked", "a", std::nullopt, O("boom"), 3},  // another action
      {"error", "a", "down", O("changed"), 4},
      {"error", "a", "down", O("boom"), 5},      // only the newest row counts
      {"error", "c", std::nullopt, std::nullopt, 6},
      {"error", "c", std::nullopt, std::nullopt, 6},  // both absent: same
      {"error", "a", "down", std::nullopt, 7},   // absent after a detail: changed
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(log_activity_if_changed(*store_, s.action, s.path, s.direction, s.detail));
    EXPECT_EQ(count(), s.rows_after) << s.action << " " << s.path;
  }
}

TEST_F(ActivityTest, ReadActivityRowsIsStrict) {
  ASSERT_TRUE(log_activity(*store_, "mkdir", "d", std::nullopt, "détail"));
  // The direction is stored as a blob, not text, which the strict reader refuses.
  testing::exec(*store_, "INSERT INTO activity_log(ts, action, rel_path, direction) VALUES ('t', 'x', 'p', x'33')");
  // The limit of 1 still reaches the malformed row, and the whole listing fails rather than
  // skipping it.
  auto listed = list_recent_activity(*store_, 1);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().kind(), StoreError::Kind::Sqlite);
  auto older = store_->with_connection([](Connection& conn) -> StoreResult<std::vector<ActivityEntry>> {
    // Filtering on action mkdir leaves the malformed row out, so reading the remaining rows
    // succeeds.
    auto stmt = Statement::prepare(conn, "SELECT ts, action, rel_path, direction, detail FROM activity_log "
                                         "WHERE action = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, "mkdir"); !bound) return std::unexpected(bound.error());
    return read_activity_rows(*stmt);
  });
  ASSERT_TRUE(older.has_value());
  ASSERT_EQ(older->size(), 1u);
  EXPECT_EQ(older->front().detail, "détail");
  // A NULL direction reads back as an absent value.
  EXPECT_EQ(older->front().direction, std::nullopt);
}

}  // namespace
}  // namespace vorlix::store
