// What the program writes does not follow the process locale. The desktop shell sets the
// locale from the desktop, so these run under a German one (comma decimal point, German
// month names, no AM/PM), generated here from the system's locale sources.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "commands/recording.h"
#include "commands/session.h"
#include "json_util.h"
#include "process.h"
#include "support/temp_dir.h"
#include "timefmt.h"

namespace parlowen::test {
namespace {

using namespace std::chrono;

// Used both as the name of the generated folder and as the name given to setlocale, which looks
// for that folder under LOCPATH.
constexpr const char* kLocale = "de_DE.UTF-8";

// Generates the locale once for the suite and shares it through static members. A failure there is
// kept as a text in why_, and each test then skips with it instead of failing.
class CommaLocale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const auto out = *dir_ / kLocale;
    // Success is judged by whether the output folder exists, not by the exit status.
    auto made = process::run(process::Command("localedef", {"-i", "de_DE", "-f", "UTF-8", out.string()}));
    if (!made) {
      why_ = "localedef could not be run: " + made.error().display();
    } else if (!std::filesystem::exists(out)) {
      why_ = "localedef made no locale: " + made->stderr_text;
    }
    // LOCPATH has to be set before the first setlocale call for the German locale. A zone of UTC0
    // makes local time equal to UTC, so the expected texts can end in +00:00 on any machine; tzset
    // puts it into effect.
    setenv("LOCPATH", dir_->path().c_str(), 1);
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  static void TearDownTestSuite() {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    dir_.reset();
  }

  // Proves that the locale loads and really has a decimal comma; without that, comparing the two
  // locales would show nothing. The comma is read into a bool before the switch back, because
  // setlocale may overwrite what localeconv returned. The C locale is restored before the
  // assertion, so a failure does not leave the German one set.
  void SetUp() override {
    if (why_) GTEST_SKIP() << *why_;
    ASSERT_NE(std::setlocale(LC_ALL, kLocale), nullptr) << "the generated locale does not load";
    const bool comma = std::string(std::localeconv()->decimal_point) == ",";
    std::setlocale(LC_ALL, "C");
    ASSERT_TRUE(comma) << "the generated locale has no comma decimal point";
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }

  // `make` in the C locale and in the German one.
  static std::pair<std::string, std::string> both(const std::function<std::string()>& make) {
    // Each text is built completely while its locale is set, and C is back before the caller
    // compares them.
    std::setlocale(LC_ALL, "C");
    std::string c = make();
    std::setlocale(LC_ALL, kLocale);
    std::string german = make();
    std::setlocale(LC_ALL, "C");
    return {c, german};
  }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::optional<std::string> why_;
};

TEST_F(CommaLocale, NumbersAndTimeTextsAreThoseOfTheCLocale) {
  // The microseconds tell the formats apart: created_at keeps .482913, while the file name stops
  // at the seconds.
  const sys_time<microseconds> start = sys_days{2025y / 3 / 14} + 9h + 26min + 53s + 482913us;
  commands::session::Session session{
      3, "Meeting", "completed", 3.75, "de", "recording_2025-03-14T09-26-53.wav", "2025-03-14T09:26:53+00:00"};
  struct Case {
    const char* what;
    std::function<std::string()> make;
    const char* expected;
  };
  // The values are ones a locale would change: 12.5 and 3.75 would get a comma, and the 12-hour
  // title has a month name and AM. The level 0.1f also checks the float's short form, as widened
  // to a double it would print as 0.10000000149011612.
  const std::vector<Case> cases = {
      {"recording-status",
       [] {
         return commands::recording::to_json({true, false, 12.5, 0.25f, 7}).dump();
       },
       R"({"is_recording":true,"is_paused":false,"duration_seconds":12.5,"audio_level":0.25,"session_id":7})"},
      {"mic-test-level", [] { return json_util::f32(0.1f).dump(); }, "0.1"},
      {"session", [&] { return commands::session::to_json(session).dump(); },
       R"({"id":3,"title":"Meeting","status":"completed","duration_seconds":3.75,"language":"de",)"
       R"("audio_file_path":"recording_2025-03-14T09-26-53.wav","created_at":"2025-03-14T09:26:53+00:00"})"},
      {"12-hour title", [&] { return commands::recording::session_title(start, "12h"); },
       "Recording Mar 14, 2025 09:26 AM"},
      {"24-hour title", [&] { return commands::recording::session_title(start, std::nullopt); },
       "Recording 14 Mar 2025 09:26"},
      {"file name", [&] { return commands::recording::file_name(start); }, "recording_2025-03-14T09-26-53.wav"},
      {"created_at", [&] { return timefmt::local_rfc3339(start); }, "2025-03-14T09:26:53.482913+00:00"},
  };
  for (const auto& c : cases) {
    const auto [in_c, in_german] = both(c.make);
    // The first check finds a dependence on the locale, the second a text that is wrong in both.
    EXPECT_EQ(in_german, in_c) << c.what;
    EXPECT_EQ(in_c, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace parlowen::test
