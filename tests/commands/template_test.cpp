/*
 * Runs the template commands against a fresh fake app per test and compares the full stored list,
 * not just the changed row, so that side effects on other rows show up. The expected list is built
 * from the same seed table as the database, then edited by hand to mirror each command. Failures
 * are provoked inside the engine, with triggers and oversized values, or by poisoning the database
 * lock. Their exact texts are checked because the commands hand them to the caller as they are.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/template.h"
#include "db/connection.h"
#include "json_util.h"
#include "support/fake_app.h"

namespace parlowen::test {
namespace {

using namespace commands::template_;
using commands::Null;

// SQLite's own wording, passed through unchanged. Renaming the table or the column changes this
// text.
constexpr const char* kDuplicateSlug = "UNIQUE constraint failed: summary_templates.slug";
constexpr const char* kCannotDelete = "Cannot delete a default template. Use reset instead.";

// The four built-ins as a fresh database holds them (ids 1 to 4 in sort order).
std::vector<SummaryTemplate> built_ins() {
  // Ids are counted up from 1 in the order of the seed table, so the comparison also proves that
  // the rows were inserted in that order.
  std::vector<SummaryTemplate> out;
  std::int64_t id = 1;
  for (const auto& b : db::templates::kBuiltIns) {
    out.push_back({id++, b.name, b.slug, std::string(b.description), b.system_prompt, true,
                   static_cast<std::int32_t>(b.sort_order)});
  }
  return out;
}

class TemplateCommands : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, but TearDown still runs, then with a null app.
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  void TearDown() override { FakeApp::release(app); }

  // Fatal assertions need a void function, so a failed read is recorded as non-fatal and an empty
  // list is returned. The streamed error is evaluated only on failure, so error() is not read from
  // a good result.
  std::vector<SummaryTemplate> listed() {
    auto rows = get_templates(*app);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<SummaryTemplate>{};
  }

  std::shared_ptr<FakeApp> app;
};

TEST_F(TemplateCommands, FreshDatabaseListsTheFourBuiltIns) {
  const auto rows = listed();
  ASSERT_EQ(rows, built_ins());
  std::vector<std::string> names;
  for (const auto& t : rows) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Action Items", "Prospecting", "Project Discussion", "General"}));
}

// The new row goes one past the largest sort order: the built-ins end at 3, so the first template
// gets 4 and the next 5. That also puts the newest template last in the list, which the other
// tests rely on when they read back().
TEST_F(TemplateCommands, CreateDerivesTheSlugAndTakesTheNextSortOrder) {
  auto made = create_template(*app, "Weekly Sync", "Mondays", "Summarize the sync.\n\n{transcript}");
  ASSERT_TRUE(made) << made.error();
  const SummaryTemplate expected{
      5, "Weekly Sync", "weekly_sync", "Mondays", "Summarize the sync.\n\n{transcript}", false, 4};
  EXPECT_EQ(*made, expected);
  EXPECT_EQ(json_util::dump(to_json(*made)),
            R"({"id":5,"name":"Weekly Sync","slug":"weekly_sync","description":"Mondays",)"
            R"("system_prompt":"Summarize the sync.\n\n{transcript}","is_default":false,"sort_order":4})");
  EXPECT_EQ(listed().back(), expected);

  auto next = create_template(*app, "Retro", std::nullopt, "");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->sort_order, 5);
  EXPECT_EQ(next->description, std::nullopt);
  EXPECT_EQ(listed().back(), *next);
}

// Uniqueness is on the slug, not the name: "GENERAL" differs from "General" as a name, but both
// become "general".
TEST_F(TemplateCommands, ASlugThatExistsFailsAndStoresNothing) {
  ASSERT_TRUE(create_template(*app, "Weekly Sync", std::nullopt, "p"));
  const auto before = listed();
  // The same name again, a built-in's name, and one that lower-cases to a built-in's slug.
  for (const char* name : {"Weekly Sync", "Project Discussion", "GENERAL"}) {
    auto r = create_template(*app, name, "d", "p");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), kDuplicateSlug) << name;
    EXPECT_EQ(listed(), before) << name;
  }
}

// Only the plain space becomes an underscore, one for one, so two blanks give two underscores and
// a tab stays. Punctuation is kept, and lower-casing covers letters beyond ASCII.
TEST_F(TemplateCommands, SlugIsTheNameLowerCasedWithSpacesAsUnderscores) {
  const struct {
    const char* name;
    const char* slug;
  } cases[] = {
      {"Two  Blanks", "two__blanks"},
      {"Tab\tKept", "tab\tkept"},
      {" Edges ", "_edges_"},
      {"Q&A: Next-Steps!", "q&a:_next-steps!"},
      {"", ""},
      {"ΟΔΟΣ ΑΒ", "οδος_αβ"},                    // final sigma
      {"İstanbul Call", "i\u0307stanbul_call"},  // U+0130 gives "i" and a combining dot
      {"STRASSE ẞ", "strasse_ß"},
      {"日本語 Notes", "日本語_notes"},
  };
  // All rows go into one database, so the slugs in the table must differ from each other and from
  // the built-ins' slugs.
  for (const auto& c : cases) {
    auto made = create_template(*app, c.name, std::nullopt, "p");
    ASSERT_TRUE(made) << c.name << ": " << made.error();
    EXPECT_EQ(made->slug, c.slug) << c.name;
    EXPECT_EQ(made->name, c.name);
    EXPECT_EQ(listed().back().slug, c.slug) << c.name;
  }
}

// An update writes all three editable fields: a missing description clears the old one instead of
// keeping it. The slug stays "weekly_sync" although the name changes, so it no longer has to match
// the name.
TEST_F(TemplateCommands, UpdateWithoutDescriptionStoresNull) {
  auto made = create_template(*app, "Weekly Sync", "Mondays", "old");
  ASSERT_TRUE(made);
  ASSERT_TRUE(update_template(*app, made->id, "Weekly Call", std::nullopt, "new"));
  const auto row = listed().back();
  EXPECT_EQ(row, (SummaryTemplate{made->id, "Weekly Call", "weekly_sync", std::nullopt, "new", false, 4}));
  EXPECT_EQ(to_json(row)["description"], nullptr);
  // Asks the table itself, since a row that reads back as empty could come from something other
  // than SQL NULL.
  EXPECT_TRUE(app->db()
                  .query("SELECT 1 FROM summary_templates WHERE id = ?1 AND description IS NULL", made->id)
                  ->one([](db::Row& r) { return r.int64(0); }));
}

// Id 2 sits at index 1. Only name, description and prompt change; the slug, the default flag and
// the sort order stay as seeded.
TEST_F(TemplateCommands, UpdateOfABuiltInKeepsItsSlugAndPlace) {
  ASSERT_TRUE(update_template(*app, 2, "Sales", "mine", "my prompt"));
  auto expected = built_ins();
  expected[1].name = "Sales";
  expected[1].description = "mine";
  expected[1].system_prompt = "my prompt";
  EXPECT_EQ(listed(), expected);
}

// An update that matches no row counts as success, unlike a delete, which reports it.
TEST_F(TemplateCommands, UpdateOfAnUnknownIdAnswersNullAndChangesNothing) {
  auto r = update_template(*app, 999, "Ghost", "d", "p");
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(listed(), built_ins());
}

TEST_F(TemplateCommands, DeleteRemovesOnlyUserTemplates) {
  auto made = create_template(*app, "Weekly Sync", std::nullopt, "p");
  ASSERT_TRUE(made);
  auto with_user = built_ins();
  with_user.push_back(*made);
  // Two built-ins and an id that does not exist get the same answer, so a caller cannot tell the
  // two cases apart.
  for (const std::int64_t id : {std::int64_t{1}, std::int64_t{4}, std::int64_t{999}}) {
    auto r = delete_template(*app, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), kCannotDelete) << id;
    EXPECT_EQ(listed(), with_user) << id;
  }
  auto r = delete_template(*app, made->id);
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(listed(), built_ins());
  // Gone for good: a second delete finds nothing.
  EXPECT_EQ(delete_template(*app, made->id).error(), kCannotDelete);
}

// The first and the last built-in are edited to show that the reset covers more than one row. They
// come back under their old ids, while the user template keeps its own edits.
TEST_F(TemplateCommands, ResetRestoresTheBuiltInsAndLeavesUserTemplates) {
  auto made = create_template(*app, "Weekly Sync", "Mondays", "p");
  ASSERT_TRUE(made);
  ASSERT_TRUE(update_template(*app, 4, "Everything", std::nullopt, "changed"));
  ASSERT_TRUE(update_template(*app, 1, "Todos", "short", "{transcript}"));
  ASSERT_TRUE(update_template(*app, made->id, "Weekly Call", "Tuesdays", "q"));

  auto r = reset_default_templates(*app);
  ASSERT_TRUE(r) << r.error();
  auto expected = built_ins();
  expected.push_back({made->id, "Weekly Call", "weekly_sync", "Tuesdays", "q", false, 4});
  EXPECT_EQ(listed(), expected);
}

// The triggers are created last because the setup itself needs an insert and an update to succeed.
// RAISE(ABORT) makes its text the engine's message, which three of the commands return bare and
// the reset returns with a "Database error: " prefix.
TEST_F(TemplateCommands, SqlFailuresAnswerTheEngineMessageAndResetItsErrorText) {
  auto made = create_template(*app, "Weekly Sync", std::nullopt, "p");
  ASSERT_TRUE(made);
  // A built-in that differs from its seed, so that the reset has a row to write.
  ASSERT_TRUE(update_template(*app, 4, "Everything", std::nullopt, "changed"));
  ASSERT_TRUE(app->db().execute_batch(
      "CREATE TRIGGER refuse_insert BEFORE INSERT ON summary_templates BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_update BEFORE UPDATE ON summary_templates BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON summary_templates BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  EXPECT_EQ(create_template(*app, "Retro", std::nullopt, "p").error(), "refused");
  EXPECT_EQ(update_template(*app, made->id, "x", std::nullopt, "p").error(), "refused");
  EXPECT_EQ(delete_template(*app, made->id).error(), "refused");
  auto reset = reset_default_templates(*app);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error(), "Database error: refused");
}

// 4294967296 is 2^32, which would become 0 if it were cut to 32 bits. The error names the column
// by its zero-based index: sort_order is the seventh column of the list query, hence 6, while
// creating reads the maximum as its single column, hence 0.
TEST_F(TemplateCommands, ASortOrderBeyondThirtyTwoBitsIsAReadError) {
  ASSERT_TRUE(app->db().execute("UPDATE summary_templates SET sort_order = 4294967296 WHERE id = 4"));
  auto rows = get_templates(*app);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "Integer 4294967296 out of range at index: 6, name: sort_order");
  auto made = create_template(*app, "Weekly Sync", std::nullopt, "p");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Integer 4294967296 out of range at index: 0, name: COALESCE(MAX(sort_order), 0)");
}

TEST_F(TemplateCommands, PoisonedDatabaseLockAnswersItsTextAndTouchesNothing) {
  auto made = create_template(*app, "Weekly Sync", std::nullopt, "p");
  ASSERT_TRUE(made);
  // A renamed built-in, which a reset would restore.
  ASSERT_TRUE(update_template(*app, 4, "Everything", std::nullopt, "changed"));
  // Read before the lock is poisoned, since listed() fails afterwards.
  const auto before = listed();
  try {
    // The guard is still held when the exception unwinds the block, and that is what marks the
    // lock as poisoned for later callers.
    auto db = app->state().db.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }

  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(get_templates(*app).error(), poisoned);
  EXPECT_EQ(create_template(*app, "Retro", std::nullopt, "p").error(), poisoned);
  EXPECT_EQ(update_template(*app, 4, "x", std::nullopt, "p").error(), poisoned);
  EXPECT_EQ(update_template(*app, made->id, "x", std::nullopt, "p").error(), poisoned);
  EXPECT_EQ(delete_template(*app, made->id).error(), poisoned);
  EXPECT_EQ(reset_default_templates(*app).error(), poisoned);

  // The table as another connection sees it.
  auto other = db::connection::open(app->dir() / "data");
  // A second connection to the same data folder does not pass through the poisoned lock, so it can
  // show that none of the refused commands wrote anything.
  ASSERT_TRUE(other) << other.error();
  auto rows = db::templates::get_all(*other);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, before);
}

}  // namespace
}  // namespace parlowen::test
