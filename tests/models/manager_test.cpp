/*
 * Checks how model types and stored relative paths map to places under the cache directory's
 * models folder, and that deleting a model file can be repeated. The path tests compare results
 * alone; the delete test works on real files in a temp directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "models/manager.h"
#include "models/registry.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

TEST(ModelManager, SubdirectoryPerType) {
  EXPECT_EQ(models::registry::model_subdir("transcription"), "whisper");
  EXPECT_EQ(models::registry::model_subdir("summarization"), "llm");
  // Types are matched exactly, so a capital letter or another spelling falls through to the shared
  // folder.
  for (const char* other : {"Transcription", "summarisation", "", "other"}) {
    EXPECT_EQ(models::registry::model_subdir(other), "other") << other;
  }
  EXPECT_EQ(models::manager::models_cache_dir("/c", "whisper"), std::filesystem::path("/c/models/whisper"));
}

TEST(ModelManager, StoredPathsStayInsideTheModelsDirectory) {
  auto ok = models::manager::model_file_path("/c", "whisper/ggml-small.en.bin");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, std::filesystem::path("/c/models/whisper/ggml-small.en.bin"));
  // Resolved, whisper/../../x would be /c/x, outside models, and whisper/.. would be models
  // itself. An empty path and a doubled slash are refused too.
  for (const char* bad : {"/etc/passwd", "../x", "whisper/../../x", "whisper/..", "", "whisper//x"}) {
    auto r = models::manager::model_file_path("/c", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), std::string("Invalid model file path: ") + bad);
  }
}

TEST(ModelManager, DeleteRemovesTheFileAndToleratesAMissingOne) {
  TempDir dir;
  const auto file = dir / "m.bin";
  std::ofstream(file) << "x";
  ASSERT_TRUE(models::manager::delete_model_file(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(models::manager::delete_model_file(file));
  EXPECT_TRUE(models::manager::delete_model_file(dir / "no" / "such"));

  // A directory in its place cannot be removed as a file.
  std::filesystem::create_directories(dir / "d");
  // The directory is empty, and std::filesystem::remove would delete it; the error expected here
  // rules that out.
  auto r = models::manager::delete_model_file(dir / "d");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("IO error: ")) << r.error();
}

}  // namespace
}  // namespace parlowen::test
