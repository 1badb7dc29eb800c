#include "summarization/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "http/client.h"
#include "support/log_capture.h"
#include "support/stand_in_engine.h"

namespace parlowen::summarization::engine {
namespace {

using test::StandInEngine;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---- ThinkFilter, strip_think_blocks, trim_filler ----

struct Forwarded {
  // One entry per callback call, so a test can check where the text was cut as well as what it
  // says.
  std::vector<std::string> pieces;
  std::string joined() const {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
  }
};

// The callback keeps a reference to `f`, so `f` must outlive the filter. In the tests below it is
// declared first and therefore destroyed last.
ThinkFilter filter_into(Forwarded& f) {
  return ThinkFilter([&f](const std::string& s) { f.pieces.push_back(s); });
}

// "<thi" may still become a tag, so it is held back and only "Before " goes out. The next piece
// completes the tag, and the text behind the closing tag follows. The blanks on both sides of the
// block survive, which gives the two blanks in the answer, and finish has nothing left to forward.
TEST(ThinkFilter, TagSplitOverTwoPiecesForwardsNothingOfTagOrReasoning) {
  Forwarded f;
  auto filter = filter_into(f);
  filter.push("Before <thi");
  EXPECT_THAT(f.pieces, ElementsAre("Before "));
  filter.push("nk>reasoning</think> after");
  EXPECT_THAT(f.pieces, ElementsAre("Before ", " after"));
  EXPECT_EQ(std::move(filter).finish(), "Before  after");
  EXPECT_THAT(f.pieces, ElementsAre("Before ", " after"));
}

// A lone "<" is the shortest possible start of a tag and has to wait. "b" rules the tag out, and
// the held byte is joined to the new text in one callback call instead of getting a call of its
// own.
TEST(ThinkFilter, HeldBackAngleBracketGoesInFrontOfTheNextPiece) {
  Forwarded f;
  auto filter = filter_into(f);
  filter.push("a <");
  EXPECT_THAT(f.pieces, ElementsAre("a "));
  filter.push("b> c");
  EXPECT_THAT(f.pieces, ElementsAre("a ", "<b> c"));
  EXPECT_EQ(std::move(filter).finish(), "a <b> c");
}

// Without a closing tag everything from "<think>" on is dropped, including the half-finished
// "</thi". The forwarded piece keeps its outer blanks because it went out before the end was
// known; only the answer is trimmed.
TEST(ThinkFilter, ReplyEndingInsideAThinkBlockKeepsOnlyTheTextBefore) {
  Forwarded f;
  auto filter = filter_into(f);
  filter.push("  Visible <think>never");
  filter.push(" closed </thi");
  EXPECT_EQ(std::move(filter).finish(), "Visible");
  EXPECT_THAT(f.pieces, ElementsAre("  Visible "));
}

// "<thin" could still have become a tag, so it waits until finish. With no more input it is
// ordinary text, and must reach the callback as well as the answer, or the live view would lack
// the last five characters.
TEST(ThinkFilter, FinishForwardsAProperBeginningOfTheTag) {
  Forwarded f;
  auto filter = filter_into(f);
  filter.push("ends with <thin");
  EXPECT_THAT(f.pieces, ElementsAre("ends with "));
  EXPECT_EQ(std::move(filter).finish(), "ends with <thin");
  EXPECT_THAT(f.pieces, ElementsAre("ends with ", "<thin"));
}

// What the live stream must show of `reply`: closed blocks removed, an unclosed one cut off.
std::string visible(std::string_view reply) {
  // A plain model of the filter that sees the whole reply at once. For "x <think>r</think> y" it
  // takes "x ", skips to the end of the closing tag and then adds " y". A closing tag without an
  // opening one stays, as does a partial tag at the very end.
  std::string out;
  for (;;) {
    const auto i = reply.find("<think>");
    if (i == std::string_view::npos) return out + std::string(reply);
    out += reply.substr(0, i);
    const auto j = reply.find("</think>", i);
    if (j == std::string_view::npos) return out;
    // 8 is the length of "</think>", so the next search starts right behind the closing tag.
    reply.remove_prefix(j + 8);
  }
}

TEST(ThinkFilter, RandomCutsForwardExactlyTheVisibleText) {
  // These replies aim at near misses. "<thinking>" shares its first six characters with the tag,
  // and "<<think>>" has a bracket on either side that must stay: that reply shows "<> and
  // <thinking> is no tag? ".
  const std::vector<std::string> replies = {
      "plain text without tags",
      "<think>r</think>answer",
      "intro <think>a < b </think> mid <think>second</think> end",
      "x <think>unclosed reasoning with </thin",
      "<<think>>tricky</think>> and <thinking> is no tag? <think>",
      "ends in a tag start <thi",
      "über <think>ß…</think> 日本語 </think> stray close",
      "<think></think><think></think>",
  };
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    // The generator is seeded with the loop counter, so a failure can be repeated from the seed in
    // the trace.
    std::mt19937 rng(seed);
    for (const auto& reply : replies) {
      // Both ends are fixed cuts, so the slices together cover the whole reply. Up to six random
      // cuts are added, giving one to seven pushes. Cuts count bytes: they may fall inside a
      // multi-byte character, and equal cuts push an empty slice.
      std::vector<std::size_t> cuts = {0, reply.size()};
      const auto count = std::uniform_int_distribution<std::size_t>(0, 6)(rng);
      for (std::size_t i = 0; i < count; ++i) {
        cuts.push_back(std::uniform_int_distribution<std::size_t>(0, reply.size())(rng));
      }
      std::sort(cuts.begin(), cuts.end());
      Forwarded f;
      auto filter = filter_into(f);
      for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        filter.push(std::string_view(reply).substr(cuts[i], cuts[i + 1] - cuts[i]));
      }
      const auto answer = std::move(filter).finish();
      SCOPED_TRACE("seed " + std::to_string(seed) + ": " + reply);
      // The joined pieces must match untrimmed visible text, while the answer must match
      // strip_think_blocks, which trims. Comparing both with the same text would fail for a reply
      // such as "x <think>...", where the blank before the block is forwarded but not kept in the
      // answer.
      EXPECT_EQ(f.joined(), visible(reply));
      EXPECT_EQ(answer, strip_think_blocks(reply));
      for (const auto& piece : f.pieces) {
        EXPECT_FALSE(piece.empty());
        EXPECT_THAT(piece, ::testing::Not(HasSubstr("<think>")));
        EXPECT_THAT(piece, ::testing::Not(HasSubstr("reasoning")));
      }
    }
  }
}

