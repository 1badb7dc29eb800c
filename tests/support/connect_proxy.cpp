/*
 * Runs a small CONNECT proxy on a thread of its own, so a test can see whether https traffic went
 * through a proxy. The constructor binds a free loopback port and starts the accept loop; each
 * client then gets a coroutine that reads the request head, connects to the named host and relays
 * bytes until one side ends. One thread runs all the coroutines, and the tunnel count is the state
 * it shares with the test while running. Use points the process's environment at the proxy for a
 * scope.
 */
#include "support/connect_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

namespace parlowen::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

struct ConnectProxy::Impl {
  // Declared before the acceptor, which is built on it and has to be destroyed before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<std::size_t> tunnels{0};
  unsigned short port = 0;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // The sockets are references into the frame of serve, which stays suspended until the relay is
  // over. Errors arrive as values here, so an ordinary close ends the loop without an exception.
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::awaitable<void> serve(tcp::socket client) {
    try {
      std::string head;
      // The read may run past the blank line; n counts the bytes up to and including it. For
      // "CONNECT h:443 HTTP/1.1", a blank line and "abc", n is 26 and rest is "abc", which must be
      // passed on or the tunnel would lose its first bytes.
      const auto n =
          co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
      const std::string request_line = head.substr(0, head.find("\r\n"));
      const std::string rest = head.substr(n);  // bytes the client sent after its head
      // "CONNECT host:port HTTP/1.1"
      const auto sp1 = request_line.find(' ');
      // In "CONNECT a.test:443 HTTP/1.1" the spaces are at 7 and 18, giving the authority
      // "a.test:443"; its last colon separates host from port.
      const auto sp2 = request_line.find(' ', sp1 + 1);
      const std::string authority = sp1 == std::string::npos ? "" : request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      const auto colon = authority.rfind(':');
      if (!request_line.starts_with("CONNECT ") || colon == std::string::npos) {
        static const std::string refused =
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_await asio::async_write(client, asio::buffer(refused), asio::use_awaitable);
        co_return;
      }
      tcp::resolver resolver(io);
      const auto endpoints =
          co_await resolver.async_resolve(authority.substr(0, colon), authority.substr(colon + 1), asio::use_awaitable);
      tcp::socket upstream(io);
      co_await asio::async_connect(upstream, endpoints, asio::use_awaitable);
      // Counted once the upstream is connected but before the 200 goes out, so a client that has
      // seen the 200 finds its tunnel in the count.
      ++tunnels;
      static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(established), asio::use_awaitable);
      if (!rest.empty()) co_await asio::async_write(upstream, asio::buffer(rest), asio::use_awaitable);
      // The direction that ends first cancels the other, and both sockets close as the coroutine
      // returns.
      co_await (pump(client, upstream) || pump(upstream, client));
    } catch (...) {
      // Either side went away or the proxy is stopping.
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The loop is queued before the thread starts, since run() returns at once when the context has
  // no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  // The thread uses impl_, so it must have ended before the members are destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::size_t ConnectProxy::tunnels() const { return impl_->tunnels.load(); }

ConnectProxy::Use::Use(const ConnectProxy& proxy)
    : saved_{{"https_proxy", {}}, {"HTTPS_PROXY", {}}, {"no_proxy", {}}, {"NO_PROXY", {}}} {
  for (auto& s : saved_) {
    // The value is copied before unsetenv, which may invalidate the pointer from getenv. A
    // variable that was not set stays nullopt, and the destructor removes it again rather than
    // leaving it empty.
    if (const char* v = std::getenv(s.name)) s.value = v;
    ::unsetenv(s.name);
  }
  ::setenv("https_proxy", proxy.url().c_str(), 1);
}

ConnectProxy::Use::~Use() {
  for (const auto& s : saved_) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace parlowen::test
