/*
 * Runs the model commands against a fake app with its own database and cache folder, while a
 * loopback HTTPS server plays the download host. Each case seeds the catalogue with the server's
 * port, so a download goes from the row's URL over a real TLS connection to a file under the
 * models directory. The checks compare three views of the same outcome: the command's answer, the
 * row in the database and the files on disk, with progress events and log lines where they matter.
 * Routes have to be set before the download that asks for them, since a path without one is
 * answered with 404.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "commands/model.h"
#include "db/models.h"
#include "http/client.h"
#include "support/checks.h"
#include "support/connect_proxy.h"
#include "support/fake_app.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/write_lock.h"

namespace parlowen::test {
namespace {

using namespace commands::model;
using commands::CommandResult;
using commands::Null;
using Reply = HttpsServer::Reply;

// What a Whisper model file begins with.
constexpr const char* kGgml = "lmgg";

// Compact JSON for comparison as text. The ordered type keeps keys in the order they were added,
// so a changed field order fails a test too, and bytes that are not UTF-8 are replaced instead of
// throwing from the middle of a check.
std::string dumped(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The server is a member, so it already listens when `SetUp` asks for its port, and being declared
// before `app` it is also destroyed after it.
class ModelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
    // The catalogue on our loopback host.
    ASSERT_TRUE(db::models::seed_registry(app->db(), "127.0.0.1:" + std::to_string(server.port())));
    // The server's certificate is verified against its own CA file. The setting is a default
    // shared beyond this fixture, which is why `TearDown` takes it back.
    http::set_default_ca_bundle(server.ca_file());
  }
  void TearDown() override {
    FakeApp::release(app);
    http::set_default_ca_bundle(std::nullopt);
  }

  // The first dereference opens the query's result and the second the optional row. Neither is
  // checked, so the id has to be in the catalogue.
  db::models::ModelRecord row(const std::string& id) { return **db::models::get_by_id(app->db(), id); }
  // Writes the row directly, past the commands and their checks, which lets a case start from
  // states the commands would refuse to produce, such as a status of "Ready" or a path that leads
  // out of the models directory.
  void set(const std::string& id, const std::string& status, const std::optional<std::string>& file) {
    ASSERT_TRUE(app->db().execute("UPDATE models SET status = ?1, file_path = ?2 WHERE id = ?3", status, file, id));
  }
  // Blocks the test's thread until the command has answered. Cases that must look at a transfer
  // while it runs start the coroutine with `co_spawn` and keep its future instead.
  CommandResult<Null> download(const std::string& id) { return app->runtime().block_on(download_model(app, id)); }
  // Stored `file_path` values are relative to this folder, for example "whisper/ggml-tiny.en.bin".
  std::filesystem::path models() { return app->dir() / "cache" / "models"; }
  std::vector<FakeApp::Event> progress() { return app->events("model-download-progress"); }

  HttpsServer server;
  std::shared_ptr<FakeApp> app;
  LogCapture log;
};

// The order is part of the answer: the four language models come first, then the four
// transcription models, each group sorted by display name.
TEST_F(ModelCommands, ListsTheCatalogue) {
  auto all = get_models(*app);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 8u);
  std::vector<std::string> names;
  for (const auto& m : *all) names.push_back(m.display_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Llama 3.2 3B (Lite)", "Phi-4 Mini (Long Context)", "Qwen3 4B (Default)",
                                             "Qwen3 8B (Quality)", "Large v3 Turbo (Multilingual)", "Medium (English)",
                                             "Small (English)", "Tiny (English)"}));
  // Index 7 is the last of the eight. A missing path and a missing digest are sent as null instead
  // of being left out, and `metadata` is a string that itself holds JSON, hence the escaped
  // quotes.
  EXPECT_EQ(
      dumped(to_json((*all)[7])),
      R"j({"id":"whisper-tiny-en","model_type":"transcription","display_name":"Tiny (English)","file_path":null,)j"
      R"("file_size_bytes":75000000,"download_url":")" +
          server.url("/ggml-tiny.en.bin") +
          R"(","sha256_hash":null,"status":"available","is_selected":false,)"
          R"("metadata":"{\"tier\":\"lite\",\"language\":\"en\",\"description\":\"Fast, lower accuracy\"}"})");

  EXPECT_EQ(get_models_by_type(*app, "transcription")->size(), 4u);
  // Types are matched exactly, including case, and one that matches nothing gives an empty list,
  // not an error.
  EXPECT_TRUE(get_models_by_type(*app, "other")->empty());
  EXPECT_TRUE(get_models_by_type(*app, "Transcription")->empty());
}

TEST_F(ModelCommands, DownloadStreamsWithProgressAndMarksTheModelReady) {
  // Four bytes of header and 200000 of pattern make the 200004 bytes that the last progress event
  // has to report.
  const std::string body = kGgml + HttpsServer::pattern(0, 200000);
  auto gate = std::make_shared<Gate>();
  Reply held = Reply::with(200, body);
  held.gate = gate;
  // 200004 bytes in pieces of 8192 are 25 pieces, so with the pauses the transfer lasts long
  // enough for the limit on progress reports to show.
  held.piece = 8192;
  held.pause = std::chrono::milliseconds(10);
  server.route("/ggml-tiny.en.bin", held);

  const auto started = std::chrono::steady_clock::now();
  std::future<CommandResult<Null>> running =
      boost::asio::co_spawn(app->runtime().executor(), download_model(app, "whisper-tiny-en"), boost::asio::use_future);
  // The gate is still closed here, so the transfer can't have finished and the row can be caught
  // as "downloading". Opening the gate first would make that check a race.
  ASSERT_TRUE(app->wait_for_events([](const auto& events) { return !events.empty(); }));
  EXPECT_EQ(row("whisper-tiny-en").status, "downloading");
  gate->open();
  auto done = running.get();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(done) << done.error();

  const auto file = models() / "whisper" / "ggml-tiny.en.bin";
  EXPECT_EQ(std::filesystem::file_size(file), body.size());
  EXPECT_FALSE(std::filesystem::exists(models() / "whisper" / "ggml-tiny.en.bin.part"));
  auto listed = get_models(*app);
  const auto& tiny = listed->back();
  EXPECT_EQ(tiny.status, "ready");
  EXPECT_EQ(tiny.file_path, "whisper/ggml-tiny.en.bin");

  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  // Leaving out the final report, at most one is allowed per 100 ms, plus one for the start. After
  // 250 ms that is 250 / 100 = 2, plus 1, so three reports and the final one.
  EXPECT_LE(events.size() - 1, static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)) + 1);
  EXPECT_EQ(dumped(events.back().payload),
            R"({"model_id":"whisper-tiny-en","downloaded_bytes":200004,"total_bytes":200004,"progress":1.0})");
  for (const auto& e : events) EXPECT_EQ(e.payload["model_id"], "whisper-tiny-en");

  // Ready: nothing is fetched, nothing is sent.
  ASSERT_TRUE(download("whisper-tiny-en"));
  EXPECT_EQ(server.hits("/ggml-tiny.en.bin"), 1u);
  EXPECT_EQ(progress().size(), events.size());
}

// Four ways to fail, each found at a different stage: the status line, the stream, the byte count
// and the digest. All of them must leave the row in "error" with no path, and no file under the
// final name.
TEST_F(ModelCommands, FailedDownloadsEndInError) {
  // Announces 40000 bytes but ends the connection after 10000, so the failure comes from reading
  // the stream.
  Reply cut = Reply::with(200, std::string(40000, 'w'));
  cut.cut_after = 10000;
  cut.piece = 5000;
  // Chunked framing marks its own end, so the transfer finishes cleanly after 40000 bytes. Only
  // the comparison with the announced 50000 can notice the difference.
  Reply lying = Reply::with(200, std::string(40000, 'w'));
  lying.chunked = true;
  lying.content_length = 50000;
  server.route("/ggml-medium.en.bin", cut);
  server.route("/Phi-4-mini-instruct-Q4_K_M.gguf", lying);
  server.route("/Qwen3-4B-Q4_K_M.gguf", Reply::with(200, "gguf"));
  // A digest of the right length that the four bytes "gguf" don't hash to.
  ASSERT_TRUE(app->db().execute("UPDATE models SET sha256_hash = ?1 WHERE id = 'qwen3-4b-q4'", std::string(64, 'a')));

  struct Case {
    const char* id;
    const char* file;     // under the models directory
    std::string message;  // whole, or a prefix ending in ": "
  };
  // The small model has no route yet, which is what gives the 404.
  const Case cases[] = {
      {"whisper-small-en", "whisper/ggml-small.en.bin", "Download failed with status: 404 Not Found"},
      {"whisper-medium-en", "whisper/ggml-medium.en.bin", "Download stream error: "},
      {"phi-4-mini-q4", "llm/Phi-4-mini-instruct-Q4_K_M.gguf",
       "File size mismatch: expected 50000 bytes, got 40000 bytes"},
      {"qwen3-4b-q4", "llm/Qwen3-4B-Q4_K_M.gguf", "SHA-256 mismatch: expected " + std::string(64, 'a') + ", got "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = download(c.id);
    ASSERT_FALSE(r);
    // What follows these prefixes is not fixed by the test: the stream error's own text, or the
    // digest that was computed.
    if (c.message.ends_with(": ") || c.message.ends_with(", got ")) {
      EXPECT_TRUE(r.error().starts_with(c.message)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.message);
    }
    EXPECT_EQ(row(c.id).status, "error");
    EXPECT_EQ(row(c.id).file_path, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(models() / c.file));
  }
  EXPECT_FALSE(std::filesystem::exists(models() / "whisper" / "ggml-small.en.bin.part"));

  // A row in error starts over.
  server.route("/ggml-small.en.bin", Reply::with(200, std::string(kGgml) + "weights"));
  ASSERT_TRUE(download("whisper-small-en"));
  EXPECT_EQ(row("whisper-small-en").status, "ready");

  auto unknown = download("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Model not found: nope");

  // A URL without a file name is refused before anything changes.
  ASSERT_TRUE(app->db().execute("UPDATE models SET download_url = ?1 WHERE id = 'qwen3-8b-q4'", server.url("/")));
  auto nameless = download("qwen3-8b-q4");
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error(), "Invalid file name in download URL: " + server.url("/"));
  // Still "available", unlike the failures above: the URL ends in "/", so its last segment is
  // empty and the command stops before it marks the row.
  EXPECT_EQ(row("qwen3-8b-q4").status, "available");
}

// The transfer ends while another program holds the write lock past the busy wait: its end is
// kept and written once the hold ends, without any further command. A whole file in place is
// `ready` then and the command answers then; a failed one answers its failure at once and its
// row becomes `error`.
TEST_F(ModelCommands, TheEndOfADownloadUnderAHoldIsWrittenOnceItEnds) {
  struct Case {
    const char* id;
    const char* file;                    // under the models directory
    std::string body;                    // what the host sends
    std::optional<std::string> digest;   // the catalogue's
    std::optional<std::string> failure;  // the command's answer; none: the download succeeds
  };
  const std::string weights = kGgml + HttpsServer::pattern(0, 100000);
  const Case cases[] = {
      {"whisper-tiny-en", "whisper/ggml-tiny.en.bin", weights, std::nullopt, std::nullopt},
      {"qwen3-4b-q4", "llm/Qwen3-4B-Q4_K_M.gguf", "GGUF", std::string(64, 'a'),
       "SHA-256 mismatch: expected " + std::string(64, 'a') + ", got "},
  };
  const auto owed_line = [](const std::string& id) {
    return "WARN parlowen_lib::commands::model: The end of the download of model " + id +
           " could not be written yet (Database error: database is locked); retrying every second";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto gate = std::make_shared<Gate>();
    Reply held = Reply::with(200, c.body);
    held.cuts = {2};  // two bytes, then nothing until the gate opens
    held.gate = gate;
    server.route("/" + std::filesystem::path(c.file).filename().string(), held);
    // Without a digest the first body is accepted as it is; the second one is given a digest it
    // can't match.
    ASSERT_TRUE(app->db().execute("UPDATE models SET sha256_hash = ?1 WHERE id = ?2", c.digest, c.id));

    std::future<CommandResult<Null>> running =
        boost::asio::co_spawn(app->runtime().executor(), download_model(app, c.id), boost::asio::use_future);
    // The lock may only be taken once this status is written. Taken earlier, it would block the
    // start of the download instead of its end.
    ASSERT_TRUE(eventually([&] { return row(c.id).status == "downloading"; }));
    auto lock = std::make_unique<WriteLock>(app->dir() / "data");
    ASSERT_TRUE(lock->held());
    gate->open();
    const auto answered = [&](std::chrono::milliseconds wait) {
      return running.wait_for(wait) == std::future_status::ready;
    };
    // An empty duration only polls the future. Accepting an answer as well ends the wait early
    // when the command returns without the warning, and the checks below then show what it said.
    ASSERT_TRUE(eventually([&] { return log.count(owed_line(c.id)) == 1 || answered({}); }));
    if (c.failure) {
      // The lock is still held here, so a command that waited for its row before reporting the
      // failure would never return from this call.
      auto r = running.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(*c.failure)) << r.error();
    } else {
      // The file is in place; the command waits for its row.
      ASSERT_FALSE(answered(std::chrono::milliseconds(300))) << [&] {
        // The message is built only when the assertion fails. A future gives its result once, so
        // on the passing path it is still there for the `get` after the release.
        auto r = running.get();
        return r ? std::string("ready") : r.error();
      }();
      EXPECT_EQ(std::filesystem::file_size(models() / c.file), c.body.size());
    }
    EXPECT_EQ(log.count(owed_line(c.id)), 1u) << ::testing::PrintToString(log.lines());
    // Reading still works under the write lock and shows the last status that was written.
    EXPECT_EQ(row(c.id).status, "downloading");

    const auto released = std::chrono::steady_clock::now();
    lock.reset();
    const auto done = c.failure ? "error" : "ready";
    ASSERT_TRUE(eventually([&] { return row(c.id).status == done; })) << row(c.id).status;
    std::cout
        << c.id << ": " << done << " "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released).count()
        << " ms after the release\n";
    if (!c.failure) {
      auto r = running.get();
      ASSERT_TRUE(r) << r.error();
    }
    // The late write has to carry the whole outcome, the path as well as the status: a path for
    // the finished file, none for the rejected one, which is also gone from disk.
    EXPECT_EQ(row(c.id).file_path, c.failure ? std::nullopt : std::optional<std::string>(c.file));
    EXPECT_EQ(std::filesystem::exists(models() / c.file), !c.failure);
  }
  // SQLite answers "ok" when it finds no damage. If the query itself fails, its error text takes
  // part in the comparison and shows up in the test's output.
  auto integrity = app->db().query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); });
  EXPECT_EQ(integrity ? *integrity : integrity.error().display(), "ok");
}

// Behind an HTTPS proxy the answer of the origin counts, not the proxy's
// "200 Connection established".
TEST_F(ModelCommands, DownloadsThroughAProxyKeepTheOriginsAnswer) {
  ConnectProxy proxy;
  const std::string body = kGgml + HttpsServer::pattern(0, 300000);
  Reply paced = Reply::with(200, body);
  paced.piece = 10000;
  Reply lying = Reply::with(200, std::string(40000, 'w'));
  lying.chunked = true;
  lying.content_length = 50000;
  server.route("/ggml-tiny.en.bin", paced);
  server.route("/ggml-small.en.bin", Reply::with(404, "<html>no such model</html>"));
  server.route("/Phi-4-mini-instruct-Q4_K_M.gguf", lying);

  struct Case {
    const char* id;
    const char* file;                    // under the models directory
    std::optional<std::string> message;  // none: the download succeeds
    std::uint64_t total;                 // the total every report carries
  };
  const Case cases[] = {
      {"whisper-small-en", "whisper/ggml-small.en.bin", "Download failed with status: 404 Not Found", 0},
      {"phi-4-mini-q4", "llm/Phi-4-mini-instruct-Q4_K_M.gguf",
       "File size mismatch: expected 50000 bytes, got 40000 bytes", 50000},
      {"whisper-tiny-en", "whisper/ggml-tiny.en.bin", std::nullopt, body.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Events pile up over the cases, so each one looks only at those from this index on.
    const auto before = progress().size();
    CommandResult<Null> r;
    {
      // The proxy is in use for this one download only; the block ends before the checks.
      ConnectProxy::Use use(proxy);
      r = download(c.id);
    }
    const auto events = progress();
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.message);
      EXPECT_EQ(row(c.id).status, "error");
      EXPECT_FALSE(std::filesystem::exists(models() / c.file));
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(row(c.id).status, "ready");
      EXPECT_EQ(std::filesystem::file_size(models() / c.file), body.size());
    }
    if (c.total == 0) {
      EXPECT_EQ(events.size(), before) << "no progress for a refused answer";
      continue;
    }
    ASSERT_GE(events.size(), before + 2);
    // For the mismatch case the total is the announced 50000, not the 40000 bytes that came, so it
    // must have been read from the origin's headers.
    for (auto i = before; i < events.size(); ++i) EXPECT_EQ(events[i].payload["total_bytes"], c.total);
  }
  // One tunnel for each case proves that no download went around the proxy, and that none was
  // tried twice.
  EXPECT_EQ(proxy.tunnels(), std::size(cases));
}

// Only the exact status "ready" can be selected, so "Ready" is refused like the others. Selecting
// a second model of a type takes the selection from the first.
TEST_F(ModelCommands, SelectNeedsReadyAndKeepsOnePerType) {
  for (const char* status : {"available", "downloading", "error", "Ready"}) {
    set("whisper-tiny-en", status, std::nullopt);
    auto r = select_model(*app, "whisper-tiny-en", "transcription");
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), "Cannot select a model that is not downloaded");
  }
  EXPECT_EQ(select_model(*app, "nope", "transcription").error(), "Model not found: nope");

  set("whisper-tiny-en", "ready", "whisper/ggml-tiny.en.bin");
  set("whisper-small-en", "ready", "whisper/ggml-small.en.bin");
  ASSERT_TRUE(select_model(*app, "whisper-tiny-en", "transcription"));
  ASSERT_TRUE(select_model(*app, "whisper-small-en", "transcription"));
  auto selected = db::models::get_selected(app->db(), "transcription");
  ASSERT_TRUE(*selected);
  EXPECT_EQ((*selected)->id, "whisper-small-en");
  int count = 0;
  const auto listed = get_models_by_type(*app, "transcription");
  // Counted over the list because `get_selected` returns a single row and would not reveal a
  // second one still marked.
  for (const auto& m : *listed) count += m.is_selected ? 1 : 0;
  EXPECT_EQ(count, 1);
}

TEST_F(ModelCommands, DeleteRemovesTheFileAndResetsTheRow) {
  std::filesystem::create_directories(models() / "whisper");
  std::ofstream(models() / "whisper" / "ggml-tiny.en.bin") << "weights";
  std::ofstream(models() / "whisper" / "ggml-tiny.en.bin.part") << "partial";
  set("whisper-tiny-en", "ready", "whisper/ggml-tiny.en.bin");
  ASSERT_TRUE(select_model(*app, "whisper-tiny-en", "transcription"));

  ASSERT_TRUE(delete_model(*app, "whisper-tiny-en"));
  EXPECT_FALSE(std::filesystem::exists(models() / "whisper" / "ggml-tiny.en.bin"));
  // Only the file named in the row is removed; a partial download beside it stays.
  EXPECT_TRUE(std::filesystem::exists(models() / "whisper" / "ggml-tiny.en.bin.part"));
  const auto reset = row("whisper-tiny-en");
  EXPECT_EQ(reset.status, "available");
  EXPECT_EQ(reset.file_path, std::nullopt);
  EXPECT_FALSE(reset.is_selected);

  // Gone already, or never there.
  set("whisper-small-en", "ready", "whisper/ggml-small.en.bin");
  // The row says "ready" but no such file was ever created. A missing file doesn't stop the row
  // from being reset.
  ASSERT_TRUE(delete_model(*app, "whisper-small-en"));
  EXPECT_EQ(row("whisper-small-en").status, "available");
  ASSERT_TRUE(delete_model(*app, "whisper-medium-en"));
  EXPECT_EQ(delete_model(*app, "nope").error(), "Model not found: nope");
}

// Without a cache folder the two commands end differently: a delete changes nothing, so the row
// still names its file, while a download leaves its row in "error" although no request was sent.
TEST_F(ModelCommands, AnUnknownCacheFolderAnswersTheShellsOwnText) {
  set("whisper-tiny-en", "ready", "whisper/ggml-tiny.en.bin");
  app->fail_cache_dir(true);

  EXPECT_EQ(delete_model(*app, "whisper-tiny-en").error(), "unknown path");
  EXPECT_EQ(row("whisper-tiny-en").status, "ready");
  EXPECT_EQ(row("whisper-tiny-en").file_path, "whisper/ggml-tiny.en.bin");

  EXPECT_EQ(download("whisper-small-en").error(), "unknown path");
  EXPECT_EQ(row("whisper-small-en").status, "error");
  EXPECT_EQ(server.hits("/ggml-small.en.bin"), 0u);
}

// Two ways for a stored path to lead elsewhere: climbing with "..", which from cache/models
// reaches cache/precious.txt, and an absolute path, which replaces the base when the two are
// joined. Both are refused before the file or the row is touched.
TEST_F(ModelCommands, DeleteRefusesStoredPathsOutsideTheModelsDirectory) {
  const auto outside = app->dir() / "cache" / "precious.txt";
  std::filesystem::create_directories(models());
  std::ofstream(outside) << "keep me";
  for (const std::string& stored : {std::string("../precious.txt"), outside.string()}) {
    set("whisper-tiny-en", "ready", stored);
    auto r = delete_model(*app, "whisper-tiny-en");
    ASSERT_FALSE(r) << stored;
    EXPECT_EQ(r.error(), "Invalid model file path: " + stored);
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_EQ(row("whisper-tiny-en").status, "ready");
  }
}

}  // namespace
}  // namespace parlowen::test
