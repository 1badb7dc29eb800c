// The main page in WebKitGTK: the real program under Xvfb, driven through WebKitWebDriver.
// - summary tokens: 1,500 `summary-token` events sent through the program to an expanded
//   card, one every 10 ms, the time from the last one's arrival to its text drawn, against a
//   bare handler in the same page that gathers the same events and draws the final text
//   once; with the page processes' CPU time per token on both sides;
// - spinner: the page processes' CPU share while a session transcribes (its row and its
//   running card), against the same page at rest;
// - playback start: from Play to the position moving, against the recordings server's first
//   answer to the player's kind of range request.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include "db/connection.h"
#include "db/sessions.h"
#include "pairs.h"
#include "support/webdriver.h"

namespace {

using namespace parlowen;
using test::GuiSession;
using test::WebDriver;
using Json = WebDriver::Json;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// CPU seconds of the program's child processes (WebKit's web and network processes).
double children_cpu_seconds(pid_t parent) {
  double ticks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = file_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    std::string skip;
    for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The program's main window with sessions in its database, as the tests drive it.
struct Program {
  GuiSession desktop;
  std::optional<WebDriver> driver;
  std::string error;

  Program() {
    if (!desktop.ready()) {
      error = desktop.error();
      return;
    }
    WebDriver::Options options;
    options.script = std::chrono::minutes(5);
    driver.emplace(desktop, PARLOWEN_PROGRAM, std::move(options));
    if (!driver->ready()) {
      error = driver->error();
      return;
    }
    if (driver->invoke("complete_setup").value_or(nullptr) != Json{{"ok", nullptr}}) error = "complete_setup failed";
  }

  std::filesystem::path data() const { return desktop.data_dir(PARLOWEN_APP_ID); }
  pid_t pid() const { return driver->program_pid().value_or(-1); }

  std::int64_t add_session(const std::string& title, const std::string& file, double seconds) {
    auto conn = db::connection::open(data());
    if (!conn) return -1;
    auto id = db::sessions::insert_recording(*conn, title, file, "2026-01-05 14:03:00");
    if (!id || !db::sessions::complete_recording(*conn, *id, seconds)) return -1;
    return *id;
  }

  bool run(const std::string& script, const Json& args = Json::array()) {
    auto r = driver->execute(script, args);
    if (!r) std::cerr << r.error() << "\n";
    return static_cast<bool>(r);
  }

  // Polls `script` until it answers true.
  bool wait(const std::string& script, const Json& args = Json::array()) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      auto r = driver->execute(script, args);
      if (r && *r == Json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // The page hears of the sessions and shows `title`.
  bool show(const std::string& title) {
    if (!driver->invoke("plugin:event|emit", {{"event", "setup-complete"}, {"payload", Json::object()}})) return false;
    if (!driver->invoke("plugin:event|emit", {{"event", "recording-status"},
                                              {"payload",
                                               {{"is_recording", false},
                                                {"is_paused", false},
                                                {"duration_seconds", 0},
                                                {"audio_level", 0},
                                                {"session_id", nullptr}}}}))
      return false;
    return wait(
        "const row = [...document.querySelectorAll('.session-row .sidebar-item')]"
        "  .find((r) => r.textContent.includes(arguments[0]));"
        "if (row && document.querySelector('.detail-title')?.textContent !== arguments[0]) row.click();"
        "return document.querySelector('.detail-title')?.textContent === arguments[0];",
        Json::array({title}));
  }
};

// CPU share of the page processes over `seconds`.
double cpu_share(pid_t pid, double seconds) {
  const double before = children_cpu_seconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return (children_cpu_seconds(pid) - before) / wall;
}

// One side of the token measurement in the page: {latency, cpu-free fields} in ms.
constexpr const char* kTokens = R"(
  const [side, id, refId, tokens] = arguments;
  const done = arguments[arguments.length - 1];
  (async () => {
    const bridge = window.webkit.messageHandlers.parlowen;
    const emit = (event, payload) => bridge.postMessage({ cmd: 'plugin:event|emit', args: { event, payload } });
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
    const options = { gfm: true, breaks: true, async: false };
    const target = side === 'ours' ? id : refId;
    const probe = document.createElement('div');
    probe.innerHTML = DOMPurify.sanitize(marked.parse(tokens.join(''), options));
    const want = probe.textContent;
    let drawn;
    let renders = 0;
    const drawnAt = new Promise((r) => (drawn = r));
    const painted = () => requestAnimationFrame(() => setTimeout(() => drawn(performance.now())));
    let box = null;
    if (side === 'ours') {
      await emit('summary-progress', { session_id: id, status: 'chunked', detail: 'Combining summaries...' });
      let card;
      while (!(card = document.querySelector(`[data-activity-id="summary-${id}"]`))) await frame();
      if (!card.classList.contains('activity-expanded')) card.querySelector('.activity-header').click();
      await frame();
      const seen = new MutationObserver(() => {
        renders += 1;
        if (card.querySelector('.activity-region .markdown')?.textContent !== want) return;
        seen.disconnect();
        painted();
      });
      seen.observe(card, { childList: true, subtree: true, characterData: true });
    } else {
      box = document.createElement('div');
      box.className = 'markdown';
      box.style.cssText = 'position:fixed;right:16px;bottom:16px;width:300px;height:240px;overflow:auto;background:#f5ede1';
      document.body.append(box);
    }
    const deliver = window.__parlowenEvent;
    let count = 0;
    let text = '';
    let lastAt = 0;
    let handling = 0;
    window.__parlowenEvent = (event, payload) => {
      const t = performance.now();
      deliver(event, payload);
      handling += performance.now() - t;
      if (event !== 'summary-token' || payload.session_id !== target) return;
      count += 1;
      if (box) text += payload.token;
      if (count < tokens.length) return;
      lastAt = performance.now();
      if (box) {
        box.innerHTML = DOMPurify.sanitize(marked.parse(text, options));
        painted();
      }
    };
    const t0 = performance.now();
    // One token every 10 ms, as a fast engine streams them.
    for (const [i, token] of tokens.entries()) {
      const wait = t0 + i * 10 - performance.now();
      if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      await emit('summary-token', { session_id: target, token });
    }
    const at = await drawnAt;
    window.__parlowenEvent = deliver;
    box?.remove();
    return { latency: at - lastAt, sending: lastAt - t0, renders, handling };
  })().then(done, (e) => done(String(e)));)";

void BM_SummaryTokens1500WebKit(benchmark::State& state) {
  Program program;
  if (!program.error.empty()) return state.SkipWithError(program.error.c_str());
  const auto id = program.add_session("Streaming", "none.wav", 60);
  const auto ref_id = program.add_session("Bare reference", "none.wav", 60);
  if (id < 0 || ref_id < 0 || !program.show("Streaming")) return state.SkipWithError("the session did not show");
  for (const char* file : {"marked/lib/marked.umd.js", "dompurify/dist/purify.min.js"}) {
    if (!program.run("(function () {" + file_text(std::filesystem::path(PARLOWEN_UI_MODULES) / file) +
                     "\n}).call(window);"))
      return state.SkipWithError("the reference's parser did not load");
  }
  const std::vector<std::string> words = {"The", "team",   "agreed", "to",     "ship",   "the",   "**beta**",
                                          "on",  "Friday", "-",      "review", "`open`", "issues"};
  Json tokens = Json::array();
  for (std::size_t i = 0; i < 1500; ++i)
    tokens.push_back(i % 40 == 39 ? std::string("\n- ") : words[i % words.size()] + " ");

  const pid_t pid = program.pid();
  std::vector<double> sending, renders, handling;
  // latency in seconds; CPU per token in ms
  auto side = [&](const char* which, double& latency, double& cpu) {
    const double before = children_cpu_seconds(pid);
    auto r = program.driver->execute_async(kTokens, Json::array({which, id, ref_id, tokens}));
    cpu = (children_cpu_seconds(pid) - before) * 1e3 / static_cast<double>(tokens.size());
    if (!r || !r->is_object()) {
      std::cerr << which << ": " << (r ? r->dump() : r.error()) << "\n";
      return false;
    }
    latency = (*r)["latency"].get<double>() / 1e3;
    if (std::string(which) == "ours") {
      sending.push_back((*r)["sending"].get<double>());
      renders.push_back((*r)["renders"].get<double>());
      handling.push_back((*r)["handling"].get<double>() / static_cast<double>(tokens.size()));
    }
    return true;
  };
  double a = 0, b = 0, ca = 0, cb = 0;
  if (!side("ours", a, ca) || !side("ref", b, cb)) return state.SkipWithError("a side failed");  // warm-up
  bench::Pairs pairs;
  std::vector<double> cpu_ours, cpu_ref, cpu_ratio;
  for (auto _ : state) {
    bool ok =
        pairs.ours_first_next() ? side("ours", a, ca) && side("ref", b, cb) : side("ref", b, cb) && side("ours", a, ca);
    if (!ok) return state.SkipWithError("a side failed");
    pairs.add(a, b);
    cpu_ours.push_back(ca);
    cpu_ref.push_back(cb);
    cpu_ratio.push_back(ca / cb);
    state.SetIterationTime(a);
  }
  pairs.report(state, "bare_page");
  state.counters["cpu_ms_per_token_ours"] = bench::Pairs::median(cpu_ours);
  state.counters["cpu_ms_per_token_bare"] = bench::Pairs::median(cpu_ref);
  state.counters["cpu_ratio_median"] = bench::Pairs::median(cpu_ratio);
  // The page at rest with the expanded card holding the final text, and with it collapsed
  // (once its 0.3 s fold, measured apart, has ended).
  state.counters["rest_expanded_core_share"] = cpu_share(pid, 3.0);
  program.run("document.querySelector('.activity-expanded .activity-header')?.click(); return true;");
  state.counters["collapse_cpu_ms"] = cpu_share(pid, 1.0) * 1e3;
  state.counters["rest_collapsed_core_share"] = cpu_share(pid, 3.0);
  // How long the 1,500 tokens took to arrive, and how often the card's text was drawn.
  state.counters["sending_ms"] = bench::Pairs::median(sending);
  state.counters["card_draws"] = bench::Pairs::median(renders);
  // The page's own handler per token (the events' delivery into the page's listeners).
  state.counters["handler_ms_per_token"] = bench::Pairs::median(handling);
}
BENCHMARK(BM_SummaryTokens1500WebKit)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// The page while a session transcribes (its row's loader, its running, collapsed card with
// the estimate), against the same page at rest (the session completed, the card gone).
void BM_SpinnerWebKit(benchmark::State& state) {
  Program program;
  if (!program.error.empty()) return state.SkipWithError(program.error.c_str());
  const auto id = program.add_session("Transcribing", "none.wav", 60);
  auto conn = db::connection::open(program.data());
  if (id < 0 || !conn || !program.show("Transcribing")) return state.SkipWithError("the session did not show");
  auto emit = [&](const char* event, const Json& payload) {
    return static_cast<bool>(program.driver->invoke("plugin:event|emit", {{"event", event}, {"payload", payload}}));
  };
  const std::string card = "document.querySelector('[data-activity-id=\"transcribe-" + std::to_string(id) + "\"]')";
  // Into either state, then a second for what entering it started (the card's slide) to end.
  auto transcribing = [&] {
    return db::sessions::set_status(*conn, id, db::sessions::status::kTranscribing) && emit("session-changed", id) &&
           emit("transcription-estimate", {{"session_id", id}, {"estimate_ms", 150000}, {"based_on_history", false}}) &&
           program.wait("return !!document.querySelector('.session-row .lucide-loader-circle') && !!" + card +
                        "?.querySelector('.activity-estimate');");
  };
  auto at_rest = [&] {
    return db::sessions::set_status(*conn, id, db::sessions::status::kCompleted) && emit("session-changed", id) &&
           emit("transcription-complete", id) &&
           program.wait("return !document.querySelector('.session-row .lucide-loader-circle') && !" + card + ";");
  };
  const pid_t pid = program.pid();
  auto measure = [&](const std::function<bool()>& enter, double& share) {
    if (!enter()) return false;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    share = cpu_share(pid, 3.0);
    return true;
  };
  double ours = 0, rest = 0;
  // Warm-up: the page's first card and first loader.
  if (!measure(transcribing, ours) || !measure(at_rest, rest)) return state.SkipWithError("a state was not reached");
  bench::Pairs pairs;
  std::vector<double> above;
  for (auto _ : state) {
    const bool ok = pairs.ours_first_next() ? measure(transcribing, ours) && measure(at_rest, rest)
                                            : measure(at_rest, rest) && measure(transcribing, ours);
    if (!ok) return state.SkipWithError("a state was not reached");
    // Shares of a core; the page at rest is never quite zero (the clock's tick).
    pairs.add(ours, std::max(rest, 0.001));
    above.push_back(ours - rest);
    state.SetIterationTime(ours);
  }
  // Shares of one core, in thousandths ("ms" of CPU per second).
  pairs.report(state, "rest_page");
  state.counters["above_rest_core_share"] = bench::Pairs::median(above);
}
BENCHMARK(BM_SpinnerWebKit)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 16 kHz stereo 16-bit WAV file of `seconds` of a quiet tone, as the recorder writes it.
void write_wav(const std::filesystem::path& path, int seconds) {
  const std::uint32_t rate = 16000, channels = 2, frames = rate * static_cast<std::uint32_t>(seconds);
  const std::uint32_t data = frames * channels * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(3000 * ((i / 20) % 2 ? 1 : -1));
    u16(static_cast<std::uint16_t>(v));
    u16(static_cast<std::uint16_t>(v / 2));
  }
}

// Seconds from sending a request for `url` with "Range: bytes=0-" (what the player asks
// first) to the first byte of the body.
double first_range_answer(const std::string& url) {
  namespace asio = boost::asio;
  const auto host_at = url.find("://") + 3;
  const auto path_at = url.find('/', host_at);
  const std::string host = url.substr(host_at, path_at - host_at);
  const auto colon = host.rfind(':');
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const auto t0 = std::chrono::steady_clock::now();
  asio::ip::tcp::resolver resolver(io);
  asio::connect(socket, resolver.resolve(host.substr(0, colon), host.substr(colon + 1)));
  const std::string request =
      "GET " + url.substr(path_at) + " HTTP/1.1\r\nHost: " + host + "\r\nRange: bytes=0-\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request));
  std::string got;
  char buf[4096];
  boost::system::error_code ec;
  for (;;) {
    const auto n = socket.read_some(asio::buffer(buf), ec);
    got.append(buf, n);
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() > end + 4) break;
    if (ec) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// From a click on Play in a freshly loaded page to the position moving, noted by the page:
// the click (a real one: the driver's, as a user's), the "playing" event, the first frame
// with the position past 0.
constexpr const char* kWatchPlay = R"(
  const audio = document.querySelector('.player audio');
  const play = window.__play = {};
  document.querySelector('.player-play').addEventListener('click', () => (play.clicked = performance.now()), { capture: true, once: true });
  audio.addEventListener('playing', () => (play.playing = performance.now()), { once: true });
  // Read each frame: time updates come only every 250 ms.
  const moved = () => {
    if (play.clicked === undefined || audio.currentTime <= 0) return requestAnimationFrame(moved);
    play.moving = performance.now();
    audio.pause();
  };
  requestAnimationFrame(moved);
  return true;)";
constexpr const char* kPlayed = R"(
  const done = arguments[arguments.length - 1];
  const check = () => {
    const p = window.__play;
    if (p.moving) done({ toPlaying: p.playing - p.clicked, toMoving: p.moving - p.clicked });
    else setTimeout(check, 10);
  };
  check();)";

