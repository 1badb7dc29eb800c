#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_app.h"

namespace parlowen::test {

// Selects a generated English Whisper model (made once per test program) as the app's
// transcription model, as a finished download leaves it.
void select_test_whisper_model(FakeApp& app);
// The same on `conn`, with the model put into `models_dir`.
void select_test_whisper_model(db::Connection& conn, const std::filesystem::path& models_dir);

// Writes `frames` as the recorder writes a recording (16-bit PCM, 2 channels, 16 kHz): pairs
// of the microphone's sample and the system sound's.
void write_recording_wav(const std::filesystem::path& path, const std::vector<short>& frames);

// A recording as the recorder writes it (16-bit PCM, 2 channels, 16 kHz): a tone on the
// microphone side and a quieter one on the system side.
void write_test_recording(const std::filesystem::path& path, double seconds);

// A finished recording of `seconds`: a WAV file as the recorder writes it (16-bit, 2
// channels, 16 kHz, a tone on each side) and its `completed` session with a recording title.
std::int64_t add_recorded_session(FakeApp& app, const std::string& file_name, double seconds);

}  // namespace parlowen::test
