// The API's JSON bodies, the request-body reader and the checked integer reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/types.h"
#include "commands/api.h"
#include "json_util.h"

namespace parlowen::api::types {
namespace {

// Text goes through json_util::dump, and the tests compare it byte for byte, so key order, null
// and number formatting all count. A double of 300 has to come out as 300.0, not 300.
std::string write(const Json& j) { return json_util::dump(j); }

// Json has to keep keys in the order the writer puts them, since the expected texts are not
// alphabetical: title stands before status, and created_at comes last but one. NaN and infinity
// have no JSON form, so both are expected as null.
TEST(RestTypes, WritersPutEveryKeyInOrderWithNullForAbsentValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json written;
    const char* expected;
  };
  // The third row holds infinity inside a filled optional, which must read the same as an empty
  // one. Recording duration 0 is expected as 0.0 because the field is floating point, while
  // segment times such as 1500 stay integers. Empty lists are written as [] and never as null or a
  // missing key.
  const Case cases[] = {
      {to_json(SessionResponse{7, "T", "completed", std::nullopt, std::nullopt, std::nullopt, "c", "u"}),
       R"({"id":7,"title":"T","status":"completed","duration_seconds":null,"audio_file_path":null,"language":null,"created_at":"c","updated_at":"u"})"},
      {to_json(SessionResponse{7, "T", "completed", 300.0, "a.wav", "en", "c", "u"}),
       R"({"id":7,"title":"T","status":"completed","duration_seconds":300.0,"audio_file_path":"a.wav","language":"en","created_at":"c","updated_at":"u"})"},
      {to_json(SessionResponse{1, "", "", inf, std::nullopt, std::nullopt, "", ""}),
       R"({"id":1,"title":"","status":"","duration_seconds":null,"audio_file_path":null,"language":null,"created_at":"","updated_at":""})"},
      {to_json(RecordingStatusResponse{false, false, 0, std::nullopt}),
       R"({"is_recording":false,"is_paused":false,"duration_seconds":0.0,"session_id":null})"},
      {to_json(RecordingStatusResponse{true, true, nan, 4}),
       R"({"is_recording":true,"is_paused":true,"duration_seconds":null,"session_id":4})"},
      {to_json(TranscriptSegmentResponse{1, std::nullopt, 0, 1500, "hi", nan}),
       R"({"id":1,"speaker_label":null,"start_time_ms":0,"end_time_ms":1500,"text":"hi","confidence":null})"},
      {to_json(TranscriptTextResponse{3, "", 0}), R"({"session_id":3,"text":"","segment_count":0})"},
      {to_json(SummaryResponse{1, 2, std::nullopt, "General", "# x", std::nullopt, "c"}),
       R"({"id":1,"session_id":2,"template_id":null,"template_name":"General","content":"# x","model_used":null,"created_at":"c"})"},
      {to_json(FullContextResponse{
           SessionResponse{1, "T", "s", std::nullopt, std::nullopt, std::nullopt, "c", "u"}, {}, {}}),
       R"({"session":{"id":1,"title":"T","status":"s","duration_seconds":null,"audio_file_path":null,"language":null,"created_at":"c","updated_at":"u"},"transcript":{"segments":[]},"summaries":[]})"},
      {to_json(TemplateListResponse{{TemplateResponse{1, "General", "general", std::nullopt, true, 0}}}),
       R"({"templates":[{"id":1,"name":"General","slug":"general","description":null,"is_default":true,"sort_order":0}]})"},
      {to_json(SessionListResponse{}), R"({"sessions":[]})"},
      {to_json(SummaryListResponse{}), R"({"summaries":[]})"},
      {to_json(StatusMessageResponse{"deleted", "Session deleted"}),
       R"({"status":"deleted","message":"Session deleted"})"},
      {to_json(ErrorResponse{"Not found"}), R"({"error":"Not found"})"},
      {to_json(InfoResponse{"n", "1", "/", {EndpointInfo{"GET", "/a/{id}", "d", true}}}),
       R"({"name":"n","version":"1","docs_url":"/","endpoints":[{"method":"GET","path":"/a/{id}","description":"d","auth":true}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.written), c.expected);
}

// check_content_type and check_length return an optional refusal, so an empty result means the
// request may go on.
TEST(RestTypes, ContentTypeMustBeJson) {
  struct Case {
    std::optional<std::string_view> type;
    bool accepted;
  };
  // Matching ignores case and anything from the semicolon on, even with a space before it. Besides
  // application/json, a subtype ending in +json passes, but it needs a name before the plus:
  // application/vnd.api+json is accepted and application/+json is not. The main type must be
  // application, so text/json is refused, and a missing header counts as a refusal too.
  const Case cases[] = {
      {std::nullopt, false},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.api+json", true},
      {"application/merge-patch+JSON ;x=y", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto refused = check_content_type(c.type);
    EXPECT_EQ(!refused, c.accepted) << (c.type ? *c.type : "(none)");
    if (refused) {
      EXPECT_EQ(*refused, (BodyRefusal{415, "Expected request with `Content-Type: application/json`"}));
    }
  }
  // The limit is inclusive: a body of exactly kBodyLimit passes and one byte more gives 413.
  EXPECT_EQ(check_length(kBodyLimit), std::nullopt);
  EXPECT_EQ(check_length(kBodyLimit + 1),
            (BodyRefusal{413, "Failed to buffer the request body: length limit exceeded"}));
}

// The status of a refusal and the start of its text after the fixed sentence.
struct ReadCase {
  // Doubles as the trace label, so a failing row is identified by its body.
  const char* body;
  unsigned status;  // 0: read
  // Compared only for refusals; an empty string accepts whatever follows the fixed sentence.
  const char* detail;
};

// Goes with status 400, for text that is not valid JSON. kShape goes with 422, for valid JSON that
// does not fit the target type.
constexpr const char* kParse = "Failed to parse the request body as JSON: ";
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";

// The ASSERT macros return from this function only, so after a failed row the caller's loop still
// runs the remaining ones.
void expect_read(const std::expected<std::string, BodyRefusal>& got, const ReadCase& c, const char* expected_value) {
  SCOPED_TRACE(c.body);
  if (c.status == 0) {
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, expected_value);
    return;
  }
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().status, c.status);
  const std::string prefix = c.status == 400 ? kParse : kShape;
  // Only the start is compared, which leaves the rest of the message, such as a position, free to
  // vary.
  EXPECT_TRUE(got.error().text.starts_with(prefix + c.detail)) << got.error().text;
}

// The reader takes either an object with a title or an array holding exactly that one value.
// Unknown keys are skipped, even when repeated or when they contain a title of their own, but a
// second top-level title is refused.
TEST(RestTypes, RenameBodyReader) {
  // Syntax decides between the two statuses. A valid object followed by x, an unclosed object and
  // an empty body are all 400, while an array of two strings parses well and fails with 422 for
  // its length.
  const ReadCase cases[] = {
      {R"({"title":"a"})", 0, "a"},
      {R"(["a"])", 0, "a"},
      {R"( {"other":1,"other":2,"title":"a"} )", 0, "a"},
      {R"({"nested":{"title":1,"title":2},"title":"a"})", 0, "a"},
      {R"({"title":"a","title":"b"})", 422, "title"},
      {R"({})", 422, "missing field `title`"},
      {R"([])", 422, "invalid length 0"},
      {R"(["a","b"])", 422, "invalid length 2"},
      {R"("a")", 422, "invalid type"},
      {R"({"title":null})", 422, "title"},
      {R"({"title":5})", 422, "title"},
      {R"([5])", 422, "title"},
      {R"({"title":"a"} x)", 400, ""},
      {R"({"title":"a")", 400, ""},
      {"", 400, ""},
      {"nope", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = read_update_session(c.body);
    // Reduces the request to its title so that expect_read can check it; a refusal is passed on
    // unchanged.
    std::expected<std::string, BodyRefusal> got =
        r ? std::expected<std::string, BodyRefusal>(r->title) : std::unexpected(r.error());
    expect_read(got, c, c.status == 0 ? "a" : "");
  }
}

TEST(RestTypes, TemplateIdIsASigned64BitIntegerAndNothingElse) {
  struct Case {
    const char* body;
    unsigned status;
    // Zero in the refused rows is a filler and is not compared.
    std::int64_t value;
  };
  // The limits of the signed 64-bit range are accepted, and one above the maximum is 422. 1.0 and
  // 1e3 are whole numbers but written as floating point, so they are refused as well. 1e999 is too
  // large for a double, which makes the parse itself fail, hence 400 instead of 422.
  const Case cases[] = {
      {R"({"template_id":-5})", 0, -5},
      {R"({"template_id":9223372036854775807})", 0, std::numeric_limits<std::int64_t>::max()},
      {R"([-9223372036854775808])", 0, std::numeric_limits<std::int64_t>::min()},
      {R"({"template_id":9223372036854775808})", 422, 0},
      {R"({"template_id":1.0})", 422, 0},
      {R"({"template_id":1e3})", 422, 0},
      {R"({"template_id":true})", 422, 0},
      {R"({"template_id":"1"})", 422, 0},
      {R"({"template_id":null})", 422, 0},
      {R"({"template_id":1e999})", 400, 0},
      {R"({"template_id":1,"template_id":2})", 422, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_summarize(c.body);
    if (c.status == 0) {
      // A failed ASSERT here ends the whole test, so later rows are not run; it guards the
      // dereference below.
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->template_id, c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status);
      // A 422 must name the field right after the fixed sentence, whereas for a 400 only the
      // sentence itself is checked.
      if (c.status == 422) {
        EXPECT_TRUE(r.error().text.starts_with(std::string(kShape) + "template_id")) << r.error().text;
      } else {
        EXPECT_TRUE(r.error().text.starts_with(kParse)) << r.error().text;
      }
    }
  }
}

TEST(JsonUtil, CheckedIntegerReads) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> i64;
    std::optional<std::uint16_t> u16;
  };
  // Reads yield nothing instead of converting or wrapping. 70000 fits 64 bits but not 16, so only
  // the first read succeeds. 9223372036854775808 parses as an unsigned integer, and a plain cast
  // would turn it into the negative minimum, so the range has to be checked first.
  const Case cases[] = {
      {"0", 0, 0},
      {"65535", 65535, 65535},
      {"70000", 70000, std::nullopt},
      {"-1", -1, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"9223372036854775808", std::nullopt, std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto j = nlohmann::json::parse(c.json);
    EXPECT_EQ(json_util::int64_value(j), c.i64) << c.json;
    EXPECT_EQ(json_util::uint16_value(j), c.u16) << c.json;
  }
}

// Any text that is not a whole decimal number from 0 to 65535 falls back to 9876, as does a
// missing setting.
TEST(ApiPort, SettingTextsAsLaunchPorts) {
  struct Case {
    std::optional<std::string> text;
    std::uint16_t port;
  };
  // One leading plus and leading zeros are allowed, so 0080 means 80, not an octal value. Zero is
  // a valid port here and does not trigger the fallback, yet -0 does, because a minus sign is
  // refused outright. Trailing spaces are not trimmed.
  const Case cases[] = {
      {"8080", 8080}, {"+8080", 8080},      {"0080", 80}, {"0", 0},     {"65535", 65535}, {"abc", 9876},
      {"", 9876},     {"+", 9876},          {"-1", 9876}, {"-0", 9876}, {"70000", 9876},  {"80 ", 9876},
      {"++80", 9876}, {std::nullopt, 9876},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::api::launch_port(c.text), c.port) << c.text.value_or("(missing)");
}

// ---- Schemas ----

std::vector<std::string> names(const std::vector<NamedSchema>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s.name);
  return out;
}

// Walks objects and arrays to any depth and appends the bare schema name of each reference, so
// "#/components/schemas/SessionResponse" becomes "SessionResponse". Names used twice are appended
// twice; scalars end the recursion.
void collect_refs(const Json& j, std::vector<std::string>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if (k == "$ref") out.push_back(v.get<std::string>().substr(std::string("#/components/schemas/").size()));
      collect_refs(v, out);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) collect_refs(v, out);
  }
}

