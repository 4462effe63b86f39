/*
 * Loads, writes and checks the list of spaces kept as JSON in the application store.
 * parse_contexts and read_context turn the stored text into SyncContext records, and the
 * serializers write the same four keys back. resolve_sync_root canonicalises the existing part of
 * a folder and keeps the missing tail as written; own_refusal and validate_sync_contexts build on
 * it to refuse symlinked, reserved or nested roots. load_sync_roots then splits the enabled
 * records into accepted and rejected.
 */
#include "app/accounts/spaces.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string>

#include "app/app_state.h"
#include "vorlix/errors.h"
#include "vorlix/json.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/filters.h"
#include "vorlix/unicode.h"

namespace vorlix::app {

namespace {

constexpr std::string_view kContextsKey = "sync_contexts";

// The keys are read in turn and the first missing field or wrong type returns its error text; only
// the slug is read as optional.
std::expected<SyncContext, std::string> read_context(const json::Value& value) {
  auto reader = json::ObjectReader::from(value, "struct SyncContext");
  if (!reader) return std::unexpected(reader.error());
  auto slug = reader->optional_string("slug");
  if (!slug) return std::unexpected(slug.error());
  auto name = reader->string("name");
  if (!name) return std::unexpected(name.error());
  auto enabled = reader->boolean("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto root_path = reader->string("root_path");
  if (!root_path) return std::unexpected(root_path.error());
  return SyncContext{std::move(*slug), std::move(*name), *enabled, std::move(*root_path)};
}

// One bad element fails the whole list instead of being skipped, and load_sync_contexts turns that
// failure into an empty list.
std::expected<std::vector<SyncContext>, std::string> parse_contexts(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  if (value->kind() != json::Value::Kind::Array) return std::unexpected(json::invalid_type(*value, "a sequence"));
  std::vector<SyncContext> contexts;
  for (const json::Value& element : value->as_array()) {
    auto context = read_context(element);
    if (!context) return std::unexpected(context.error());
    contexts.push_back(std::move(*context));
  }
  return contexts;
}

// The path's components, "" and "." left out ("/a/./b/" -> a, b).
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Looping while start is at most the size takes a last component with no trailing '/': "/a/b"
  // yields "", "a", "b", and the empty one is dropped; ".." is kept.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join_absolute(const std::vector<std::string>& parts) {
  // No components gives the root "/", never an empty string, so lstat and realpath always get an
  // absolute path.
  if (parts.empty()) return "/";
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path;
}

// Whether `path` equals `prefix` or lies below it, on whole components.
bool starts_with_path(std::string_view path, std::string_view prefix) {
  const auto p = components(path);
  const auto q = components(prefix);
  // Comparing whole components keeps "/a/bc" from counting as below "/a/b"; an empty prefix, from
  // "/", matches every path.
  return q.size() <= p.size() && std::equal(q.begin(), q.end(), p.begin());
}

// Not there: ENOENT, or ENOTDIR when a component on the way is a file (the
// walk up then meets that file and refuses it as "not a folder").
bool is_absent_errno(int err) { return err == ENOENT || err == ENOTDIR; }

// The refusals of one enabled record that do not depend on the other records.
std::optional<std::string> own_refusal(const std::string& root, const std::string& home, const std::string& data,
                                       std::string& resolved) {
  struct stat st {};
  // The root itself is checked with lstat before resolution, because realpath in resolve_sync_root
  // would follow the link.
  if (::lstat(root.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::string(kSymlinkRootText);
  auto canonical = resolve_sync_root(root);
  if (!canonical) return canonical.error();
  resolved = *canonical;
  // No components means the root resolved to "/". The first two tests refuse the home or data
  // folder or any folder above them; the third refuses one inside the data folder. A folder inside
  // home passes.
  if (components(resolved).empty() || starts_with_path(home, resolved) || starts_with_path(data, resolved) ||
      starts_with_path(resolved, data)) {
    return std::string(kReservedFolderText);
  }
  return std::nullopt;
}

}  // namespace

std::vector<SyncContext> load_sync_contexts(store::Store& app_store) {
  auto text = store::get_config(app_store, kContextsKey);
  // A store error and a missing key both read as no spaces here.
  if (!text || !*text) return {};
  auto contexts = parse_contexts(**text);
  return contexts ? std::move(*contexts) : std::vector<SyncContext>{};
}

std::string serialize_sync_context(const SyncContext& context) {
  return "{\"slug\":" + json::write_optional_string(context.slug) + ",\"name\":" + json::write_string(context.name) +
         ",\"enabled\":" + (context.enabled ? "true" : "false") +
         ",\"root_path\":" + json::write_string(context.root_path) + "}";
}

std::string serialize_sync_contexts(const std::vector<SyncContext>& contexts) {
  std::string text = "[";
  for (const SyncContext& context : contexts) {
    // A size above 1 means an element already follows the '[', so commas go only between elements.
    if (text.size() > 1) text += ',';
    text += serialize_sync_context(context);
  }
  return text + "]";
}

std::expected<void, std::string> store_sync_contexts(store::Store& app_store, const std::vector<SyncContext>& contexts) {
  auto stored = store::set_config(app_store, kContextsKey, serialize_sync_contexts(contexts));
  if (!stored) return std::unexpected(stored.error().text());
  return {};
}

std::expected<std::string, std::string> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    // An empty HOME is returned as is, and resolve_sync_root then refuses it as not absolute,
    // which refuses every enabled record.
    if (value != nullptr && is_valid_utf8(value)) return std::string(value);
  }
  return std::unexpected(std::string(kHomeNotFoundText));
}

std::expected<std::string, std::string> resolve_sync_root(std::string_view folder) {
  // Relative paths and ".." are refused before any filesystem call, so the walk below only ever
  // removes trailing names.
  if (folder.empty() || folder.front() != '/') return std::unexpected(std::string(kAbsoluteFolderText));
  std::vector<std::string> current = components(folder);
  for (const std::string& part : current) {
    if (part == "..") return std::unexpected(std::string(kAbsoluteFolderText));
  }
  std::deque<std::string> missing;
  // Walks up until a path exists: for "/mnt/usb/Sync" with only "/mnt" present, "Sync" then "usb"
  // go to the front of missing, giving the real path of "/mnt" followed by "/usb/Sync".
  for (;;) {
    const std::string path = join_absolute(current);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      char buffer[PATH_MAX];
      if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(os_error_text(errno));
      struct stat target {};
      // realpath has already followed any links, so stat checks the final target; a file at the
      // deepest existing level is refused.
      if (::stat(buffer, &target) != 0 || !S_ISDIR(target.st_mode)) {
        return std::unexpected(std::string(kNotADirectoryText));
      }
      std::vector<std::string> resolved = components(buffer);
      resolved.insert(resolved.end(), missing.begin(), missing.end());
      return join_absolute(resolved);
    }
    const int err = errno;
    // Other errors, such as a denied permission, stop the walk instead of counting as a missing
    // folder.
    if (!is_absent_errno(err)) {
      return std::unexpected("Impossible de vérifier ce dossier : " + os_error_text(err));
    }
    // Reached only when even "/" was reported absent.
    if (current.empty()) return std::unexpected(std::string(kVolumeMissingText));
    missing.push_front(std::move(current.back()));
    current.pop_back();
  }
}

