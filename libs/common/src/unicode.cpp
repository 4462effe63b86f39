/*
 * Text helpers over UTF-8 bytes: a validity check, repair, NFC normalisation, lowercasing,
 * white-space trimming and splitting, code-point counting and prefixes, and quoted debug
 * rendering. Scanning goes through for_each_code_point, which hands over each code point with its
 * bytes and a negative value for an ill-formed sequence. ICU supplies normalisation, case mapping
 * and character properties. DebugStruct and debug_tuple join pieces that are already rendered into
 * "Name { a: x }" and "(x,)" forms.
 */
#include "vorlix/unicode.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "code_points.h"

namespace vorlix {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

icu::UnicodeString to_unicode(std::string_view s) {
  // fromUTF8 substitutes U+FFFD for ill-formed sequences.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The status is not checked; to_nfc and is_nfc handle a null answer themselves.
const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  return icu::Normalizer2::getNFCInstance(status);  // process-wide singleton
}

// The c >= 0 test means an ill-formed sequence never counts as white space, so trimming stops at
// it and splitting keeps it inside a word.
bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Escapes what would print invisibly or change how nearby text shows: controls, format characters,
// surrogates, private use, unassigned code points, line and paragraph separators, every space
// except U+0020, and marks that join the character before them.
bool needs_code_point_escape(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  bool ok = true;
  // There is no early stop: the walk always reaches the end, and ok stays false after the first
  // bad sequence.
  for_each_code_point(s, [&](UChar32 c, std::string_view) { ok = ok && c >= 0; });
  return ok;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c, std::string_view bytes) { out += c < 0 ? kReplacement : bytes; });
  return out;
}

std::string to_nfc(std::string_view s) {
  const icu::Normalizer2* n = nfc();
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = n != nullptr ? n->normalize(to_unicode(s), status) : icu::UnicodeString();
  // Without a normaliser, or when normalising fails, the text comes back only repaired, not
  // normalised.
  if (n == nullptr || U_FAILURE(status)) return to_utf8_lossy(s);
  return to_utf8(out);
}

bool is_nfc(std::string_view s) {
  const icu::Normalizer2* n = nfc();
  UErrorCode status = U_ZERO_ERROR;
  // Ill-formed input is rejected first, because to_unicode would have replaced it with U+FFFD and
  // the check could then answer true.
  return n != nullptr && is_valid_utf8(s) && n->isNormalized(to_unicode(s), status) && U_SUCCESS(status);
}

std::string to_lower_full(std::string_view s) {
  icu::UnicodeString u = to_unicode(s);
  // The root locale applies no language-specific case rules.
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

std::string_view trim_white_space_start(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t begin = 0;
  const std::int32_t end = static_cast<std::int32_t>(s.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c = 0;
    // U8_NEXT moves next past one character and sets c negative for ill-formed bytes.
    U8_NEXT(p, next, end, c);
    if (!is_white_space(c)) break;
    begin = next;
  }
  return s.substr(static_cast<std::size_t>(begin));
}

std::string_view trim_white_space(std::string_view s) {
  s = trim_white_space_start(s);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int32_t end = static_cast<std::int32_t>(s.size());
  while (end > 0) {
    std::int32_t prev = end;
    UChar32 c = 0;
    // U8_PREV moves prev back over the character that ends at prev.
    U8_PREV(p, 0, prev, c);
    if (!is_white_space(c)) break;
    end = prev;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string first_code_points(std::string_view s, std::size_t n) {
  std::string out;
  for_each_code_point(s, [&](UChar32 c, std::string_view bytes) {
    // The callback cannot stop the walk, so once n reaches 0 the remaining code points are only
    // skipped.
    if (n == 0) return;
    out += c < 0 ? std::string_view("\xEF\xBF\xBD") : bytes;
    --n;
  });
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for_each_code_point(s, [&](UChar32, std::string_view) { ++count; });
  return count;
}

std::string_view char_prefix(std::string_view s, std::size_t n) {
  std::size_t taken = 0;
  std::size_t bytes = 0;
  // Unlike first_code_points, this keeps ill-formed bytes as they are, since the result is a view
  // into s.
  for_each_code_point(s, [&](UChar32, std::string_view c) {
    if (taken < n) {
      ++taken;
      bytes += c.size();
    }
  });
  return s.substr(0, bytes);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  constexpr std::size_t kNoWord = std::string_view::npos;
  std::size_t offset = 0;
  std::size_t word_start = kNoWord;
  // offset is the byte position of the current code point; " ab c" gives "ab" at 1 and "c" at 4.
  for_each_code_point(s, [&](UChar32 c, std::string_view bytes) {
    if (is_white_space(c)) {
      if (word_start != kNoWord) words.push_back(s.substr(word_start, offset - word_start));
      word_start = kNoWord;
    } else if (word_start == kNoWord) {
      word_start = offset;
    }
    offset += bytes.size();
  });
  if (word_start != kNoWord) words.push_back(s.substr(word_start));
  return words;
}

std::string debug_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c, std::string_view bytes) {
    switch (c) {
      case U'"': out += "\\\""; return;
      case U'\\': out += "\\\\"; return;
      case U'\t': out += "\\t"; return;
      case U'\r': out += "\\r"; return;
      case U'\n': out += "\\n"; return;
      case 0: out += "\\0"; return;
      default: break;
    }
    if (c < 0) {
      out += kReplacement;  // read as U+FFFD, which prints as itself
    } else if (needs_code_point_escape(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  out += debug_escape(s);
  out += '"';
  return out;
}

std::string debug_value(bool b) { return b ? "true" : "false"; }
std::string debug_value(std::int64_t n) { return fmt::format("{}", n); }
std::string debug_value(std::uint64_t n) { return fmt::format("{}", n); }

std::string debug_some(std::string_view inner) { return fmt::format("Some({})", inner); }

std::string debug_system_time(std::int64_t tv_sec, std::int64_t tv_nsec) {
  return DebugStruct("SystemTime")
      .field("tv_sec", debug_value(tv_sec))
      .field("tv_nsec", debug_value(tv_nsec))
      .finish();
}

DebugStruct::DebugStruct(std::string_view name) : out_(name) {}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view rendered) {
  // The first field opens with " { " and later ones with ", ", so a name with field a: 1 gives
  // "Name { a: 1 }". With no fields, finish returns just the name.
  out_ += has_fields_ ? ", " : " { ";
  out_ += name;
  out_ += ": ";
  out_ += rendered;
  has_fields_ = true;
  return *this;
}

std::string DebugStruct::finish() {
  if (has_fields_) out_ += " }";
  // out_ is moved out, so the builder no longer holds its text after this call.
  return std::move(out_);
}

std::string debug_tuple(std::initializer_list<std::string_view> rendered) {
  std::string out = "(";
  bool first = true;
  for (std::string_view r : rendered) {
    if (!first) out += ", ";
    out += r;
    first = false;
  }
  // A one-element tuple keeps its comma, as the usual tuple notation does.
  if (rendered.size() == 1) out += ',';
  // An empty list gives "()".
  out += ')';
  return out;
}

}  // namespace vorlix
