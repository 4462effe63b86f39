/*
 * Parses JSON text into a Value tree through nlohmann's SAX interface and refuses input that a
 * strict reader refuses: a byte-order mark, duplicate member names, and nesting deeper than 127.
 * nlohmann's error messages are rewritten into a fixed set of reasons, each with a line and
 * column. CountingIterator feeds the bytes to nlohmann and records in a shared ReadState how far
 * it has read. Builder turns those counts into token end offsets, and PosTracker turns offsets
 * into positions. ObjectReader and the read_* helpers then extract typed fields and report wrong
 * types, out-of-range values and missing fields at the value's position.
 */
#include "vorlix/json.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>
#include <unordered_set>

namespace vorlix::json {
namespace {

// open() refuses when this many containers are already open, so the 128th nested bracket fails
// with "recursion limit exceeded".
constexpr std::size_t kMaxDepth = 127;
// Objects up to this size are checked for duplicate names by a linear scan;
// larger ones keep a hash set of their names.
constexpr std::size_t kLinearScanMembers = 32;

// What the reader learns while nlohmann consumes the text: how many bytes it
// has taken, and whether it has asked for a byte past the end (a number's
// look-ahead at the end of the text).
struct ReadState {
  // Bytes advanced past so far. Right after a token, this is the offset just past it, or one more
  // for a number, whose look-ahead byte was also taken.
  std::size_t taken = 0;
  // Set once a comparison finds the read position at the end of the text, and it stays set.
  // token_error and number_end use it to tell a truncated token from a bad one.
  bool end_seen = false;
};

// A forward iterator over the text that reports into a ReadState.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Forward iterators must be default-constructible. With no state attached, a default iterator
  // never reports into any ReadState.
  CountingIterator() = default;
  CountingIterator(const char* p, const char* end, ReadState* state) : p_(p), end_(end), state_(state) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++state_->taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const {
    const bool equal = p_ == other.p_;
    // The position reaching the end is recorded only at the moment the parser checks for it.
    if (equal && p_ == end_ && state_ != nullptr) state_->end_seen = true;
    return equal;
  }

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  ReadState* state_ = nullptr;
};

// Only JSON's four white-space characters count; other Unicode spaces do not.
bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Line and column of byte offsets, for offsets given in increasing order.
class PosTracker {
 public:
  explicit PosTracker(std::string_view text) : text_(text) {}

  Pos at(std::size_t offset) {
    // An earlier offset cannot be reached by scanning forward, so the scan restarts from the first
    // line.
    if (offset < offset_) {  // out of order: start again from the top
      offset_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (std::size_t i = offset_; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++line_;
        line_start_ = i + 1;
      }
    }
    offset_ = offset;
    return Pos{line_, offset - line_start_};
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Decides whether a duplicate name is quoted in the error message. It must be 1 to 64 characters
// from letters, digits, `_`, `-` and `.`.
bool is_plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The part of nlohmann's message between `open` and `close`.
std::string_view between(std::string_view text, std::string_view open, std::string_view close) {
  // Returns empty when `open` is absent. When `close` is absent, it returns the rest of the text.
  const std::size_t a = text.find(open);
  if (a == std::string_view::npos) return {};
  const std::size_t from = a + open.size();
  const std::size_t b = text.find(close, from);
  return text.substr(from, b == std::string_view::npos ? std::string_view::npos : b - from);
}

// Picks a fixed reason by matching substrings of nlohmann's lexer message. Any unrecognised
// message counts as an invalid code point.
std::string_view string_error_reason(std::string_view lexer_message) {
  if (lexer_message.find("control character") != std::string_view::npos) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (lexer_message.find("after backslash") != std::string_view::npos ||
      lexer_message.find("4 hex digits") != std::string_view::npos) {
    return "invalid escape";
  }
  return "invalid unicode code point";  // surrogate pairs, ill-formed UTF-8
}

}  // namespace

// nlohmann SAX handler that builds the Value tree and turns nlohmann's errors
// into our fixed vocabulary and positions.
class Builder {
 public:
  // pos_ tracks the same text that the error positions are computed against.
  Builder(std::string_view text, ReadState* read) : text_(text), read_(read), pos_(text) {}

