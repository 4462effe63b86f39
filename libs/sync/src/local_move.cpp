/*
 * Turns a list of LocalMove records into a JSON array of objects, and reads such a journal back
 * into records. Each element read may be an object keyed by field name or a positional array of
 * seven values, and the element's own kind picks the form. Hashes read in either form pass through
 * canonical_hash, and any failing element fails the whole read.
 */
#include "vorlix/sync/local_move.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorlix/hash.h"
#include "vorlix/json.h"

namespace vorlix::sync {
namespace {

constexpr std::string_view kRecord = "struct LocalMove";
// The positional form holds exactly these seven values: expected_hash, remote_id, from, to, stage,
// parent_id, updated_at.
constexpr std::size_t kFieldCount = 7;

using Result = std::expected<LocalMove, std::string>;

// The value is written quoted and escaped through nlohmann's dump. Dump throws a json exception on
// a string that is not valid UTF-8, which write_move_journal turns into an error text.
void write_string(std::string& out, const std::string& s) { out += nlohmann::json(s).dump(); }

void write_optional(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    write_string(out, *s);
  } else {
    out += "null";
  }
}

// JSON null reads as absent; any other value must be a string, or the read error is passed up.
std::expected<std::optional<std::string>, std::string> read_optional(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Null) return std::nullopt;
  auto s = json::read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// A journal written by an earlier run may hold a hash as a service spelled it.
std::expected<std::optional<std::string>, std::string> read_hash(const json::ObjectReader& r, std::string_view name) {
  auto hash = r.optional_string(name);
  if (!hash) return hash;
  // Only a present hash is canonicalised; an absent one stays nullopt.
  return hash->transform(canonical_hash);
}

Result from_object(const json::Value& v) {
  auto r = json::ObjectReader::from(v, kRecord);
  if (!r) return std::unexpected(r.error());
  LocalMove m;
  auto expected_hash = read_hash(*r, "expected_hash");
  if (!expected_hash) return std::unexpected(expected_hash.error());
  m.expected_hash = std::move(*expected_hash);
  // These four are required: a missing or non-string value fails the whole record.
  for (auto [name, field] : {std::pair{"remote_id", &m.remote_id}, std::pair{"from", &m.from},
                             std::pair{"to", &m.to}, std::pair{"stage", &m.stage}}) {
    auto s = r->string(name);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  auto parent_id = r->optional_string("parent_id");
  if (!parent_id) return std::unexpected(parent_id.error());
  m.parent_id = std::move(*parent_id);
  auto updated_at = r->string("updated_at");
  if (!updated_at) return std::unexpected(updated_at.error());
  m.updated_at = std::move(*updated_at);
  auto folder = r->optional_boolean("folder");
  if (!folder) return std::unexpected(folder.error());
  // A record without a folder key counts as not a folder.
  m.folder = folder->value_or(false);
  auto remote_hash = read_hash(*r, "remote_hash");
  if (!remote_hash) return std::unexpected(remote_hash.error());
  m.remote_hash = std::move(*remote_hash);
  return m;
}

// The seven values before `folder`, in declaration order: the form carries no
// folder mark.
Result from_array(const json::Value& v) {
  const json::Array& a = v.as_array();
  if (a.size() != kFieldCount) {
    return std::unexpected(json::error_at(
        fmt::format("invalid length {}, expected {} with {} elements", a.size(), kRecord, kFieldCount), v.end()));
  }
  LocalMove m;
  std::string* required[] = {&m.remote_id, &m.from, &m.to, &m.stage};
  for (std::size_t i = 0; i < 4; ++i) {
    // Slot 0 holds expected_hash, so the required strings sit one slot on: remote_id at a[1]
    // through stage at a[4].
    auto s = json::read_string(a[i + 1]);
    if (!s) return std::unexpected(s.error());
    *required[i] = std::move(*s);
  }
  auto expected_hash = read_optional(a[0]);
  if (!expected_hash) return std::unexpected(expected_hash.error());
  auto parent_id = read_optional(a[5]);
  if (!parent_id) return std::unexpected(parent_id.error());
  auto updated_at = json::read_string(a[6]);
  if (!updated_at) return std::unexpected(updated_at.error());
  // The hash is canonicalised here, as in the object form, so both forms give the same record for
  // the same service hash.
  m.expected_hash = expected_hash->transform(canonical_hash);
  m.parent_id = std::move(*parent_id);
  m.updated_at = std::move(*updated_at);
  return m;
}

}  // namespace

std::expected<std::string, std::string> write_move_journal(const std::vector<LocalMove>& moves) {
  // The text is built by hand so each object keeps this fixed key order, with folder written as a
  // bare true or false.
  std::string out = "[";
  try {
    for (std::size_t i = 0; i < moves.size(); ++i) {
      const LocalMove& m = moves[i];
      if (i > 0) out += ',';
      out += "{\"expected_hash\":";
      write_optional(out, m.expected_hash);
      out += ",\"remote_id\":";
      write_string(out, m.remote_id);
      out += ",\"from\":";
      write_string(out, m.from);
      out += ",\"to\":";
      write_string(out, m.to);
      out += ",\"stage\":";
      write_string(out, m.stage);
      out += ",\"parent_id\":";
      write_optional(out, m.parent_id);
      out += ",\"updated_at\":";
      write_string(out, m.updated_at);
      out += m.folder ? ",\"folder\":true" : ",\"folder\":false";
      out += ",\"remote_hash\":";
      write_optional(out, m.remote_hash);
      out += '}';
    }
  } catch (const nlohmann::json::exception& e) {
    // The partial text is dropped and only the exception's message is returned.
    return std::unexpected(std::string(e.what()));
  }
  out += ']';
  return out;
}

std::expected<std::vector<LocalMove>, std::string> read_move_journal(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (doc->kind() != json::Value::Kind::Array) {
    return std::unexpected(json::invalid_type(*doc, "a sequence"));
  }
  std::vector<LocalMove> moves;
  for (const json::Value& element : doc->as_array()) {
    // Any element that is not an array, whatever its kind, is handed to from_object.
    Result m = element.kind() == json::Value::Kind::Array ? from_array(element) : from_object(element);
    // The first bad element ends the read, and no partial list is returned.
    if (!m) return std::unexpected(m.error());
    moves.push_back(std::move(*m));
  }
  return moves;
}

}  // namespace vorlix::sync
