/*
 * Builds the router's rows. The core table maps each page command name to its body, and every one
 * of its rows runs as a task with state. The update table wraps the three callables the updater
 * supplies into the common CommandBody signature. The small adapters here turn bodies that return
 * nothing or a typed value into the JSON text, or the failure text, that the dispatcher answers.
 */
#include "app/commands/command_table.h"

#include <utility>

#include "app/commands/diagnostics.h"
#include "app/commands/login.h"
#include "app/commands/logout.h"
#include "app/commands/safety_commands.h"
#include "app/commands/space_commands.h"
#include "app/commands/status_commands.h"
#include "vorlix/json.h"

namespace vorlix::app {

namespace {

// A body answering null on success.
CommandResult null_or_failure(const std::expected<void, std::string>& done) {
  // The failure text passes through unchanged; success carries no value, so the page receives JSON
  // null.
  if (!done) return std::unexpected(done.error());
  return std::string(kJsonNull);
}

// The login row is declared with needs_state, so state is dereferenced here. The typed result
// becomes the {"email","name"} JSON text, and a failure text is returned as is.
CommandResult login_command(CommandContext& c) {
  auto result = login(c.app, *c.state, c.desktop);
  if (!result) return std::unexpected(result.error());
  return serialize_login_result(*result);
}

// logout's optional text is answered through write_optional_string, the same writer that login
// uses for its optional fields.
CommandResult logout_command(CommandContext& c) { return json::write_optional_string(logout(c.app, *c.state)); }

}  // namespace

// A body reads only the argument keys its row lists. For example, set_selective_sync receives slug
// and then excluded, and rows with no keys get default CommandArgs.
std::vector<CommandRow> app_command_rows() {
  return {
      {"get_app_status", Runs::Task, true, {}, get_app_status},
      {"get_sync_status", Runs::Task, true, {}, get_sync_status},
      {"get_paused", Runs::Task, true, {}, get_paused},
      {"set_paused", Runs::Task, true, {ArgKey::Paused}, set_paused},
      {"sync_now", Runs::Task, true, {}, sync_now},
      {"open_logs_folder", Runs::Task, true, {}, open_logs_folder},
      {"get_autostart", Runs::Task, true, {}, get_autostart},
      {"set_autostart", Runs::Task, true, {ArgKey::Enabled}, set_autostart},
      {"recent_activity", Runs::Task, true, {}, recent_activity},
      {"get_quota", Runs::Task, true, {}, get_quota},
      {"login", Runs::Task, true, {}, login_command},
      {"logout", Runs::Task, true, {}, logout_command},
      {"list_sync_contexts", Runs::Task, true, {}, list_sync_contexts},
      {"save_sync_contexts", Runs::Task, true, {ArgKey::Contexts}, save_sync_contexts},
      {"choose_context_folder", Runs::Task, true, {ArgKey::Slug}, choose_context_folder},
      {"resync_context", Runs::Task, true, {ArgKey::Slug}, resync_context},
      {"confirm_deletions", Runs::Task, true, {ArgKey::Slug}, confirm_deletions},
      {"set_selective_sync", Runs::Task, true, {ArgKey::Slug, ArgKey::Excluded}, set_selective_sync},
      {"list_root_folders", Runs::Task, true, {ArgKey::Slug}, list_root_folders},
      {"open_context_folder", Runs::Task, true, {ArgKey::Slug}, open_context_folder},
      {"open_legacy_folder", Runs::Task, true, {ArgKey::Slug}, open_legacy_folder},
      {"open_recovery_folder", Runs::Task, true, {ArgKey::Slug}, open_recovery_folder},
      {"complete_onboarding", Runs::Task, true, {}, complete_onboarding},
      {"export_diagnostics", Runs::Task, true, {}, export_diagnostics},
  };
}

// get_update_status is inline and needs no state, so it is answered on the main thread before
// dispatch returns. check_update also runs without state. install_update needs state and the
// version key. Each lambda moves its callable out of bodies, so the rows own them.
std::vector<CommandRow> update_command_rows(UpdateCommands bodies) {
  return {
      {"get_update_status", Runs::Inline, false, {},
       [body = std::move(bodies.get_update_status)](CommandContext&) { return body(); }},
      {"check_update", Runs::Task, false, {},
       [body = std::move(bodies.check_update)](CommandContext& c) { return null_or_failure(body(c.app)); }},
      {"install_update", Runs::Task, true, {ArgKey::Version},
       [body = std::move(bodies.install_update)](CommandContext& c) {
         // c.args.version was filled from the "version" key by the wrapper before this body runs.
         return null_or_failure(body(c.app, c.args.version));
       }},
  };
}

}  // namespace vorlix::app
