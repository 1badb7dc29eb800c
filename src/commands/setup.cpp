/*
 * Reports how far setup has come, records its completion and passes permission requests on. The
 * status joins one stored switch and two model checks with the current permissions, so a window
 * can ask again after each step and see what is still open.
 */
#include "commands/setup.h"

#include "db/models.h"
#include "db/settings.h"
#include "record.h"
#include "state.h"

namespace parlowen::commands::setup {

nlohmann::ordered_json to_json(const SetupStatus& s) {
  using record::field;
  return record::write(s, field("setup_completed", &SetupStatus::setup_completed),
                       field("has_transcription_model", &SetupStatus::has_transcription_model),
                       field("has_summarization_model", &SetupStatus::has_summarization_model),
                       field("permissions", &SetupStatus::permissions));
}

CommandResult<SetupStatus> get_setup_status(AppHandle& app) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<SetupStatus> {
    // A failed read is reported and not taken for "not completed", so a database error cannot pass
    // for an unfinished setup.
    auto completed = db::settings::read_switch(conn, db::settings::kSetupCompleted);
    if (!completed) return reject(completed.error());
    auto transcription = db::models::has_ready_model(conn, "transcription");
    if (!transcription) return reject(transcription.error());
    auto summarization = db::models::has_ready_model(conn, "summarization");
    if (!summarization) return reject(summarization.error());
    // Filled by position: the order must match the fields of SetupStatus, and the compiler would
    // not notice two swapped booleans.
    return SetupStatus{*completed, *transcription, *summarization, permissions::check_permissions()};
  });
}

CommandResult<Null> complete_setup(AppHandle& app) {
  auto stored = with_db(app, [](db::Connection& conn) -> CommandResult<Null> {
    if (auto r = db::settings::set(conn, db::settings::kSetupCompleted.key, "true"); !r) return reject(r.error());
    return Null{};
  });
  // The main window is shown only once the completion is stored; without a main window the command
  // still succeeds.
  if (!stored) return stored;
  if (app.has_window("main")) {
    (void)app.show_window("main");
    (void)app.focus_window("main");
  }
  return Null{};
}

CommandResult<permissions::PermissionStatus> check_permissions() { return permissions::check_permissions(); }

CommandResult<bool> request_permission(const std::string& permission_type) {
  auto r = permissions::request_permission(permission_type);
  if (!r) return reject(r.error());
  return *r;
}

}  // namespace parlowen::commands::setup
