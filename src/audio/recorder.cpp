/*
 * Records two live sources into one stereo WAV file on a thread of its own. Sources::open readies
 * the streams, Recorder::start hands them to a Loop, and about every 100 ms the Loop drains both
 * into a Mixdown, which converts them to 16 kHz mono and appends them side by side. The Recorder's
 * methods and the Loop meet only in Shared: the methods raise flags and set the phase, the Loop
 * reads the flags and publishes duration and level. A recording ends by a stop, by the end of the
 * threads, by a failure or by a full file, and the phase goes Idle once the file is closed and the
 * end reported.
 */
#include "audio/recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/loopback/loopback.h"
#include "audio/loopback/stub.h"
#include "audio/mixer.h"
#include "logging.h"
#include "runtime.h"

namespace parlowen::audio::recorder {

namespace {

constexpr const char* kTarget = "parlowen_lib::audio::recorder";
constexpr auto kCycle = std::chrono::milliseconds(100);
constexpr std::uint32_t kRate = mixer::kTargetRate;
// How far one channel may run ahead of the other before the lagging one is padded with
// silence (a source that stalled), in frames.
constexpr std::size_t kMaxSkew = kRate * 3 / 10;

using mixer::StreamResampler;

// Read once per recording, in Mixdown::create, so a change does not reach a recording that already
// runs; it can lower the limit but not raise it.
std::atomic<std::uint64_t> g_frame_limit{0};  // 0: kMaxFrames

std::unexpected<AppError> general(std::string text) { return error::fail(AppError::general(std::move(text))); }

// The body of one recording's thread. Its own members are used without a lock; what others read
// goes through `shared_` and `ended_`, which it co-owns.
class Loop {
 public:
  Loop(capture::MicCapture mic, std::unique_ptr<loopback::LoopbackCapture> sys, bool sys_is_silent, std::string path,
       std::shared_ptr<Shared> shared, std::shared_ptr<Ended> ended, OnEndedAlone on_ended)
      : mic_(std::move(mic)),
        sys_(std::move(sys)),
        sys_is_silent_(sys_is_silent),
        path_(std::move(path)),
        shared_(std::move(shared)),
        ended_(std::move(ended)),
        on_ended_(std::move(on_ended)) {}

  // The order matters: the file is closed, then the way it ended is settled, then it is deleted or
  // reported, and only then does the phase go Idle, which is what lets the next start in.
  void run() {
    auto r = record();  // the file is closed when it returns
    if (!r) log::error(kTarget, "Recording error: {}", r.error().display());
    bool report = false;
    bool discard = false;
    {
      // Settled under the same mutex as request_stop, so one side wins: either the stop came first
      // and a failure is only logged, or `failing` is set first and the stop is refused.
      std::lock_guard<std::mutex> lk(shared_->mutex);
      // From here on a stop answers "Not recording": the end is reported below instead.
      report = (!r || at_limit_) && !shared_->stop_flag.load();
      shared_->failing = report;
      discard = shared_->discard;
    }
    // Without `created_`, a recording whose streams never started would delete a file that was at
    // this path before it.
    if (discard && created_) {
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }
    // Called without the mutex, so the callback may query the Recorder; the phase is not Idle yet,
    // so a start from inside it is refused. A full file that could not be finalised is reported as
    // a failure, not as at the limit.
    if (report && on_ended_) {
      try {
        on_ended_(EndedAlone{path_, static_cast<double>(frames_) / kRate, created_, r && at_limit_});
      } catch (...) {
        // An exception must not get past here: the phase would never return to Idle and later
        // starts would be refused.
        log::error(kTarget, "Recording end not reported: {}", error::describe_current("unknown failure"));
      }
    }
    // Releases what the callback captured before a waiting stop returns.
    on_ended_ = nullptr;
    {
      std::lock_guard<std::mutex> lk(shared_->mutex);
      shared_->failing = false;
      if (shared_->state) {
        shared_->state->phase = RecorderPhase::Idle;
        // After a failure `state` keeps the duration last published, while `ended_` gets the
        // frames really written, including part of a block that failed.
        if (r) shared_->state->duration_seconds = static_cast<double>(frames_) / kRate;
      }
      *ended_ = Ended{true, static_cast<double>(frames_) / kRate};
    }
    shared_->changed.notify_all();
  }

