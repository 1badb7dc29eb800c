#include "commands/template.h"

#include <unicode/ustring.h>

#include <algorithm>

#include "json_util.h"
#include "state.h"
#include "text.h"

namespace parlowen::commands::template_ {

namespace {

// `s` in lower case by the root locale's rules (final sigma, U+0130 to "i" and a combining
// dot), whatever the process locale is.
std::string to_lower_unicode(std::string_view s) {
  const std::string utf8 = text::utf8_lossy(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return utf8;
  std::u16string in(static_cast<std::size_t>(n16), u'\0');
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), n16, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
  if (U_FAILURE(err)) return utf8;

  // Lower-casing can lengthen the text ("İ" becomes two code units); ask for the size first.
  err = U_ZERO_ERROR;
  const int32_t n_lower = u_strToLower(nullptr, 0, in.data(), n16, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return utf8;
  std::u16string lower(static_cast<std::size_t>(n_lower), u'\0');
  err = U_ZERO_ERROR;
  u_strToLower(lower.data(), n_lower, in.data(), n16, "", &err);
  if (U_FAILURE(err)) return utf8;

  err = U_ZERO_ERROR;
  int32_t n8 = 0;
  u_strToUTF8(nullptr, 0, &n8, lower.data(), n_lower, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return utf8;
  std::string out(static_cast<std::size_t>(n8), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n8, nullptr, lower.data(), n_lower, &err);
  if (U_FAILURE(err)) return utf8;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const SummaryTemplate& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["name"] = t.name;
  j["slug"] = t.slug;
  j["description"] = json_util::optional(t.description);
  j["system_prompt"] = t.system_prompt;
  j["is_default"] = t.is_default;
  j["sort_order"] = t.sort_order;
  return j;
}

std::string slug_of(std::string_view name) {
  std::string slug = to_lower_unicode(name);
  std::ranges::replace(slug, ' ', '_');
  return slug;
}

CommandResult<std::vector<SummaryTemplate>> get_templates(AppHandle& app) {
  auto db = app.state().db.lock();
  if (!db) return reject(db.error());
  auto rows = db::templates::get_all(**db);
  if (!rows) return reject_sql(rows.error());
  return std::move(*rows);
}

CommandResult<SummaryTemplate> create_template(AppHandle& app, const std::string& name,
                                               const std::optional<std::string>& description,
                                               const std::string& system_prompt) {
  const std::string slug = slug_of(name);
  // The lock spans reading the largest sort order and the insert, so two creations never
  // share a sort order.
  auto db = app.state().db.lock();
  if (!db) return reject(db.error());
  auto max = db::templates::max_sort_order(**db);
  if (!max) return reject_sql(max.error());
  // Wraps instead of overflowing when a row already holds the largest 32-bit value.
  const auto sort_order = static_cast<std::int32_t>(static_cast<std::uint32_t>(*max) + 1u);
  auto id = db::templates::insert(**db, name, slug, description, system_prompt, sort_order);
  if (!id) return reject_sql(id.error());
  return SummaryTemplate{*id, name, slug, description, system_prompt, false, sort_order};
}

CommandResult<Null> update_template(AppHandle& app, std::int64_t id, const std::string& name,
                                    const std::optional<std::string>& description, const std::string& system_prompt) {
  auto db = app.state().db.lock();
  if (!db) return reject(db.error());
  auto r = db::templates::update(**db, id, name, description, system_prompt);
  if (!r) return reject_sql(r.error());
  return Null{};
}

CommandResult<Null> delete_template(AppHandle& app, std::int64_t id) {
  auto db = app.state().db.lock();
  if (!db) return reject(db.error());
  auto deleted = db::templates::remove_user_template(**db, id);
  if (!deleted) return reject_sql(deleted.error());
  if (*deleted == 0) return reject("Cannot delete a default template. Use reset instead.");
  return Null{};
}

CommandResult<Null> reset_default_templates(AppHandle& app) {
  auto db = app.state().db.lock();
  if (!db) return reject(db.error());
  auto r = db::templates::seed_defaults(**db);
  if (!r) return reject(r.error());
  return Null{};
}

}  // namespace parlowen::commands::template_
