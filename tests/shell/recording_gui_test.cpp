// Recording from the tray of the real program, and "Quit Parlowen" while a recording or a
// transcription runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <vector>

#include "fixtures/whisper_model.h"
#include "models/manager.h"
#include "shell/recording_program.h"
#include "support/checks.h"
#include "support/recorded_session.h"

namespace parlowen::test {
namespace {

using namespace std::chrono_literals;

// Steps shared by the tests that make a single session: both helpers read the first row of an
// unordered query, so they hold only while the table has one session. They return void because
// gtest's ASSERT macros need that.
class TrayRecording : public RecordingProgram {
 protected:
  // Starts a recording from the tray and lets some sound reach its file.
  void record_from_tray() {
    ASSERT_TRUE(menu.choose("Start Recording"));
    // The item's text is what is waited for; the status is then read once, so the row must already
    // say "recording" when the item changes.
    ASSERT_TRUE(wait_until([&] { return toggle_text() == "Stop Recording"; })) << diagnostics();
    ASSERT_EQ(text("SELECT status FROM sessions"), "recording");
    auto tone = daemon.play_tone(PulseDaemon::kMicFeed, 440, 1.0, 0.5);
    // Waiting for the tone to end keeps the caller from stopping too early: the file must later
    // hold more than half a second.
    ASSERT_EQ(tone.wait(20s), 0);
  }

  // The one session is completed with its file's length, and that file is finished.
  void expect_completed_with_its_file() {
    const auto file = recordings() / text("SELECT audio_file_path FROM sessions");
    // Gives a value only when the lengths in the header match the file's size, so a recording
    // whose header was never completed fails here.
    const auto seconds = finished_wav_seconds(file);
    ASSERT_TRUE(seconds) << file;
    EXPECT_GT(*seconds, 0.5);
    EXPECT_EQ(text("SELECT status FROM sessions"), "completed");
    auto duration = database().query("SELECT duration_seconds FROM sessions");
    ASSERT_TRUE(duration);
    // Compared exactly: the stored duration must be the whole frames divided by the rate, as read
    // from the file. A missing value becomes -1, which can't equal a length above 0.5.
    EXPECT_EQ(duration->one([](db::Row& r) { return r.real(0); }).value_or(-1), *seconds);
  }
};

TEST_F(TrayRecording, StartsAndStopsAndTheItemFollows) {
  start();
  record_from_tray();
  ASSERT_TRUE(menu.choose("Stop Recording"));
  // The row and the tray item are polled separately, so neither has to change first.
  ASSERT_TRUE(wait_until([&] { return text("SELECT status FROM sessions") == "completed"; })) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return toggle_text() == "Start Recording"; })) << diagnostics();
  expect_completed_with_its_file();
}

TEST_F(TrayRecording, TheMainPageHearsTheStatusAndTheSessionChange) {
  start({}, true);
  // Installed before the recording starts, or the page could miss the first event.
  ASSERT_TRUE(driver->execute(kRecordEventsScript));
  auto heard = [&](const std::string& event) {
    const auto got = events_received(*driver);
    // An answer that is no array counts as not heard yet, so the polling goes on; the first
    // element of each entry is the event's name.
    return got.is_array() && std::ranges::any_of(got, [&](const auto& e) { return e[0] == event; });
  };
  record_from_tray();
  EXPECT_TRUE(wait_until([&] { return heard("recording-status"); })) << events_received(*driver);
  // Not heard before the stop, so the one waited for below must come from the stop.
  ASSERT_FALSE(heard("session-changed")) << events_received(*driver);
  ASSERT_TRUE(menu.choose("Stop Recording"));
  ASSERT_TRUE(wait_until([&] { return heard("session-changed"); })) << events_received(*driver);
  EXPECT_TRUE(wait_until([&] { return toggle_text() == "Start Recording"; }));
}

TEST_F(TrayRecording, APausedRecordingIsStopped) {
  start();
  record_from_tray();
  // Paused through the API; the tray must still offer "Stop Recording" for the next step to find
  // it.
  ASSERT_EQ(api("POST", "/api/recording/pause"), 200);
  ASSERT_TRUE(menu.choose("Stop Recording"));
  ASSERT_TRUE(wait_until([&] { return text("SELECT status FROM sessions") == "completed"; })) << diagnostics();
  EXPECT_TRUE(wait_until([&] { return toggle_text() == "Start Recording"; })) << diagnostics();
  expect_completed_with_its_file();
}

TEST_F(TrayRecording, WithoutAnInputDeviceTheStartsTextIsLoggedAndTheItemStays) {
  start();
  // Only a monitor is left as the default source: no microphone.
  ASSERT_EQ(daemon.pactl({"set-default-source", std::string(PulseDaemon::kSpeakers) + ".monitor"}), 0);
  ASSERT_TRUE(menu.choose("Start Recording"));
  const std::string line = " ERROR parlowen_lib: Failed to start recording from tray: No default input device found\n";
  ASSERT_TRUE(wait_until([&] { return log_text(session, kAppId).find(line) != std::string::npos; })) << diagnostics();
  const auto logged = log_text(session, kAppId);
  // First and last match at the same place means the line was logged exactly once.
  EXPECT_EQ(logged.find(line), logged.rfind(line)) << logged;
  EXPECT_EQ(toggle_text(), "Start Recording");
  // The failed start must leave no session row behind. The count is cast because `text` reads a
  // text column.
  EXPECT_EQ(text("SELECT CAST(count(*) AS TEXT) FROM sessions"), "0");
}

