// The summary pipeline's own cost on top of the engine: generate_summary_inner on the real
// llama-server (tiny model, one thread) against the same engine requests sent one after
// another on one libcurl handle (no curl process per request), in alternating pairs. The
// requests (prompt pairs and limits) are built once by the benchmark with the pipeline's own
// texts; the reduce request combines part summaries that the engine wrote once before the
// pairs start.
// - SinglePass: one request, 64 tokens.
// - Chunked: three map requests of 32 tokens and a reduce request of 64.
// Besides the ratio, the time of the pipeline's database statements, prompt building and
// events (measured on their own, per summary) as shares of its run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "commands/summary.h"
#include "db/models.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/summaries.h"
#include "db/templates.h"
#include "events.h"
#include "models/manager.h"
#include "pairs.h"
#include "state.h"
#include "summarization/engine.h"
#include "summarization/server.h"
#include "summarization/templates.h"
#include "support/meeting_talk.h"
#include "support/test_engine.h"
#include "text.h"

namespace {

namespace engine = parlowen::summarization::engine;
namespace templates = parlowen::summarization::templates;
namespace db = parlowen::db;
using parlowen::test::FakeApp;
using templates::PromptPair;

constexpr std::int64_t kGeneral = 4;
constexpr std::uint32_t kContext = 1024;
constexpr std::uint32_t kMaxTokens = 64;  // 790 tokens available for the General prompt

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

template <class T>
double seconds_of(T f, int times) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / times;
}

std::vector<templates::TranscriptLine> dialogue(int n) {
  std::vector<templates::TranscriptLine> out;
  std::int64_t at = 0;
  for (auto& [label, text] : parlowen::test::meeting_talk(n)) {
    out.push_back({0, 0, std::move(label), at, at + 900, std::move(text), {}});
    at += 1000;
  }
  return out;
}

struct Fixture {
  std::shared_ptr<FakeApp> app = FakeApp::create();
  parlowen::test::InstalledEngine installed = parlowen::test::install_test_engine(app);
  std::vector<templates::TranscriptLine> lines;
  std::int64_t session_id = 0;
  std::string system;  // the General prompt, cut

  explicit Fixture(int n) : lines(dialogue(n)) {
    const auto llm = installed.models_dir / "llm";
    std::filesystem::create_directories(llm);
    parlowen::test::write_test_model(llm / "tiny.gguf");
    auto& conn = app->db();
    const std::string metadata =
        R"({"context_size":)" + std::to_string(kContext) + R"(,"max_tokens":)" + std::to_string(kMaxTokens) + "}";
    if (!conn.execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = 'llm/tiny.gguf', metadata = "
                      "?1 WHERE id = 'qwen3-4b-q4'",
                      metadata)) {
      die("cannot select the model");
    }
    // A title the user chose: no title request.
    if (!conn.execute("INSERT INTO sessions (title, status, created_at) VALUES ('Planning', 'completed', 'x')")) {
      die("cannot add the session");
    }
    session_id = conn.last_insert_rowid();
    std::vector<db::segments::NewSegment> segments;
    for (const auto& l : lines)
      segments.push_back({session_id, l.speaker_label, l.start_time_ms, l.end_time_ms, l.text, {}});
    if (!db::segments::insert_batch(conn, segments)) die("cannot store the transcript");
    const std::string prompt = db::templates::kBuiltIns[3].system_prompt;
    system = std::string(parlowen::text::trim_unicode(prompt.substr(0, prompt.find("{transcript}"))));
  }
  ~Fixture() { FakeApp::release(app); }

  void summarize() {
    auto r = app->runtime().block_on(parlowen::commands::summary::generate_summary_inner(app, session_id, kGeneral));
    if (!r) die("generate_summary_inner failed: " + r.error());
  }

  // The running engine, as the pipeline left it.
  parlowen::summarization::server::Running engine() {
    auto g = app->state().llama_server.lock();
    if (!g || !(*g)->child) die("no engine");
    return {(*g)->port, (*g)->api_key, false, true};
  }
};

// Sends `requests` (prompt pair, max tokens) one after another on one libcurl handle. Each
// request opens its own connection, as the pipeline's client does (a connection kept from
// the previous pair failed with "Failed sending data to the peer" once ours had run). The
// streamed answer is read to its end and dropped.
class CurlRequests {
 public:
  CurlRequests(const parlowen::summarization::server::Running& engine,
               const std::vector<std::pair<PromptPair, std::uint32_t>>& requests)
      : url_("http://127.0.0.1:" + std::to_string(engine.port) + "/v1/chat/completions"), curl_(curl_easy_init()) {
    if (curl_ == nullptr) die("curl_easy_init failed");
    for (const auto& [prompt, max_tokens] : requests) {
      bodies_.push_back(engine::request_body(prompt.system, prompt.user, max_tokens, true));
    }
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + engine.api_key).c_str());
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
  }
  CurlRequests(const CurlRequests&) = delete;
  CurlRequests& operator=(const CurlRequests&) = delete;
  ~CurlRequests() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  std::size_t size() const { return bodies_.size(); }

  void operator()() const {
    for (const auto& body : bodies_) {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (const auto rc = curl_easy_perform(curl_); rc != CURLE_OK)
        die(std::string("curl request failed: ") + curl_easy_strerror(rc));
      long code = 0;
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
      if (code != 200) die("the engine answered " + std::to_string(code));
    }
  }

 private:
  std::string url_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::vector<std::string> bodies_;
};

