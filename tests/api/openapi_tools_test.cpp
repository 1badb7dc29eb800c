// The served OpenAPI document through standard tools: the linter with our rules, and the
// answers of every route against the schemas the document names for them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "fake_mic_api.h"
#include "json_util.h"
#include "process.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Fetches the OpenAPI document from the running server into a temporary directory and hands it to
// Node programs run as child processes. The fixture downloads the document before each test, so
// the tests work on the file openapi.json. One test lints that file as served, another lints a
// spoiled copy, and the last sends live requests, writes the answers beside the document and has a
// script compare the two. The tests judge each tool by its exit status and the text it printed.
const fs::path kSource = PARLOWEN_SOURCE_DIR;
const fs::path kTools = kSource / "tests/tools";

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// A failure of the run itself is recorded here and gives a default Output, so callers may read the
// result without testing it first. A tool that ran and exited with an error comes back as an
// ordinary result, which the refusal test depends on.
process::Output node(std::vector<std::string> args) {
  process::Command cmd(PARLOWEN_NODE, std::move(args));
  cmd.set_env("REDOCLY_TELEMETRY", "off").set_env("REDOCLY_SUPPRESS_UPDATE_NOTICE", "true").set_env("NO_COLOR", "1");
  auto out = process::run(std::move(cmd));
  EXPECT_TRUE(out) << out.error().display();
  return out ? *out : process::Output{};
}

process::Output lint(const fs::path& document) {
  return node({(kTools / "node_modules/@redocly/cli/bin/cli.js").string(), "lint", "--config",
               (kSource / "tests/api/redocly.yaml").string(), document.string()});
}

class OpenApiTools : public FakeMicApiTest {
 protected:
  void SetUp() override {
    FakeMicApiTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the download would go on with a server that may not be up.
    if (HasFatalFailure()) return;
    // The document as a client fetches it.
    curl(
        {"-o", (dir / "openapi.json").string(), "http://127.0.0.1:" + std::to_string(port) + "/api-docs/openapi.json"});
  }

  // Parsed afresh from disk on each call, so a test can alter what it gets and openapi.json stays
  // as served. Input that is not valid JSON throws and fails the test.
  Json document() {
    std::ifstream in(dir / "openapi.json");
    return Json::parse(in);
  }

  TempDir dir;
};

TEST_F(OpenApiTools, TheLinterAcceptsTheServedDocument) {
  const auto out = lint(dir / "openapi.json");
  EXPECT_TRUE(out.status.success()) << out.stdout_text << out.stderr_text;
}

// The handlers' own names as ids repeat ("list" three times, "get" twice): our rules must
// refuse such a document, or the check above proves nothing.
TEST_F(OpenApiTools, TheLinterRefusesRepeatedOperationIds) {
  auto doc = document();
  // operator[] adds a missing key instead of failing, so these paths and methods have to be
  // spelled exactly as in the served document for the ids to replace existing ones.
  for (auto [path, method, id] : {std::tuple{"/api/sessions", "get", "list"},
                                  {"/api/sessions/{session_id}/summaries", "get", "list"},
                                  {"/api/templates", "get", "list"},
                                  {"/api/sessions/{id}", "get", "get"},
                                  {"/api/sessions/{session_id}/summaries/{summary_id}", "get", "get"}})
    doc["paths"][path][method]["operationId"] = id;
  write(dir / "repeated.json", json_util::dump(doc));
  const auto out = lint(dir / "repeated.json");
  EXPECT_FALSE(out.status.success());
  // A nonzero exit could come from some other complaint; the rule's name in the output ties the
  // refusal to the repeated ids.
  EXPECT_NE((out.stdout_text + out.stderr_text).find("operation-operationId-unique"), std::string::npos)
      << out.stdout_text << out.stderr_text;
}

