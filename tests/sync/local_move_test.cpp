/*
 * Tests the move journal's JSON form: write_move_journal turns a list of LocalMove records into
 * one compact array whose objects list their members in a fixed order, and read_move_journal
 * parses such text back into equal records. The reader also takes looser forms (whitespace, other
 * member orders, unknown members, missing optional members, a null folder mark, seven-value
 * arrays) and lowers the case of hashes. It refuses anything else: non-arrays, wrong types or
 * counts, duplicate or missing required members, text before the array and trailing text. Two
 * builders supply a file move and a folder move shared by the tests.
 */
#include "vorlix/sync/local_move.h"

#include <gtest/gtest.h>

namespace vorlix::sync {
namespace {

// Positional values follow the written member order: expected_hash, remote_id, from, to, stage,
// parent_id, updated_at; the folder mark is left at its default, which the expected text below
// shows written as false.
LocalMove file_move() {
  return LocalMove{"ab12", "id-1", "docs/a.txt", "docs/b.txt", ".vorlix/moves/0123456789abcdef0123456789abcdef",
                   "parent-1", "2026-01-02T03:04:05Z"};
}

// Null hash and parent, an empty updated_at and non-ASCII names check that each optional writes as
// null and that UTF-8 text passes through unescaped.
LocalMove folder_move(bool marked = true) {
  return LocalMove{std::nullopt, "id-2", "Été", "dir/Été", ".vorlix/moves/fedcba9876543210fedcba9876543210",
                   std::nullopt, "",           marked};
}

TEST(MoveJournalJson, WritesOneCompactLineInFieldOrder) {
  // An empty list still writes a valid array.
  EXPECT_EQ(write_move_journal({}).value(), "[]");
  std::vector<LocalMove> both = {file_move(), folder_move()};
  // Only the first record gets a remote_hash, so the expected text shows it both as a string and
  // as null.
  both[0].remote_hash = "cd34";
  const std::string written = write_move_journal(both).value();
  EXPECT_EQ(written,
            R"([{"expected_hash":"ab12","remote_id":"id-1","from":"docs/a.txt","to":"docs/b.txt",)"
            R"("stage":".vorlix/moves/0123456789abcdef0123456789abcdef","parent_id":"parent-1",)"
            R"("updated_at":"2026-01-02T03:04:05Z","folder":false,"remote_hash":"cd34"},)"
            R"({"expected_hash":null,"remote_id":"id-2","from":"Été","to":"dir/Été",)"
            R"("stage":".vorlix/moves/fedcba9876543210fedcba9876543210","parent_id":null,"updated_at":"",)"
            R"("folder":true,"remote_hash":null}])");
  // Reading the written text must give back exactly the records written, folder mark and
  // remote_hash included.
  EXPECT_EQ(read_move_journal(written).value(), both);
  // Quotes and control characters are escaped and read back unchanged.
  LocalMove odd = file_move();
  // Quote, backslash, newline and a control byte all need escaping in JSON.
  odd.from = "a\"b\\c\n\x01";
  const std::string text = write_move_journal({odd}).value();
  EXPECT_EQ(read_move_journal(text).value(), std::vector<LocalMove>{odd});
}

TEST(MoveJournalJson, RefusesTextThatIsNotUtf8) {
  LocalMove bad = file_move();
  // A byte that is not valid UTF-8 makes the writer return no value instead of emitting text that
  // no reader would accept.
  bad.to = "\xff";
  EXPECT_FALSE(write_move_journal({bad}).has_value());
}

// Every form without a folder mark, as journals were stored before folders
// were marked, reads as not a folder.
TEST(MoveJournalJson, ReadsTheLenientForms) {
  // The folder record is built unmarked because every lenient form below omits the mark or leaves
  // it null, and such forms read as not a folder.
  const std::vector<LocalMove> both = {file_move(), folder_move(false)};
  const std::string accepted[] = {
      write_move_journal(both).value(),
      // Whitespace, another member order, an unknown member, optionals missing.
      "[\n  { \"updated_at\" : \"2026-01-02T03:04:05Z\", \"parent_id\": \"parent-1\", \"extra\": [1, {}],\n"
      "    \"stage\": \".vorlix/moves/0123456789abcdef0123456789abcdef\", \"to\": \"docs/b.txt\",\n"
      "    \"from\": \"docs/a.txt\", \"remote_id\": \"id-1\", \"expected_hash\": \"ab12\" } ,\n"
      "  {\"remote_id\":\"id-2\",\"from\":\"Été\",\"to\":\"dir/Été\","
      "\"stage\":\".vorlix/moves/fedcba9876543210fedcba9876543210\",\"updated_at\":\"\"}\n]\n",
      // The folder mark null.
      R"([{"expected_hash":"ab12","remote_id":"id-1","from":"docs/a.txt","to":"docs/b.txt",)"
      R"("stage":".vorlix/moves/0123456789abcdef0123456789abcdef","parent_id":"parent-1",)"
      R"("updated_at":"2026-01-02T03:04:05Z","folder":null},)"
      R"({"expected_hash":null,"remote_id":"id-2","from":"Été","to":"dir/Été",)"
      R"("stage":".vorlix/moves/fedcba9876543210fedcba9876543210","parent_id":null,"updated_at":""}])",
      // Elements as arrays of the seven values.
      R"([["ab12","id-1","docs/a.txt","docs/b.txt",".vorlix/moves/0123456789abcdef0123456789abcdef",)"
      R"("parent-1","2026-01-02T03:04:05Z"],)"
      R"([null,"id-2","Été","dir/Été",".vorlix/moves/fedcba9876543210fedcba9876543210",null,""]])",
  };
  // Every accepted spelling must read to the same two records; a failure prints the text and the
  // reader's error.
  for (const std::string& text : accepted) {
    auto read = read_move_journal(text);
    ASSERT_TRUE(read.has_value()) << text << "\n" << read.error();
    EXPECT_EQ(*read, both) << text;
  }
}

// A journal written by an earlier run may hold a hash as the service spelled
// it: it reads back in lower case, so the row the move places records the
// same hash the feed's items carry.
TEST(MoveJournalJson, ReadsHashesInLowerCase) {
  const std::string text =
      R"([{"expected_hash":"AB12","remote_id":"id-1","from":"docs/a.txt","to":"docs/b.txt",)"
      R"("stage":".vorlix/moves/0123456789abcdef0123456789abcdef","parent_id":"parent-1",)"
      R"("updated_at":"2026-01-02T03:04:05Z","folder":false,"remote_hash":"CD34"}])";
  // Both hash members were written in upper case; each must come back lowered.
  const std::vector<LocalMove> read = read_move_journal(text).value();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].remote_hash, "cd34");
  EXPECT_EQ(read[0].expected_hash, "ab12");
  const std::string array_form =
      R"([["AB12","id-1","docs/a.txt","docs/b.txt",".vorlix/moves/0123456789abcdef0123456789abcdef",)"
      R"("parent-1","2026-01-02T03:04:05Z"]])";
  // In the array form the first value is the expected hash, and it is lowered too.
  EXPECT_EQ(read_move_journal(array_form).value().at(0).expected_hash, "ab12");
}

