/*
 * Keeps a JSON-object memo in one config value: loading turns an absent or non-object value into
 * an empty object, and saving joins pre-rendered members inside braces or deletes the key when
 * none remain.
 */
#include "config_memo.h"

#include "vorlix/store/config.h"

namespace vorlix::sync {

std::expected<json::Object, std::string> load_memo(store::Store& store, std::string_view key) {
  auto value = store::get_config(store, key);
  if (!value) return std::unexpected(value.error().text());
  if (!*value) return json::Object{};
  auto doc = json::parse(**value);
  if (!doc || doc->kind() != json::Value::Kind::Object) return json::Object{};
  return doc->as_object();
}

std::expected<void, std::string> save_memo(store::Store& store, std::string_view key,
                                           const std::vector<std::string>& members) {
  if (members.empty()) {
    if (auto gone = store::delete_config(store, key); !gone) return std::unexpected(gone.error().text());
    return {};
  }
  std::string text = "{";
  for (const std::string& member : members) {
    // A comma goes before every member but the first; a size above 1 means something already
    // follows the opening brace.
    if (text.size() > 1) text += ',';
    text += member;
  }
  text += '}';
  if (auto saved = store::set_config(store, key, text); !saved) return std::unexpected(saved.error().text());
  return {};
}

}  // namespace vorlix::sync
