/*
 * Tests the record types that are read from and written to JSON. SyncItem gets strict member
 * rules, a lower-cased hash and a fixed compact serialization; SyncPage, the UUID check, the
 * lenient id-set parser and Quota are covered as well. Most cases build JSON text around one fixed
 * valid item and vary a single member, so a failure points to that member alone.
 */
#include "vorlix/api/records.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vorlix::api {
namespace {

// A valid hyphenated UUID used as the id of every item built by item_json.
constexpr std::string_view kId = "0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";

// Builds a complete file item. extra is spliced in just before the closing brace, so it must start
// with a comma, e.g. R"(,"size_bytes":-1)".
std::string item_json(std::string_view extra) {
  return fmt::format(R"({{"id":"{}","type":"file","name":"a.txt","created_at":"c","updated_at":"u"{}}})", kId, extra);
}

// The rows show several rules. size_bytes must be a JSON integer within the signed 64-bit range:
// 9223372036854775807 passes, one more fails, and -1 is kept. 12.0 and 1e3 count as floats.
// Optional members take null but not a wrong type. Unknown members are skipped whatever they hold.
// A repeated member refuses the whole item.
TEST(SyncItemReader, MemberRules) {
  struct Case {
    std::string_view extra;
    bool readable;
  };
  const Case cases[] = {
      {"", true},
      {R"(,"size_bytes":-1)", true},
      {R"(,"size_bytes":9223372036854775807)", true},
      {R"(,"size_bytes":9223372036854775808)", false},
      {R"(,"size_bytes":12.0)", false},
      {R"(,"size_bytes":1e3)", false},
      {R"(,"size_bytes":"12")", false},
      {R"(,"size_bytes":null,"mime_type":null,"parent_id":null,"role":null)", true},
      {R"(,"mime_type":5)", false},
      {R"(,"unknown":{"x":[1,2]})", true},
      {R"(,"name":"b.txt")", false},  // duplicate member
      {R"(,"type":"folder")", false},   // duplicate member
  };
  for (const auto& c : cases) {
    auto item = SyncItem::deserialize(item_json(c.extra));
    EXPECT_EQ(item.has_value(), c.readable) << c.extra;
  }
  // type matches exactly: a capitalised spelling, another word, null and a number are all refused.
  for (std::string_view bad_type : {R"("File")", R"("dir")", "null", "1"}) {
    auto text = fmt::format(R"({{"id":"i","type":{},"name":"n","created_at":"c","updated_at":"u"}})", bad_type);
    EXPECT_FALSE(SyncItem::deserialize(text)) << bad_type;
  }
  const std::pair<std::string_view, std::string_view> members[] = {
      {"id", R"("i")"}, {"type", R"("file")"}, {"name", R"("n")"}, {"created_at", R"("c")"}, {"updated_at", R"("u")"}};
  // For each required member, builds an object with only that one left out. The brace opens before
  // the first member kept. The error must start with "missing field" and the member's name in
  // backticks.
  for (const auto& [required, unused] : members) {
    std::string text;
    for (const auto& [name, value] : members) {
      if (name != required) text += fmt::format("{}\"{}\":{}", text.empty() ? "{" : ",", name, value);
    }
    auto item = SyncItem::deserialize(text + "}");
    ASSERT_FALSE(item) << required;
    EXPECT_TRUE(item.error().starts_with(fmt::format("missing field `{}`", required))) << item.error();
  }
  // A negative size is kept as read, not clamped.
  auto negative = SyncItem::deserialize(item_json(R"(,"size_bytes":-1)"));
  EXPECT_EQ(negative->size_bytes, -1);
}

// The feed's and the replay queue's items carry a hexadecimal hash in lower
// case, however the service spelled it; any other text as it came.
TEST(SyncItemReader, ContentHashReadsInLowerCase) {
  // Upper-case and mixed-case hex are lowered. Text with non-hex letters is kept as written, an
  // empty string stays empty and null stays absent.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {R"(,"content_hash":"E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855")",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {R"(,"content_hash":"aB")", "ab"},
      {R"(,"content_hash":"Non-Hex")", "Non-Hex"},
      {R"(,"content_hash":"")", ""},
      {R"(,"content_hash":null)", std::nullopt},
  };
  for (const auto& [extra, want] : cases) {
    EXPECT_EQ(SyncItem::deserialize(item_json(extra)).value().content_hash, want) << extra;
  }
}