 private:
  // The streams start before the file is created, so a device that fails to start leaves no file
  // behind and truncates none. An early return destroys `mix`, which closes the file before run()
  // goes on.
  Result<void> record() {
    if (auto r = mic_.start(); !r) return r;
    if (auto r = sys_->start(); !r) return r;
    PW_TRY(mix, Mixdown::create(path_, sys_is_silent_));
    created_ = true;

    bool was_paused = false;
    for (;;) {
      // Tested before the limit, so a stop that meets a full file counts as a plain stop and is
      // not reported as an end of its own.
      if (shared_->stop_flag.load()) break;
      // write() cuts its last block to the limit, so the cycle after it ends here and goes through
      // the same closing steps as a stop.
      if (mix->full()) {
        at_limit_ = true;
        log::info(kTarget, "Recording ended: its file has reached the WAV format's limit of 4 GiB ({} frames)",
                  mix->frames());
        break;
      }
      if (shared_->pause_flag.load()) {
        // Done once per pause. Writing with `all` pads the shorter channel, so both start level
        // after the resume. A pause and resume that both fall within one cycle go unnoticed.
        if (!was_paused) {
          // Write out what arrived before the pause and what the converters still hold.
          PW_TRY(taken, take(*mix));
          PW_TRY(flushed, mix->flush());
          PW_TRY(written, write(*mix, true));
          was_paused = true;
        }
        // What arrives while paused is not part of the recording.
        (void)mic_.drain();
        (void)sys_->drain();
        sleep_cycle();
        continue;
      }
      was_paused = false;
      PW_TRY(taken, take(*mix));
      PW_TRY(written, write(*mix, false));
      sleep_cycle();
    }

    // Stop the streams first, then write what arrived since the last cycle, also when a
    // stream could not be stopped (its failure is answered once the file is complete).
    Result<void> stopped = mic_.stop();
    if (stopped) stopped = sys_->stop();
    // Asks `was_paused`, not the flag: a pause the loop has not acted on yet still has wanted
    // audio in the streams, whereas after a handled pause they hold only audio to be dropped.
    if (!was_paused) {
      PW_TRY(taken, take(*mix));
    }
    PW_TRY(flushed, mix->flush());
    PW_TRY(written, write(*mix, true));
    // An error from writing or finalising is answered in place of `stopped`.
    PW_TRY(finalized, mix->finalize());
    return stopped;
  }

  // One cycle's pause, cut short by a stop.
  void sleep_cycle() {
    // The stop flag is raised under this mutex, so a stop cannot slip in between the test and the
    // wait; one raised earlier ends the wait at once.
    std::unique_lock<std::mutex> lk(shared_->mutex);
    shared_->changed.wait_for(lk, kCycle, [this] { return shared_->stop_flag.load(); });
  }

  // Moves what has gathered since the last drain into the converters; nothing reaches the file
  // until write(). Channel count and rate go along each time because Channel::feed reacts to a
  // change.
  Result<void> take(Mixdown& mix) {
    return mix.add(mic_.drain(), mic_.channels(), mic_.sample_rate(), sys_->drain(), sys_->channels(),
                   sys_->sample_rate());
  }

  Result<void> write(Mixdown& mix, bool all) {
    auto level = mix.write(all);
    // Copied before the error is looked at, so the frames of a partly written block count in the
    // final duration.
    frames_ = mix.frames();
    if (!level) return error::fail(std::move(level).error());
    std::lock_guard<std::mutex> lk(shared_->mutex);
    if (shared_->state) {
      shared_->state->audio_level = *level;
      shared_->state->duration_seconds = static_cast<double>(frames_) / kRate;
    }
    return {};
  }

