/*
 * Drives an API server over loopback from the client side and keeps the ports and server life
 * cycle that such tests need. ApiTest builds a FakeApp, starts the server and keeps the port and
 * token that its request helpers use. Ordinary requests go through the HTTP client or the curl
 * program, while Raw sends exact bytes and cuts responses out of a buffer that it carries from one
 * read to the next. HeldPorts occupies ports by owning bound sockets until it is destroyed.
 */
#include "support/api_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "api/auth.h"
#include "process.h"
#include "runtime.h"
#include "state.h"

namespace parlowen::test {

std::optional<std::string> Answer::header(std::string_view name) const {
  http::Head head{status, headers, std::nullopt};
  return head.header(name);
}

Answer request(std::uint16_t port, const std::string& method, const std::string& path,
               std::vector<http::Header> headers, std::optional<std::string> body) {
  http::Config config;
  // Loopback traffic must reach the server directly, whatever proxy variables the test process has
  // set.
  config.proxy_from_environment = false;
  config.max_redirects = 0;
  config.total_limit = std::chrono::seconds(30);
  auto client = http::Client::create(config);
  EXPECT_TRUE(client) << client.error();
  http::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.headers = std::move(headers);
  req.body = std::move(body);
  Answer answer;
  auto head = client->send(req, nullptr, [&](std::string_view d) {
    answer.body.append(d);
    return true;
  });
  // A failed transfer marks the test as failed but still returns: status stays 0, and the body
  // keeps whatever arrived before the failure.
  EXPECT_TRUE(head) << method << " " << path << ": " << head.error().message;
  if (head) {
    answer.status = head->status;
    answer.headers = head->headers;
  }
  return answer;
}

std::vector<http::Header> bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string host_line(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

std::string curl(const std::vector<std::string>& args) {
  process::Command cmd("curl", {"--silent", "--show-error", "--noproxy", "*", "--max-time", "30"});
  for (const auto& a : args) cmd.arg(a);
  auto out = process::run(std::move(cmd));
  EXPECT_TRUE(out) << out.error();
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->status.describe() << ": " << out->stderr_text;
  // Standard error follows standard output, so a test can also match what curl prints there, such
  // as its verbose trace.
  return out->stdout_text + out->stderr_text;
}

Raw::Raw(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The size has to be set before connect, because the TCP handshake settles the window scaling
  // from it.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // With -1 here, connected() answers false and the destructor does not close the descriptor a
    // second time.
    fd_ = -1;
  }
}

Raw::~Raw() {
  if (fd_ >= 0) ::close(fd_);
}

bool Raw::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test program.
    auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Closes only the sending half: the server reads end of input, while its response can still be
// received.
void Raw::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

// Makes one recv and appends the result to pending_. A timeout also answers false but leaves
// closed_ unset, which is how read_to_close tells a silent server from one that hung up.
bool Raw::fill() {
  char buf[16384];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  // A reset (the server closed with our bytes unread) is a close as well.
  if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Cuts exactly one response off the front of pending_ and leaves later bytes for the next call, so
// pipelined responses come out one by one. If the blank line is found at 60 and Content-Length is
// 5, it waits for 60 + 4 + 5 = 69 bytes. Without a Content-Length the response ends with its head.
std::optional<std::string> Raw::read_response() {
  for (;;) {
    auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string head = pending_.substr(0, end + 4);
      std::string lower = head;
      // The copy is lowered only to find the header in any case; it has the same length as the
      // head, and the returned text keeps its original case.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
      if (pending_.size() >= end + 4 + length) {
        std::string out = pending_.substr(0, end + 4 + length);
        pending_.erase(0, out.size());
        return out;
      }
    }
    if (!fill()) return std::nullopt;
  }
}

std::optional<std::string> Raw::read_to_close() {
  while (fill()) {
  }
  // On a timeout the bytes read so far stay in pending_ for a later read.
  if (!closed_) return std::nullopt;
  return std::exchange(pending_, {});
}

int status_of(const std::string& response) {
  // Twelve characters are the least that hold a code: in "HTTP/1.1 200" the digits are at 9 to 11.
  if (response.size() < 12 || !response.starts_with("HTTP/1.")) return 0;
  return std::stoi(response.substr(9, 3));
}

void race_rate_clock(AppHandle& app) {
  app.state().api_rate_limits->set_clock(
      [start = std::chrono::steady_clock::now(), n = std::make_shared<std::atomic<int>>(0)] {
        return start + std::chrono::minutes(++*n);
      });
}

void ApiTest::SetUp() {
  app = FakeApp::create();
  ASSERT_TRUE(app);
  auto started = start();
  ASSERT_TRUE(started) << started.error();
}

commands::CommandResult<commands::api::ApiStatus> ApiTest::start(std::uint16_t wanted) {
  // Only a successful start replaces port and token; after a failed one they still describe the
  // previous server.
  auto started = app->runtime().block_on(commands::api::start_api_server(app, wanted));
  if (started) {
    port = *started->port;
    token = *started->token;
  }
  return started;
}

void ApiTest::stop() { (void)commands::api::stop_api_server(*app); }

void ApiTest::TearDown() {
  // TearDown also runs when SetUp failed, so app may be null. The server stops first because
  // release waits for the app's other owners to let go.
  if (app) stop();
  FakeApp::release(app);
}

}  // namespace parlowen::test