TEST(SyncItemWriter, CompactOrderedAndReadsBack) {
  // An item with only the required fields still serializes every member in a fixed order, absent
  // ones as null, with no spaces. It reads back equal.
  SyncItem minimal{.id = std::string(kId), .type = ItemType::Folder, .name = "Docs", .created_at = "c", .updated_at = "u"};
  EXPECT_EQ(minimal.serialize(), fmt::format(R"({{"id":"{}","type":"folder","name":"Docs","mime_type":null,)"
                                             R"("size_bytes":null,"content_hash":null,"parent_id":null,)"
                                             R"("created_at":"c","updated_at":"u","trashed_at":null,"role":null}})",
                                             kId));
  EXPECT_EQ(SyncItem::deserialize(minimal.serialize()).value(), minimal);

  SyncItem full{.id = "i",
                .type = ItemType::File,
                .name = "l'été \"quoted\" \\ tab\t nl\n \x01 ü",
                .mime_type = "text/plain",
                .size_bytes = -42,
                .content_hash = "ab",
                .parent_id = "p",
                .created_at = "2024-01-01T00:00:00Z",
                .updated_at = "2024-01-02T00:00:00.123456+00:00",
                .trashed_at = "t",
                .role = "reader"};
  std::string text = full.serialize();
  EXPECT_NE(text.find(R"("name":"l'été \"quoted\" \\ tab\t nl\n \u0001 ü")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("size_bytes":-42)"), std::string::npos);
  // The values written after the name hold no spaces, so any space from "mime_type" on would be
  // padding added by the writer.
  EXPECT_EQ(text.find(' ', text.find("\"mime_type\"")), std::string::npos);
  EXPECT_EQ(SyncItem::deserialize(text).value(), full);
}

TEST(SyncPageReader, MemberRules) {
  // Wraps the members in braces and parses them first, so these cases test from_json on an already
  // parsed value, not the text reader.
  auto page = [](std::string_view members) {
    return SyncPage::from_json(json::parse(fmt::format("{{{}}}", members)).value());
  };
  // full_snapshot and next_cursor are optional: when absent they give false and nullopt. protocol
  // may be null or absent; when given it is kept.
  auto ok = page(R"("protocol":2,"items":[],"sync_anchor":"a")");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->full_snapshot);
  EXPECT_EQ(ok->next_cursor, std::nullopt);
  EXPECT_EQ(page(R"("items":[],"sync_anchor":"a","next_cursor":null)")->next_cursor, std::nullopt);
  EXPECT_EQ(page(R"("items":[],"sync_anchor":"a","protocol":null)")->protocol, std::nullopt);
  EXPECT_EQ(page(R"("items":[],"sync_anchor":"a","protocol":1)")->protocol, 1);

  // Refused: a null full_snapshot, a missing sync_anchor or items, null items, protocol 300, -1 or
  // 2.0, and an item that lacks required members.
  for (std::string_view bad : {R"("items":[],"sync_anchor":"a","full_snapshot":null)",
                               R"("items":[],"protocol":2)", R"("items":null,"sync_anchor":"a")",
                               R"("sync_anchor":"a")", R"("items":[],"sync_anchor":"a","protocol":300)",
                               R"("items":[],"sync_anchor":"a","protocol":2.0)",
                               R"("items":[],"sync_anchor":"a","protocol":-1)",
                               R"("items":[{"id":"x"}],"sync_anchor":"a")"}) {
    EXPECT_FALSE(page(bad)) << bad;
  }
}

TEST(Records, Uuid) {
  // Accepted spellings: hyphenated in either case, 32 digits without hyphens, hyphenated inside
  // braces, and hyphenated after a lower-case urn:uuid: prefix.
  for (std::string_view good : {"0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "0F8E3B7A-1C2D-4E5F-8A9B-0C1D2E3F4A5B",
                                "0f8e3b7a1c2d4e5f8a9b0c1d2e3f4a5b", "{0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b}",
                                "urn:uuid:0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_TRUE(is_uuid(good)) << good;
  }
  // Refused: one digit short, a non-hex digit, hyphens in the wrong places, an upper-case URN
  // prefix, braces around the unhyphenated form, and any text with a path part or slash.
  for (std::string_view bad : {"", "0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5", "0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5g",
                               "0f8e3b7a1c2d-4e5f-8a9b-0c1d2e3f4a5b-", "URN:UUID:0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
                               "{0f8e3b7a1c2d4e5f8a9b0c1d2e3f4a5b}", "../0f8e3b7a-1c2d-4e5f-8a9b-0c1d2e3f4a5b",
                               "0f8e3b7a/1c2d-4e5f-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

TEST(Records, IdSetIsLenient) {
  // Duplicates collapse into one entry, and whitespace around the array is allowed.
  EXPECT_EQ(parse_id_set(R"( ["a","a","b"] )"), (std::set<std::string>{"a", "b"}));
  // Absent or empty input, a non-array, a non-string element and trailing text all give an empty
  // set rather than an error.
  for (std::optional<std::string> empty : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("{}"), std::optional<std::string>("[1]"),
                                           std::optional<std::string>(R"(["a",1])"),
                                           std::optional<std::string>(R"(["a"] x)")}) {
    EXPECT_TRUE(parse_id_set(empty).empty()) << empty.value_or("<absent>");
  }
}

TEST(Records, Quota) {
  auto quota = [](std::string_view text) { return Quota::from_json(json::parse(text).value()); };
  auto full = quota(R"({"used_bytes":5,"max_bytes":10,"percent":50})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->used_bytes, 5u);
  EXPECT_EQ(full->max_bytes, 10u);
  EXPECT_DOUBLE_EQ(full->percent, 50.0);
  // percent is optional and reads as 0.0 when absent; it is not computed from used_bytes and
  // max_bytes.
  EXPECT_DOUBLE_EQ(quota(R"({"used_bytes":5,"max_bytes":18446744073709551615})")->percent, 0.0);
  // A given percent is kept, and unknown members are ignored.
  EXPECT_DOUBLE_EQ(quota(R"({"used_bytes":5,"max_bytes":10,"percent":12.5,"other":1})")->percent, 12.5);

  auto missing = quota(R"({"used_bytes":5})");
  ASSERT_FALSE(missing);
  // The error uses the same "missing field" wording as SyncItem.
  EXPECT_TRUE(missing.error().starts_with("missing field `max_bytes`")) << missing.error();
  // Byte counts must be non-negative JSON integers, percent must be a number, and the whole value
  // must be an object.
  for (std::string_view bad : {R"({"used_bytes":-5,"max_bytes":10})", R"({"used_bytes":5.0,"max_bytes":10})",
                               R"({"used_bytes":"5","max_bytes":10})", R"({"used_bytes":5,"max_bytes":10,"percent":"x"})",
                               R"([5,10])"}) {
    EXPECT_FALSE(quota(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorlix::api
