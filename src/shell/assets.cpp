/*
 * Serves the page's embedded files. Each entry is a brotli stream, found by binary search in a
 * sorted path index and decoded on every request. answer_page_request turns a URL path into
 * candidate keys and tries them in order. For an HTML answer it builds the Content-Security-Policy
 * from the configured directives and the table's script hashes.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace vorlix::shell {
namespace {

std::optional<std::string> decode(const AssetEntry& entry) {
  // The buffer is sized to the recorded decoded length, which bounds the output; a stream that
  // decodes to a different length fails.
  std::string out(entry.size, '\0');
  std::size_t size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      entry.compressed.size(), entry.compressed.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.size) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%": "a%20b" becomes "a b", while a trailing "%2" or a "%zz"
    // is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string policy_header(const AssetTable& assets, std::string_view key, std::string_view directives) {
  std::string header(directives);
  // With empty directives no separator is added, so the header starts with "script-src 'self'".
  if (!header.empty()) header += "; ";
  header += "script-src 'self'";
  for (const std::string& hash : assets.policy_hashes(key)) header += " " + hash;
  return header;
}

}  // namespace

std::optional<std::string> AssetTable::get(std::string_view key) const {
  // The search relies on index_ being sorted by path: lower_bound finds the first path not less
  // than key, and that path must also equal key.
  const auto slot = std::lower_bound(index_.begin(), index_.end(), key,
                                     [](const AssetIndexSlot& s, std::string_view k) { return s.path < k; });
  if (slot == index_.end() || slot->path != key) return std::nullopt;
  return decode(entries_[slot->entry]);
}

std::vector<std::pair<std::string, std::string>> AssetTable::list() const {
  std::vector<std::pair<std::string, std::string>> out;
  // An entry that fails to decode is listed with empty bytes.
  for (const AssetEntry& entry : entries_) out.emplace_back(entry.path, decode(entry).value_or(""));
  return out;
}

std::vector<std::string> AssetTable::policy_hashes(std::string_view page) const {
  std::vector<std::string> out(global_hashes_.begin(), global_hashes_.end());
  for (const PageHashes& own : page_hashes_) {
    // Every list whose page matches is appended, in table order, after all the global hashes.
    if (own.page == page) out.insert(out.end(), own.hashes.begin(), own.hashes.end());
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"}, {".png", "image/png"}};
  for (const auto& [extension, type] : kTypes) {
    // The first matching suffix wins and the test is case-sensitive, so "A.HTML" gets
    // "application/octet-stream".
    if (ends_with(key, extension)) return type;
  }
  return "application/octet-stream";
}

std::optional<PageResponse> answer_page_request(const AssetTable& assets, std::string_view path,
                                                std::string_view csp_directives) {
  if (ends_with(path, "/")) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  const std::string folder_page = decoded.empty() ? "/index.html" : "/" + decoded + "/index.html";
  // For "/settings/" the key becomes "settings", tried as "/settings", "/settings.html",
  // "/settings/index.html" and then "/index.html". For "/" the folder page is "/index.html"
  // itself.
  const std::string candidates[] = {"/" + decoded, "/" + decoded + ".html", folder_page, "/index.html"};
  for (const std::string& key : candidates) {
    std::optional<std::string> body = assets.get(key);
    if (!body) continue;
    PageResponse response{key, std::move(*body), std::string(content_type_for(key)), std::nullopt};
    if (ends_with(key, ".html")) response.content_security_policy = policy_header(assets, key, csp_directives);
    return response;
  }
  return std::nullopt;
}

}  // namespace vorlix::shell