  capture::MicCapture mic_;
  std::unique_ptr<loopback::LoopbackCapture> sys_;
  bool sys_is_silent_;
  std::string path_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Ended> ended_;
  OnEndedAlone on_ended_;
  bool created_ = false;
  bool at_limit_ = false;
  // A copy of the Mixdown's count, since run() needs it after the Mixdown is gone.
  std::uint64_t frames_ = 0;
};

}  // namespace

namespace detail {

// One source on its way to 16 kHz mono: down-mixing with frames kept whole across
// drains, and a streaming resampler that keeps its history between cycles.
class Channel {
 public:
  Result<void> feed(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t rate) {
    // On a new rate the old resampler is emptied into `pending` first, so earlier audio stays
    // ahead of what follows.
    if (rate != rate_ || !resampler_) {
      PW_TRY(flushed, flush());
      PW_TRY(created, StreamResampler::create(rate));
      resampler_.emplace(std::move(*created));
      rate_ = rate;
    }
    // Samples left from another channel layout would shift every later frame.
    if (channels != channels_) partial_.clear();
    channels_ = channels;
    mono_.clear();
    // Mono passes through unchanged; a count of 0 also lands here and so never reaches the
    // division below.
    if (channels < 2) {
      mono_.swap(interleaved);
    } else {
      // A drain may end inside a frame. In stereo, 5 samples give 2 frames and leave 1 sample;
      // with 3 more in the next drain, 4 samples make 2 whole frames.
      partial_.insert(partial_.end(), interleaved.begin(), interleaved.end());
      const std::size_t frames = partial_.size() / channels;
      mono_.resize(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += partial_[f * channels + c];
        // The average rather than the sum, so the result stays within the range of its inputs: 0.5
        // and -0.1 give 0.2.
        mono_[f] = sum / static_cast<float>(channels);
      }
      partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(frames * channels));
    }
    if (mono_.empty()) return {};
    return resampler_->process(mono_, pending);
  }

  // Drops an incomplete frame and moves the resampler's tail to `pending`. The resampler stays in
  // place, so a later feed at the same rate goes on using it.
  Result<void> flush() {
    partial_.clear();
    if (!resampler_) return {};
    return resampler_->finish(pending);
  }

  std::vector<float> pending;  // 16 kHz samples not yet written

 private:
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::optional<StreamResampler> resampler_;
  std::vector<float> mono_;
  std::vector<float> partial_;  // samples of an incomplete frame
};

}  // namespace detail

// Owns both halves of the open file. The handle goes first because sf_close still writes through
// the descriptor; after finalize() both are unset and the destructor does nothing.
struct Mixdown::File {
  int fd = -1;
  SNDFILE* handle = nullptr;
  ~File() {
    if (handle) sf_close(handle);  // writes the lengths, best effort
    if (fd >= 0) ::close(fd);
  }
};

// Defaulted here because the unique_ptr members need the complete File and Channel, which the
// header only declares.
Mixdown::Mixdown(Mixdown&&) noexcept = default;
Mixdown& Mixdown::operator=(Mixdown&&) noexcept = default;
Mixdown::~Mixdown() = default;

