// The chat client's cost per streamed piece: generate_inner against the stand-in engine
// replaying 20,000 event-stream pieces at full speed, against a minimal reader of the same
// stream in the same run (one libcurl easy handle, a write callback that splits on line
// feeds and parses each "data: " payload with nlohmann), in alternating pairs. Once with a
// callback that does nothing and once with one that emits summary-token to the fake shell.
// Each pair checks that both sides received the same text.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "events.h"
#include "pairs.h"
#include "runtime.h"
#include "summarization/engine.h"
#include "support/fake_app.h"
#include "support/stand_in_engine.h"

namespace {

namespace engine = parlowen::summarization::engine;
using parlowen::test::FakeApp;
using parlowen::test::StandInEngine;

constexpr int kPieces = 20000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// "w0 w1 … w19999": nothing the client trims, so its answer is the pieces joined.
std::vector<std::string> pieces() {
  std::vector<std::string> out;
  for (int i = 0; i < kPieces; ++i) out.push_back((i ? " w" : "w") + std::to_string(i));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

struct Reference {
  std::string pending;
  std::string text;

  static size_t write(char* data, size_t size, size_t n, void* self) {
    auto& r = *static_cast<Reference*>(self);
    r.pending.append(data, size * n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = r.pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string_view line(r.pending.data() + start, nl - start);
      if (!line.starts_with("data: ")) continue;
      const auto payload = line.substr(6);
      if (payload == "[DONE]") continue;
      const auto json = nlohmann::json::parse(payload);
      r.text += json["choices"][0]["delta"]["content"].get_ref<const std::string&>();
    }
    r.pending.erase(0, start);
    return size * n;
  }
};

struct Fixture {
  StandInEngine server;
  std::string expected = joined(pieces());
  std::string body = engine::request_body("system", "user", 30000, true);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + StandInEngine::kPath;

  Fixture() { server.script(StandInEngine::stream(StandInEngine::events(pieces()))); }

  std::string reference() {
    Reference r;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer key");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Reference::write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
    const auto rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) die(std::string("reference transfer failed: ") + curl_easy_strerror(rc));
    return r.text;
  }

  std::string ours(parlowen::runtime::Runtime& rt, engine::TokenCallback on_token) {
    auto r =
        rt.block_on(engine::generate_inner(server.port(), "key", "system", "user", 30000, true, std::move(on_token)));
    if (!r) die("generate_inner failed: " + r.error().display());
    return std::move(*r);
  }
};

// Runs one pair; `ours` answers the text it received.
template <typename Ours>
void pair(parlowen::bench::Pairs& pairs, double& ours_cpu, double& ref_cpu, Fixture& f, Ours&& ours) {
  std::string a, b;
  double cpu_a = 0, cpu_b = 0;
  pairs.run(
      [&] {
        const double c = process_cpu();
        a = ours();
        cpu_a = process_cpu() - c;
      },
      [&] {
        const double c = process_cpu();
        b = f.reference();
        cpu_b = process_cpu() - c;
      });
  if (a != f.expected) die("ours received other text");
  if (b != f.expected) die("the reference received other text");
  ours_cpu += cpu_a;
  ref_cpu += cpu_b;
}

void report(benchmark::State& state, const parlowen::bench::Pairs& pairs, double ours_cpu, double ref_cpu) {
  pairs.report(state, "curl");
  const double n = static_cast<double>(pairs.size());
  state.counters["ours_pieces_s"] = kPieces / (state.counters["ours_ms"] * 1e-3);
  state.counters["curl_pieces_s"] = kPieces / (state.counters["curl_ms"] * 1e-3);
  // Process CPU: both include the in-process stand-in engine's writing.
  state.counters["ours_cpu_us_piece"] = ours_cpu / n / kPieces * 1e6;
  state.counters["curl_cpu_us_piece"] = ref_cpu / n / kPieces * 1e6;
}

void BM_StreamNoOpCallback(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);  // one info line per request
  Fixture f;
  parlowen::runtime::Runtime rt{2, 1};
  f.ours(rt, [](const std::string&) {});  // warm-up
  f.reference();
  parlowen::bench::Pairs pairs;
  double ours_cpu = 0, ref_cpu = 0;
  for (auto _ : state) {
    pair(pairs, ours_cpu, ref_cpu, f, [&] { return f.ours(rt, [](const std::string&) {}); });
  }
  report(state, pairs, ours_cpu, ref_cpu);
}
BENCHMARK(BM_StreamNoOpCallback)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_StreamEmitCallback(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  Fixture f;
  f.reference();
  parlowen::bench::Pairs pairs;
  double ours_cpu = 0, ref_cpu = 0;
  for (auto _ : state) {
    // A fresh shell per pair, so that its record of events starts empty.
    state.PauseTiming();
    auto app = FakeApp::create();
    if (!app) die("no fake app");
    state.ResumeTiming();
    pair(pairs, ours_cpu, ref_cpu, f, [&] {
      return f.ours(app->runtime(), [shell = app.get()](const std::string& piece) {
        const nlohmann::ordered_json payload = {{"session_id", 1}, {"token", piece}};
        (void)shell->emit(parlowen::events::kSummaryToken, payload);
      });
    });
    state.PauseTiming();
    std::string streamed;
    for (const auto& e : app->events(parlowen::events::kSummaryToken))
      streamed += e.payload["token"].get<std::string>();
    if (streamed != f.expected) die("the events carry other text than the reply");
    FakeApp::release(app);
    state.ResumeTiming();
  }
  report(state, pairs, ours_cpu, ref_cpu);
}
BENCHMARK(BM_StreamEmitCallback)->Unit(benchmark::kMillisecond)->Iterations(60);

}  // namespace