namespace parlowen::test {

namespace {

// A listener on 127.0.0.1:port, or -1 (EADDRINUSE: someone else has it). A spare is bound
// with address reuse and does not listen.
int listen_on(std::uint16_t port, bool* in_use, bool spare = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (!spare && ::listen(fd, 4) != 0)) {
    // errno is read before close, which could overwrite it.
    if (in_use) *in_use = errno == EADDRINUSE;
    ::close(fd);
    return -1;
  }
  // Address reuse only after the bind: the bind itself shares the port with nobody (another
  // test's spare included), and our server, which binds with reuse, can still take it.
  const int one = 1;
  if (spare) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

}  // namespace

HeldPorts HeldPorts::block(unsigned count, unsigned spare) {
  const unsigned total = count + spare;
  // Blocks are tried side by side: with count 3 and spare 1, first 20000 to 20003, then 20004 to
  // 20007. When one port fails, held goes out of scope and closes those already taken from that
  // block.
  for (unsigned start = 20000; start + total < 32000; start += total) {
    HeldPorts held;
    held.first_ = static_cast<std::uint16_t>(start);
    for (unsigned p = start; p < start + total; ++p) {
      int fd = listen_on(static_cast<std::uint16_t>(p), nullptr, p >= start + count);
      if (fd < 0) break;
      held.fds_.push_back(fd);
    }
    if (held.fds_.size() == total) return held;
  }
  ADD_FAILURE() << "no block of " << count << " free ports";
  return HeldPorts();
}

HeldPorts HeldPorts::range(std::uint16_t first, std::uint16_t last) {
  HeldPorts held;
  held.first_ = first;
  // The counter is wider than a port number, so a range ending at 65535 terminates instead of
  // wrapping to 0.
  for (unsigned p = first; p <= last; ++p) {
    bool in_use = false;
    int fd = listen_on(static_cast<std::uint16_t>(p), &in_use);
    if (fd >= 0)
      held.fds_.push_back(fd);
    else
      EXPECT_TRUE(in_use) << "port " << p;
  }
  return held;
}

// Each descriptor must have one owner; the emptied source closes nothing when it is destroyed.
HeldPorts::HeldPorts(HeldPorts&& o) noexcept : fds_(std::move(o.fds_)), first_(o.first_) { o.fds_.clear(); }

HeldPorts::~HeldPorts() {
  for (int fd : fds_) ::close(fd);
}

}  // namespace parlowen::test
