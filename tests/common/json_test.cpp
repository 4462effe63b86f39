/*
 * Tests a strict JSON parser and the readers built on it. parse returns either a tree or an error
 * naming a reason plus a line and column. The tests pin those messages, the nesting limit, number
 * classes and end positions, and compare acceptance with nlohmann's validator on random texts.
 * ObjectReader and the free read_ functions turn tree nodes into typed fields with typed error
 * texts. write_string must produce literals that parse back to the same text.
 */
#include "vorlix/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <functional>
#include <limits>

namespace vorlix::json {
namespace {

// One refused text with the exact error message parse must return for it.
struct Refused {
  std::string text;
  std::string error;
};

class RefusedText : public testing::TestWithParam<Refused> {};

TEST_P(RefusedText, GivesReasonAndPosition) {
  const auto r = parse(GetParam().text);
  ASSERT_FALSE(r.has_value()) << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().error) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, RefusedText,
    testing::Values(
        // The default parser skips a byte-order mark; a strict reader refuses it.
        Refused{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        Refused{"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
        Refused{"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
        Refused{"[{\"a\":1},{\"a\":{\"b\":1,\"b\":1}}]", "duplicate field `b` at line 1 column 24"},
        Refused{"{} x", "trailing characters at line 1 column 4"},
        Refused{"1 2", "trailing characters at line 1 column 3"},
        Refused{"[1,2]]", "trailing characters at line 1 column 6"},
        Refused{"{\"a\":1}}", "trailing characters at line 1 column 8"},
        // End of input inside each construct.
        Refused{"", "EOF while parsing a value at line 1 column 0"},
        Refused{"  ", "EOF while parsing a value at line 1 column 2"},
        Refused{"{", "EOF while parsing an object at line 1 column 1"},
        Refused{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        Refused{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        Refused{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        Refused{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        Refused{"{\"ab", "EOF while parsing a string at line 1 column 4"},
        Refused{"[", "EOF while parsing a list at line 1 column 1"},
        Refused{"[\n", "EOF while parsing a list at line 2 column 0"},
        Refused{"[1", "EOF while parsing a list at line 1 column 2"},
        Refused{"[1,", "EOF while parsing a value at line 1 column 3"},
        Refused{"\"abc", "EOF while parsing a string at line 1 column 4"},
        Refused{"tru", "EOF while parsing a value at line 1 column 3"},
        Refused{"-", "EOF while parsing a value at line 1 column 1"},
        // Structure.
        Refused{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        Refused{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        Refused{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        Refused{"{1:2}", "key must be a string at line 1 column 2"},
        Refused{"{,}", "key must be a string at line 1 column 2"},
        Refused{"[1,]", "trailing comma at line 1 column 4"},
        Refused{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        Refused{"[x]", "expected value at line 1 column 2"},
        Refused{"[,1]", "expected value at line 1 column 2"},
        Refused{"[1,,]", "expected value at line 1 column 4"},
        Refused{"{\"a\":}", "expected value at line 1 column 6"},
        Refused{"'a'", "expected value at line 1 column 1"},
        Refused{"\xFF", "expected value at line 1 column 1"},
        Refused{"nul1", "expected ident at line 1 column 4"},
        Refused{"[tru]", "expected ident at line 1 column 5"},
        // Numbers.
        Refused{"01", "invalid number at line 1 column 2"},
        Refused{"[01]", "invalid number at line 1 column 3"},
        Refused{"{\"a\":01}", "invalid number at line 1 column 7"},
        Refused{"-x", "invalid number at line 1 column 2"},
        Refused{"[1.]", "invalid number at line 1 column 4"},
        Refused{"1e400", "number out of range at line 1 column 5"},
        // Strings.
        Refused{"\"a\\x\"", "invalid escape at line 1 column 4"},
        Refused{"\"\\u12x4\"", "invalid escape at line 1 column 6"},
        Refused{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        Refused{"\"\\ud800\"", "invalid unicode code point at line 1 column 8"},
        Refused{"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        Refused{"\"\xC3\"", "invalid unicode code point at line 1 column 3"}));

// 127 nested lists parse, while the 128th opening bracket, at column 128, passes the limit. A
// million unclosed brackets must fail too, without overflowing the stack.
TEST(JsonParse, NestingIsLimited) {
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(deepest_allowed).has_value());
  const auto r = parse(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
  // A deep attack input fails fast instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')).has_value());
}

// None of these errors may contain the marker text, whether it sits in a value, a key or a bare
// word.
TEST(JsonParse, ErrorTextsNeverQuoteTheInput) {
  for (const std::string text : {
           "{\"token\": \"s3cr3t\" x}",
           "{\"s3cr3t key\": 1, \"s3cr3t key\": 2}",
           "[\"s3cr3t\", s3cr3t]",
           "\"s3cr3t\x01\"",
           "{\"token\": s3cr3t}",
       }) {
    const auto r = parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
  }
  // A key with a space is not named in the duplicate message, while plain keys such as a and k3
  // are.
  EXPECT_EQ(parse("{\"a b\":1,\"a b\":2}").error(), "duplicate field at line 1 column 14");
}

// The class follows the text. Digits only give Unsigned, a leading minus gives Signed, and a
// fraction, an exponent, "-0" or a value outside the 64-bit range gives Float.
// 18446744073709551616 is one past the unsigned maximum, so it is Float.
TEST(JsonParse, NumbersKeepTheirLexicalClass) {
  struct Case {
    std::string text;
    Number::Kind kind;
    double value;
  };
  const Case cases[] = {
      {"12", Number::Kind::Unsigned, 12},
      {"0", Number::Kind::Unsigned, 0},
      {"18446744073709551615", Number::Kind::Unsigned, 18446744073709551615.0},
      {"-5", Number::Kind::Signed, -5},
      {"-9223372036854775808", Number::Kind::Signed, -9223372036854775808.0},
      {"12.0", Number::Kind::Float, 12},
      {"1e3", Number::Kind::Float, 1000},
      {"1E+2", Number::Kind::Float, 100},
      {"-0", Number::Kind::Float, 0},
      {"18446744073709551616", Number::Kind::Float, 18446744073709551616.0},
      {"-9223372036854775809", Number::Kind::Float, -9223372036854775809.0},
  };
  for (const Case& c : cases) {
    const auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    ASSERT_EQ(v->kind(), Value::Kind::Number) << c.text;
    const Number& n = v->as_number();
    EXPECT_EQ(n.kind, c.kind) << c.text;
    // Reads the member that matches the class.
    const double got = n.kind == Number::Kind::Unsigned ? double(n.u) : n.kind == Number::Kind::Signed ? double(n.i) : n.f;
    EXPECT_EQ(got, c.value) << c.text;
  }
  EXPECT_EQ(parse("18446744073709551615")->as_number().u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->as_number().i, std::numeric_limits<std::int64_t>::min());
  // -0 is Float, so its sign survives, which an integer zero could not keep.
  EXPECT_TRUE(std::signbit(parse("-0")->as_number().f));
}

TEST(JsonParse, BuildsTreeWithMembersInInputOrderAndEndPositions) {
  const auto v = parse(" {\"z\": [1, true, null],\n \"a\": {\"s\": \"\\u00e9\\ud83d\\ude00\\u0000\"}} \r\n");
  ASSERT_TRUE(v.has_value()) << v.error();
  ASSERT_EQ(v->kind(), Value::Kind::Object);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].first, "z");
  EXPECT_EQ(o[1].first, "a");
  const Array& z = o[0].second.as_array();
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z[0].as_number().u, 1u);
  EXPECT_TRUE(z[1].as_bool());
  EXPECT_EQ(z[2].kind(), Value::Kind::Null);
  EXPECT_EQ(v->find("a")->find("s")->as_string(), std::string("\xC3\xA9\xF0\x9F\x98\x80\0", 7));
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(z[0].find("x"), nullptr);  // not an object
  // Ends point just after the value's last byte.
  EXPECT_EQ(z[0].end().column, 9u);   // "1" (a number read with look-ahead)
  EXPECT_EQ(z[2].end().column, 21u);  // "null"
  EXPECT_EQ(o[0].second.end().column, 22u);
  EXPECT_EQ(v->end().line, 2u);
  EXPECT_EQ(v->end().column, 40u);
  // A number at the very end has no look-ahead byte.
  EXPECT_EQ(parse("42")->end().column, 2u);
}

// Scalars are accepted at the top level, and whitespace may surround any value.
TEST(JsonParse, AcceptsEveryJsonValueAtTopLevel) {
  for (const std::string text : {"null", "true", "false", "\"\"", "[]", "{}", "0", " \t\n\r[ ] "}) {
    EXPECT_TRUE(parse(text).has_value()) << text;
  }
}

TEST(JsonParse, ManyMembersStillCatchDuplicates) {
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(text + "\"last\":0}").has_value());
  // The duplicate comes after 200 other members; only the start of the message is checked.
  EXPECT_EQ(parse(text + "\"k3\":0}").error().rfind("duplicate field `k3` at line 1 column ", 0), 0u);
}

// Random texts over JSON's own characters: we accept exactly what the
// library's validator accepts, except duplicates; every refusal is worded in
// our vocabulary with a position inside the text.
TEST(JsonParse, AgreesWithTheLibraryValidatorOnRandomTexts) {
  // The alphabet holds structural characters, digits, sign and exponent letters, the letters of
  // true, false and null, and escape characters, so short random texts reach most refusal paths.
  const std::string alphabet = "{}[]\",:0123456789-+.eE tfnrulsa\\u\n";
  const std::string_view reasons[] = {
      "EOF while parsing ", "expected value", "expected `,` or `]`", "expected `,` or `}`", "expected `:`",
      "expected ident", "trailing comma", "key must be a string", "trailing characters", "invalid number",
      "number out of range", "invalid escape", "invalid unicode code point", "control character ",
      "duplicate field `"};
  // An error must begin with one of the reasons listed above.
  const auto known_reason = [&](const std::string& error) {
    for (std::string_view r : reasons) {
      if (error.rfind(r, 0) == 0) return true;
    }
    return false;
  };
  // A fixed seed yields the same 20000 texts each run, so a failure reproduces.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Lengths run from 1 to 12 characters.
    const int len = 1 + int(rng() % 12);
    for (int j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
    const auto ours = parse(text);
    const bool theirs = nlohmann::json::accept(text);
    if (ours) {
      EXPECT_TRUE(theirs) << text;
      continue;
    }
    const std::string& error = ours.error();
    EXPECT_TRUE(known_reason(error)) << text << " -> " << error;
    const std::size_t at = error.rfind(" at line ");
    ASSERT_NE(at, std::string::npos) << error;
    // The column is the number after " column ", eight characters long, and it must lie within the
    // text.
    const std::size_t column = std::stoul(error.substr(error.rfind(" column ") + 8));
    EXPECT_LE(column, text.size()) << text << " -> " << ours.error();
    // When the validator accepts a text we refuse, the only allowed reason is a duplicate field.
    if (theirs) {
      EXPECT_EQ(ours.error().rfind("duplicate field", 0), 0u) << text << " -> " << ours.error();
    }
  }
}

// ---- Records ----------------------------------------------------------------

template <typename T>
std::string show(const std::expected<T, std::string>& r) {
  // Renders a reader's result as one string. An error gets an "error: " prefix, strings stay as
  // they are, an empty optional shows as none, and any other value goes through gtest's printer.
  if (!r) return "error: " + r.error();
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return *r ? **r : "none";
  } else if constexpr (requires { r->has_value(); }) {
    return *r ? testing::PrintToString(**r) : "none";
  } else {
    return testing::PrintToString(*r);
  }
}

// One JSON text, a reader to run on it, and the rendering show must give.
struct Field {
  std::string text;
  std::function<std::string(const ObjectReader&)> read;
  std::string expected;
};

class RecordField : public testing::TestWithParam<Field> {};

TEST_P(RecordField, ReadsOrExplains) {
  const auto v = parse(GetParam().text);
  ASSERT_TRUE(v.has_value()) << v.error();
  // "struct Failure" is the description that follows "expected" when the top level is not an
  // object.
  const auto r = ObjectReader::from(*v, "struct Failure");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(GetParam().read(*r), GetParam().expected) << GetParam().text;
}

// Each lambda reads the member "a" with one reader, so a case names the reader it exercises.
const auto kString = [](const ObjectReader& r) { return show(r.string("a")); };
const auto kOptString = [](const ObjectReader& r) { return show(r.optional_string("a")); };
const auto kBool = [](const ObjectReader& r) { return show(r.boolean("a")); };
const auto kOptBool = [](const ObjectReader& r) { return show(r.optional_boolean("a")); };
const auto kU32 = [](const ObjectReader& r) { return show(r.u32("a")); };
const auto kU64 = [](const ObjectReader& r) { return show(r.u64("a")); };
const auto kI64 = [](const ObjectReader& r) { return show(r.i64("a")); };
const auto kOptU64 = [](const ObjectReader& r) { return show(r.optional_u64("a")); };
const auto kOptI64 = [](const ObjectReader& r) { return show(r.optional_i64("a")); };
const auto kNumber = [](const ObjectReader& r) { return show(r.number("a")); };
const auto kOptNumber = [](const ObjectReader& r) { return show(r.optional_number("a")); };

// A missing field is placed at the object's closing brace, as column 8 in {"b": 1}; a wrong type
// or value is placed at the end of the value found. Out-of-range integers give invalid value,
// while a Float for an integer field gives invalid type, so 18446744073709551616, itself a Float,
// fails as a type. Optional readers turn null or absence into none but still refuse a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Members, RecordField,
    testing::Values(
        Field{"{\"z\": 1, \"a\": \"x\", \"extra\": [{}]}", kString, "x"},
        Field{"{\"b\": 1}", kString, "error: missing field `a` at line 1 column 8"},
        Field{"{\n  \"b\": 1\n}", kU64, "error: missing field `a` at line 3 column 1"},
        Field{"{\"a\": 5}", kString, "error: invalid type: integer, expected a string at line 1 column 7"},
        Field{"{\"a\": null}", kString, "error: invalid type: null, expected a string at line 1 column 10"},
        Field{"{\"a\": [1]}", kString, "error: invalid type: sequence, expected a string at line 1 column 6"},
        Field{"{\"a\": {}}", kU64, "error: invalid type: map, expected u64 at line 1 column 6"},
        Field{"{\"a\": null}", kOptString, "none"},
        Field{"{}", kOptString, "none"},
        Field{"{\"a\": false}", kOptString, "error: invalid type: boolean, expected a string at line 1 column 11"},
        Field{"{\"a\": true}", kBool, "true"},
        Field{"{}", kBool, "error: missing field `a` at line 1 column 2"},
        Field{"{\"a\": 1}", kOptBool, "error: invalid type: integer, expected a boolean at line 1 column 7"},
        Field{"{\"a\": false}", kOptBool, "false"},
        Field{"{\"a\": 4294967295}", kU32, "4294967295"},
        Field{"{\"a\": 4294967296}", kU32, "error: invalid value: integer, expected u32 at line 1 column 16"},
        Field{"{\"a\": -1}", kU32, "error: invalid value: integer, expected u32 at line 1 column 8"},
        Field{"{\"a\": 1.0}", kU32, "error: invalid type: floating point, expected u32 at line 1 column 9"},
        Field{"{\"a\": 18446744073709551615}", kU64, "18446744073709551615"},
        Field{"{\"a\": 12.0}", kU64, "error: invalid type: floating point, expected u64 at line 1 column 10"},
        Field{"{\"a\": -1}", kU64, "error: invalid value: integer, expected u64 at line 1 column 8"},
        Field{"{\"a\": 18446744073709551616}", kU64,
              "error: invalid type: floating point, expected u64 at line 1 column 26"},
        Field{"{\"a\": -9223372036854775808}", kI64, "-9223372036854775808"},
        Field{"{\"a\": 9223372036854775807}", kI64, "9223372036854775807"},
        Field{"{\"a\": 9223372036854775808}", kI64, "error: invalid value: integer, expected i64 at line 1 column 25"},
        Field{"{\"a\": 1e3}", kI64, "error: invalid type: floating point, expected i64 at line 1 column 9"},
        Field{"{\"a\": \"1\"}", kI64, "error: invalid type: string, expected i64 at line 1 column 9"},
        Field{"{\"a\": null}", kOptU64, "none"},
        Field{"{\"a\": 7}", kOptU64, "7"},
        Field{"{\"a\": -7}", kOptU64, "error: invalid value: integer, expected u64 at line 1 column 8"},
        Field{"{}", kOptI64, "none"},
        Field{"{\"a\": -7}", kOptI64, "-7"},
        Field{"{\"a\": 2}", kNumber, "2"},
        Field{"{\"a\": -2.5}", kNumber, "-2.5"},
        Field{"{\"a\": \"2\"}", kNumber, "error: invalid type: string, expected f64 at line 1 column 9"},
        Field{"{\"a\": null}", kOptNumber, "none"},
        Field{"{\"a\": 1e3}", kOptNumber, "1000"}));

// What the writer gives, the reader takes back unchanged; bytes that are not
// UTF-8 still give a literal, with U+FFFD in their place.
TEST(JsonWrite, StringLiteralsReadBackAndAlwaysExist) {
  // Quotes, backslash, slash, control characters and the empty text must all survive writing and
  // reading back.
  for (const std::string& text : {std::string("été \"cité\" \\ /"), std::string("\x01\t\n\x1f"), std::string()}) {
    const std::string literal = write_string(text);
    EXPECT_EQ(*read_string(*parse(literal)), text) << literal;
  }
  // The invalid byte is replaced by the UTF-8 bytes of U+FFFD, so a literal is still produced.
  EXPECT_EQ(write_string("a\xff"), "\"a\xef\xbf\xbd\"");
  EXPECT_EQ(write_optional_string(std::nullopt), "null");
  EXPECT_EQ(write_optional_string("x"), "\"x\"");
}

// A non-object top level is refused with the value's kind, as for a field of the wrong type.
TEST(JsonRecord, TopLevelMustBeAnObject) {
  EXPECT_EQ(ObjectReader::from(*parse("[1]"), "struct Failure").error(),
            "invalid type: sequence, expected struct Failure at line 1 column 0");
  EXPECT_EQ(ObjectReader::from(*parse(" \"x\""), "struct Failure").error(),
            "invalid type: string, expected struct Failure at line 1 column 4");
  EXPECT_EQ(ObjectReader::from(*parse("null"), "struct Failure").error(),
            "invalid type: null, expected struct Failure at line 1 column 4");
}

// The free readers work on list elements. The optional description, here "a size", takes the place
// of the type name in the message.
TEST(JsonRecord, ListElementsAndMissingText) {
  const auto v = parse("[\"a\", 2, -3]");
  const Array& a = v->as_array();
  EXPECT_EQ(*read_string(a[0]), "a");
  EXPECT_EQ(read_string(a[1]).error(), "invalid type: integer, expected a string at line 1 column 7");
  EXPECT_EQ(*read_u64(a[1]), 2u);
  EXPECT_EQ(read_u64(a[2], "a size").error(), "invalid value: integer, expected a size at line 1 column 11");
  EXPECT_EQ(*read_i64(a[2]), -3);
  EXPECT_EQ(invalid_type(a[0], "u32"), "invalid type: string, expected u32 at line 1 column 4");

  // missing builds the missing-field error at the object's end, column 2 for {}. error_at appends
  // the position in the same form as every message above.
  const auto obj = parse("{}");
  EXPECT_EQ(ObjectReader::from(*obj, "struct X")->missing("next_try").error(),
            "missing field `next_try` at line 1 column 2");
  EXPECT_EQ(error_at("expected value", Pos{3, 7}), "expected value at line 3 column 7");
}

}  // namespace
}  // namespace vorlix::json
