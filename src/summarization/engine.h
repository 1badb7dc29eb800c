#pragma once

// Requests to the llama-server child: one streamed chat request, with the reasoning withheld
// from the stream and the reply cleaned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "runtime.h"

namespace parlowen::summarization::engine {

// Called with each piece of visible reply text as it arrives (on the request's own thread).
using TokenCallback = std::function<void(const std::string&)>;

// A request that receives no byte for this long fails. The engine sends nothing, not even
// the head, before its first token, and a long prompt on a CPU takes minutes.
inline constexpr std::chrono::seconds kInactivityLimit{600};

// Withholds reasoning between "<think>" and "</think>" from the live stream.
struct ThinkFilter {
  std::string buffer;  // the whole raw reply so far
  TokenCallback on_token;
  std::size_t pos = 0;  // before it: forwarded or dropped; from it on: held back
  bool in_think = false;

  explicit ThinkFilter(TokenCallback callback) : on_token(std::move(callback)) {}

  void push(std::string_view piece);
  // Forwards a held-back rest outside a think block; answers the reply without think blocks.
  std::string finish() &&;
};

// `text` without closed think blocks and without an unclosed one's rest, trimmed.
std::string strip_think_blocks(std::string_view text);
// `text` without closing chatter ("Let me know …") in its last 30 %, trimmed.
std::string trim_filler(std::string_view text);

// The JSON body of a streamed chat request.
std::string request_body(std::string_view system, std::string_view user, std::uint32_t max_tokens, bool thinking);

struct Limits {
  std::chrono::seconds inactivity = kInactivityLimit;
};

// One streamed chat request to the engine on 127.0.0.1:`port`; answers the cleaned reply.
// The transfer runs on a thread of its own; `on_token` is called there.
runtime::Task<Result<std::string>> generate_inner(std::uint16_t port, std::string key, std::string system,
                                                  std::string user, std::uint32_t max_tokens, bool thinking,
                                                  TokenCallback on_token, Limits limits = {});

}  // namespace parlowen::summarization::engine
