#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace parlowen::test {

// A gate a reply can wait at after its head and first piece, until the test opens it.
class Gate {
 public:
  void open();
  bool is_open() const;

 private:
  mutable std::mutex mutex_;
  bool open_ = false;
};

// An HTTPS server on 127.0.0.1 (a free port) with a certificate from a CA made for it
// at start; clients trust that CA through ca_file(). Serves one request per connection.
// Built with Scheme::Http it speaks plain HTTP instead.
class HttpsServer {
 public:
  enum class Scheme { Https, Http };

  struct Reply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint64_t generated = 0;                  // when set: that many bytes of pattern() in place of body
    std::optional<std::uint64_t> content_length;  // announced length; default: the real one
    bool send_length = true;                      // false: no Content-Length, the body ends with the connection
    bool chunked = false;                         // chunked transfer coding (Content-Length still sent if asked)
    std::optional<std::uint64_t> cut_after;       // drop the connection after this many body bytes
    std::size_t piece = 64 * 1024;                // bytes per write
    std::chrono::milliseconds pause{0};           // between writes
    std::shared_ptr<Gate> gate;                   // held after the first piece until opened
    bool silent = false;                          // after the head nothing more, the connection kept open
    bool mute = false;                            // not even the head, the connection kept open
    std::vector<std::size_t> cuts;                // body offsets where a write ends (besides `piece`)
    std::optional<std::uint64_t> hang_after;      // after this many body bytes nothing more, the connection kept open

    static Reply with(unsigned status, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
      Reply r;
      r.status = status;
      r.body = std::move(body);
      r.headers = std::move(headers);
      return r;
    }
  };
  using Handler = std::function<Reply(const std::string& target)>;

  explicit HttpsServer(Scheme scheme = Scheme::Https);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Serves `path` (without query) with `handler`; unknown paths answer 404.
  void route(const std::string& path, Handler handler);
  void route(const std::string& path, Reply reply);
  // /<prefix>/N redirects to /<prefix>/N-1 (302); /<prefix>/0 answers `last`.
  void redirect_chain(const std::string& prefix, Reply last);

  std::string url(std::string_view path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }
  unsigned short port() const { return port_; }
  // Requests received for `path` (without query).
  std::size_t hits(const std::string& path) const;

  // A request as it arrived: its head (request line and header lines, up to and with the
  // blank line) and its body, byte for byte.
  struct Received {
    std::string head;
    std::string body;
  };
  // The requests received for `path` (without query), in order.
  std::vector<Received> received(const std::string& path) const;

  // The deterministic byte pattern of generated bodies, and its SHA-256 (lower-case hex).
  static std::string pattern(std::uint64_t offset, std::size_t n);
  static std::string pattern_sha256(std::uint64_t n);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  unsigned short port_ = 0;
  Scheme scheme_;
};

}  // namespace parlowen::test
