// The upload step: sends one local file to the service and records the
// service's answer as the file's entries row.
//
// A file modified less than `upload_settle_delay` ago is refused for this pass
// (it may still be being written); the scan's hash is reused while size and
// time still match; a change of the file during the upload is noted and the
// next pass sends it again; a cancellation abandons the transfer and keeps a
// chunked session for a resume. Runs on the pass's thread.
// Errors: upload_item answers an api::UploadFailure (the service's refusal,
// or a local text such as kNotSettledText or kUploadAbandonedText); run_upload
// returns only a retry record's text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorlix/api/upload.h"
#include "vorlix/store/retry.h"
#include "vorlix/sync/apply_step.h"

namespace vorlix::sync {

struct SyncEngine;

inline constexpr std::string_view kNotSettledText =
    "fichier encore en cours d’écriture — nouvelle tentative après stabilisation";
inline constexpr std::string_view kUploadAbandonedText = "upload interrompu ; session conservée pour reprise";

// Uploads `rel_path`: as new content of `remote_id` expected at `expected_updated_at`,
// or as a new file when both are absent. The step's clock judges whether the file settled.
[[nodiscard]] std::expected<void, api::UploadFailure> upload_item(ApplyStep& step,
                                                                  const std::optional<std::string>& remote_id,
                                                                  const std::optional<std::string>& expected_updated_at,
                                                                  const std::string& rel_path);

// One UploadNew or UploadEdit of the upload bucket, once its progress step is
// taken: the retry test, the upload and the reporting by outcome. Stops the
// step only when the retry record cannot be read or written.
[[nodiscard]] std::expected<void, std::string> run_upload(ApplyStep& step, const PlanAction& action,
                                                          const store::TransferRetry& retry);

}  // namespace vorlix::sync
