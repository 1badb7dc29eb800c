// The recorder against the scripted audio layer: what ends up in the file, and when.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <numbers>
#include <optional>
#include <thread>

#include "audio/recorder.h"
#include "runtime.h"
#include "support/checks.h"
#include "support/fake_host_fixture.h"
#include "support/pulse_fixture.h"
#include "support/temp_dir.h"

namespace parlowen::test {

// What the recorder's file held each time the disk was asked to keep it: the file's
// size and the data length in its header. Syncs of other files are not noted.
struct Synced {
  std::uintmax_t size = 0;
  // Stays 0 if the header could not be read.
  std::uint32_t data_length = 0;
  bool on_recorder_thread = false;
};

// Shared between the test and the thread that syncs, so its fields are used under the mutex. With
// watched empty, syncs are neither noted nor made to fail.
struct SyncLog {
  std::mutex mutex;
  std::string watched;  // the WAV's path
  std::vector<Synced> syncs;
  int fail_with = 0;  // an errno that the next syncs of the WAV answer, 0 for none
  std::thread::id test_thread;
};

SyncLog& sync_log() {
  // Built on the first call, which C++ makes thread-safe, so fdatasync below can use it from
  // whichever thread comes first.
  static SyncLog log;
  return log;
}

}  // namespace parlowen::test

// The test program's fdatasync: notes the syncs of the watched file, then does the real one.
extern "C" int fdatasync(int fd) {
  // RTLD_NEXT looks for the definition after this one, which is the C library's. A plain call to
  // fdatasync would come back here and recurse without end.
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  auto& log = parlowen::test::sync_log();
  char target[4096];
  // On Linux this link names the file behind the descriptor, as an absolute path. readlink adds no
  // terminating zero, so the name is cut by the returned length n.
  const auto n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  {
    std::lock_guard<std::mutex> lk(log.mutex);
    if (n > 0 && !log.watched.empty() && std::string(target, static_cast<std::size_t>(n)) == log.watched) {
      // Answers before anything is noted, so syncs made to fail do not appear in the log.
      if (log.fail_with) {
        errno = log.fail_with;
        return -1;
      }
      parlowen::test::Synced s;
      struct stat st {};
      if (fstat(fd, &st) == 0) s.size = static_cast<std::uintmax_t>(st.st_size);
      // Reads through a descriptor of its own, since fd may be open for writing only. Offset 40 is
      // where the data length lies in the 44-byte header.
      if (const int in = open(log.watched.c_str(), O_RDONLY | O_CLOEXEC); in >= 0) {
        (void)pread(in, &s.data_length, 4, 40);
        close(in);
      }
      s.on_recorder_thread = std::this_thread::get_id() != log.test_thread;
      log.syncs.push_back(s);
    }
  }
  // Runs after the lock is released, so a test that reads the log does not wait for the disk.
  return real(fd);
}

