// The summary pipeline, its titles and commands against a stand-in engine: the relay program
// installed as `llama-server` hands every request to a loopback server of the test, which
// records it and answers from a script.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "commands/summary.h"
#include "db/templates.h"
#include "lifecycle.h"
#include "summarization/server.h"
#include "summarization/templates.h"
#include "summary_fixture.h"
#include "support/checks.h"
#include "support/stand_in_engine.h"
#include "support/write_lock.h"
#include "text.h"

namespace parlowen::test {
namespace {

using namespace commands::summary;
using Reply = StandInEngine::Reply;
using nlohmann::json;

// The leading blank line belongs to the rule, because the checks compare whole endings: system
// texts must end with exactly this string, and the title's system text must equal `kTitleSystem`
// with it appended.
const std::string kGermanRule =
    "\n\nIMPORTANT: The transcript is in German. You MUST write your entire response in German.";
const std::string kTitleSystem =
    "Generate a short descriptive title (max 6 words) for this meeting based on the summary below. Reply with ONLY "
    "the title. No quotes, no trailing punctuation, no explanation.";

// A streamed answer of these pieces.
Reply answer(const std::vector<std::string>& pieces, bool done = true) {
  // With `done` false the stream ends without its [DONE] mark, which the pipeline reports as a
  // broken-off reply even though the pieces before it have already been passed on.
  return StandInEngine::stream(StandInEngine::events(pieces, done));
}
// The status and the body both come back in the pipeline's error, so `kFailureText` has to change
// together with this reply.
Reply failure() { return Reply::with(500, "engine broke"); }
const std::string kFailureText = "llama-server returned error 500 Internal Server Error: engine broke";

// The engine's side of the test: /health answers 200, each chat request gets the next
// scripted reply, and the default one once the script has run out.
class ScriptedEngine {
 public:
  ScriptedEngine() {
    // Both handlers capture `this` and take `mutex_`, since they answer requests while the test
    // body scripts replies or reads the counters.
    engine_.server().route("/health", [this](const std::string&) {
      std::lock_guard<std::mutex> lk(mutex_);
      // Counted before the loading check, so 503 answers count as probes too. The test of two
      // summaries starting together relies on this to see a probe arrive while the model is still
      // loading.
      ++probes_;
      if (loading_) return Reply::with(503, R"({"error":{"code":503,"message":"Loading model"}})");
      // Never set back to false: the flag means that some probe has succeeded so far, not that the
      // latest one did.
      healthy_ = true;
      return Reply::with(200, R"({"status":"ok"})");
    });
    engine_.server().route(StandInEngine::kPath, [this](const std::string&) {
      std::lock_guard<std::mutex> lk(mutex_);
      // Recorded at the moment the chat request arrives, so a request sent too early stays visible
      // as false even if the engine becomes ready right after.
      after_health_.push_back(healthy_);
      // The default reply is returned as a copy and can serve any number of requests, while a
      // scripted one is moved out of the queue and served once.
      if (script_.empty()) return fallback_;
      auto next = std::move(script_.front());
      script_.pop_front();
      return next;
    });
  }
  void script(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lk(mutex_);
    // Replaces whatever is left of an earlier script instead of adding to it, so a loop can set a
    // new script for each case.
    script_.assign(replies.begin(), replies.end());
  }
  void fallback(Reply reply) {
    std::lock_guard<std::mutex> lk(mutex_);
    fallback_ = std::move(reply);
  }
  std::uint16_t port() const { return engine_.port(); }

  // /health answers 503 while the model "loads".
  void set_loading(bool loading) {
    std::lock_guard<std::mutex> lk(mutex_);
    loading_ = loading;
  }
  std::size_t probes() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return probes_;
  }
  // Per chat request: whether /health had answered 200 before it came.
  std::vector<bool> after_health() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return after_health_;
  }

  // The chat requests so far, as JSON.
  std::vector<json> requests() const {
    // Parses the bodies anew on each call and returns a snapshot. A body that is not valid JSON
    // makes the parse throw, which fails the test.
    std::vector<json> out;
    for (const auto& r : engine_.requests()) out.push_back(json::parse(r.body));
    return out;
  }

 private:
  StandInEngine engine_;
  mutable std::mutex mutex_;
  bool loading_ = false;
  bool healthy_ = false;
  std::size_t probes_ = 0;
  std::vector<bool> after_health_;
  std::deque<Reply> script_;
  // Joined, these pieces are "Notes for the team.", the content expected by the tests that leave
  // the summary reply unscripted.
  Reply fallback_ = answer({"Notes ", "for ", "the ", "team."});
};

// These helpers fix the request's shape: the first message carries the system text and the second
// the user text.
std::string system_of(const json& request) { return request["messages"][0]["content"]; }
std::string user_of(const json& request) { return request["messages"][1]["content"]; }
// Judged by the absence of the field, not by its value. Title requests are the ones that carry it,
// with `enable_thinking` false, so the tests count titles by counting requests for which this is
// false.
bool thinking(const json& request) { return !request.contains("chat_template_kwargs"); }
std::uint32_t max_tokens(const json& request) { return request["max_tokens"]; }