// Trimming goes beyond ASCII, since the wide blank U+3000 is removed too. Blanks next to a removed
// block inside the text stay as they are.
TEST(StripThinkBlocks, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  <think>a</think> Answer  ", "Answer"}, {"One <think>x</think>two<think>y</think> three", "One two three"},
      {"Kept <think>unclosed", "Kept"},          {"no </think> opening", "no </think> opening"},
      {"\u3000wide space\u3000", "wide space"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_think_blocks(in), out) << in;
}

// A 100-byte text with `phrase` at `offset`.
std::string text_with(std::string_view phrase, std::size_t offset) {
  // The phrase must fit, so offset plus phrase length may not exceed 100; otherwise resize would
  // cut the phrase instead of padding behind it.
  std::string s(offset, 'a');
  s += phrase;
  s.resize(100, 'b');
  return s;
}

// With 100 bytes the mark lies at byte 70. A phrase starting exactly there stays, and one at 75 is
// cut.
TEST(TrimFiller, PhraseMustLieStrictlyPastSeventyPercent) {
  const auto at70 = text_with("Let me know", 70);
  EXPECT_EQ(trim_filler(at70), at70);

  // Cut at 75; the 75-byte rest is tested again (threshold 52) and keeps its earlier "Note:".
  auto at75 = text_with("Let me know", 75);
  // Byte 60 is before the first mark of 70, so this phrase does not count at first. After the cut
  // at 75 the text is shorter and 60 lies past its mark, so a second cut follows. Trimming the
  // blank at byte 59 leaves 59 bytes.
  at75.replace(60, 5, "Note:");
  at75[59] = ' ';
  at75[74] = ' ';
  EXPECT_EQ(trim_filler(at75), at75.substr(0, 59));
}

