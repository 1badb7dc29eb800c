/*
 * Turns a session's transcript into a stored summary and, where wanted, a session title.
 * generate_summary_inner gathers a Plan from the database, gets a running engine, asks it once or
 * once per chunk plus a combining pass, and stores the text. A write that the database cannot take
 * now goes to owed::owe, and the coroutine sleeps until write_owed_end or write_owed_title calls
 * the done callback it left there. The direct and the owed write of a summary share store, so both
 * decide about the title in the same way.
 */
#include "commands/summary.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "commands/model.h"
#include "commands/owed.h"
#include "db/connection.h"
#include "db/models.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/templates.h"
#include "events.h"
#include "logging.h"
#include "models/manager.h"
#include "record.h"
#include "state.h"
#include "summarization/engine.h"
#include "summarization/server.h"
#include "summarization/templates.h"
#include "text.h"
#include "timefmt.h"

namespace parlowen::commands::summary {

namespace {

namespace engine = ::parlowen::summarization::engine;
namespace server = ::parlowen::summarization::server;
namespace templates = ::parlowen::summarization::templates;
using templates::TranscriptLine;

constexpr const char* kTarget = "parlowen_lib::commands::summary";
constexpr const char* kNoText = "the model returned no text";
// A new session's title starts so (the recording commands name it).
constexpr std::string_view kRecordingTitle = "Recording ";
constexpr std::size_t kTitleMaxChars = 50;

bool is_quote(char c) { return c == '\'' || c == '"'; }

// The result of the emit is dropped: a progress event that cannot be sent does not stop the
// summary.
void progress(AppHandle& app, std::int64_t session_id, const char* status,
              std::optional<std::string> detail = std::nullopt) {
  (void)app.emit(events::kSummaryProgress, to_json(SummaryProgress{session_id, status, std::move(detail)}));
}

// The template's prompt up to its first "{transcript}", trimmed; without one, the whole text.
std::string cut_system_prompt(std::string_view prompt) {
  // "Be brief. {transcript} Thanks." gives "Be brief."; what follows the marker is dropped,
  // because the transcript is passed to the prompt builders separately.
  const auto at = prompt.find("{transcript}");
  if (at == std::string_view::npos) return std::string(prompt);
  return std::string(text::trim_unicode(prompt.substr(0, at)));
}

// The longest prefix of `s` (UTF-8) of at most `limit` bytes that ends between characters.
std::string_view prefix_on_char_boundary(std::string_view s, std::size_t limit) {
  // This return also keeps s[limit] below in range. That byte is the first one cut off; while it
  // is a UTF-8 continuation byte, the cut would split a character and moves back. For "aé" (61 C3
  // A9) and limit 2, A9 moves the cut to 1, where C3 starts a character, so "a" is left.
  if (s.size() <= limit) return s;
  while (limit > 0 && (static_cast<unsigned char>(s[limit]) & 0xC0) == 0x80) --limit;
  return s.substr(0, limit);
}

// What the first database phase gathers.
struct Plan {
  std::string template_name;
  std::string system_prompt;  // cut
  std::vector<TranscriptLine> lines;
  std::string model_name;
  // Used both to start the engine and to work out the transcript budget; the two must agree, or a
  // request could outgrow the engine's context.
  std::uint32_t context_size = 0;
  std::uint32_t max_tokens = 0;
  std::filesystem::path models_dir;
  std::filesystem::path model_path;
  // None when the session has no language or it could not be read.
  std::optional<std::string> language;
};

// Collects all that the summary needs from the database before the engine is touched, so a missing
// template, transcript or model is refused without starting a server. The order of the checks
// decides which reason is given when several apply.
CommandResult<Plan> gather(AppHandle& app, std::int64_t session_id, std::int64_t template_id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Plan> {
    Plan plan;

    auto prompt = db::templates::get_prompt(conn, template_id);
    if (!prompt) return reject("Template not found: " + engine_text(prompt.error()));
    plan.template_name = std::move(prompt->name);

    auto segments = db::segments::get_by_session(conn, session_id);
    if (!segments) return reject(segments.error());
    if (segments->empty()) return reject("No transcript available. Please transcribe the session first.");
    plan.lines = std::move(*segments);
    plan.system_prompt = cut_system_prompt(prompt->system_prompt);

    auto model = db::models::get_selected(conn, "summarization");
    if (!model) return reject(model.error());
    if (!*model) return reject(kNoModelSelected);
    plan.context_size = db::models::get_context_size(**model);
    plan.max_tokens = db::models::get_max_tokens(**model);
    // A model can be selected while its row holds no file path, so this is checked before the path
    // is dereferenced.
    if (!(*model)->file_path) return reject("Summarization model not downloaded");
    plan.model_name = (*model)->display_name;

    auto cache_dir = app.app_cache_dir();
    if (!cache_dir) return reject_shell(cache_dir.error());
    plan.models_dir = models::manager::models_dir(*cache_dir);
    // The path goes on the engine's command line: a stored path must stay inside the folder.
    auto model_path = models::manager::model_file_path(*cache_dir, *(*model)->file_path);
    if (!model_path) return reject(model_path.error());
    plan.model_path = std::move(*model_path);

    auto language = db::sessions::get_language(conn, session_id);
    // The language is optional: a failed read is passed over and the prompts are built without
    // one.
    if (language) plan.language = std::move(*language);
    return plan;
  });
}

// The engine, started or reused, ready for requests.
runtime::Task<CommandResult<server::Running>> engine_for(AppHandle& app, const Plan& plan) {
  auto& guarded = app.state().llama_server;
  std::optional<server::Running> running;
  {
    // The lock covers the start or reuse of the server and ends with the block; the Running is
    // moved out so that it outlives the lock.
    auto llama = guarded.lock();
    if (!llama) co_return reject(llama.error());
    auto r = (*llama)->ensure_running(plan.model_path, plan.models_dir, plan.context_size);
    if (!r) co_return reject("Failed to start llama-server: " + r.error().display());
    running = std::move(*r);
  }
  // The wait happens with the lock given up. Held across the co_await, it would block every other
  // call that needs the server until this one was healthy.
  if (!running->ready) {
    auto waiting = server::wait_for_health(running->port, guarded);
    auto healthy = co_await std::move(waiting);
    if (!healthy) co_return reject("llama-server failed to start: " + healthy.error().display());
  }
  co_return std::move(*running);
}

// One request; an empty answer counts as a failure.
runtime::Task<Result<std::string>> ask(const server::Running& engine, const templates::PromptPair& prompt,
                                       std::uint32_t max_tokens, bool thinking, engine::TokenCallback on_token) {
  auto pending = engine::generate_inner(engine.port, engine.api_key, prompt.system, prompt.user, max_tokens, thinking,
                                        std::move(on_token));
  auto answer = co_await std::move(pending);
  // Callers can rely on a successful answer holding at least one byte, so an empty summary is
  // never stored and an empty part never reaches the combining pass.
  if (answer && answer->empty()) co_return error::fail(AppError::general(kNoText));
  co_return answer;
}

using Stored = state::SummaryEnd::Stored;

// Stores a finished summary. Whether the session wants a title is decided under the same hold
// as the insert: of two summaries at once, one names the session.
Result<Stored> store(db::Connection& conn, const state::SummaryEnd& end) {
  // Any failure of the two reads means no title.
  auto has = db::summaries::has_summaries(conn, end.session_id);
  auto title = db::sessions::get_title(conn, end.session_id);
  // Both reads must come before the insert, which would itself make has_summaries true. A session
  // "Recording 12" without summaries wants a title; one renamed to "Team call", or one that
  // already has a summary, does not.
  const bool wanted = has && !*has && title && title->starts_with(kRecordingTitle);
  PW_TRY(id, db::summaries::insert(conn, end.session_id, end.template_id, end.template_name, end.content,
                                   end.model_name, end.duration_ms));
  return Stored{*id, wanted};
}

// The first write of a finished summary, on the blocking pool: stored, refused for good (the
// text), or none when the database did not take it now and the summary is owed.
runtime::Task<std::optional<Expected<Stored>>> store_first(const AppHandlePtr& app, const state::SummaryEnd& end,
                                                           const owed::FirstWrite& first) {
  // The lambda holds references to the caller's values. They stay valid because the coroutine, and
  // its caller in turn, wait for the task before going on.
  auto storing = app->runtime().spawn_blocking([&]() -> std::optional<Expected<Stored>> {
    auto db = app->state().db.lock();
    // A lock that cannot be had is a final refusal, not a reason to owe the summary.
    if (!db) return reject(db.error());
    std::optional<db::connection::WithoutBusyWait> at_once;
    // Declared after the lock, the guard is destroyed before it, so its effect on the connection
    // ends while the connection is still held.
    if (!first.may_wait()) at_once.emplace(**db);
    auto stored = store(**db, end);
    if (stored) return *stored;
    // Only an error that may pass leads to a retry; any other goes back to the caller as the final
    // outcome.
    if (!db::connection::may_pass(stored.error())) return reject(stored.error());
    log::warn(kTarget, "The summary of session {} could not be stored yet ({}); retrying every second", end.session_id,
              stored.error().display());
    return std::nullopt;
  });
  co_return co_await std::move(storing);
}

}  // namespace

