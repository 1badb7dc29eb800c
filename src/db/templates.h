#pragma once

// The `summary_templates` table: the four built-in templates, the user's own, and the prompt a
// summary reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace parlowen::db::templates {

struct BuiltIn {
  const char* name;
  const char* slug;
  const char* description;
  const char* system_prompt;
  std::int64_t sort_order;
};

// The four built-in summary templates, in sort order.
extern const BuiltIn kBuiltIns[4];

// Writes the built-in templates, restoring their texts; user templates are not touched.
Result<void> seed_defaults(Connection& conn);

// A row of `summary_templates` without its timestamps.
struct SummaryTemplate {
  std::int64_t id = 0;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  std::string system_prompt;
  bool is_default = false;
  std::int32_t sort_order = 0;

  bool operator==(const SummaryTemplate&) const = default;
};

// Every template, by sort order, then id.
Result<std::vector<SummaryTemplate>> get_all(Connection& conn);
// A template as it is shown to other programs: without its prompt.
struct PublicTemplate {
  std::int64_t id = 0;
  std::string name;
  std::string slug;
  std::optional<std::string> description;
  bool is_default = false;
  std::int32_t sort_order = 0;
};
// Every readable template by sort order, then id. A row with a column of another kind (a
// `sort_order` outside 32 bits among them) is left out; a failure after the first step
// ends the list with the rows read so far.
Result<std::vector<PublicTemplate>> list_public(Connection& conn);
// The largest sort order, or 0 for an empty table.
Result<std::int32_t> max_sort_order(Connection& conn);
// Inserts a user template (`is_default` 0); answers its id.
Result<std::int64_t> insert(Connection& conn, std::string_view name, std::string_view slug,
                            const std::optional<std::string>& description, std::string_view system_prompt,
                            std::int32_t sort_order);
// Sets the texts and stamps `updated_at`; an unknown id changes nothing.
Result<void> update(Connection& conn, std::int64_t id, std::string_view name,
                    const std::optional<std::string>& description, std::string_view system_prompt);
// Deletes a user template; answers the number of rows deleted (0 for a built-in or an unknown id).
Result<std::int64_t> remove_user_template(Connection& conn, std::int64_t id);

// What a summary needs of its template.
struct Prompt {
  std::string name;
  std::string system_prompt;
};
// The template's name and prompt; no row is the "Query returned no rows" error.
Result<Prompt> get_prompt(Connection& conn, std::int64_t id);
// The id of the template with exactly this slug; no row is the "Query returned no rows" error.
Result<std::int64_t> id_by_slug(Connection& conn, std::string_view slug);

}  // namespace parlowen::db::templates
