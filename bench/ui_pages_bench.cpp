// The pages in Chromium through the browser test host (the measurements are the script
// ui_pages_bench.mjs; this reads its pairs):
// - the session list: from the get_sessions answer with 2,000 and 10,000 sessions to the
//   drawn sidebar, against drawing the rows in its view as plain rows of the same texts in
//   the same page; and
//   from a session-changed to the changed row drawn among 10,000;
// - recording status: main-thread time per recording-status of the main page plus the
//   overlay while the core records (10 Hz, 60 s), against two pages with a bare handler
//   that stores the same four values.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "pairs.h"
#include "process.h"

namespace {

using namespace parlowen;

// Runs one measurement of the script and feeds its pairs; the script's info lines become
// counters.
void measure(benchmark::State& state, const std::string& which, const std::string& reference,
             const char* script = PARLOWEN_UI_BENCH_SCRIPT, const std::vector<std::string>& more = {}) {
  bench::Pairs pairs;
  for (auto _ : state) {
    std::vector<std::string> args = {script, which};
    args.insert(args.end(), more.begin(), more.end());
    process::Command command(PARLOWEN_NODE, args);
    command.set_env("PARLOWEN_UI_HOST", PARLOWEN_UI_HOST);
    auto out = process::run(std::move(command));
    if (!out || !out->status.success()) {
      state.SkipWithError((out ? out->stderr_text : out.error().display()).c_str());
      return;
    }
    std::istringstream lines(out->stdout_text);
    std::string kind, name;
    double a = 0, b = 0;
    double ours_total = 0;
    while (lines >> kind) {
      if (kind == "pair" && lines >> a >> b) {
        pairs.add(a, b);
        ours_total += a;
      } else if (kind == "info" && lines >> name >> a) {
        state.counters[name] = a;
      }
    }
    state.SetIterationTime(ours_total);
  }
  if (pairs.size() == 0) {
    state.SkipWithError("the script answered no pairs");
    return;
  }
  pairs.report(state, reference);
}

void BM_SessionListDraw2000(benchmark::State& state) { measure(state, "session-list", "plain_rows"); }
BENCHMARK(BM_SessionListDraw2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SessionListDraw10000(benchmark::State& state) {
  measure(state, "session-list", "plain_rows", PARLOWEN_UI_BENCH_SCRIPT, {"10000"});
}
BENCHMARK(BM_SessionListDraw10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 10,000 sessions: from `session-changed` to the changed row drawn, against a bare handler
// that reads the same session and writes its title into a plain row.
void BM_SessionChangedRow10000(benchmark::State& state) { measure(state, "session-changed", "bare_row"); }
BENCHMARK(BM_SessionChangedRow10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RecordingStatusMainThreadPerEvent(benchmark::State& state) {
  measure(state, "recording-status", "bare_handler");
}
BENCHMARK(BM_RecordingStatusMainThreadPerEvent)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The detail view (ui_detail_bench.mjs): a transcript of 10,000 segments, its first 100 rows
// and each further 100 against plain rows of the same texts; 1,500 summary-token events into
// an expanded card against the same events to a bare handler that parses the text once.
void BM_TranscriptFirst100Of10000(benchmark::State& state) {
  measure(state, "transcript-first", "plain_rows", PARLOWEN_UI_DETAIL_BENCH_SCRIPT);
}
BENCHMARK(BM_TranscriptFirst100Of10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TranscriptFurther100(benchmark::State& state) {
  measure(state, "transcript-more", "plain_rows", PARLOWEN_UI_DETAIL_BENCH_SCRIPT);
}
BENCHMARK(BM_TranscriptFurther100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SummaryTokens1500MainThread(benchmark::State& state) {
  measure(state, "summary-tokens", "one_parse_at_end", PARLOWEN_UI_DETAIL_BENCH_SCRIPT);
}
BENCHMARK(BM_SummaryTokens1500MainThread)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The settings view (ui_settings_bench.mjs): opening it until every section shows its data,
// against the same commands issued at once by a bare script; main-thread time per
// mic-test-level during a microphone test (20 Hz, 30 s), against a bare handler writing the width.
void BM_SettingsOpenUntilEverySectionShowsItsData(benchmark::State& state) {
  measure(state, "settings-open", "same_commands_at_once", PARLOWEN_UI_SETTINGS_BENCH_SCRIPT);
}
BENCHMARK(BM_SettingsOpenUntilEverySectionShowsItsData)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MicMeterMainThreadPerLevel(benchmark::State& state) {
  measure(state, "mic-meter", "bare_width_handler", PARLOWEN_UI_SETTINGS_BENCH_SCRIPT);
}
BENCHMARK(BM_MicMeterMainThreadPerLevel)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