// The built-in General prompt as the pipeline sends it: cut before "{transcript}".
std::string general_prompt() {
  // Index 3 is the zero-based place of the template whose id is `kGeneral`, 4. If the built-in
  // list is reordered, both must follow.
  const std::string prompt = db::templates::kBuiltIns[3].system_prompt;
  // The cut comes before the trim, so the blank lines that stood in front of the mark go as well.
  return std::string(text::trim_unicode(prompt.substr(0, prompt.find("{transcript}"))));
}

// Adds an engine to the base fixture: a placeholder model file, the relay program under the name
// the pipeline starts, and the scripted server behind it. A test still has to call `select_model`,
// since nothing is selected here.
class SummaryPipeline : public SummaryFixture {
 public:
  void SetUp() override {
    // Has to run first: `models_dir()` and the server state below both come from the app that it
    // creates.
    SummaryFixture::SetUp();
    // Has to exist before its port is handed to the relay below. When a test calls `SetUp` again,
    // this assignment also drops the previous case's engine with its script and recorded requests.
    engine = std::make_unique<ScriptedEngine>();
    std::filesystem::create_directories(models_dir() / "llm");
    // The relay loads no model, so a few bytes are enough. The path matches the default
    // `file_path` of `select_model`.
    std::ofstream(models_dir() / "llm" / "tiny.gguf") << "GGUF";
    std::filesystem::copy_file(PARLOWEN_ENGINE_RELAY, models_dir() / "llama-server");
    // The port reaches the relay through the environment of the process that the pipeline starts.
    // A case further down clears `extra_env` to get an engine that exits at once.
    auto llama = app->state().llama_server.lock();
    (*llama)->extra_env = {{"PARLOWEN_RELAY_PORT", std::to_string(engine->port())}};
  }

  // A session whose title the user already chose, so that no title step runs.
  std::int64_t named_session(const std::vector<std::pair<std::optional<std::string>, std::string>>& lines) {
    // The title step is for titles that still start with "Recording". With this one, the number of
    // requests equals the number of summary passes.
    return add_session(lines, "Planning");
  }

  std::unique_ptr<ScriptedEngine> engine;  // a fresh one per case
};

TEST_F(SummaryPipeline, TheEstimateDecidesBetweenOnePassAndChunks) {
  struct Case {
    std::string name;
    std::uint32_t context, max_tokens;
    std::vector<std::string> lines;
    std::string plan_line;
    std::vector<std::string> road;
    std::vector<std::uint32_t> limits;  // max_tokens per request
  };
  // The last pass of a chunked run is the one that streams: map passes leave no "tokens" entry, so
  // that entry comes after the combining step.
  const std::vector<std::string> combining = {"progress generating Combining summaries...", "tokens",
                                              "progress complete"};
  // Builds the expected events for `n` chunks: the start, the announcement, one line per part
  // counted from 1, then the combining steps. For one chunk that makes six entries, since a single
  // part is still followed by a combining pass.
  auto chunked = [&](int n) {
    std::vector<std::string> road = {"progress generating",
                                     "progress chunked Processing " + std::to_string(n) + " parts..."};
    for (int i = 1; i <= n; ++i)
      road.push_back("progress chunked Summarizing part " + std::to_string(i) + " of " + std::to_string(n) + "...");
    road.insert(road.end(), combining.begin(), combining.end());
    return road;
  };
  // 1024 context, 64 max tokens: 78 + 64 + 50 = 192 overhead, 790 tokens = 2765 bytes available.
  const std::vector<Case> cases = {
      {"estimate equal to the budget",
       1024,
       64,
       {std::string(2765, 'a')},
       "INFO Single-pass summarization: 790 transcript tokens, 790 available",
       {"progress generating", "tokens", "progress complete"},
       {64}},
      {"one token more",
       1024,
       64,
       {std::string(2766, 'a')},
       "INFO Chunked summarization: 791 transcript tokens, 790 available, 1 chunks",
       chunked(1),
       {32, 64}},
      {"lines fit, the joined text does not",
       1024,
       64,
       std::vector<std::string>(5, std::string(553, 'a')),
       "INFO Chunked summarization: 792 transcript tokens, 790 available, 1 chunks",
       chunked(1),
       {32, 64}},
      {"overhead at the context: one chunk per line",
       192,
       64,
       {"a", "bb", "ccc"},
       "INFO Chunked summarization: 3 transcript tokens, 0 available, 3 chunks",
       chunked(3),
       {32, 32, 32, 64}},
      {"large max tokens: map passes get 768",
       1024,
       4096,
       {"a", "b"},
       "INFO Chunked summarization: 1 transcript tokens, 0 available, 2 chunks",
       chunked(2),
       {768, 768, 4096}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run `SetUp` once, so each case tears down first and then starts
    // afresh. The last case is torn down by the framework, which keeps the calls paired.
    TearDown();
    SetUp();
    select_model(c.context, c.max_tokens);
    std::vector<std::pair<std::optional<std::string>, std::string>> lines;
    for (const auto& l : c.lines) lines.emplace_back(std::nullopt, l);
    const auto id = named_session(lines);

    auto r = summarize(id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->content, "Notes for the team.");
    EXPECT_EQ(road(), c.road);
    // Stops the test here if nothing was logged, because the next line reads the first element.
    ASSERT_FALSE(summary_lines().empty());
    EXPECT_EQ(summary_lines()[0], c.plan_line);

    const auto requests = engine->requests();
    // Collected in order of arrival: one limit per map pass, then the one of the last pass. Map
    // passes get half of the model's limit, 32 for 64, but no more than 768, so 4096 gives 768
    // rather than 2048. The last pass gets the full limit.
    std::vector<std::uint32_t> limits;
    for (const auto& q : requests) {
      limits.push_back(max_tokens(q));
      EXPECT_TRUE(thinking(q));
      // A prefix check, as map and reduce passes may add instructions of their own after the
      // template's prompt. A single pass must send the prompt alone, which is checked below.
      EXPECT_TRUE(system_of(q).starts_with(general_prompt()));
    }
    EXPECT_EQ(limits, c.limits);
    if (requests.size() == 1) {
      // One request means that the single pass was taken. That case has exactly one line, without
      // a label, so the user text is the heading followed by the line as it is.
      EXPECT_EQ(system_of(requests[0]), general_prompt());
      EXPECT_EQ(user_of(requests[0]), "Transcript:\n\n" + c.lines[0]);
    } else {
      // The last request is the combining one and carries no part number, so it is left out of the
      // count and of the loop.
      const auto n = requests.size() - 1;
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(user_of(requests[i]).starts_with(fmt::format("Transcript (part {}/{}):\n\n", i + 1, n)));
      }
    }
  }
}