nlohmann::ordered_json to_json(const SummaryProgress& p) {
  using record::field;
  return record::write(p, field("session_id", &SummaryProgress::session_id), field("status", &SummaryProgress::status),
                       field("detail", &SummaryProgress::detail));
}

nlohmann::ordered_json to_json(const SummaryTokenEvent& t) {
  using record::field;
  return record::write(t, field("session_id", &SummaryTokenEvent::session_id),
                       field("token", &SummaryTokenEvent::token));
}

// With a prompt estimated at 200 tokens, an answer limit of 2048 and a context of 8192, the
// overhead is 2298, which leaves 5894 and a budget of 5599 after the 5 %.
std::uint32_t available_tokens(std::string_view system_prompt, std::uint32_t max_tokens, std::uint32_t context_size) {
  // Summed wide: limits near the 32-bit top must not wrap into a large budget.
  const std::uint64_t overhead =
      std::uint64_t{templates::estimate_tokens(system_prompt)} + std::uint64_t{max_tokens} + 50;
  // Besides giving 0 for a full context, this keeps the unsigned subtraction below from wrapping.
  if (overhead >= context_size) return 0;
  return static_cast<std::uint32_t>(static_cast<double>(context_size - overhead) * 0.95);
}

// Half the answer limit, capped at 768: 1000 gives 500, 1535 gives 767, and 1536 or more gives
// 768. It never exceeds max_tokens, so the answer room that available_tokens sets aside is enough
// for a map pass too.
std::uint32_t chunk_max_tokens(std::uint32_t max_tokens) { return max_tokens < 1536 ? max_tokens / 2 : 768; }