TEST(RestTypes, EachSchemaBringsEverySchemaItRefersTo) {
  using V = std::vector<std::string>;
  // Order matters: a type's own schema comes first, then those it needs, each listed once.
  // FullContextResponse also brings TranscriptSegmentResponse, which it reaches through
  // TranscriptResponse.
  const std::pair<std::vector<NamedSchema>, V> cases[] = {
      {schemas<EndpointInfo>(), V{"EndpointInfo"}},
      {schemas<InfoResponse>(), V{"InfoResponse", "EndpointInfo"}},
      {schemas<ErrorResponse>(), V{"ErrorResponse"}},
      {schemas<SessionResponse>(), V{"SessionResponse"}},
      {schemas<SessionListResponse>(), V{"SessionListResponse", "SessionResponse"}},
      {schemas<UpdateSessionRequest>(), V{"UpdateSessionRequest"}},
      {schemas<TranscriptSegmentResponse>(), V{"TranscriptSegmentResponse"}},
      {schemas<TranscriptResponse>(), V{"TranscriptResponse", "TranscriptSegmentResponse"}},
      {schemas<TranscriptTextResponse>(), V{"TranscriptTextResponse"}},
      {schemas<SummaryResponse>(), V{"SummaryResponse"}},
      {schemas<FullContextResponse>(), V{"FullContextResponse", "SessionResponse", "TranscriptResponse",
                                         "TranscriptSegmentResponse", "SummaryResponse"}},
      {schemas<SummaryListResponse>(), V{"SummaryListResponse", "SummaryResponse"}},
      {schemas<SummarizeRequest>(), V{"SummarizeRequest"}},
      {schemas<TemplateResponse>(), V{"TemplateResponse"}},
      {schemas<TemplateListResponse>(), V{"TemplateListResponse", "TemplateResponse"}},
      {schemas<StatusMessageResponse>(), V{"StatusMessageResponse"}},
      {schemas<RecordingStatusResponse>(), V{"RecordingStatusResponse"}},
  };
  for (const auto& [provided, expected] : cases) {
    SCOPED_TRACE(expected.front());
    EXPECT_EQ(names(provided), expected);
    // Every reference resolves among the schemas brought along.
    std::vector<std::string> refs;
    for (const auto& s : provided) collect_refs(s.schema, refs);
    // Searching the expected names is enough, since they were just compared with the provided
    // ones.
    for (const auto& r : refs) EXPECT_NE(std::find(expected.begin(), expected.end(), r), expected.end()) << r;
  }
}