Result<Mixdown> Mixdown::create(const std::string& path, bool sys_is_silent) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  Mixdown m;
  m.file_ = std::make_unique<File>();
  // Our own descriptor, kept open past sf_close for the last sync; 0600 whatever the umask:
  // a recording is the user's alone.
  m.file_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (m.file_->fd < 0) return general(std::string("Failed to create WAV file: ") + std::strerror(errno));
  m.file_->handle = sf_open_fd(m.file_->fd, SFM_WRITE, &info, SF_FALSE);
  // There is no handle to ask, so the library's error for the failed open is read with a null one.
  // Returning destroys `m`, which closes the descriptor.
  if (!m.file_->handle) return general(std::string("Failed to create WAV file: ") + sf_strerror(nullptr));
  // Keep both lengths current, so that an interrupted recording stays readable; the first
  // header already counts its empty data chunk.
  sf_command(m.file_->handle, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  sf_command(m.file_->handle, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (const auto limit = g_frame_limit.load()) m.max_frames_ = std::min(limit, kMaxFrames);
  m.mic_ = std::make_unique<detail::Channel>();
  m.sys_ = std::make_unique<detail::Channel>();
  m.sys_is_silent_ = sys_is_silent;
  return m;
}

// The sources may differ in rate and channel count; afterwards both `pending` buffers count 16 kHz
// frames, so write() can compare their lengths.
Result<void> Mixdown::add(std::vector<float> mic, std::uint16_t mic_channels, std::uint32_t mic_rate,
                          std::vector<float> sys, std::uint16_t sys_channels, std::uint32_t sys_rate) {
  PW_TRY(a, mic_->feed(std::move(mic), mic_channels, mic_rate));
  PW_TRY(b, sys_->feed(std::move(sys), sys_channels, sys_rate));
  return {};
}

// Only fills the `pending` buffers; a write with `all` must follow for the tails to reach the
// file.
Result<void> Mixdown::flush() {
  PW_TRY(a, mic_->flush());
  PW_TRY(b, sys_->flush());
  return {};
}

// Picks a frame count, cuts it to the room left, writes that many frames and removes them from
// both buffers. With the file full the count is 0 and nothing is written.
Result<float> Mixdown::write(bool all) {
  auto& mic = mic_->pending;
  auto& sys = sys_->pending;
  std::size_t n = std::min(mic.size(), sys.size());
  const std::size_t longest = std::max(mic.size(), sys.size());
  // At 16 kHz the skew limit is 4800 frames. With 5000 microphone and 1000 system frames the gap
  // is 4000, so 1000 are written and the rest waits; with 6000 and 1000 the gap is 5000, so all
  // 6000 are written, the last 5000 against silence.
  if (all || sys_is_silent_ || longest - n > kMaxSkew) n = longest;
  // What would pass the format's limit is left out.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, max_frames_ - std::min(frames_, max_frames_)));
  // While one source waits for the other nothing is written: the meter keeps its last value
  // rather than dropping to 0 between the writes.
  if (n == 0) return level_;

  mix_.resize(n);
  frames_buf_.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float l = i < mic.size() ? mic[i] : 0.0f;
    const float r = i < sys.size() ? sys[i] : 0.0f;
    // The sum serves only the level meter; the file gets the channels apart. Two loud sources can
    // pass full scale, as 0.8 + 0.7 does, hence the clamp.
    mix_[i] = std::clamp(l + r, -1.0f, 1.0f);
    frames_buf_[2 * i] = to_pcm16(l);
    frames_buf_[2 * i + 1] = to_pcm16(r);
  }
  // Counts frames, not samples: `n` frames take 2 * n shorts from the buffer.
  const auto written = sf_writef_short(file_->handle, frames_buf_.data(), static_cast<sf_count_t>(n));
  if (written != static_cast<sf_count_t>(n)) {
    // A full disk can take part of the block: those frames are in the file and count.
    if (written > 0) frames_ += static_cast<std::uint64_t>(written);
    // Do not write again after an error: the block is still in `pending`, and the part already in
    // the file would be repeated. The Loop ends the recording instead.
    return general(std::string("WAV write error: ") + sf_strerror(file_->handle));
  }
  frames_ += n;
  // A padded channel held fewer than `n` samples, so no more than it has is erased.
  mic.erase(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(std::min(n, mic.size())));
  sys.erase(sys.begin(), sys.begin() + static_cast<std::ptrdiff_t>(std::min(n, sys.size())));
  // A power cut loses at most about a second of what was written.
  if (frames_ - synced_frames_ >= kRate) {
    if (::fdatasync(file_->fd) != 0) return general(std::string("WAV write error: ") + std::strerror(errno));
    synced_frames_ = frames_;
  }
  level_ = level_of(mix_.data(), n);
  return level_;
}

// May be called once. sf_close writes the final header, so the sync has to come after it and
// before the descriptor is closed.
Result<void> Mixdown::finalize() {
  const int rc = sf_close(file_->handle);
  // Cleared before the result is tested, so that the destructor does not close the handle a second
  // time.
  file_->handle = nullptr;
  if (rc != 0) return general(std::string("Failed to finalize WAV: ") + sf_error_number(rc));
  const bool synced = ::fdatasync(file_->fd) == 0;
  // Saved now because close may overwrite errno.
  const int err = errno;
  ::close(std::exchange(file_->fd, -1));
  if (!synced) return general(std::string("Failed to finalize WAV: ") + std::strerror(err));
  return {};
}

