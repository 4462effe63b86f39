/*
 * Parses the body of a multipart/form-data upload into an UploadForm. multipart_boundary takes the
 * boundary out of a Content-Type value. parse_upload_form then calls split_parts, which walks the
 * body from delimiter to delimiter and, through parse_disposition, allows one Content-Disposition
 * header per part and nothing else. It then checks the fixed order of the fields and their values.
 * Each Part holds a view into the body, so the body must stay alive until parse_upload_form copies
 * the data into strings. Each failure returns a French message that names the first fault found.
 */
#include "multipart.h"

#include "support.h"

#include <vector>

namespace vorlix::drive_service {

namespace {

// A header-parsed part; `data` is a view into the request body, not a copy.
struct Part {
  std::string name;
  std::optional<std::string> filename;
  std::string_view data;
};

// ASCII case-insensitive equality, used to match header names such as "Content-Disposition" in any
// case.
bool iequals(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

// Decodes only %22, %0D and %0A, and only with upper-case hex digits. Any other sequence is copied
// byte by byte, so "%41" stays '%', '4', '1' and "%0d" stays as written. Near the end, substr
// returns fewer than three bytes, so no escape can match there.
std::string decode_filename(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::string_view rest = raw.substr(i, 3);
    if (rest == "%22") out += '"', i += 2;
    else if (rest == "%0D") out += '\r', i += 2;
    else if (rest == "%0A") out += '\n', i += 2;
    else out += raw[i];
  }
  return out;
}

// `form-data; name="x"` with an optional `; filename="y"`.
std::expected<Part, std::string> parse_disposition(std::string_view value) {
  // The prefix is compared byte for byte, so the lower-case "form-data", exactly one space and
  // `name="` are required.
  const std::string_view head = "form-data; name=\"";
  if (value.substr(0, head.size()) != head) return std::unexpected("Content-Disposition form-data; name=\"…\" attendu");
  value.remove_prefix(head.size());
  auto quote = value.find('"');
  if (quote == std::string_view::npos) return std::unexpected("nom de champ non terminé");
  Part part;
  part.name = std::string(value.substr(0, quote));
  value.remove_prefix(quote + 1);
  // Nothing after the name's closing quote means a plain text field with no filename.
  if (value.empty()) return part;
  const std::string_view file = "; filename=\"";
  // The filename must be the last parameter and close with a quote. A bare `; filename="` with
  // nothing after it is rejected by the size test, while `; filename=""` gives an empty name.
  if (value.substr(0, file.size()) != file || value.back() != '"' || value.size() < file.size() + 1)
    return std::unexpected("paramètre de Content-Disposition inattendu");
  std::string_view raw = value.substr(file.size(), value.size() - file.size() - 1);
  // Quotes must arrive as %22, so `a"b.txt` is rejected while `a%22b.txt` decodes to a"b.txt.
  if (raw.find('"') != std::string_view::npos) return std::unexpected("guillemet non encodé dans filename");
  part.filename = decode_filename(raw);
  return part;
}

// The body must begin with "--" plus the boundary, with no preamble. Later delimiters are searched
// for as CRLF followed by "--boundary", so the CRLF before each delimiter belongs to the delimiter
// and not to the part's data.
std::expected<std::vector<Part>, std::string> split_parts(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  const std::string next = "\r\n" + delimiter;
  if (body.substr(0, delimiter.size()) != delimiter) return std::unexpected("le corps ne commence pas par la frontière");
  std::size_t pos = delimiter.size();
  std::vector<Part> parts;
  for (;;) {
    // "--" right after a delimiter marks the last one, and only nothing or a single CRLF may
    // follow it.
    if (body.substr(pos, 2) == "--") {
      std::string_view epilogue = body.substr(pos + 2);
      if (!epilogue.empty() && epilogue != "\r\n") return std::unexpected("données après la frontière finale");
      return parts;
    }
    // Any other delimiter line must end with CRLF before the part's headers start.
    if (body.substr(pos, 2) != "\r\n") return std::unexpected("frontière mal terminée");
    pos += 2;
    // The headers end at the first blank line. An empty header block leaves `part` unset and fails
    // below.
    auto headers_end = body.find("\r\n\r\n", pos);
    if (headers_end == std::string_view::npos) return std::unexpected("en-têtes de part non terminés");
    std::string_view headers = body.substr(pos, headers_end - pos);
    std::optional<Part> part;
    while (!headers.empty()) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      auto colon = line.find(':');
      // A second Content-Disposition also fails here, because `part` is already set by the first
      // one.
      if (colon == std::string_view::npos || !iequals(line.substr(0, colon), "content-disposition") || part)
        return std::unexpected("seul l'en-tête Content-Disposition est accepté dans une part");
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      auto parsed = parse_disposition(value);
      if (!parsed) return std::unexpected(parsed.error());
      part = std::move(*parsed);
    }
    if (!part) return std::unexpected("part sans Content-Disposition");
    pos = headers_end + 4;
    // The data runs up to the next CRLF plus delimiter. With boundary "b", the data "hi" is framed
    // as "hi\r\n--b".
    auto end = body.find(next, pos);
    if (end == std::string_view::npos) return std::unexpected("part non terminée par la frontière");
    part->data = body.substr(pos, end - pos);
    parts.push_back(std::move(*part));
    // pos lands just after the boundary text, where the loop tests for "--" or CRLF.
    pos = end + next.size();
  }
}

}  // namespace

