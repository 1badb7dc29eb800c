// The summary pipeline on the real llama-server with a tiny generated model (one thread).
#include <gtest/gtest.h>

#include <regex>

#include "commands/summary.h"
#include "summarization/server.h"
#include "summarization/templates.h"
#include "summary_fixture.h"
#include "support/test_engine.h"
#include "text.h"

namespace parlowen::test {
namespace {

using namespace commands::summary;

class SummaryOnTheEngine : public SummaryFixture {
 public:
  // The base class has to run first because it creates the app that the engine is installed into.
  void SetUp() override {
    SummaryFixture::SetUp();
    install_test_engine(app);
  }
  // The server is stopped while the app still exists, as the base class then tears the fixture
  // down. If the lock can't be taken, stopping is skipped.
  void TearDown() override {
    if (auto g = app->state().llama_server.lock()) (*g)->stop();
    SummaryFixture::TearDown();
  }

  // Call this before summarizing: it writes the model file and then selects it. The 64 is the
  // token limit that the event count below relies on, and the 790 recurs in the expected log lines
  // and in plan_chunks, so changing these arguments means updating all of them.
  void use_model(LlamaModelKind kind) {
    std::filesystem::create_directories(models_dir() / "llm");
    write_test_model(models_dir() / "llm" / "tiny.gguf", kind);
    select_model(1024, 64);  // 790 tokens available for the General prompt
  }
};

TEST_F(SummaryOnTheEngine, OnePassStreamsStoresAndAnswers) {
  use_model(LlamaModelKind::Plain);
  const auto lines = meeting_talk(6);
  const auto id = add_session(lines, "Planning");

  auto r = summarize(id);
  ASSERT_TRUE(r) << r.error();
  // road() folds a run of token events into a single "tokens" entry, which is why the 64 separate
  // events are counted on the next line.
  EXPECT_EQ(road(), (std::vector<std::string>{"progress generating", "tokens", "progress complete"}));
  EXPECT_EQ(app->events("summary-token").size(), 64u);  // the model runs to max_tokens
  EXPECT_FALSE(r->content.empty());
  // Trimmed, and shorter still when closing chatter was cut.
  EXPECT_TRUE(std::string(text::trim_unicode(streamed())).starts_with(r->content));

  const auto rows = stored(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, r->id);
  EXPECT_EQ(rows[0].template_id, kGeneral);
  EXPECT_EQ(rows[0].template_name, "General");
  EXPECT_EQ(rows[0].content, r->content);
  EXPECT_EQ(rows[0].model_used, "Qwen3 4B (Default)");
  EXPECT_EQ(rows[0].generation_duration_ms, r->generation_duration_ms);
  EXPECT_TRUE(r->generation_duration_ms);
  // The two timestamps differ in form and can't be compared directly: the answer has a "T" and a
  // UTC offset, while the stored row has a space and no offset.
  EXPECT_TRUE(std::regex_match(r->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")))
      << r->created_at;
  EXPECT_TRUE(std::regex_match(rows[0].created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << rows[0].created_at;

  // Rebuilds the transcript from the same labels and texts, so the token estimate expected in the
  // log is computed instead of hard-coded.
  std::vector<summarization::templates::TranscriptLine> transcript;
  for (const auto& [label, t] : lines) transcript.push_back({0, 0, label, 0, 0, t, std::nullopt});
  const auto tokens =
      summarization::templates::estimate_tokens(summarization::templates::format_transcript(transcript));
  EXPECT_EQ(summary_lines().at(0),
            "INFO Single-pass summarization: " + std::to_string(tokens) + " transcript tokens, 790 available");
}

TEST_F(SummaryOnTheEngine, ALongTranscriptIsSummarizedInThreePartsAndCombined) {
  use_model(LlamaModelKind::Plain);
  const auto lines = meeting_talk(100);
  std::vector<summarization::templates::TranscriptLine> transcript;
  for (const auto& [label, t] : lines) transcript.push_back({0, 0, label, 0, 0, t, std::nullopt});
  // Checks the premise first: 100 lines at a budget of 790 must split into three parts. If the
  // estimate or the splitting changes, the test stops here and not at the event list below.
  ASSERT_EQ(summarization::templates::plan_chunks(transcript, 790).size(), 3u);
  const auto id = add_session(lines, "Planning");

  auto r = summarize(id);
  ASSERT_TRUE(r) << r.error();
  // Pieces reach the windows only from the combining pass.
  EXPECT_EQ(road(), (std::vector<std::string>{
                        "progress generating", "progress chunked Processing 3 parts...",
                        "progress chunked Summarizing part 1 of 3...", "progress chunked Summarizing part 2 of 3...",
                        "progress chunked Summarizing part 3 of 3...", "progress generating Combining summaries...",
                        "tokens", "progress complete"}));
  const auto log_lines = summary_lines();
  // One headline plus one line per part: 1 + 3 = 4.
  ASSERT_EQ(log_lines.size(), 4u);
  EXPECT_TRUE(log_lines[0].starts_with("INFO Chunked summarization: ")) << log_lines[0];
  EXPECT_TRUE(log_lines[0].ends_with(" transcript tokens, 790 available, 3 chunks")) << log_lines[0];
  for (int i = 1; i <= 3; ++i) {
    // The leading [1-9] rejects "0 chars", so a part whose summary came out empty fails the test.
    EXPECT_TRUE(std::regex_match(log_lines[static_cast<std::size_t>(i)],
                                 std::regex("INFO Chunk " + std::to_string(i) + "/3 summary: [1-9][0-9]* chars")))
        << log_lines[static_cast<std::size_t>(i)];
  }
  // The part summaries are intermediate; only the combined one is stored as a row.
  EXPECT_EQ(stored(id).size(), 1u);
}

}  // namespace
}  // namespace parlowen::test
