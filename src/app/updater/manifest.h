// The update manifest the update service publishes:
//   {"version": "…", "notes": "…"?, "platforms": {"linux-<machine>": {"url": "…", "signature": "…"}}}
// read with the strict JSON reader; unknown members are ignored. Pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorlix::app {

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::string url;                       // the package for this machine
  std::optional<std::string> signature;  // base64 of its minisign signature file; checked at download
};

// The manifest's entry for `platform` ("linux-x86_64"). Fails with
// "manifeste de mise à jour invalide: <reader text>" or, when the manifest
// has no entry for it, "aucune mise à jour pour la plateforme <platform>".
[[nodiscard]] std::expected<UpdateManifest, std::string> parse_manifest(std::string_view body,
                                                                        std::string_view platform);

// "linux-" followed by the machine name the kernel reports (uname).
std::string current_platform();

}  // namespace vorlix::app