// Maps -60 dB to 0 and full scale to 1. A steady 0.1 has an rms of 0.1, which is -20 dB, so the
// meter shows 40 / 60, about 0.67.
float level_of(const float* mixed, std::size_t n) {
  if (n == 0) return 0;
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += mixed[i] * mixed[i];
  const float rms = std::sqrt(sum / static_cast<float>(n));
  // Keeps log10 away from 0. The threshold is -140 dB, far below the scale, so no visible level is
  // lost.
  if (rms < 1e-7f) return 0;
  return std::clamp((20.0f * std::log10(rms) + 60.0f) / 60.0f, 0.0f, 1.0f);
}

// Clamps before the cast, since converting an out-of-range float is undefined, and tests NaN first
// because clamp lets it through. The cast truncates: 0.5 becomes 16383.5 and is stored as 16383,
// while -1.5 is stored as -32768.
std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  const float v = std::clamp(sample * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(v);
}

// Streams created but not started; Loop::record starts them on the recording thread.
struct Sources::Opened {
  capture::MicCapture mic;
  std::unique_ptr<loopback::LoopbackCapture> sys;
  bool stub = false;  // the system audio is silence
};

Sources::Sources(std::unique_ptr<Opened> opened) : opened_(std::move(opened)) {}
Sources::Sources(Sources&&) noexcept = default;
Sources& Sources::operator=(Sources&&) noexcept = default;
Sources::~Sources() = default;

Result<Sources> Sources::open(std::string_view device_id, bool capture_system_audio) {
  PW_TRY(device, devices::get_input_device(device_id));
  PW_TRY(mic, capture::MicCapture::create(**device));

  std::unique_ptr<loopback::LoopbackCapture> sys;
  bool stub = !capture_system_audio;
  if (capture_system_audio) {
    PW_TRY(source, loopback::create_loopback(mic->sample_rate()));
    sys = std::move(*source);
    // Asking for system audio can still yield the stub. Noting that here keeps write() from
    // holding microphone audio back for a channel of silence.
    stub = dynamic_cast<loopback::stub::StubLoopback*>(sys.get()) != nullptr;
  } else {
    // A stub fills the place of the system audio, so the Loop has two sources in either case.
    sys = std::make_unique<loopback::stub::StubLoopback>(mic->sample_rate());
  }
  return Sources(std::make_unique<Opened>(Opened{std::move(*mic), std::move(sys), stub}));
}

void set_frame_limit(std::uint64_t frames) { g_frame_limit = frames; }

Result<void> Recorder::start(const std::string& wav_path, std::string_view device_id, bool capture_system_audio,
                             runtime::Threads& threads, OnEndedAlone on_ended) {
  // Spares opening devices while a recording runs. The other overload tests again, because opening
  // takes time.
  if (phase() != RecorderPhase::Idle) return general("Already recording");
  PW_TRY(sources, Sources::open(device_id, capture_system_audio));
  return start(wav_path, std::move(*sources), threads, std::move(on_ended));
}

