// The OpenAPI document and the API page as served: the document's facts, the page's files
// found by exact name only, and the answers for everything else.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_table.h"
#include "support/api_fixture.h"

namespace parlowen::test {
namespace {

using Json = nlohmann::ordered_json;

// Gives the tests the document as parsed JSON. Json is nlohmann's ordered_json, which keeps the
// members in the order they were served, so a comparison of keys, outlines or dumps checks order
// as well as content.
class OpenApi : public ApiTest {
 protected:
  // The status and type checks do not stop the test: it goes on to the parse, and a body that is
  // not JSON makes that throw, which gtest reports as a failure.
  Json document() {
    auto a = get("/api-docs/openapi.json");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("content-type"), "application/json");
    return Json::parse(a.body);
  }
};

// Member names in served order, not sorted, so comparing the result with a list also pins the
// order.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Cuts the fixed prefix off the reference: "#/components/schemas/ErrorResponse" becomes
// "ErrorResponse". at() throws when a level is missing, so content with an inline schema in place
// of a reference fails the test.
std::string schema_of(const Json& content) {
  const std::string ref = content.at("application/json").at("schema").at("$ref");
  return ref.substr(std::string("#/components/schemas/").size());
}

// One line per operation, in document order: what a client generator reads of it.
std::string outline(const std::string& path, const std::string& method, const Json& op) {
  std::string line = method + " " + path + " " + op.at("operationId").get<std::string>() + " [" +
                     op.at("tags")[0].get<std::string>() + "]";
  // An operation without parameters has no such member; the empty array stands in for it and the
  // line gets no names.
  for (const auto& p : op.value("parameters", Json::array())) line.append(" ").append(p.at("name").get<std::string>());
  if (op.contains("requestBody")) line += " <" + schema_of(op["requestBody"]["content"]);
  // Answers follow in document order, so a route with two reads " 200:SessionResponse
  // 404:ErrorResponse".
  for (const auto& [status, r] : op.at("responses").items()) line += " " + status + ":" + schema_of(r.at("content"));
  // The mark comes from the absence of the member, not from its value: an operation with an empty
  // security list would not be marked public.
  if (!op.contains("security")) line += " public";
  return line;
}

// The keywords of a schema (and its property schemas) beyond the ones the types use.
std::string foreign_keywords(const Json& schema) {
  // Gathers the unexpected keywords, each followed by a space: {"type":"string","title":"x"} gives
  // "title ". An empty result means that none was found at any depth.
  std::string out;
  for (const auto& [k, v] : schema.items()) {
    if (k == "properties") {
      // The names under "properties" are field names, not keywords, so only their schemas are
      // searched. A field called "title" or "description" is therefore not reported.
      for (const auto& [name, property] : v.items()) out += foreign_keywords(property);
    } else if (k == "items") {
      out += foreign_keywords(v);
    } else if (k != "type" && k != "format" && k != "minimum" && k != "required" && k != "$ref") {
      out += k + " ";
    }
  }
  return out;
}

TEST_F(OpenApi, TheDocumentNeedsNoTokenAndIsTheSameEachTime) {
  auto a = get("/api-docs/openapi.json");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(get("/api-docs/openapi.json").body, a.body);
  // Parsing and dumping without indentation gives back the same bytes only if the body has no
  // spare whitespace; the ordered Json keeps the members from being re-sorted on the way.
  EXPECT_EQ(a.body, Json::parse(a.body).dump());  // compact
}

TEST_F(OpenApi, TopLevel) {
  const auto doc = document();
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"openapi", "info", "paths", "components", "tags"}));
  EXPECT_EQ(doc["openapi"], "3.1.0");
  // dump() leaves non-ASCII text as UTF-8, so the dash is compared as its bytes and not as an
  // escape. The version is written out here and has to follow the one the document reports.
  EXPECT_EQ(
      doc["info"].dump(),
      "{\"title\":\"Parlowen API\",\"description\":\"Local HTTP API for Parlowen \u2014 meeting transcription and "
      "summarization. Runs on localhost only.\",\"license\":{\"name\":\"\"},\"version\":\"1.5.1\"}");
  EXPECT_EQ(
      doc["tags"].dump(),
      R"([{"name":"info","description":"API information"},{"name":"recording","description":"Recording control"},)"
      R"({"name":"sessions","description":"Session management"},{"name":"summaries","description":"Summary management"},)"
      R"({"name":"templates","description":"Summary templates"}])");
  // The schemas stand in alphabetical order, so a new one belongs at its sorted place in this
  // list.
  EXPECT_EQ(keys(doc["components"]["schemas"]),
            (std::vector<std::string>{
                "EndpointInfo", "ErrorResponse", "FullContextResponse", "InfoResponse", "RecordingStatusResponse",
                "SessionListResponse", "SessionResponse", "StatusMessageResponse", "SummarizeRequest",
                "SummaryListResponse", "SummaryResponse", "TemplateListResponse", "TemplateResponse",
                "TranscriptResponse", "TranscriptSegmentResponse", "TranscriptTextResponse", "UpdateSessionRequest"}));
  const std::string scheme = doc["components"]["securitySchemes"].dump();
  EXPECT_EQ(scheme, R"({"bearer":{"type":"http","scheme":"bearer","bearerFormat":"token",)"
                    R"("description":"Bearer token from Settings. Include as: Authorization: Bearer prlw_..."}})");
  EXPECT_EQ(doc["components"]["securitySchemes"]["bearer"]["description"].get<std::string>().size(), 70u);
}