// Each written key is a property of the schema, and each key the schema requires is written.
TEST(RestTypes, SchemasNameTheKeysTheWritersPut) {
  // Default-made values leave their optionals empty, so those keys are written as null. front()
  // picks the type's own schema and relies on it being first in the list.
  const std::pair<Json, Json> cases[] = {
      {to_json(SessionResponse{}), schemas<SessionResponse>().front().schema},
      {to_json(TranscriptSegmentResponse{}), schemas<TranscriptSegmentResponse>().front().schema},
      {to_json(TranscriptTextResponse{}), schemas<TranscriptTextResponse>().front().schema},
      {to_json(SummaryResponse{}), schemas<SummaryResponse>().front().schema},
      {to_json(FullContextResponse{}), schemas<FullContextResponse>().front().schema},
      {to_json(TemplateResponse{}), schemas<TemplateResponse>().front().schema},
      {to_json(RecordingStatusResponse{}), schemas<RecordingStatusResponse>().front().schema},
      {to_json(InfoResponse{}), schemas<InfoResponse>().front().schema},
      {to_json(StatusMessageResponse{}), schemas<StatusMessageResponse>().front().schema},
  };
  for (const auto& [written, schema] : cases) {
    SCOPED_TRACE(written.dump());
    std::vector<std::string> keys, required;
    for (const auto& [k, v] : written.items()) {
      keys.push_back(k);
      // Null in a default value marks a key as optional. For SessionResponse, duration_seconds,
      // audio_file_path and language drop out, leaving id, title, status, created_at and
      // updated_at as required.
      if (!v.is_null()) required.push_back(k);
    }
    std::vector<std::string> properties;
    for (const auto& [k, v] : schema["properties"].items()) properties.push_back(k);
    // Properties are listed alphabetically in the schema, while the writer uses its own order, so
    // a sorted copy is compared. The original order is kept in keys and required, and the schema's
    // required list must follow it.
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    // Equality works both ways: a written key without a property fails, and so does a property
    // that is never written.
    EXPECT_EQ(properties, sorted);
    EXPECT_EQ(schema["required"].get<std::vector<std::string>>(), required);
  }
}

}  // namespace
}  // namespace parlowen::api::types