runtime::Task<CommandResult<Summary>> generate_summary_inner(AppHandlePtr app, std::int64_t session_id,
                                                             std::int64_t template_id) {
  // The database work runs on the blocking pool: another program may hold the file's lock.
  auto gathering = app->runtime().spawn_blocking([&] { return gather(*app, session_id, template_id); });
  auto gathered = co_await std::move(gathering);
  if (!gathered) co_return std::unexpected(std::move(gathered.error()));
  const Plan plan = std::move(*gathered);
  progress(*app, session_id, events::summary_status::kGenerating);

  auto starting = engine_for(*app, plan);
  auto engine = co_await std::move(starting);
  if (!engine) co_return std::unexpected(std::move(engine.error()));

  // Started after the engine is ready, so the stored duration covers the model's passes and not
  // the server's start.
  const auto started = std::chrono::steady_clock::now();
  const auto available = available_tokens(plan.system_prompt, plan.max_tokens, plan.context_size);
  const auto transcript = templates::format_transcript(plan.lines);
  const auto transcript_tokens = templates::estimate_tokens(transcript);
  // Holds its own copy of the app pointer and the id. Only the single pass and the combining pass
  // get this callback; the map passes get nullptr, so text of the parts does not reach the window
  // as if it were the summary.
  auto stream = [app, session_id](const std::string& piece) {
    (void)app->emit(events::kSummaryToken, to_json(SummaryTokenEvent{session_id, piece}));
  };

  // Filled in both branches below, so it can be dereferenced after them without a check.
  std::optional<Result<std::string>> final_text;
  // With a budget of 5599, a transcript of exactly 5599 estimated tokens still goes in one pass;
  // 5600 is split.
  if (transcript_tokens <= available) {
    log::info(kTarget, "Single-pass summarization: {} transcript tokens, {} available", transcript_tokens, available);
    const auto prompt = templates::build_prompt(plan.system_prompt, transcript, plan.language);
    auto pass = ask(*engine, prompt, plan.max_tokens, true, stream);
    final_text = co_await std::move(pass);
  } else {
    const auto chunks = templates::plan_chunks(plan.lines, available);
    const auto n = chunks.size();
    log::info(kTarget, "Chunked summarization: {} transcript tokens, {} available, {} chunks", transcript_tokens,
              available, n);
    progress(*app, session_id, events::summary_status::kChunked, fmt::format("Processing {} parts...", n));
    std::vector<std::string> parts;
    // Counts from 1 because the prompt, the progress text and the log show the part number; the
    // index into chunks is one less.
    for (std::size_t i = 1; i <= n; ++i) {
      const auto chunk_text = templates::format_transcript(chunks[i - 1].lines);
      const auto prompt = templates::build_map_prompt(plan.system_prompt, chunk_text, i, n, plan.language);
      progress(*app, session_id, events::summary_status::kChunked, fmt::format("Summarizing part {} of {}...", i, n));
      auto pass = ask(*engine, prompt, chunk_max_tokens(plan.max_tokens), true, nullptr);
      auto part = co_await std::move(pass);
      // One failed part ends the call and the finished parts are dropped, since a summary without
      // it would leave out a stretch of the session.
      if (!part) co_return reject(fmt::format("Chunk {} summarization failed: {}", i, part.error().display()));
      log::info(kTarget, "Chunk {}/{} summary: {} chars", i, n, part->size());
      parts.push_back(std::move(*part));
    }
    progress(*app, session_id, events::summary_status::kGenerating, "Combining summaries...");
    auto prompt = templates::build_reduce_prompt(plan.system_prompt, parts, plan.language);
    // Many chunks can give parts that together exceed the budget again. The input is then
    // shortened rather than chunked a second time.
    if (const auto reduce_tokens = templates::estimate_tokens(prompt.user); reduce_tokens > available) {
      log::warn(kTarget, "Reduce input ({} tokens) exceeds available context ({} tokens), truncating", reduce_tokens,
                available);
      // Converts the token budget to bytes: 5599 tokens allow 19596. The text is cut at its end,
      // so the start of the combined input is kept.
      const auto limit = static_cast<std::size_t>(static_cast<double>(available) * 3.5);
      prompt.user.resize(prefix_on_char_boundary(prompt.user, limit).size());
    }
    auto pass = ask(*engine, prompt, plan.max_tokens, true, stream);
    final_text = co_await std::move(pass);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto duration_ms =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  if (!*final_text) {
    progress(*app, session_id, events::summary_status::kError);
    co_return reject("Summary generation failed: " + final_text->error().display());
  }
  std::string content = std::move(**final_text);

  // Takes a copy of content, because end may be moved away to the owed writes while the text is
  // still needed for the title and the answer. Its done callback stays empty until the write is
  // owed.
  state::SummaryEnd end{session_id, template_id, plan.template_name, content, plan.model_name, duration_ms, {}};
  // Spans the first attempt: done is called once that attempt has a final outcome or, for an owed
  // summary, after the handover to owe.
  owed::FirstWrite writing(app);
  auto storing = store_first(app, end, writing);
  auto first = co_await std::move(storing);
  Expected<Stored> stored = Stored{};
  if (first) {
    writing.done();
    if (!*first) co_return std::unexpected(std::move(first->error()));
    stored = std::move(*first);
  } else {
    // The work is done: it waits for the database, and the call answers once it is stored.
    auto waiting = runtime::await_done<Expected<Stored>>([&](runtime::Done<Expected<Stored>> done) {
      // The callback must be in place before end is moved into owe, since the retry reports
      // through it and this coroutine wakes by nothing else.
      end.done = std::move(done);
      owed::owe(app, std::move(end));
      writing.done();
    });
    // Suspends for as long as the retries last; an error here means that a later attempt was
    // refused for good.
    stored = co_await std::move(waiting);
    if (!stored) {
      progress(*app, session_id, events::summary_status::kError);
      co_return std::unexpected(std::move(stored.error()));
    }
  }
  // Sent as soon as the summary is stored, before the title request, so the window need not wait
  // for another model pass.
  progress(*app, session_id, events::summary_status::kComplete);

  if (stored->title_wanted) {
    auto naming =
        generate_session_title(app, session_id, content, plan.language, engine->port, engine->api_key, plan.max_tokens);
    auto named = co_await std::move(naming);
    // The summary is already stored, so a failed title is logged and the call still succeeds.
    if (!named) log::warn(kTarget, "Failed to auto-generate session title: {}", named.error());
  }
  // The id comes from the store; created_at is the time of this answer, not a value read back from
  // the row.
  co_return Summary{stored->id,         session_id,      template_id, plan.template_name,
                    std::move(content), plan.model_name, duration_ms, timefmt::local_rfc3339_now()};
}

runtime::Task<CommandResult<Null>> generate_session_title(AppHandlePtr app, std::int64_t session_id,
                                                          std::string summary_text, std::optional<std::string> language,
                                                          std::uint16_t port, std::string key,
                                                          std::uint32_t max_tokens) {
  const auto prompt = templates::build_title_prompt(summary_text, language);
  // Calls the engine directly instead of through ask, with thinking off and no token callback; an
  // empty answer is caught by clean_title below.
  auto pending = engine::generate_inner(port, std::move(key), prompt.system, prompt.user, max_tokens, false, nullptr);
  auto answer = co_await std::move(pending);
  if (!answer) co_return reject("Title generation LLM call failed: " + answer.error().display());
  auto title = clean_title(*answer);
  if (!title) co_return reject("LLM returned empty title");
  // On the blocking pool; a title the database does not take now is owed, and waited for.
  owed::FirstWrite writing(app);
  // The result has the same three outcomes as in store_first: renamed, refused for good, or none
  // when the title is to be owed.
  auto renaming = app->runtime().spawn_blocking([&]() -> std::optional<Expected<void>> {
    auto db = app->state().db.lock();
    if (!db) return reject(db.error());
    std::optional<db::connection::WithoutBusyWait> at_once;
    if (!writing.may_wait()) at_once.emplace(**db);
    auto r = db::sessions::rename(**db, session_id, *title);
    if (r) return Expected<void>{};
    if (!db::connection::may_pass(r.error()))
      return reject("Failed to update session title: " + engine_text(r.error()));
    log::warn(kTarget, "The title of session {} could not be stored yet ({}); retrying every second", session_id,
              r.error().display());
    return std::nullopt;
  });
  auto renamed = co_await std::move(renaming);
  // For an owed title, done has to wait until owe has taken it, so it is called here only when the
  // first attempt settled the matter.
  if (renamed) writing.done();
  if (!renamed) {
    auto waiting = runtime::await_done<Expected<void>>([&](runtime::Done<Expected<void>> done) {
      // The title is copied, as the log line after the wait still uses it.
      owed::owe(app, state::TitleEnd{session_id, *title, std::move(done)});
      writing.done();
    });
    renamed = co_await std::move(waiting);
  }
  // session-changed is sent only past this check, so a window that reads the session again on the
  // event finds the new title in its row.
  if (!*renamed) co_return std::unexpected(std::move(renamed->error()));
  (void)app->emit(events::kSessionChanged, session_id);
  log::info(kTarget, "Auto-generated session title: \"{}\"", *title);
  co_return Null{};
}

// One attempt at an owed summary. Again leaves end.done uncalled, so the waiting call sleeps on
// and end must be kept for the next attempt; the other two outcomes call it once, with the error
// or the stored row.
owed::Written write_owed_end(const AppHandlePtr&, db::Connection& conn, state::SummaryEnd& end) {
  auto stored = store(conn, end);
  if (!stored && db::connection::may_pass(stored.error())) return {owed::Written::Again, stored.error().display()};
  if (!stored) {
    log::error(kTarget, "The owed summary of session {} cannot be stored: {}", end.session_id,
               stored.error().display());
    // The callback may be empty, and calling an empty one would throw.
    if (end.done) end.done(reject(stored.error()));
    return {owed::Written::Never, stored.error().display()};
  }
  log::info(kTarget, "The owed summary of session {} is stored", end.session_id);
  if (end.done) end.done(*stored);
  return {};
}

// Follows the same pattern as write_owed_end. It sends no event itself: generate_session_title
// does so when done wakes it.
owed::Written write_owed_title(const AppHandlePtr&, db::Connection& conn, state::TitleEnd& end) {
  auto r = db::sessions::rename(conn, end.session_id, end.title);
  if (!r && db::connection::may_pass(r.error())) return {owed::Written::Again, r.error().display()};
  if (!r) {
    if (end.done) end.done(reject("Failed to update session title: " + engine_text(r.error())));
    return {owed::Written::Never, r.error().display()};
  }
  log::info(kTarget, "The owed title of session {} is stored", end.session_id);
  if (end.done) end.done({});
  return {};
}

// Cleans in steps, each working on what the last one left: the answer "Weekly sync." in double
// quotes loses its quotes, then its full stop, and gives Weekly sync.
std::optional<std::string> clean_title(std::string_view answer) {
  auto title = text::trim_unicode(answer);
  // A lone quote mark is no title.
  if (title.empty() || (title.size() == 1 && is_quote(title.front()))) return std::nullopt;
  // Only a matching pair is removed, and only one: a title that opens with ' and ends with " keeps
  // both. The size check keeps a single mark from counting as its own partner.
  if (title.size() >= 2 && is_quote(title.front()) && title.front() == title.back()) {
    title = title.substr(1, title.size() - 2);
  }
  if (title.ends_with('.')) title.remove_suffix(1);
  // Removes blanks that stood inside the quotes or before the full stop.
  title = text::trim_unicode(title);
  // Reached by answers such as a pair of quotes with nothing, or just a full stop, between them.
  if (title.empty()) return std::nullopt;
  // Counted in characters, not bytes, so a title in a non-Latin script gets the same length as an
  // English one.
  if (text::char_count(title) <= kTitleMaxChars) return std::string(title);
  auto head = text::char_prefix(title, kTitleMaxChars);
  // Drops the last, possibly cut word. Without a blank in the first 50 characters, all 50 stay,
  // and the result with its dots is 53 long.
  if (const auto blank = head.rfind(' '); blank != std::string_view::npos) head = head.substr(0, blank);
  return std::string(head) + "...";
}

runtime::Task<CommandResult<Summary>> generate_summary(AppHandlePtr app, std::int64_t session_id,
                                                       std::int64_t template_id) {
  auto pending = generate_summary_inner(std::move(app), session_id, template_id);
  co_return co_await std::move(pending);
}

CommandResult<std::vector<Summary>> get_summaries(AppHandle& app, std::int64_t session_id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<std::vector<Summary>> {
    auto rows = db::summaries::get_by_session(conn, session_id);
    if (!rows) return reject(rows.error());
    return std::move(*rows);
  });
}

