/*
 * Keeps the `summary_templates` table: it seeds the built-in rows, lists templates for two kinds
 * of reader, and adds, edits, deletes and looks up single ones. The `is_default` column ties these
 * together, since seeding sets it to 1, inserting sets it to 0, and deletion accepts only 0. The
 * built-in texts live in a table in the code, which seeding copies over whatever the database
 * holds under the same slugs.
 */
#include "db/templates.h"

namespace parlowen::db::templates {

// The slug is the key that seeding matches on. Editing another field here updates the stored row
// at the next seeding, while changing a slug inserts a new row and leaves the old one behind. The
// `{transcript}` marker is stored as it stands; nothing in this code replaces it.
const BuiltIn kBuiltIns[4] = {
    {"Action Items", "action_items", "Extract action items with owners and deadlines",
     "You extract action items from meeting transcripts. Output ONLY a markdown checklist. Each item should be one "
     "line in this format: - [ ] Action description (@owner, deadline)\n"
     "Omit owner or deadline if not mentioned. Do not add commentary, notes, or follow-up questions. If there are no "
     "action items, output: No action items found.\n\n{transcript}",
     0},
    {"Prospecting", "prospecting", "Summarize a sales or prospecting meeting",
     "You summarize sales and prospecting meetings. Output ONLY the following sections using markdown headers. Keep "
     "each section to 1-3 bullet points. Omit any section that has no relevant information.\n\n"
     "## Attendees\n## Situation & Pain Points\n## Requirements\n## Budget & Timeline\n## Next Steps\n## Sentiment\n\n"
     "Do not add commentary or follow-up questions.\n\n{transcript}",
     1},
    {"Project Discussion", "project_discussion", "Summarize a project or technical meeting",
     "You summarize project and technical meetings. Output ONLY the following sections using markdown headers. Keep "
     "each section to 1-3 bullet points. Omit any section that has no relevant information.\n\n"
     "## Decisions\n## Technical Discussion\n## Open Questions\n## Action Items\n## Risks\n\n"
     "Do not add commentary or follow-up questions.\n\n{transcript}",
     2},
    {"General", "general", "General-purpose meeting summary",
     "You summarize meetings concisely. Output ONLY the following sections using markdown headers. Keep each section "
     "to 1-3 bullet points. Omit any section that has no relevant information.\n\n"
     "## Summary\n## Key Points\n## Action Items\n\n"
     "Do not add commentary or follow-up questions.\n\n{transcript}",
     3},
};

// Each template is checked first and written only if it differs. The writes are separate
// statements, so unless the caller holds a transaction, a failure on the third template leaves the
// first two stored.
Result<void> seed_defaults(Connection& conn) {
  // A row already as seeded is not written (not even touched: an insert into a table with
  // AUTOINCREMENT writes its sequence), so a start needs no free space.
  auto seeded = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM summary_templates WHERE slug = ?2 AND name IS ?1 AND description IS ?3 "
      "AND system_prompt IS ?4 AND is_default IS 1 AND sort_order IS ?5)");
  if (!seeded) return error::fail(seeded.error());
  // The parameter numbers match those of the check above, so one argument list serves both
  // statements. ON CONFLICT needs a unique index on `slug`. An existing row keeps its id, so
  // references to it stay valid, while its texts, flag and order are overwritten.
  auto st = conn.prepare(
      "INSERT INTO summary_templates (name, slug, description, system_prompt, is_default, sort_order) "
      "VALUES (?1, ?2, ?3, ?4, 1, ?5) "
      "ON CONFLICT(slug) DO UPDATE SET name = ?1, description = ?3, system_prompt = ?4, is_default = 1, "
      "sort_order = ?5, updated_at = CURRENT_TIMESTAMP");
  if (!st) return error::fail(st.error());
  for (const auto& t : kBuiltIns) {
    seeded->reset();
    PW_TRY(asked, seeded->bind_all(t.name, t.slug, t.description, t.system_prompt, t.sort_order));
    // EXISTS yields exactly one row holding 0 or 1, so `one` always has a row to read unless the
    // step itself fails.
    PW_TRY(same, seeded->one([](Row& r) { return r.boolean(0); }));
    if (*same) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, and this one
    // is reused for each template that differs.
    st->reset();
    PW_TRY(bound, st->bind_all(t.name, t.slug, t.description, t.system_prompt, t.sort_order));
    PW_TRY(ran, st->run());
  }
  return {};
}