namespace parlowen::test {
namespace {

using audio::backend::SampleFormat;
using audio::backend::StreamConfig;
using audio::fake_backend::FakeDevice;
using audio::fake_backend::FakeDeviceSpec;
using audio::recorder::Recorder;
using audio::recorder::RecorderPhase;
using namespace std::chrono_literals;

struct Wav {
  int channels = 0;
  int rate = 0;
  int format = 0;
  std::vector<short> left, right;
};

// Splits the interleaved samples into left and right, which assumes a stereo file. If the file
// does not open, the test is marked as failed and an empty Wav comes back, so the caller can go on
// without a crash.
Wav read_wav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
  Wav w;
  if (!f) return w;
  w.channels = info.channels;
  w.rate = info.samplerate;
  w.format = info.format;
  std::vector<short> frames(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_short(f, frames.data(), info.frames);
  sf_close(f);
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    w.left.push_back(frames[i]);
    w.right.push_back(frames[i + 1]);
  }
  return w;
}

// Makes n frames of a sine, interleaved, with the same value in each channel. The offset is the
// number of frames already made: a second block of 1600 with offset 1600 goes on exactly where the
// first one ended.
std::vector<float> tone(double freq, double rate, std::size_t n, float amp, std::size_t offset = 0, int channels = 1) {
  std::vector<float> out(n * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < n; ++i) {
    const float v = amp * static_cast<float>(std::sin(2 * std::numbers::pi * freq * double(i + offset) / rate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

class RecorderTest : public FakeHostTest {
 protected:
  void SetUp() override {
    // One channel at 16000 Hz, the rate of the recorded file, so one delivered sample becomes one
    // frame and the tests can compare counts and values exactly.
    mic = host.add({.name = "Fake Mic", .input_config = StreamConfig{1, 16000, SampleFormat::F32}});
    host.set_default_input(mic);
  }

  // Waits at most 100 * 20 ms = 2 s and does not fail by itself; callers check the phase or the
  // log afterwards.
  void wait_idle() {
    for (int i = 0; i < 100 && recorder.phase() != RecorderPhase::Idle; ++i) std::this_thread::sleep_for(20ms);
  }

  // Waits until the recording thread has started the microphone stream.
  void wait_playing(const FakeDevice& d) {
    // Gives up after 200 * 5 ms = 1 s. The ASSERT below ends only this helper, not the test that
    // called it.
    for (int i = 0; i < 200 && !d.playing(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(d.playing());
  }

  // Declared before the recorder and the io_context, so it is destroyed after them and the folder
  // outlives a recording that is still being finished.
  TempDir dir;
  std::filesystem::path wav = dir / "recording.wav";
  std::shared_ptr<FakeDevice> mic;
  Recorder recorder;
  // Ends first: a recording still running stops and its thread is joined.
  boost::asio::io_context io;
  runtime::Threads& threads = boost::asio::use_service<runtime::Threads>(io);
};

TEST_F(RecorderTest, EverySampleDeliveredUntilTheStopIsWritten) {
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  wait_playing(*mic);
  std::size_t delivered = 0;
  for (int block = 0; block < 7; ++block) {
    mic->deliver_f32(tone(1000, 16000, 1600, 0.5f, delivered));
    delivered += 1600;
    // Gaps of 130 and 30 ms in turn let the blocks fall at different points of the recording
    // thread's work.
    std::this_thread::sleep_for(block % 2 ? 30ms : 130ms);
  }
  mic->deliver_f32(tone(1000, 16000, 800, 0.5f, delivered));  // arrives just before the stop
  delivered += 800;
  auto path = recorder.stop();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, wav.string());
  // No waiting is needed here: stop returns once the recording has ended and its file is complete.
  EXPECT_EQ(recorder.phase(), RecorderPhase::Idle);

  const auto w = read_wav(wav);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 16000);
  EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // 7 * 1600 + 800 = 12000 samples, the late block included, which is 0.75 s.
  ASSERT_EQ(w.left.size(), delivered);
  EXPECT_DOUBLE_EQ(recorder.duration_seconds(), static_cast<double>(delivered) / 16000.0);
  const auto expected = tone(1000, 16000, delivered, 0.5f);
  for (std::size_t i = 0; i < delivered; ++i) {
    ASSERT_EQ(w.left[i], audio::recorder::to_pcm16(expected[i])) << i;
    // Without system audio the right channel is still written, as silence.
    ASSERT_EQ(w.right[i], 0) << i;
  }
}

TEST_F(RecorderTest, PausedAudioIsNotWrittenAndDurationExcludesThePause) {
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  wait_playing(*mic);
  mic->deliver_f32(std::vector<float>(8000, 0.25f));
  // Gives the recording thread time to take the block while it is still recording.
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(recorder.pause());
  EXPECT_EQ(recorder.pause().error().display(), "Not recording");
  EXPECT_EQ(recorder.start(wav.string(), "default", false, threads).error().display(), "Already recording");
  std::this_thread::sleep_for(250ms);  // the thread has seen the pause
  // A whole second at a level of its own, 5 * 3200 samples of 0.75, so that any leak changes both
  // the length and the values.
  for (int i = 0; i < 5; ++i) {
    mic->deliver_f32(std::vector<float>(3200, 0.75f));  // what is said while paused
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder.phase(), RecorderPhase::Paused);
  EXPECT_DOUBLE_EQ(recorder.duration_seconds(), 0.5);
  ASSERT_TRUE(recorder.resume());
  EXPECT_EQ(recorder.resume().error().display(), "Not paused");
  mic->deliver_f32(std::vector<float>(4000, 0.25f));
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(recorder.stop());

  const auto w = read_wav(wav);
  EXPECT_EQ(w.left.size(), 12000u);
  // The length alone could not show paused samples standing in for recorded ones. 8000 from before
  // the pause and 4000 from after it must all have the value 0.25, and 12000 / 16000 gives 0.75 s.
  EXPECT_EQ(std::count(w.left.begin(), w.left.end(), audio::recorder::to_pcm16(0.25f)), 12000);
  EXPECT_DOUBLE_EQ(recorder.duration_seconds(), 0.75);
}

TEST_F(RecorderTest, TheEndOfItsThreadsStopsTheRecordingAndKeepsItsFile) {
  // The optional lets the test destroy the io_context, and with it the thread service, at a chosen
  // moment while the recorder lives on.
  std::optional<boost::asio::io_context> ending(std::in_place);
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, boost::asio::use_service<runtime::Threads>(*ending)));
  wait_playing(*mic);
  mic->deliver_f32(std::vector<float>(4000, 0.25f));
  ending.reset();  // joins the recording thread
  EXPECT_EQ(recorder.phase(), RecorderPhase::Idle);
  const auto w = read_wav(wav);
  EXPECT_EQ(w.left.size(), 4000u);
  EXPECT_EQ(recorder.stop().error().display(), "Not recording");
}

TEST_F(RecorderTest, AStopWhilePausedFinishesTheFile) {
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  wait_playing(*mic);
  mic->deliver_f32(std::vector<float>(1600, 0.5f));
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(recorder.pause());
  std::this_thread::sleep_for(250ms);
  // Said during the pause and still undelivered to the file when the stop comes. The opposite sign
  // would give it away.
  mic->deliver_f32(std::vector<float>(1600, -0.5f));
  ASSERT_TRUE(recorder.stop());
  EXPECT_EQ(recorder.stop().error().display(), "Not recording");
  const auto w = read_wav(wav);
  EXPECT_EQ(w.left, std::vector<short>(1600, audio::recorder::to_pcm16(0.5f)));
}

TEST_F(RecorderTest, TheFileIsReadableWhileTheRecordingRuns) {
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  wait_playing(*mic);
  mic->deliver_f32(std::vector<float>(4800, 0.5f));
  std::this_thread::sleep_for(300ms);
  // As a crash would leave it: the header already counts what was written.
  const auto w = read_wav(wav);
  EXPECT_EQ(w.left.size(), 4800u);
  std::ifstream raw(wav, std::ios::binary);
  char header[44];
  raw.read(header, 44);
  std::uint32_t riff = 0, data = 0;
  std::memcpy(&riff, header + 4, 4);
  std::memcpy(&data, header + 40, 4);
  EXPECT_EQ(std::string(header + 36, 4), "data");
  // A frame is two 16-bit samples, so 4 bytes: 4800 * 4 = 19200. The RIFF length also counts the
  // 36 header bytes that follow it, giving 19236.
  EXPECT_EQ(data, 4800u * 4);
  EXPECT_EQ(riff, 36 + data);
  ASSERT_TRUE(recorder.stop());
}

TEST_F(RecorderTest, SamplesAreSaturatedAndNaNBecomesSilence) {
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  wait_playing(*mic);
  // Full scale is 32767: 1.0 gives 32767 and -1.0 gives -32767, while values beyond -1.0 can reach
  // -32768. 0.5 would be 16383.5 and loses its fraction, giving 16383.
  mic->deliver_f32({std::nanf(""), 2.0f, -2.0f, 1.0f, -1.0f, -1.0000305f, 0.5f, INFINITY, -INFINITY});
  ASSERT_TRUE(recorder.stop());
  EXPECT_EQ(read_wav(wav).left, (std::vector<short>{0, 32767, -32768, 32767, -32767, -32768, 16383, 32767, -32768}));
}

TEST_F(RecorderTest, BothSourcesAreConvertedWithoutSeams) {
  // A 44.1 kHz stereo microphone and a 6-channel 48 kHz output, fed in irregular blocks.
  mic = host.add({.name = "USB Mic", .input_config = StreamConfig{2, 44100, SampleFormat::F32}});
  host.set_default_input(mic);
  auto speakers = host.add({.name = "Speakers",
                            .input = false,
                            .input_config = audio::backend::failure("not an input device"),
                            .output_config = StreamConfig{6, 48000, SampleFormat::F32}});
  host.set_default_output(speakers);

  ASSERT_TRUE(recorder.start(wav.string(), "default", true, threads));
  wait_playing(*mic);
  wait_playing(*speakers);
  std::size_t mic_done = 0, sys_done = 0;
  for (int block = 0; block < 20; ++block) {
    // The block lengths vary in cycles of three and four, so the two sources' block edges keep
    // shifting against each other. The running offsets keep both input sines unbroken, so a jump
    // in the file can only come from the recorder.
    const std::size_t m = 4410 + static_cast<std::size_t>(block % 3) * 37;
    const std::size_t s = 4800 - static_cast<std::size_t>(block % 4) * 23;
    mic->deliver_f32(tone(1000, 44100, m, 0.5f, mic_done, 2));
    speakers->deliver_f32(tone(440, 48000, s, 0.5f, sys_done, 6));
    mic_done += m;
    sys_done += s;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(recorder.stop());
  const auto w = read_wav(wav);
  // 20 blocks of about 100 ms are about 2 s, or some 32000 frames; the bound leaves room for the
  // uneven block lengths.
  ASSERT_GT(w.left.size(), 30000u);

  // A clean sine changes by at most amplitude * 2 pi f / rate per sample; a seam jumps.
  auto max_step = [](const std::vector<short>& x, std::size_t from, std::size_t to) {
    int worst = 0;
    for (std::size_t i = from + 1; i < to; ++i) worst = std::max(worst, std::abs(x[i] - x[i - 1]));
    return worst;
  };
  // Leaves out 2000 frames at either end, where the tones set in and break off and a large step
  // would be no seam.
  const std::size_t from = 2000, to = w.left.size() - 2000;
  // At 1000 Hz the steepest step is about 6434, so the limit with its 5 % margin is about 6756. A
  // seam in the middle of the wave would exceed it.
  EXPECT_LT(max_step(w.left, from, to), 16384 * 2 * std::numbers::pi * 1000 / 16000 * 1.05);
  EXPECT_LT(max_step(w.right, from, to), 16384 * 2 * std::numbers::pi * 440 / 16000 * 1.05);
  // Silence would pass the upper limit as well, so this one shows that the 440 Hz tone is really
  // there, at nearly full amplitude.
  EXPECT_GT(max_step(w.right, from, to), 16384 * 2 * std::numbers::pi * 440 / 16000 * 0.9);
}

TEST_F(RecorderTest, ThreadFailuresEndTheRecordingWithAnErrorLine) {
  auto broken = host.add(
      {.name = "Broken", .input_config = StreamConfig{1, 16000, SampleFormat::F32}, .play_error = "device unplugged"});
  host.set_default_input(broken);
  // The start itself succeeds, because the stream is opened later on the recording thread. Its
  // failure can be seen only in the log and in the return to Idle.
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  wait_idle();
  EXPECT_EQ(recorder.phase(), RecorderPhase::Idle);
  EXPECT_EQ(
      log.count("ERROR parlowen_lib::audio::recorder: Recording error: Failed to start capture: device unplugged"), 1u);
  // A capture that never started leaves no empty file behind.
  EXPECT_FALSE(std::filesystem::exists(wav));
  EXPECT_EQ(recorder.stop().error().display(), "Not recording");

  host.set_default_input(mic);
  // The parent folder does not exist, so this time the thread fails at creating the file.
  ASSERT_TRUE(recorder.start((dir / "missing" / "x.wav").string(), "default", false, threads));
  wait_idle();
  EXPECT_EQ(lines_starting("ERROR parlowen_lib::audio::recorder: Recording error: Failed to create WAV file: "), 1u);
}

// The RIFF and data lengths of a WAV file's 44-byte header, and the file's size.
struct Header {
  std::uint32_t riff = 0, data = 0;
  std::uintmax_t size = 0;
};
// The buffer starts out as zeros, so a file shorter than its header gives lengths of 0 rather than
// random ones.
Header header_of(const std::filesystem::path& wav) {
  std::ifstream raw(wav, std::ios::binary);
  char bytes[44] = {};
  raw.read(bytes, 44);
  Header h;
  std::memcpy(&h.riff, bytes + 4, 4);
  std::memcpy(&h.data, bytes + 40, 4);
  h.size = std::filesystem::file_size(wav);
  return h;
}

TEST_F(RecorderTest, TheFirstHeaderCountsItsEmptyDataChunk) {
  // As a kill right after the file's creation leaves it.
  auto mix = audio::recorder::Mixdown::create(wav.string(), true);
  ASSERT_TRUE(mix) << mix.error();
  const auto h = header_of(wav);
  // The RIFF length leaves out its own first 8 bytes: 44 - 8 = 36 with no audio yet.
  EXPECT_EQ(h.size, 44u);
  EXPECT_EQ(h.riff, 36u);
  EXPECT_EQ(h.data, 0u);
  EXPECT_EQ(read_wav(wav).channels, 2);
}

// A recording ends by itself before its file passes what a RIFF header can count: the file is
// finalised with exactly the limit's frames, and whoever started the recording hears of it.
TEST_F(RecorderTest, AtTheFormatsLimitTheRecordingEndsByItself) {
  // Pins the limit to the largest count that fits: 1073741814 frames give 4294967292, just within
  // 32 bits, and one more frame gives 4294967296, which would wrap to 0.
  static_assert(audio::recorder::kMaxFrames * 4 + 36 <= 0xFFFFFFFFull &&
                (audio::recorder::kMaxFrames + 1) * 4 + 36 > 0xFFFFFFFFull);
  // Must be set before the start. The two blocks below hold 12000 samples, so the second is cut
  // after 2000 of its 6000, and the recording ends at 8000 frames, or 0.5 s.
  const FrameLimit limit(8000);
  std::promise<audio::recorder::EndedAlone> heard;
  // set_value throws if it is called twice, so the promise also relies on the recorder reporting
  // the end just once.
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads,
                             [&heard](const audio::recorder::EndedAlone& e) { heard.set_value(e); }));
  wait_playing(*mic);
  mic->deliver_f32(std::vector<float>(6000, 0.25f));
  mic->deliver_f32(std::vector<float>(6000, 0.25f));
  auto ended = heard.get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready);
  const auto e = ended.get();
  EXPECT_TRUE(e.at_limit);
  EXPECT_TRUE(e.file_created);
  EXPECT_DOUBLE_EQ(e.duration_seconds, 0.5);
  // The report may come before the phase has changed, so the test does not count on their order.
  wait_idle();
  EXPECT_EQ(recorder.phase(), RecorderPhase::Idle);
  EXPECT_FALSE(mic->playing());
  EXPECT_EQ(read_wav(wav).left.size(), 8000u);
  const auto h = header_of(wav);
  EXPECT_EQ(h.data, 8000u * 4);
  EXPECT_EQ(h.riff, 36 + h.data);
  EXPECT_EQ(h.size, 44 + h.data);
  EXPECT_EQ(lines_starting("INFO parlowen_lib::audio::recorder: Recording ended: its file has reached the WAV "
                           "format's limit of 4 GiB"),
            1u);
  EXPECT_EQ(recorder.stop().error().display(), "Not recording");
}

// A 48 kHz microphone: the converter holds back its last samples until the final flush.
TEST_F(RecorderTest, AStreamThatCannotBePausedAtTheStopStillHasItsLastCycleWritten) {
  for (const bool pause_fails : {false, true}) {
    SCOPED_TRACE(pause_fails ? "failing pause" : "working pause");
    FakeDeviceSpec spec{.name = "USB Mic", .input_config = StreamConfig{1, 48000, SampleFormat::F32}};
    if (pause_fails) spec.pause_error = "device unplugged";
    auto usb = host.add(spec);
    host.set_default_input(usb);
    ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
    wait_playing(*usb);
    // 24000 samples at 48000 Hz are 0.5 s, so 8000 frames at the file's 16000 Hz. Fewer would mean
    // that the converter's remainder was lost at the stop.
    usb->deliver_f32(tone(440, 48000, 24000, 0.5f));
    auto path = recorder.stop();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(read_wav(wav).left.size(), 8000u);
    EXPECT_DOUBLE_EQ(recorder.duration_seconds(), 0.5);
    // The failed pause is logged, but the stop still returns the path. The working case runs
    // first, so its count of 0 is not spoiled by the other one's line.
    EXPECT_EQ(
        log.count("ERROR parlowen_lib::audio::recorder: Recording error: Failed to stop capture: device unplugged"),
        pause_fails ? 1u : 0u);
  }
}

TEST_F(RecorderTest, AStopCanBeAskedForWithoutWaitingForTheThread) {
  // Holds the stream's start back until release_start is set, so the stop request surely arrives
  // before the recording thread gets going.
  use_slow_microphone();
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  auto stopping = recorder.request_stop();  // the thread is still starting its stream
  ASSERT_TRUE(stopping) << stopping.error().display();
  // The request only asks for the stop; the recording counts as running until its thread has acted
  // on it.
  EXPECT_EQ(recorder.phase(), RecorderPhase::Recording);
  release_start.set_value();
  // Blocks until the thread is done. No sample was delivered, so the duration is exactly 0.
  const auto stopped = stopping->wait();
  EXPECT_EQ(stopped.wav_path, wav.string());
  EXPECT_EQ(stopped.duration_seconds, 0.0);
  wait_idle();
  EXPECT_TRUE(std::filesystem::exists(wav));  // a stop keeps the file
}

// What a power cut would lose: the file is synced on the recording thread after each
// second of audio written, and at the stop with its final header.
TEST_F(RecorderTest, TheFileReachesTheDiskAfterEachSecondAndAtTheStop) {
  auto& synced = sync_log();
  // Copies the list under the lock, since the recording thread may add to it while the test looks
  // through it.
  auto noted = [&] {
    std::lock_guard<std::mutex> lk(synced.mutex);
    return synced.syncs;
  };
  {
    std::lock_guard<std::mutex> lk(synced.mutex);
    // Has to be absolute, because fdatasync above compares it with the path that the system gives
    // for the descriptor.
    synced.watched = std::filesystem::absolute(wav).string();
    synced.syncs.clear();
    synced.test_thread = std::this_thread::get_id();
  }
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  wait_playing(*mic);
  mic->deliver_f32(std::vector<float>(24000, 0.25f));
  // The first second is on the disk while the recording goes on.
  ASSERT_TRUE(eventually([&] {
    // Both values must cover the first 16000 frames, 64044 bytes with the header: audio on the
    // disk that the header does not count would be lost to a reader.
    for (const auto& s : noted())
      if (s.size >= 44 + 16000 * 4 && s.data_length >= 16000 * 4) return true;
    return false;
  })) << noted().size()
      << " syncs";
  mic->deliver_f32(std::vector<float>(16000, 0.25f));
  ASSERT_TRUE(recorder.stop());

  const auto all = noted();
  ASSERT_FALSE(all.empty());
  // 24000 + 16000 frames are 2.5 s, so the last sync must see the final header and 160044 bytes.
  EXPECT_EQ(all.back().size, 44u + 40000u * 4u);
  EXPECT_EQ(all.back().data_length, 40000u * 4u);
  // One per second of audio and one at the stop, not one per write.
  EXPECT_LE(all.size(), 40000u / 16000u + 1u);
  for (const auto& s : all) EXPECT_TRUE(s.on_recorder_thread);

  // A sync that fails ends the recording as a failed write does; the file keeps its audio.
  {
    std::lock_guard<std::mutex> lk(synced.mutex);
    // Set before the second recording, which uses the same path and so is still watched. One
    // second of audio is then enough to bring about the failing sync.
    synced.fail_with = EIO;
  }
  ASSERT_TRUE(recorder.start(wav.string(), "default", false, threads));
  wait_playing(*mic);
  mic->deliver_f32(std::vector<float>(16000, 0.25f));
  ASSERT_TRUE(eventually([&] { return recorder.phase() == RecorderPhase::Idle; }));
  {
    std::lock_guard<std::mutex> lk(synced.mutex);
    // Clears the shared log's settings, so that recordings in later tests are neither noted nor
    // made to fail.
    synced.fail_with = 0;
    synced.watched.clear();
  }
  EXPECT_EQ(recorder.phase(), RecorderPhase::Idle);
  EXPECT_EQ(log.count("ERROR parlowen_lib::audio::recorder: Recording error: WAV write error: Input/output error"), 1u);
  EXPECT_EQ(read_wav(wav).left.size(), 16000u);
}

TEST(RecorderKilled, LeavesAFileThatOpensWithWhatWasWritten) {
  TempDir dir;
  const auto wav = dir / "killed.wav";
  // Runs the recorder in a process of its own, because a kill must end it without a stop, a
  // destructor or a last flush.
  auto probe = spawn({PARLOWEN_RECORDER_PROBE, wav.string()}, {}, (dir / "probe.log").string());
  ASSERT_GT(probe.pid(), 0);
  sf_count_t frames = 0;
  // Opens the growing file again and again, for about 5 s at most, until its header counts half a
  // second. A file that does not open yet simply means another try.
  for (int i = 0; i < 100 && frames < 8000; ++i) {
    std::this_thread::sleep_for(50ms);
    SF_INFO info{};
    if (SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info)) {
      frames = info.frames;
      sf_close(f);
    }
  }
  probe.kill();
  ASSERT_GE(frames, 8000);

