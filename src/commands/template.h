#pragma once

// Commands of the template family. `template` is a C++ keyword, so the namespace is
// spelled `template_`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "db/templates.h"

namespace parlowen::commands::template_ {

// A summary template as the windows see it.
using SummaryTemplate = db::templates::SummaryTemplate;

nlohmann::ordered_json to_json(const SummaryTemplate& t);

// The slug of a new template: the name lower-cased by the Unicode root rules, each space
// (U+0020) replaced with an underscore; nothing else changes.
std::string slug_of(std::string_view name);

CommandResult<std::vector<SummaryTemplate>> get_templates(AppHandle& app);
CommandResult<SummaryTemplate> create_template(AppHandle& app, const std::string& name,
                                               const std::optional<std::string>& description,
                                               const std::string& system_prompt);
CommandResult<Null> update_template(AppHandle& app, std::int64_t id, const std::string& name,
                                    const std::optional<std::string>& description, const std::string& system_prompt);
CommandResult<Null> delete_template(AppHandle& app, std::int64_t id);
// Writes the built-in templates again; user templates stay as they are.
CommandResult<Null> reset_default_templates(AppHandle& app);

}  // namespace parlowen::commands::template_
