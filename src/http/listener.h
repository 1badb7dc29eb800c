#pragma once

// What the program's loopback HTTP servers share: the listener and its accept loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime.h"

namespace parlowen::http {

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