Result<void> Recorder::start(const std::string& wav_path, Sources sources, runtime::Threads& threads,
                             OnEndedAlone on_ended) {
  {
    std::lock_guard<std::mutex> lk(shared_->mutex);
    if (shared_->state && shared_->state->phase != RecorderPhase::Idle) return general("Already recording");
  }
  // A new Ended for each recording, so a stop still waiting for an earlier one reads that one's
  // result.
  auto ended = std::make_shared<Ended>();
  {
    std::lock_guard<std::mutex> lk(shared_->mutex);
    shared_->state = ActiveRecording{wav_path, 0, 0, RecorderPhase::Recording};
    ++shared_->generation;
    shared_->discard = false;
    shared_->ended = ended;
  }
  // The stop flag stays raised after a stop; left so, the new loop would end at its first test.
  shared_->stop_flag = false;
  shared_->pause_flag = false;

  try {
    auto& opened = *sources.opened_;
    auto loop = std::make_shared<Loop>(std::move(opened.mic), std::move(opened.sys), opened.stub, wav_path, shared_,
                                       ended, std::move(on_ended));
    // The lambda holds the Loop and a share of Shared, so the recording does not depend on the
    // Recorder staying alive.
    threads.start([loop, shared = shared_](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "recording");
      // The end of the threads stops the recording as a stop would.
      std::stop_callback ending(stop, [&shared] {
        std::lock_guard<std::mutex> lk(shared->mutex);
        shared->stop_flag = true;
        shared->changed.notify_all();
      });
      loop->run();
    });
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lk(shared_->mutex);
    // Undone so that later starts are not refused. The generation stays counted, and `on_ended` is
    // not called, as the caller gets the error.
    shared_->state->phase = RecorderPhase::Idle;
    ended->done = true;
    return general(std::string("Failed to start recording thread: ") + e.what());
  }
  return {};
}

// Changes phase and flag together but does not wake the loop, so audio goes on being recorded
// until its next cycle, normally within 100 ms.
Result<void> Recorder::pause() {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  if (!shared_->state || shared_->state->phase != RecorderPhase::Recording) return general("Not recording");
  shared_->state->phase = RecorderPhase::Paused;
  shared_->pause_flag = true;
  return {};
}

Result<void> Recorder::resume() {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  if (!shared_->state || shared_->state->phase != RecorderPhase::Paused) return general("Not paused");
  shared_->state->phase = RecorderPhase::Recording;
  shared_->pause_flag = false;
  return {};
}

namespace {
// Under the shared mutex.
bool stoppable(const Shared& shared) {
  // The phase stays Recording or Paused until the thread has finished, so the two flags are what
  // refuse a second stop or one during the report of a failure.
  return shared.state && shared.state->phase != RecorderPhase::Idle && !shared.failing && !shared.stop_flag;
}
}  // namespace

// A snapshot: the recording may end by itself before request_stop is called, so its result still
// needs checking.
bool Recorder::accepts_stop() const {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  return stoppable(*shared_);
}

Result<Stopping> Recorder::request_stop(bool discard) {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  if (!stoppable(*shared_)) return general("Not recording");
  shared_->stop_flag = true;
  // Set under the same lock as the flag, so the thread sees both when it decides about the file.
  shared_->discard = discard;
  shared_->changed.notify_all();
  return Stopping(shared_, shared_->ended, shared_->state->wav_path);
}

// After a time-out the path is answered all the same, and the thread may still be writing the
// file.
Result<std::string> Recorder::stop() {
  PW_TRY(stopping, request_stop());
  return stopping->wait().wav_path;
}

Stopping::Stopped Stopping::wait() {
  std::unique_lock<std::mutex> lk(shared_->mutex);
  // Waits for this recording's own Ended, not for the phase, which a newer recording may already
  // have set again.
  if (shared_->changed.wait_for(lk, std::chrono::seconds(5), [this] { return ended_->done; }))
    return {wav_path_, ended_->duration_seconds};
  log::warn(kTarget, "Timeout waiting for recording to stop");
  // Nothing can start before this recording ends, so `state` is still its own.
  return {wav_path_, shared_->state ? shared_->state->duration_seconds : 0.0};
}

RecorderPhase Recorder::phase() const {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  return shared_->state ? shared_->state->phase : RecorderPhase::Idle;
}

double Recorder::duration_seconds() const {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  return shared_->state ? shared_->state->duration_seconds : 0.0;
}

std::uint64_t Recorder::generation() const {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  return shared_->generation;
}

std::optional<std::string> Recorder::wav_path() const {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  if (!shared_->state || shared_->state->phase == RecorderPhase::Idle) return std::nullopt;
  return shared_->state->wav_path;
}

// Not reset at the end: when idle it still gives the level of the last block written.
float Recorder::audio_level() const {
  std::lock_guard<std::mutex> lk(shared_->mutex);
  return shared_->state ? shared_->state->audio_level : 0.0f;
}

}  // namespace parlowen::audio::recorder