TEST_F(OpenApi, NineteenOperationsOnSeventeenSortedPaths) {
  const auto doc = document();
  std::vector<std::string> lines;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) lines.push_back(outline(path, method, op));
  }
  // Paths are in byte order, which puts "{id}/transcript/text" before "{session_id}/summaries"
  // ('i' before 's'). The methods within one path are not sorted by name: get, put, delete.
  const std::vector<std::string> expected = {
      "get /api/info info_handler [info] 200:InfoResponse public",
      "post /api/recording/cancel cancel [recording] 200:RecordingStatusResponse 409:ErrorResponse",
      "post /api/recording/pause pause [recording] 200:RecordingStatusResponse 409:ErrorResponse",
      "post /api/recording/resume resume [recording] 200:RecordingStatusResponse 409:ErrorResponse",
      "post /api/recording/start start [recording] 200:RecordingStatusResponse 409:ErrorResponse",
      "get /api/recording/status status [recording] 200:RecordingStatusResponse",
      "post /api/recording/stop stop [recording] 200:RecordingStatusResponse 409:ErrorResponse",
      "get /api/sessions list_sessions [sessions] 200:SessionListResponse",
      "get /api/sessions/{id} get_session [sessions] id 200:SessionResponse 404:ErrorResponse",
      "put /api/sessions/{id} update [sessions] id <UpdateSessionRequest 200:SessionResponse 404:ErrorResponse",
      "delete /api/sessions/{id} delete [sessions] id 200:StatusMessageResponse 404:ErrorResponse",
      "get /api/sessions/{id}/context get_context [sessions] id 200:FullContextResponse 404:ErrorResponse",
      "post /api/sessions/{id}/transcribe transcribe [sessions] id 200:StatusMessageResponse 404:ErrorResponse "
      "409:ErrorResponse",
      "get /api/sessions/{id}/transcript get_transcript [sessions] id 200:TranscriptResponse",
      "get /api/sessions/{id}/transcript/text get_transcript_text [sessions] id 200:TranscriptTextResponse",
      "get /api/sessions/{session_id}/summaries list_summaries [summaries] session_id 200:SummaryListResponse",
      "get /api/sessions/{session_id}/summaries/{summary_id} get_summary [summaries] session_id summary_id "
      "200:SummaryResponse 404:ErrorResponse",
      "post /api/sessions/{session_id}/summarize summarize [summaries] session_id <SummarizeRequest "
      "200:StatusMessageResponse 404:ErrorResponse",
      "get /api/templates list_templates [templates] 200:TemplateListResponse",
  };
  EXPECT_EQ(lines, expected);
  // "/api/sessions/{id}" carries three operations and each other path one, so the 19 lines above
  // stand on 19 - 2 = 17 paths.
  EXPECT_EQ(doc["paths"].size(), 17u);
}

