/*
 * Checks the Unicode text helpers: lower-casing, NFC, trimming and splitting on the White_Space
 * property, counting and cutting by code point, and UTF-8 validation and lossy repair. It also
 * covers two escapers with different rules, and debug text in the forms Some(...), None and Name {
 * field: value }. to_nfc, first_code_points, to_utf8_lossy and debug_escape turn invalid bytes
 * into U+FFFD. trim_white_space keeps such bytes raw, and log_escape shows each one as \xhh.
 */
#include "vorlix/unicode.h"

#include "vorlix/log_escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vorlix {
namespace {

struct Pair {
  std::string in;
  std::string out;
};

TEST(Unicode, LowerCaseIsTheFullUntailoredMapping) {
  // Σ lowers to final ς at the end of a word and to σ elsewhere, even within one string. U+0130
  // becomes i plus a combining dot, so the output can be longer than the input.
  const Pair cases[] = {
      {"ABC", "abc"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // ΟΔΟΣ -> οδος, final sigma
      {"\u03A3\u0391\u03A3 \u03A3\u0391", "\u03C3\u03B1\u03C2 \u03C3\u03B1"},  // ΣΑΣ ΣΑ -> σας σα
      {"\u0130", "i\u0307"},  // İ: one character becomes two, no Turkish tailoring
      {"I", "i"},
      {"\u1E9E", "\u00DF"},  // ẞ -> ß
      {"\u00C9T\u00C9", "\u00E9t\u00E9"},
      {"", ""},
  };
  for (const Pair& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(Unicode, Nfc) {
  EXPECT_EQ(to_nfc("e\u0301t\u00E9"), "\u00E9t\u00E9");
  EXPECT_EQ(to_nfc("\u212B"), "\u00C5");  // Angstrom sign is a singleton decomposition
  // The stray byte becomes U+FFFD, and is_nfc below treats invalid UTF-8 as not NFC.
  EXPECT_EQ(to_nfc("a\xFF"), "a\uFFFD");
  EXPECT_TRUE(is_nfc("\u00E9t\u00E9"));
  EXPECT_TRUE(is_nfc(""));
  EXPECT_FALSE(is_nfc("e\u0301"));
  EXPECT_FALSE(is_nfc("a\xFF"));
}

TEST(Unicode, TrimsWhiteSpacePropertyAtBothEnds) {
  const Pair cases[] = {
      {"\u3000\u00A0 \t\n a b \u2028\r\u0085", "a b"},
      {"  ", ""},
      {"", ""},
      {"x", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {" \xFF ", "\xFF"},
  };
  // The last case shows that trimming leaves an invalid byte raw rather than replacing it.
  for (const Pair& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_EQ(trim_white_space_start("\u3000 a b \t"), "a b \t");
  EXPECT_EQ(trim_white_space_start(" "), "");
}

TEST(Unicode, FirstCodePointsCountsCharactersNotBytes) {
  // Seven code points span nine bytes here, since é and ö take two bytes each.
  EXPECT_EQ(first_code_points("héllo wörld", 7), "héllo w");
  EXPECT_EQ(first_code_points("ab", 5), "ab");
  EXPECT_EQ(first_code_points("a\xFF" "b", 2), "a\uFFFD");
  EXPECT_EQ(first_code_points("abc", 0), "");
}

TEST(Unicode, CharactersAndWords) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("a\u00E9\u2026\U0001F600"), 4u);
  EXPECT_EQ(char_count("a\xFF"), 2u);
  EXPECT_EQ(char_prefix("a\u00E9\u2026b", 3), "a\u00E9\u2026");
  EXPECT_EQ(char_prefix("ab", 5), "ab");
  EXPECT_EQ(char_prefix("ab", 0), "");

  using Words = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), Words{});
  EXPECT_EQ(split_white_space(" \t\u00A0 "), Words{});
  // Runs of separators, including U+3000 and repeated newlines, yield no empty words.
  EXPECT_EQ(split_white_space("  un\u3000deux\n\ntrois "), (Words{"un", "deux", "trois"}));
  EXPECT_EQ(split_white_space("\u00E9t\u00E9"), Words{"\u00E9t\u00E9"});
}

TEST(Unicode, Utf8Validity) {
  for (const std::string& ok : {std::string(), std::string("abc"), std::string("\u00E9"), std::string("\U0001F600"),
                                std::string("\uFFFF"), std::string("a\0b", 3)}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
  // In order: a truncated lead byte, a byte never used in UTF-8, an overlong NUL, an encoded
  // surrogate, a code point past U+10FFFF and a lone continuation byte.
  for (const std::string bad : {"\xC3", "\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\uFFFDb");
  // The two bytes of a cut three-byte sequence give a single U+FFFD, whereas log_escape shows each
  // byte.
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"), "\uFFFD");  // one replacement for a truncated sequence
  EXPECT_EQ(to_utf8_lossy("\u00E9"), "\u00E9");
}

TEST(Unicode, DebugEscape) {
  const Pair cases[] = {
      {"plain text", "plain text"},
      {"\u00E9t\u00E9 \u65E5\u672C \U0001F600 '", "\u00E9t\u00E9 \u65E5\u672C \U0001F600 '"},
      {"e\u0301", "e\\u{301}"},  // Grapheme_Extend
      {"\u00A0", "\\u{a0}"},     // Zs other than the space
      {"\u3000", "\\u{3000}"},
      {"\"\\\t\r\n", "\\\"\\\\\\t\\r\\n"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x01\x1F\x7F", "\\u{1}\\u{1f}\\u{7f}"},  // Cc
      {"\u0085", "\\u{85}"},
      {"\u200B\u200D\uFEFF", "\\u{200b}\\u{200d}\\u{feff}"},  // Cf
      {"\u2028\u2029", "\\u{2028}\\u{2029}"},                // Zl, Zp
      {"\uE000", "\\u{e000}"},                               // Co
      {"\u0378", "\\u{378}"},                                // Cn
      {"\U000E0001", "\\u{e0001}"},
      {"\xFF", "\uFFFD"},
  };
  for (const Pair& c : cases) EXPECT_EQ(debug_escape(c.in), c.out) << c.in;
  EXPECT_EQ(debug_quote("a\"b"), "\"a\\\"b\"");
}

TEST(Unicode, LogEscapeKeepsOneLineOfPlainText) {
  const Pair cases[] = {
      {"plain text, \u00E9t\u00E9 \U0001F600 \"quoted\"\ttab", "plain text, \u00E9t\u00E9 \U0001F600 \"quoted\"\ttab"},
      {"a\nb\r\nc", "a\\nb\\r\\nc"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), "\\x00\\x01\\x1b\\x1f\\x7f"},
      {"\x1b]0;title\x07\x1b[31mred", "\\x1b]0;title\\x07\\x1b[31mred"},
      {"\u0085\u009B\u00A0", "\\u{85}\\u{9b}\u00A0"},  // C1 controls; U+00A0 is no control
      // What a viewer takes for a line break or an order to reverse the text;
      // U+200F (a mark, no override) and U+2060 stay as they are.
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"\u202A\u202B\u202C\u202D\u202Eevil.exe", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}evil.exe"},
      {"\u2066\u2067\u2068\u2069\u200F\u2060", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}\u200F\u2060"},
      {"C:\\x41", "C:\\\\x41"},                         // a literal backslash cannot pass for an escape
      {"bad\xff" "name", "bad\\xffname"},
      {"\xC3(", "\\xc3("},
      {"\xE2\x82", "\\xe2\\x82"},  // one truncated sequence, each byte shown
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // an encoded surrogate is not UTF-8
      {"\xC0\xAF", "\\xc0\\xaf"},          // nor an overlong form
  };
  // The failure message runs the input through debug_escape so raw control bytes do not reach the
  // test report.
  for (const Pair& c : cases) EXPECT_EQ(log_escape(c.in), c.out) << debug_escape(c.in);
}

TEST(Unicode, DebugValueForms) {
  EXPECT_EQ(debug_value("x"), "\"x\"");
  EXPECT_EQ(debug_value(std::string("y")), "\"y\"");
  EXPECT_EQ(debug_value(true), "true");
  EXPECT_EQ(debug_value(false), "false");
  EXPECT_EQ(debug_value(std::int64_t{-5}), "-5");
  EXPECT_EQ(debug_value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(debug_value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(debug_value(std::uint32_t{7}), "7");
  EXPECT_EQ(debug_option_string(std::nullopt), "None");
  EXPECT_EQ(debug_option_string(std::string("h\u0301")), "Some(\"h\\u{301}\")");
  EXPECT_EQ(debug_value(std::optional<std::uint64_t>(12)), "Some(12)");
  EXPECT_EQ(debug_value(std::optional<bool>()), "None");
  EXPECT_EQ(debug_system_time(-1, 999999999), "SystemTime { tv_sec: -1, tv_nsec: 999999999 }");

  const std::string local =
      debug_some(debug_tuple({debug_value(std::uint64_t{12}), debug_some(debug_system_time(1700000000, 5))}));
  EXPECT_EQ(local, "Some((12, Some(SystemTime { tv_sec: 1700000000, tv_nsec: 5 })))");
  // A one-element tuple keeps a trailing comma, which sets it apart from a value in parentheses.
  EXPECT_EQ(debug_tuple({"1"}), "(1,)");

  const std::optional<std::string> none;
  // Fields print in the order added, with values as already rendered; a struct with no fields is
  // its bare name.
  EXPECT_EQ(DebugStruct("DownloadNew")
                .field("remote_id", debug_value("r1"))
                .field("rel_path", debug_value("a/\u00E9 \"b\""))
                .field("hash", debug_value(none))
                .finish(),
            "DownloadNew { remote_id: \"r1\", rel_path: \"a/\u00E9 \\\"b\\\"\", hash: None }");
  EXPECT_EQ(DebugStruct("Empty").finish(), "Empty");
}

}  // namespace
}  // namespace vorlix