TEST_F(OpenApiTools, OneAnswerOfEveryRouteMatchesItsDocumentedSchema) {
  Json answers = Json::array();
  std::int64_t session = 0, summary = 0;
  // The request goes out with real ids, but the entry keeps the placeholders: with session 7,
  // "/api/sessions/{id}" is sent as /api/sessions/7 and recorded unchanged. The ids are captured
  // by reference, so the rows below must be inserted before the first call that needs them.
  auto call = [&](const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    auto headers = bearer(token);
    if (body) headers.push_back({"Content-Type", "application/json"});
    auto real = path;
    for (auto [name, value] : {std::pair{"{id}", std::to_string(session)},
                               {"{session_id}", std::to_string(session)},
                               {"{summary_id}", std::to_string(summary)}})
      if (auto at = real.find(name); at != std::string::npos) real.replace(at, std::string(name).size(), value);
    auto a = request(port, method, real, std::move(headers), std::move(body));
    Json entry;
    entry["method"] = method == "GET" ? "get" : method == "POST" ? "post" : method == "PUT" ? "put" : "delete";
    entry["path"] = path;
    entry["status"] = std::to_string(a.status);
    // With exceptions turned off, a body that is not JSON becomes a discarded value and the run
    // goes on to the next route.
    entry["body"] = Json::parse(a.body, nullptr, false);
    answers.push_back(std::move(entry));
  };

  ASSERT_TRUE(
      app->db().execute("INSERT INTO sessions (title, status, duration_seconds, audio_file_path, language, "
                        "created_at, updated_at) VALUES ('Weekly', 'completed', 12.5, 'a.wav', 'en', 'c', 'u')"));
  // Read before the next INSERT, which would replace the last row id with its own.
  session = app->db().last_insert_rowid();
  ASSERT_TRUE(
      app->db().execute("INSERT INTO segments (session_id, speaker_label, start_time_ms, end_time_ms, text, "
                        "confidence) VALUES (?1, 'Speaker A', 0, 900, 'Hello', 0.5), (?1, NULL, 900, 1800, 'Hi', NULL)",
                        session));
  ASSERT_TRUE(
      app->db().execute("INSERT INTO summaries (session_id, template_id, template_name, content, model_used, "
                        "generation_duration_ms, created_at) VALUES (?1, NULL, 'General', '# Notes', NULL, 1, 'c')",
                        session));
  summary = app->db().last_insert_rowid();

  call("GET", "/api/info");
  call("POST", "/api/recording/stop");  // 409
  call("POST", "/api/recording/start");
  // Waits up to 2.5 s (500 times 5 ms) for the fake microphone's stream to play before pausing.
  for (int i = 0; i < 500 && !mic->playing(); ++i) std::this_thread::sleep_for(5ms);
  call("POST", "/api/recording/pause");
  call("POST", "/api/recording/resume");
  call("GET", "/api/recording/status");
  call("POST", "/api/recording/start");  // 409
  call("POST", "/api/recording/stop");
  // The stop above ended the first recording, so the cancel needs one of its own to answer with
  // success.
  call("POST", "/api/recording/start");
  call("POST", "/api/recording/cancel");
  call("GET", "/api/sessions");
  call("GET", "/api/sessions/{id}");
  call("PUT", "/api/sessions/{id}", R"({"title":"Renamed"})");
  call("GET", "/api/sessions/{id}/transcript");
  call("GET", "/api/sessions/{id}/transcript/text");
  call("GET", "/api/sessions/{id}/context");
  call("GET", "/api/sessions/{session_id}/summaries");
  call("GET", "/api/sessions/{session_id}/summaries/{summary_id}");
  call("GET", "/api/templates");
  const auto templates = answers.back()["body"]["templates"];
  ASSERT_FALSE(templates.empty());
  call("POST", "/api/sessions/{session_id}/summarize",
       R"({"template_id":)" + std::to_string(templates[0]["id"].get<std::int64_t>()) + "}");
  call("POST", "/api/sessions/{id}/transcribe");
  // Deleted last, because the session routes above need the row; the GET after it then records the
  // 404 answer.
  call("DELETE", "/api/sessions/{id}");
  call("GET", "/api/sessions/{id}");  // 404

  // Every documented route answered at least once.
  std::set<std::string> seen;
  for (const auto& a : answers) seen.insert(a["method"].get<std::string>() + " " + a["path"].get<std::string>());
  // 23 calls reach 19 distinct routes: start is called three times, stop twice and GET
  // /api/sessions/{id} twice, which leaves out four repeats.
  EXPECT_EQ(seen.size(), 19u);
  write(dir / "answers.json", json_util::dump(answers));
  const auto out = node({(kSource / "tests/api/validate_bodies.mjs").string(), kTools.string(),
                         (dir / "openapi.json").string(), (dir / "answers.json").string()});
  EXPECT_TRUE(out.status.success()) << out.stdout_text << out.stderr_text;
  // The exact count shows that all 23 answers were checked; an exit status alone would not tell if
  // some had been passed over. A new call above changes this number.
  EXPECT_NE(out.stdout_text.find("23 passed, 0 failed"), std::string::npos) << out.stdout_text;
}

}  // namespace
}  // namespace parlowen::test
