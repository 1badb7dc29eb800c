// The API under a desktop's usual soft limit of 1,024 descriptors (the test runs under
// prlimit): another local program's idle connections, more than the limit, cannot starve it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http/listener.h"
#include "process.h"
#include "support/api_fixture.h"
#include "support/recording_api.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;

class Descriptors : public PulseApiTest {
 protected:
  void SetUp() override {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    ASSERT_EQ(lim.rlim_cur, 1024u) << "run under prlimit --nofile=1024:<more>";
    // Short limits, so that the closes come in seconds; the server takes them at its start.
    http::set_phase_limits({2000ms, 2000ms, 2000ms, 2000ms});
    PulseApiTest::SetUp();
  }
  void TearDown() override {
    PulseApiTest::TearDown();
    http::set_phase_limits({});
  }
};

TEST_F(Descriptors, IdleConnectionsBeyondTheLimitAreClosedAndTheProgramGoesOn) {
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
  while (said() != "closed 1100 of 1100" && !child->try_wait().value_or(std::nullopt))
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(said(), "closed 1100 of 1100");

  // The other program still holds its ends; the server answers, and a recording starts on
  // the sound server.
  const auto auth = bearer(token);
  EXPECT_EQ(request(port, "GET", "/api/info").status, 200);
  auto start = request(port, "POST", "/api/recording/start", auth);
  EXPECT_EQ(start.status, 200) << start.body;
  auto cancel = request(port, "POST", "/api/recording/cancel", auth);
  EXPECT_EQ(cancel.status, 200) << cancel.body;

  (void)child->kill(SIGTERM);
  (void)child->wait();
}

}  // namespace
}  // namespace parlowen::test
