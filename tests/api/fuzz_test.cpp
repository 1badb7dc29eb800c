// Generated hostile requests with a valid token against the real server: mutated heads,
// bodies, nesting, encodings and ids, in two halves. No answer is a 5xx, the second half
// leaves the process's memory and descriptors within 10 % of where it found them, and the
// database changes only where an answer said it did.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "api/auth.h"
#include "http/listener.h"
#include "support/api_fixture.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 20000;
constexpr int kClients = 4;

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t resident_bytes() {
  malloc_trim(0);  // what the allocator keeps for reuse is not held by the server
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// One generated request: its bytes, and whether its framing is whole (sent on a kept-alive
// connection) or mutated byte by byte (sent alone, then the connection closed).
struct Generated {
  std::string method;
  std::string path;
  std::string bytes;
  bool framed = true;
  bool closes = false;  // HTTP/1.0: the server closes after its answer
};

class Generator {
 public:
  Generator(std::uint32_t seed, std::uint16_t port, std::string token, std::vector<std::int64_t> ids)
      : rng_(seed), port_(port), token_(std::move(token)), ids_(std::move(ids)) {}

  Generated next() {
    static const char* const kRoutes[][2] = {
        {"GET", "/api/recording/status"},
        {"POST", "/api/recording/pause"},
        {"POST", "/api/recording/resume"},
        {"POST", "/api/recording/stop"},
        {"POST", "/api/recording/cancel"},
        {"GET", "/api/sessions"},
        {"GET", "/api/sessions/{}"},
        {"PUT", "/api/sessions/{}"},
        {"PUT", "/api/sessions/{}"},
        {"PUT", "/api/sessions/{}"},
        {"DELETE", "/api/sessions/{}"},
        {"GET", "/api/sessions/{}/transcript"},
        {"GET", "/api/sessions/{}/transcript/text"},
        {"GET", "/api/sessions/{}/context"},
        {"POST", "/api/sessions/{}/transcribe"},
        {"GET", "/api/sessions/{}/summaries"},
        {"GET", "/api/sessions/{}/summaries/{}"},
        {"POST", "/api/sessions/{}/summarize"},
        {"POST", "/api/sessions/{}/summarize"},
        {"GET", "/api/templates"},
        {"GET", "/api/info"},
        {"GET", "/"},
        {"GET", "/api-docs/openapi.json"},
        {"GET", "/swagger-ui.css"},
    };
    const auto& route = kRoutes[pick(std::size(kRoutes))];
    Generated g;
    g.method =
        chance(5) ? pick_of({"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "get", "BREW"}) : route[0];
    // DELETE is rare, so that most requests find a session.
    if (g.method == "DELETE" && !chance(2)) g.method = "GET";
    g.path = route[1];
    for (auto at = g.path.find("{}"); at != std::string::npos; at = g.path.find("{}")) g.path.replace(at, 2, id());
    if (chance(5)) g.path += pick_of({"/", "?x=1", "%00", "/..", "//", "#f", "?" + std::string(300, 'q')});
    if (chance(3))
      g.path = pick_of(
          {"/api/sessions/%2e%2e/1", "/API/SESSIONS", "*", "/api/sessions/1/../2", "http://127.0.0.1/api/info"});

    g.closes = chance(3);
    std::string head = g.method + " " + g.path + " HTTP/1." + (g.closes ? "0" : "1") + "\r\n";
    head += chance(2) ? pick_of({"Host: evil.example\r\n", "Host: localhost:80\r\n", ""}) : host_line(port_);
    if (!chance(4)) head += "Authorization: " + std::string(chance(3) ? "bearer " : "Bearer ") + token_ + "\r\n";
    const std::string body = make_body(g.path);
    if (!body.empty() || chance(10)) {
      if (!chance(5))
        head += "Content-Type: " +
                pick_of({"application/json", "application/json; charset=utf-8", "application/vnd.x+json", "text/plain",
                         "application/+json", "APPLICATION/JSON", "multipart/form-data; boundary=x"}) +
                "\r\n";
    }
    if (chance(5)) head += "Expect: 100-continue\r\n";
    if (chance(5))
      head += pick_of({"Content-Encoding: gzip\r\n", "Accept-Encoding: br\r\n", "X-\xff\xfe: \x80\r\n",
                       "Cookie: " + std::string(2000, 'c') + "\r\n", "Origin: http://page.example\r\n",
                       "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"});
    if (chance(50)) {
      // Chunked, in chunks of random sizes.
      head += "Transfer-Encoding: chunked\r\n\r\n";
      std::string chunks;
      for (std::size_t at = 0; at < body.size();) {
        const std::size_t n = std::min<std::size_t>(body.size() - at, 1 + pick(4096));
        chunks += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
        at += n;
      }
      g.bytes = head + chunks + "0\r\n\r\n";
    } else {
      g.bytes = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    if (chance(10)) {
      g.framed = false;
      const int edits = 1 + static_cast<int>(pick(4));
      for (int e = 0; e < edits && !g.bytes.empty(); ++e) {
        const auto at = pick(g.bytes.size());
        switch (pick(4)) {
          case 0:
            g.bytes[at] = static_cast<char>(pick(256));
            break;
          case 1:
            g.bytes.erase(at, 1 + pick(8));
            break;
          case 2:
            g.bytes.insert(at, std::string(1 + pick(4), static_cast<char>(pick(256))));
            break;
          default:
            g.bytes.resize(at);
            break;
        }
      }
    }
    // HEAD answers carry a length but no body: read to the close.
    if (g.method == "HEAD") g.framed = false;
    return g;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  std::string pick_of(std::initializer_list<std::string> options) { return *(options.begin() + pick(options.size())); }

  std::string id() {
    if (!chance(20)) return std::to_string(ids_[pick(ids_.size())]);
    return pick_of({"0", "-1", "999999", "9223372036854775807", "9223372036854775808", "-9223372036854775809", "abc",
                    "1.5", "%31", "+1", "1e3", "0x1", std::string(40, '9'), "%E2%82%AC", "\xe2\x82\xac"});
  }

  std::string text() {
    switch (pick(6)) {
      case 0:
        return "Weekly \\u00e9 sync";
      case 1:
        return std::string("bad \xc3\x28 utf-8 \xff");
      case 2:
        return std::string(pick(65536), 'x');
      case 3:
        return "\\ud800 lone surrogate";
      case 4:
        return "";
      default:
        return "Meeting " + std::to_string(pick(1000));
    }
  }

  std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

  std::string make_body(const std::string& path) {
    const bool rename = path.starts_with("/api/sessions/") && path.find('/', 14) == std::string::npos;
    const bool summarize = path.ends_with("/summarize");
    if (!rename && !summarize && !chance(5)) return {};
    const std::string field = summarize ? "template_id" : "title";
    const std::string value =
        summarize ? pick_of({"1", "2", "3", "-1", "1.0", "\"1\"", "null", "1e999", "9223372036854775808", "99999"})
                  : "\"" + text() + "\"";
    switch (pick(12)) {
      case 0:
        return "[" + value + "]";
      case 1:
        return "{\"" + field + "\":" + value + ",\"" + field + "\":" + value + "}";
      case 2:
        return "{\"" + field + "\":" + nested(1 + pick(chance(10) ? 200000 : 100)) + "}";
      case 3:
        return "{\"x\":" + nested(1 + pick(chance(10) ? 200000 : 100)) + ",\"" + field + "\":" + value + "}";
      case 4:
        return "{\"" + field + "\":" + value;
      case 5:
        return "{\"" + field + "\":" + value + "} trailing";
      case 6:
        return "{}";
      case 7:
        return "null";
      default:
        return "{\"" + field + "\":" + value + "}";
    }
  }

  std::mt19937 rng_;
  std::uint16_t port_;
  std::string token_;
  std::vector<std::int64_t> ids_;
};

class Fuzz : public ApiTest {
 protected:
  void SetUp() override {
    // Large buffers (bodies) always in mappings of their own, so the allocator's moving
    // threshold does not leave them in its heaps and the measure is what the process holds.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Short limits: a request whose mutated framing promises more bytes is closed in a second.
    http::set_phase_limits({1000ms, 1000ms, 1000ms, 5000ms});
    ApiTest::SetUp();
    // One token makes every request.
    race_rate_clock(*app);
  }
  void TearDown() override {
    ApiTest::TearDown();
    http::set_phase_limits({});
  }

  // Every row of the tables that requests may reach, as text, by table and key.
  std::map<std::string, nlohmann::json> rows() {
    std::map<std::string, nlohmann::json> out;
    const char* const queries[] = {
        "SELECT 'session ' || id, json_array(title, status, duration_seconds, audio_file_path, language, created_at) "
        "FROM sessions",
        "SELECT 'segment ' || id, json_array(session_id, speaker_label, start_time_ms, end_time_ms, text) FROM "
        "segments",
        "SELECT 'summary ' || id, json_array(session_id, template_id, template_name, content, model_used) FROM "
        "summaries",
        "SELECT 'template ' || id, json_array(name, slug, description, system_prompt, is_default, sort_order) "
        "FROM summary_templates",
        "SELECT 'setting ' || key, json_array(value) FROM settings",
        "SELECT 'model ' || id, json_array(status, is_selected, file_path) FROM models",
    };
    auto held = app->db();
    for (const char* q : queries) {
      auto stmt = held.query(q);
      EXPECT_TRUE(stmt) << q;
      if (!stmt) continue;
      for (;;) {
        auto more = stmt->step();
        if (!more || !*more) break;
        db::Row r(*stmt);
        out[r.text(0)] = nlohmann::json::parse(r.text(1));
      }
    }
    return out;
  }

  std::vector<std::int64_t> seed_sessions() {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 40; ++i) {
      EXPECT_TRUE(app->db().execute(
          "INSERT INTO sessions (title, status, duration_seconds, audio_file_path) VALUES (?1, 'completed', 60.0, ?2)",
          "Session " + std::to_string(i), i % 2 ? std::optional<std::string>("missing.wav") : std::nullopt));
      ids.push_back(app->db().last_insert_rowid());
      for (int s = 0; s < 20; ++s)
        EXPECT_TRUE(app->db().execute(
            "INSERT INTO segments (session_id, start_time_ms, end_time_ms, text) VALUES (?1, ?2, ?3, 'Hi')", ids.back(),
            s * 1000, s * 1000 + 900));
      EXPECT_TRUE(app->db().execute(
          "INSERT INTO summaries (session_id, template_name, content) VALUES (?1, 'General', 'S')", ids.back()));
    }
    return ids;
  }

  // What one run of generated requests did: its faults, and the writes its answers told of.
  struct Outcome {
    std::vector<std::string> faults;
    // id: the titles its accepted renames answered (the clients' threads may take the answers
    // in another order than the server applied them)
    std::map<std::int64_t, std::set<std::string>> renamed;
    std::vector<std::int64_t> deleted;
    int jobs = 0;  // accepted transcribe and summarize requests: each starts a job
  };

  Outcome run(std::uint32_t seed, int count, const std::vector<std::int64_t>& ids) {
    Outcome o;
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        Generator gen(seed + static_cast<std::uint32_t>(c), port, token, ids);
        std::unique_ptr<Raw> conn;
        for (int i = 0; i < count / kClients; ++i) {
          const auto g = gen.next();
          std::optional<std::string> out;
          if (g.framed) {
            // A kept-alive connection may have been closed by its idle limit: then once more on a new one.
            for (bool fresh = !conn;; fresh = true) {
              if (!conn) conn = std::make_unique<Raw>(port);
              conn->send(g.bytes);
              out = conn->read_response();
              while (out && status_of(*out) == 100) out = conn->read_response();
              if (!out || g.closes || out->find("\r\nConnection: close\r\n") != std::string::npos) conn.reset();
              if (out || fresh) break;
            }
          } else {
            Raw raw(port);
            raw.send(g.bytes);
            raw.shutdown_send();
            out = raw.read_to_close();
          }
          std::lock_guard<std::mutex> lk(mutex);
          if (!out) {
            // Only a mutated request may go unanswered (the server closes it).
            if (g.framed) o.faults.push_back("no answer to " + g.method + " " + g.path);
            continue;
          }
          const int status = status_of(*out);
          if (status >= 500 || (g.framed && status == 0))
            o.faults.push_back(std::to_string(status) + " for " + g.bytes.substr(0, 200) + "\n" + out->substr(0, 300));
          if (status != 200) continue;
          const auto body = out->substr(out->find("\r\n\r\n") + 4);
          const auto j = nlohmann::json::parse(body, nullptr, false);
          if (j.is_object() && j.contains("title") && j.contains("id") && g.method == "PUT")
            o.renamed[j["id"]].insert(j["title"].get<std::string>());
          if (j.is_object() && j.value("status", "") == "deleted") {
            std::int64_t id = 0;
            if (std::sscanf(j.value("message", "").c_str(), "Session %ld deleted", &id) == 1) o.deleted.push_back(id);
          }
          if (j.is_object() && (j.value("status", "") == "transcribing" || j.value("status", "") == "generating"))
            ++o.jobs;
        }
      });
    }
    for (auto& t : clients) t.join();
    return o;
  }
};

TEST_F(Fuzz, TwentyThousandHostileRequests) {
  const auto ids = seed_sessions();
  // The first half brings the caches, the allocator's pools and the database's pages to where
  // a long run keeps them; then the process is measured, and the second half must leave it
  // where it was.
  const auto warm = run(1, kRequests / 2, ids);
  for (const auto& f : warm.faults) ADD_FAILURE() << f;
  auto ended = [&] {
    int n = 0;
    for (const auto& l : log.lines()) n += l.find("API-triggered") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 3000 && ended() < warm.jobs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(ended(), warm.jobs);
  auto expected = rows();
  const auto descriptors = open_descriptors();
  const auto resident = resident_bytes();

  const auto [faults, renamed, deleted, jobs_run] = run(20261216u, kRequests / 2, ids);
  const int jobs = warm.jobs + jobs_run;
  for (const auto& f : faults) ADD_FAILURE() << f;

  // Every started job has ended (each fails at once here: no model, no engine). A mutated
  // exchange may have carried a second request whose answer was not read: more may end.
  for (int i = 0; i < 3000 && ended() < jobs; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(ended(), jobs);

  // Only the answered renames and deletions changed the database.
  const auto now = rows();
  for (const auto& [id, titles] : renamed) {
    const auto key = "session " + std::to_string(id);
    auto it = expected.find(key);
    if (it == expected.end() || !now.count(key)) continue;
    const auto title = now.at(key)[0].get<std::string>();
    EXPECT_TRUE(titles.count(title)) << key << " is titled " << title << ", which no answer gave";
    it->second[0] = title;
  }
  for (auto id : deleted) {
    std::erase_if(expected, [&](const auto& kv) {
      return kv.first == "session " + std::to_string(id) ||
             ((kv.first.starts_with("segment ") || kv.first.starts_with("summary ")) && kv.second[0] == id);
    });
  }
  EXPECT_EQ(now.size(), expected.size());
  for (const auto& [key, value] : expected)
    EXPECT_EQ(now.count(key) ? now.at(key).dump() : "(gone)", value.dump()) << key;

  // The server lets go of what the run took.
  for (int i = 0; i < 1000 && open_descriptors() > descriptors * 11 / 10; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_descriptors(), descriptors * 11 / 10) << "from " << descriptors;
  EXPECT_LE(resident_bytes(), resident * 11 / 10) << "from " << resident;
  EXPECT_EQ(get("/api/info").status, 200);
}

}  // namespace
}  // namespace parlowen::test