TEST(TrimFiller, CutsAtTheEarliestCountingPhrase) {
  // The text is 111 bytes long, which puts the mark near 77. "Note:" starts at 81 and "Feel free"
  // at 94, so both count and the result must end before the earlier one.
  std::string s(80, 'x');
  s += " Note: later. Feel free to ask.";
  EXPECT_EQ(trim_filler(s), std::string(80, 'x'));
  EXPECT_EQ(trim_filler("  just a summary\n"), "just a summary");
  // "I can " counts with its blank only.
  std::string cannot(90, 'y');
  cannot += " I cannot";
  EXPECT_EQ(trim_filler(cannot), cannot);
}

TEST(RequestBody, MembersInOrderAndNumbersInShortForm) {
  // Switching thinking off adds the chat_template_kwargs member; with thinking on it is left out
  // rather than sent as true. Quotes are escaped, but "é" goes out as plain UTF-8.
  EXPECT_EQ(request_body("Sys \"q\"", "Usr é", 512, false),
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":512,)"
            R"("messages":[{"content":"Sys \"q\"","role":"system"},{"content":"Usr é","role":"user"}],)"
            R"("repeat_penalty":1.1,"stream":true,"temperature":0.2})");
  // 4294967295 is the largest 32-bit unsigned value, so a detour through a signed or floating type
  // would show up here as a negative or rounded number.
  EXPECT_EQ(request_body("s", "u", 4294967295u, true),
            R"({"max_tokens":4294967295,"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],)"
            R"("repeat_penalty":1.1,"stream":true,"temperature":0.2})");
}

// ---- generate_inner against the stand-in engine ----

// Sets environment variables for one test and restores them after.
class EnvOverride {
 public:
  // A null `value` removes the variable. The old value is copied into a string before the change,
  // because the pointer from getenv may no longer be valid after setenv or unsetenv.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvOverride() {
    // Restoring runs backwards so that a name set twice ends with its first value: with A replaced
    // by B and then C, the saved values are A and B, and undoing B first leaves A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // An empty optional means that the variable did not exist, which is different from an empty
  // value and is undone with unsetenv.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class GenerateInner : public ::testing::Test {
 protected:
  struct Outcome {
    Result<std::string> answer;
    std::vector<std::string> pieces;
  };

  // Runs one request to its end on the fixture's runtime. The list and the mutex are shared with
  // the callback, which owns its share and so stays valid however long the request keeps it.
  Outcome generate(std::uint16_t port, bool thinking = true, Limits limits = {},
                   std::function<void(const std::string&)> also = {}) {
    auto pieces = std::make_shared<std::vector<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    TokenCallback callback = [pieces, mutex, also](const std::string& s) {
      {
        // The lock covers only the push. `also` runs after it is released, and after the piece is
        // stored, so a piece is recorded even when `also` throws.
        std::lock_guard<std::mutex> lk(*mutex);
        pieces->push_back(s);
      }
      if (also) also(s);
    };
    auto answer = rt.block_on(
        generate_inner(port, "k3y", "System text", "User text", 256, thinking, std::move(callback), limits));
    // The callback runs on another thread, so the copy is taken under the same mutex.
    std::lock_guard<std::mutex> lk(*mutex);
    return {std::move(answer), *pieces};
  }
  // The type of the first argument picks the overload: a uint16_t is a port, a bool is the
  // thinking switch. A plain int literal converts equally well to both and would not compile.
  Outcome generate(bool thinking = true, Limits limits = {}, std::function<void(const std::string&)> also = {}) {
    return generate(engine.port(), thinking, limits, std::move(also));
  }