TEST_F(TrayRecording, QuitDuringARecordingCompletesItsSessionAndFile) {
  start();
  record_from_tray();
  // `quit` returns after the process has ended, so the row and the file are checked without
  // polling.
  const auto status = quit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << diagnostics();
  expect_completed_with_its_file();
}

TEST_F(TrayRecording, QuitDuringATranscriptionEndsWithStatusZero) {
  start();
  // Selected after the start, through the test's own connection to the database the running
  // program uses.
  select_test_whisper_model(database(), models::manager::models_dir(session.dir() / "cache" / kAppId));
  std::filesystem::create_directories(recordings());
  // Long enough that the transcription is still running when the quit comes.
  write_test_recording(recordings() / "long.wav", 300);
  // The row is inserted directly, as if the file had been recorded earlier, so the API has a
  // finished session to transcribe.
  ASSERT_TRUE(
      database().execute("INSERT INTO sessions (title, audio_file_path, status, duration_seconds) VALUES ('Long', "
                         "'long.wav', 'completed', 300)"));
  const auto id = std::to_string(database().last_insert_rowid());

  ASSERT_EQ(api("POST", "/api/sessions/" + id + "/transcribe"), 200) << diagnostics();
  // The quit must not come before the transcription has begun, or the test would only cover an
  // idle program.
  ASSERT_TRUE(wait_until([&] { return text("SELECT status FROM sessions") == "transcribing"; })) << diagnostics();
  const auto status = quit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe() << "\n" << diagnostics();
}

// Four folder windows open from "Open Logs", each opener still running as its file browser
// would: they hold none of the blocking pool's four threads, so the window's, the tray's and
// the API's stop each end the capture, and Quit during a recording ends the program. How long
// each took is printed.
TEST_F(TrayRecording, FourOpenFolderWindowsHoldUpNoStopAndNoQuit) {
  const auto bin = session.dir() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho $$ >> '" << (bin / "pids").string() << "'\nexec sleep 600\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // Set before `start`, which copies these variables into the program's environment; the folder
  // comes first so that this `xdg-open` is found before a system one.
  extra_env["PATH"] = bin.string() + ":/usr/bin:/bin";
  start({}, true);
  std::vector<pid_t> browsers;
  for (int i = 0; i < 4; ++i) {
    auto opened = driver->invoke("open_log_directory");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, (nlohmann::json{{"ok", nullptr}})) << opened->dump();
  }
  {
    std::ifstream in(bin / "pids");
    for (pid_t pid; in >> pid;) browsers.push_back(pid);
  }
  ASSERT_EQ(browsers.size(), 4u);
  // Ends the sleeping openers however the test is left from here on, also when an ASSERT returns
  // early. It refers to `browsers`, which is declared earlier and so outlives it.
  struct KillAtEnd {
    std::vector<pid_t>& pids;
    ~KillAtEnd() {
      for (pid_t pid : pids) ::kill(pid, SIGKILL);
    }
  } kill_at_end{browsers};

  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // Each entry asks for the stop by its own route and answers whether the request was accepted;
  // the end of the capture is checked in the loop below.
  const std::vector<std::pair<std::string, std::function<bool()>>> stops = {
      {"window", [&] { return driver->invoke("stop_recording").has_value(); }},
      {"tray", [&] { return menu.choose("Stop Recording"); }},
      {"API", [&] { return api("POST", "/api/recording/stop") == 200; }},
  };
  // This test makes several sessions, so the highest id picks the current one.
  const auto newest = [&](const char* column) {
    return text(std::string("SELECT ") + column + " FROM sessions ORDER BY id DESC LIMIT 1");
  };
  // Used in place of `record_from_tray`, whose unordered query could read an earlier, completed
  // session from the second round on.
  const auto record = [&] {
    ASSERT_TRUE(menu.choose("Start Recording"));
    ASSERT_TRUE(wait_until([&] { return toggle_text() == "Stop Recording"; })) << diagnostics();
    ASSERT_EQ(newest("status"), "recording");
    auto tone = daemon.play_tone(PulseDaemon::kMicFeed, 440, 1.0, 0.5);
    ASSERT_EQ(tone.wait(20s), 0);
  };
  for (const auto& [who, stop] : stops) {
    SCOPED_TRACE(who);
    record();
    const auto file = recordings() / newest("audio_file_path");
    const auto asked = Clock::now();
    ASSERT_TRUE(stop());
    // The clock stops once the file's header is complete. The time is only printed; what fails the
    // test is `wait_until` giving up.
    ASSERT_TRUE(wait_until([&] { return finished_wav_seconds(file).has_value(); })) << diagnostics();
    std::cout << "the " << who << "'s stop ended the capture " << ms(Clock::now() - asked)
              << " ms after it was asked\n";
    // Waited for after the time is printed, so storing the status is not part of the measured
    // stop.
    EXPECT_TRUE(wait_until([&] { return newest("status") == "completed"; })) << diagnostics();
  }

  record();
  // `program` is empty when the driver starts the program, so the fixture's `quit` can't be used;
  // the process id is taken beforehand and watched until it is gone.
  const auto pid = driver->program_pid();
  ASSERT_TRUE(pid);
  const auto asked = Clock::now();
  ASSERT_TRUE(menu.choose("Quit Parlowen"));
  ASSERT_TRUE(wait_until([&] { return !process_alive(*pid); })) << diagnostics();
  std::cout << "Quit ended the program " << ms(Clock::now() - asked) << " ms after it was chosen\n";
  // Read without waiting: the program has ended, so the status must have been stored before that.
  EXPECT_EQ(newest("status"), "completed");
  // The file browsers are the user's: the program's end leaves them open.
  for (pid_t b : browsers) EXPECT_TRUE(process_alive(b)) << b;
}

}  // namespace
}  // namespace parlowen::test