// Each operation of the document is a row of the route table, and each row is one
// operation: its id, tag, texts, parameters, body, answers and security as the row has them.
TEST_F(OpenApi, TheDocumentDescribesEachRouteOfTheTableOnce) {
  const auto doc = document();
  std::size_t operations = 0;
  // Each member of a path item counts as an operation, so anything else placed at that level, such
  // as shared parameters, would upset the count.
  for (const auto& [path, item] : doc["paths"].items()) operations += item.size();
  // The loop below looks up each row in the document; with the totals equal, and no method and
  // path twice in the table, the document can hold no operation that lacks a row.
  EXPECT_EQ(operations, api::route_table().size());
  for (const auto& r : api::route_table()) {
    std::string method = r.method;
    // The table has its methods in upper case, the document's keys are lower case. The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    SCOPED_TRACE(method + " " + r.path);
    // This has to be fatal: the document is const, and operator[] on a const Json must not be
    // given a missing key. The path is tested first for the same reason.
    ASSERT_TRUE(doc["paths"].contains(r.path) && doc["paths"][r.path].contains(method));
    const auto& op = doc["paths"][r.path][method];
    // Builds from the row alone the text that outline() makes from the document. The two formats
    // must stay alike: a change to one needs the same change to the other.
    std::string line = method + " " + r.path + " " + r.operation_id + " [" + r.tag + "]";
    // Takes the parameter names out of the path's braces.
    // "/api/sessions/{session_id}/summaries/{summary_id}" adds " session_id summary_id", so the
    // document must list its parameters in the order of the path.
    for (std::string_view rest = r.path; rest.find('{') != std::string_view::npos;) {
      rest.remove_prefix(rest.find('{') + 1);
      line.append(" ").append(rest.substr(0, rest.find('}')));
    }
    if (r.body) line.append(" <").append(r.body->name);
    for (const auto& a : r.answers) line.append(" ").append(a.status).append(":").append(a.schema.name);
    if (!r.protected_route) line += " public";
    EXPECT_EQ(outline(r.path, method, op), line);
    // outline() leaves the texts out, so the summary, the description and the wording of each
    // answer are compared on their own.
    EXPECT_EQ(op["summary"], r.summary);
    // A row with no description is null, and its operation then needs no such member: both sides
    // become the same empty text.
    EXPECT_EQ(op.value("description", ""), r.description ? r.description : "");
    for (const auto& a : r.answers) EXPECT_EQ(op["responses"][a.status]["description"], a.description);
  }
  // The catalogue lists the rows that have a line, in table order.
  auto info = Json::parse(get("/api/info").body);
  std::vector<std::string> listed;
  for (const auto& e : info["endpoints"])
    listed.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>() + " " +
                     e["description"].get<std::string>() + (e["auth"].get<bool>() ? " auth" : ""));
  // `listed` is both the switch and the text: a null one keeps the row out of the catalogue,
  // otherwise it is the description shown there. It is separate from the summary in the document.
  std::vector<std::string> rows;
  for (const auto& r : api::route_table())
    if (r.listed)
      rows.push_back(std::string(r.method) + " " + r.path + " " + r.listed + (r.protected_route ? " auth" : ""));
  EXPECT_EQ(listed, rows);
}

TEST_F(OpenApi, OperationDetails) {
  const auto doc = document();
  const auto& item = doc["paths"]["/api/sessions/{id}"];
  // A whole operation as text pins what outline() does not show: the order of the members, the
  // parameter's place and type, and the form of the security requirement.
  EXPECT_EQ(item["get"].dump(), R"({"tags":["sessions"],"summary":"Get session details.","operationId":"get_session",)"
                                R"("parameters":[{"name":"id","in":"path","description":"Session ID","required":true,)"
                                R"("schema":{"type":"integer","format":"int64"}}],)"
                                R"("responses":{"200":{"description":"Session details","content":{"application/json":)"
                                R"({"schema":{"$ref":"#/components/schemas/SessionResponse"}}}},)"
                                R"("404":{"description":"Not found","content":{"application/json":)"
                                R"({"schema":{"$ref":"#/components/schemas/ErrorResponse"}}}}},)"
                                R"("security":[{"bearer":[]}]})");
  EXPECT_EQ(item["put"]["requestBody"].dump(),
            R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/UpdateSessionRequest"}}},)"
            R"("required":true})");
  // Index 1 is the second parameter in the path, summary_id; session_id is at 0.
  EXPECT_EQ(doc["paths"]["/api/sessions/{session_id}/summaries/{summary_id}"]["get"]["parameters"][1]["description"],
            "Summary ID");
  // Summaries and descriptions as clients show them.
  const auto& text = doc["paths"]["/api/sessions/{id}/transcript/text"]["get"];
  EXPECT_EQ(text["summary"], "Get transcript as plain text for AI consumption.");
  const std::string description = text["description"];
  // The text holds a backslash and an "n", two characters, and not a line break.
  EXPECT_EQ(description, "Format: `Speaker A [0:01]: Hello\\nSpeaker B [0:05]: Hi there`");
  // With a real line break the length would be 60.
  EXPECT_EQ(description.size(), 61u);
  // On the wire JSON escapes the backslash, so the raw literal looks for two of them before the
  // "n". A line break would have been sent with one.
  EXPECT_NE(get("/api-docs/openapi.json").body.find(R"(Hello\\nSpeaker)"), std::string::npos);
  EXPECT_EQ(doc["paths"]["/api/templates"]["get"]["summary"],
            "List summary templates (id, name, slug, description; excludes system_prompt).");
  EXPECT_EQ(doc["paths"]["/api/sessions/{id}/transcribe"]["post"]["responses"]["409"]["description"], "Session busy");
  EXPECT_EQ(doc["paths"]["/api/recording/pause"]["post"]["responses"]["409"]["description"],
            "Not recording or already paused");
  // Only GET /api/info goes without the bearer requirement.
  int secured = 0;
  for (const auto& [path, it] : doc["paths"].items())
    for (const auto& [method, op] : it.items()) {
      // Skips the whole path, which has GET as its single operation. That it is public is checked
      // by the outlines above.
      if (path == "/api/info") continue;
      EXPECT_EQ(op["security"].dump(), R"([{"bearer":[]}])") << method << " " << path;
      ++secured;
    }
  // 19 operations less the public one. The count also keeps the loop from passing because it found
  // nothing to look at.
  EXPECT_EQ(secured, 18);
}