// A strict read: a single row with an unfit column, such as a `sort_order` beyond 32 bits, fails
// the whole list.
Result<std::vector<SummaryTemplate>> get_all(Connection& conn) {
  PW_TRY(st, conn.query("SELECT id, name, slug, description, system_prompt, is_default, sort_order FROM "
                        "summary_templates ORDER BY sort_order, id"));
  return st->collect([](Row& r) {
    return SummaryTemplate{r.int64(0), r.text(1), r.text(2), r.opt_text(3), r.text(4), r.boolean(5), r.int32(6)};
  });
}

Result<std::vector<PublicTemplate>> list_public(Connection& conn) {
  // The prompt is not selected, so `is_default` and `sort_order` sit at 4 and 5 here, one lower
  // than in get_all.
  PW_TRY(st, conn.query("SELECT id, name, slug, description, is_default, sort_order FROM summary_templates "
                        "ORDER BY sort_order, id"));
  return st->collect_readable(
      [](Row& r) { return PublicTemplate{r.int64(0), r.text(1), r.text(2), r.opt_text(3), r.boolean(4), r.int32(5)}; });
}

Result<std::int32_t> max_sort_order(Connection& conn) {
  // MAX over an empty table is NULL, which the integer reader would not accept as a number;
  // COALESCE makes it 0. An empty table and one whose largest order is 0 therefore give the same
  // answer.
  PW_TRY(st, conn.query("SELECT COALESCE(MAX(sort_order), 0) FROM summary_templates"));
  return st->one([](Row& r) { return r.int32(0); });
}

Result<std::int64_t> insert(Connection& conn, std::string_view name, std::string_view slug,
                            const std::optional<std::string>& description, std::string_view system_prompt,
                            std::int32_t sort_order) {
  // This is a plain INSERT, so a slug that is already taken is an error and not an overwrite as in
  // seeding. An absent description is bound as NULL.
  PW_TRY(inserted, conn.execute("INSERT INTO summary_templates (name, slug, description, system_prompt, is_default, "
                                "sort_order) VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                                name, slug, description, system_prompt, sort_order));
  return conn.last_insert_rowid();
}

// The slug and sort order stay as they are. Built-in rows are accepted too, but the next
// seed_defaults puts their texts back.
Result<void> update(Connection& conn, std::int64_t id, std::string_view name,
                    const std::optional<std::string>& description, std::string_view system_prompt) {
  PW_TRY(changed, conn.execute("UPDATE summary_templates SET name = ?1, description = ?2, system_prompt = ?3, "
                               "updated_at = CURRENT_TIMESTAMP WHERE id = ?4",
                               name, description, system_prompt, id));
  return {};
}

Result<std::int64_t> remove_user_template(Connection& conn, std::int64_t id) {
  // The flag is tested inside the DELETE itself, so no separate lookup can go stale between the
  // check and the removal.
  return conn.execute("DELETE FROM summary_templates WHERE id = ?1 AND is_default = 0", id);
}

Result<Prompt> get_prompt(Connection& conn, std::int64_t id) {
  PW_TRY(st, conn.query("SELECT name, system_prompt FROM summary_templates WHERE id = ?1", id));
  return st->one([](Row& r) { return Prompt{r.text(0), r.text(1)}; });
}

Result<std::int64_t> id_by_slug(Connection& conn, std::string_view slug) {
  PW_TRY(st, conn.query("SELECT id FROM summary_templates WHERE slug = ?1", slug));
  return st->one([](Row& r) { return r.int64(0); });
}

}  // namespace parlowen::db::templates