  const auto w = read_wav(wav);
  EXPECT_GE(w.left.size(), 8000u);
  // The header must account for the file to the byte: 44 for itself and 4 for each frame, with no
  // uncounted audio after them.
  EXPECT_EQ(std::filesystem::file_size(wav), 44 + 4 * w.left.size());
}

// The system sound's capture delivers in bursts, and the microphone's samples wait for it: the
// meter must not fall to 0 at every write that waits.
TEST_F(RecorderTest, TheMeterKeepsItsLevelWhileOneSourceWaitsForTheOther) {
  // Drives the mixdown directly, with no recording thread, so the test decides what each write
  // finds.
  auto mix = audio::recorder::Mixdown::create(wav.string(), false);
  ASSERT_TRUE(mix) << mix.error();
  const auto both = tone(1000, 16000, 3200, 0.5f);
  ASSERT_TRUE(mix->add(both, 1, 16000, both, 1, 16000));
  const auto first = mix->write(false);
  ASSERT_TRUE(first);
  EXPECT_GT(*first, 0.5f);
  // Only the microphone gets samples here. With none from the system sound to pair them with, the
  // write has to wait and gives the previous level again.
  ASSERT_TRUE(mix->add(tone(1000, 16000, 1600, 0.5f, 3200), 1, 16000, {}, 1, 16000));
  const auto waiting = mix->write(false);
  ASSERT_TRUE(waiting);
  EXPECT_FLOAT_EQ(*waiting, *first);
  // A write after the wait measures what it wrote.
  ASSERT_TRUE(mix->add({}, 1, 16000, std::vector<float>(4000, 0.0f), 1, 16000));
  const auto quieter = mix->write(false);
  ASSERT_TRUE(quieter);
  EXPECT_LT(*quieter, *first);
  // More than the first 3200 frames shows that the last write did write, and that its lower level
  // is not just a meter falling while it waits.
  EXPECT_GT(mix->frames(), 3200u);
}

// The level maps -60 dB to 0 and 0 dB to 1. An amplitude of 0.01 is -40 dB, so (60 - 40) / 60 =
// 1/3, and 1e-8 is -160 dB, which is clamped to 0.
TEST(RecorderLevel, DecibelScaleOverSixtyDecibels) {
  const std::vector<float> square = {1, -1, 1, -1};
  const std::vector<float> silence(100, 0.0f);
  const std::vector<float> minus40(100, 0.01f);
  const std::vector<float> floor(100, 1e-8f);
  EXPECT_FLOAT_EQ(audio::recorder::level_of(square.data(), square.size()), 1.0f);
  EXPECT_FLOAT_EQ(audio::recorder::level_of(silence.data(), silence.size()), 0.0f);
  EXPECT_NEAR(audio::recorder::level_of(minus40.data(), minus40.size()), 1.0f / 3.0f, 1e-6);
  EXPECT_FLOAT_EQ(audio::recorder::level_of(floor.data(), floor.size()), 0.0f);
  // No samples count as silence; the null pointer must not be read.
  EXPECT_FLOAT_EQ(audio::recorder::level_of(nullptr, 0), 0.0f);
}

}  // namespace
}  // namespace parlowen::test
