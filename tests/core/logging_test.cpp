// The program's logger: line layout, the daily file with its retention, the console's
// colours and the filter. `log::init` installs the logger once per process; ctest runs each
// test in a process of its own. The day is taken from a clock the test sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "commands/logs.h"
#include "logging.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

using namespace std::chrono;
using log::Level;

// 2025-03-14T09:05:02Z and the days around it.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMarch14 = 1741943102;

// A clock that stands still until a test moves it. The logger's copy of the function shares the
// counter through the shared pointer, so adding to seconds moves the time of a logger already
// installed, and the counter lives as long as either needs it.
struct TestClock {
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(kMarch14);
  log::Clock clock() const {
    return [s = seconds] { return system_clock::time_point(std::chrono::seconds(s->load())); };
  }
};

// The whole file as text; one that cannot be opened gives an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The set makes comparisons independent of the order in which the directory is read. A folder that
// does not exist throws.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// "parlowen.2025-03-{day}.log" for the days of March 2025 (and of February below 1).
std::string march(int day) {
  // Day 0 is fourteen days before the 14th, so 28 February, and day -6 is 22 February.
  return log::daily_file_name(system_clock::time_point(seconds(kMarch14 + (day - 14) * kDay)));
}

// Gives each test a log folder two levels below a fresh temporary one. Neither level exists until
// init or the test creates it.
class Logger : public ::testing::Test {
 protected:
  std::filesystem::path logs() const { return dir / "data" / "logs"; }
  // Passes the filter, the colour and the clock explicitly. The tests of the environment's
  // variables call log::init with the folder alone instead.
  Expected<void> init(bool color = false) {
    return log::init(logs(), log::Options{log::Filter(), color, clock.clock()});
  }

  TempDir dir;
  TestClock clock;
};

TEST_F(Logger, DailyFileNamesFollowTheUtcDay) {
  EXPECT_EQ(march(14), "parlowen.2025-03-14.log");
  EXPECT_EQ(march(1), "parlowen.2025-03-01.log");
  EXPECT_EQ(march(0), "parlowen.2025-02-28.log");
  // The last microsecond of a UTC day and the first of the next.
  const auto midnight = system_clock::time_point(seconds(kMarch14 - kMarch14 % kDay + kDay));
  // The test's time is 32,702 seconds into its day (9 h 5 min 2 s). Taking that off and adding
  // 86,400 gives the midnight that begins the 15th.
  EXPECT_EQ(log::daily_file_name(midnight - microseconds(1)), "parlowen.2025-03-14.log");
  EXPECT_EQ(log::daily_file_name(midnight), "parlowen.2025-03-15.log");
}

TEST_F(Logger, LinesHaveTheLayoutInTheDaysFileAndOnThePlainConsole) {
  // Captured from before init, so that the console's text can be compared with the file as a
  // whole.
  testing::internal::CaptureStderr();
  ASSERT_EQ(init(), (Expected<void>()));
  log::info("parlowen_lib", "Parlowen starting \u2014 logs at {}", logs().string());
  log::warn("parlowen_lib::commands::recording", "careful");
  // A line break in a message stays inside its line.
  log::error("frontend", "two\nlines");
  log::debug("parlowen_lib", "not under the default filter");
  const auto console = testing::internal::GetCapturedStderr();

  const auto file = read(logs() / "parlowen.2025-03-14.log");
  EXPECT_EQ(names_in(logs()), std::set<std::string>{"parlowen.2025-03-14.log"});
  // Six digits of fraction and a Z for UTC. The level after it is padded on the left to five
  // characters, hence the two spaces before INFO and WARN and the single one before ERROR.
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  // The four backslashes reach the regex as two, which match one backslash in the file: the
  // message's line break is written as a backslash and an n. regex_match has to cover the whole
  // file, so the debug line would fail it too.
  const std::regex layout(stamp + "  INFO parlowen_lib: Parlowen starting \u2014 logs at " + logs().string() + "\n" +
                          stamp + "  WARN parlowen_lib::commands::recording: careful\n" + stamp +
                          " ERROR frontend: two\\\\nlines\n");
  EXPECT_TRUE(std::regex_match(file, layout)) << file;
  EXPECT_EQ(console, file);
}

