#pragma once

// The local HTTP API server: one listener on 127.0.0.1, served on the application's
// runtime until its handle is stopped or dropped. The HTTP library stays inside server.cpp.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "api/auth.h"
#include "api/router.h"
#include "app_handle.h"
#include "error.h"

namespace parlowen::api::server {

class ShutdownSender;

// The handle of one running server: the one-shot shutdown sender and the bound port.
// Dropping it stops the server.
class ApiServer {
 public:
  // Opens the API's own connection, builds the router, binds the first free port of
  // `port` .. `port`+10 (never past 65535; 0: the port the system gives) and starts
  // serving. Answers the handle or the error text.
  static Expected<ApiServer> start(const AppHandlePtr& app, std::uint16_t port);

  ApiServer(ApiServer&& other) noexcept;
  ApiServer& operator=(ApiServer&& other) noexcept;
  ~ApiServer();

  // Sends the shutdown signal once: the listener closes, idle connections close at once,
  // a request being handled is answered with `Connection: close`; nothing more is read.
  // Does not wait for the serve task.
  void stop();

  std::uint16_t port() const { return port_; }

 private:
  ApiServer(std::shared_ptr<ShutdownSender> tx, std::uint16_t port) : shutdown_tx_(std::move(tx)), port_(port) {}

  std::shared_ptr<ShutdownSender> shutdown_tx_;
  std::uint16_t port_ = 0;
};

// The whole route table of the API on `state`.
Router build_router(auth::ApiState state);

// Test seam: called with the state of each start (to reach the API's own connection).
void set_state_observer(std::function<void(const auth::ApiState&)> observer);

}  // namespace parlowen::api::server