  // taken is now just past the literal, and that is where the value ends.
  bool null() { return add(make(Value::Kind::Null, read_->taken), read_->taken); }
  bool boolean(bool b) {
    Value v = make(Value::Kind::Bool, read_->taken);
    v.b_ = b;
    return add(std::move(v), read_->taken);
  }
  bool number_unsigned(std::uint64_t u) { return number({.kind = Number::Kind::Unsigned, .u = u}); }
  bool number_integer(std::int64_t i) {
    // "-0" is not a negative integer: it reads as a float.
    if (i == 0) return number({.kind = Number::Kind::Float, .f = -0.0});
    return number({.kind = Number::Kind::Signed, .i = i});
  }
  // nlohmann's raw number text is ignored; only the parsed double is kept.
  bool number_float(double f, const std::string&) { return number({.kind = Number::Kind::Float, .f = f}); }
  // Takes nlohmann's string buffer instead of copying it. The string ends just past its closing
  // quote.
  bool string(std::string& s) {
    Value v = make(Value::Kind::String, read_->taken);
    v.s_ = std::move(s);
    return add(std::move(v), read_->taken);
  }
  // JSON text never produces binary values, but nlohmann's SAX interface requires this handler.
  bool binary(nlohmann::json::binary_t&) { return true; }

  // nlohmann's element-count hint is not used.
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The duplicate check runs before the name is recorded. last_end_ moves just past the key so
  // that a following error is located after it.
  bool key(std::string& name) {
    Frame& f = frames_.back();
    if (has_member(f, name)) {
      const std::string reason =
          is_plain_identifier(name) ? fmt::format("duplicate field `{}`", name) : std::string("duplicate field");
      return fail(reason, read_->taken);
    }
    // Keeps the hash set, once it exists, in step with the member list.
    if (f.names) f.names->insert(name);
    f.key = std::move(name);
    last_end_ = read_->taken;
    last_was_number_ = false;
    return true;
  }

  // nlohmann may report a position one past the text, so it is clamped. Returning false stops the
  // parse.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    classify_error(std::min(position, text_.size()), ex);
    return false;
  }

  // A recorded error takes precedence over any partly built root.
  std::expected<Value, std::string> result() && {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

 private:
  // One Frame per open container. value holds the kind and start position. Children go into array
  // or object according to that kind, and key holds a member name whose value has not yet arrived.
  struct Frame {
    Value value;
    Array array;
    Object object;
    std::optional<std::string> key;  // name read, value pending
    std::unique_ptr<std::unordered_set<std::string>> names;
  };

  // A number ends one byte before what the lexer took (its look-ahead),
  // unless the look-ahead met the end of the text.
  std::size_t number_end() const { return read_->end_seen ? read_->taken : read_->taken - 1; }

  // For example, in "12," the lexer has taken 3 bytes including ',', so the number ends at 2. For
  // "12" at the end of the text, taken is 2 and end_seen is set, so it also ends at 2.
  bool number(const Number& n) {
    Value v = make(Value::Kind::Number, number_end());
    v.n_ = n;
    return add(std::move(v), number_end());
  }

  // Only the end position is set here; open() sets the start position for containers.
  Value make(Value::Kind kind, std::size_t end) {
    Value v;
    v.kind_ = kind;
    v.end_ = pos_.at(end);
    return v;
  }

  // Places a finished value in its parent (or as the root).
  bool add(Value v, std::size_t end) {
    last_end_ = end;
    last_was_number_ = v.kind_ == Value::Kind::Number;
    // With no container open, this is the top-level value. root_done_ then makes any further token
    // an error.
    if (frames_.empty()) {
      root_ = std::move(v);
      root_done_ = true;
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.kind_ == Value::Kind::Array) {
      f.array.push_back(std::move(v));
    } else {
      // In an object, key() has always stored the name before its value arrives.
      f.object.emplace_back(std::move(*f.key), std::move(v));
      f.key.reset();
    }
    return true;
  }

  // The bracket is the byte just consumed, one before taken.
  bool open(Value::Kind kind) {
    const std::size_t bracket = read_->taken - 1;
    if (frames_.size() >= kMaxDepth) return fail("recursion limit exceeded", read_->taken);
    Frame f;
    f.value.kind_ = kind;
    f.value.start_ = pos_.at(bracket);
    frames_.push_back(std::move(f));
    last_end_ = read_->taken;
    last_was_number_ = false;
    return true;
  }

  // The container ends just past its closing bracket. Its children move into shared storage on the
  // Value.
  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    Value v = std::move(f.value);
    v.end_ = pos_.at(read_->taken);
    if (v.kind_ == Value::Kind::Array) {
      v.a_ = std::make_shared<Array>(std::move(f.array));
    } else {
      v.o_ = std::make_shared<Object>(std::move(f.object));
    }
    return add(std::move(v), read_->taken);
  }

