#pragma once

// Running the program's core as a child process (core_probe) and reading what it said.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "support/checks.h"
#include "support/pulse_fixture.h"

namespace parlowen::test {

// The probe on `data` and `cache` with `steps`; its output goes to `out` (appended).
inline Child start_probe(const std::filesystem::path& data, const std::filesystem::path& cache,
                         const std::vector<std::string>& steps, const std::filesystem::path& out,
                         std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv = {PARLOWEN_CORE_PROBE, data.string(), cache.string()};
  argv.insert(argv.end(), steps.begin(), steps.end());
  env.emplace("PATH", "/usr/bin:/bin");
  env.emplace("NO_COLOR", "1");
  return spawn(argv, env, out.string());
}

// Waits (generously) until the probe's output holds a line beginning with `prefix`.
inline bool probe_said(const std::filesystem::path& out, const std::string& prefix,
                       std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  return eventually(
      [&] {
        const auto text = "\n" + read_file(out);
        return text.find("\n" + prefix) != std::string::npos;
      },
      limit);
}

inline std::string one_text(db::Connection& conn, const std::string& sql) {
  auto st = conn.query(sql);
  if (!st) return "error: " + st.error().display();
  auto v = st->one([](db::Row& r) { return r.opt_text(0).value_or("NULL"); });
  return v ? *v : "error: " + v.error().display();
}

inline std::vector<std::string> all_texts(db::Connection& conn, const std::string& sql) {
  auto st = conn.query(sql);
  if (!st) return {"error: " + st.error().display()};
  auto v = st->collect([](db::Row& r) { return r.opt_text(0).value_or("NULL"); });
  return v ? *v : std::vector<std::string>{"error: " + v.error().display()};
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace parlowen::test