TEST_F(OpenApi, Schemas) {
  const auto doc = document();
  const auto& s = doc["components"]["schemas"];
  // `required` keeps an order of its own while the properties are sorted by name. A field that may
  // be null has "null" as a second type and is left out of `required`, as language is here.
  EXPECT_EQ(
      s["SessionResponse"].dump(),
      R"({"type":"object","required":["id","title","status","created_at","updated_at"],"properties":{)"
      R"("audio_file_path":{"type":["string","null"]},"created_at":{"type":"string"},)"
      R"("duration_seconds":{"type":["number","null"],"format":"double"},"id":{"type":"integer","format":"int64"},)"
      R"("language":{"type":["string","null"]},"status":{"type":"string"},"title":{"type":"string"},)"
      R"("updated_at":{"type":"string"}}})");
  // A count has a lower bound of 0 and no format, unlike the signed integers, which name their
  // width.
  EXPECT_EQ(s["TranscriptTextResponse"]["properties"]["segment_count"].dump(), R"({"type":"integer","minimum":0})");
  EXPECT_EQ(s["TemplateResponse"]["properties"]["sort_order"].dump(), R"({"type":"integer","format":"int32"})");
  EXPECT_EQ(s["RecordingStatusResponse"]["properties"].dump(),
            R"({"duration_seconds":{"type":"number","format":"double"},"is_paused":{"type":"boolean"},)"
            R"("is_recording":{"type":"boolean"},"session_id":{"type":["integer","null"],"format":"int64"}})");
  EXPECT_EQ(s["FullContextResponse"].dump(),
            R"({"type":"object","required":["session","transcript","summaries"],"properties":{)"
            R"("session":{"$ref":"#/components/schemas/SessionResponse"},)"
            R"("summaries":{"type":"array","items":{"$ref":"#/components/schemas/SummaryResponse"}},)"
            R"("transcript":{"$ref":"#/components/schemas/TranscriptResponse"}}})");
  // Nothing but types, formats, bounds and references: no titles, descriptions, examples,
  // defaults, enumerations or patterns.
  for (const auto& [name, schema] : s.items()) EXPECT_EQ(foreign_keywords(schema), "") << name;
}

// ---- The API page ----

TEST_F(OpenApi, PageFilesByExactName) {
  // One request and its expected answer. A null content_type means that the header must be absent,
  // not merely empty.
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* content_type;  // none for an empty body
    const char* holds;         // a piece of the body; "" for an empty body
  };
  // The misses show that a name is compared as sent: "/%69ndex.html" would be "/index.html" once
  // decoded, and "/api/sessions/" is not the session list. A known name with another method gives
  // 405, where an unknown name gives 404.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<div id=\"swagger-ui\"></div>"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", "./swagger-initializer.js"},
      {"GET", "/index.css", 200, "text/css; charset=utf-8", "box-sizing"},
      {"GET", "/swagger-ui.css", 200, "text/css; charset=utf-8", ".swagger-ui"},
      {"GET", "/swagger-ui-bundle.js", 200, "text/javascript; charset=utf-8", "SwaggerUIBundle"},
      {"GET", "/swagger-ui-standalone-preset.js", 200, "text/javascript; charset=utf-8", "SwaggerUIStandalonePreset"},
      {"GET", "/swagger-initializer.js", 200, "text/javascript; charset=utf-8", "validatorUrl: null"},
      {"GET", "/favicon-32x32.png", 200, "image/png", "\x89PNG"},
      {"GET", "/favicon-16x16.png", 200, "image/png", "\x89PNG"},
      // Not among the page's files, though the distribution has them.
      {"GET", "/oauth2-redirect.html", 404, nullptr, ""},
      {"GET", "/swagger-ui-bundle.js.map", 404, nullptr, ""},
      {"GET", "/package.json", 404, nullptr, ""},
      // Names are never paths or encodings.
      {"GET", "//index.html", 404, nullptr, ""},
      {"GET", "/%69ndex.html", 404, nullptr, ""},
      {"GET", "/no-such-file", 404, nullptr, ""},
      {"GET", "/api/no-such-route", 404, nullptr, ""},
      {"GET", "/api/sessions/", 404, nullptr, ""},
      {"POST", "/", 405, nullptr, ""},
      {"PUT", "/swagger-ui.css", 405, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Unlike the API routes that carry the bearer requirement, these requests send no token.
    auto a = request(port, c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("content-type"), c.content_type ? std::optional<std::string>(c.content_type) : std::nullopt);
    // Searching for an empty piece succeeds in any body, so the rows without one compare the whole
    // body instead.
    if (*c.holds) {
      EXPECT_NE(a.body.find(c.holds), std::string::npos);
    } else {
      EXPECT_EQ(a.body, "");
    }
  }
  // The table above looks for a piece only; the size shows that the large script arrives in bulk
  // and not just its beginning.
  EXPECT_GT(get("/swagger-ui-bundle.js").body.size(), 1'000'000u);
}

