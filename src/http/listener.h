#pragma once

// What the program's loopback HTTP servers share: the listener and its accept loop, and the
// time limits of a connection's phases.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime.h"

namespace parlowen::http {

// How long each phase of a connection may last before its socket is closed; zero: no limit.
struct PhaseLimits {
  // A request's whole head, from the accept or from its first byte.
  std::chrono::milliseconds head{10'000};
  // A kept-alive connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle{30'000};
  // A request's whole body; also the wait for the client's close after the last answer.
  std::chrono::milliseconds body{30'000};
  // Writing one answer.
  std::chrono::milliseconds write{30'000};

  bool operator==(const PhaseLimits&) const = default;
};

// The limits that a server started from now on applies (the defaults above unless set).
PhaseLimits phase_limits();
// Tests and benchmarks: other limits for the servers started after it.
void set_phase_limits(const PhaseLimits& limits);

// When a connection's current phase runs out; none until started. Set by the connection
// on its own strand, read by its server's sweep: a clock reading and a store per phase,
// where a timer per read and write would cost the request rate.
class Deadline {
  using Clock = std::chrono::steady_clock;

 public:
  // `limit` from now (zero: none).
  void start(std::chrono::milliseconds limit) {
    at_.store(limit == std::chrono::milliseconds::zero() ? kNone : (Clock::now() + limit).time_since_epoch().count(),
              std::memory_order_relaxed);
  }
  void clear() { at_.store(kNone, std::memory_order_relaxed); }
  bool passed(Clock::time_point now) const {
    return at_.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
  }

 private:
  static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
  std::atomic<Clock::rep> at_{kNone};
};

// Reads the head of a connection's next request into `parser`: a kept-alive connection (not
// `first`) with nothing buffered waits at most `limits.idle` for the request's first byte,
// then the head has `limits.head`; a new connection has `limits.head` from the accept. A
// close before any byte of the request is http::error::end_of_stream; a phase that runs out
// closes the socket (operation_aborted). With `head_bytes`, the head's bytes as they came
// (the parser trims the blanks around a field's value) are kept there.
template <class Parser>
runtime::Task<boost::system::error_code> read_head(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
                                                   Parser& parser, Deadline& deadline, const PhaseLimits& limits,
                                                   bool first, std::string* head_bytes = nullptr) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  if (!first && buffer.size() == 0) {
    deadline.start(limits.idle);
    auto wait = stream.async_read_some(buffer.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(wait);
    buffer.commit(n);
    if (ec == asio::error::eof) ec = bhttp::error::end_of_stream;
    if (ec) co_return ec;
  }
  deadline.start(limits.head);
  // Beast's own header read, with the bytes the parser takes kept aside.
  if (head_bytes != nullptr) head_bytes->clear();
  for (;;) {
    if (buffer.size() > 0) {
      const auto data = buffer.data();
      const std::size_t used = parser.put(data, ec);
      if (head_bytes != nullptr) head_bytes->append(static_cast<const char*>(data.data()), used);
      buffer.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec || parser.is_header_done()) {
        co_return ec;
      }
    }
    auto read = stream.async_read_some(buffer.prepare(16 * 1024), asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(read);
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);
      if (!ec) ec = bhttp::error::partial_message;
      co_return ec;
    }
    if (ec) co_return ec;
  }
}

// Opens `acceptor` on 127.0.0.1:`port` (0: a port the system picks) with address reuse, so
// that a restart keeps its port while old connections sit in TIME_WAIT (never
// SO_REUSEPORT: another program's listener still wins). By hand: nothing throws; on an error
// the acceptor is closed again.
boost::system::error_code listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// Accepts connections until the acceptor closes or `stopping` is set; each socket, on a
// strand of its own on `executor`, goes to `serve`.
runtime::Task<void> accept_loop(boost::asio::ip::tcp::acceptor& acceptor, const std::atomic<bool>& stopping,
                                boost::asio::io_context::executor_type executor,
                                std::function<void(boost::asio::ip::tcp::socket)> serve);

// Shuts `socket` down both ways and closes it; errors are ignored.
void close_socket(boost::asio::ip::tcp::socket& socket);

// A server's open connections, for its shutdown: weak references, pruned as they are added.
template <class Connection>
class ConnectionSet {
 public:
  void add(const std::shared_ptr<Connection>& c) {
    std::lock_guard<std::mutex> lk(mutex_);
    std::erase_if(items_, [](const auto& w) { return w.expired(); });
    items_.push_back(c);
  }
  // Calls `fn` with each connection still open.
  template <class F>
  void for_each(F fn) {
    std::lock_guard<std::mutex> lk(mutex_);
    for (auto& weak : items_)
      if (auto c = weak.lock()) fn(c);
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> items_;
};

// How often a server looks for connections whose phase ran out.
inline constexpr std::chrono::milliseconds kSweepTick{250};

// Until `stopping`: every tick, closes the socket of each connection whose deadline has
// passed, on the connection's own executor. `owner` keeps the server alive meanwhile.
template <class Connection>
runtime::Task<void> sweep([[maybe_unused]] std::shared_ptr<void> owner, ConnectionSet<Connection>& connections,
                          const std::atomic<bool>& stopping) {
  while (!stopping) {
    auto pause = runtime::Runtime::sleep(kSweepTick);
    co_await std::move(pause);
    const auto now = std::chrono::steady_clock::now();
    connections.for_each([now](const std::shared_ptr<Connection>& c) {
      if (!c->deadline.passed(now)) return;
      c->deadline.clear();
      boost::asio::post(c->stream.get_executor(), [c] { close_socket(c->stream.socket()); });
    });
  }
}

// Ends a server: its listener closed on the listener's own executor (`owner` keeps it alive
// until then), then `close(connection)` run on each open connection's executor.
template <class Connection, class Close>
void stop_listening(std::shared_ptr<void> owner, boost::asio::ip::tcp::acceptor& acceptor,
                    ConnectionSet<Connection>& connections, Close close) {
  boost::asio::post(acceptor.get_executor(), [owner = std::move(owner), &acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  connections.for_each([&](const std::shared_ptr<Connection>& c) {
    boost::asio::post(c->stream.get_executor(), [c, close] { close(*c); });
  });
}

}  // namespace parlowen::http
