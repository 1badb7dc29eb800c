/*
 * Turns the template commands into calls on db::templates. Each command does its database work in
 * a callback given to with_db and answers either its result or a rejection built from the database
 * error. Creating a template takes the most steps: the slug is derived before the connection is
 * taken, then the sort order is read and the row inserted under one lock.
 */
#include "commands/template.h"

#include <algorithm>

#include "record.h"
#include "state.h"
#include "text.h"

namespace parlowen::commands::template_ {

nlohmann::ordered_json to_json(const SummaryTemplate& t) {
  using record::field;
  return record::write(t, field("id", &SummaryTemplate::id), field("name", &SummaryTemplate::name),
                       field("slug", &SummaryTemplate::slug), field("description", &SummaryTemplate::description),
                       field("system_prompt", &SummaryTemplate::system_prompt),
                       field("is_default", &SummaryTemplate::is_default),
                       field("sort_order", &SummaryTemplate::sort_order));
}

std::string slug_of(std::string_view name) {
  std::string slug = text::to_lower_unicode(name);
  // In UTF-8 the space byte never occurs inside a longer character, so replacing byte by byte
  // cannot split one. "Weekly Sync" becomes "weekly_sync"; names that differ only in case share a
  // slug.
  std::ranges::replace(slug, ' ', '_');
  return slug;
}

CommandResult<std::vector<SummaryTemplate>> get_templates(AppHandle& app) {
  return with_db(app, [](db::Connection& conn) -> CommandResult<std::vector<SummaryTemplate>> {
    auto rows = db::templates::get_all(conn);
    if (!rows) return reject_sql(rows.error());
    return std::move(*rows);
  });
}

CommandResult<SummaryTemplate> create_template(AppHandle& app, const std::string& name,
                                               const std::optional<std::string>& description,
                                               const std::string& system_prompt) {
  const std::string slug = slug_of(name);
  // The lock spans reading the largest sort order and the insert, so two creations never
  // share a sort order.
  return with_db(app, [&](db::Connection& conn) -> CommandResult<SummaryTemplate> {
    auto max = db::templates::max_sort_order(conn);
    if (!max) return reject_sql(max.error());
    // Wraps instead of overflowing when a row already holds the largest 32-bit value.
    const auto sort_order = static_cast<std::int32_t>(static_cast<std::uint32_t>(*max) + 1u);
    auto id = db::templates::insert(conn, name, slug, description, system_prompt, sort_order);
    if (!id) return reject_sql(id.error());
    // Assembled from the values handed to the insert plus the id it returned, which saves reading
    // the row back. The literal false is is_default.
    return SummaryTemplate{*id, name, slug, description, system_prompt, false, sort_order};
  });
}

CommandResult<Null> update_template(AppHandle& app, std::int64_t id, const std::string& name,
                                    const std::optional<std::string>& description, const std::string& system_prompt) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    // No slug is passed: unlike create_template, a rename does not derive a new one from the name.
    auto r = db::templates::update(conn, id, name, description, system_prompt);
    if (!r) return reject_sql(r.error());
    return Null{};
  });
}

CommandResult<Null> delete_template(AppHandle& app, std::int64_t id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    auto deleted = db::templates::remove_user_template(conn, id);
    if (!deleted) return reject_sql(deleted.error());
    // Zero removed rows is not a database error, so it needs its own check; without it the caller
    // would be told that the delete succeeded.
    if (*deleted == 0) return reject("Cannot delete a default template. Use reset instead.");
    return Null{};
  });
}

CommandResult<Null> reset_default_templates(AppHandle& app) {
  return with_db(app, [](db::Connection& conn) -> CommandResult<Null> {
    auto r = db::templates::seed_defaults(conn);
    if (!r) return reject(r.error());
    return Null{};
  });
}

}  // namespace parlowen::commands::template_