CommandResult<Null> delete_summary(AppHandle& app, std::int64_t id) {
  return with_db(app, [&](db::Connection& conn) -> CommandResult<Null> {
    if (auto r = db::summaries::remove(conn, id); !r) return reject(r.error());
    return Null{};
  });
}

// Not a coroutine itself: it hands on the task of the function below with the built-in release
// source.
runtime::Task<CommandResult<Null>> download_llama_server(AppHandlePtr app, std::optional<bool> force) {
  return download_llama_server_from(std::move(app), force, summarization::binary::release_source());
}

runtime::Task<CommandResult<Null>> download_llama_server_from(AppHandlePtr app, std::optional<bool> force,
                                                              summarization::binary::ReleaseSource source) {
  auto cache = app->app_cache_dir();
  if (!cache) co_return reject_shell(cache.error());
  auto dir = models::manager::models_dir(*cache);
  // The reference is used across the co_await; the app pointer held in this coroutine's frame
  // keeps the state behind it alive.
  auto& installs = *app->state().engine_installs;
  // An absent force counts as false, which keeps an engine that is already installed. Both ways
  // report through the same progress events as the model downloads.
  auto installing = force.value_or(false)
                        ? summarization::binary::reinstall_llama_server(installs, std::move(dir),
                                                                        model::progress_events(app), std::move(source))
                        : summarization::binary::ensure_llama_server(installs, std::move(dir),
                                                                     model::progress_events(app), std::move(source));
  auto outcome = co_await std::move(installing);
  if (!outcome) co_return reject(std::move(outcome).error());
  co_return Null{};
}

}  // namespace parlowen::commands::summary
