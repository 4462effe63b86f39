// The upload step: sends one local file to the service and records the
// service's answer as the file's entries row.
//
// A file modified less than `upload_settle_delay` ago is refused for this pass
// (it may still be being written); the scan's hash is reused while size and
// time still match; a change of the file during the upload is noted and the
// next pass sends it again (without a retry record or an error row when
// nothing could be sent); a cancellation abandons the transfer and keeps a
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

// How an upload that did not fail ended.
enum class UploadOutcome {
  Recorded,   // sent, and recorded as the file's entries row
  Replanned,  // the file changed while it was being sent: nothing went, the next pass sends it
};

// Uploads `rel_path`: as new content of `remote_id` expected at `expected_updated_at`,
// or as a new file when both are absent. The step's clock judges whether the file settled.
[[nodiscard]] std::expected<UploadOutcome, api::UploadFailure> upload_item(
    ApplyStep& step, const std::optional<std::string>& remote_id,
    const std::optional<std::string>& expected_updated_at, const std::string& rel_path);

// One UploadNew or UploadEdit of the upload bucket, once its progress step is
// taken: the retry test, the upload and the reporting by outcome. Stops the
// step only when the retry record cannot be read or written.
[[nodiscard]] std::expected<void, std::string> run_upload(ApplyStep& step, const PlanAction& action,
                                                          const store::TransferRetry& retry);

// Removes the chunked sessions no upload will resume: the file is gone, or its
// present state is already recorded (the commit went through, or the service
// had the same content). A session that cannot be judged stays.
void drop_spent_upload_sessions(SyncEngine& engine);

}  // namespace vorlix::sync