// The prefix is matched case-insensitively but needs exactly one space and boundary as the first
// parameter. Everything after "=" up to the end is taken as the boundary.
std::optional<std::string> multipart_boundary(std::string_view type) {
  const std::string_view head = "multipart/form-data; boundary=";
  if (lower_ascii(type.substr(0, head.size())) != head) return std::nullopt;
  std::string_view b = type.substr(head.size());
  // One pair of surrounding quotes is stripped, so `"abc"` yields abc.
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  // The boundary must have 1 to 70 characters, each printable ASCII from space to '~' except '"'.
  if (b.empty() || b.size() > 70) return std::nullopt;
  for (char c : b)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
  return std::string(b);
}

// Fields are consumed by the index i in a fixed order: "file" at 0, "content_hash" at 1, then an
// optional file_id, create_only, folder and expected_updated_at. A part left over after that means
// an unknown name or a wrong order.
std::expected<UploadForm, std::string> parse_upload_form(std::string_view body, std::string_view boundary) {
  auto parts = split_parts(body, boundary);
  if (!parts) return std::unexpected(parts.error());
  UploadForm form;
  std::size_t i = 0;
  auto& p = *parts;
  if (p.empty() || p[0].name != "file" || !p[0].filename) return std::unexpected("la première part doit être \"file\" avec un filename");
  form.filename = *p[0].filename;
  form.content = std::string(p[0].data);
  if (p.size() < 2 || p[1].name != "content_hash") return std::unexpected("la deuxième part doit être \"content_hash\"");
  i = 1;
  auto text_field = [&](const char* name) -> std::optional<std::string> {
    if (i < p.size() && p[i].name == name) return std::string(p[i++].data);
    return std::nullopt;
  };
  // p[1] was checked to be "content_hash", so this lookup always yields a value and moves i to 2.
  form.content_hash = *text_field("content_hash");
  form.file_id = text_field("file_id");
  // create_only is looked for only when there is no file_id, so a create_only sent after file_id
  // stays unconsumed and fails the leftover check.
  auto create_only = form.file_id ? std::nullopt : text_field("create_only");
  form.folder = text_field("folder");
  form.expected_updated_at = text_field("expected_updated_at");
  if (i != p.size()) return std::unexpected("part inattendue ou hors d'ordre : \"" + p[i].name + "\"");
  for (std::size_t k = 1; k < p.size(); ++k)
    if (p[k].filename) return std::unexpected("le champ \"" + p[k].name + "\" ne doit pas avoir de filename");
  if (create_only && *create_only != "true") return std::unexpected("create_only vaut \"true\"");
  form.create_only = create_only.has_value();
  // create_only must be present exactly when file_id and expected_updated_at are both absent. With
  // create_only alone, true == false, so the form passes. With file_id and no create_only, false
  // == true, so it passes. With create_only plus expected_updated_at, true == true, so it fails.
  // With none of the three, false == false, so it fails.
  if (form.create_only == (form.file_id || form.expected_updated_at))
    return std::unexpected("create_only doit être envoyé exactement quand file_id et expected_updated_at manquent");
  if (!is_hex64(form.content_hash)) return std::unexpected("content_hash doit être un SHA-256 hexadécimal");
  // Optional text fields that are present must be non-empty and pass is_utf8; absent ones pass.
  for (auto* v : {&form.file_id, &form.folder, &form.expected_updated_at})
    if (*v && (v->value().empty() || !is_utf8(**v))) return std::unexpected("champ texte vide ou non UTF-8");
  // The filename is checked after decoding its escapes; the file content is never checked.
  if (!is_utf8(form.filename)) return std::unexpected("filename non UTF-8");
  return form;
}

}  // namespace vorlix::drive_service
