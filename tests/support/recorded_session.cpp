/*
 * Puts on disk and into the database what a finished model download and a finished recording leave
 * behind, so that tests can start from there. A session is built from the file up: a tone is
 * computed, written as a WAV file, then named in a new row. Both the model row and the session row
 * refer to files that these functions place in the app's own folders.
 */
#include "support/recorded_session.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "fixtures/whisper_model.h"

namespace parlowen::test {

void select_test_whisper_model(db::Connection& conn, const std::filesystem::path& models_dir) {
  static TempDir dir;
  // Runs on the first call only; later calls copy the same file. `dir` is declared first, so it is
  // destroyed after the path that points into it.
  static const auto model = [] {
    auto path = dir / "english.bin";
    write_whisper_model(path, {WhisperModelKind::English});
    return path;
  }();
  const auto whisper = models_dir / "whisper";
  std::filesystem::create_directories(whisper);
  std::filesystem::copy_file(model, whisper / "ggml-test.bin", std::filesystem::copy_options::overwrite_existing);
  // The stored path is relative to `models_dir`. An UPDATE adds no row, so `whisper-small-en` must
  // already be in the table.
  ASSERT_TRUE(
      conn.execute("UPDATE models SET status = 'ready', is_selected = 1, file_path = 'whisper/ggml-test.bin' "
                   "WHERE id = 'whisper-small-en'"));
}

void select_test_whisper_model(FakeApp& app) { select_test_whisper_model(app.db(), app.dir() / "cache" / "models"); }

void write_recording_wav(const std::filesystem::path& path, const std::vector<short>& frames) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // libsndfile counts frames, not samples: 32000 shorts are 16000 pairs, one second of sound.
  const auto count = static_cast<sf_count_t>(frames.size() / 2);
  EXPECT_EQ(sf_writef_short(f, frames.data(), count), count);
  sf_close(f);
}

void write_test_recording(const std::filesystem::path& path, double seconds) {
  const auto frames = static_cast<std::size_t>(seconds * 16000.0);
  std::vector<short> data(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // Even indexes are the microphone, odd ones the system sound. The peaks, 9000 and 3000, stay
    // within a short's 32767.
    data[2 * i] = static_cast<short>(9000.0 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
    data[2 * i + 1] = static_cast<short>(3000.0 * std::sin(2.0 * std::numbers::pi * 330.0 * t));
  }
  write_recording_wav(path, data);
}

std::int64_t add_recorded_session(FakeApp& app, const std::string& file_name, double seconds) {
  const auto recordings = app.dir() / "data" / "recordings";
  std::filesystem::create_directories(recordings);
  write_test_recording(recordings / file_name, seconds);
  EXPECT_TRUE(app.db().execute(
      "INSERT INTO sessions (title, audio_file_path, status, duration_seconds, created_at) VALUES ('Recording 16 Dec "
      "2026 09:00', ?1, 'completed', ?2, '2026-12-16T09:00:00+01:00')",
      file_name, seconds));
  // This is the id of the INSERT above, so no other insert may come between on this connection.
  return app.db().last_insert_rowid();
}

}  // namespace parlowen::test