// A line the filter drops is still a success for the frontend, and an empty message still gives a
// line, with the space after the colon kept.
TEST_F(Logger, FrontendDebugLinesAreDroppedByTheDefaultFilter) {
  ASSERT_TRUE(init());
  EXPECT_TRUE(commands::logging::log_from_frontend("debug", "hidden"));
  EXPECT_TRUE(commands::logging::log_from_frontend("info", ""));
  const auto file = read(logs() / march(14));
  EXPECT_EQ(file.find("hidden"), std::string::npos);
  EXPECT_TRUE(file.ends_with("  INFO frontend: \n")) << file;
}

TEST_F(Logger, TheDaysFileIsAppendedTo) {
  std::filesystem::create_directories(logs());
  std::ofstream(logs() / march(14)) << "earlier line\n";
  ASSERT_TRUE(init());
  log::info("t", "later line");
  const auto file = read(logs() / march(14));
  EXPECT_TRUE(file.starts_with("earlier line\n")) << file;
  EXPECT_TRUE(file.ends_with(" INFO t: later line\n")) << file;
}

TEST_F(Logger, StartKeepsTheNewestThirteenOlderFilesBesideTheDaysFile) {
  std::filesystem::create_directories(logs());
  std::set<std::string> expected;
  // Made oldest first, so that the order of birth agrees with the order of the names. Of the
  // twenty, days 1 to 13 are to stay and the seven from -6 to 0 to go. With the file of the 14th
  // that makes fourteen log files.
  for (int day = -6; day <= 13; ++day) {  // twenty older days, oldest first
    std::ofstream(logs() / march(day)) << "x\n";
    if (day >= 1) expected.insert(march(day));
  }
  // A file that is not a log is neither counted nor deleted.
  std::ofstream(logs() / "other.txt") << "not a log file\n";
  expected.insert("other.txt");
  ASSERT_TRUE(init());
  expected.insert(march(14));
  EXPECT_EQ(names_in(logs()), expected);
}

// The birth time of a file, where the file system reports one.
std::optional<std::pair<std::int64_t, std::uint32_t>> born(const std::filesystem::path& p) {
  struct statx stx {};
  // A successful call is not enough: the mask tells whether the file system filled in the birth
  // time.
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) return std::nullopt;
  return std::pair<std::int64_t, std::uint32_t>(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
}

TEST_F(Logger, TheFirstBornGoesFirstWhateverItsName) {
  std::filesystem::create_directories(logs());
  // The newest name among the older files, but born first. Fourteen older files are one more than
  // is kept, so this one goes while day 0, the oldest name, stays.
  const auto first = logs() / march(13);
  std::ofstream(first) << "x\n";
  const auto first_born = born(first);
  if (!first_born) GTEST_SKIP() << "the file system reports no birth times";
  // Fourteen in all; the others are born after it (made again until the clock has moved on).
  for (int day = 0; day <= 12; ++day) {
    const auto p = logs() / march(day);
    auto make = [&p] { std::ofstream(p, std::ios::trunc) << "x\n"; };
    // The file is removed before each new try because truncating it would keep its birth time.
    // File times advance in steps, so files made quickly one after another can share one; the loop
    // goes on until this one is strictly later. An empty result compares as lower than any time
    // and also leads to another try.
    for (make(); born(p) <= first_born; make()) std::filesystem::remove(p);
  }
  ASSERT_TRUE(init());
  const auto names = names_in(logs());
  EXPECT_FALSE(names.contains(march(13)));
  EXPECT_TRUE(names.contains(march(0)));
  EXPECT_EQ(names.size(), 14u);
}