  // Up to 32 members, the name list is scanned directly. When a scan of 32 or more finds no match,
  // a set of the existing names is built. key() then adds the new name to it, and later checks use
  // only the set.
  static bool has_member(Frame& f, const std::string& name) {
    if (f.names) return f.names->count(name) != 0;
    for (const Member& m : f.object) {
      if (m.first == name) return true;
    }
    if (f.object.size() >= kLinearScanMembers) {
      f.names = std::make_unique<std::unordered_set<std::string>>();
      for (const Member& m : f.object) f.names->insert(m.first);
    }
    return false;
  }

  bool fail(std::string_view reason, std::size_t offset) {
    // Only the first failure is kept. A fresh tracker is used so that error offsets do not move
    // pos_'s forward scan.
    if (!error_) error_ = error_at(reason, PosTracker(text_).at(std::min(offset, text_.size())));
    return false;
  }

  std::size_t skip_white_space(std::size_t i) const {
    while (i < text_.size() && is_json_white_space(text_[i])) ++i;
    return i;
  }

  // Offset of the token nlohmann stopped on: after the last token we saw,
  // the white space, and the separator the context shows was consumed.
  std::size_t failing_token_start(std::string_view context) const {
    std::size_t i = skip_white_space(last_end_);
    if (frames_.empty() || i >= text_.size()) return i;
    const Frame& f = frames_.back();
    char separator = 0;
    if (context == "value" && f.key) {
      separator = ':';
    } else if (context == "value" && !f.array.empty()) {
      separator = ',';
    } else if (context == "object key" && !f.object.empty()) {
      separator = ',';
    }
    // Only one separator is skipped, and only when the context and frame show it was legal to
    // consume.
    if (separator != 0 && text_[i] == separator) i = skip_white_space(i + 1);
    return i;
  }

  // "01": the lexer reads "0" then the number "1" right after it; a digit
  // can only follow a number directly after a leading zero.
  bool leading_zero(std::size_t start) const {
    // After "01", the "1" starts exactly where the number "0" ended, so this leading-zero case is
    // told apart from other trailing text.
    return last_was_number_ && start == last_end_ && start < text_.size() && text_[start] >= '0' &&
           text_[start] <= '9';
  }

  void classify_error(std::size_t position, const nlohmann::detail::exception& ex) {
    const std::string_view what = ex.what();
    // nlohmann exception ids are fixed, and 406 is its out-of-range error.
    if (ex.id == 406) {  // a float beyond the double range
      fail("number out of range", position);
      return;
    }
    // nlohmann messages read "... while parsing <context> - <detail>; last read: '...'". A detail
    // beginning with "invalid" comes from the lexer.
    const std::string_view context = between(what, "while parsing ", " - ");
    const std::string_view detail = between(what, " - ", "; last read: '");
    const bool lexer_error = detail.rfind("invalid", 0) == 0;
    const std::size_t start = failing_token_start(context);
    const std::size_t peek = start + 1;  // errors reported on a token's first byte
    const bool in_array = !frames_.empty() && frames_.back().value.kind_ == Value::Kind::Array;
    const bool first_in_object = !frames_.empty() && frames_.back().object.empty();

    // Once the root is complete, anything other than white space is trailing, except "01", which
    // is reported as a bad number.
    if (root_done_) {
      fail(leading_zero(start) ? "invalid number" : "trailing characters", peek);
      return;
    }
    // For example, "[" gives "EOF while parsing a list", "[1," gives "EOF while parsing a value",
    // and `{"a":1` gives "EOF while parsing an object". All of these are reported at the end of
    // the text.
    if (start >= text_.size()) {  // nothing but white space left
      std::string_view reason = "EOF while parsing a value";
      if (context == "object separator" || context == "object" || (context == "object key" && first_in_object)) {
        reason = "EOF while parsing an object";
      } else if (context == "array" || (context == "value" && in_array && frames_.back().array.empty())) {
        reason = "EOF while parsing a list";
      }
      fail(reason, text_.size());
      return;
    }
    // For example, `{"a" 1}` gives "expected `:`".
    if (context == "object separator") {
      fail("expected `:`", peek);
    } else if (context == "array") {
      fail(leading_zero(start) ? "invalid number" : "expected `,` or `]`", peek);
    } else if (context == "object") {
      fail(leading_zero(start) ? "invalid number" : "expected `,` or `}`", peek);
    } else if (context == "object key") {
      // A string key that the lexer rejects is reported the same way as a bad string value.
      if (text_[start] == '"' && lexer_error) {
        token_error(detail, start, position);
      } else {
        // For example, `{"a":1,}` gives "trailing comma", while `{1:2}` gives "key must be a
        // string".
        fail(text_[start] == '}' ? "trailing comma" : "key must be a string", peek);
      }
    } else if (lexer_error) {
      token_error(detail, start, position);
    } else {
      // For example, `[1,]` gives "trailing comma" and `[,` gives "expected value". An empty "[]"
      // never reaches this point.
      const bool trailing_comma = in_array && text_[start] == ']' && !frames_.back().array.empty();
      fail(trailing_comma ? "trailing comma" : "expected value", peek);
    }
  }

