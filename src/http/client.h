#pragma once

// The program's HTTP client on libcurl, for model downloads and the requests to llama-server:
// redirects, time limits, proxies and certificate checks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlowen::http {

inline constexpr const char* kUserAgent = "Parlowen/0.3";

struct Header {
  std::string name;
  std::string value;
};

struct Config {
  std::string user_agent = kUserAgent;
  std::vector<Header> headers;  // sent with every request
  long max_redirects = 10;      // 0: a redirect is answered as it is, never followed
  // Certificate authorities to trust in place of the system's; when unset, the process
  // default (set_default_ca_bundle) or else the system's store. Verification is always on.
  std::optional<std::filesystem::path> ca_bundle;
  // A transfer that receives no byte for this long fails; unset, a transfer may wait for ever.
  // Measured from the last byte received, head or body.
  std::optional<std::chrono::seconds> stall_limit;
  // A transfer that has not ended after this long fails, whatever it received.
  std::optional<std::chrono::milliseconds> total_limit;
  // A transfer whose body averages less than `bytes_per_second` over any `window` fails.
  struct LowSpeed {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
  };
  std::optional<LowSpeed> low_speed;
  // The most body bytes a transfer takes: an announced length above it fails before the
  // body is handed on, a body without one fails once it passes it. A body never passes its
  // announced length either way.
  std::optional<std::uint64_t> max_body;
  // false: no proxy, whatever http_proxy, ALL_PROXY and the like say.
  bool proxy_from_environment = true;
};

// Trusts `bundle` (a PEM file) for every client built later without a bundle of its own;
// none goes back to the system's store.
void set_default_ca_bundle(std::optional<std::filesystem::path> bundle);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::stop_token stop;  // a stop request ends the transfer (Stage::Stopped)
};

// The head of the final response, after redirects (and after a proxy's tunnel).
struct Head {
  long status = 0;
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;  // the announced body length, if any

  // The last header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct Failure {
  enum class Stage {
    Request,  // no final response head arrived
    Body,     // the body broke off (or stalled) after the head
    Stopped,  // a callback or a stop request ended the transfer
  };
  // Which bound of the client ended the transfer, if one did.
  enum class Limit { None, Stall, LowSpeed, Total, TooLarge, NotHttps };
  Stage stage = Stage::Request;
  std::string message;
  bool stalled = false;  // the stall limit ended the transfer
  Limit limit = Limit::None;
  std::string url = {};  // Limit::NotHttps: the address that is not https
};

// "512 MiB", "1 KiB", or "123 bytes": a size as the program's texts give it.
std::string size_text(std::uint64_t bytes);

// Called once with the final head, then with each piece of the body as the network
// delivers it; answering false ends the transfer.
using HeadHandler = std::function<bool(const Head&)>;
using DataHandler = std::function<bool(std::string_view)>;

// One HTTP(S) connection handle: TLS with verification, redirects followed (up to the
// configured number; an https request is only ever redirected to https), bodies streamed,
// no time-out but the optional stall limit. Blocking; one transfer at a time.
class Client {
 public:
  static Expected<Client> create(Config config = {});

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  std::expected<Head, Failure> send(const Request& request, const HeadHandler& on_head, const DataHandler& on_data);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code ("Not Found"), empty when it has none.
std::string_view reason_phrase(long status);
// The code and its reason phrase: "404 Not Found".
std::string status_text(long status);

}  // namespace parlowen::http
