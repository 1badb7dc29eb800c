#include <gtest/gtest.h>

#include <fstream>

#include "http/client.h"
#include "models/downloader.h"
#include "models/manager.h"
#include "models/registry.h"
#include "support/temp_dir.h"

namespace parlowen::test {
namespace {

TEST(ModelFiles, SubdirectoryPerType) {
  EXPECT_EQ(models::registry::model_subdir("transcription"), "whisper");
  EXPECT_EQ(models::registry::model_subdir("summarization"), "llm");
  for (const char* other : {"Transcription", "summarisation", "", "other"}) {
    EXPECT_EQ(models::registry::model_subdir(other), "other") << other;
  }
  EXPECT_EQ(models::manager::models_cache_dir("/c", "whisper"), std::filesystem::path("/c/models/whisper"));
}

TEST(ModelFiles, StoredPathsStayInsideTheModelsDirectory) {
  auto ok = models::manager::model_file_path("/c", "whisper/ggml-small.en.bin");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, std::filesystem::path("/c/models/whisper/ggml-small.en.bin"));
  for (const char* bad : {"/etc/passwd", "../x", "whisper/../../x", "whisper/..", "", "whisper//x"}) {
    auto r = models::manager::model_file_path("/c", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), std::string("Invalid model file path: ") + bad);
  }
}

TEST(ModelFiles, DeleteRemovesTheFileAndToleratesAMissingOne) {
  TempDir dir;
  const auto file = dir / "m.bin";
  std::ofstream(file) << "x";
  ASSERT_TRUE(models::manager::delete_model_file(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(models::manager::delete_model_file(file));
  EXPECT_TRUE(models::manager::delete_model_file(dir / "no" / "such"));

  // A directory in its place cannot be removed as a file.
  std::filesystem::create_directories(dir / "d");
  auto r = models::manager::delete_model_file(dir / "d");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("IO error: ")) << r.error();
}

TEST(ModelFiles, FileNameFromUrl) {
  const std::pair<const char*, const char*> good[] = {
      {"https://h/ggml-small.en.bin", "ggml-small.en.bin"},
      {"https://h/a/b/model.gguf?download=true", "model.gguf"},
      {"https://h/m.bin#part", "m.bin"},
      {"plain.bin", "plain.bin"},
      {"https://h/%2E%2E", "%2E%2E"},
  };
  for (const auto& [url, name] : good) {
    auto r = models::downloader::file_name_from_url(url);
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(*r, name);
  }
  for (const char* url : {"https://h/", "https://h/a/.", "https://h/..", "https://h/?x=1", "https://h/a\\b", ""}) {
    auto r = models::downloader::file_name_from_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().display(), std::string("Invalid file name in download URL: ") + url);
  }
}

TEST(ModelFiles, ProgressJsonAndStatusTexts) {
  using models::downloader::DownloadProgress;
  EXPECT_EQ(to_json(DownloadProgress{"whisper-tiny-en", 512, 1024, 0.5}).dump(),
            R"({"model_id":"whisper-tiny-en","downloaded_bytes":512,"total_bytes":1024,"progress":0.5})");
  EXPECT_EQ(to_json(DownloadProgress{"llama-server", 7, std::nullopt, 1.0}).dump(),
            R"({"model_id":"llama-server","downloaded_bytes":7,"total_bytes":null,"progress":1.0})");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http::status_text(299), "299");
}

}  // namespace
}  // namespace parlowen::test
