/*
 * Turns text pieces into a scripted event-stream reply: piece() frames one JSON chunk, events()
 * joins the frames, and stream() wraps a finished body in a Reply set to go out chunked.
 */
#include "support/stand_in_engine.h"

#include <nlohmann/json.hpp>

namespace parlowen::test {

std::string StandInEngine::piece(std::string_view content) {
  nlohmann::ordered_json event = {
      {"choices", nlohmann::ordered_json::array({{{"index", 0}, {"delta", {{"content", std::string(content)}}}}})},
      {"object", "chat.completion.chunk"},
  };
  // The replace handler keeps dump() from throwing on invalid UTF-8, such as half of a multi-byte
  // character.
  return "data: " + event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

std::string StandInEngine::events(const std::vector<std::string>& contents, bool done) {
  std::string out;
  for (const auto& c : contents) out += piece(c);
  if (done) out += kDone;
  return out;
}

StandInEngine::Reply StandInEngine::stream(std::string body, std::vector<std::size_t> cuts) {
  Reply r = Reply::with(200, std::move(body), {{"Content-Type", "text/event-stream"}});
  r.send_length = false;
  r.chunked = true;
  r.cuts = std::move(cuts);
  return r;
}

}  // namespace parlowen::test