  // An error inside a token the context accepts (a string, number or
  // literal) that starts at `start`; `position` is where nlohmann stopped.
  void token_error(std::string_view lexer_message, std::size_t start, std::size_t position) {
    // These errors are placed where nlohmann stopped, not at the token start. If the read hit the
    // end of the text, the token was cut short.
    const char first = text_[start];
    const bool at_end = read_->end_seen;
    if (first == '"') {
      fail(at_end ? "EOF while parsing a string" : string_error_reason(lexer_message), position);
    } else if (first == '-' || (first >= '0' && first <= '9')) {
      fail(at_end ? "EOF while parsing a value" : "invalid number", position);
    } else if (first == 't' || first == 'f' || first == 'n') {
      fail(at_end ? "EOF while parsing a value" : "expected ident", position);
    } else {
      fail("expected value", start + 1);
    }
  }

  // read_ is shared with the CountingIterator pair that parse() passes to nlohmann.
  std::string_view text_;
  ReadState* read_;
  PosTracker pos_;
  std::vector<Frame> frames_;
  Value root_;
  bool root_done_ = false;
  // Offset just past the last token, key or bracket handled; failing_token_start starts from here.
  std::size_t last_end_ = 0;
  bool last_was_number_ = false;
  std::optional<std::string> error_;
};

// These names appear in "invalid type" messages. Numbers are split into integer or floating point
// by how they were read.
std::string_view Value::kind_name() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return n_.kind == Number::Kind::Float ? "floating point" : "integer";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only for a kind_ value outside the enum.
  return "null";
}

// Returns the first member with this name. parse() refuses duplicates, so parsed objects have at
// most one.
const Value* Value::find(std::string_view name) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : *o_) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

std::string error_at(std::string_view reason, Pos pos) {
  return fmt::format("{} at line {} column {}", reason, pos.line, pos.column);
}

std::expected<Value, std::string> parse(std::string_view text) {
  // nlohmann skips a byte-order mark silently; a strict reader refuses it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::unexpected(error_at("expected value", Pos{1, 1}));
  ReadState read;
  Builder builder(text, &read);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // sax_parse's return value is not used. Success or failure comes from the builder's recorded
  // error.
  nlohmann::json::sax_parse(CountingIterator(begin, end, &read), CountingIterator(end, end, &read), &builder);
  return std::move(builder).result();
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return error_at(fmt::format("invalid type: {}, expected {}", v.kind_name(), expected), v.type_error_pos());
}

