/*
 * Reads an update manifest body step by step: the root object, its version and optional notes, the
 * platforms map, then the entry for the requested platform with its url and optional signature.
 * Each reader failure is wrapped in the invalid-manifest text, except a missing platform entry,
 * which gets its own message. current_platform builds the platform key from the kernel's machine
 * name.
 */
#include "app/updater/manifest.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "vorlix/json.h"

namespace vorlix::app {
namespace {

std::string invalid(std::string reason) { return fmt::format("manifeste de mise à jour invalide: {}", reason); }

}  // namespace

std::expected<UpdateManifest, std::string> parse_manifest(std::string_view body, std::string_view platform) {
  const auto root = json::parse(body);
  if (!root) return std::unexpected(invalid(root.error()));
  const auto manifest = json::ObjectReader::from(*root, "struct Manifest");
  if (!manifest) return std::unexpected(invalid(manifest.error()));
  auto version = manifest->string("version");
  if (!version) return std::unexpected(invalid(version.error()));
  auto notes = manifest->optional_string("notes");
  if (!notes) return std::unexpected(invalid(notes.error()));
  const json::Value* platforms = manifest->get("platforms");
  // get gives null for an absent member, so the reader's missing() supplies the error text,
  // keeping the same wording as the other reader failures.
  if (platforms == nullptr) return std::unexpected(invalid(manifest->missing("platforms").error()));
  const auto entries = json::ObjectReader::from(*platforms, "a map of platforms");
  if (!entries) return std::unexpected(invalid(entries.error()));
  const json::Value* entry = entries->get(platform);
  // Not reported as invalid: the manifest is readable but has nothing for this machine.
  if (entry == nullptr) return std::unexpected(fmt::format("aucune mise à jour pour la plateforme {}", platform));
  const auto fields = json::ObjectReader::from(*entry, "struct Platform");
  if (!fields) return std::unexpected(invalid(fields.error()));
  auto url = fields->string("url");
  if (!url) return std::unexpected(invalid(url.error()));
  auto signature = fields->optional_string("signature");
  if (!signature) return std::unexpected(invalid(signature.error()));
  return UpdateManifest{std::move(*version), std::move(*notes), std::move(*url), std::move(*signature)};
}

std::string current_platform() {
  struct utsname name {};
  ::uname(&name);
  // For example, a machine name of aarch64 gives "linux-aarch64".
  return fmt::format("linux-{}", name.machine);
}

}  // namespace vorlix::app
