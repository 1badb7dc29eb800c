// whisper.cpp's and ggml's messages in the program's log.
#include "transcription/whisper_log.h"

#include <gtest/gtest.h>
#include <whisper.h>

#include "startup.h"
#include "support/checks.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

// whisper.cpp's messages come in pieces; the core's start makes each a whole line of the log.
TEST(WhisperLog, MessagesJoinTheLogAsWholeLinesAtTheirLevels) {
  TempDir dir;
  ASSERT_TRUE(startup::start_core(dir / "data", dir / "cache"));
  EXPECT_EQ(whisper_init_from_file_with_params((dir / "missing.bin").c_str(), whisper_context_default_params()),
            nullptr);
  std::string file;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "data" / "logs")) file += read_file(entry.path());
  EXPECT_NE(file.find(" ERROR whisper_cpp: "), std::string::npos) << file;
  EXPECT_NE(file.find((dir / "missing.bin").string()), std::string::npos) << file;
  EXPECT_EQ(file.find("\n\n"), std::string::npos) << file;
}

}  // namespace
}  // namespace parlowen::test