void BM_PlaybackStartWebKit(benchmark::State& state) {
  Program program;
  if (!program.error.empty()) return state.SkipWithError(program.error.c_str());
  const auto wav = program.data() / "recordings" / "played.wav";
  std::filesystem::create_directories(wav.parent_path());
  write_wav(wav, 600);
  const auto id = program.add_session("Played", wav.filename().string(), 600);
  if (id < 0 || !program.show("Played")) return state.SkipWithError("the session did not show");
  const std::string loaded = "const a = document.querySelector('.player audio'); return !!a && a.duration > 599";
  bench::Pairs pairs;
  std::vector<double> to_playing;
  for (auto _ : state) {
    // A fresh page each time: the first Play after the metadata is what the user waits for.
    auto page = program.driver->current_url();
    if (!page || !program.driver->navigate(*page) || !program.show("Played") || !program.wait(loaded))
      return state.SkipWithError("the player did not load");
    auto url = program.driver->execute("return document.querySelector('.player audio').src");
    if (!url || !url->is_string()) return state.SkipWithError("no audio URL");
    double server = 0, ours = 0;
    auto play = [&] {
      auto button = program.driver->find(".player-play");
      if (!program.run(kWatchPlay) || !button || !program.driver->click(*button)) return false;
      auto r = program.driver->execute_async(kPlayed);
      if (!r || !r->is_object()) {
        std::cerr << (r ? r->dump() : r.error()) << "\n";
        return false;
      }
      ours = (*r)["toMoving"].get<double>() / 1e3;
      to_playing.push_back((*r)["toPlaying"].get<double>());
      return true;
    };
    if (pairs.ours_first_next()) {
      if (!play()) return state.SkipWithError("no playback");
      server = first_range_answer(url->get<std::string>());
    } else {
      server = first_range_answer(url->get<std::string>());
      if (!play()) return state.SkipWithError("no playback");
    }
    if (server < 0) return state.SkipWithError("the recordings server did not answer");
    pairs.add(ours, server);
    state.SetIterationTime(ours);
  }
  pairs.report(state, "first_range_answer");
  state.counters["to_playing_event_ms"] = bench::Pairs::median(to_playing);
}
BENCHMARK(BM_PlaybackStartWebKit)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