namespace {

// The value has an acceptable kind but is out of range, and it is reported at the value's end. For
// example, -1 read as u64 gives "invalid value: integer, expected u64".
std::string invalid_value(const Value& v, std::string_view expected) {
  return error_at(fmt::format("invalid value: {}, expected {}", v.kind_name(), expected), v.end());
}

// Unsigned and Signed both qualify. "-0" was stored as Float, so it is not an integer here.
bool is_integer(const Value& v) { return v.kind() == Value::Kind::Number && v.as_number().kind != Number::Kind::Float; }

std::expected<std::uint64_t, std::string> read_unsigned(const Value& v, std::string_view expected,
                                                        std::uint64_t max) {
  if (!is_integer(v)) return std::unexpected(invalid_type(v, expected));
  const Number& n = v.as_number();
  // Any Signed number is refused, as is an Unsigned number above `max`.
  if (n.kind == Number::Kind::Signed || n.u > max) return std::unexpected(invalid_value(v, expected));
  return n.u;
}

double as_double(const Number& n) {
  switch (n.kind) {
    // Integers above 2^53 are rounded to the nearest double.
    case Number::Kind::Unsigned: return static_cast<double>(n.u);
    case Number::Kind::Signed: return static_cast<double>(n.i);
    case Number::Kind::Float: return n.f;
  }
  return n.f;
}

// Accepts every number kind, so integers also read as f64.
std::expected<double, std::string> read_number(const Value& v) {
  if (v.kind() != Value::Kind::Number) return std::unexpected(invalid_type(v, "f64"));
  return as_double(v.as_number());
}

std::expected<bool, std::string> read_bool(const Value& v) {
  if (v.kind() != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

}  // namespace

std::expected<std::string, std::string> read_string(const Value& v, std::string_view expected) {
  if (v.kind() != Value::Kind::String) return std::unexpected(invalid_type(v, expected));
  return v.as_string();
}

std::expected<std::uint64_t, std::string> read_u64(const Value& v, std::string_view expected) {
  return read_unsigned(v, expected, std::numeric_limits<std::uint64_t>::max());
}

// Signed values pass as they are. Unsigned values pass up to INT64_MAX, so 9223372036854775808
// gives "invalid value".
std::expected<std::int64_t, std::string> read_i64(const Value& v, std::string_view expected) {
  if (!is_integer(v)) return std::unexpected(invalid_type(v, expected));
  const Number& n = v.as_number();
  if (n.kind == Number::Kind::Signed) return n.i;
  if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(invalid_value(v, expected));
  }
  return static_cast<std::int64_t>(n.u);
}

// Only an object yields a reader; anything else is an invalid type error.
std::expected<ObjectReader, std::string> ObjectReader::from(const Value& value, std::string_view expected) {
  if (value.kind() != Value::Kind::Object) return std::unexpected(invalid_type(value, expected));
  return ObjectReader(&value);
}

std::expected<std::string, std::string> ObjectReader::missing(std::string_view name) const {
  return std::unexpected(error_at(fmt::format("missing field `{}`", name), end()));
}

namespace {

// The range check runs against the u32 maximum, so narrowing the result cannot lose bits.
std::expected<std::uint32_t, std::string> read_u32(const Value& v) {
  auto r = read_unsigned(v, "u32", std::numeric_limits<std::uint32_t>::max());
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint32_t>(*r);
}

// Reads a required member with `read`; an absent one is a missing field.
template <typename Read>
auto required_member(const ObjectReader& reader, std::string_view name, Read read)
    -> decltype(read(std::declval<const Value&>())) {
  // A member that is present but null still goes to `read`. A required field given null is
  // therefore an invalid type, not a missing field.
  const Value* v = reader.get(name);
  if (v == nullptr) return std::unexpected(reader.missing(name).error());
  return read(*v);
}

// Reads an optional member with `read`: absent and null give nullopt.
template <typename Read>
auto optional_member(const Value* v, Read read)
    -> std::expected<std::optional<typename decltype(read(std::declval<const Value&>()))::value_type>, std::string> {
  // Absent and null members are both treated as no value, and nothing is read.
  if (v == nullptr || v->kind() == Value::Kind::Null) return std::nullopt;
  auto r = read(*v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(*r);
}

// Wrapping these lets them be passed as callables while taking the default `expected` text.
const auto kString = [](const Value& v) { return read_string(v); };
const auto kU64 = [](const Value& v) { return read_u64(v); };
const auto kI64 = [](const Value& v) { return read_i64(v); };

}  // namespace

// Each accessor pairs a lookup rule, required or optional, with one of the typed readers above.
std::expected<std::string, std::string> ObjectReader::string(std::string_view name) const {
  return required_member(*this, name, kString);
}
std::expected<std::optional<std::string>, std::string> ObjectReader::optional_string(std::string_view name) const {
  return optional_member(get(name), kString);
}
std::expected<bool, std::string> ObjectReader::boolean(std::string_view name) const {
  return required_member(*this, name, read_bool);
}
std::expected<std::optional<bool>, std::string> ObjectReader::optional_boolean(std::string_view name) const {
  return optional_member(get(name), read_bool);
}
std::expected<std::uint32_t, std::string> ObjectReader::u32(std::string_view name) const {
  return required_member(*this, name, read_u32);
}
std::expected<std::uint64_t, std::string> ObjectReader::u64(std::string_view name) const {
  return required_member(*this, name, kU64);
}
std::expected<std::int64_t, std::string> ObjectReader::i64(std::string_view name) const {
  return required_member(*this, name, kI64);
}
std::expected<std::optional<std::uint64_t>, std::string> ObjectReader::optional_u64(std::string_view name) const {
  return optional_member(get(name), kU64);
}
std::expected<std::optional<std::int64_t>, std::string> ObjectReader::optional_i64(std::string_view name) const {
  return optional_member(get(name), kI64);
}
std::expected<double, std::string> ObjectReader::number(std::string_view name) const {
  return required_member(*this, name, read_number);
}
std::expected<std::optional<double>, std::string> ObjectReader::optional_number(std::string_view name) const {
  return optional_member(get(name), read_number);
}

std::string write_string(std::string_view s) {
  // Compact output with non-ASCII left unescaped. Invalid UTF-8 is replaced with U+FFFD instead of
  // throwing.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent string is written as JSON null.
std::string write_optional_string(const std::optional<std::string>& s) { return s ? write_string(*s) : "null"; }

}  // namespace vorlix::json
