// One planned step of a pass. The variant index is the action's tag (0 to 12);
// field order is declaration order, which the debug text follows.
// Errors: none.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace vorlix::sync {

struct MkdirLocal {
  std::string remote_id;
  std::string rel_path;
  bool operator==(const MkdirLocal&) const = default;
};
struct MkdirRemote {
  std::string rel_path;
  bool operator==(const MkdirRemote&) const = default;
};
struct DownloadNew {
  std::string remote_id;
  std::string rel_path;
  std::optional<std::string> hash;
  bool operator==(const DownloadNew&) const = default;
};
struct DownloadEdit {
  std::string remote_id;
  std::string rel_path;
  std::optional<std::string> hash;
  bool operator==(const DownloadEdit&) const = default;
};
struct UploadNew {
  std::string rel_path;
  bool operator==(const UploadNew&) const = default;
};
struct UploadEdit {
  std::string remote_id;
  std::string rel_path;
  std::string expected_updated_at;
  bool operator==(const UploadEdit&) const = default;
};
struct MoveLocal {
  std::string remote_id;
  std::string from_rel;
  std::string to_rel;
  bool operator==(const MoveLocal&) const = default;
};
struct MoveRemote {
  std::string remote_id;
  std::string from_rel;
  std::string to_rel;
  bool operator==(const MoveRemote&) const = default;
};
struct DeleteLocal {
  std::string remote_id;
  std::string rel_path;
  bool operator==(const DeleteLocal&) const = default;
};
struct TrashRemote {
  std::string remote_id;
  std::string rel_path;
  bool operator==(const TrashRemote&) const = default;
};
struct Conflict {
  std::string remote_id;
  std::string rel_path;
  std::optional<std::string> remote_hash;
  bool operator==(const Conflict&) const = default;
};
struct AdoptConverged {
  std::string remote_id;
  std::string rel_path;
  bool operator==(const AdoptConverged&) const = default;
};
struct ForgetEntry {
  std::string remote_id;
  bool operator==(const ForgetEntry&) const = default;
};

using PlanAction = std::variant<MkdirLocal, MkdirRemote, DownloadNew, DownloadEdit, UploadNew, UploadEdit, MoveLocal,
                                MoveRemote, DeleteLocal, TrashRemote, Conflict, AdoptConverged, ForgetEntry>;

// The fixed one-line debug text, e.g. `DownloadNew { remote_id: "r1", rel_path: "a.txt", hash: None }`.
// Transfer-retry fingerprints embed it, so its form never changes.
std::string plan_action_debug(const PlanAction& action);

}  // namespace vorlix::sync
