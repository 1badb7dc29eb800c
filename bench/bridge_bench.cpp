// The command bridge's round trip from the program's main page: 1,000 sequential
// `is_dev_mode` calls through its bridge against 1,000 calls to a bare echo handler in the
// same view (put there by the benchmark's GTK module), both timed inside the page,
// alternating, in one run of the program under Xvfb.
#include <benchmark/benchmark.h>

#include <iostream>

#include "pairs.h"
#include "support/webdriver.h"

namespace {

using parlowen::bench::Pairs;
using parlowen::test::GuiSession;
using parlowen::test::WebDriver;

constexpr int kCalls = 1000;

// Milliseconds the page takes for `calls` sequential calls to the handler `name`.
constexpr const char* kRoundTrips = R"(
  const [name, calls] = arguments;
  const done = arguments[arguments.length - 1];
  const h = window.webkit.messageHandlers[name];
  (async () => {
    const t0 = performance.now();
    for (let i = 0; i < calls; i++) {
      const answer = await h.postMessage({ cmd: 'is_dev_mode', args: {} });
      if (name === 'parlowen' && !(answer && answer.ok === false)) throw new Error('unexpected answer');
    }
    return performance.now() - t0;
  })().then(done, (e) => done(String(e)));)";

void BM_BridgeRoundTrip(benchmark::State& state) {
  GuiSession desktop;
  if (!desktop.ready()) return state.SkipWithError(desktop.error().c_str());
  WebDriver::Options options;
  options.env["GTK_MODULES"] = PARLOWEN_ECHO_MODULE;
  WebDriver driver(desktop, PARLOWEN_PROGRAM, std::move(options));
  if (!driver.ready()) return state.SkipWithError(driver.error().c_str());
  auto echo = driver.execute("return !!window.webkit.messageHandlers.echo;");
  if (!echo || *echo != WebDriver::Json(true)) return state.SkipWithError("no echo handler in the page");

  auto side = [&](const char* name) -> double {
    auto ms = driver.execute_async(kRoundTrips, {name, kCalls});
    if (!ms || !ms->is_number()) {
      std::cerr << name << ": " << (ms ? ms->dump() : ms.error()) << "\n";
      return -1;
    }
    return ms->get<double>();
  };
  // Warm both paths once.
  if (side("parlowen") < 0 || side("echo") < 0) return state.SkipWithError("a round trip failed");

  Pairs pairs;
  for (auto _ : state) {
    double ours = 0, reference = 0;
    if (pairs.ours_first_next()) {
      ours = side("parlowen");
      reference = side("echo");
    } else {
      reference = side("echo");
      ours = side("parlowen");
    }
    if (ours < 0 || reference < 0) return state.SkipWithError("a round trip failed");
    pairs.add(ours / 1e3, reference / 1e3);
    state.SetIterationTime(ours / 1e3);
  }
  pairs.report(state, "echo");
  state.counters["calls"] = kCalls;
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
