// The records both upload roads share, and the bodies they send.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "vorlix/api/drive_ops.h"
#include "vorlix/api/upload.h"
#include "vorlix/hash.h"
#include "vorlix/unicode.h"

namespace vorlix::api {
namespace {

// A form field or file name inside the quoted Content-Disposition parameter:
// the three bytes that would end or break it are percent-encoded, every other
// byte is sent as it is.
std::string escape_form_name(std::string_view name) {
  // Example: a name a"b becomes a%22b and a newline becomes %0A. Output only grows, so the reserve
  // is a lower bound.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// Appends one text part: the boundary line, the disposition header, a blank line, the value and a
// CRLF. Neither name nor value is escaped, and every caller in this file passes a literal name.
void append_text_field(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n", boundary, name);
  body += value;
  body += "\r\n";
}

// An absent optional becomes JSON null, so the fingerprint and the init body can tell absent from
// an empty string.
nlohmann::json json_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Compact, minimal escaping; a byte sequence that is not UTF-8 is replaced
// rather than refused, so the text always exists.
std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// True only for a brand-new file: there is no id to overwrite and no expected updated_at to check
// against.
bool creates_only(const UploadTarget& target) { return !target.file_id && !target.expected_updated_at; }

}  // namespace

// Kind::Other breaks out to the final return, which also catches any value outside the three
// enumerators.
std::string UploadFailure::debug() const {
  switch (kind_) {
    case Kind::Precondition: return "Precondition";
    case Kind::Rejected: return fmt::format("Rejected({})", debug_quote(text_));
    case Kind::Other: break;
  }
  return fmt::format("Other({})", debug_quote(text_));
}

// PreconditionFailed keeps no text, Rejected keeps the error's detail, and every other kind keeps
// its full text as Other.
UploadFailure upload_failure_from_api_error(const ApiError& error) {
  switch (error.kind()) {
    case ApiError::Kind::PreconditionFailed: return UploadFailure::precondition();
    case ApiError::Kind::Rejected: return UploadFailure::rejected(error.detail());
    default: return UploadFailure::other(error.text());
  }
}

UploadError upload_error_from_http_error(const HttpError& error) {
  // Abandonment is checked first, so an abandoned request never becomes an UploadFailure, whatever
  // error it carries.
  if (error.abandoned()) return Abandoned{};
  return upload_failure_from_api_error(error.error());
}

std::expected<WriteAck, ApiError> parse_write_ack(const json::Value& reply) {
  // The id is required, and its error is passed on unchanged. updated_at and content_hash are
  // optional, and a value of the wrong type is ignored rather than refused.
  auto id = read_ack_id(reply);
  if (!id) return std::unexpected(id.error());
  WriteAck ack;
  ack.id = std::move(*id);
  if (const json::Value* v = reply.find("updated_at"); v != nullptr && v->kind() == json::Value::Kind::String) {
    ack.updated_at = v->as_string();
  }
  // An empty hash string counts as absent; any other is stored in canonical_hash form.
  if (const json::Value* v = reply.find("content_hash");
      v != nullptr && v->kind() == json::Value::Kind::String && !v->as_string().empty()) {
    ack.content_hash = canonical_hash(v->as_string());
  }
  return ack;
}

std::string build_upload_form(std::string_view boundary, const UploadTarget& target, std::string_view content) {
  std::string body;
  // Reserves room for the content plus headroom for the headers and the text fields.
  body.reserve(content.size() + 1024);
  // The file part comes first and carries no Content-Type header; of all the names, only the file
  // name is escaped.
  body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n\r\n", boundary,
                      escape_form_name(target.name));
  body += content;
  body += "\r\n";
  append_text_field(body, boundary, "content_hash", target.content_hash);
  // At most one of file_id and create_only is sent. With expected_updated_at but no file_id,
  // neither is sent.
  if (target.file_id) {
    append_text_field(body, boundary, "file_id", *target.file_id);
  } else if (creates_only(target)) {
    append_text_field(body, boundary, "create_only", "true");
  }
  if (target.folder) append_text_field(body, boundary, "folder", *target.folder);
  if (target.expected_updated_at) append_text_field(body, boundary, "expected_updated_at", *target.expected_updated_at);
  body += fmt::format("--{}--\r\n", boundary);
  return body;
}

// Returns the SHA-256 hex of a compact JSON array holding, in this order, content hash, name,
// folder, file id, expected updated_at and mtime, e.g. ["h","a.txt",null,null,null,5]. Reordering
// the array or changing the dump options changes every fingerprint.
std::string upload_fingerprint(const UploadTarget& target, std::optional<std::int64_t> mtime) {
  const nlohmann::json array = nlohmann::json::array(
      {target.content_hash, target.name, json_or_null(target.folder), json_or_null(target.file_id),
       json_or_null(target.expected_updated_at), mtime ? nlohmann::json(*mtime) : nlohmann::json(nullptr)});
  return sha256_hex(dump_compact(array));
}

std::string chunked_init_body(const UploadTarget& target, std::uint64_t size) {
  // nlohmann's object keeps its members sorted by key.
  nlohmann::json body = nlohmann::json::object();
  body["content_hash"] = target.content_hash;
  body["content_type"] = "application/octet-stream";
  // Every field is always present: create_only as a boolean, and absent optionals as null rather
  // than omitted.
  body["create_only"] = creates_only(target);
  body["expected_updated_at"] = json_or_null(target.expected_updated_at);
  body["file_id"] = json_or_null(target.file_id);
  body["filename"] = target.name;
  body["folder"] = json_or_null(target.folder);
  // total_size is written as an unsigned JSON number.
  body["total_size"] = size;
  return dump_compact(body);
}

std::expected<ChunkedInit, ApiError> parse_chunked_init(const json::Value& reply) {
  // Type errors are checked field by field before any content check. So a missing part_size is
  // reported even when upload_id is an empty string.
  auto reader = json::ObjectReader::from(reply, "struct ChunkedInit");
  if (!reader) return std::unexpected(ApiError::other(fmt::format("init chunké invalide: {}", reader.error())));
  auto upload_id = reader->string("upload_id");
  if (!upload_id) return std::unexpected(ApiError::other(fmt::format("init chunké invalide: {}", upload_id.error())));
  auto part_size = reader->u64("part_size");
  if (!part_size) return std::unexpected(ApiError::other(fmt::format("init chunké invalide: {}", part_size.error())));
  if (upload_id->empty()) return std::unexpected(ApiError::other("réponse sans id"));
  // Accepted part sizes run from 1 to kMaxPartSize inclusive.
  if (*part_size == 0 || *part_size > kMaxPartSize) {
    return std::unexpected(ApiError::other("taille de part serveur invalide"));
  }
  return ChunkedInit{std::move(*upload_id), *part_size};
}

}  // namespace vorlix::api