TEST_F(OpenApi, TheInitializerNamesOnlyOurDocument) {
  const auto js = get("/swagger-initializer.js").body;
  EXPECT_NE(js.find("url: \"/api-docs/openapi.json\""), std::string::npos);
  EXPECT_NE(js.find("validatorUrl: null"), std::string::npos);
  // No "http" anywhere in the script means no absolute address in it, so even a link in a comment
  // would fail this.
  EXPECT_EQ(js.find("http"), std::string::npos);
  EXPECT_EQ(js.find("urls"), std::string::npos);
}

TEST_F(OpenApi, HeadAnswersThePageWithoutItsBody) {
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // -I makes curl send HEAD and print the head it receives.
  const auto head = curl({"-sS", "-I", url});
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  // The head must announce the length that a GET of the same page really delivers, although no
  // body follows.
  EXPECT_NE(head.find("Content-Length: " + std::to_string(get("/").body.size()) + "\r\n"), std::string::npos) << head;
  // Sent as written: only the head comes back.
  Raw raw(port);
  ASSERT_TRUE(raw.connected());
  // curl does not wait for a body after HEAD, so one sent by mistake could go unnoticed.
  // "Connection: close" lets the raw read take everything up to the end of the connection.
  raw.send("HEAD / HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n");
  const auto all = raw.read_to_close();
  ASSERT_TRUE(all);
  EXPECT_EQ(status_of(*all), 200);
  // The blank line that ends the head must be the last thing received; a single body byte would
  // come after it.
  EXPECT_TRUE(all->ends_with("\r\n\r\n")) << *all;
}

TEST_F(OpenApi, DotSegmentsAndAbsolutePathsOnlyMiss) {
  // The targets try plain dot segments, encoded dots (%2e), encoded slashes (%2f) and a bare
  // absolute path, so neither resolving nor decoding a name may lead to a file.
  for (const char* target : {"/../etc/passwd", "/%2e%2e/etc/passwd", "/..%2fetc%2fpasswd", "/../../../../etc/passwd",
                             "/etc/passwd", "/../swagger-ui-dist/index.html", "/../package.json"}) {
    SCOPED_TRACE(target);
    // Each target needs a connection of its own, because the request asks the server to close
    // after answering.
    Raw raw(port);
    ASSERT_TRUE(raw.connected());
    raw.send(std::string("GET ") + target + " HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n");
    const auto all = raw.read_to_close();
    ASSERT_TRUE(all);
    EXPECT_EQ(status_of(*all), 404);
    EXPECT_TRUE(all->ends_with("\r\n\r\n")) << *all;  // an empty body
    // curl sends it as written too.
    const auto url = "http://127.0.0.1:" + std::to_string(port) + target;
    // Without --path-as-is curl would itself shorten "/../etc/passwd" to "/etc/passwd" before
    // sending. The body goes to /dev/null, so the output is the status code alone.
    EXPECT_EQ(curl({"-sS", "--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", url}), "404");
  }
}

}  // namespace
}  // namespace parlowen::test
