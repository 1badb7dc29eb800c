#pragma once

// An API answer before the server writes it, and its JSON, JSON-error and plain-text forms.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types.h"
#include "json_util.h"

namespace parlowen::api {

// An answer of the API before the server writes it.
struct Response {
  unsigned status = 200;
  std::string content_type;  // none when empty
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, such as Allow
  // The answer leaves before the request's body was read: the connection closes after it.
  bool close = false;
  // In place of `body`: bytes that live as long as the program (a file compiled into it),
  // written without a copy.
  std::string_view static_body;
};

inline Response json_response(unsigned status, const types::Json& body) {
  return Response{status, "application/json", json_util::dump(body), {}, false, {}};
}

// A route's own refusal: the JSON error body.
inline Response error_response(unsigned status, std::string text) {
  return json_response(status, types::to_json(types::ErrorResponse{std::move(text)}));
}

// A refusal of the server itself: plain text, or an empty body.
inline Response plain_response(unsigned status, std::string text) {
  Response r{status, {}, std::move(text), {}, false, {}};
  if (!r.body.empty()) r.content_type = "text/plain; charset=utf-8";
  return r;
}

}  // namespace parlowen::api
