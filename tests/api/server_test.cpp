// The API server over loopback: start and stop, ports, tokens, the token check and the rate
// limit, the server's own refusals, cross-origin preflights and the API commands.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "api/auth.h"
#include "api/server.h"
#include "db/api_tokens.h"
#include "db/connection.h"
#include "db/settings.h"
#include "http/listener.h"
#include "process.h"
#include "state.h"
#include "support/api_fixture.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;
using commands::api::ApiStatus;
using commands::api::to_json;

// Drives the API server from outside over real loopback sockets and compares what a client
// receives with the captured log and the rows in the settings and token tables. Launch tests begin
// with a bare app and call the start commands themselves; ApiTest tests find a server already
// running, with its port and token at hand; Limits installs short time limits before that start. A
// listener closes some time after the stop call returns, so tests that need a dead port poll for a
// refused connection. Log lines and JSON bodies are mostly compared as exact text.
constexpr const char* kStopped = "INFO parlowen_lib::api::server: API server stopped";
constexpr const char* kHeaderMessage =
    R"({"error":"Missing or invalid Authorization header. Expected: Bearer <token>"})";
constexpr const char* kInvalid = R"({"error":"Invalid or revoked API token"})";
constexpr const char* kLimited = R"({"error":"Rate limit exceeded. Maximum 60 requests per minute."})";

std::string listening(std::uint16_t port) {
  return "INFO parlowen_lib::api::server: API server listening on http://127.0.0.1:" + std::to_string(port);
}

// The outer dereference strips the layer that carries a database error, so this is for reads
// expected to succeed; what is left is the optional value of the key.
std::optional<std::string> setting(FakeApp& app, const char* key) { return *db::settings::get(app.db(), key); }

