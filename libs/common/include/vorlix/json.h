// Strict JSON reader shared by every record decoder of the project.
//
// Stricter than nlohmann's default parser: a byte-order mark, a duplicate member
// name, invalid UTF-8 and trailing text after the value are refused. Every error
// text has the form "<reason> at line L column C" (1-based, column counted in
// bytes) from a fixed vocabulary; it never quotes the input's own text, so a
// reader's error placed in a message cannot leak a token or a secret.
//
// Vocabulary (reason part):
//   "EOF while parsing a value" / "... an object" / "... a list" / "... a string"
//   "expected value", "expected `,` or `}`", "expected `,` or `]`", "expected `:`",
//   "expected ident" (a misspelt true/false/null), "trailing comma",
//   "key must be a string", "trailing characters", "invalid number", "number out of range",
//   "invalid escape", "invalid unicode code point", "control character (\\u0000-\\u001F) found while parsing a string",
//   "recursion limit exceeded" (more than 127 nested lists/maps),
//   "duplicate field `NAME`" (NAME only when it is a plain identifier, else
//   "duplicate field"), "missing field `NAME`",
//   "invalid type: KIND, expected WHAT"   (KIND: null, boolean, integer,
//                                           floating point, string, sequence, map)
//   "invalid value: KIND, expected WHAT"  (an integer out of the target's range)
//
// Thread-safety: values are immutable after parsing; share freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorlix::json {

// Where a value ends in the input (just after its last byte).
struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // in input order; names are unique

// A number keeps its lexical class: "12" is an integer, "12.0" and "1e3" are not.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Signed (always negative)
  double f = 0;         // Kind::Float, also set for integers that overflow 64 bits
};

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  Pos end() const { return end_; }
  // Where a type error about this value is reported: its end, except for a
  // list or map, which is reported just before its opening bracket.
  Pos type_error_pos() const { return kind_ == Kind::Array || kind_ == Kind::Object ? start_ : end_; }
  // KIND word used in "invalid type" texts: null, boolean, integer, floating point, string, sequence, map.
  std::string_view kind_name() const;

  bool as_bool() const { return b_; }
  const Number& as_number() const { return n_; }
  const std::string& as_string() const { return s_; }
  const Array& as_array() const { return *a_; }
  const Object& as_object() const { return *o_; }
  // Member by name, or nullptr. Only for Object values.
  const Value* find(std::string_view name) const;

 private:
  friend class Builder;
  Kind kind_ = Kind::Null;
  Pos end_{};
  Pos start_{};  // lists and maps only
  bool b_ = false;
  Number n_{};
  std::string s_;
  std::shared_ptr<Array> a_;
  std::shared_ptr<Object> o_;
};

// Parses one complete JSON text.
[[nodiscard]] std::expected<Value, std::string> parse(std::string_view text);

// "<reason> at line L column C".
std::string error_at(std::string_view reason, Pos pos);

// Reads the members of one JSON object into a record. Its error texts name the
// problem, then where it is: "missing field `x` at line L column C",
// "invalid type: integer, expected a string at line L column C". Callers put
// them into texts a user sees ("quota invalide: missing field …"), so their
// words must not change.
// `expected` names the record in type errors ("struct Failure").
// Required members: an absent member gives "missing field `x`" at the object's
// end; a present member of the wrong type gives "invalid type: ..." at the
// member's end. Optional members: absent and null both read as std::nullopt.
// Members not asked for are ignored. The reader points into `value`, which
// must outlive it.
class ObjectReader {
 public:
  [[nodiscard]] static std::expected<ObjectReader, std::string> from(const Value& value, std::string_view expected);

  const Value* get(std::string_view name) const { return object_->find(name); }
  Pos end() const { return object_->end(); }

  [[nodiscard]] std::expected<std::string, std::string> string(std::string_view name) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(std::string_view name) const;
  [[nodiscard]] std::expected<bool, std::string> boolean(std::string_view name) const;
  [[nodiscard]] std::expected<std::optional<bool>, std::string> optional_boolean(std::string_view name) const;
  [[nodiscard]] std::expected<std::uint32_t, std::string> u32(std::string_view name) const;
  [[nodiscard]] std::expected<std::uint64_t, std::string> u64(std::string_view name) const;
  [[nodiscard]] std::expected<std::int64_t, std::string> i64(std::string_view name) const;
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view name) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> optional_i64(std::string_view name) const;
  // Any JSON number (integer or not) as a double.
  [[nodiscard]] std::expected<double, std::string> number(std::string_view name) const;
  [[nodiscard]] std::expected<std::optional<double>, std::string> optional_number(std::string_view name) const;
  // The "missing field" error text.
  [[nodiscard]] std::expected<std::string, std::string> missing(std::string_view name) const;

 private:
  explicit ObjectReader(const Value* object) : object_(object) {}
  const Value* object_;
};

// Type checks for values that are not object members (list elements, top-level values).
[[nodiscard]] std::expected<std::string, std::string> read_string(const Value& v,
                                                                  std::string_view expected = "a string");
[[nodiscard]] std::expected<std::uint64_t, std::string> read_u64(const Value& v, std::string_view expected = "u64");
[[nodiscard]] std::expected<std::int64_t, std::string> read_i64(const Value& v, std::string_view expected = "i64");
// "invalid type: KIND, expected WHAT at line L column C" for `v`.
std::string invalid_type(const Value& v, std::string_view expected);

// `s` as a compact JSON string literal. Bytes that are not UTF-8 become
// U+FFFD, so a literal always exists; texts read by `parse` are valid already.
std::string write_string(std::string_view s);
// write_string of the value, or `null`.
std::string write_optional_string(const std::optional<std::string>& s);

}  // namespace vorlix::json
