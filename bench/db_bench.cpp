// Batch insert and read-back of a long transcript, against a plain prepared-statement
// loop in one transaction on the raw SQLite API, on the same kind of database file, in
// alternating pairs. Both sides must read back the same rows (ids aside: they count on).
// And the cost of the durability every connection commits with (a sync of the log at each
// commit): the API's token check, which writes its stamp, against the same check on a
// connection that commits without waiting for the disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/api_tokens.h"
#include "db/connection.h"
#include "db/migrations.h"
#include "db/segments.h"
#include "pairs.h"

namespace {

using parlowen::db::Connection;
using parlowen::db::segments::NewSegment;
using parlowen::db::segments::Segment;

constexpr int kSegments = 10'000;

struct Fixture {
  std::filesystem::path dir;
  Connection conn;
  std::int64_t session_id = 0;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "parlowen-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    auto c = parlowen::db::connection::open(dir);
    if (!c || !parlowen::db::migrations::run(*c)) std::abort();
    conn = std::move(*c);
    if (!conn.execute("INSERT INTO sessions (title) VALUES ('bench')")) std::abort();
    session_id = conn.last_insert_rowid();
  }
  ~Fixture() {
    conn = Connection();
    std::filesystem::remove_all(dir);
  }
  void clear() {
    if (!conn.execute("DELETE FROM segments")) std::abort();
  }
};

std::vector<NewSegment> make_segments(std::int64_t session_id) {
  std::vector<NewSegment> out;
  out.reserve(kSegments);
  for (int i = 0; i < kSegments; ++i) {
    out.push_back({session_id, std::nullopt, i * 3000LL, i * 3000LL + 2900,
                   "and then we agreed that the next review happens on thursday, item " + std::to_string(i),
                   std::nullopt});
  }
  return out;
}

std::vector<Segment> ours(Fixture& f, const std::vector<NewSegment>& segs) {
  if (!parlowen::db::segments::insert_batch(f.conn, segs)) std::abort();
  auto back = parlowen::db::segments::get_by_session(f.conn, f.session_id);
  if (!back || back->size() != segs.size()) std::abort();
  return std::move(*back);
}

std::vector<Segment> reference(Fixture& f, const std::vector<NewSegment>& segs) {
  sqlite3* db = f.conn.raw();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO segments (session_id, speaker_label, start_time_ms, end_time_ms, text, "
                     "confidence) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &ins, nullptr);
  for (const auto& s : segs) {
    sqlite3_bind_int64(ins, 1, s.session_id);
    sqlite3_bind_null(ins, 2);
    sqlite3_bind_int64(ins, 3, s.start_time_ms);
    sqlite3_bind_int64(ins, 4, s.end_time_ms);
    sqlite3_bind_text(ins, 5, s.text.c_str(), static_cast<int>(s.text.size()), SQLITE_STATIC);
    sqlite3_bind_null(ins, 6);
    if (sqlite3_step(ins) != SQLITE_DONE) std::abort();
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

  sqlite3_stmt* sel = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, session_id, speaker_label, start_time_ms, end_time_ms, text, confidence FROM "
                     "segments WHERE session_id = ?1 ORDER BY start_time_ms",
                     -1, &sel, nullptr);
  sqlite3_bind_int64(sel, 1, f.session_id);
  std::vector<Segment> back;
  while (sqlite3_step(sel) == SQLITE_ROW) {
    Segment s;
    s.id = sqlite3_column_int64(sel, 0);
    s.session_id = sqlite3_column_int64(sel, 1);
    s.start_time_ms = sqlite3_column_int64(sel, 3);
    s.end_time_ms = sqlite3_column_int64(sel, 4);
    s.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(sel, 5)),
                  static_cast<std::size_t>(sqlite3_column_bytes(sel, 5)));
    back.push_back(std::move(s));
  }
  sqlite3_finalize(sel);
  if (back.size() != segs.size()) std::abort();
  return back;
}

// The same rows in the same order, whatever ids the two runs gave them.
void expect_same_rows(std::vector<Segment> a, std::vector<Segment> b) {
  for (auto* rows : {&a, &b}) {
    for (auto& s : *rows) s.id = 0;
  }
  if (a != b) {
    std::fprintf(stderr, "the two sides read back different rows\n");
    std::abort();
  }
}

void BM_SegmentsInsertBatchAndReadBack(benchmark::State& state) {
  Fixture f;
  const auto segs = make_segments(f.session_id);
  std::vector<Segment> a, b;
  parlowen::bench::Pairs pairs;
  // Each side starts from an empty table; the clearing is not timed.
  auto timed = [&](auto&& job) {
    f.clear();
    const auto t0 = std::chrono::steady_clock::now();
    job();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    double ta = 0, tb = 0;
    auto run_ours = [&] { ta = timed([&] { a = ours(f, segs); }); };
    auto run_ref = [&] { tb = timed([&] { b = reference(f, segs); }); };
    if (pairs.ours_first_next()) {
      run_ours();
      run_ref();
    } else {
      run_ref();
      run_ours();
    }
    pairs.add(ta, tb);
    state.SetIterationTime(ta);
    if (pairs.size() == 1) expect_same_rows(a, b);
  }
  pairs.report(state, "reference");
  state.SetItemsProcessed(state.iterations() * kSegments);
}

BENCHMARK(BM_SegmentsInsertBatchAndReadBack)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A polling client's token check, one request a second, so that each stamp changes the row
// (back to back the stamp writes nothing new and costs nothing). Ours: the check as the API's
// token connection makes it, its commits not syncing the log; against the same check without
// the stamp. `full_ms`: the stamp committed with a sync of the log, as before.
void BM_TokenCheckAtOneASecond(benchmark::State& state) {
  Fixture f;
  auto tokens = parlowen::db::connection::open(f.dir);
  if (!tokens || !tokens->execute_batch("PRAGMA synchronous=NORMAL;")) std::abort();
  const std::string token = "prlw_bench";
  if (!parlowen::db::api_tokens::create(f.conn, token, "bench", std::nullopt)) std::abort();
  auto timed = [](const std::function<void()>& check) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    const auto start = std::chrono::steady_clock::now();
    check();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // What the API's token check runs: the lookup, then the stamp.
  auto stamped = [&token](Connection& conn) {
    auto found = parlowen::db::api_tokens::find_active(conn, token);
    if (!found || !*found || !parlowen::db::api_tokens::stamp_use(conn, (*found)->id)) std::abort();
  };
  auto unstamped = [&] {
    auto found = parlowen::db::api_tokens::find_active(*tokens, token);
    if (!found || !*found) std::abort();
  };
  parlowen::bench::Pairs pairs;
  std::vector<double> full;
  for (auto _ : state) {
    double ours = 0, reference = 0;
    if (pairs.ours_first_next()) {
      ours = timed([&] { stamped(*tokens); });
      reference = timed(unstamped);
    } else {
      reference = timed(unstamped);
      ours = timed([&] { stamped(*tokens); });
    }
    full.push_back(timed([&] { stamped(f.conn); }));
    pairs.add(ours, reference);
    state.SetIterationTime(ours);
  }
  pairs.report(state, "unstamped");
  state.counters["full_ms"] = parlowen::bench::Pairs::median(full) * 1e3;
}

BENCHMARK(BM_TokenCheckAtOneASecond)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(9);

}  // namespace
