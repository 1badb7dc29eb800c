#pragma once

// A running API server on a FakeApp, and the clients that talk to it over loopback.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/api.h"
#include "http/client.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace parlowen::test {

struct Answer {
  long status = 0;
  std::vector<http::Header> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// One request through the project's HTTP client (no proxy).
Answer request(std::uint16_t port, const std::string& method, const std::string& path,
               std::vector<http::Header> headers = {}, std::optional<std::string> body = std::nullopt);
std::vector<http::Header> bearer(const std::string& token);
// The Host line of a raw request to the server on `port` ("Host: 127.0.0.1:port\r\n").
std::string host_line(std::uint16_t port);

// Runs the curl program with `args` (the URL among them) and answers its standard output.
std::string curl(const std::vector<std::string>& args);

// A raw TCP connection to 127.0.0.1, for what an ordinary client would not send. Reads wait
// at most a few seconds, so a server that hangs fails the test instead of stalling it.
class Raw {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes (0: the system's).
  explicit Raw(std::uint16_t port, int receive_buffer = 0);
  ~Raw();
  bool connected() const { return fd_ >= 0; }
  // False once the connection no longer takes bytes.
  bool send(const std::string& bytes);
  void shutdown_send();
  // One response (head and body by its Content-Length), or none when the connection
  // closed or nothing came.
  std::optional<std::string> read_response();
  // Everything until the server closes; none when it did not close in time.
  std::optional<std::string> read_to_close();

 private:
  int fd_ = -1;
  std::string pending_;
  bool fill();
  bool closed_ = false;
};

// Status code of a raw response text.
int status_of(const std::string& response);

// From now on each reading of the clock of `app`'s rate table is a minute after the last,
// so the many requests of one test (polls among them) never meet the limit.
void race_rate_clock(AppHandle& app);

// A FakeApp with a server started on a port the system gives.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  commands::CommandResult<commands::api::ApiStatus> start(std::uint16_t port = 0);
  void stop();
  Answer get(const std::string& path, std::vector<http::Header> headers = {}) {
    return request(port, "GET", path, std::move(headers));
  }
  Answer post(const std::string& path, std::vector<http::Header> headers = {}) {
    return request(port, "POST", path, std::move(headers));
  }
  std::vector<http::Header> auth() const { return bearer(token); }
  std::string host() const { return host_line(port); }

  LogCapture log;
  std::shared_ptr<FakeApp> app;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace parlowen::test

namespace parlowen::test {

// Plain listening sockets on 127.0.0.1 that keep ports taken while they live.
class HeldPorts {
 public:
  // `held` consecutive ports from about 20000 up, all held, followed by `spare` ports kept
  // from other programs' listeners (bound, not listening, with address reuse) that our
  // server can still bind: parallel tests never take them.
  static HeldPorts block(unsigned held, unsigned spare = 0);
  // Exactly these ports; one that another program holds already counts as held.
  static HeldPorts range(std::uint16_t first, std::uint16_t last);
  HeldPorts(HeldPorts&&) noexcept;
  ~HeldPorts();
  std::uint16_t first() const { return first_; }

 private:
  HeldPorts() = default;
  std::vector<int> fds_;
  std::uint16_t first_ = 0;
};

}  // namespace parlowen::test