TEST_F(Logger, ANewDayStartsANewFileAndPrunesAgain) {
  std::filesystem::create_directories(logs());
  for (int day = 1; day <= 13; ++day) std::ofstream(logs() / march(day)) << "x\n";
  ASSERT_TRUE(init());  // 13 older files and the day's: nothing to delete yet
  EXPECT_EQ(names_in(logs()).size(), 14u);
  log::info("t", "on the 14th");
  // The next line logged has to land in the new day's file already. The older files are now days 1
  // to 14, one too many, so day 1 is deleted and the count stays at fourteen.
  clock.seconds->fetch_add(kDay);
  log::info("t", "on the 15th");
  log::info("t", "still the 15th");

  auto names = names_in(logs());
  EXPECT_EQ(names.size(), 14u);
  EXPECT_FALSE(names.contains(march(1)));
  EXPECT_TRUE(names.contains(march(2)));
  EXPECT_TRUE(read(logs() / march(14)).ends_with(" INFO t: on the 14th\n"));
  const auto next = read(logs() / march(15));
  EXPECT_EQ(next.find("14th"), std::string::npos);
  EXPECT_NE(next.find(" INFO t: on the 15th\n"), std::string::npos);
  EXPECT_TRUE(next.ends_with(" INFO t: still the 15th\n"));
}

TEST_F(Logger, ANewDaysFileThatCannotBeOpenedLeavesTheLinesInTheOldOne) {
  ASSERT_TRUE(init());
  // Opening a folder for writing fails whatever rights the user has, so the test also works for
  // root.
  std::filesystem::create_directories(logs() / march(15));  // a folder where the file should be
  log::info("t", "first");
  clock.seconds->fetch_add(kDay);
  testing::internal::CaptureStderr();
  log::info("t", "second");
  log::info("t", "third");
  const auto console = testing::internal::GetCapturedStderr();
  // The line break in front requires the report to stand on a line of its own.
  const std::string report = "\nCouldn't create writer for logs: Is a directory (os error 21)\n";
  const auto at = console.find(report);
  EXPECT_NE(at, std::string::npos) << console;
  // The search goes on behind the first report: the third line must not bring a second one, though
  // its day's file is still missing.
  EXPECT_EQ(console.find("Couldn't", at + report.size()), std::string::npos) << "reported once per day change";
  const auto file = read(logs() / march(14));
  EXPECT_NE(file.find(" INFO t: second\n"), std::string::npos);
  EXPECT_TRUE(file.ends_with(" INFO t: third\n"));
}

TEST_F(Logger, AFolderThatCannotBeCreatedStopsStartUpAndASecondInstallIsRefused) {
  // A plain file in the place of a parent folder makes creating the log folder fail.
  std::ofstream(dir / "data") << "a file where the data folder should be";
  auto failed = init();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to create log file appender: Not a directory (os error 20)");

  // With the obstacle gone the same call succeeds, so the failed attempt has installed nothing.
  // Only the call after that one meets an installed logger.
  std::filesystem::remove(dir / "data");
  ASSERT_TRUE(init());
  auto again = init();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("failed to set global default subscriber: ")) << again.error();
}

TEST_F(Logger, TheConsoleIsColouredUnlessAskedNotToAndTheFileNever) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(init(true));
  log::warn("t", "coloured");
  const auto console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("\x1b["), std::string::npos) << console;
  // Found in one piece, so no colour code comes between the target and the message or before the
  // line's end.
  EXPECT_NE(console.find(" t: coloured\n"), std::string::npos);
  EXPECT_EQ(read(logs() / march(14)).find('\x1b'), std::string::npos);
}

// The environment's two switches, one process per value.
struct Environment {
  const char* no_color;  // nullptr: unset
  // Here too nullptr leaves the variable unset, a separate case from an empty value.
  const char* filter;
};

// Sets both variables before the test's body calls init, and removes them afterwards. A null value
// is actively unset, so that the environment the tests are started from has no influence.
class LoggerEnvironment : public Logger, public ::testing::WithParamInterface<Environment> {
 protected:
  void SetUp() override {
    const auto& p = GetParam();
    if (p.no_color)
      ::setenv("NO_COLOR", p.no_color, 1);
    else
      ::unsetenv("NO_COLOR");
    if (p.filter)
      ::setenv(log::kFilterVariable, p.filter, 1);
    else
      ::unsetenv(log::kFilterVariable);
  }
  void TearDown() override {
    ::unsetenv("NO_COLOR");
    ::unsetenv(log::kFilterVariable);
  }
};