TEST_F(SummaryPipeline, AReduceInputOverTheBudgetIsCutBetweenCharacters) {
  // The same limits as in the boundary cases above, so 2766 bytes are one token over the budget
  // and lead to one map pass and one reduce pass.
  select_model(1024, 64);
  const auto id = named_session({{std::nullopt, std::string(2766, 'a')}});
  std::string umlauts;
  // Two bytes per character, so 1400 of them are 2800 bytes. The log line below reports 2800 as
  // well, which shows that its "chars" are bytes.
  for (int i = 0; i < 1400; ++i) umlauts += "\xC3\xA4";
  // Scripts the map reply alone. The reduce pass then gets the default reply, whose text does not
  // matter here.
  engine->script({answer({umlauts})});

  auto r = summarize(id);
  ASSERT_TRUE(r) << r.error();
  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  // Rebuilds the uncut reduce prompt with the pipeline's own builder, so that the sent text can be
  // compared with an exact prefix of it. The size check below pins the numbers: 2938 bytes at 3.5
  // bytes to a token round up to 840 tokens.
  const auto full = summarization::templates::build_reduce_prompt(general_prompt(), {umlauts}, std::nullopt);
  ASSERT_EQ(full.user.size(), 2938u);  // 840 tokens
  // 790 tokens are 2765 bytes; the character at 2764..2765 would straddle the limit.
  EXPECT_EQ(user_of(requests[1]), full.user.substr(0, 2764));
  // The cut takes away from the user text alone; the instructions must arrive whole.
  EXPECT_EQ(system_of(requests[1]), full.system);
  const std::string warn = "WARN Reduce input (840 tokens) exceeds available context (790 tokens), truncating";
  EXPECT_EQ(summary_lines(),
            (std::vector<std::string>{"INFO Chunked summarization: 791 transcript tokens, 790 available, 1 chunks",
                                      "INFO Chunk 1/1 summary: 2800 chars", warn}));
}

