// The API under a desktop's usual soft limit of 1,024 descriptors (the test runs under
// prlimit): another local program's idle connections, more than the limit, cannot starve it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api_fixture.h"
#include "db/settings.h"
#include "http/listener.h"
#include "process.h"
#include "support/pulse_fixture.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;

TEST(Descriptors, IdleConnectionsBeyondTheLimitAreClosedAndTheProgramGoesOn) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_EQ(lim.rlim_cur, 1024u) << "run under prlimit --nofile=1024:<more>";
  // Short limits, so that the closes come in seconds.
  http::set_phase_limits({2000ms, 2000ms, 2000ms, 2000ms});

  PulseDaemon daemon;
  ASSERT_EQ(daemon.start_error(), "");
  LogCapture log;
  auto app = FakeApp::create();
  ASSERT_TRUE(app);
  ASSERT_TRUE(db::settings::set(app->db(), "record_system_audio", "false"));
  ASSERT_TRUE(db::settings::set(app->db(), "auto_transcribe", "false"));
  auto started = app->runtime().block_on(commands::api::start_api_server(app, 0));
  ASSERT_TRUE(started) << started.error();
  const auto port = *started->port;

  std::mutex mutex;
  std::string last;
  process::Command holder(PARLOWEN_HOLD_CONNECTIONS, {std::to_string(port), "1100", "90"});
  holder.stdout_sink = process::Sink::Lines;
  holder.on_stdout_line = [&](std::string_view line) {
    std::lock_guard<std::mutex> lk(mutex);
    last = line;
  };
  auto child = process::spawn(std::move(holder));
  ASSERT_TRUE(child) << child.error().display();
  auto said = [&] {
    std::lock_guard<std::mutex> lk(mutex);
    return last;
  };
  while (said() != "closed 1100 of 1100" && !child->try_wait().value_or(std::nullopt)) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(said(), "closed 1100 of 1100");

  // The other program still holds its ends; the server answers, and a recording starts on
  // the sound server.
  const auto auth = bearer(*started->token);
  EXPECT_EQ(request(port, "GET", "/api/info").status, 200);
  auto start = request(port, "POST", "/api/recording/start", auth);
  EXPECT_EQ(start.status, 200) << start.body;
  auto cancel = request(port, "POST", "/api/recording/cancel", auth);
  EXPECT_EQ(cancel.status, 200) << cancel.body;

  (void)child->kill(SIGTERM);
  (void)child->wait();
  (void)commands::api::stop_api_server(*app);
  FakeApp::release(app);
  http::set_phase_limits({});
}

}  // namespace
}  // namespace parlowen::test
