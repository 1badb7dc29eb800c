/*
 * Serves files over loopback HTTP to callers that know the token in the URL. start opens the
 * listener and spawns an accept loop and a sweep; each accepted socket becomes a Connection whose
 * serve coroutine reads a request, checks it, asks the asset resolver and streams the answer,
 * repeating while the connection is kept alive. Everything shared sits in Core, which the
 * connections hold through shared_ptr, so it can outlive the RecordingsServer whose destructor
 * shuts it down.
 */
#include "shell/recordings_server.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "http/listener.h"
#include "runtime.h"
#include "secure_random.h"

namespace parlowen::shell {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

struct Connection;

}  // namespace

// Must be owned by a shared_ptr, since shutdown calls shared_from_this. The const members never
// change after construction, so connections read them without a lock.
struct RecordingsServer::Core : std::enable_shared_from_this<Core> {
  Core(Strand s, tcp::acceptor a, config::AssetScope sc, std::string t, std::string o)
      : strand(std::move(s)),
        acceptor(std::move(a)),
        scope(std::move(sc)),
        token(std::move(t)),
        page_origin(std::move(o)) {}

  Strand strand;  // the acceptor's
  tcp::acceptor acceptor;
  const config::AssetScope scope;
  const std::string token;
  const std::string page_origin;
  const parlowen::http::PhaseLimits limits = parlowen::http::phase_limits();
  // Atomic because serve reads it from connection coroutines while shutdown may set it from
  // another thread.
  std::atomic<bool> stopping{false};
  parlowen::http::ConnectionSet<Connection> connections;

  void shutdown();
};