// Counts only ECONNREFUSED as a refusal, the answer of a port nobody listens on. A successful
// connect and any other error both give false. Probing a live server opens a real connection to
// it, which is closed again at once.
bool connect_refused(const char* address, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  // errno is read in the same expression, before the close below can overwrite it.
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// Waits (bounded) until the log holds `line`.
bool wait_for_line(const LogCapture& log, const std::string& line) {
  // 1000 rounds of 10 ms bound the wait at about ten seconds, so a line that never comes gives
  // false and not a hang.
  for (int i = 0; i < 1000; ++i) {
    if (log.count(line) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The state of the next server start, for the tests that reach the API's own connection.
struct ObservedState {
  ObservedState() {
    // The callback captures this object, so the destructor has to clear it before the object goes
    // away. Only a start made after construction fills `state`. The stored copy still shares the
    // API's connection and its lock with the running server, which the poisoning test depends on.
    api::server::set_state_observer([this](const api::auth::ApiState& s) { state = s; });
  }
  ~ObservedState() { api::server::set_state_observer(nullptr); }
  std::optional<api::auth::ApiState> state;
};

// The clock of `app`'s rate table stands still from now on, so a slow run never sees the
// window move.
void freeze_rate_clock(AppHandle& app) {
  // The instant is taken once, when the lambda is built, and each later call returns it. The clock
  // sits in the app's own rate table and not in the server, so it stays frozen across a stop and a
  // new start.
  app.state().api_rate_limits->set_clock([now = std::chrono::steady_clock::now()] { return now; });
}

// ---- Launch ----

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  // The server goes before the app it was started with. The result of the stop is dropped because
  // a test may have no server left, or may have renamed a table the command reads.
  void TearDown() override {
    (void)commands::api::stop_api_server(*app);
    FakeApp::release(app);
  }
  // A failing ASSERT inside this helper returns from the helper alone: the test is marked as
  // failed but carries on with its next line.
  void set(const char* key, const std::string& value) { ASSERT_TRUE(db::settings::set(app->db(), key, value)); }
  void remove(const char* key) {
    ASSERT_TRUE(app->db().execute("DELETE FROM settings WHERE key = ?1", std::string(key)));
  }
  // Dereferences the status without a check, so it suits only tests whose token table can be read.
  bool running() { return commands::api::get_api_status(*app)->enabled; }

  // Declared before `app`, so the capture is in place when SetUp creates the app and outlives the
  // pointer.
  LogCapture log;
  std::shared_ptr<FakeApp> app;
};

TEST_F(Launch, EnabledStartsOnTheStoredPortAndLogsIt) {
  set("api_enabled", "true");
  set("api_port", "0");
  // The launch start finishes in the background, so the test has to poll the log for the result.
  // The stored port 0 asks the system for any free port.
  commands::api::start_api_at_launch(app);
  const std::string prefix = "INFO parlowen_lib: API server auto-started on port ";
  std::string line;
  for (int i = 0; i < 1000 && line.empty(); ++i) {
    for (const auto& l : log.lines())
      if (l.starts_with(prefix)) line = l;
    if (line.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(line.empty());
  // After a start the setting holds the port that was bound, not the 0 that was asked for. If the
  // system hands out 40123, the log line, the setting and the status must all say 40123.
  EXPECT_EQ(line, prefix + *setting(*app, "api_port"));
  auto status = commands::api::get_api_status(*app);
  ASSERT_TRUE(status->enabled);
  EXPECT_NE(status->port, 0);
  EXPECT_EQ(std::to_string(*status->port), *setting(*app, "api_port"));
  EXPECT_EQ(request(*status->port, "GET", "/api/info").status, 200);
}

TEST_F(Launch, OnlyTheExactTextTrueStartsIt) {
  // "missing" is a marker for this loop and not a stored value: it deletes the row. "True" and "1"
  // show that neither letter case nor another spelling of yes is accepted.
  for (const char* value : {"missing", "True", "false", "1"}) {
    if (std::string(value) == "missing")
      remove("api_enabled");
    else
      set("api_enabled", value);
    commands::api::start_api_at_launch(app);
    EXPECT_FALSE(running()) << value;
  }
  // One check after the loop covers all four values: declining to start leaves no trace in the
  // log.
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST_F(Launch, AFailedStartIsLogged) {
  // A start tries the given port and the ten after it, so eleven held ports in a row leave it
  // nothing. With 40000 as the first, the message must name 40000-40010.
  auto held = HeldPorts::block(11);
  set("api_enabled", "true");
  set("api_port", std::to_string(held.first()));
  commands::api::start_api_at_launch(app);
  const auto range = std::to_string(held.first()) + "-" + std::to_string(held.first() + 10);
  ASSERT_TRUE(wait_for_line(log, "ERROR parlowen_lib: Failed to auto-start API server: Failed to bind to ports " +
                                     range + ": Address already in use"));
  EXPECT_FALSE(running());
}

// ---- Ports ----

TEST_F(Launch, AHeldPortMovesTheServerToTheNextOne) {
  // One port is held and the one after it is left free, so the second attempt has to succeed.
  auto held = HeldPorts::block(1, 1);
  auto started = app->runtime().block_on(commands::api::start_api_server(app, held.first()));
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t next = held.first() + 1;
  EXPECT_EQ(started->port, next);
  EXPECT_EQ(commands::api::get_api_status(*app)->port, next);
  EXPECT_EQ(log.count(listening(next)), 1u);
  // The port that was reached is saved, not the one asked for, so a later start from the setting
  // begins where the server last was.
  EXPECT_EQ(setting(*app, "api_port"), std::to_string(next));
  EXPECT_EQ(setting(*app, "api_enabled"), "true");
}

TEST_F(Launch, NoFreePortInTheRangeFailsAndChangesNothing) {
  struct Case {
    std::function<HeldPorts()> hold;
    std::uint16_t last_offset;
  };
  // The two ranges fail for different lengths. The first is the full eleven ports; the second
  // starts at 65530, where ten more would give 65540, past the largest port number, so the range
  // has to end at 65535 after six.
  auto eleven = HeldPorts::block(11);
  auto top = HeldPorts::range(65530, 65535);
  for (auto [first, last] : {std::pair<unsigned, unsigned>{eleven.first(), eleven.first() + 10u}, {65530u, 65535u}}) {
    auto failed = app->runtime().block_on(commands::api::start_api_server(app, static_cast<std::uint16_t>(first)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to bind to ports " + std::to_string(first) + "-" + std::to_string(last) +
                                  ": Address already in use");
    EXPECT_FALSE(commands::api::get_api_status(*app)->enabled);
    // Nothing in this test writes these settings, so "false" and "9876" are the values a new
    // database starts with. Finding them after both failures shows that a failed bind saves
    // nothing.
    EXPECT_EQ(setting(*app, "api_enabled"), "false");
    EXPECT_EQ(setting(*app, "api_port"), "9876");
  }
}

TEST_F(Launch, OnlyTheLoopbackAddressIsServed) {
  auto started = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(started);
  EXPECT_TRUE(connect_refused("127.0.0.2", *started->port));
  EXPECT_FALSE(connect_refused("127.0.0.1", *started->port));
}

TEST_F(Launch, ARestartKeepsItsPortWhileOldConnectionsSitInTimeWait) {
  // Holds nothing and only picks a port that is free, because the test needs a fixed number it can
  // ask for twice.
  auto spare = HeldPorts::block(0, 1);
  auto first = app->runtime().block_on(commands::api::start_api_server(app, spare.first()));
  ASSERT_TRUE(first);
  const auto port = *first->port;
  ASSERT_EQ(port, spare.first());
  // Connections that the server closes leave TIME_WAIT on the server's side.
  for (int i = 0; i < 3; ++i) {
    Raw raw(port);
    // "Connection: close" makes the server the side that closes first, and TCP keeps the waiting
    // state on that side.
    raw.send("GET /api/info HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n");
    ASSERT_TRUE(raw.read_to_close());
  }
  (void)commands::api::stop_api_server(*app);
  // The old listener must be gone first. If it still held the port, the second start would move on
  // to the next one and the port comparison below would fail for the wrong reason.
  for (int i = 0; i < 500 && !connect_refused("127.0.0.1", port); ++i) std::this_thread::sleep_for(10ms);
  auto again = app->runtime().block_on(commands::api::start_api_server(app, port));
  // Linux refuses to bind a port with connections in TIME_WAIT unless the socket asks for address
  // reuse, so getting the same port back shows that the listener asks for it.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port, port);
}

// ---- Token at start ----

TEST_F(Launch, AFreshDatabaseGetsOneTokenForParlowen) {
  auto started = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(started);
  // Five characters of prefix and 64 lowercase hex digits, 69 in all, the length the regenerate
  // test counts.
  EXPECT_TRUE(std::regex_match(*started->token, std::regex("prlw_[0-9a-f]{64}"))) << *started->token;
  auto all = *db::api_tokens::get_all(app->db());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].token, *started->token);
  EXPECT_EQ(all[0].client_name, "Parlowen");
  EXPECT_EQ(all[0].client_description, std::nullopt);
}

TEST_F(Launch, TheStartUsesTheFirstActiveTokenOrMakesOne) {
  ASSERT_TRUE(db::api_tokens::create(app->db(), "prlw_revoked", "x", std::nullopt));
  ASSERT_TRUE(app->db().execute("UPDATE api_tokens SET is_active = 0"));
  // The one row present is revoked, so it does not count and a new token is made beside it; the
  // old row stays, which gives two.
  auto made = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(made);
  EXPECT_NE(made->token, "prlw_revoked");
  EXPECT_EQ(db::api_tokens::get_all(app->db())->size(), 2u);

  // Now two tokens are active. The next start has to keep the earlier one, so a client set up with
  // it goes on working after another is added.
  ASSERT_TRUE(db::api_tokens::create(app->db(), "prlw_later", "y", std::nullopt));
  auto again = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, made->token);
}

TEST_F(Launch, AFailingTokenStepStopsTheNewServerAndKeepsTheSettings) {
  // Makes the token lookup fail after the port is bound, which is late enough for a listener to be
  // running that then has to be stopped.
  ASSERT_TRUE(app->db().execute_batch("ALTER TABLE api_tokens RENAME TO api_tokens_gone;"));
  auto failed = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Database error: no such table: api_tokens");
  EXPECT_EQ(log.count(kStopped), 1u);
  // The enabled flag and the port are saved before the token step, and its failure does not roll
  // them back. The port read further down depends on this.
  EXPECT_EQ(setting(*app, "api_enabled"), "true");
  EXPECT_FALSE(commands::api::get_api_status(*app).has_value());  // the status reads the missing table too
  // The first dereference opens the lock guard and the second the slot behind it. The slot must be
  // empty, so the failed start has left no handle for a later stop to find.
  EXPECT_EQ(**app->state().api_server.lock(), nullptr);
  // The listener closes on its own executor after the answer: a connection made meanwhile
  // waits in its backlog and is reset with it.
  const auto port = static_cast<std::uint16_t>(std::stoi(*setting(*app, "api_port")));
  for (int i = 0; i < 500 && !connect_refused("127.0.0.1", port); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(connect_refused("127.0.0.1", port));
}

// ---- Stop ----

TEST_F(ApiTest, StopLogsOnceAndRefusesNewConnections) {
  EXPECT_EQ(get("/api/info").status, 200);
  // The second stop finds no server. It gives the same answer as the first and adds no log line,
  // so callers may stop without asking whether anything runs.
  auto first = commands::api::stop_api_server(*app);
  auto second = commands::api::stop_api_server(*app);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(to_json(*first).dump(), R"({"enabled":false,"port":null,"token":null})");
  EXPECT_EQ(to_json(*second).dump(), to_json(*first).dump());
  EXPECT_EQ(log.count(kStopped), 1u);
  EXPECT_EQ(setting(*app, "api_enabled"), "false");
  bool refused = false;
  // The assignment in the condition keeps the result of the last probe for the check after the
  // loop. 500 rounds of 10 ms allow about five seconds.
  for (int i = 0; i < 500 && !(refused = connect_refused("127.0.0.1", port)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused);
}

TEST_F(ApiTest, StopClosesIdleConnectionsAndOnesWhoseHeadIsArriving) {
  // This connection has had its answer and is waiting for a next request, while the second one
  // below is stopped in the middle of a head.
  Raw idle(port);
  idle.send("GET /api/info HTTP/1.1\r\n" + host_line(port) + "\r\n");
  auto first = idle.read_response();
  ASSERT_TRUE(first);
  EXPECT_EQ(status_of(*first), 200);
  Raw partial(port);
  partial.send("GET /api/info HTTP/1.1\r\n" + host_line(port) + "\r\n");
  ASSERT_TRUE(partial.read_response());
  // There is no blank line, so the server holds an unfinished head when the stop arrives. The
  // earlier answer on the same connection proves that it had been accepted by then.
  partial.send("GET /api/info HTTP/1.1\r\nHost:");
  stop();
  // An empty text means the connection closed with nothing more sent; a connection that stayed
  // open would give no value. So neither client gets an error answer to its half request.
  EXPECT_EQ(idle.read_to_close(), "");
  EXPECT_EQ(partial.read_to_close(), "");
}

TEST(ApiServerHandle, DroppingAHandleStopsItsServer) {
  LogCapture log;
  auto app = FakeApp::create();
  ASSERT_TRUE(app);
  std::uint16_t port = 0;
  {
    // The handle is held by this scope and not by the app's state, so leaving the scope is the
    // only thing that can stop the server.
    auto server = api::server::ApiServer::start(app, 0);
    ASSERT_TRUE(server) << server.error();
    port = server->port();
    EXPECT_EQ(request(port, "GET", "/api/info").status, 200);
    // Both handles die at the end of the scope, and the moved-from one must not stop anything. The
    // log count of 0 here and 1 afterwards shows that the move stops nothing and the server is
    // stopped once.
    auto moved = std::move(*server);
    EXPECT_EQ(log.count(kStopped), 0u);
  }
  EXPECT_EQ(log.count(kStopped), 1u);
  bool refused = false;
  for (int i = 0; i < 500 && !(refused = connect_refused("127.0.0.1", port)); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused);
  FakeApp::release(app);
}

// ---- Token check ----

TEST_F(ApiTest, TokenCheckOverTheWire) {
  ASSERT_TRUE(db::api_tokens::create(app->db(), "prlw_revoked_one", "x", std::nullopt));
  ASSERT_TRUE(app->db().execute("UPDATE api_tokens SET is_active = 0 WHERE token = 'prlw_revoked_one'"));
  struct Case {
    std::optional<std::string> authorization;
    long status;
    std::string body;
  };
  // The message tells the two kinds of refusal apart. A header that is not "Bearer", one space and
  // readable text gets the header message; a well-formed one whose text matches no active token
  // gets the invalid-token message. Whatever follows the first space is the token, unchanged: two
  // spaces make a token that begins with a space, and a trailing space or tab belongs to it too.
  const Case cases[] = {
      {std::nullopt, 401, kHeaderMessage},
      {"bearer " + token, 401, kHeaderMessage},
      {"Bearer", 401, kHeaderMessage},
      {"Bearer" + token, 401, kHeaderMessage},
      {"Bearer " + token + "\x80", 401, kHeaderMessage},
      {"Bearer  " + token, 401, kInvalid},
      {"Bearer " + token + " ", 401, kInvalid},
      {"Bearer " + token + "\t", 401, kInvalid},
      {"Bearer t", 401, kInvalid},
      {"Bearer prlw_revoked_one", 401, kInvalid},
      {"Bearer " + token.substr(0, token.size() - 1), 401, kInvalid},
      {"Bearer " + token + "0", 401, kInvalid},
      {"Bearer " + token, 200, R"({"is_recording":false,"is_paused":false,"duration_seconds":0.0,"session_id":null})"},
  };
  for (const auto& c : cases) {
    // Names the case in any failure, since the checks below are the same lines for each of them.
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    std::vector<http::Header> headers;
    if (c.authorization) headers.push_back({"Authorization", *c.authorization});
    auto a = get("/api/recording/status", headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("content-type"), "application/json");
  }
  // Nothing is logged for a refusal, and no line shows a token.
  for (const auto& line : log.lines()) {
    EXPECT_TRUE(line.find("prlw_") == std::string::npos && line.find("request") == std::string::npos) << line;
  }
}

// The token check itself, on the API's own connection: only the exact text of an active
// token passes, and only a token that passes has its use stamped.
TEST_F(ApiTest, TokenCheckItselfMatchesExactlyAndStampsOnlyWhatPasses) {
  // The observer sees only a start that comes after it is set, so the fixture's server is stopped
  // and started again with the observer in place.
  stop();
  ObservedState observed;
  ASSERT_TRUE(start());
  ASSERT_TRUE(observed.state);
  ASSERT_TRUE(db::api_tokens::create(app->db(), "prlw_revoked", "Client", std::nullopt));
  ASSERT_TRUE(app->db().execute("UPDATE api_tokens SET is_active = 0 WHERE token = 'prlw_revoked'"));
  // Clears stamps from earlier use, so the counts below begin at zero.
  ASSERT_TRUE(app->db().execute("UPDATE api_tokens SET last_used_at = NULL"));
  // The check returns a ready refusal when the token fails and nothing when it passes, which is
  // why success below is an EXPECT_FALSE.
  auto check = [&](const std::string& text) {
    return app->runtime().block_on(api::auth::auth_middleware(*observed.state, "Bearer " + text));
  };
  auto stamped = [&] {
    return *app->db().query("SELECT COUNT(*) FROM api_tokens WHERE last_used_at IS NOT NULL")->one([](db::Row& r) {
      return r.int64(0);
    });
  };
  // Differs from the token in letter case alone, which would get past a comparison that ignores
  // case.
  std::string capitals = token;
  for (auto& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong :
       {std::string("prlw_revoked"), std::string(), capitals, token.substr(0, token.size() - 1), token + " "}) {
    SCOPED_TRACE(wrong);
    auto refused = check(wrong);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
    EXPECT_EQ(refused->body, kInvalid);
  }
  // None of the five refusals left a stamp, not even the revoked text, whose row exists and could
  // have been written to.
  EXPECT_EQ(stamped(), 0);
  EXPECT_FALSE(check(token));
  EXPECT_EQ(stamped(), 1);
  auto used = db::api_tokens::find_active(app->db(), token);
  ASSERT_TRUE(used && *used);
  ASSERT_TRUE((*used)->last_used_at.has_value());
  EXPECT_TRUE(std::regex_match(*(*used)->last_used_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
}

TEST_F(ApiTest, AStampThatCannotBeWrittenStillAdmitsTheToken) {
  // The application's connection holds the write lock: the stamp does not wait for it.
  ASSERT_TRUE(app->db().execute_batch("BEGIN IMMEDIATE"));
  const auto asked = std::chrono::steady_clock::now();
  auto a = get("/api/recording/status", auth());
  const auto waited = std::chrono::steady_clock::now() - asked;
  // The lock is given back before the checks, because the last request of the test stamps its
  // token again and needs it free.
  ASSERT_TRUE(app->db().execute_batch("COMMIT"));
  EXPECT_EQ(a.status, 200) << a.body;
  // A stamp that waited would have taken the whole 5 s.
  EXPECT_LT(waited, std::chrono::milliseconds(db::connection::kBusyTimeoutMs));
  // The failed stamp costs the client nothing and is reported at DEBUG level, in a line that names
  // the database error and leaves out the token.
  EXPECT_EQ(log.count("DEBUG parlowen_lib::api::auth: Failed to record the use of an API token: Database error: "
                      "database is locked"),
            1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(get("/api/recording/status", auth()).status, 200);
}

TEST_F(ApiTest, TokensThatCannotBeReadAreAnUnavailableDatabase) {
  // A rename keeps the rows, so renaming the table back restores the same token for the second
  // half of the test.
  ASSERT_TRUE(app->db().execute_batch("ALTER TABLE api_tokens RENAME TO api_tokens_away"));
  auto a = get("/api/recording/status", auth());
  // 503 and not 401: with the table unreadable nothing is known about the token, so the client
  // must not be told that it is invalid.
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"error":"Database error: no such table: api_tokens"})");
  EXPECT_EQ(a.header("content-type"), "application/json");
  ASSERT_TRUE(app->db().execute_batch("ALTER TABLE api_tokens_away RENAME TO api_tokens"));
  EXPECT_EQ(get("/api/recording/status", auth()).status, 200);
  EXPECT_EQ(*app->db().query("PRAGMA integrity_check")->one([](db::Row& r) { return r.text(0); }), "ok");
}

TEST_F(ApiTest, APoisonedApiConnectionIsAnInternalError) {
  stop();
  ObservedState observed;
  ASSERT_TRUE(start());
  try {
    // The guard is released while the exception unwinds this block, and that marks the lock as
    // poisoned. The server uses the same lock, so its next token check runs into it.
    auto held = observed.state->tokens.db->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto a = get("/api/recording/status", auth());
  EXPECT_EQ(a.status, 500);
  // The body is a general text: what happened to the connection is not passed on to the client.
  EXPECT_EQ(a.body, R"({"error":"Internal server error"})");
  EXPECT_EQ(a.header("content-type"), "application/json");
}

// ---- Rate limit ----

TEST_F(ApiTest, SixtyRequestsPerMinuteAndToken) {
  // Has to come before the counted requests. Otherwise a run slower than a minute would let early
  // ones drop out of the window, and the 61st would pass.
  freeze_rate_clock(*app);
  // Invalid tokens use up nobody's limit.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(get("/api/recording/status", bearer("prlw_nobody")).status, 401);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(get("/api/recording/status", auth()).status, 200) << i;
  // Clears the stamps of the 60 requests before it, so a stamp found afterwards can only come from
  // the refused one.
  ASSERT_TRUE(app->db().execute("UPDATE api_tokens SET last_used_at = NULL"));
  auto limited = get("/api/recording/status", auth());
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, kLimited);
  EXPECT_EQ(limited.header("content-type"), "application/json");
  // The limited request was stamped as used, so the token check runs before the limit. Invalid
  // tokens therefore stop at 401 and do not reach the count.
  EXPECT_TRUE(db::api_tokens::get_active(app->db())->value().last_used_at.has_value());

  // A second token has its own 60.
  const auto other = api::auth::generate_token();
  ASSERT_TRUE(db::api_tokens::create(app->db(), other, "other", std::nullopt));
  for (int i = 0; i < 60; ++i) ASSERT_EQ(get("/api/recording/status", bearer(other)).status, 200) << i;
  EXPECT_EQ(get("/api/recording/status", bearer(other)).status, 429);

  // The table outlives the server.
  stop();
  ASSERT_TRUE(start());
  // Had the new server begun with an empty table, this would be 200. With the clock frozen, the 60
  // earlier requests are still inside the window.
  EXPECT_EQ(get("/api/recording/status", auth()).status, 429);
}

TEST(RateLimit, AnInstantExactlySixtySecondsOldIsDropped) {
  auto now = std::chrono::steady_clock::now();
  api::auth::RateLimiter limiter;
  // The clock reads the local variable by reference, so the assignments below move time by hand
  // and the test needs no sleeping.
  limiter.set_clock([&] { return now; });
  const auto token = api::auth::generate_token();
  const auto first = now;
  for (int i = 0; i < 60; ++i) {
    EXPECT_TRUE(api::auth::check_rate_limit(limiter, token)) << i;
    // Spaces the 60 requests over 0 to 59 ms, so that exactly one of them reaches the age of 60 s
    // at a time.
    now += 1ms;
  }
  now = first + 60s - 1ns;
  // The oldest instant is 1 ns short of 60 s and still counts, so the window is full. The refused
  // attempt is not recorded: if it were, the try one nanosecond later would find 59 old instants
  // plus this one and be refused too.
  EXPECT_FALSE(api::auth::check_rate_limit(limiter, token));
  now = first + 60s;
  EXPECT_TRUE(api::auth::check_rate_limit(limiter, token));
  // The instants from 1 to 59 ms and the one just admitted make 60 again, so a single expiry frees
  // a single place.
  EXPECT_FALSE(api::auth::check_rate_limit(limiter, token));
}

// ---- The server's own refusals ----

TEST_F(ApiTest, MethodsAndPathsNoRouteHas) {
  struct Case {
    const char* method;
    const char* path;
    bool with_token;
    long status;
    std::string body;
    std::optional<std::string> allow;
  };
  // The cases fix the order of the checks. On a protected route the token comes first, so a wrong
  // method without a token is 401 and with one is 405. An unknown path needs no token and gives
  // 404 to GET but 405 to POST. A trailing slash makes a different path.
  const Case cases[] = {
      {"POST", "/api/recording/status", false, 401, kHeaderMessage, std::nullopt},
      {"POST", "/api/recording/status", true, 405, "", "GET"},
      {"GET", "/api/recording/start", true, 405, "", "POST"},
      {"GET", "/api/nothing", false, 404, "", std::nullopt},
      {"GET", "/api/recording/status/", false, 404, "", std::nullopt},
      {"POST", "/nothing", false, 405, "", std::nullopt},
      {"POST", "/api/info", false, 405, "", "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto a = request(port, c.method, c.path, c.with_token ? auth() : std::vector<http::Header>{});
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // A case without an allow value leaves the header unchecked; it does not claim that the header
    // is absent.
    if (c.allow) {
      EXPECT_EQ(a.header("allow"), c.allow);
    }
    if (c.status != 401) {
      EXPECT_NE(a.header("content-type"), "application/json");
    }
  }
}

TEST_F(ApiTest, AMethodTheRouteLacksIsCountedByTheLimit) {
  freeze_rate_clock(*app);
  const auto other = api::auth::generate_token();
  ASSERT_TRUE(db::api_tokens::create(app->db(), other, "other", std::nullopt));
  // This 405 takes one of the token's 60 places. The 59 good requests after it fill the window,
  // and the next one is refused, although only 59 succeeded.
  EXPECT_EQ(request(port, "POST", "/api/recording/status", bearer(other)).status, 405);
  for (int i = 0; i < 59; ++i) ASSERT_EQ(get("/api/recording/status", bearer(other)).status, 200) << i;
  EXPECT_EQ(get("/api/recording/status", bearer(other)).status, 429);
}

TEST_F(ApiTest, CatalogueNeedsNoToken) {
  auto a = get("/api/info");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json");
  // The ordered variant keeps the keys as they were sent, which the text comparison of the first
  // entry needs; the plain json type would sort them.
  auto j = nlohmann::ordered_json::parse(a.body);
  EXPECT_EQ(j["name"], "Parlowen API");
  EXPECT_EQ(j["version"], "1.5.1");
  EXPECT_EQ(j["docs_url"], "/");
  // With 18 entries index 17 is the last, so the checks below pin both ends of the list. A route
  // added to the catalogue has to be counted here.
  ASSERT_EQ(j["endpoints"].size(), 18u);
  EXPECT_EQ(j["endpoints"][0].dump(),
            R"({"method":"POST","path":"/api/recording/start","description":"Start recording","auth":true})");
  EXPECT_EQ(j["endpoints"][17]["method"], "GET");
  EXPECT_EQ(j["endpoints"][17]["path"], "/api/templates");
  EXPECT_EQ(get("/api/info").body, a.body);
  for (const auto& e : j["endpoints"]) EXPECT_NE(e["path"], "/api/info");
}

// ---- Cross-origin ----

TEST_F(ApiTest, PreflightIsAnsweredWithoutAToken) {
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/api/recording/start";
  const auto out =
      curl({"-i", "-X", "OPTIONS", "-H", "Origin: http://page.example", "-H", "Access-Control-Request-Method: POST",
            "-H", "Access-Control-Request-Headers: authorization,content-type", "-H",
            "Access-Control-Request-Private-Network: true", url});
  // The answer grants any origin and any method and repeats the header names that were asked for.
  // Since it depends on those names, Vary has to list the request header, or a cache could reuse
  // it for another request.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Headers: authorization,content-type\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Access-Control-Allow-Methods: *\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Vary: Access-Control-Request-Headers\r\n"), std::string::npos) << out;
  // Neither credentials nor private-network access is granted, though the request asked for the
  // second, and the page's origin is not echoed anywhere.
  EXPECT_EQ(out.find("Access-Control-Allow-Credentials"), std::string::npos) << out;
  EXPECT_EQ(out.find("Access-Control-Allow-Private-Network"), std::string::npos) << out;
  EXPECT_EQ(out.find("page.example"), std::string::npos) << out;
  // Without the preflight headers OPTIONS is routed as any method.
  EXPECT_EQ(request(port, "OPTIONS", "/api/recording/start").status, 401);
}

TEST_F(ApiTest, AnswersToAPageCarryTheOpenCrossOriginHeaders) {
  // The first set has no token and is answered with 401, the second with 200. Both need the
  // headers, because a browser would hide even the refusal from the page without them.
  for (auto headers : {std::vector<http::Header>{{"Origin", "http://page.example"}},
                       std::vector<http::Header>{{"Origin", "http://page.example"}, auth()[0]}}) {
    auto a = get("/api/recording/status", headers);
    EXPECT_EQ(a.header("access-control-allow-origin"), "*") << a.status;
    EXPECT_EQ(a.header("access-control-expose-headers"), "*") << a.status;
  }
  // A request that names no origin gets no cross-origin headers.
  EXPECT_EQ(get("/api/info").header("access-control-allow-origin"), std::nullopt);
}

// ---- API commands ----

TEST(ApiCommands, AnswersBeforeAnyStart) {
  auto app = FakeApp::create();
  ASSERT_TRUE(app);
  EXPECT_EQ(to_json(*commands::api::get_api_status(*app)).dump(), R"({"enabled":false,"port":null,"token":null})");
  EXPECT_EQ(to_json(*commands::api::stop_api_server(*app)).dump(), R"({"enabled":false,"port":null,"token":null})");
  // No token has the id 42. Revoking or deleting one that does not exist counts as success, so
  // repeating either command does no harm.
  EXPECT_TRUE(commands::api::revoke_api_token(*app, 42));
  EXPECT_TRUE(commands::api::delete_api_token(*app, 42));
  EXPECT_TRUE(commands::api::get_api_tokens(*app)->empty());
  FakeApp::release(app);
}

TEST_F(ApiTest, StatusWhileRunningAndAfterAStop) {
  EXPECT_EQ(to_json(*commands::api::get_api_status(*app)).dump(),
            R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"token":")" + token + R"("})");
  stop();
  // The token lives in the database and not in the server, so the status still shows it after a
  // stop. The stop command's own answer gives null for it.
  EXPECT_EQ(to_json(*commands::api::get_api_status(*app)).dump(),
            R"({"enabled":false,"port":null,"token":")" + token + R"("})");
}

TEST_F(ApiTest, TokenListRegenerateRevokeAndDelete) {
  ASSERT_TRUE(db::api_tokens::create(app->db(), "prlw_second", "Other", "desc"));
  // Fixes the creation time, which the exact text comparison below needs, and makes this row the
  // older of the two.
  ASSERT_TRUE(
      app->db().execute("UPDATE api_tokens SET created_at = '2020-01-01 00:00:00' WHERE token = 'prlw_second'"));
  // The fixture's start made the first token, so the row just created has the id 2, as the dump
  // below also states.
  ASSERT_TRUE(commands::api::revoke_api_token(*app, 2));
  auto list = commands::api::get_api_tokens(*app);
  ASSERT_TRUE(list);
  const auto j = json_util::array(*list);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["token"], token);
  EXPECT_EQ(j[1].dump(),
            R"({"id":2,"token":"prlw_second","client_name":"Other","client_description":"desc","is_active":false,)"
            R"("created_at":"2020-01-01 00:00:00","last_used_at":null,"expires_at":null})");
  EXPECT_EQ(j[0]["client_name"], "Parlowen");

  auto fresh = commands::api::regenerate_api_token(*app);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 69u);
  // The running server is not restarted: it looks tokens up per request, so the old one fails and
  // the new one works at once.
  EXPECT_EQ(get("/api/recording/status", auth()).body, kInvalid);
  EXPECT_EQ(get("/api/recording/status", bearer(*fresh)).status, 200);
  EXPECT_EQ(commands::api::get_api_status(*app)->token, *fresh);

  const auto id = db::api_tokens::get_active(app->db())->value().id;
  ASSERT_TRUE(commands::api::revoke_api_token(*app, id));
  EXPECT_EQ(get("/api/recording/status", bearer(*fresh)).status, 401);
  // The server still runs, but no active token is left for the status to show.
  EXPECT_EQ(commands::api::get_api_status(*app)->token, std::nullopt);
  ASSERT_TRUE(commands::api::delete_api_token(*app, id));
  // Only one row was deleted, yet the list is empty. So regenerating had already removed both
  // earlier rows, the revoked one included.
  EXPECT_TRUE(commands::api::get_api_tokens(*app)->empty());
}

TEST_F(ApiTest, StartingAgainOnTheSamePortReplacesTheServer) {
  // Asks for two free ports side by side, because the replacement may land on the second.
  auto spare = HeldPorts::block(0, 2);
  ASSERT_TRUE(start(spare.first()));
  ASSERT_EQ(port, spare.first());
  // Counted only now, since the start above has already replaced the fixture's server and logged a
  // stop of its own.
  const auto stopped_before = log.count(kStopped);
  const auto old_port = port;
  auto again = start(old_port);
  ASSERT_TRUE(again) << again.error();
  // The old listener closes in the background. If it is gone in time the new server gets the same
  // port; if not, the port is still held and the new server takes the next one. Both count as
  // correct.
  EXPECT_TRUE(port == old_port || port == old_port + 1) << port;
  EXPECT_EQ(log.count(kStopped), stopped_before + 1);
  EXPECT_EQ(get("/api/info").status, 200);
  EXPECT_EQ(commands::api::get_api_status(*app)->port, port);
}

// ---- HTTP handling ----

TEST_F(ApiTest, Http10KeepAliveClientsReuseTheirConnection) {
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/api/info";
  const auto out =
      curl({"-v", "-o", "/dev/null", "-o", "/dev/null", "--http1.0", "-H", "Connection: keep-alive", url, url});
  // HTTP/1.0 closes after each answer unless both sides agree to keep the connection, so reuse
  // shows that the server honoured the request header.
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  // The first and the last match being the same means the line occurs no more than once, so both
  // transfers shared a connection.
  EXPECT_EQ(out.find("Closing connection"), out.rfind("Closing connection")) << out;

  // ApacheBench speaks HTTP/1.0, so this tries the same path under load, four connections at a
  // time. Its keep-alive count must reach all 300 requests, not just some.
  auto ab = process::run(process::Command("ab", {"-k", "-n", "300", "-c", "4", "-s", "20", url}));
  ASSERT_TRUE(ab) << ab.error();
  EXPECT_TRUE(ab->status.success()) << ab->stdout_text << ab->stderr_text;
  EXPECT_NE(ab->stdout_text.find("Complete requests:      300"), std::string::npos) << ab->stdout_text;
  EXPECT_NE(ab->stdout_text.find("Keep-Alive requests:    300"), std::string::npos) << ab->stdout_text;
}

TEST_F(ApiTest, PipelinedRequestsAreAnsweredInOrder) {
  Raw raw(port);
  raw.send("GET /api/nothing HTTP/1.1\r\n" + host_line(port) + "\r\nGET /api/info HTTP/1.1\r\n" + host_line(port) +
           "\r\n"
           "HEAD /api/info HTTP/1.1\r\n" +
           host_line(port) + "\r\n");
  // Only two answers are read singly. The third belongs to HEAD and announces a length without
  // sending a body, so a reader that trusts the length would wait for bytes that do not come.
  auto a = raw.read_response();
  auto b = raw.read_response();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(status_of(*a), 404);
  EXPECT_EQ(status_of(*b), 200);
  EXPECT_NE(b->find("\"Parlowen API\""), std::string::npos);
  // HEAD: the head of GET, its length, no body.
  raw.send("GET /api/nothing HTTP/1.1\r\n" + host_line(port) + "Connection: close\r\n\r\n");
  auto rest = raw.read_to_close();
  ASSERT_TRUE(rest);
  EXPECT_EQ(status_of(*rest), 200);
  // The body is what follows the blank line, whose four bytes are skipped. If the blank line
  // begins at 200 in an answer of 1200 bytes, the length is 996.
  const auto length = b->size() - (b->find("\r\n\r\n") + 4);
  // The next status line stands right behind the blank line of the HEAD answer. That proves both
  // the length and the missing body in one match, and it needs Content-Length to be the last
  // header.
  EXPECT_NE(rest->find("Content-Length: " + std::to_string(length) + "\r\n\r\nHTTP/1.1 404"), std::string::npos)
      << *rest;
}

TEST_F(ApiTest, MalformedHeadsAreRefusedAndClosed) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Each of these is refused before routing. The oversized head gets 431 and the others 400. Two
  // ways of giving the body's length are refused even when they agree, as with the repeated
  // Content-Length of 1, because the end of the request must not be open to two readings.
  const Case cases[] = {
      {"20 KiB head",
       "GET /api/info HTTP/1.1\r\n" + host_line(port) + "X-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431},
      {"length and chunked",
       "POST /api/recording/status HTTP/1.1\r\n" + host_line(port) +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"two lengths",
       "POST /api/info HTTP/1.1\r\n" + host_line(port) + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nab", 400},
      {"no version", "GET /api/info\r\n\r\n", 400},
      {"bad header", "GET /api/info HTTP/1.1\r\nHo st: x\r\n\r\n", 400},
      // The parser would join the fold to the token; the head as sent holds the token alone.
      {"a folded token line",
       "GET /api/recording/status HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token + "\r\n x\r\n\r\n",
       400},
      {"a folded line with a tab", "GET /api/info HTTP/1.1\r\n" + host_line(port) + "X-A: 1\r\n\tb\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(port);
    raw.send(c.bytes);
    auto out = raw.read_to_close();
    ASSERT_TRUE(out);
    EXPECT_EQ(status_of(*out), c.status) << *out;
    // After such a head the server cannot tell where the next request would begin, so it has to
    // close the connection.
    EXPECT_NE(out->find("Connection: close"), std::string::npos) << *out;
  }
  EXPECT_EQ(get("/api/info").status, 200);
}

TEST_F(ApiTest, AnUnreadBodyIsNeverTakenForTheNextRequest) {
  // A refusal answers before the body: the connection closes, the body is not parsed.
  const std::string smuggled = "GET /api/info HTTP/1.1\r\n" + host_line(port) + "\r\n";
  // The body is itself a complete request for the catalogue. A server that kept parsing after its
  // refusal would answer it, and the API's name would show up in the output.
  Raw raw(port);
  raw.send("POST /api/recording/status HTTP/1.1\r\n" + host_line(port) +
           "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled);
  auto out = raw.read_to_close();
  ASSERT_TRUE(out);
  EXPECT_EQ(status_of(*out), 401);
  EXPECT_NE(out->find("Connection: close"), std::string::npos);
  EXPECT_EQ(out->find("Parlowen API"), std::string::npos) << *out;

  // A route that ignores its body has it drained: the next request is answered.
  Raw drained(port);
  drained.send("GET /api/recording/status HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token +
               "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
               "GET /api/nothing HTTP/1.1\r\n" + host_line(port) + "\r\n");
  auto first = drained.read_response();
  auto second = drained.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(status_of(*first), 200);
  // The 404 belongs to the request after the body. If the body had been parsed as a request, the
  // second answer would be the catalogue with 200.
  EXPECT_EQ(status_of(*second), 404);
}

TEST_F(ApiTest, ARefusalBeforeALargeBodyReachesTheClient) {
  // The server answers without reading the body and closes; the client still gets the answer.
  const auto file = app->dir() / "body.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(3 * 1024 * 1024, ' ');
  }
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/api/recording/status";
  // With an empty value curl leaves the header out and sends the 3 MiB at once; with the other it
  // first waits for the server's word. The first form is the harder one: closing a socket with
  // unread bytes can make TCP reset the connection and lose the answer.
  for (const char* expect : {"Expect:", "Expect: 100-continue"}) {
    SCOPED_TRACE(expect);
    const auto out =
        curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", expect, "-H", "Content-Type: application/json",
              "--data-binary", std::string("@").append(file.string()), url});
    EXPECT_EQ(out, "401");
  }
}

// Bytes that a careless or hostile client may send; none may crash or hang the server.
TEST_F(ApiTest, MalformedRequestLoop) {
  // Each seed is a request the server can parse, so that a few edits land close to valid input.
  // Together they cover bodies with a length, chunked bodies, a preflight and HTTP/1.0. The
  // numbers have to fit the bodies: the chunk size 11 is hexadecimal for the 17 bytes of the
  // template JSON, and 15 is the length of the title JSON.
  const std::vector<std::string> seeds = {
      "GET /api/info HTTP/1.1\r\n" + host_line(port) + "\r\n",
      "POST /api/recording/status HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token +
          "\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /api/recording/pause HTTP/1.1\r\n" + host_line(port) +
          "Transfer-Encoding: chunked\r\nAuthorization: Bearer " + token + "\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
      "OPTIONS /api/sessions HTTP/1.1\r\nOrigin: o\r\nAccess-Control-Request-Method: GET\r\n\r\n",
      "GET /api/recording/status?x=1 HTTP/1.0\r\nConnection: keep-alive\r\nAuthorization: Bearer " + token + "\r\n\r\n",
      "PUT /api/sessions/1 HTTP/1.1\r\n" + host_line(port) +
          "Content-Type: application/json\r\nAuthorization: Bearer " + token +
          "\r\nContent-Length: 15\r\n\r\n{\"title\":\"New\"}",
      "POST /api/sessions/1/summarize HTTP/1.1\r\n" + host_line(port) +
          "Content-Type: application/json\r\nTransfer-Encoding: "
          "chunked\r\nAuthorization: Bearer " +
          token + "\r\n\r\n11\r\n{\"template_id\":1}\r\n0\r\n\r\n",
      "GET /api/sessions/1/summaries/2 HTTP/1.1\r\n" + host_line(port) + "Authorization: Bearer " + token + "\r\n\r\n",
  };
  // The fixed seed repeats the same sequence of draws in each run. The port and the token inside
  // the requests still differ between runs.
  std::mt19937 rng(20261216);
  for (int i = 0; i < 300; ++i) {
    std::string bytes = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // An erase or a cut can leave nothing, and the emptiness test then ends the edits: the
    // remainder by a size of zero below would be undefined.
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const auto at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0:
          bytes[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          bytes.erase(at, 1 + rng() % 8);
          break;
        case 2:
          bytes.insert(at, std::string(1 + rng() % 4, static_cast<char>(rng() % 256)));
          break;
        default:
          // Cuts the request short at the chosen position; position 0 leaves an empty request,
          // which is a valid case too.
          bytes = bytes.substr(0, at);
          break;
      }
    }
    Raw raw(port);
    ASSERT_TRUE(raw.connected()) << i;
    raw.send(bytes);
    // Tells the server that no more bytes will come, so a cut-off request ends here and does not
    // wait for a time limit.
    raw.shutdown_send();
    auto out = raw.read_to_close();
    ASSERT_TRUE(out) << "no close after case " << i;
    // One input may hold several requests after the edits and draw several answers, so each status
    // line in the output is checked. Refusals are fine; a 5xx is not.
    for (std::size_t at = out->find("HTTP/1."); at != std::string::npos; at = out->find("HTTP/1.", at + 1)) {
      EXPECT_LT(status_of(out->substr(at)), 500) << i << ": " << *out;
    }
  }
  EXPECT_EQ(get("/api/info").status, 200);
}

}  // namespace
}  // namespace parlowen::test

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;

// ---- Host names ----

std::string misdirected(std::uint16_t port) {
  const auto p = std::to_string(port);
  return R"({"error":"Unknown host: only 127.0.0.1:)" + p + " and localhost:" + p + R"( are served"})";
}

TEST_F(ApiTest, OnlyTheLoopbackNamesOfItsPortAreServed) {
  const auto p = std::to_string(port);
  const auto url = [&](const std::string& path) { return "http://127.0.0.1:" + p + path; };
  // status, content type and body of GET `path` sent with `host` in place of curl's own.
  auto get_as = [&](const std::string& host, const std::string& path, std::vector<std::string> extra = {}) {
    // curl prints the status and the content type on a line of their own after the body, so a
    // single string holds all that the checks compare.
    std::vector<std::string> args = {"-w", "\n%{http_code} %{content_type}", "-H", "Host: " + host};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url(path));
    return curl(args);
  };
  const std::string refused = misdirected(port) + "\n421 application/json";
  // The name and the port are compared as one whole text, with letter case ignored. A missing
  // port, a leading zero, a trailing dot or anything after the port is refused. The neighbouring
  // port would be 65536 if the server had 65535, so that case falls back to 1.
  struct Case {
    std::string host;
    bool served;
  } hosts[] = {
      {"127.0.0.1:" + p, true},   {"localhost:" + p, true},
      {"LocalHost:" + p, true},   {"evil.example:" + p, false},
      {"127.0.0.1", false},       {"localhost", false},
      {"localhost:80", false},    {"127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1), false},
      {"127.0.0.1:0" + p, false}, {"127.0.0.1:" + p + ".evil.example", false},
      {"localhost.:" + p, false}, {"127.0.0.2:" + p, false},
      {"[::1]:" + p, false},      {"127.0.0.1:" + p + "@evil.example", false},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.host);
    const auto out = get_as(c.host, "/api/info");
    if (c.served)
      EXPECT_TRUE(out.ends_with("\n200 application/json")) << out;
    else
      EXPECT_EQ(out, refused);
  }
  // Every kind of route and the page: a foreign name reaches none of them, with or without a token.
  const std::vector<std::string> with_token = {"-H", "Authorization: Bearer " + token};
  for (const char* path : {"/", "/index.html", "/swagger-ui-bundle.js", "/api-docs/openapi.json", "/api/nothing",
                           "/api/recording/status", "/api/sessions/1", "/api/sessions/x"}) {
    SCOPED_TRACE(path);
    // The token sent here is valid, so the refusal shows that the host check comes before the
    // token check and before routing.
    EXPECT_EQ(get_as("evil.example:" + p, path, with_token), refused);
    // These paths give different answers under a served name, so the test only asks that the
    // answer is not the host refusal.
    EXPECT_FALSE(get_as("localhost:" + p, path, with_token).ends_with("\n421 application/json"));
  }
  // A preflight is held to the same rule. It gets the refusal in place of the cross-origin grant,
  // so a page under a foreign name learns nothing from it.
  EXPECT_EQ(curl({"-w", "\n%{http_code} %{content_type}", "-X", "OPTIONS", "-H", "Host: evil.example:" + p, "-H",
                  "Origin: http://evil.example:" + p, "-H", "Access-Control-Request-Method: GET", url("/api/info")}),
            refused);

  // No Host at all, or two of them.
  for (const std::string& head : {std::string("GET /api/info HTTP/1.0\r\n\r\n"),
                                  "GET /api/info HTTP/1.1\r\n" + host_line(port) + "Host: evil.example\r\n\r\n"}) {
    Raw raw(port);
    raw.send(head);
    auto out = raw.read_to_close();
    ASSERT_TRUE(out) << head;
    // HTTP/1.0 allows a request without Host, but here it is refused all the same. In the second
    // request the first Host is right, so a check that looked at only one of the two would let it
    // through.
    EXPECT_EQ(status_of(*out), 421) << *out;
    EXPECT_TRUE(out->ends_with(misdirected(port))) << *out;
  }
}

// ---- Answer headers ----

TEST_F(ApiTest, NoAnswerMayBeSniffedAndThePageCannotBeFramed) {
  struct Case {
    std::string method;
    std::string path;
    std::vector<http::Header> headers;
    long status;
    bool html;
  } cases[] = {
      {"GET", "/api/info", {}, 200, false},
      {"GET", "/", {}, 200, true},
      {"GET", "/index.html", {}, 200, true},
      {"HEAD", "/", {}, 200, true},
      {"GET", "/swagger-ui-bundle.js", {}, 200, false},
      {"GET", "/swagger-ui.css", {}, 200, false},
      {"GET", "/api-docs/openapi.json", {}, 200, false},
      {"GET", "/api/nothing", {}, 404, false},
      {"POST", "/api/info", {}, 405, false},
      {"GET", "/api/recording/status", {}, 401, false},
      {"GET", "/api/recording/status", auth(), 200, false},
      {"GET", "/api/sessions/x", auth(), 400, false},
      {"OPTIONS",
       "/api/info",
       {{"Origin", "http://page.example"}, {"Access-Control-Request-Method", "GET"}},
       200,
       false},
  };
  // The list covers a page, a script, a style sheet, JSON, refusals and a preflight, because the
  // sniffing header must not depend on which part of the server made the answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = request(port, c.method, c.path, c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("x-content-type-options"), "nosniff");
    // The policy is expected on the HTML page alone. On other answers its presence is a failure,
    // so the header cannot simply be added everywhere.
    const auto policy = a.header("content-security-policy");
    if (c.html) {
      ASSERT_TRUE(policy);
      EXPECT_NE(policy->find("frame-ancestors 'none'"), std::string::npos) << *policy;
    } else {
      EXPECT_EQ(policy, std::nullopt);
    }
  }
  // The server's own refusals before any route.
  for (const std::string& bytes :
       {"GET /api/info HTTP/1.1\r\n" + host_line(port) + "X-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
        std::string("GET /api/info HTTP/1.1\r\nHost: evil.example\r\n\r\n")}) {
    Raw raw(port);
    raw.send(bytes);
    auto out = raw.read_to_close();
    ASSERT_TRUE(out);
    // Compared in the raw bytes, so the spelling has to match exactly. The line breaks at both
    // ends make sure that a whole header line matched.
    EXPECT_NE(out->find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << *out;
  }
}

// ---- Time limits ----

TEST(PhaseLimits, TheProgramsLimits) {
  const http::PhaseLimits production;
  EXPECT_EQ(production.head, 10s);
  EXPECT_EQ(production.idle, 30s);
  EXPECT_EQ(production.body, 30s);
  EXPECT_EQ(production.write, 30s);
  // The limits are one setting for the process, so this holds only as long as each test that
  // changes them puts them back.
  EXPECT_EQ(http::phase_limits(), production);
}

// A server with short limits, each phase's its own, so that a test sees them end.
class Limits : public ApiTest {
 protected:
  static constexpr http::PhaseLimits kShort{1000ms, 3000ms, 2000ms, 1000ms};
  void SetUp() override {
    // Set before the base class starts the server, so that the server runs with the short limits
    // from its first connection on.
    http::set_phase_limits(kShort);
    ApiTest::SetUp();
  }
  void TearDown() override {
    ApiTest::TearDown();
    // Restores the defaults after the server has stopped. Left out, the short limits would carry
    // over into later tests of the same process.
    http::set_phase_limits({});
  }
};

using Clock = std::chrono::steady_clock;

// Counts status lines by their text, in a stream that may hold several answers. The search goes on
// one byte after each match, so that it moves forward.
int answers_in(const std::string& bytes) {
  int n = 0;
  for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

TEST_F(Limits, ConnectionsThatSayNothingOrTrickleAreClosedAfterTheirLimit) {
  struct Case {
    const char* name;
    std::string head;     // sent at once
    // 4000 bytes at 20 ms each would take 80 s, while the longest of the short limits is 3 s. So
    // the server has to cut the trickle off, and a byte that arrives must not start the limit
    // anew.
    std::string trickle;  // then one byte at a time until the server closes
    std::chrono::milliseconds limit;
    int answers;
  } cases[] = {
      {"silent", "", "", kShort.head, 0},
      {"slow head", "GET /api/info HTTP/1.1\r\n" + host(), std::string(4000, 'a'), kShort.head, 0},
      {"idle after an answer", "GET /api/info HTTP/1.1\r\n" + host() + "\r\n", "", kShort.idle, 1},
      {"slow body",
       "PUT /api/sessions/1 HTTP/1.1\r\n" + host() + "Authorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n",
       std::string(4000, ' '), kShort.body, 0},
  };
  // All at once: the cases' limits run side by side.
  std::vector<std::thread> runs;
  // Sized before the threads start. Each thread writes just its own element, so no lock is needed
  // and the vector does not move under them; an empty text stands for success.
  std::vector<std::string> outcomes(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index is captured by value because the loop changes it. The rest is captured by
    // reference and must live until the threads are joined.
    runs.emplace_back([&, i] {
      const auto& c = cases[i];
      // Taken before the connection opens, so the measured time includes the server's whole wait
      // and a correct close cannot look early.
      const auto start = Clock::now();
      Raw raw(port);
      raw.send(c.head);
      for (char ch : c.trickle) {
        // A failed send means that the server has closed, which is the expected way out of this
        // loop.
        if (!raw.send(std::string(1, ch))) break;
        std::this_thread::sleep_for(20ms);
      }
      auto out = raw.read_to_close();
      const auto took = Clock::now() - start;
      std::string& o = outcomes[i];
      if (!out)
        o = "not closed";
      else if (took < c.limit)
        o = "closed before its limit";
      else if (answers_in(*out) != c.answers)
        o = std::to_string(answers_in(*out)) + " answers: " + *out;
    });
  }
  // The outcomes may be read only after this, once no thread writes to them any more.
  for (auto& t : runs) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(outcomes[i], "") << cases[i].name;
  EXPECT_EQ(get("/api/info").status, 200);
}

TEST_F(Limits, AClientThatStopsReadingIsClosedAfterTheWriteLimit) {
  // Twenty copies of the largest page file asked for at once, then nothing read for a while:
  // the answers cannot fit in the sockets' buffers, so a write waits past its limit.
  Raw raw(port, 16 * 1024);
  std::string asks;
  for (int i = 0; i < 20; ++i) asks += "GET /swagger-ui-bundle.js HTTP/1.1\r\n" + host() + "\r\n";
  ASSERT_TRUE(raw.send(asks));
  // Three times the limit leaves room for the server's blocked write to run out before the client
  // starts to read again.
  std::this_thread::sleep_for(kShort.write * 3);  // the client's own stall
  auto out = raw.read_to_close();
  ASSERT_TRUE(out);
  const auto length = request(port, "GET", "/swagger-ui-bundle.js").body.size();
  // Twenty whole answers would exceed this size by their heads alone, so a smaller total shows
  // that the server gave up part way. The length comes from a separate request that was read
  // normally.
  EXPECT_LT(out->size(), 20 * length);
  // The stalled client cost the server only that one connection.
  EXPECT_EQ(get("/api/info").status, 200);
}

}  // namespace
}  // namespace parlowen::test
