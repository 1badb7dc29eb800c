#pragma once

// The setup wizard's commands: where setup stands (models, permissions), its completion, and
// the permission checks.

#include <string>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "permissions/permissions.h"

namespace parlowen::commands::setup {

struct SetupStatus {
  bool setup_completed = false;
  bool has_transcription_model = false;
  bool has_summarization_model = false;
  permissions::PermissionStatus permissions;

  bool operator==(const SetupStatus&) const = default;
};

nlohmann::ordered_json to_json(const SetupStatus& s);

CommandResult<SetupStatus> get_setup_status(AppHandle& app);
// Stores `setup_completed` = "true", then shows and focuses `main` (failures of the
// window calls are ignored).
CommandResult<Null> complete_setup(AppHandle& app);
CommandResult<permissions::PermissionStatus> check_permissions();
CommandResult<bool> request_permission(const std::string& permission_type);

}  // namespace parlowen::commands::setup
