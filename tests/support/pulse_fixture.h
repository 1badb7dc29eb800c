#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audio/backend.h"
#include "support/temp_dir.h"

namespace parlowen::test {

// A child process that is killed and reaped when it goes out of scope.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill(); }

  pid_t pid() const { return pid_; }
  // Waits for the exit, killing the child after `timeout`; answers the exit status
  // (-1 when killed or not started).
  int wait(std::chrono::milliseconds timeout);
  // Whether it has not exited yet (reaps it when it has).
  bool running();
  // SIGKILL and reap.
  void kill();

 private:
  pid_t pid_ = -1;
};

// Starts `argv` with exactly `env`, stdin from /dev/null and stdout/stderr to `log`
// (appended). An empty Child when it cannot be spawned.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log);

// The sound servers the audio tests run on.
enum class SoundServer { PulseAudio, PipeWire };
// "PulseAudio" or "PipeWire", for test names.
std::string name_of(SoundServer server);
inline void PrintTo(SoundServer server, std::ostream* os) { *os << name_of(server); }

// A private sound server in a temp folder: its own HOME and runtime folders, no
// autospawn, its socket in the folder, and this set-up:
//   sink   parlowen_speakers  "Test Speakers"       the default output (s16le, 2 ch, 44.1 kHz)
//   sink   parlowen_mic_feed  "Microphone Feed"     what is played here reaches ...
//   source parlowen_mic       "Virtual Microphone"  ... the default input (s32le, 1 ch, 48 kHz)
// PulseAudio is one daemon; PipeWire is a stack of a private session bus, pipewire,
// wireplumber and pipewire-pulse, with the devices made through pactl. While it lives,
// this process's PulseAudio clients are pointed at it through PULSE_SERVER and the
// PulseAudio host is the audio layer's host. Every process is stopped by its PID; the
// folder is removed.
class PulseDaemon {
 public:
  static constexpr const char* kSpeakers = "parlowen_speakers";
  static constexpr const char* kMicFeed = "parlowen_mic_feed";
  static constexpr const char* kMic = "parlowen_mic";

  explicit PulseDaemon(SoundServer server = SoundServer::PulseAudio);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  SoundServer server() const { return server_; }
  // Empty when the server runs; otherwise why it does not (with its logs).
  const std::string& start_error() const { return start_error_; }

  // SIGKILL, as a crash of the server.
  void kill();
  // SIGTERM, then SIGKILL when it does not exit in time.
  void stop();

  // Plays a sine tone (mono, 48 kHz) on `sink` with pacat.
  Child play_tone(const std::string& sink, double hz, double seconds, double amplitude);
  // A long tone that is already playing: pacat is started again when it ends before its
  // stream exists (a client can fail to connect to a starved server). Empty, with the
  // reason, when three starts fail.
  Child playing_tone(const std::string& sink, double hz, double seconds, double amplitude, std::string* why);
  // Runs pactl with `args` to its end; answers its exit status.
  int pactl(const std::vector<std::string>& args);
  // Runs pactl with `args` to its end; answers what it printed, or nothing when it failed.
  std::optional<std::string> pactl_output(const std::vector<std::string>& args);

  // The environment for client programs of this server.
  std::map<std::string, std::string> client_env() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void start_pulseaudio();
  void start_pipewire();
  // Until `path` accepts connections; false (with the start error) when a process exits or time runs out.
  bool wait_for_socket(const std::string& path);
  // The processes' logs, for a start error.
  std::string logs() const;

  SoundServer server_;
  TempDir dir_;
  std::string socket_;
  std::vector<Child> processes_;  // in start order; stopped in reverse
  std::string start_error_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  int tones_ = 0;
  int runs_ = 0;
  std::optional<audio::backend::HostOverride> host_;
};

}  // namespace parlowen::test
