// The core's part of the program's exit: the engine child is stopped (the recording's part
// is in the recording tests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lifecycle.h"
#include "state.h"
#include "summarization/server.h"
#include "support/checks.h"
#include "support/fake_app.h"
#include "support/log_capture.h"

namespace parlowen::test {
namespace {

// The log capture is a member, so it is already running when SetUp creates the app.
class Exit : public ::testing::Test {
 protected:
  void SetUp() override {
    app = FakeApp::create();
    ASSERT_TRUE(app);
  }
  void TearDown() override { FakeApp::release(app); }

  std::shared_ptr<FakeApp> app;
  LogCapture log;
};

TEST_F(Exit, TheEngineChildIsStopped) {
  // The script stands in for the engine. exec replaces the shell with sleep, so the pid stays that
  // of the one process to stop. The temporary stream closes the file at the end of the statement,
  // before it is run.
  std::ofstream(app->dir() / "llama-server") << "#!/bin/sh\nexec sleep 600\n";
  ::chmod((app->dir() / "llama-server").c_str(), 0755);
  // Declared outside the block so that it outlives the guard: the lock is free again when on_exit
  // runs.
  pid_t pid = 0;
  {
    auto server = app->state().llama_server.lock();
    ASSERT_TRUE(server);
    auto running = (*server)->start(app->dir() / "model.gguf", app->dir().path(), 512);
    ASSERT_TRUE(running) << running.error();
    pid = *(*server)->pid();
  }
  ASSERT_TRUE(process_alive(pid));
  lifecycle::on_exit(app);
  EXPECT_EQ(
      log.count("INFO parlowen_lib::summarization::server: Stopping llama-server (pid " + std::to_string(pid) + ")"),
      1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(process_state(pid), 0);
}

}  // namespace
}  // namespace parlowen::test