  static std::string error_of(const Outcome& o) {
    // This check does not end the test, so the next line must return early: calling error() on a
    // result that holds an answer is not valid. The returned text then shows the unexpected answer
    // in the caller's comparison.
    EXPECT_FALSE(o.answer);
    if (o.answer) return "answered: " + *o.answer;
    EXPECT_EQ(o.answer.error().kind(), AppError::Kind::General);
    return o.answer.error().display();
  }

  runtime::Runtime rt{2, 1};
  StandInEngine engine;
};

TEST_F(GenerateInner, SendsTheRequestByteForByte) {
  for (const bool thinking : {false, true}) {
    SCOPED_TRACE(thinking ? "thinking" : "no thinking");
    // A new engine for each pass keeps the request list at one entry and gives the expected Host
    // line its own port.
    StandInEngine fresh;
    fresh.script(StandInEngine::stream(StandInEngine::events({"ok"})));
    const auto o = generate(fresh.port(), thinking);
    ASSERT_TRUE(o.answer) << o.answer.error().display();
    const auto requests = fresh.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string body = request_body("System text", "User text", 256, thinking);
    EXPECT_EQ(requests[0].body, body);
    // The prefix must be there exactly when thinking is off, so this one line checks both passes.
    // It also guards against request_body being wrong in the same way on both sides of the
    // comparison above.
    EXPECT_EQ(body.starts_with(R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":256,)"), !thinking);
    EXPECT_EQ(requests[0].head,
              "POST /v1/chat/completions HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(fresh.port()) +
                  "\r\n"
                  "User-Agent: Parlowen/0.3\r\n"
                  "Accept: */*\r\n"
                  "Authorization: Bearer k3y\r\n"
                  "Content-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "\r\n");
  }
}

TEST_F(GenerateInner, PiecesArriveInOrderAndACharacterSplitOverChunksArrivesWhole) {
  const std::string body = StandInEngine::events({"Hello", " wörld", " <thi", "nk>hidden</think>", " end"});
  const auto split = body.find("ö") + 1;  // between the two bytes of "ö"
  auto reply = StandInEngine::stream(body, {split});
  // The first chunk holds the whole "Hello" event and the start of the next one. The gate opens
  // only when "Hello" reaches the callback, so a client that collected the full body before
  // handling it would get stuck here.
  reply.gate = std::make_shared<test::Gate>();
  engine.script(reply);
  // The rest is sent once the first chunk's piece has arrived: two separate chunks.
  const auto o = generate(true, {}, [gate = reply.gate](const std::string&) { gate->open(); });
  ASSERT_TRUE(o.answer) << o.answer.error().display();
  EXPECT_THAT(o.pieces, ElementsAre("Hello", " wörld", " ", " end"));
  EXPECT_EQ(*o.answer, "Hello wörld  end");
}

TEST_F(GenerateInner, AnswerIsStrippedAndTrimmed) {
  // Without the block and the line feeds the text has 121 bytes, which puts the mark near 84. "Let
  // me know" starts at byte 92 and is cut, although it came in a separate piece from the rest of
  // its sentence.
  engine.script(StandInEngine::stream(StandInEngine::events(
      {"<think>plan</think>\n\n",
       "The team agreed to ship the release on Friday after the review and to meet again on Monday.", " Let me know",
       " if you need more."})));
  const auto o = generate();
  ASSERT_TRUE(o.answer) << o.answer.error().display();
  EXPECT_EQ(*o.answer, "The team agreed to ship the release on Friday after the review and to meet again on Monday.");
}

TEST_F(GenerateInner, SkipsLinesThatCarryNoText) {
  // A line counts only if it starts with "data: " including the blank, holds a JSON object and has
  // a non-empty string at choices[0].delta.content. Other lines are passed over without an error.
  // Extra blanks and a carriage return around the JSON are accepted, as the last event shows.
  const std::string body =
      "event: message\n"
      ": a comment\n"
      "data:\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"no blank\"}}]}\n"
      "data: not json\n"
      "data: [1,2]\n"
      "data: {\"choices\":[]}\n"
      "data: {\"choices\":[{\"delta\":{}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n"
      "data: {\"choices\":[{\"message\":{\"content\":\"wrong place\"}}]}\n"
      "data:   {\"choices\":[{\"delta\":{\"content\":\"kept\"}}]}   \r\n" +
      std::string(StandInEngine::kDone);
  engine.script(StandInEngine::stream(body));
  const auto o = generate();
  ASSERT_TRUE(o.answer) << o.answer.error().display();
  EXPECT_EQ(*o.answer, "kept");
  EXPECT_THAT(o.pieces, ElementsAre("kept"));
}

TEST_F(GenerateInner, LinesBehindDoneWaitForTheNextChunk) {
  // Behind "[DONE]" in one chunk: handled when the next chunk comes ...
  const std::string first = StandInEngine::piece("A") + std::string(StandInEngine::kDone) + StandInEngine::piece("B");
  // The split puts A, [DONE] and B into one chunk and C into the next. Seeing A opens the gate for
  // C, and its arrival makes the client go on with B first, hence "ABC".
  auto reply = StandInEngine::stream(first + StandInEngine::piece("C"), {first.size()});
  reply.gate = std::make_shared<test::Gate>();
  engine.script(reply);
  auto o = generate(true, {}, [gate = reply.gate](const std::string&) { gate->open(); });
  ASSERT_TRUE(o.answer) << o.answer.error().display();
  EXPECT_EQ(*o.answer, "ABC");

  // ... and never when none comes; bytes after the last line feed are never handled.
  engine.script(StandInEngine::stream(first + "data: {\"choices\":[{\"delta\":{\"content\":\"D\"}}]}"));
  // Now everything comes in a single chunk, so nothing triggers the handling of B, and D lacks the
  // line feed that would complete its line.
  o = generate();
  ASSERT_TRUE(o.answer) << o.answer.error().display();
  EXPECT_EQ(*o.answer, "A");
  EXPECT_THAT(o.pieces, ElementsAre("A"));
}

TEST_F(GenerateInner, InvalidBytesCostOneReplacementCharacter) {
  // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
  // and "b" is one. The byte 0xFF cannot occur in UTF-8, so it is replaced while its neighbours
  // stay.
  engine.script(
      StandInEngine::stream("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff"
                            "b\"}}]}\n\n" +
                            std::string(StandInEngine::kDone)));
  const auto o = generate();
  ASSERT_TRUE(o.answer) << o.answer.error().display();
  EXPECT_EQ(*o.answer, "a\uFFFDb");
}

// The exception is caught on the way, so the second piece still arrives and the answer is
// complete.
TEST_F(GenerateInner, AFailingCallbackNeverEndsTheRequest) {
  engine.script(StandInEngine::stream(StandInEngine::events({"one", " two"})));
  const auto o = generate(true, {}, [](const std::string& s) {
    if (s == "one") throw std::runtime_error("emit failed");
  });
  ASSERT_TRUE(o.answer) << o.answer.error().display();
  EXPECT_EQ(*o.answer, "one two");
  EXPECT_THAT(o.pieces, ElementsAre("one", " two"));
}

TEST_F(GenerateInner, ErrorStatusesGiveTheirTexts) {
  struct Case {
    unsigned status;
    std::string body;
    std::string message;
  };
  const std::vector<Case> cases = {
      {500, "model crashed", "llama-server returned error 500 Internal Server Error: model crashed"},
      {401, "", "llama-server returned error 401 Unauthorized: "},
      // Never followed: a redirect would resend the transcript elsewhere.
      {307, "moved", "llama-server returned error 307 Temporary Redirect: moved"},
  };
  // A working reply waits at the redirect target, so a client that followed the 307 would return
  // "leaked" instead of an error, and the hit count at the end would not be zero.
  engine.server().route("/elsewhere", StandInEngine::stream(StandInEngine::events({"leaked"})));
  for (const auto& c : cases) {
    engine.script(test::HttpsServer::Reply::with(c.status, c.body, {{"Location", "/elsewhere"}}));
    const auto o = generate();
    EXPECT_EQ(error_of(o), c.message);
    // The body of an error reply belongs in the message only and must not reach the callback as
    // summary text.
    EXPECT_THAT(o.pieces, IsEmpty());
  }
  EXPECT_EQ(engine.server().hits("/elsewhere"), 0u);
}

TEST_F(GenerateInner, RefusedConnectionFailsToSend) {
  std::uint16_t port = 0;
  {
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor is closed at the end of the block,
    // so nothing listens there when the request is made.
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = closed.local_endpoint().port();
  }
  const auto o = generate(port);
  EXPECT_THAT(error_of(o),
              ::testing::StartsWith("Failed to send request to llama-server: Failed to connect to 127.0.0.1 port " +
                                    std::to_string(port)));
}

TEST_F(GenerateInner, StreamFailuresKeepWhatWasDelivered) {
  // The second argument leaves out the closing [DONE], so a case can add its own ending.
  const std::string two = StandInEngine::events({"first", " second"}, false);
  const std::string peg_error =
      R"(data: {"error":{"code":500,"message":"The model produced output that does not match the expected peg-native format","type":"server_error"}})"
      "\n\n";
  struct Case {
    const char* name;
    test::HttpsServer::Reply reply;
    std::string message;
  };
  auto cut = StandInEngine::stream(two + StandInEngine::events({" third"}));
  // The cut falls 10 bytes into the third event. The first two lines are complete and get
  // delivered, while the third is never finished.
  cut.cut_after = two.size() + 10;
  // An error event decides the outcome even if [DONE] follows it. Its message is used when there
  // is one, otherwise the whole error object is printed as JSON.
  const std::vector<Case> cases = {
      {"error in the stream", StandInEngine::stream(two + peg_error),
       "Stream error from llama-server: The model produced output that does not match the expected peg-native "
       "format"},
      {"error in the stream before [DONE]", StandInEngine::stream(two + peg_error + std::string(StandInEngine::kDone)),
       "Stream error from llama-server: The model produced output that does not match the expected peg-native "
       "format"},
      {"error without a message", StandInEngine::stream(two + "data: {\"error\":{\"code\":503}}\n\n"),
       "Stream error from llama-server: {\"code\":503}"},
      {"clean close without [DONE]", StandInEngine::stream(two),
       "Stream error from llama-server: the reply ended before [DONE]"},
      {"cut connection", cut, "Stream error from llama-server: transfer closed with outstanding read data remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.script(c.reply);
    const auto o = generate();
    EXPECT_EQ(error_of(o), c.message);
    // A late failure does not take back what the callback has received, so a caller may hold
    // partial text together with an error.
    EXPECT_THAT(o.pieces, ElementsAre("first", " second"));
  }
}

TEST_F(GenerateInner, InactivityEndsTheRequestBeforeAndAfterTheHead) {
  const Limits quick{std::chrono::seconds(1)};
  test::HttpsServer::Reply mute;
  // No response head is sent at all, so the timeout counts as a failure to send. The second half
  // stalls after two events, when the head has arrived, and the same limit is then reported as a
  // stream error.
  mute.mute = true;
  engine.script(mute);
  auto o = generate(true, quick);
  EXPECT_EQ(error_of(o), "Failed to send request to llama-server: no answer for 1 s");

  const std::string two = StandInEngine::events({"first", " second"}, false);
  auto stall = StandInEngine::stream(two + StandInEngine::events({" third"}));
  stall.hang_after = two.size();
  engine.script(stall);
  o = generate(true, quick);
  EXPECT_EQ(error_of(o), "Stream error from llama-server: no data for 1 s");
  EXPECT_THAT(o.pieces, ElementsAre("first", " second"));
  // Pins the default limit, which the short limit used above would otherwise leave untested.
  EXPECT_EQ(kInactivityLimit, std::chrono::seconds(600));
}

TEST_F(GenerateInner, IgnoresAProxyFromTheEnvironment) {
  engine.script(StandInEngine::stream(StandInEngine::events({"direct"})));
  EnvOverride env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env.set(name, "http://127.0.0.1:9");
  // An exception list that names the local host would let a client that obeys the proxy variables
  // pass by accident, so both spellings are removed.
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.set(name, nullptr);
  const auto o = generate();
  ASSERT_TRUE(o.answer) << o.answer.error().display();
  EXPECT_EQ(*o.answer, "direct");
}

TEST_F(GenerateInner, RunsOnAThreadOfItsOwn) {
  runtime::Runtime one{1, 1};
  auto worker = one.block_on([]() -> runtime::Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  // The capture lives in the lambda object and not in the coroutine. This is valid because the
  // temporary lives to the end of the full statement, and block_on returns only when the task is
  // done.
  auto blocking = one.block_on([&one]() -> runtime::Task<std::thread::id> {
    auto job = one.spawn_blocking([] { return std::this_thread::get_id(); });
    co_return co_await std::move(job);
  }());
  engine.script(StandInEngine::stream(StandInEngine::events({"x"})));
  // Written by the callback and read after block_on has returned. Its value must differ from both
  // ids above, so a slow request occupies neither the worker nor the blocking thread.
  std::optional<std::thread::id> seen;
  const auto answer = one.block_on(generate_inner(engine.port(), "k", "s", "u", 8, true,
                                                  [&](const std::string&) { seen = std::this_thread::get_id(); }));
  ASSERT_TRUE(answer) << answer.error().display();
  ASSERT_TRUE(seen);
  EXPECT_NE(*seen, worker);
  EXPECT_NE(*seen, blocking);
}

TEST_F(GenerateInner, LogsRequestRawReplyAndCompletion) {
  const std::string target = "parlowen_lib::summarization::engine";
  // 299 bytes and then "é" across the 300th: the raw excerpt stops before it.
  const std::string raw_head = "<think>" + std::string(290, 'r') + "\"\n" + "é</think> Done";
  engine.script(StandInEngine::stream(StandInEngine::events({raw_head})));
  {
    test::LogCapture logs;
    const auto o = generate(false);
    ASSERT_TRUE(o.answer) << o.answer.error().display();
    EXPECT_THAT(
        logs.lines(),
        ElementsAre("INFO " + target + ": Sending chat completion request to llama-server on port " +
                        std::to_string(engine.port()) + " (max_tokens=256, thinking=false)",
                    "DEBUG " + target + ": Raw LLM output before think-stripping (" + std::to_string(raw_head.size()) +
                        " chars): \"<think>" + std::string(290, 'r') + "\\\"\\n\"",
                    "INFO " + target + ": Generation complete: 4 chars"));
  }
  // A reply without a think block logs no raw line, only the request and the completion. The first
  // capture has ended with its block, so its lines do not mix with these.
  engine.script(StandInEngine::stream(StandInEngine::events({"no tags"})));
  test::LogCapture logs;
  ASSERT_TRUE(generate().answer);
  EXPECT_THAT(logs.lines(),
              ElementsAre("INFO " + target + ": Sending chat completion request to llama-server on port " +
                              std::to_string(engine.port()) + " (max_tokens=256, thinking=true)",
                          "INFO " + target + ": Generation complete: 7 chars"));
}

}  // namespace
}  // namespace parlowen::summarization::engine
