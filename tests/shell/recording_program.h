#pragma once

// The real program under Xvfb, recording from the private sound server of the audio tests,
// with its local API on (a token of the test's own) for what the tray cannot do.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "db/api_tokens.h"
#include "db/connection.h"
#include "paths.h"
#include "process.h"
#include "startup.h"
#include "support/gui_fixture.h"
#include "support/pulse_fixture.h"
#include "support/shell_program.h"

namespace parlowen::test {

inline const std::string kProgram = PARLOWEN_PROGRAM;
inline const std::string kAppId = PARLOWEN_APP_ID;

// The length in seconds of a finished WAV file: its RIFF and data lengths both match the
// file's size. None for a file that is missing, cut short or still being written.
inline std::optional<double> finished_wav_seconds(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    std::uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  if (u32(4) != bytes.size() - 8) return std::nullopt;
  std::uint32_t rate = 0, block = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const auto id = bytes.substr(at, 4);
    const auto size = u32(at + 4);
    if (id == "fmt ") {
      rate = u32(at + 12);
      block = u32(at + 20) & 0xffff;
    } else if (id == "data") {
      if (at + 8 + size != bytes.size() || rate == 0 || block == 0) return std::nullopt;
      return static_cast<double>(size / block) / rate;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

class RecordingProgram : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "shell-test-token";

  // Starts the program with setup done, no automatic transcription unless `settings` say
  // otherwise, and the API on a port of the system's choice; returns once set-up has run
  // and the API listens.
  // Driven: started by WebKitWebDriver, whose pages the test can then read.
  void start(std::map<std::string, std::string> settings = {}, bool driven = false) {
    ASSERT_EQ(daemon.start_error(), "");
    ASSERT_TRUE(session.ready()) << session.error();
    settings.emplace("setup_completed", "true");
    settings.emplace("auto_transcribe", "false");
    settings.emplace("api_enabled", "true");
    settings.emplace("api_port", "0");
    ASSERT_EQ(prepare_data(session, kAppId, settings), "");
    ASSERT_TRUE(db::api_tokens::create(database(), kToken, "shell tests", std::nullopt));

    std::map<std::string, std::string> env = extra_env;
    for (const auto& [k, v] : daemon.client_env())
      if (k.starts_with("PULSE_")) env.emplace(k, v);
    if (driven) {
      WebDriverOptions options;
      options.env = env;
      driver.emplace(session, program_file, std::move(options));
      ASSERT_TRUE(driver->ready()) << driver->error();
    } else {
      program = session.start(program_file, {}, env);
      ASSERT_TRUE(program);
    }
    static const std::regex listening(R"(API server auto-started on port (\d+))");
    std::smatch m;
    ASSERT_TRUE(wait_until([&] {
      const auto text = log_text(session, kAppId);
      if (menu.items().empty() || !std::regex_search(text, m, listening)) return false;
      port = m[1].str();
      return true;
    })) << diagnostics();
  }

  std::string diagnostics() {
    return "program stderr:\n" + read_text(driver ? driver->log_file() : session.stderr_file()) + "\nlog:\n" +
           log_text(session, kAppId);
  }

  // The tray's start/stop item.
  std::string toggle_text() {
    const auto labels = menu.labels();
    return labels.size() == 4 ? labels[2] : "";
  }

  // The test's own connection to the program's database.
  db::Connection& database() {
    if (!conn) conn.emplace(std::move(*db::connection::open(session.data_dir(kAppId))));
    return *conn;
  }
  // The first column of the first row of `sql` as text; empty when there is none.
  std::string text(const std::string& sql) { return query_text(database(), sql); }
  std::filesystem::path recordings() const { return paths::recordings_dir(session.data_dir(kAppId)); }

  // A request to the program's API (with a JSON body when one is given); answers the
  // status code, or 0 when none came.
  long api(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::vector<std::string> args = {"-s",   "-o",           "/dev/null",
                                     "-w",   "%{http_code}", "-X",
                                     method, "-H",           std::string("Authorization: Bearer ") + kToken};
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://127.0.0.1:" + port + path);
    auto out = process::run(process::Command("curl", std::move(args)));
    return out && out->status.success() ? std::stol(out->stdout_text) : 0;
  }

  // Chooses "Quit Parlowen" and answers the program's status.
  std::optional<process::ExitStatus> quit() {
    if (!menu.choose("Quit Parlowen")) return std::nullopt;
    auto status = program->wait();
    if (!status) return std::nullopt;
    return *status;
  }

  // What start() runs, and the variables it gets on top of the sound server's.
  std::string program_file = kProgram;
  std::map<std::string, std::string> extra_env;

  // Declared in this order so that the program goes first, then its desktop, then the sound.
  PulseDaemon daemon;
  GuiSession session;
  TrayMenu menu{session, kAppId};
  std::optional<db::Connection> conn;
  std::optional<process::Child> program;
  std::optional<WebDriver> driver;
  std::string port;
};

}  // namespace parlowen::test
