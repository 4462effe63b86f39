#include "vorlix/sync/conflict_copy.h"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "rel_path.h"
#include "vorlix/store/entries.h"
#include "vorlix/sync/engine.h"

namespace vorlix::sync {
namespace {

constexpr std::size_t kMaxNameBytes = 150;
constexpr std::size_t kMaxLabelChars = 32;
constexpr std::size_t kMaxLabelBytes = 40;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the character starting at s[i] (a lone byte counts as one).
std::size_t char_length(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && is_continuation(static_cast<unsigned char>(s[i + n]))) ++n;
  return n;
}

// Code point of a well-formed sequence; only used to recognise the removed
// characters, all of which are one or two bytes long.
std::uint32_t code_point(std::string_view ch) {
  const auto b0 = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 2 && (b0 & 0xE0) == 0xC0) {
    return ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3Fu);
  }
  return ch.size() == 1 ? b0 : 0x110000;  // longer sequences are never removed
}

bool removed_from_label(std::uint32_t cp) {
  return cp == ':' || cp == '\\' || cp == '/' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Whether the item of `row` lies at its path, of its kind.
bool lies_at(const store::Mirror& mirror, const store::Entry& row) {
  auto meta = mirror.symlink_metadata(row.rel_path);
  return meta && meta->is_dir() == (row.item_type == "folder");
}

// After the folder at `from` went aside to `to`: the rows under it that go
// along name their items there, once that name is on disk.
std::expected<void, std::string> rows_follow_copy(const SyncEngine& engine, const store::Mirror& mirror,
                                                  const std::string& from, const std::string& to) {
  auto rows = store::entries_under(*engine.store, from);
  if (!rows) return std::unexpected(rows.error().text());
  std::erase_if(*rows, [&](store::Entry& e) {
    e.rel_path = to + e.rel_path.substr(from.size());
    return e.status != "ignored" && !lies_at(mirror, e);
  });
  if (rows->empty()) return {};
  if (auto flushed = mirror.sync_dir(parent_path(to)); !flushed) {
    return std::unexpected(fmt::format("copie de conflit: {}", flushed.error().text()));
  }
  for (const store::Entry& e : *rows) {
    if (auto moved = store::upsert_entry(*engine.store, e); !moved) return std::unexpected(moved.error().text());
  }
  return {};
}

}  // namespace

std::string conflict_device_label(std::string_view device_name) {
  std::string label;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < device_name.size() && chars < kMaxLabelChars;) {
    const std::size_t n = char_length(device_name, i);
    const std::string_view ch = device_name.substr(i, n);
    i += n;
    if (removed_from_label(code_point(ch))) continue;
    label += ch;
    ++chars;
  }
  return std::string(cut_at_char_boundary(label, kMaxLabelBytes));
}

std::string conflict_stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %Hh%M", &local);
  return std::string(buf, n);
}

std::string conflict_copy_path_with(std::string_view rel_path, std::string_view device_name,
                                    std::string_view stamp, std::string_view tag) {
  const std::string_view name = cut_at_char_boundary(last_name(rel_path), kMaxNameBytes);
  const std::string label = conflict_device_label(device_name);

  // A leading dot starts a hidden name, not an extension.
  const std::size_t dot = name.rfind('.');
  std::string copy;
  if (dot == std::string_view::npos || dot == 0) {
    copy = fmt::format("{} (conflit de {} {} {})", name, label, stamp, tag);
  } else {
    copy = fmt::format("{} (conflit de {} {} {}).{}", name.substr(0, dot), label, stamp, tag, name.substr(dot + 1));
  }
  return is_top_level(rel_path) ? copy : fmt::format("{}/{}", parent_path(rel_path), copy);
}

std::expected<std::string, std::string> move_to_conflict_copy(const SyncEngine& engine, const store::Mirror& mirror,
                                                              const std::string& path) {
  std::string copy = conflict_copy_path(engine, path);
  if (auto renamed = mirror.rename_noreplace(path, copy); !renamed) {
    return std::unexpected(fmt::format("copie de conflit: {}", renamed.error().text()));
  }
  if (auto carried = rows_follow_copy(engine, mirror, path, copy); !carried) return std::unexpected(carried.error());
  return copy;
}

std::string conflict_copy_path(const SyncEngine& engine, std::string_view rel_path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return conflict_copy_path_with(rel_path, engine.device_name, conflict_stamp(now), new_uuid_hex());
}

}  // namespace vorlix::sync