// The pipeline's work besides the engine, per summary: its database statements, its prompt
// building and its events (`tokens` summary-token events and `progress` summary-progress).
void shares(benchmark::State& state, Fixture& f, std::size_t tokens, std::size_t progress) {
  auto& app = *f.app;
  const double database = seconds_of(
      [&] {
        auto conn = app.state().db.lock();
        auto& c = **conn;
        (void)db::templates::get_prompt(c, kGeneral);
        (void)db::segments::get_by_session(c, f.session_id);
        auto model = db::models::get_selected(c, "summarization");
        (void)parlowen::models::manager::model_file_path(*app.app_cache_dir(), *(*model)->file_path);
        (void)db::sessions::get_language(c, f.session_id);
        (void)db::summaries::has_summaries(c, f.session_id);
        (void)db::sessions::get_title(c, f.session_id);
        (void)db::summaries::insert(c, f.session_id, kGeneral, "General", "x", "m", 1);
      },
      50);
  const auto available = parlowen::commands::summary::available_tokens(f.system, kMaxTokens, kContext);
  const double prompts = seconds_of(
      [&] {
        const auto text = templates::format_transcript(f.lines);
        benchmark::DoNotOptimize(templates::estimate_tokens(text));
        const auto chunks = templates::plan_chunks(f.lines, available);
        if (chunks.size() == 1 && templates::estimate_tokens(text) <= available) {
          benchmark::DoNotOptimize(templates::build_prompt(f.system, text, std::nullopt));
          return;
        }
        std::vector<std::string> parts;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
          benchmark::DoNotOptimize(templates::build_map_prompt(f.system, templates::format_transcript(chunks[i].lines),
                                                               i + 1, chunks.size(), std::nullopt));
          parts.emplace_back(150, 'x');
        }
        benchmark::DoNotOptimize(templates::build_reduce_prompt(f.system, parts, std::nullopt));
      },
      200);
  const double events = seconds_of(
      [&] {
        for (std::size_t i = 0; i < tokens; ++i) {
          (void)app.emit(parlowen::events::kSummaryToken,
                         to_json(parlowen::commands::summary::SummaryTokenEvent{f.session_id, "piece"}));
        }
        for (std::size_t i = 0; i < progress; ++i) {
          (void)app.emit(parlowen::events::kSummaryProgress,
                         to_json(parlowen::commands::summary::SummaryProgress{f.session_id, "chunked", "detail"}));
        }
      },
      50);
  const double ours = state.counters["ours_ms"] * 1e-3;
  state.counters["db_ms"] = database * 1e3;
  state.counters["prompts_ms"] = prompts * 1e3;
  state.counters["events_ms"] = events * 1e3;
  state.counters["db_share"] = database / ours;
  state.counters["prompts_share"] = prompts / ours;
  state.counters["events_share"] = events / ours;
}

void BM_SinglePass(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f(6);
  f.summarize();  // starts the engine; later runs reuse it
  const auto transcript = templates::format_transcript(f.lines);
  const CurlRequests reference(f.engine(), {{templates::build_prompt(f.system, transcript, std::nullopt), kMaxTokens}});
  reference();
  parlowen::bench::Pairs pairs;
  for (auto _ : state) pairs.run([&] { f.summarize(); }, [&] { reference(); });
  pairs.report(state, "curl");
  shares(state, f, kMaxTokens, 2);
}
BENCHMARK(BM_SinglePass)->Unit(benchmark::kMillisecond)->Iterations(9);

void BM_Chunked(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f(100);
  const auto available = parlowen::commands::summary::available_tokens(f.system, kMaxTokens, kContext);
  const auto chunks = templates::plan_chunks(f.lines, available);
  if (chunks.size() != 3) die("expected three parts, planned " + std::to_string(chunks.size()));
  f.summarize();
  const auto running = f.engine();
  std::vector<std::pair<PromptPair, std::uint32_t>> requests;
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto map =
        templates::build_map_prompt(f.system, templates::format_transcript(chunks[i].lines), i + 1, 3, std::nullopt);
    auto part = f.app->runtime().block_on(
        engine::generate_inner(running.port, running.api_key, map.system, map.user, kMaxTokens / 2, true, nullptr));
    if (!part) die("map request failed: " + part.error().display());
    parts.push_back(std::move(*part));
    requests.emplace_back(std::move(map), kMaxTokens / 2);
  }
  requests.emplace_back(templates::build_reduce_prompt(f.system, parts, std::nullopt), kMaxTokens);
  const CurlRequests reference(running, requests);
  reference();
  parlowen::bench::Pairs pairs;
  for (auto _ : state) pairs.run([&] { f.summarize(); }, [&] { reference(); });
  pairs.report(state, "curl");
  shares(state, f, kMaxTokens, 6);
}
BENCHMARK(BM_Chunked)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
