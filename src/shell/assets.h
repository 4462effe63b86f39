// The page's files built into the program, and how a request for one of them
// is answered.
//
// An AssetTable only points at static data: the generated table of the page
// (page_assets(), defined by the build's vorlix_page_assets library) or a
// test's own arrays, which must outlive it. Reading it is thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlix::shell {

struct AssetEntry {
  std::string_view path;                       // with its leading "/"
  std::span<const unsigned char> compressed;  // one brotli stream
  std::size_t size = 0;                        // decoded length
};

// One slot of the exact-match index: a path and its position in the entries.
struct AssetIndexSlot {
  std::string_view path;
  std::size_t entry = 0;
};

// The script hashes one page adds to the global ones.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

class AssetTable {
 public:
  // `index` is sorted by path and names every entry once.
  constexpr AssetTable(std::span<const AssetEntry> entries, std::span<const AssetIndexSlot> index,
                       std::span<const std::string_view> global_hashes, std::span<const PageHashes> page_hashes)
      : entries_(entries), index_(index), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // The decoded bytes of the entry whose path is exactly `key`; none when no
  // entry has that path (or, for a damaged table, when it does not decode).
  std::optional<std::string> get(std::string_view key) const;
  // Every (path, decoded bytes) pair, in table order.
  std::vector<std::pair<std::string, std::string>> list() const;
  // The global policy hashes followed by those of `page` (none for a path
  // without a list of its own).
  std::vector<std::string> policy_hashes(std::string_view page) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const AssetIndexSlot> index_;
  std::span<const std::string_view> global_hashes_;
  std::span<const PageHashes> page_hashes_;
};

// The page built into the program.
const AssetTable& page_assets();

// The answer to one request under the program's own scheme (or the loopback
// page server): the entry served, its bytes and content type, and for an HTML
// entry the Content-Security-Policy header value.
struct PageResponse {
  std::string key;
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;
};

// Answers the request path `path` (as it appears in the URL: percent-encoded,
// with its leading "/"). One trailing "/" is dropped, the path decoded and its
// leading "/" dropped; then the path itself, the path + ".html", the path +
// "/index.html" and finally "index.html" are tried in turn. `csp_directives`
// are the page's configured directives joined by "; "; an HTML answer carries
// them plus "script-src 'self'" and the table's script hashes. None only when
// the table cannot give its entry page.
std::optional<PageResponse> answer_page_request(const AssetTable& assets, std::string_view path,
                                                std::string_view csp_directives);

// The content type of an entry, from its extension ("text/html",
// "text/javascript", "text/css", "image/png"; else "application/octet-stream").
std::string_view content_type_for(std::string_view key);

}  // namespace vorlix::shell
