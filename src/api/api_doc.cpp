/*
 * Builds the OpenAPI description of the HTTP API as one Json value, afresh on each call, from the
 * route table. openapi groups the operations by path, gathers the schemas they refer to under
 * components, adds the tags and lets SecurityAddon put in the bearer scheme. Operations point to
 * schemas and to that scheme by name only, so the names on both sides must agree.
 */
#include "api/api_doc.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/auth.h"
#include "api/route_table.h"
#include "build_config.h"

namespace parlowen::api::server {

namespace {

using types::Json;

// A path parameter's description, by its name.
const char* parameter_description(std::string_view name) { return name == "summary_id" ? "Summary ID" : "Session ID"; }

// The names in braces of a path, in path order.
std::vector<std::string> parameters(std::string_view path) {
  // "/a/{x}/b/{y}" gives x, then y. Each "{" needs its "}": without one, the name would run to the
  // end of the path.
  std::vector<std::string> out;
  for (auto open = path.find('{'); open != std::string_view::npos; open = path.find('{', open + 1)) {
    const auto close = path.find('}', open);
    out.emplace_back(path.substr(open + 1, close - open - 1));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Holds only a reference to the schema; the schema itself gets into the document through the
// components that openapi collects.
Json json_content(const char* schema) {
  Json media;
  media["schema"] = types::detail::reference(schema);
  Json content;
  content["application/json"] = std::move(media);
  return content;
}

Json operation_object(const RouteEntry& op) {
  Json j;
  j["tags"] = Json::array({op.tag});
  j["summary"] = op.summary;
  if (op.description) j["description"] = op.description;
  j["operationId"] = op.operation_id;
  const auto names = parameters(op.path);
  if (!names.empty()) {
    Json params = Json::array();
    for (const auto& name : names) {
      Json param;
      param["name"] = name;
      param["in"] = "path";
      param["description"] = parameter_description(name);
      param["required"] = true;
      // Every path parameter is described as a 64-bit integer, so a route with a text parameter
      // needs a change here.
      param["schema"] = types::detail::scalar("integer", "int64");
      params.push_back(std::move(param));
    }
    j["parameters"] = std::move(params);
  }
  if (op.body) {
    Json body;
    body["content"] = json_content(op.body->name);
    body["required"] = true;
    j["requestBody"] = std::move(body);
  }
  // Starts as an object so that a route without answers still gets {}. Answers are keyed by
  // status: of two with the same status, the later one stays.
  Json responses = Json::object();
  for (const auto& a : op.answers) {
    Json r;
    r["description"] = a.description;
    r["content"] = json_content(a.schema.name);
    responses[a.status] = std::move(r);
  }
  j["responses"] = std::move(responses);
  // "bearer" must match the key that SecurityAddon writes under securitySchemes. The empty array
  // means no scopes. Other routes get no security entry.
  if (op.protected_route) j["security"] = Json::array({Json{{"bearer", Json::array()}}});
  return j;
}

// Methods outside the list rank 4 and so come after the four known ones.
int method_rank(const std::string& method) {
  static const char* const kOrder[] = {"get", "put", "post", "delete"};
  for (int i = 0; i < 4; ++i)
    if (method == kOrder[i]) return i;
  return 4;
}

}  // namespace

Json ApiDoc::openapi() {
  Json doc;
  doc["openapi"] = "3.1.0";
  Json info;
  info["title"] = "Parlowen API";
  info["description"] =
      "Local HTTP API for Parlowen \u2014 meeting transcription and summarization. Runs on localhost only.";
  info["license"] = Json{{"name", ""}};
  info["version"] = build_config::kVersion;
  doc["info"] = std::move(info);

  // Paths in byte order; within a path item get, put, post, delete.
  const auto& ops = route_table();
  // A vector for the methods, because a map keyed by them would sort them by name, with delete
  // before get.
  std::map<std::string, std::vector<std::pair<std::string, Json>>> items;
  for (const auto& op : ops) {
    auto& item = items[op.path];
    const std::string method = lower(op.method);
    // Inserts after the methods of lower or equal rank, so the list stays sorted: with get and
    // delete there, post (2) passes get (0) and stops at delete (3).
    auto at = item.begin();
    while (at != item.end() && method_rank(at->first) <= method_rank(method)) ++at;
    item.emplace(at, method, operation_object(op));
  }
  Json paths = Json::object();
  for (auto& [path, methods] : items) {
    Json item = Json::object();
    for (auto& [method, op] : methods) item[method] = std::move(op);
    paths[path] = std::move(item);
  }
  doc["paths"] = std::move(paths);

  // The schemas the operations refer to, with the ones those refer to, by name.
  std::map<std::string, Json> components;
  // Schemas shared by several routes are written again under the same name and end up as one
  // entry, so a name must stand for one schema throughout. The map also sorts them.
  for (const auto& op : ops) {
    std::vector<const types::SchemaRef*> refs;
    if (op.body) refs.push_back(&*op.body);
    for (const auto& a : op.answers) refs.push_back(&a.schema);
    for (const auto* r : refs)
      for (auto& s : r->provide()) components[s.name] = std::move(s.schema);
  }
  Json schemas = Json::object();
  for (auto& [name, schema] : components) schemas[name] = std::move(schema);
  doc["components"]["schemas"] = std::move(schemas);

  // Operations are tied to these entries by the text of their tag, so a tag renamed in the route
  // table must be renamed here too.
  doc["tags"] = Json::array({
      Json{{"name", "info"}, {"description", "API information"}},
      Json{{"name", "recording"}, {"description", "Recording control"}},
      Json{{"name", "sessions"}, {"description", "Session management"}},
      Json{{"name", "summaries"}, {"description", "Summary management"}},
      Json{{"name", "templates"}, {"description", "Summary templates"}},
  });
  SecurityAddon{}.modify(doc);
  return doc;
}

// Adds to the components already present, leaving the schemas in place, and creates the object
// when there is none. A second call would only write the same scheme again.
void SecurityAddon::modify(Json& doc) const {
  if (!doc.contains("components")) doc["components"] = Json::object();
  Json scheme;
  scheme["type"] = "http";
  scheme["scheme"] = "bearer";
  scheme["bearerFormat"] = "token";
  scheme["description"] =
      std::string("Bearer token from Settings. Include as: Authorization: Bearer ") + auth::kTokenPrefix + "...";
  doc["components"]["securitySchemes"]["bearer"] = std::move(scheme);
}

}  // namespace parlowen::api::server
