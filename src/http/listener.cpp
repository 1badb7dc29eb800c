/*
 * Opens the loopback listener, accepts its connections and keeps the process-wide phase limits.
 * The accept loop hands each socket to `serve` and goes straight on to the next accept, so `serve`
 * must not block.
 */
#include "http/listener.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace parlowen::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Guards `g_limits`, which is copied whole under the lock, so a reader never mixes old and new
// fields.
std::mutex g_limits_mutex;
PhaseLimits g_limits;

}  // namespace

PhaseLimits phase_limits() {
  std::lock_guard<std::mutex> lk(g_limits_mutex);
  return g_limits;
}

void set_phase_limits(const PhaseLimits& limits) {
  std::lock_guard<std::mutex> lk(g_limits_mutex);
  g_limits = limits;
}

boost::system::error_code listen_on_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Address reuse has to be set before the bind to have an effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code, so that the close cannot overwrite the error being returned.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

runtime::Task<void> accept_loop(tcp::acceptor& acceptor, const std::atomic<bool>& stopping,
                                asio::io_context::executor_type executor, std::function<void(tcp::socket)> serve) {
  for (;;) {
    boost::system::error_code ec;
    auto op = acceptor.async_accept(asio::make_strand(executor), asio::redirect_error(asio::use_awaitable, ec));
    tcp::socket socket = co_await std::move(op);
    // Tested before `ec`: closing the acceptor fails the pending accept, and that error must end
    // the loop, not be retried.
    if (stopping || !acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      auto pause = runtime::Runtime::sleep(std::chrono::milliseconds(50));
      co_await std::move(pause);
      continue;
    }
    serve(std::move(socket));
  }
}

}  // namespace parlowen::http
