// The summarize route on the real llama-server with a tiny generated model.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api/auth.h"
#include "db/segments.h"
#include "state.h"
#include "summarization/server.h"
#include "support/api_fixture.h"
#include "support/test_engine.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;

// Posts two summarize requests for one session and checks that each leaves its own stored summary,
// with a tiny generated model file doing the work. SetUp has to place the engine, the model file
// and the models row before any request goes out. The test then waits for the completion lines in
// the log and compares the ids they name with the ids the summaries route lists. TearDown stops
// the model server before the base fixture takes the app down.
class SummarizeOnTheEngine : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    install_test_engine(app);
    std::filesystem::create_directories(app->dir() / "cache" / "models" / "llm");
    write_test_model(app->dir() / "cache" / "models" / "llm" / "tiny.gguf");
    // An UPDATE that matches no row still succeeds, so this relies on the database already having
    // the row named here. The stored file_path is relative to cache/models, where the file was
    // just written.
    ASSERT_TRUE(
        app->db().execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = 'llm/tiny.gguf', "
                          "metadata = '{\"context_size\":1024,\"max_tokens\":32}' WHERE id = 'qwen3-4b-q4'"));
  }
  void TearDown() override {
    if (auto g = app->state().llama_server.lock()) (*g)->stop();
    ApiTest::TearDown();
  }
};

TEST_F(SummarizeOnTheEngine, TwoRequestsGiveTwoSummaries) {
  ASSERT_TRUE(app->db().execute("INSERT INTO sessions (title, status) VALUES ('Planning', 'completed')"));
  const auto id = app->db().last_insert_rowid();
  ASSERT_TRUE(db::segments::insert_batch(
      app->db(), {{id, std::string("Anna"), 0, 1000, "We ship the release on Friday.", std::nullopt},
                  {id, std::string("Ben"), 1000, 2000, "Then the docs need an update first.", std::nullopt}}));
  const auto path = "/api/sessions/" + std::to_string(id) + "/summarize";
  for (int i = 0; i < 2; ++i) {
    auto a = request(port, "POST", path, {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                     R"({"template_id":4})");
    EXPECT_EQ(a.status, 200) << a.body;
  }
  const std::string prefix = "INFO parlowen_lib::api::routes_summaries: API-triggered summary ";
  const std::string suffix = " complete for session " + std::to_string(id);
  std::set<std::string> done;
  // The 200 only accepts the work, so completion is read from the log: up to 30000 rounds of 10
  // ms, about five minutes. A failure line ends the wait at once.
  for (int i = 0; i < 30000 && done.size() < 2; ++i) {
    done.clear();
    for (const auto& l : log.lines())
      if (l.starts_with(prefix) && l.ends_with(suffix))
        done.insert(l.substr(prefix.size(), l.size() - prefix.size() - suffix.size()));
    for (const auto& l : log.lines()) ASSERT_EQ(l.find("API-triggered summary failed"), std::string::npos) << l;
    if (done.size() < 2) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(done.size(), 2u);
  auto list = nlohmann::json::parse(
      request(port, "GET", "/api/sessions/" + std::to_string(id) + "/summaries", {{"Authorization", "Bearer " + token}})
          .body)["summaries"];
  ASSERT_EQ(list.size(), 2u);
  std::set<std::string> listed;
  for (const auto& s : list) listed.insert(std::to_string(s["id"].get<std::int64_t>()));
  EXPECT_EQ(listed, done);
}

}  // namespace
}  // namespace parlowen::test
