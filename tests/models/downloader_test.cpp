/*
 * Runs downloads against a test HTTPS server and checks the resulting file, progress reports and
 * error texts. The fixture makes the HTTP client accept the server's certificate, then fetch
 * drives a download to its end on the fixture's runtime and collects the reports. Two tests go
 * round fetch at first: one starts the download on a runtime of its own and destroys it midway,
 * the other spawns two downloads on a plain io_context. They pass the fixture's Flights object
 * too, so downloads of one target can find each other. The last two tests need no server.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "http/client.h"
#include "models/downloader.h"
#include "runtime.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

using models::downloader::DownloadProgress;
using Reply = HttpsServer::Reply;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string, not an error, so comparing it with a known
// body simply fails.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Downloader : public ::testing::Test {
 protected:
  // The default CA bundle outlives the fixture object, so TearDown takes it back; otherwise a
  // later test would inherit a path that belongs to this server.
  void SetUp() override { http::set_default_ca_bundle(server.ca_file()); }
  void TearDown() override { http::set_default_ca_bundle(std::nullopt); }

  struct Report {
    DownloadProgress progress;
    Clock::time_point at;
  };

  // Blocks until the download has ended, so the callback is done with reports when a test reads
  // them. The list is cleared first, so a second fetch in one test starts from none.
  Result<void> fetch(const std::string& path, const std::optional<std::string>& sha = std::nullopt,
                     const std::string& name = "model.bin") {
    reports.clear();
    return rt.block_on(models::downloader::download_model(flights, server.url(path), target(), name, sha, "m1",
                                                          [this](const DownloadProgress& p) {
                                                            reports.push_back({p, Clock::now()});
                                                          }));
  }

  std::filesystem::path target() const { return dir / "models" / "whisper"; }
  bool has(const std::string& name) const { return std::filesystem::exists(target() / name); }

  HttpsServer server;
  TempDir dir;
  runtime::Runtime rt{2, 1};
  models::downloader::Flights flights;
  std::vector<Report> reports;
};

TEST_F(Downloader, StreamsIntoTheTargetWithThrottledProgress) {
  // About 600 ms of body in small paced pieces.
  Reply paced = Reply::with(200, HttpsServer::pattern(0, 160 * 1024));
  // 160 KiB in pieces of 4 KiB is 40 pieces, and 40 pauses of 15 ms make the 600 ms, long enough
  // for several intervals of 100 ms.
  paced.piece = 4096;
  paced.pause = std::chrono::milliseconds(15);
  server.route("/paced.bin", paced);

  const auto started = Clock::now();
  auto r = fetch("/paced.bin", HttpsServer::pattern_sha256(160 * 1024));
  const auto elapsed = Clock::now() - started;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(target() / "model.bin"), paced.body);
  EXPECT_FALSE(has("model.bin.part"));

  ASSERT_GE(reports.size(), 3u);
  // The final report comes at the end however recent the one before it, so the spacing checks
  // leave it out. With three reports, throttled is 2 and the loop compares one pair.
  const auto throttled = reports.size() - 1;
  // One report per 100 ms plus one at the start: 620 ms allow 6 + 1 = 7, as the division drops the
  // remainder.
  EXPECT_LE(throttled, static_cast<std::size_t>(elapsed / std::chrono::milliseconds(100)) + 1);
  for (std::size_t i = 1; i < throttled; ++i) {
    EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(100)) << "report " << i;
    EXPECT_GT(reports[i].progress.downloaded_bytes, reports[i - 1].progress.downloaded_bytes);
  }
  for (const auto& rep : reports) {
    EXPECT_EQ(rep.progress.model_id, "m1");
    EXPECT_EQ(rep.progress.total_bytes, 160u * 1024);
    EXPECT_DOUBLE_EQ(rep.progress.progress,
                     static_cast<double>(rep.progress.downloaded_bytes) / static_cast<double>(160 * 1024));
  }
  EXPECT_EQ(reports.back().progress, (DownloadProgress{"m1", 160 * 1024, 160 * 1024, 1.0}));
}

// A body that arrives in one piece is reported on arrival and again at the end, so a caller must
// accept progress 1.0 twice.
TEST_F(Downloader, OneChunkGivesTwoReportsAndDigestIsLogged) {
  LogCapture log;
  server.route("/one.bin", Reply::with(200, "0123456789"));
  auto r = fetch("/one.bin", "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].progress, reports[1].progress);
  EXPECT_EQ(reports[1].progress, (DownloadProgress{"m1", 10, 10, 1.0}));
  EXPECT_EQ(log.count("INFO parlowen_lib::models::downloader: SHA-256 verified for model.bin"), 1u);
}

// Without a total there is nothing to divide by, so progress stays 0.0 until the final report sets
// it to 1.0. Eight pieces with 30 ms pauses take about 240 ms, which leaves time for earlier
// reports.
TEST_F(Downloader, WithoutAnnouncedLength) {
  Reply open_ended = Reply::with(200, HttpsServer::pattern(0, 64 * 1024));
  open_ended.send_length = false;
  open_ended.piece = 8192;
  open_ended.pause = std::chrono::milliseconds(30);
  server.route("/open.bin", open_ended);

  auto r = fetch("/open.bin");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(target() / "model.bin"), open_ended.body);
  ASSERT_GE(reports.size(), 2u);
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_EQ(reports[i].progress.total_bytes, std::nullopt);
    EXPECT_EQ(reports[i].progress.progress, 0.0);
  }
  EXPECT_EQ(reports.back().progress, (DownloadProgress{"m1", 64 * 1024, std::nullopt, 1.0}));
}

TEST_F(Downloader, FailuresLeaveNoFinalFile) {
  const std::string body = HttpsServer::pattern(0, 50000);
  Reply cut = Reply::with(200, body);
  cut.cut_after = 20000;
  cut.piece = 10000;
  Reply lying = Reply::with(200, body);  // chunked, with a length that does not match
  lying.chunked = true;
  // Chunked framing marks its own end, so the 50000 bytes arrive without a stream error and the
  // size check has to find the difference.
  lying.content_length = 60000;
  server.route("/cut.bin", cut);
  server.route("/lying.bin", lying);
  server.route("/good.bin", Reply::with(200, body));
  server.redirect_chain("/hop", Reply::with(200, body));
  HttpsServer plain(HttpsServer::Scheme::Http);
  plain.route("/good.bin", Reply::with(200, body));
  server.route("/to-http.bin", Reply::with(302, "moved", {{"Location", plain.url("/good.bin")}}));
  const auto upper = HttpsServer::pattern_sha256(50000);
  // The same digest in capital letters: the comparison is of exact text, so even an intact body
  // fails and the message quotes both forms.
  std::string upper_case = upper;
  for (auto& c : upper_case) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* path;
    std::optional<std::string> sha;
    std::string message;  // whole message, or a prefix ending in ": "
    bool part_left;
  };
  const Case cases[] = {
      {"/missing.bin", std::nullopt, "Download failed with status: 404 Not Found", false},
      {"/cut.bin", std::nullopt, "Download stream error: ", true},
      {"/lying.bin", std::nullopt, "File size mismatch: expected 60000 bytes, got 50000 bytes", false},
      {"/good.bin", upper_case,
       "SHA-256 mismatch: expected " + upper_case + ", got " + upper + ". The download may be corrupted.", false},
      {"/hop/11", std::nullopt, "Download request failed: ", false},
      {"/to-http.bin", std::nullopt, "Download request failed: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = fetch(c.path, c.sha);
    ASSERT_FALSE(r);
    const auto text = r.error().display();
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.message)) << text;
      EXPECT_GT(text.size(), c.message.size()) << "the client's own error text follows";
    } else {
      EXPECT_EQ(text, c.message);
    }
    EXPECT_FALSE(has("model.bin"));
    EXPECT_EQ(has("model.bin.part"), c.part_left);
    // Clears what the cut transfer left, so the next case sees its own .part result. Removing a
    // missing file is no error.
    std::filesystem::remove(target() / "model.bin.part");
  }

  EXPECT_EQ(plain.hits("/good.bin"), 0u) << "an https download never goes on over http";

  // Starting at /hop/10 works where /hop/11 failed, which pins the redirect limit. It comes after
  // the loop because it leaves a model.bin behind.
  auto ten = fetch("/hop/10");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(read_file(target() / "model.bin"), body);
  EXPECT_EQ(server.hits("/hop/0"), 1u);
}

TEST_F(Downloader, AFailedCheckKeepsTheOlderCopyAndAStalePartIsReplaced) {
  server.route("/m.bin", Reply::with(200, "fresh model bytes"));
  std::filesystem::create_directories(target());
  std::ofstream(target() / "model.bin") << "old good copy";
  // These 100000 bytes are longer than the 17-byte body, so appending to the old part, or writing
  // over it without truncation, would show in the finished file.
  std::ofstream(target() / "model.bin.part") << std::string(100000, 'z');

  // The digest is known once the body has arrived, so the check must come before the older
  // model.bin is replaced.
  auto bad = fetch("/m.bin", std::string(64, '0'));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().display().starts_with("SHA-256 mismatch: ")) << bad.error();
  EXPECT_EQ(read_file(target() / "model.bin"), "old good copy");
  EXPECT_FALSE(has("model.bin.part"));

  std::ofstream(target() / "model.bin.part") << std::string(100000, 'z');
  auto good = fetch("/m.bin");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(read_file(target() / "model.bin"), "fresh model bytes");
  EXPECT_FALSE(has("model.bin.part"));
}

TEST_F(Downloader, RefusesUntrustedServersAndUnsafeNames) {
  server.route("/m.bin", Reply::with(200, "x"));
  http::set_default_ca_bundle(std::nullopt);  // the system's store does not know our CA
  auto untrusted = fetch("/m.bin");
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().display().starts_with("Download request failed: ")) << untrusted.error();
  EXPECT_EQ(server.hits("/m.bin"), 0u);

  http::set_default_ca_bundle(server.ca_file());
  // The CA is right again, so a request could now succeed; the count stays 0 because the name is
  // checked before one goes out.
  for (const char* name : {"..", ".", "", "a/b"}) {
    auto r = fetch("/m.bin", std::nullopt, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), std::string("Invalid download file name: ") + name);
  }
  EXPECT_EQ(server.hits("/m.bin"), 0u);
}

// The runtime ends while a download is in its transfer: nothing of that download may
// run on (or be kept) past the runtime's end.
TEST_F(Downloader, TheRuntimesEndStopsARunningDownload) {
  auto gate = std::make_shared<Gate>();
  Reply held = Reply::with(200, HttpsServer::pattern(0, 200000));
  held.gate = gate;
  held.piece = 1000;
  server.route("/held.bin", held);

  auto owned = std::make_shared<int>(0);  // kept by the download's callback
  std::promise<void> first_report;
  auto started = first_report.get_future();
  auto doomed = std::make_unique<runtime::Runtime>(2, 1);
  doomed->run_detached([this, owned, &first_report]() -> runtime::Task<void> {
    bool reported = false;
    models::downloader::ProgressCallback on_progress = [owned, &first_report,
                                                        reported](const DownloadProgress&) mutable {
      // A second set_value on a promise throws, and later reports call this again, so the flag
      // lets the first call through alone.
      if (!std::exchange(reported, true)) first_report.set_value();
    };
    auto transfer = models::downloader::download_model(flights, server.url("/held.bin"), target(), "model.bin",
                                                       std::nullopt, "m1", std::move(on_progress));
    (void)co_await std::move(transfer);
  });
  // The first report arrives while the gate is still shut, so the runtime is destroyed in
  // mid-transfer.
  started.wait();
  doomed.reset();
  EXPECT_EQ(owned.use_count(), 1) << "the download outlived the runtime";
  // The route still refers to this gate; once open, it no longer holds back the next fetch of the
  // same path.
  gate->open();

  // The file can be fetched again by a new runtime.
  auto again = fetch("/held.bin");
  // This fetch used the same flights and target: an entry left by the stopped download would have
  // made it wait for something that cannot finish.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(std::filesystem::file_size(target() / "model.bin"), 200000u);
}

// Two downloads of one target started together on one thread: both have registered
// before the server lets the first body through.
TEST_F(Downloader, ASecondDownloadOfTheSameFileJoinsOrWaits) {
  const std::string body = HttpsServer::pattern(0, 300000);
  const std::string other = HttpsServer::pattern(7, 1000);

  // With the same URL the second call shares the first transfer, so the server sees one request.
  // With another URL it waits, then downloads in its turn and replaces the file, so the 1000 bytes
  // of other remain.
  for (bool same_url : {true, false}) {
    SCOPED_TRACE(same_url ? "same url" : "other url");
    auto gate = std::make_shared<Gate>();
    Reply held = Reply::with(200, body);
    held.gate = gate;
    held.piece = 1000;
    const std::string first_path = same_url ? "/a.bin" : "/b.bin";
    server.route(first_path, held);
    server.route("/c.bin", Reply::with(200, other));
    const std::string second_path = same_url ? first_path : "/c.bin";

    boost::asio::io_context io;
    std::atomic<int> reports_seen{0};
    auto start = [&](const std::string& path) {
      return boost::asio::co_spawn(
          io,
          models::downloader::download_model(flights, server.url(path), target(), "model.bin", std::nullopt, "m1",
                                             [&](const DownloadProgress&) { ++reports_seen; }),
          boost::asio::use_future);
    };
    auto first = start(first_path);
    auto second = start(second_path);
    // poll runs what is ready without waiting for the network, so both coroutines start while the
    // gate is shut. run must finish before get() is called: this thread alone drives io, and get()
    // would block for good.
    io.poll();
    gate->open();
    io.run();

    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(server.hits(first_path), 1u);
    EXPECT_EQ(read_file(target() / "model.bin"), same_url ? body : other);
    EXPECT_FALSE(has("model.bin.part"));
  }
  EXPECT_EQ(server.hits("/c.bin"), 1u);
}

// The name is what follows the last slash, without query or fragment. Percent escapes are not
// decoded, so %2E%2E does not turn into the parent directory.
TEST(ModelDownload, FileNameFromUrl) {
  const std::pair<const char*, const char*> good[] = {
      {"https://h/ggml-small.en.bin", "ggml-small.en.bin"},
      {"https://h/a/b/model.gguf?download=true", "model.gguf"},
      {"https://h/m.bin#part", "m.bin"},
      {"plain.bin", "plain.bin"},
      {"https://h/%2E%2E", "%2E%2E"},
  };
  for (const auto& [url, name] : good) {
    auto r = models::downloader::file_name_from_url(url);
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(*r, name);
  }
  for (const char* url : {"https://h/", "https://h/a/.", "https://h/..", "https://h/?x=1", "https://h/a\\b", ""}) {
    auto r = models::downloader::file_name_from_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().display(), std::string("Invalid file name in download URL: ") + url);
  }
}

// An unknown total is written as null, not left out, and a whole progress value still prints as
// 1.0.
TEST(ModelDownload, ProgressJson) {
  using models::downloader::DownloadProgress;
  EXPECT_EQ(to_json(DownloadProgress{"whisper-tiny-en", 512, 1024, 0.5}).dump(),
            R"({"model_id":"whisper-tiny-en","downloaded_bytes":512,"total_bytes":1024,"progress":0.5})");
  EXPECT_EQ(to_json(DownloadProgress{"llama-server", 7, std::nullopt, 1.0}).dump(),
            R"({"model_id":"llama-server","downloaded_bytes":7,"total_bytes":null,"progress":1.0})");
}

}  // namespace
}  // namespace parlowen::test
