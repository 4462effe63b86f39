// embed-assets DIST OUTPUT.cpp
//
// Turns the page's build output into the program's asset table: the four
// files (logo, module script, entry page, style sheet, in that order) stored
// brotli-compressed, an exact-match index sorted by path, and the policy hash
// of the script ("'sha256-<base64>'"). Fails, writing nothing, when DIST does
// not hold exactly "index.html" and one script, one style sheet and one PNG
// under "assets/".
#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vorlix/encoding.h"
#include "vorlix/hash.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/index.html", "/assets/…"
  std::string bytes;
  int rank = 0;      // the table's order: logo, script, page, style sheet
};

constexpr std::string_view kKinds[] = {".png", ".js", ".html", ".css"};

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Paths become C++ string literals as they are: keep to characters that need
// no escaping there and no encoding in a URL.
bool plain_path(std::string_view path) {
  return std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '-' || c == '_' || c == '@';
  });
}

std::expected<std::vector<File>, std::string> collect(const fs::path& dist) {
  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory()) continue;
    const std::string path = "/" + fs::relative(it->path(), dist).generic_string();
    if (!it->is_regular_file() || !plain_path(path)) return std::unexpected("unexpected file " + path);
    const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                   [&](std::string_view ext) { return path.ends_with(ext); });
    if (kind == std::end(kKinds)) return std::unexpected("unexpected file " + path);
    const bool page = *kind == ".html";
    if (page != (path == "/index.html") || (!page && !path.starts_with("/assets/")))
      return std::unexpected("unexpected file " + path);
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back({path, std::move(*bytes), int(kind - std::begin(kKinds))});
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dist.string(), ec.message()));
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.rank < b.rank; });
  for (int rank = 0; rank < 4; ++rank) {
    if (std::count_if(files.begin(), files.end(), [&](const File& f) { return f.rank == rank; }) != 1)
      return std::unexpected(fmt::format("{} must hold exactly one {} file", dist.string(), kKinds[rank]));
  }
  return files;
}

std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

std::string byte_array(std::string_view name, std::string_view bytes) {
  std::string out = fmt::format("constexpr unsigned char {}[] = {{", name);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += (i % 24 == 0) ? "\n    " : " ";
    out += fmt::format("{},", static_cast<unsigned char>(bytes[i]));
  }
  return out + "\n};\n";
}

std::expected<std::string, std::string> generate(const std::vector<File>& files) {
  std::string arrays, entries, index;
  std::vector<std::pair<std::string, std::size_t>> sorted;
  std::string script_hash;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& file = files[i];
    const std::string compressed = compress(file.bytes);
    if (compressed.empty()) return std::unexpected("cannot compress " + file.path);
    arrays += byte_array(fmt::format("kEntry{}", i), compressed);
    entries += fmt::format("    {{\"{}\", kEntry{}, {}}},\n", file.path, i, file.bytes.size());
    sorted.emplace_back(file.path, i);
    if (file.path.ends_with(".js")) script_hash = "'sha256-" + vorlix::base64_encode(vorlix::sha256_digest(file.bytes)) + "'";
  }
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [path, i] : sorted) index += fmt::format("    {{\"{}\", {}}},\n", path, i);
  return fmt::format(R"(// Generated by tools/embed-assets from the page's build output. Do not edit.
#include "shell/assets.h"

namespace vorlix::shell {{
namespace {{

{}
constexpr AssetEntry kEntries[] = {{
{}}};

constexpr AssetIndexSlot kIndex[] = {{
{}}};

constexpr std::string_view kGlobalHashes[] = {{"{}"}};

constexpr PageHashes kPageHashes[] = {{{{"/index.html", {{}}}}}};

constexpr AssetTable kTable{{kEntries, kIndex, kGlobalHashes, kPageHashes}};

}}  // namespace

const AssetTable& page_assets() {{ return kTable; }}

}}  // namespace vorlix::shell
)",
                     arrays, entries, index, script_hash);
}

// Written under a temporary name and renamed, so a failed run never leaves a
// half-written table for the next build to compile.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out.flush()) return std::unexpected("cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot rename {}: {}", temporary.string(), ec.message()));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: embed-assets DIST OUTPUT.cpp\n", stderr);
    return 2;
  }
  auto files = collect(argv[1]);
  auto text = files ? generate(*files) : std::unexpected(files.error());
  auto written = text ? write_file(argv[2], *text) : std::unexpected(text.error());
  if (!written) {
    std::fprintf(stderr, "embed-assets: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
