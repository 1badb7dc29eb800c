#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/https_server.h"

namespace parlowen::test {

// A stand-in for the language-model engine on 127.0.0.1 (plain HTTP): POST
// /v1/chat/completions records the request and replays the scripted reply.
class StandInEngine {
 public:
  using Reply = HttpsServer::Reply;
  static constexpr const char* kPath = "/v1/chat/completions";

  StandInEngine() { script(stream({})); }

  // Every later request gets `reply`.
  void script(Reply reply) { server_.route(kPath, std::move(reply)); }
  std::uint16_t port() const { return server_.port(); }
  std::vector<HttpsServer::Received> requests() const { return server_.received(kPath); }
  HttpsServer& server() { return server_; }

  // One event carrying a text piece, as the engine writes it.
  static std::string piece(std::string_view content);
  // The events of `contents`, then "data: [DONE]" when `done`.
  static std::string events(const std::vector<std::string>& contents, bool done = true);
  static constexpr std::string_view kDone = "data: [DONE]\n\n";
  // A 200 event stream with `body`, chunked as the engine sends it, written in pieces ending
  // at `cuts` (byte offsets).
  static Reply stream(std::string body, std::vector<std::size_t> cuts = {});

 private:
  HttpsServer server_{HttpsServer::Scheme::Http};
};

}  // namespace parlowen::test