TEST(MoveJournalJson, RefusesWhatIsNotAJournal) {
  // ok_tail completes a valid object, so each refused text below differs from an accepted one by a
  // single fault.
  const std::string ok_tail = R"("stage":".vorlix/moves/x","parent_id":null,"updated_at":"u"})";
  const std::string refused[] = {
      "",
      "{}",
      "null",
      "[1]",
      "[null]",
      "[] []",
      "\xEF\xBB\xBF[]",
      // A required member missing, or null.
      R"([{"remote_id":"r","from":"a","to":"b","stage":".vorlix/moves/x"}])",
      R"([{"remote_id":"r","from":"a","to":null,)" + ok_tail + "]",
      R"([{"from":"a","to":"b",)" + ok_tail + "]",
      // A duplicate member.
      R"([{"remote_id":"r","remote_id":"r","from":"a","to":"b",)" + ok_tail + "]",
      // Wrong types.
      R"([{"remote_id":7,"from":"a","to":"b",)" + ok_tail + "]",
      R"([{"expected_hash":1,"remote_id":"r","from":"a","to":"b",)" + ok_tail + "]",
      R"([{"remote_id":"r","from":"a","to":"b","stage":".vorlix/moves/x","parent_id":false,"updated_at":"u"}])",
      R"([{"remote_id":"r","from":"a","to":"b","stage":".vorlix/moves/x","parent_id":null,"updated_at":"u",)"
      R"("folder":1}])",
      // Arrays with the wrong count or types.
      R"([[null,"r","a","b",".vorlix/moves/x",null]])",
      R"([[null,"r","a","b",".vorlix/moves/x",null,"u","extra"]])",
      R"([[null,"r","a",null,".vorlix/moves/x",null,"u"]])",
      // Trailing text.
      R"([{"remote_id":"r","from":"a","to":"b",)" + ok_tail + "] x",
  };
  // Each text must fail to read; the text is printed when one is wrongly accepted.
  for (const std::string& text : refused) {
    EXPECT_FALSE(read_move_journal(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vorlix::sync
