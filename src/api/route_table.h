#pragma once

// The API's routes, each written once: the router mounts them, the OpenAPI document
// describes them and GET /api/info lists them, all from this one table.

#include <optional>
#include <vector>

#include "api/router.h"
#include "api/types.h"

namespace parlowen::api {

// One documented answer of a route.
struct Answer {
  const char* status;  // "200", "404", "409"
  const char* description;
  types::SchemaRef schema;
};

struct RouteEntry {
  const char* method;  // in capitals, as the router matches it
  const char* path;    // parameters in braces
  Handler handler;
  const char* operation_id;
  const char* tag;
  const char* summary;                   // the document's one sentence
  const char* description;               // the document's longer text, or none
  const char* listed;                    // its line in GET /api/info, or none (the catalogue itself)
  bool protected_route;                  // behind the token check
  std::optional<types::SchemaRef> body;  // the request body's schema
  std::vector<Answer> answers;           // ascending status
};

// Every route of the API, in the order they are mounted and listed.
const std::vector<RouteEntry>& route_table();

// The catalogue of GET /api/info: the listed routes, in table order.
types::InfoResponse catalogue();

}  // namespace parlowen::api