// Two lines under a budget of 0 make two map passes and a reduce pass, and the recording title
// adds a title request. One run therefore shows the language rule in each kind of chunked request.
TEST_F(SummaryPipeline, TheSessionLanguageRuleReachesEverySystemText) {
  struct Case {
    std::string name;
    std::optional<std::string> language;
    bool session_row = true;
    bool rule;
  };
  const std::vector<Case> cases = {
      {"German", "de", true, true}, {"no language", std::nullopt, true, false}, {"no session row", "de", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    select_model(192, 64);  // budget 0: map and reduce passes
    // An id that no session in the fresh database has. The branch below replaces it when the case
    // wants a row.
    std::int64_t id = 99;
    if (c.session_row) {
      id = add_session({{"Anna", "a"}, {"Ben", "b"}});
      ASSERT_TRUE(app->db().execute("UPDATE sessions SET language = ?1 WHERE id = ?2", c.language, id));
    } else {
      // Segments left without their session.
      ASSERT_TRUE(app->db().execute_batch("PRAGMA foreign_keys = OFF"));
      add_lines(id, {{"Anna", "a"}, {"Ben", "b"}});
      // Switched back on before the summary is made, so that storing it without its session fails,
      // as the check after the call expects.
      ASSERT_TRUE(app->db().execute_batch("PRAGMA foreign_keys = ON"));
    }
    auto r = summarize(id);
    EXPECT_EQ(r.has_value(), c.session_row);  // without its row the summary cannot be stored
    const auto requests = engine->requests();
    // Without the session row the three summary passes still run, but storing fails afterwards and
    // no title is asked for. An assertion, because the loop and the access to `requests[3]` depend
    // on the size.
    ASSERT_EQ(requests.size(), c.session_row ? 4u : 3u);  // 2 map, reduce, title
    // Compared in both directions: the rule must be at the very end when a language is set, and
    // must be missing when there is no language or no row to read it from.
    for (const auto& q : requests) EXPECT_EQ(system_of(q).ends_with(kGermanRule), c.rule) << system_of(q);
    if (c.session_row) {
      EXPECT_EQ(system_of(requests[3]), kTitleSystem + (c.rule ? kGermanRule : ""));
    }
  }
}

TEST_F(SummaryPipeline, TheTemplatePromptIsCutAtItsTranscriptMark) {
  select_model(1024, 64);
  // One session serves all three templates. As its title is already chosen, each summary adds
  // exactly one request.
  const auto id = named_session({{std::nullopt, "Hello"}});
  const std::pair<std::string, std::string> cases[] = {
      {"{transcript} and more", ""},
      {"  Be brief.\n\n{transcript}\nThanks", "Be brief."},
      {"  Be brief.  ", "  Be brief.  "},
  };
  // Counts the finished cases. It gives each template a different name and is also the number of
  // requests expected so far.
  std::size_t n = 0;
  // A mark at the very start leaves an empty system text, and a mark further on keeps the trimmed
  // text before it. Without a mark the prompt is sent untouched, outer spaces included, so
  // trimming goes with the cut.
  for (const auto& [prompt, system] : cases) {
    auto t =
        db::templates::insert(app->db(), "T" + std::to_string(n), "t" + std::to_string(n), std::nullopt, prompt, 9);
    ASSERT_TRUE(t);
    ASSERT_TRUE(summarize(id, *t));
    // The increment sits inside the assertion, which evaluates its arguments once, so `n` grows by
    // one per case.
    ASSERT_EQ(engine->requests().size(), ++n);
    EXPECT_EQ(system_of(engine->requests().back()), system) << prompt;
  }
}

// Goes through the pipeline's failures in roughly the order of its steps. Each case starts from a
// setup that would succeed and breaks one thing, so the error text, the events and the request
// count show how far the run came.
TEST_F(SummaryPipeline, FailuresEndWithTheirTextsAndStoreNothing) {
  struct Case {
    std::string name;
    // Runs after the model is selected and the session is stored, so it can override either. Cases
    // that need no change pass a null pointer, which the loop skips.
    std::function<void(SummaryPipeline&)> arrange;
    std::vector<std::string> lines = {"Hello there"};
    std::int64_t template_id = kGeneral;
    // Left empty where the text contains the path of the app's own directory. The loop then builds
    // the expected text itself.
    std::string error;
    // Shows the stage reached. Failures while the input is gathered send nothing, and those while
    // the engine starts leave "generating" alone. A failed map pass ends the list without an error
    // event, whereas a failed single or reduce pass ends it with "progress error".
    std::vector<std::string> road;
    std::size_t requests = 0;
  };
  // Under the 192-token context these lines make three chunks, so a map pass can fail with others
  // before or after it.
  const auto three = std::vector<std::string>{"a", "b", "c"};
  const std::vector<std::string> generating = {"progress generating"};
  const std::vector<Case> cases = {
      {"poisoned database lock",
       [](auto& t) { t.poison(t.app->state().db); },
       {"x"},
       kGeneral,
       "poisoned lock: another task failed inside",
       {}},
      {"poisoned engine lock",
       [](auto& t) { t.poison(t.app->state().llama_server); },
       {"x"},
       kGeneral,
       "poisoned lock: another task failed inside",
       generating},
      {"missing template", nullptr, {"x"}, 999, "Template not found: Query returned no rows", {}},
      {"no transcript", nullptr, {}, kGeneral, "No transcript available. Please transcribe the session first.", {}},
      {"no model selected",
       [](auto& t) { ASSERT_TRUE(t.app->db().execute("UPDATE models SET is_selected = 0")); },
       {"x"},
       kGeneral,
       "No summarization model selected. Please download one in Settings.",
       {}},
      {"model not downloaded",
       [](auto& t) { ASSERT_TRUE(t.app->db().execute("UPDATE models SET file_path = NULL WHERE is_selected = 1")); },
       {"x"},
       kGeneral,
       "Summarization model not downloaded",
       {}},
      {"model path climbs out",
       [](auto& t) { t.select_model(1024, 64, "../tiny.gguf"); },
       {"x"},
       kGeneral,
       "Invalid model file path: ../tiny.gguf",
       {}},
      {"absolute model path",
       [](auto& t) { t.select_model(1024, 64, "/llm/tiny.gguf"); },
       {"x"},
       kGeneral,
       "Invalid model file path: /llm/tiny.gguf",
       {}},
      {"engine not installed",
       [](auto& t) { std::filesystem::remove(t.models_dir() / "llama-server"); },
       {"x"},
       kGeneral,
       "",
       generating},
      {"engine exits at once",
       [](auto& t) { t.app->state().llama_server.lock().value()->extra_env.clear(); },
       {"x"},
       kGeneral,
       "llama-server failed to start: llama-server process exited unexpectedly. Check logs for details.",
       generating},
      {"single pass fails",
       [](auto& t) { t.engine->script({failure()}); },
       {"x"},
       kGeneral,
       "Summary generation failed: " + kFailureText,
       {"progress generating", "progress error"},
       1},
      {"single pass breaks off after pieces",
       [](auto& t) {
         // Two pieces and then an end without [DONE]. They have already been streamed, hence
         // "tokens" in the events, but the partial text must not be stored.
         t.engine->script({answer({"Half ", "a "}, false)});
       },
       {"x"},
       kGeneral,
       "Summary generation failed: Stream error from llama-server: the reply ended before [DONE]",
       {"progress generating", "tokens", "progress error"},
       1},
      {"single pass thinks only",
       [](auto& t) {
         // Text between the think tags is not part of the summary, so this complete reply counts
         // as empty. No "tokens" entry is expected, which means that the thinking is not streamed
         // either.
         t.engine->script({answer({"<think>", "all of it", "</think>"})});
       },
       {"x"},
       kGeneral,
       "Summary generation failed: the model returned no text",
       {"progress generating", "progress error"},
       1},
      {"second map pass fails",
       [](auto& t) {
         // Overrides the loop's limits. With a context of 192 and an overhead of 192 the budget is
         // 0, so each line becomes a chunk.
         t.select_model(192, 64);
         t.engine->script({answer({"one"}), failure()});
       },
       three,
       kGeneral,
       "Chunk 2 summarization failed: " + kFailureText,
       {"progress generating", "progress chunked Processing 3 parts...", "progress chunked Summarizing part 1 of 3...",
        "progress chunked Summarizing part 2 of 3..."},
       2},
      {"map pass thinks only",
       [](auto& t) {
         t.select_model(192, 64);
         // Here both tags arrive within a single piece. The run stops at this first chunk, so one
         // request is expected for three lines.
         t.engine->script({answer({"<think>x</think>"})});
       },
       three,
       kGeneral,
       "Chunk 1 summarization failed: the model returned no text",
       {"progress generating", "progress chunked Processing 3 parts...", "progress chunked Summarizing part 1 of 3..."},
       1},
      {"reduce fails",
       [](auto& t) {
         t.select_model(192, 64);
         // One reply per map pass in the order of the chunks, so the failure falls to the fourth
         // request, the reduce pass.
         t.engine->script({answer({"1"}), answer({"2"}), answer({"3"}), failure()});
       },
       three,
       kGeneral,
       "Summary generation failed: " + kFailureText,
       {"progress generating", "progress chunked Processing 3 parts...", "progress chunked Summarizing part 1 of 3...",
        "progress chunked Summarizing part 2 of 3...", "progress chunked Summarizing part 3 of 3...",
        "progress generating Combining summaries...", "progress error"},
       4},
      {"reduce thinks only",
       [](auto& t) {
         t.select_model(192, 64);
         // The think block is never closed, and what follows the opening tag must still count as
         // thinking and not as summary text.
         t.engine->script({answer({"1"}), answer({"2"}), answer({"3"}), answer({"<think>", "x"})});
       },
       three,
       kGeneral,
       "Summary generation failed: the model returned no text",
       {"progress generating", "progress chunked Processing 3 parts...", "progress chunked Summarizing part 1 of 3...",
        "progress chunked Summarizing part 2 of 3...", "progress chunked Summarizing part 3 of 3...",
        "progress generating Combining summaries...", "progress error"},
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app and engine for each case, because the arrangements poison locks, delete the
    // engine program and change the selected model. None of that may carry over.
    TearDown();
    SetUp();
    select_model(1024, 64);
    std::vector<std::pair<std::optional<std::string>, std::string>> lines;
    for (const auto& l : c.lines) lines.emplace_back(std::nullopt, l);
    // A session with a recording title: a stored summary would also ask for a title.
    const auto id = c.lines.empty() ? 77 : add_session(lines);
    // Comes after the session and the model are in place, since some arrangements change those
    // rows or make the database lock unusable.
    if (c.arrange) c.arrange(*this);

    auto r = summarize(id, c.template_id);
    EXPECT_FALSE(r);
    // Reading `error()` from a result that holds a value is not allowed, so a case that succeeds
    // by mistake is reported above and left here.
    if (r) continue;
    const auto error = c.error.empty() ? "Failed to start llama-server: llama-server binary not found at " +
                                             (models_dir() / "llama-server").string() + ". Please download it first."
                                       : c.error;
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(road(), c.road);
    EXPECT_EQ(engine->requests().size(), c.requests);
    // The checks below read the database, whose lock this case has poisoned.
    if (c.name.starts_with("poisoned database")) continue;
    EXPECT_TRUE(stored(id).empty());
    // The case without lines has no session row under its id, and `title_of` dereferences the row
    // it looks up.
    if (!c.lines.empty()) {
      EXPECT_TRUE(title_of(id).starts_with("Recording "));
    }
  }
}

TEST_F(SummaryPipeline, AFirstSummaryNamesARecordingSession) {
  select_model(1024, 64);
  const auto id = add_session(meeting_talk(4));
  const std::string title = "Release date moves to Thursday after the testing team asked for two more days";
  // The replies are served in order of arrival: the first is for the summary, the second for the
  // title. The title comes in quotes and with a full stop, although the prompt forbids both, so
  // the clean-up has something to remove.
  engine->script({answer({"## Summary\n", "- The release ", "moves to Thursday."}), answer({"\"" + title + ".\""})});

  auto r = summarize(id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(road(),
            (std::vector<std::string>{"progress generating", "tokens", "progress complete", "session-changed"}));
  // The payload is the bare session id, not an object.
  EXPECT_EQ(app->events("session-changed").at(0).payload, id);
  // Only the summary's pieces reach the windows.
  EXPECT_EQ(streamed(), "## Summary\n- The release moves to Thursday.");
  // Quotes and full stop are gone, and the text is cut between words: 48 characters up to
  // "testing", then three dots. The next word would have made it 53 characters before the dots.
  const std::string stored_title = "Release date moves to Thursday after the testing...";
  EXPECT_EQ(title_of(id), stored_title);
  EXPECT_EQ(summary_lines().back(), "INFO Auto-generated session title: \"" + stored_title + "\"");

  const auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The title request turns thinking off, while the summary request leaves the field out.
  EXPECT_FALSE(thinking(requests[1]));
  EXPECT_EQ(requests[1]["chat_template_kwargs"].dump(), R"({"enable_thinking":false})");
  EXPECT_EQ(max_tokens(requests[1]), 64u);
  EXPECT_EQ(system_of(requests[1]), kTitleSystem);
  // The title is drawn from the finished summary and not from the transcript.
  EXPECT_EQ(user_of(requests[1]), r->content);
}

TEST_F(SummaryPipeline, OnlyAFirstSummaryOfAnUnrenamedSessionAsksForATitle) {
  select_model(1024, 64);
  const auto id = add_session(meeting_talk(2));
  // Counts over all requests since the start of the test, so the expected numbers below are
  // running totals.
  const auto title_requests = [&] {
    std::size_t n = 0;
    for (const auto& q : engine->requests()) n += !thinking(q);
    return n;
  };
  // Used instead of a script because the number of requests is what is being tested. Summaries and
  // titles get the same text, and only the title check depends on it.
  engine->fallback(answer({"Weekly planning"}));
  ASSERT_TRUE(summarize(id));
  EXPECT_EQ(title_requests(), 1u);
  EXPECT_EQ(title_of(id), "Weekly planning");

  // A second summary; then a first one of a session the user renamed.
  ASSERT_TRUE(app->db().execute("UPDATE sessions SET title = 'Recording again' WHERE id = ?1", id));
  ASSERT_TRUE(summarize(id));
  EXPECT_EQ(title_requests(), 1u);
  // The opposite case: this session has no summary yet, but its title does not look like a
  // recording's.
  const auto renamed = add_session(meeting_talk(2), "Budget review");
  ASSERT_TRUE(summarize(renamed));
  EXPECT_EQ(title_requests(), 1u);

  // Without its summaries the session is new to summaries again.
  for (const auto& s : stored(id)) ASSERT_TRUE(delete_summary(*app, s.id));
  ASSERT_TRUE(summarize(id));
  EXPECT_EQ(title_requests(), 2u);
  EXPECT_EQ(title_of(id), "Weekly planning");
  EXPECT_EQ(title_of(renamed), "Budget review");
}

TEST_F(SummaryPipeline, AFailedTitleIsLoggedAndTheSummaryStillAnswered) {
  select_model(1024, 64);
  // Two ways to end up without a title: the request fails, or the reply consists of nothing but
  // quotes and spaces and is empty after the clean-up.
  const std::pair<Reply, std::string> cases[] = {
      {failure(), "Title generation LLM call failed: " + kFailureText},
      {answer({" \"\" "}), "LLM returned empty title"},
  };
  for (const auto& [reply, reason] : cases) {
    const auto id = add_session(meeting_talk(2));
    engine->script({answer({"Notes."}), reply});
    auto r = summarize(id);
    ASSERT_TRUE(r) << r.error();
    // The summary is stored whether or not the title works out, and the session keeps its
    // recording title.
    EXPECT_EQ(stored(id).size(), 1u);
    EXPECT_TRUE(title_of(id).starts_with("Recording "));
    EXPECT_EQ(summary_lines().back(), "WARN Failed to auto-generate session title: " + reason);
  }
  // Checked after both cases: the event announces a changed title, and neither case changed one.
  EXPECT_TRUE(app->events("session-changed").empty());
}

// Another program holds the write lock past the busy wait when the summary's row (or later its
// title) is written: the finished work is kept, the call waits, and once the hold ends it is
// stored without any further command; the events end with `complete`.
TEST_F(SummaryPipeline, WhatTheEngineFinishedUnderAHoldIsStoredOnceItEnds) {
  struct Case {
    std::string name;
    bool hold_the_title;  // the hold meets the title's rename, else the summary's insert
    std::string owed;     // the line that says it is kept
  };
  const std::vector<Case> cases = {
      {"summary", false,
       "WARN The summary of session {} could not be stored yet (Database error: database is locked); retrying every "
       "second"},
      {"title", true,
       "WARN The title of session {} could not be stored yet (Database error: database is locked); retrying every "
       "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    select_model(1024, 64);
    const auto id = add_session(meeting_talk(2));
    auto title = answer({"Weekly planning"});
    auto gate = std::make_shared<Gate>();
    if (c.hold_the_title) {
      // One byte, then nothing until the gate opens.
      title.cuts = {1};
      title.gate = gate;
    }
    // The script holds a copy of `title`, but the gate is shared through its pointer, so opening
    // it from the test still releases the reply.
    engine->script({answer({"Notes ", "for ", "the ", "team."}), title});
    // Declared first, so that a failed case lets the hold go before it waits for the call.
    std::future<commands::CommandResult<Summary>> run;
    // Empty at first, because the two cases take the lock at different moments: before the call
    // starts for the summary, and after "complete" for the title.
    std::unique_ptr<WriteLock> held;
    if (!c.hold_the_title) held = std::make_unique<WriteLock>(app->dir() / "data");
    run = std::async(std::launch::async, [&] { return summarize(id); });
    // The order matters: wait for "complete", take the write lock, then open the gate. With the
    // gate opened first, the rename could finish before the lock is held.
    if (c.hold_the_title) {
      // Taken once the summary is stored, before the title comes.
      ASSERT_TRUE(app->wait_for_events([](const auto& events) {
        return std::ranges::any_of(
            events, [](const auto& e) { return e.payload.contains("status") && e.payload["status"] == "complete"; });
      }));
      held = std::make_unique<WriteLock>(app->dir() / "data");
      gate->open();
    }
    ASSERT_TRUE(held->held());
    // The pattern comes from the table and is not a compile-time constant, so it has to be passed
    // through `fmt::runtime`.
    const auto owed = fmt::format(fmt::runtime(c.owed), id);
    const auto answered = [&](std::chrono::milliseconds wait) {
      return run.wait_for(wait) == std::future_status::ready;
    };
    // Also ends when the call returns early, so that a wrong answer is reported at once by the
    // next check and not after a long wait. The line must appear once: later retries do not repeat
    // it.
    ASSERT_TRUE(eventually([&] { return std::ranges::count(summary_lines(), owed) == 1 || answered({}); }));
    // Kept: the call still waits, nothing of it is stored.
    ASSERT_FALSE(answered(std::chrono::milliseconds(300))) << [&] {
      auto r = run.get();
      return r ? std::string("stored") : r.error();
    }();
    // In the title case the summary was written before the lock was taken, so its row is there and
    // just the rename is outstanding.
    EXPECT_EQ(stored(id).size(), c.hold_the_title ? 1u : 0u);
    EXPECT_TRUE(title_of(id).starts_with("Recording "));

    held->release();
    auto r = run.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(road(),
              (std::vector<std::string>{"progress generating", "tokens", "progress complete", "session-changed"}));
    const auto rows = stored(id);
    // Exactly one row although the write was tried several times, and the id in the answer must be
    // the one of that row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, r->id);
    EXPECT_EQ(rows[0].content, "Notes for the team.");
    EXPECT_EQ(title_of(id), "Weekly planning");
    auto integrity = app->db().query("PRAGMA integrity_check")->one([](db::Row& row) { return row.text(0); });
    EXPECT_EQ(integrity ? *integrity : integrity.error().display(), "ok");
  }
}

// Quit while finished summaries wait for the database under another program's hold: no
// summary waits out a busy wait behind another's, and each one the exit could not store is
// named in its log, none lost unseen; once the hold ends they are stored all the same.
TEST_F(SummaryPipeline, QuitNamesEveryFinishedSummaryItCouldNotStore) {
  select_model(1024, 64);
  std::vector<std::int64_t> ids;
  // Titles of their own: no title is asked for.
  for (const auto* title : {"Planning", "Budget", "Hiring"}) ids.push_back(add_session(meeting_talk(2), title));
  // The three requests can arrive in any order, so their replies are the same.
  engine->script({answer({"Notes."}), answer({"Notes."}), answer({"Notes."})});
  // Taken before the calls start, so none of the three can store its summary in time.
  auto held = std::make_unique<WriteLock>(app->dir() / "data");
  ASSERT_TRUE(held->held());
  std::vector<std::future<commands::CommandResult<Summary>>> runs;
  // The id is captured by value, since the loop variable is gone by the time the call runs.
  for (const auto id : ids) runs.push_back(std::async(std::launch::async, [this, id] { return summarize(id); }));
  // All three finished, each on its way to its first write or owed already.
  ASSERT_TRUE(eventually([&] {
    // The lock is taken anew on each poll and released in between, so that the pipeline can go on.
    // A summary counts in one of two places, its first write or the owed list, and the sum reaches
    // three when all have finished.
    auto owed = app->state().owed.lock();
    return owed && (*owed)->first_writes + (*owed)->summaries.size() == ids.size();
  }));
  // Called while the other program still holds the lock, so nothing can be stored during the exit.
  lifecycle::on_exit(app);
  for (const auto id : ids) {
    // Exactly one line per session: none is missing, and none is reported twice by its own call
    // and by the exit.
    EXPECT_EQ(log->count(fmt::format("WARN parlowen_lib::commands::owed: Not written before the exit: the General "
                                     "summary of session {} (Database error: database is locked)",
                                     id)),
              1u)
        << ::testing::PrintToString(log->lines());
    EXPECT_TRUE(stored(id).empty());
  }
  held->release();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The calls are still waiting after the exit and must each end with success once the lock is
    // free.
    auto r = runs[i].get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(stored(ids[i]).size(), 1u);
  }
  auto integrity = app->db().query("PRAGMA integrity_check")->one([](db::Row& row) { return row.text(0); });
  EXPECT_EQ(integrity ? *integrity : integrity.error().display(), "ok");
}

TEST_F(SummaryPipeline, TwoSummariesAtOnceStoreTwoAndNameTheSessionOnce) {
  select_model(1024, 64);
  const auto id = add_session(meeting_talk(2));
  // Neither call has a script: how their requests interleave is open, and the default reply fits
  // both summaries and the title.
  auto first = std::async(std::launch::async, [&] { return summarize(id); });
  auto second = std::async(std::launch::async, [&] { return summarize(id); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(stored(id).size(), 2u);
  std::size_t titles = 0;
  // Both calls may find the session without a summary when they start, yet one title request and
  // one change event are expected in all.
  for (const auto& q : engine->requests()) titles += !thinking(q);
  EXPECT_EQ(titles, 1u);
  EXPECT_EQ(app->events("session-changed").size(), 1u);
}

// The second summary finds the engine started but not yet ready: it waits too.
TEST_F(SummaryPipeline, SummariesThatStartTogetherBothWaitForTheEngine) {
  select_model(1024, 64);
  const auto first = add_session(meeting_talk(2), "Planning");
  const auto second = add_session(meeting_talk(2), "Budget");
  // Set before either call starts, so the first probe cannot find the engine ready.
  engine->set_loading(true);
  auto a = std::async(std::launch::async, [&] { return summarize(first); });
  auto b = std::async(std::launch::async, [&] { return summarize(second); });
  // This event is sent before the engine is started, so two of them show that both calls have
  // reached that step.
  ASSERT_TRUE(app->wait_for_events([](const auto& events) {
    int generating = 0;
    for (const auto& e : events) generating += e.name == "summary-progress" && e.payload["status"] == "generating";
    return generating == 2;
  }));
  // One more probe after both have asked for the engine, then the model is loaded.
  const auto seen = engine->probes();
  // Polls for up to about ten seconds, 2000 times 5 ms, until the probe count has grown past the
  // value just read.
  for (int i = 0; i < 2000 && engine->probes() <= seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  engine->set_loading(false);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  // The sessions have chosen titles, so there are exactly two chat requests, and neither may come
  // before /health has answered 200.
  EXPECT_EQ(engine->after_health(), (std::vector<bool>{true, true}));
}

TEST_F(SummaryPipeline, TheCommandsAnswerTheStoredSummaries) {
  select_model(1024, 64);
  const auto id = add_session(meeting_talk(2), "Planning");
  auto made = app->runtime().block_on(generate_summary(app, id, kGeneral));
  ASSERT_TRUE(made) << made.error();
  const auto j = db::summaries::to_json(*made);
  std::vector<std::string> keys;
  // The order is compared too. It is not alphabetical, so the object has to keep its fields in the
  // order in which they were added.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "session_id", "template_id", "template_name", "content", "model_used",
                                            "generation_duration_ms", "created_at"}));
  EXPECT_EQ(j["session_id"], id);
  EXPECT_EQ(j["template_id"], kGeneral);
  EXPECT_EQ(j["template_name"], "General");
  EXPECT_EQ(j["content"], "Notes for the team.");
  EXPECT_EQ(j["model_used"], "Qwen3 4B (Default)");
  EXPECT_GE(j["generation_duration_ms"].get<std::int64_t>(), 0);
  // The answer shows local time with its offset; the list shows the stored UTC text.
  EXPECT_TRUE(std::regex_match(made->created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")))
      << made->created_at;
  auto listed = get_summaries(*app, id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(std::regex_match(listed->at(0).created_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << listed->at(0).created_at;
  // The two forms of the time are the one difference allowed between the answer and the listed
  // row, so it is evened out before everything else is compared.
  auto answered = *made;
  answered.created_at = listed->at(0).created_at;
  EXPECT_EQ(listed->at(0), answered);

  // Newest first; an empty list for none and for an unknown session.
  ASSERT_TRUE(app->db().execute("UPDATE summaries SET created_at = '2020-01-01 00:00:00'"));
  ASSERT_TRUE(db::summaries::insert(app->db(), id, std::nullopt, "Old", "later", std::nullopt, std::nullopt));
  listed = get_summaries(*app, id);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).content, "later");
  EXPECT_EQ(listed->at(1).id, made->id);
  const auto empty = add_session({});
  EXPECT_TRUE(get_summaries(*app, empty)->empty());
  EXPECT_TRUE(get_summaries(*app, 4242)->empty());

  EXPECT_TRUE(delete_summary(*app, made->id));
  EXPECT_TRUE(delete_summary(*app, made->id));  // gone already: no error either
  // The row inserted directly is left, so deleting takes away the named summary and not the
  // session's others.
  EXPECT_EQ(get_summaries(*app, id)->size(), 1u);
}

TEST_F(SummaryPipeline, TheCommandsAnswerTheirFailures) {
  const auto id = add_session({});
  auto none = app->runtime().block_on(generate_summary(app, id, kGeneral));
  EXPECT_EQ(none.error(), "No transcript available. Please transcribe the session first.");
  // With a line in place the transcript check passes, and the unknown template is what fails next.
  add_lines(id, {{std::nullopt, "x"}});
  auto missing = app->runtime().block_on(generate_summary(app, id, 999));
  EXPECT_TRUE(missing.error().starts_with("Template not found: ")) << missing.error();
  // Both failures come before the first progress event, so the windows hear nothing of these runs.
  EXPECT_TRUE(app->events().empty());

  // Makes the queries themselves fail, to show that database errors come back as text with their
  // own prefix.
  ASSERT_TRUE(app->db().execute_batch("DROP TABLE summaries"));
  EXPECT_TRUE(get_summaries(*app, id).error().starts_with("Database error: no such table"))
      << get_summaries(*app, id).error();
  EXPECT_TRUE(delete_summary(*app, 1).error().starts_with("Database error: no such table"));
  // Comes last, because a poisoned lock stays poisoned and every later command on this app would
  // fail on it.
  poison(app->state().db);
  EXPECT_EQ(get_summaries(*app, id).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(delete_summary(*app, 1).error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace parlowen::test