TEST_P(LoggerEnvironment, ColourFollowsNoColor) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(log::init(logs()));
  log::info("t", "line");
  const auto console = testing::internal::GetCapturedStderr();
  // An empty NO_COLOR counts as not set: the row with an empty value still expects colours.
  const bool plain = GetParam().no_color && *GetParam().no_color;
  EXPECT_EQ(console.find('\x1b') == std::string::npos, plain) << console;
}

TEST_P(LoggerEnvironment, FilterFollowsTheVariable) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(log::init(logs()));
  log::debug("parlowen_lib::commands::recording", "commands debug");
  log::debug("parlowen_lib::db", "db debug");
  log::info("parlowen_lib::db", "db info");
  (void)testing::internal::GetCapturedStderr();
  std::string lines;
  std::ifstream in;
  // This init is not given the test's clock, so the file's name is not known beforehand and
  // whatever the folder holds is read.
  for (const auto& e : std::filesystem::directory_iterator(logs())) lines += read(e.path());
  const std::string filter = GetParam().filter ? GetParam().filter : "";
  // The remaining values, unset, empty and not a directive, all have to behave like the default
  // filter: info is written, debug is not.
  const bool all_debug = filter == "debug";
  const bool commands_debug = all_debug || filter == "parlowen_lib::commands=debug";
  EXPECT_EQ(lines.find("commands debug") != std::string::npos, commands_debug) << lines;
  EXPECT_EQ(lines.find("db debug") != std::string::npos, all_debug) << lines;
  EXPECT_NE(lines.find("db info"), std::string::npos) << lines;
}

// Each row runs both tests above, so five rows make ten tests.
INSTANTIATE_TEST_SUITE_P(Values, LoggerEnvironment,
                         ::testing::Values(Environment{nullptr, nullptr}, Environment{"", "debug"},
                                           Environment{"1", "parlowen_lib::commands=debug"},
                                           Environment{"1", "not a directive"}, Environment{nullptr, ""}));

TEST(LogFilter, ParsesLevelsAndTargetPrefixes) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  // A directive for one target leaves the others at info: with parlowen_lib::commands=debug alone,
  // parlowen_lib::db still writes info but not debug. Level names are accepted in capitals too.
  // The last two rows give the longer prefix once second and once first, so the order of the
  // directives must not matter.
  const std::vector<Case> cases = {
      {"info", Level::Info, "any", true},
      {"info", Level::Debug, "any", false},
      {"warn", Level::Info, "any", false},
      {"error", Level::Error, "any", true},
      {"trace", Level::Debug, "any", true},
      {"DEBUG", Level::Debug, "any", true},
      {"parlowen_lib::commands=debug", Level::Debug, "parlowen_lib::commands::recording", true},
      {"parlowen_lib::commands=debug", Level::Debug, "parlowen_lib::commands", true},
      {"parlowen_lib::commands=debug", Level::Debug, "parlowen_lib::db", false},
      {"parlowen_lib::commands=debug", Level::Info, "parlowen_lib::db", true},
      {"error,parlowen_lib=warn", Level::Warn, "parlowen_lib::db", true},
      {"error,parlowen_lib=warn", Level::Warn, "frontend", false},
      // The longest matching prefix decides.
      {"parlowen_lib=error, parlowen_lib::db=debug", Level::Debug, "parlowen_lib::db", true},
      {"parlowen_lib::db=debug,parlowen_lib=error", Level::Warn, "parlowen_lib::commands", false},
  };
  for (const auto& c : cases) {
    auto filter = log::Filter::parse(c.directives);
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " / " << c.target;
  }
  // One bad part refuses the whole text, as in info,verbose. Empty text is refused here as well,
  // although init accepts an empty variable and uses the default.
  for (const char* bad : {"", "loud", "=debug", "parlowen_lib=", "parlowen_lib=loud", "info,verbose", ","})
    EXPECT_FALSE(log::Filter::parse(bad)) << bad;
}

}  // namespace
}  // namespace parlowen::test
