// Unicode helpers on ICU (root locale; never the C library's locale tables).
//
// Every function takes and returns UTF-8. Input that is not valid UTF-8 is read
// with each ill-formed sequence standing for U+FFFD (the usual "lossy" reading).
// Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlix {

bool is_valid_utf8(std::string_view s);
// `s` with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

// Canonical composition (NFC).
std::string to_nfc(std::string_view s);
bool is_nfc(std::string_view s);

// Full default lower-case mapping, no locale tailoring: final sigma is applied
// ("ΟΔΟΣ" gives "οδος" ending in ς) and a character may map to several.
std::string to_lower_full(std::string_view s);

// `s` without the characters of the White_Space property at both ends
// (U+0020, U+00A0, U+3000, tabs, line breaks, ...). A view into `s`.
std::string_view trim_white_space(std::string_view s);
// `s` without the White_Space characters at its start.
std::string_view trim_white_space_start(std::string_view s);
// The first `n` characters (Unicode scalar values) of `s`, lossily read.
std::string first_code_points(std::string_view s, std::size_t n);

// The number of characters (Unicode scalar values) of `s`; an ill-formed
// sequence counts as one.
std::size_t char_count(std::string_view s);
// The first `n` characters of `s`, or all of it when it has fewer. A view into `s`.
std::string_view char_prefix(std::string_view s, std::size_t n);
// The words of `s`: runs of White_Space separate them, and white space at
// either end yields no word. Views into `s`.
std::vector<std::string_view> split_white_space(std::string_view s);

// ---- Fixed debug renderings -------------------------------------------------
// One escaper for every persisted or compared debug text: `\"`, `\\`, `\t`,
// `\r`, `\n`, `\0`, and `\u{hex}` (lower-case hex, no leading zeros) for the
// general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs (but not U+0020) and for
// Grapheme_Extend characters. Everything else, the single quote included, is
// written raw. (vorlix/log_escape.h sets it beside the log escaper's.)
std::string debug_escape(std::string_view s);
// "\"" + debug_escape(s) + "\"".
std::string debug_quote(std::string_view s);

// Value forms: a text is quoted, a boolean is true/false, an integer decimal,
// an optional is `None` or `Some(<value>)`.
inline std::string debug_value(std::string_view s) { return debug_quote(s); }
inline std::string debug_value(const std::string& s) { return debug_quote(s); }
inline std::string debug_value(const char* s) { return debug_quote(s); }
std::string debug_value(bool b);
std::string debug_value(std::int64_t n);
std::string debug_value(std::uint64_t n);
inline std::string debug_value(int n) { return debug_value(static_cast<std::int64_t>(n)); }
inline std::string debug_value(unsigned n) { return debug_value(static_cast<std::uint64_t>(n)); }
inline std::string debug_value(long long n) { return debug_value(static_cast<std::int64_t>(n)); }
inline std::string debug_value(unsigned long long n) { return debug_value(static_cast<std::uint64_t>(n)); }

// "Some(" + inner + ")" for an already rendered value.
std::string debug_some(std::string_view inner);
inline constexpr std::string_view kDebugNone = "None";

template <typename T>
std::string debug_value(const std::optional<T>& v) {
  return v ? debug_some(debug_value(*v)) : std::string(kDebugNone);
}
inline std::string debug_option_string(const std::optional<std::string>& v) { return debug_value(v); }

// "SystemTime { tv_sec: S, tv_nsec: N }".
std::string debug_system_time(std::int64_t tv_sec, std::int64_t tv_nsec);

// Builds "Name { a: 1, b: \"x\" }" from rendered values; with no field: "Name".
//   DebugStruct("ForgetEntry").field("remote_id", debug_value(id)).finish()
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name);
  DebugStruct& field(std::string_view name, std::string_view rendered);
  std::string finish();  // the builder is spent afterwards

 private:
  std::string out_;
  bool has_fields_ = false;
};

// Builds "(a, b)" from rendered values.
std::string debug_tuple(std::initializer_list<std::string_view> rendered);

}  // namespace vorlix
