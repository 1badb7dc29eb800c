/*
 * Runs the recordings server on loopback over a small folder tree and checks which requests it
 * answers, refuses or cuts off. The fixture creates the files, starts the server and keeps the
 * origin and token as a prefix, from which tests build correct and spoilt URLs. Ordinary requests
 * go through the HTTP client; raw sockets serve where a test needs exact bytes or has to see the
 * connection close. A derived fixture shortens the time limits before the server starts.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <regex>

#include "config/security.h"
#include "http/client.h"
#include "http/listener.h"
#include "runtime.h"
#include "shell/recordings_server.h"
#include "support/temp_dir.h"

namespace parlowen::shell {
namespace {

namespace fs = std::filesystem;

// Given to the server at its start and expected back as the allowed origin in its answers.
constexpr const char* kPage = "parlowen://app";

// Status and head are meaningful only while failure is empty; after a broken transfer, body may
// still hold the pieces that came first.
struct Answer {
  long status = 0;
  http::Head head;
  std::string body;
  std::string failure;  // no answer at all
};

class RecordingsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir / "data";
    rec = data / "recordings";
    test::create_file(rec / "x.wav", wav);
    test::create_file(rec / "sub" / "y.wav", "in a subfolder");
    test::create_file(rec / ".hidden.wav", "hidden");
    test::create_file(data / "parlowen.db", "SQLite format 3");
    test::create_file(dir / "outside.wav", "outside");
    // The relative target is resolved from the link's own folder: two levels up from
    // data/recordings is the temporary root. The link thus lies inside the allowed folder while
    // its file lies outside.
    fs::create_symlink("../../outside.wav", rec / "out-link.wav");
    auto started = RecordingsServer::start(
        runtime.executor(), config::AssetScope::make(config::security_config().asset_protocol.scope, data), kPage);
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The URL of an empty path is cut by its last character, so that the prefix has no trailing
    // slash and an absolute path can follow directly.
    const std::string base = server->url_for("");
    prefix = base.substr(0, base.size() - 1);  // origin and token; a resolver path follows
  }

  // Sends `bytes` on one connection and answers everything read until the server closes it.
  std::string raw_exchange(const std::string& bytes) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    // The last colon is the one before the port; the first belongs to "http:".
    const auto port = static_cast<std::uint16_t>(std::stoi(server->origin().substr(server->origin().rfind(':') + 1)));
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::asio::write(socket, boost::asio::buffer(bytes));
    std::string out;
    // The read that sets ec, at the end of the stream or on an error, yields 0 bytes, so the last
    // append adds nothing.
    boost::system::error_code ec;
    char buf[4096];
    while (!ec) out.append(buf, socket.read_some(boost::asio::buffer(buf), ec));
    return out;
  }

  Answer request(const std::string& url, const std::string& method = "GET", std::vector<http::Header> headers = {}) {
    Answer a;
    http::Config config;
    // A proxy set in the environment of the test run must not come between the client and the
    // loopback server.
    config.proxy_from_environment = false;
    auto client = http::Client::create(config);
    if (!client) {
      a.failure = client.error();
      return a;
    }
    http::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    auto head = client->send(
        req, [](const http::Head&) { return true; },
        [&](std::string_view piece) {
          a.body.append(piece);
          return true;
        });
    if (!head) {
      a.failure = head.error().message;
      return a;
    }
    a.status = head->status;
    a.head = *head;
    return a;
  }

  test::TempDir dir;
  fs::path data, rec;
  const std::string wav = test::patterned_bytes(300 * 1024 + 17, 5);  // more than one read of the server
  // Declared before the server and so destroyed after it, since the server is started on this
  // runtime's executor.
  runtime::Runtime runtime{2, 1};
  std::unique_ptr<RecordingsServer> server;
  std::string prefix;
};

TEST_F(RecordingsServerTest, AnswersTheResolversCases) {
  const std::string r = rec.string();
  const std::string size = std::to_string(wav.size());
  struct Case {
    std::string url;
    std::vector<http::Header> request;
    long status;
    std::optional<std::string> body;  // none: not checked
    std::optional<std::string> content_range;
  };
  // A path outside the scope, a hidden file, a link leading out and any ".." give 403, even where
  // the ".." would end at the allowed x.wav; only a permitted path with no file gives 404. The
  // escaped "%2e%2e" URL is put together by hand. Byte ranges include both ends: 100000-200000 is
  // 200000 - 100000 + 1 = 100001 bytes, hence the second argument of substr.
  const Case cases[] = {
      {server->url_for(r + "/x.wav"), {}, 200, wav, std::nullopt},
      {server->url_for(r + "/x.wav"),
       {{"Range", "bytes=100000-200000"}},
       206,
       wav.substr(100000, 100001),
       "bytes 100000-200000/" + size},
      {server->url_for(r + "/sub/y.wav"), {}, 200, "in a subfolder", std::nullopt},
      {server->url_for(data.string() + "/parlowen.db"), {}, 403, "", std::nullopt},
      {server->url_for(dir.path().string() + "/outside.wav"), {}, 403, "", std::nullopt},
      {server->url_for("/etc/hostname"), {}, 403, "", std::nullopt},
      {server->url_for(r + "/.hidden.wav"), {}, 403, "", std::nullopt},
      {server->url_for(r + "/out-link.wav"), {}, 403, "", std::nullopt},
      {server->url_for(r + "/sub/../x.wav"), {}, 403, "", std::nullopt},
      {prefix + "/" + r + "/sub/%2e%2e/x.wav", {}, 403, "", std::nullopt},
      {server->url_for(r + "/missing.wav"), {}, 404, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Answer a = request(c.url, "GET", c.request);
    ASSERT_TRUE(a.failure.empty()) << c.url << ": " << a.failure;
    EXPECT_EQ(a.status, c.status) << c.url;
    // Compared inside EXPECT_TRUE, so that a mismatch prints the size and not 300 KB of binary
    // data.
    if (c.body) {
      EXPECT_TRUE(a.body == *c.body) << c.url << ": " << a.body.size() << " bytes";
    }
    EXPECT_EQ(a.head.header("Content-Range"), c.content_range) << c.url;
    // Checked for the refusals too: a 403 or 404 carries the header just as a 200 does.
    EXPECT_EQ(a.head.header("Access-Control-Allow-Origin"), kPage) << c.url;
  }
}

TEST_F(RecordingsServerTest, HeadAnswersTheHeadersAndADeletedRecordingIsGone) {
  const std::string url = server->url_for((rec / "x.wav").string());
  const Answer head = request(url, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.head.header("Content-Type"), "audio/wav");
  EXPECT_EQ(head.head.header("Content-Length"), std::to_string(wav.size()));
  EXPECT_EQ(head.head.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.body, "");
  // Shows that the URL still worked just before the removal, so the 404 after it comes from the
  // missing file.
  EXPECT_EQ(request(url).status, 200);
  fs::remove(rec / "x.wav");
  EXPECT_EQ(request(url).status, 404);
}

TEST_F(RecordingsServerTest, RefusesRequestsWithoutTheTokenAndOtherMethods) {
  // Every URL begins with the origin and a random 256-bit token in 64 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{64})"))) << prefix;
  const std::string path = (rec / "x.wav").string();
  const std::string origin = server->origin();
  std::string wrong = prefix;
  // Swaps the last hex digit for another one: a token ending in 0 now ends in 1, any other ending
  // becomes 0. Length and alphabet stay valid, so only the value is wrong.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string url;
    std::string method;
    long status;
  };
  // The 405 rows carry the right token. The row with "x" appends a character to a correct token,
  // so a mere prefix match would let it through.
  const Case cases[] = {
      {origin + path, "GET", 403},       {origin + "/", "GET", 403},   {wrong + path, "GET", 403},
      {prefix + "x" + path, "GET", 403}, {prefix + path, "POST", 405}, {prefix + path, "PUT", 405},
      {prefix + path, "DELETE", 405},
  };
  for (const auto& c : cases) {
    const Answer a = request(c.url, c.method);
    ASSERT_TRUE(a.failure.empty()) << c.url << ": " << a.failure;
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.url;
    EXPECT_EQ(a.body, "") << c.url;
  }
  EXPECT_EQ(request(prefix + path, "POST").head.header("Allow"), "GET, HEAD");

  // A GET's body is never read as the next request.
  const std::string target = prefix.substr(origin.size()) + path;
  // The body is itself a complete, valid request. A server that left it unread on a kept-alive
  // connection would answer it as a second one.
  const std::string inner = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answer = raw_exchange(
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  // Searching from index 1 skips the status line at index 0, so a hit would be a second answer.
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
}

// Short limits, so that a test sees them end.
class RecordingsServerLimits : public RecordingsServerTest {
 protected:
  // The limits are set through a free function and not on one server, so TearDown passes a default
  // value to keep them from reaching later tests.
  void SetUp() override {
    parlowen::http::set_phase_limits({std::chrono::milliseconds(1000), std::chrono::milliseconds(2000),
                                      std::chrono::milliseconds(1000), std::chrono::milliseconds(1000)});
    RecordingsServerTest::SetUp();
  }
  void TearDown() override { parlowen::http::set_phase_limits({}); }

  // Sends `bytes` on a new connection; answers what came until the server closed it and
  // how long that took, or none when it did not close within ten seconds.
  std::optional<std::pair<std::string, std::chrono::steady_clock::duration>> until_closed(const std::string& bytes) {
    // Taken before connecting, so the measured time cannot come out shorter than the server's own
    // wait.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port =
        htons(static_cast<std::uint16_t>(std::stoi(server->origin().substr(server->origin().rfind(':') + 1))));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::pair<std::string, std::chrono::steady_clock::duration>> out;
    // An empty `bytes` sends 0 of 0 bytes and passes, which is how the silent case gets to the
    // reading loop. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
    // signal that ends the test process.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      std::string got;
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
      // Zero means that the server closed in order; -1, from the receive timeout or a reset,
      // leaves the result empty.
      if (n == 0) out.emplace(std::move(got), std::chrono::steady_clock::now() - start);
    }
    ::close(fd);
    return out;
  }
};

TEST_F(RecordingsServerLimits, SilentAndIdleConnectionsAreClosedAfterTheirLimit) {
  auto silent = until_closed("");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->first, "");
  EXPECT_GE(silent->second, std::chrono::milliseconds(1000));
  // After an answer, the kept-alive connection waits for its next request as long as the idle limit.
  const std::string target = prefix.substr(server->origin().size()) + (rec / "x.wav").string();
  // HEAD keeps the answer to its headers. The wait of at least 2000 ms also shows that the 1000 ms
  // limit of the silent connection does not apply here.
  auto idle = until_closed("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->first.starts_with("HTTP/1.1 200")) << idle->first;
  EXPECT_GE(idle->second, std::chrono::milliseconds(2000));
}

TEST_F(RecordingsServerTest, ListensOnLoopbackOnly) {
  ASSERT_TRUE(server->origin().starts_with("http://127.0.0.1:"));
  const std::string other = "http://127.0.0.2:" + server->origin().substr(server->origin().rfind(':') + 1);
  EXPECT_FALSE(request(other + "/").failure.empty());
}

}  // namespace
}  // namespace parlowen::shell
