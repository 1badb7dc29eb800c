#pragma once

// A fake app ready for summaries: sessions with transcripts, a selected summarisation model
// with chosen limits, and the recorded events and log lines of a run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/summary.h"
#include "db/segments.h"
#include "db/summaries.h"
#include "state.h"
#include "support/fake_app.h"
#include "support/log_capture.h"
#include "support/meeting_talk.h"

namespace parlowen::test {

inline constexpr std::int64_t kGeneral = 4;  // the built-in General template's id
inline constexpr const char* kSummaryTarget = "parlowen_lib::commands::summary: ";

class SummaryFixture : public ::testing::Test {
 public:
  void SetUp() override {
    log = std::make_unique<LogCapture>();
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  void TearDown() override {
    FakeApp::release(app);
    log.reset();
  }

  std::filesystem::path models_dir() const { return app->dir() / "cache" / "models"; }

  // Selects the catalogue's default summarisation model as a finished download of the file
  // at models/`file_path`, with these limits in its metadata.
  void select_model(std::uint32_t context_size, std::uint32_t max_tokens,
                    const std::string& file_path = "llm/tiny.gguf") {
    const std::string metadata =
        R"({"context_size":)" + std::to_string(context_size) + R"(,"max_tokens":)" + std::to_string(max_tokens) + "}";
    ASSERT_TRUE(app->db().execute(
        "UPDATE models SET status = 'ready', is_selected = 1, file_path = ?1, metadata = ?2 WHERE id = 'qwen3-4b-q4'",
        file_path, metadata));
  }

  // A session with its recording title and these lines (label, text) as its transcript.
  std::int64_t add_session(const std::vector<std::pair<std::optional<std::string>, std::string>>& lines,
                           const std::string& title = "Recording 16 Dec 2026 09:00") {
    EXPECT_TRUE(app->db().execute(
        "INSERT INTO sessions (title, status, duration_seconds, created_at) VALUES (?1, 'completed', 60, "
        "'2026-12-16T09:00:00+01:00')",
        title));
    const auto id = app->db().last_insert_rowid();
    add_lines(id, lines);
    return id;
  }

  void add_lines(std::int64_t id, const std::vector<std::pair<std::optional<std::string>, std::string>>& lines) {
    std::vector<db::segments::NewSegment> segments;
    std::int64_t at = 0;
    for (const auto& [label, text] : lines) {
      segments.push_back({id, label, at, at + 1000, text, std::nullopt});
      at += 1000;
    }
    EXPECT_TRUE(db::segments::insert_batch(app->db(), segments));
  }

  commands::CommandResult<commands::summary::Summary> summarize(std::int64_t session_id,
                                                                std::int64_t template_id = kGeneral) {
    return app->runtime().block_on(commands::summary::generate_summary_inner(app, session_id, template_id));
  }

  std::string title_of(std::int64_t id) {
    return *app->db().query("SELECT title FROM sessions WHERE id = ?1", id)->one([](db::Row& r) { return r.text(0); });
  }
  std::vector<db::summaries::Summary> stored(std::int64_t id) { return *db::summaries::get_by_session(app->db(), id); }

  // The summary events in order, as "progress <status> <detail>" or "token", and
  // "session-changed"; other events are left out.
  std::vector<std::string> road() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) {
      if (e.name == "summary-progress") {
        out.push_back("progress " + e.payload["status"].get<std::string>() +
                      (e.payload["detail"].is_null() ? "" : " " + e.payload["detail"].get<std::string>()));
      } else if (e.name == "summary-token") {
        if (out.empty() || out.back() != "tokens") out.push_back("tokens");
      } else if (e.name == "session-changed") {
        out.push_back("session-changed");
      }
    }
    return out;
  }

  // The streamed text: every summary-token piece joined.
  std::string streamed() const {
    std::string out;
    for (const auto& e : app->events("summary-token")) out += e.payload["token"].get<std::string>();
    return out;
  }

  // The pipeline's own log lines, without the target.
  std::vector<std::string> summary_lines() const {
    std::vector<std::string> out;
    for (const auto& l : log->lines()) {
      const auto at = l.find(kSummaryTarget);
      if (at != std::string::npos) out.push_back(l.substr(0, at) + l.substr(at + std::string(kSummaryTarget).size()));
    }
    return out;
  }

  void poison(auto& guarded) {
    try {
      auto guard = guarded.lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  }

  std::unique_ptr<LogCapture> log;  // one per case: a capture's end removes every capture
  std::shared_ptr<FakeApp> app;
};

}  // namespace parlowen::test
