// The multipart/form-data body of a simple upload (RFC 7578), read strictly:
// the parts are "file" (with a file name and no other header), then the text
// fields "content_hash", "file_id" or "create_only", "folder",
// "expected_updated_at", in this order, each optional one at most once. The
// file name comes with '"', CR and LF written as %22, %0D and %0A; those three
// escapes are decoded, every other byte is taken as it is.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::drive_service {

struct UploadForm {
  std::string filename;
  std::string content;
  std::string content_hash;
  std::optional<std::string> file_id;
  std::optional<std::string> folder;
  std::optional<std::string> expected_updated_at;
  bool create_only = false;
};

// The boundary of a "multipart/form-data; boundary=..." media type.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Fails with a French text naming the first fault.
std::expected<UploadForm, std::string> parse_upload_form(std::string_view body, std::string_view boundary);

}  // namespace vorlix::drive_service