std::vector<std::optional<std::string>> validate_sync_contexts(const AppState& state,
                                                               const std::vector<SyncContext>& contexts) {
  std::vector<std::optional<std::string>> refusals(contexts.size());
  // Fills every enabled slot with one text and returns a copy of the vector, used when the home or
  // data folder cannot be resolved.
  const auto refuse_all_enabled = [&](const std::string& text) {
    for (std::size_t i = 0; i < contexts.size(); ++i) {
      if (contexts[i].enabled) refusals[i] = text;
    }
    return refusals;
  };
  auto home = home_dir();
  if (!home) return refuse_all_enabled(home.error());
  auto home_resolved = resolve_sync_root(*home);
  if (!home_resolved) return refuse_all_enabled(home_resolved.error());
  auto data_resolved = resolve_sync_root(state.data_dir.string());
  if (!data_resolved) return refuse_all_enabled(data_resolved.error());

  std::vector<std::string> passed;  // resolved folders of the records that passed their own checks
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (!contexts[i].enabled) continue;
    std::string resolved;
    if (auto refusal = own_refusal(contexts[i].root_path, *home_resolved, *data_resolved, resolved)) {
      refusals[i] = std::move(refusal);
      continue;
    }
    for (const std::string& earlier : passed) {
      // Checked both ways: the new root inside an earlier one, or an earlier one inside it; equal
      // roots match both.
      if (starts_with_path(resolved, earlier) || starts_with_path(earlier, resolved)) {
        refusals[i] = std::string(kNestedFoldersText);
        break;
      }
    }
    // Refused for nesting or not, it still counts against later records.
    passed.push_back(std::move(resolved));
  }
  return refusals;
}

SyncRoots load_sync_roots(const AppState& state) {
  const std::vector<SyncContext> contexts = load_sync_contexts(*state.app_store);
  const auto refusals = validate_sync_contexts(state, contexts);
  SyncRoots roots;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    if (!contexts[i].enabled) continue;
    if (refusals[i]) {
      roots.rejected.emplace_back(contexts[i], *refusals[i]);
    } else {
      roots.accepted.push_back(contexts[i]);
    }
  }
  return roots;
}

bool is_missing_or_bare(const std::string& root) {
  struct stat st {};
  // stat follows links, so a dangling link gives ENOENT and counts as missing; a file or a folder
  // that cannot be opened is neither missing nor bare.
  if (stat(root.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(st.st_mode)) return false;
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return false;
  bool bare = true;
  // Stops at the first entry other than "." and "..", so a full folder is not read through.
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      bare = false;
      break;
    }
  }
  closedir(dir);
  return bare;
}

bool has_unticked_folders(store::Store& space_store) {
  auto excluded = sync::load_selective_exclusions(space_store);
  // A load failure counts as unticked folders, so the rows are kept whenever the list cannot be
  // read.
  return !excluded || !excluded->empty();
}

}  // namespace vorlix::app