namespace {

using Core = RecordingsServer::Core;

// State of one client across its requests. It holds Core alive for as long as its coroutine runs.
struct Connection {
  Connection(tcp::socket s, std::shared_ptr<Core> c) : stream(std::move(s)), core(std::move(c)) {}
  boost::beast::tcp_stream stream;
  // Kept between requests: bytes read beyond one head stay here for the next read.
  boost::beast::flat_buffer buffer;
  std::shared_ptr<Core> core;
  parlowen::http::Deadline deadline;
};

// Whether the target's first segment is the token, compared in constant time; the rest of
// the target (from its "/") goes to `rest`.
bool take_token(std::string_view target, std::string_view token, std::string_view& rest) {
  // For a token of 64 characters the target needs at least 65: the "/" at index 0, the token at 1
  // to 64, and the rest from 65, either empty or starting with "/". This also keeps the comparison
  // below within the target.
  if (target.size() < token.size() + 1 || target.front() != '/') return false;
  const std::string_view given = target.substr(1, token.size());
  // Set before the token is compared, so the caller may use it only when the answer is true. It is
  // a view into the target, not a copy.
  rest = target.substr(1 + token.size());
  if (!rest.empty() && rest.front() != '/') return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Refusals and answers both start here, so both carry the allowed origin.
http::response<http::empty_body> head_of(unsigned status, unsigned version, const Core& core) {
  http::response<http::empty_body> res{static_cast<http::status>(status), version};
  res.set(http::field::access_control_allow_origin, core.page_origin);
  return res;
}

// Sends `res` with no body (a refusal, or the head of a HEAD request).
runtime::Task<void> send_head(Connection& c, http::response<http::empty_body>& res, boost::system::error_code& ec) {
  // A length already set is kept, so a HEAD answer can state the size of a file whose bytes are
  // not sent.
  if (res.find(http::field::content_length) == res.end()) res.set(http::field::content_length, "0");
  auto op = http::async_write(c.stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(op);
}

// The head, then `length` bytes from `offset` of the open file, read as they are sent.
runtime::Task<void> send_file(Connection& c, http::response<http::empty_body>& res, const config::AssetResponse& file,
                              boost::system::error_code& ec) {
  // Only the head goes through the serializer; the body type is empty, and the file's bytes are
  // written straight to the stream afterwards.
  http::response_serializer<http::empty_body> serializer{res};
  auto head = http::async_write_header(c.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(head);
  std::vector<char> chunk(kChunk);
  std::uint64_t offset = file.offset;
  std::uint64_t left = file.length;
  while (!ec && left > 0) {
    // Reads at an explicit offset and never past the range: 150000 bytes go out as 65536, 65536
    // and 18928 when each read is full. A shorter read is fine, as offset and left advance by what
    // was really read.
    const auto n =
        ::pread(file.file.get(), chunk.data(), std::min<std::uint64_t>(left, chunk.size()), static_cast<off_t>(offset));
    if (n <= 0) {
      // The file shrank or broke: the promised length cannot be kept, so the connection ends.
      ec = asio::error::make_error_code(asio::error::broken_pipe);
      break;
    }
    auto op = asio::async_write(c.stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)),
                                asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(op);
    offset += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
}

// The shared_ptr parameter lives in the coroutine's frame and keeps the connection, and through it
// Core, valid across every co_await.
runtime::Task<void> serve(std::shared_ptr<Connection> conn) {
  Connection& c = *conn;
  const Core& core = *c.core;
  for (bool first = true;; first = false) {
    if (core.stopping) break;
    // A new parser for each request, living to the end of the round because req and rest refer to
    // its contents.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    auto read = parlowen::http::read_head(c.stream, c.buffer, parser, c.deadline, core.limits, first);
    boost::system::error_code ec = co_await std::move(read);
    if (ec) break;
    // Writing the file keeps no limit: a paused player stops reading for as long as it likes.
    c.deadline.clear();
    const auto& req = parser.get();
    const unsigned version = req.version();
    const bool head_only = req.method() == http::verb::head;
    // A request with a body is none of ours; its bytes are never taken for the next one.
    const bool keep = req.keep_alive() && parser.is_done();

    std::string_view rest;
    unsigned refusal = 0;
    // The token is checked first, so a caller without it gets 403 whatever the method or body.
    if (!take_token(req.target(), core.token, rest))
      refusal = 403;
    else if (req.method() != http::verb::get && !head_only)
      refusal = 405;
    else if (!parser.is_done())
      refusal = 400;
    if (refusal) {
      auto res = head_of(refusal, version, core);
      if (refusal == 405) res.set(http::field::allow, "GET, HEAD");
      // Every refusal ends the connection, so unread body bytes cannot be parsed as another
      // request.
      res.keep_alive(false);
      auto pending = send_head(c, res, ec);
      co_await std::move(pending);
      break;
    }

    // The path is handed on still percent-encoded, with its leading "/"; of the request's headers
    // only Range goes along.
    config::AssetRequest asset{std::string(rest), {}};
    if (auto range = req.find(http::field::range); range != req.end())
      asset.headers.emplace_back("Range", std::string(range->value()));
    const config::AssetResponse answer = config::resolve_asset_request(core.scope, asset);

    auto res = head_of(static_cast<unsigned>(answer.status), version, core);
    // set replaces a field of the same name, so the resolver's value wins over one from head_of.
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.keep_alive(keep);
    // An answer without an open file, or any answer to HEAD, goes out as a head alone.
    if (answer.file && !head_only) {
      auto pending = send_file(c, res, answer, ec);
      co_await std::move(pending);
    } else {
      auto pending = send_head(c, res, ec);
      co_await std::move(pending);
    }
    if (ec || !keep) break;
  }
  parlowen::http::close_socket(c.stream.socket());
}

void serve_socket(const std::shared_ptr<Core>& core, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket), core);
  // Registered before the coroutine starts, so shutdown can reach the socket from the beginning.
  core->connections.add(conn);
  // Taken before the call below, which moves conn away.
  auto ex = conn->stream.get_executor();
  // An exception escaping serve is dropped here and ends just this connection.
  asio::co_spawn(ex, serve(std::move(conn)), [](std::exception_ptr) {});
}

// The path as one URL segment: everything but the unreserved characters escaped, as the
// resolver's request form has it ("/" + the encoded path).
std::string encode_segment(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  for (const char ch : path) {
    // Unsigned, so that bytes from 0x80 up give a valid index into kHex: 0xC3 becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::strchr("-_.!~*'()", ch) != nullptr;
    // strchr also matches the terminating zero of its list, so a zero byte would pass as plain
    // without the second test.
    if (plain && c != 0) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

void RecordingsServer::Core::shutdown() {
  // Set before the sockets are closed, so a serve loop between two requests stops instead of
  // reading again.
  stopping = true;
  parlowen::http::stop_listening(shared_from_this(), acceptor, connections,
                                 [](Connection& c) { parlowen::http::close_socket(c.stream.socket()); });
}

Expected<std::unique_ptr<RecordingsServer>> RecordingsServer::start(asio::io_context::executor_type executor,
                                                                    config::AssetScope scope, std::string page_origin) {
  Strand strand = asio::make_strand(executor);
  tcp::acceptor acceptor(strand);
  auto ec = parlowen::http::listen_on_loopback(acceptor, 0);
  // The port is asked for only if listening worked; ec then holds the failure of whichever step
  // went wrong.
  const std::uint16_t port = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected("Failed to start the recordings server: " + ec.message());

  // 64 hex digits of 32 secure random bytes.
  std::string token = secure_random::hex(32);
  // Core gets a copy of the token, because the server object needs it too for url_for.
  auto core = std::make_shared<Core>(strand, std::move(acceptor), std::move(scope), token, std::move(page_origin));
  // The captured shared_ptr keeps Core alive for the accept loop, which works on its acceptor and
  // stopping flag.
  auto serve_one = [core](tcp::socket socket) { serve_socket(core, std::move(socket)); };
  asio::co_spawn(
      strand,
      parlowen::http::accept_loop(core->acceptor, core->stopping, strand.get_inner_executor(), std::move(serve_one)),
      [](std::exception_ptr) {});
  asio::co_spawn(strand, parlowen::http::sweep(core, core->connections, core->stopping), [](std::exception_ptr) {});
  return std::unique_ptr<RecordingsServer>(
      new RecordingsServer(std::move(core), "http://127.0.0.1:" + std::to_string(port), std::move(token)));
}

RecordingsServer::RecordingsServer(std::shared_ptr<Core> core, std::string origin, std::string token)
    : core_(std::move(core)), origin_(std::move(origin)), token_(std::move(token)) {}

RecordingsServer::~RecordingsServer() { core_->shutdown(); }

std::string RecordingsServer::url_for(std::string_view file_path) const {
  // "/r/a.mp4" becomes "/<token>/%2Fr%2Fa.mp4" after the origin; take_token later leaves
  // "/%2Fr%2Fa.mp4" for the resolver.
  return origin_ + "/" + token_ + "/" + encode_segment(file_path);
}

}  // namespace parlowen::shell
