#pragma once

// One run of the wrk load generator: requests per second and the median latency.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "process.h"

namespace parlowen::bench {

struct Wrk {
  double rps = 0;
  double p50_s = 0;
};

[[noreturn]] inline void wrk_failed(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

inline double wrk_seconds(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v * 1e-6;
  if (unit == "ms") return v * 1e-3;
  if (unit == "s") return v;
  wrk_failed("unknown wrk unit " + unit);
}

// `connections` over 2 threads (1 for a single connection) for `duration` ("2s"); a script
// of wrk's Lua hooks when given. A non-2xx answer ends the benchmark.
inline Wrk wrk(const std::string& url, int connections, const std::string& duration, const std::string& script = {}) {
  process::Command cmd(
      "wrk", {"-t", connections > 1 ? "2" : "1", "-c", std::to_string(connections), "-d", duration, "--latency"});
  if (!script.empty()) cmd.arg("-s").arg(script);
  cmd.arg(url);
  auto out = process::run(std::move(cmd));
  if (!out || !out->status.success()) wrk_failed("wrk failed: " + (out ? out->stderr_text : out.error().display()));
  std::smatch m;
  Wrk w;
  if (!std::regex_search(out->stdout_text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) wrk_failed(out->stdout_text);
  w.rps = std::stod(m[1]);
  if (!std::regex_search(out->stdout_text, m, std::regex(R"(\n\s+50%\s+([0-9.]+)(us|ms|s)\n)")))
    wrk_failed(out->stdout_text);
  w.p50_s = wrk_seconds(m[1], m[2]);
  if (out->stdout_text.find("Non-2xx") != std::string::npos) wrk_failed("wrk saw refusals:\n" + out->stdout_text);
  return w;
}

}  // namespace parlowen::bench
