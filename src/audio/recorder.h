#pragma once

// The recorder: one recording at a time on a thread of the runtime, microphone and system audio
// mixed into a stereo 16 kHz WAV file, and the phase, duration and level the commands read.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace parlowen::runtime {
class Threads;
}

namespace parlowen::audio::recorder {

enum class RecorderPhase { Idle = 0, Recording = 1, Paused = 2 };

// What the recorder, its thread and the status readers share about the latest recording.
struct ActiveRecording {
  std::string wav_path;
  double duration_seconds = 0;  // frames written / 16000
  float audio_level = 0;        // 0..1, of the last cycle
  RecorderPhase phase = RecorderPhase::Idle;
};

// How a recording's thread ended, for the stops that wait for it.
struct Ended {
  bool done = false;
  double duration_seconds = 0;  // of the frames written
};

// Handles shared between the recorder and its recording thread.
struct Shared {
  std::mutex mutex;
  // Notified under `mutex` when a stop is asked for and when a recording's thread ends.
  std::condition_variable changed;
  std::optional<ActiveRecording> state;  // empty until the first recording starts
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> pause_flag{false};
  // Under `mutex`: the latest recording's number (1, 2, ...), whether its file goes once the
  // thread has closed it, whether its thread is reporting a failure of its own, and how its
  // thread ended.
  std::uint64_t generation = 0;
  bool discard = false;
  bool failing = false;
  std::shared_ptr<Ended> ended;
};

// The most frames a recording file holds: a RIFF header counts at most 4 GiB - 1 bytes,
// 36 of them before the audio (about 18 h 38 min at 16 kHz stereo).
inline constexpr std::uint64_t kMaxFrames = (0xFFFFFFFFull - 36) / 4;

// Test seam: a lower limit for the recordings started after it (0 restores kMaxFrames).
void set_frame_limit(std::uint64_t frames);

// How a recording stood when its thread ended without a stop: on a failure, or with its
// file full at the format's limit (finalised, nothing lost but what came after).
struct EndedAlone {
  std::string wav_path;
  double duration_seconds = 0;  // of the frames written
  bool file_created = false;
  bool at_limit = false;
};

// Called on the recording thread after the file is closed and before the phase goes Idle.
using OnEndedAlone = std::function<void(const EndedAlone&)>;

// A stop that has been asked for.
class Stopping {
 public:
  struct Stopped {
    std::string wav_path;
    double duration_seconds = 0;  // written when the thread went idle, or so far after a timeout
  };

  // Returns once the recording thread has gone idle, or after 5 s.
  Stopped wait();

 private:
  friend class Recorder;
  Stopping(std::shared_ptr<Shared> shared, std::shared_ptr<Ended> ended, std::string wav_path)
      : shared_(std::move(shared)), ended_(std::move(ended)), wav_path_(std::move(wav_path)) {}

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Ended> ended_;  // of the recording asked to stop
  std::string wav_path_;
};

// A recording's microphone and system audio, opened before it starts: the sound server may
// take seconds to answer, and nobody needs to wait for the recorder meanwhile.
class Sources {
 public:
  static Result<Sources> open(std::string_view device_id, bool capture_system_audio);
  Sources(Sources&&) noexcept;
  Sources& operator=(Sources&&) noexcept;
  ~Sources();

 private:
  friend class Recorder;
  struct Opened;
  explicit Sources(std::unique_ptr<Opened> opened);
  std::unique_ptr<Opened> opened_;
};

// Records the microphone (left) and the system audio (right) into a stereo 16 kHz
// 16-bit WAV file on a thread of its own, one recording at a time.
class Recorder {
 public:
  Recorder() : shared_(std::make_shared<Shared>()) {}

  // Launches the recording thread of `sources` among `threads`; the streams start and the
  // file is created there. `on_ended` hears of a failure, or the file's limit, that ends the
  // recording before a stop does. When `threads` end first, the recording stops as if asked
  // and its file is kept.
  Result<void> start(const std::string& wav_path, Sources sources, runtime::Threads& threads,
                     OnEndedAlone on_ended = {});
  // The same with the sources opened here, once the recorder is idle.
  Result<void> start(const std::string& wav_path, std::string_view device_id, bool capture_system_audio,
                     runtime::Threads& threads, OnEndedAlone on_ended = {});
  Result<void> pause();
  Result<void> resume();
  // Raises the stop without waiting for the thread; with `discard` the thread deletes the
  // file once it has closed it. "Not recording" also once the thread has failed on its own,
  // and once a stop has been asked for: the first stop decides whether the file stays.
  Result<Stopping> request_stop(bool discard = false);
  // Whether request_stop would be taken now: a recording runs and nothing has ended it yet.
  bool accepts_stop() const;
  // Stops the recording and waits up to 5 s for its thread; answers the file's path.
  Result<std::string> stop();

  // Status of the latest recording; Idle and 0 before the first one.
  RecorderPhase phase() const;
  double duration_seconds() const;
  float audio_level() const;
  // Number of the latest recording started, 0 before the first.
  std::uint64_t generation() const;
  // The file of the recording that runs; none when idle.
  std::optional<std::string> wav_path() const;

 private:
  std::shared_ptr<Shared> shared_;
};

namespace detail {
class Channel;
}

// The recording's conversion and file: both sources brought to 16 kHz mono, each by its
// own streaming resampler, and written side by side (microphone left, system audio right)
// as 16-bit PCM. The header's lengths are kept current after every write, and the file is
// synced to the disk after each second of audio and at the end.
class Mixdown {
 public:
  // Creates (or truncates) the WAV file, its header valid from the start. With `sys_is_silent`
  // the right channel is not waited for.
  static Result<Mixdown> create(const std::string& path, bool sys_is_silent);
  Mixdown(Mixdown&&) noexcept;
  Mixdown& operator=(Mixdown&&) noexcept;
  ~Mixdown();

  // Converts one drain of each source (interleaved samples at their own rate).
  Result<void> add(std::vector<float> mic, std::uint16_t mic_channels, std::uint32_t mic_rate, std::vector<float> sys,
                   std::uint16_t sys_channels, std::uint32_t sys_rate);
  // Emits what the resamplers still hold, as at the end of a stretch of audio.
  Result<void> flush();
  // Writes the frames both channels have; with `all`, or once one channel lags too far
  // behind, the rest of the longer one too, against silence; never past the frame limit.
  // Answers the level meter value of what it wrote; a write that writes nothing answers that
  // of the last one that did (0 before any).
  Result<float> write(bool all);
  // The file holds as many frames as the format allows.
  bool full() const { return frames_ >= max_frames_; }
  // Writes the lengths, syncs and closes the file.
  Result<void> finalize();

  std::uint64_t frames() const { return frames_; }

 private:
  Mixdown() = default;

  struct File;
  std::unique_ptr<File> file_;
  std::unique_ptr<detail::Channel> mic_;
  std::unique_ptr<detail::Channel> sys_;
  bool sys_is_silent_ = false;
  std::uint64_t frames_ = 0;
  std::uint64_t max_frames_ = kMaxFrames;
  std::uint64_t synced_frames_ = 0;
  std::vector<float> mix_;
  std::vector<short> frames_buf_;
  float level_ = 0.0f;
};

// Level meter value of a block of mixed samples: the rms in dB over a 60 dB range.
float level_of(const float* mixed, std::size_t n);

// A float sample as the file stores it: NaN as 0, out-of-range values saturated.
std::int16_t to_pcm16(float sample);

}  // namespace parlowen::audio::recorder
