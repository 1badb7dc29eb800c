// Start-up stops of the real program: the stop's text on standard error and in a dialog for
// whoever started it from the desktop, nothing of it in the log file, and a non-zero status.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "db/sqlite.h"
#include "startup.h"
#include "support/gui_fixture.h"
#include "support/shell_program.h"

namespace parlowen::test {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = PARLOWEN_PROGRAM;
const std::string kAppId = PARLOWEN_APP_ID;

class StartupStops : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(session.ready()) << session.error(); }

  // Runs the program until it shows its dialog, then ends it; answers whether it did both.
  ::testing::AssertionResult shows_the_stop(const std::map<std::string, std::string>& env = {}) {
    auto program = session.start(kProgram, {}, env);
    if (!program) return ::testing::AssertionFailure() << "not started";
    const bool shown = wait_until([&] { return session.visible_windows("Parlowen", program->pid()).size() == 1; });
    (void)program->kill();
    auto status = program->wait();
    if (!shown) return ::testing::AssertionFailure() << "no dialog";
    if (!status || status->success()) return ::testing::AssertionFailure() << "ended well";
    return ::testing::AssertionSuccess();
  }
  std::string stderr_text() { return read_text(session.stderr_file()); }

  GuiSession session;
};

TEST_F(StartupStops, ADataFolderWhereNothingCanBeCreatedStopsBeforeAnyLogFile) {
  // The data home is a plain file: nothing can be created below it.
  const auto blocked = session.dir() / "blocked";
  std::ofstream(blocked) << "not a folder";
  ASSERT_TRUE(shows_the_stop({{"XDG_DATA_HOME", blocked.string()}})) << stderr_text();
  EXPECT_NE(stderr_text().find("failed to create log file appender: "), std::string::npos) << stderr_text();
  for (const auto& entry : fs::recursive_directory_iterator(session.dir().path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("parlowen.")) << entry.path();
}

struct DatabaseStop {
  const char* name;
  // Spoils the prepared data folder before the start.
  std::function<void(const fs::path& data)> spoil;
  const char* text;
};

void PrintTo(const DatabaseStop& c, std::ostream* os) { *os << c.name; }

void run_sql(const fs::path& data, const char* sql) {
  auto conn = startup::prepare_database(data);
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->execute_batch(sql));
}

class DatabaseStops : public StartupStops, public ::testing::WithParamInterface<DatabaseStop> {};

TEST_P(DatabaseStops, EachStepStopsWithItsTextOnStandardErrorAndInADialog) {
  const auto data = session.data_dir(kAppId);
  GetParam().spoil(data);
  ASSERT_TRUE(shows_the_stop()) << stderr_text();
  const std::string line = std::string(GetParam().text) + ": ";
  std::string lines = "\n";
  lines += stderr_text();
  EXPECT_NE(lines.find("\n" + line), std::string::npos) << lines;
  // The log file has the start's line and nothing of the stop.
  const auto logged = log_text(session, kAppId);
  EXPECT_NE(logged.find("Parlowen starting"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(GetParam().text), std::string::npos) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, DatabaseStops,
    ::testing::Values(
        DatabaseStop{"open", [](const fs::path& data) { fs::create_directories(data / "parlowen.db"); },
                     "failed to open database"},
        DatabaseStop{"migrations",
                     [](const fs::path& data) {
                       run_sql(data, "DROP INDEX idx_api_tokens_token; CREATE VIEW idx_api_tokens_token AS SELECT 1");
                     },
                     "failed to run migrations"},
        DatabaseStop{"settings",
                     [](const fs::path& data) {
                       run_sql(data,
                               "CREATE TRIGGER keep BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, "
                               "'settings stay'); END");
                     },
                     "failed to seed default settings"},
        DatabaseStop{"templates",
                     [](const fs::path& data) {
                       // A row that differs from its seed, so that the start has one to write.
                       run_sql(data,
                               "UPDATE summary_templates SET system_prompt = 'edited' WHERE slug = 'general'; "
                               "CREATE TRIGGER keep BEFORE UPDATE ON summary_templates BEGIN SELECT "
                               "RAISE(ABORT, 'templates stay'); END");
                     },
                     "failed to seed default templates"},
        DatabaseStop{"models",
                     [](const fs::path& data) {
                       run_sql(data,
                               "UPDATE models SET display_name = 'old name' WHERE id = 'whisper-tiny-en'; "
                               "CREATE TRIGGER keep BEFORE UPDATE ON models BEGIN SELECT RAISE(ABORT, 'models "
                               "stay'); END");
                     },
                     "failed to seed model registry"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace parlowen::test
