/*
 * Writes small files with chosen first bytes and checks which of them pass as a Whisper or GGUF
 * model. A table drives not_of_kind, which returns nothing for a file that fits and a reason for
 * one that does not. The last lines check how a model type selects the kind.
 */
#include "models/model_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

using models::model_file::Kind;

// Lowest byte first, so 3 becomes 03 00 00 00. The brace list builds the string from four chars,
// which keeps zero bytes that a C string would end at.
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
          static_cast<char>(v >> 24)};
}

// What a downloaded file must begin with before it takes its final name, by its kind.
TEST(ModelFile, AFileIsOfItsKindOnlyByItsFirstBytes) {
  struct Case {
    const char* name;
    Kind kind;
    std::optional<std::string> bytes;  // none: no file
    bool of_kind;
  };
  const std::string ggml = le32(models::model_file::kWhisperMagic) + std::string(100, '\0');
  const std::string gguf = "GGUF";
  // Whisper needs the four magic bytes and nothing after them. GGUF needs eight: the letters, then
  // version 2 or 3. Any passes even without a file.
  const Case cases[] = {
      {"ggml as Whisper", Kind::Whisper, ggml, true},
      {"the magic alone", Kind::Whisper, ggml.substr(0, 4), true},
      {"three bytes of it", Kind::Whisper, ggml.substr(0, 3), false},
      {"the magic's letters in reading order", Kind::Whisper, "ggml" + std::string(100, '\0'), false},
      {"GGUF as Whisper", Kind::Whisper, gguf + le32(3), false},
      {"empty as Whisper", Kind::Whisper, "", false},
      {"no file as Whisper", Kind::Whisper, std::nullopt, false},
      {"GGUF 2", Kind::Gguf, gguf + le32(2) + "rest", true},
      {"GGUF 3", Kind::Gguf, gguf + le32(3), true},
      {"GGUF 1", Kind::Gguf, gguf + le32(1), false},
      {"GGUF 4", Kind::Gguf, gguf + le32(4), false},
      {"GGUF without a version", Kind::Gguf, gguf, false},
      {"ggml as GGUF", Kind::Gguf, ggml, false},
      {"anything as Any", Kind::Any, "x", true},
      {"no file as Any", Kind::Any, std::nullopt, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir / "model.part";
    // The cases share one path, so a case without bytes would otherwise find the file of the case
    // before it.
    std::filesystem::remove(file);
    if (c.bytes) std::ofstream(file, std::ios::binary) << *c.bytes;
    const auto why = models::model_file::not_of_kind(file, c.kind);
    EXPECT_EQ(!why.has_value(), c.of_kind) << why.value_or("");
    // The reason is compared with its {} in place: not_of_kind leaves the file's name for its
    // caller to fill in.
    if (why)
      EXPECT_EQ(*why, c.kind == Kind::Whisper ? "a Whisper model: {} does not begin with a ggml header"
                                              : "a language model: {} does not begin with a GGUF header and version");
  }
  EXPECT_EQ(models::model_file::kind_of("transcription"), Kind::Whisper);
  EXPECT_EQ(models::model_file::kind_of("summarization"), Kind::Gguf);
  for (const char* other : {"Transcription", "", "other"}) EXPECT_EQ(models::model_file::kind_of(other), Kind::Any);
}

}  // namespace
}  // namespace parlowen::test
