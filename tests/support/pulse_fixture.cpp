/*
 * Runs a private sound server, PulseAudio or PipeWire, with its sockets, settings and logs in a
 * temporary folder and virtual devices in place of hardware. spawn() forks each process, and a
 * Child owns the pid until it is reaped. The PulseDaemon constructor starts the processes in
 * order, waits until their sockets answer, points this process's PULSE_ variables at the server
 * and then creates the backend host. A failed start leaves its reason in start_error_ and kills
 * what was started. The destructor takes down the host, then the processes, then restores the
 * environment.
 */
#include "support/pulse_fixture.h"

#include "audio/pulse_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace parlowen::test {

using namespace std::chrono_literals;

// The child held so far is killed and reaped first, so no process is left without an owner. The
// source gives up its pid and can no longer kill the child.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    kill();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Polls every 10 ms, since waitpid has no timeout. Returns the exit code, or -1 for no child,
// death by a signal, a waitpid error or a timeout, after which the child is killed. Reaping clears
// pid_, so a second call gives -1 and not the code again.
int Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The pid is dropped here too, so that a later kill() cannot hit another process that was
    // given the same number.
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  kill();
  return -1;
}

// This also reaps: once the child has ended, its status is discarded and pid_ cleared, so a later
// wait() gives -1.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so a blocking wait is enough; it is repeated when a signal
  // interrupts it, and it leaves no zombie.
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Starts argv with exactly the variables in env, nothing inherited, and appends both outputs to
// log. A failed fork gives an empty Child; a program that cannot be executed shows only later, as
// exit code 127.
Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log) {
  // Everything the child needs is prepared before fork: after it, only system calls.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  // The pointers lead into argv and env_text, which must stay unchanged until the fork.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = argv.at(0);
  // execve does not search PATH, so a bare name is looked up here, in the parent's PATH and not
  // the one in env.
  if (program.find('/') == std::string::npos) {
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    std::stringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');) {
      if (!d.empty() && ::access((d + "/" + program).c_str(), X_OK) == 0) {
        program = d + "/" + program;
        break;
      }
    }
  }
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return Child();
  if (pid == 0) {
    // The child dies with the test, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, no signal would ever come; the changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    // Append mode lets runs share a log, as the pactl() calls do with pactl.log.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(program.c_str(), args.data(), envp.data());
    ::_exit(127);
  }
  return Child(pid);
}

namespace {

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Connects and hangs up at once. A socket file can exist with nobody listening, so its presence
// alone would prove nothing.
bool socket_answers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string name_of(SoundServer server) { return server == SoundServer::PipeWire ? "PipeWire" : "PulseAudio"; }

namespace {

// Generous: a loaded two-core machine starts four processes per test in parallel.
constexpr auto kStartTimeout = 60s;

std::string path_env() { return std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"; }

// The sinks and the microphone, as the modules take their arguments (a value with blanks
// is quoted as a whole).
const std::vector<std::vector<std::string>>& device_modules() {
  // The order matters: the remapped source has the monitor of kMicFeed as its master, so that sink
  // must exist first. What is played to kMicFeed is thereby heard on kMic.
  static const std::vector<std::vector<std::string>> modules{
      {"module-null-sink", "sink_name=" + std::string(PulseDaemon::kSpeakers), "format=s16le", "channels=2",
       "rate=44100", "sink_properties='device.description=\"Test Speakers\"'"},
      {"module-null-sink", "sink_name=" + std::string(PulseDaemon::kMicFeed), "format=s32le", "channels=1",
       "rate=48000", "sink_properties='device.description=\"Microphone Feed\"'"},
      {"module-remap-source", "source_name=" + std::string(PulseDaemon::kMic),
       "master=" + std::string(PulseDaemon::kMicFeed) + ".monitor", "format=s32le", "channels=1", "rate=48000",
       "channel_map=mono", "master_channel_map=mono", "source_properties='device.description=\"Virtual Microphone\"'"},
  };
  return modules;
}

}  // namespace

PulseDaemon::PulseDaemon(SoundServer server) : server_(server) {
  const auto& d = dir_.path();
  std::filesystem::create_directories(d / "home" / ".config");
  std::filesystem::create_directories(d / "run");
  std::filesystem::create_directories(d / "state");
  ::chmod((d / "run").c_str(), 0700);
  // Clients must not start a server of their own when this one does not answer, and audio goes
  // through the socket instead of shared memory.
  write_file(d / "client.conf", "autospawn = no\nenable-shm = no\n");

  if (server == SoundServer::PipeWire) {
    start_pipewire();
  } else {
    start_pulseaudio();
  }
  // Some processes may already run when a later one fails. They are killed, and since the
  // environment is still untouched, the destructor has nothing to restore.
  if (!start_error_.empty()) {
    kill();
    return;
  }

  // Only these three variables enter the test process; the others are for child processes. nullopt
  // records a variable that was not set, so the destructor removes it instead of setting it to an
  // empty text.
  for (const auto& [k, v] : client_env()) {
    if (k != "PULSE_SERVER" && k != "PULSE_CLIENTCONFIG" && k != "PULSE_COOKIE") continue;
    const char* old = std::getenv(k.c_str());
    saved_env_[k] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  // Created last, so that anything it reads from the environment already names this server.
  host_.emplace(audio::pulse_backend::host());
}

void PulseDaemon::start_pulseaudio() {
  const auto& d = dir_.path();
  socket_ = (d / "native").string();

  // The protocol module comes last: once the socket answers, every device exists.
  std::string script;
  for (const auto& m : device_modules()) {
    script += "load-module";
    for (const auto& a : m) script += " " + a;
    script += "\n";
  }
  script += "set-default-sink " + std::string(kSpeakers) + "\n";
  script += "set-default-source " + std::string(kMic) + "\n";
  // With anonymous access a client needs no matching cookie.
  script += "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ + "\n";
  write_file(d / "daemon.pa", script);

  std::map<std::string, std::string> env{
      {"PATH", path_env()},
      {"HOME", (d / "home").string()},
      {"XDG_CONFIG_HOME", (d / "home" / ".config").string()},
      {"XDG_RUNTIME_DIR", (d / "run").string()},
      {"PULSE_RUNTIME_PATH", (d / "run").string()},
      {"PULSE_STATE_PATH", (d / "state").string()},
      {"LANG", "C"},
  };
  // Root is allowed a per-user daemon; it only warns. Real-time and nice levels stay
  // off so that parallel test daemons do not compete at raised priority.
  auto daemon = spawn({"pulseaudio", "-n", "-F", (d / "daemon.pa").string(), "--daemonize=no", "--use-pid-file=no",
                       "--system=no", "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                       "--no-cpu-limit=yes", "--disable-shm=yes", "--log-target=stderr", "--log-level=info"},
                      env, (d / "pulseaudio.log").string());
  if (daemon.pid() <= 0) {
    start_error_ = "cannot start pulseaudio";
    return;
  }
  // Stored before the wait, because wait_for_socket() watches processes_ to notice an early exit.
  processes_.push_back(std::move(daemon));
  wait_for_socket(socket_);
}

void PulseDaemon::start_pipewire() {
  const auto& d = dir_.path();
  const auto run = d / "run";
  socket_ = (run / "pulse" / "native").string();
  const std::string bus = (run / "bus").string();

  // A session bus of its own, open to its few clients.
  write_file(d / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 bus +
                 "</listen>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  // No hardware: the session manager leaves the machine's sound cards, cameras and
  // Bluetooth alone.
  const auto wp = d / "home" / ".config" / "wireplumber";
  std::filesystem::create_directories(wp / "main.lua.d");
  std::filesystem::create_directories(wp / "bluetooth.lua.d");
  write_file(wp / "main.lua.d" / "51-parlowen-test.lua",
             "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
  write_file(wp / "bluetooth.lua.d" / "51-parlowen-test.lua", "bluez_monitor.enabled = false\n");

  const std::map<std::string, std::string> env{
      {"PATH", path_env()},
      {"HOME", (d / "home").string()},
      {"XDG_CONFIG_HOME", (d / "home" / ".config").string()},
      {"XDG_STATE_HOME", (d / "state").string()},
      {"XDG_RUNTIME_DIR", run.string()},
      {"PIPEWIRE_RUNTIME_DIR", run.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus},
      {"LANG", "C"},
  };
  // Keeps the children in start order; stop() and kill() go backwards, so the bus that the others
  // use ends last.
  auto start = [&](std::vector<std::string> argv, const std::string& log) {
    auto child = spawn(argv, env, (d / log).string());
    if (child.pid() <= 0) {
      start_error_ = "cannot start " + argv.at(0);
      return false;
    }
    processes_.push_back(std::move(child));
    return true;
  };

  if (!start({"dbus-daemon", "--config-file=" + (d / "bus.conf").string(), "--nofork", "--nopidfile"}, "dbus.log")) {
    return;
  }
  // The bus has to answer before the processes that are given its address start, and the
  // pipewire-0 socket before the session manager and the pulse server, which connect to it.
  if (!wait_for_socket(bus)) return;
  if (!start({"pipewire"}, "pipewire.log")) return;
  if (!wait_for_socket((run / "pipewire-0").string())) return;
  if (!start({"wireplumber"}, "wireplumber.log") || !start({"pipewire-pulse"}, "pipewire-pulse.log")) return;
  if (!wait_for_socket(socket_)) return;

  // The pulse server answers before the session manager is up; the devices and defaults
  // are made once it answers, then checked until the server reports them.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // One deadline covers this loop and the check of the defaults below; the time spent loading
  // modules counts against it.
  while (pactl({"info"}) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      start_error_ = "pipewire-pulse does not answer:\n" + logs();
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  for (const auto& m : device_modules()) {
    std::vector<std::string> args{"load-module"};
    // No shell is involved, so the single quotes around the properties reach the module's own
    // argument parser.
    args.insert(args.end(), m.begin(), m.end());
    if (pactl(args) != 0) {
      start_error_ = "pactl load-module " + m.front() + " failed:\n" + logs();
      return;
    }
  }
  for (;;) {
    auto sink = pactl_output({"get-default-sink"});
    auto source = pactl_output({"get-default-source"});
    // pactl ends its answer with a newline. A failed call gives nullopt, which equals no text, so
    // the loop goes on.
    if (sink == std::string(kSpeakers) + "\n" && source == std::string(kMic) + "\n") break;
    if (std::chrono::steady_clock::now() > deadline) {
      start_error_ = "the test devices did not become the defaults:\n" + logs();
      return;
    }
    // The exit codes are ignored, since what counts is the server reporting both names in the next
    // round.
    pactl({"set-default-sink", kSpeakers});
    pactl({"set-default-source", kMic});
    std::this_thread::sleep_for(50ms);
  }
}

// Stops early when a process started so far has ended, instead of using up the full minute. Either
// failure puts its reason and the collected logs into start_error_.
bool PulseDaemon::wait_for_socket(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!socket_answers(path)) {
    for (auto& p : processes_) {
      if (!p.running()) {
        start_error_ = "a sound server process exited:\n" + logs();
        return false;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      start_error_ = path + " does not answer:\n" + logs();
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Joins the .log files at the top of the folder, each under its name. Directory order is
// unspecified, so they need not appear in start order.
std::string PulseDaemon::logs() const {
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    if (entry.path().extension() != ".log") continue;
    out += "--- " + entry.path().filename().string() + "\n" + read_file(entry.path());
  }
  return out;
}

PulseDaemon::~PulseDaemon() {
  // The host goes while the server still runs and the variables still name it.
  host_.reset();
  stop();
  for (const auto& [k, v] : saved_env_) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

void PulseDaemon::kill() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) it->kill();
}

void PulseDaemon::stop() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    // A reaped child has pid -1, and kill() with -1 would signal every process the user may
    // signal.
    if (it->pid() <= 0) continue;
    ::kill(it->pid(), SIGTERM);
    // After 10 s without an exit, wait() kills the process, so each is gone before the next is
    // asked to end.
    it->wait(10s);
  }
}

// This is the whole environment of the client tools, as spawn() passes on nothing else; the
// constructor takes its three variables from here too.
std::map<std::string, std::string> PulseDaemon::client_env() const {
  const auto& d = dir_.path();
  return {
      {"PATH", path_env()},
      {"HOME", (d / "home").string()},
      {"XDG_RUNTIME_DIR", (d / "run").string()},
      {"PULSE_SERVER", "unix:" + socket_},
      {"PULSE_CLIENTCONFIG", (d / "client.conf").string()},
      {"PULSE_COOKIE", (d / "home" / "cookie").string()},
      {"LANG", "C"},
  };
}

// Writes a sine wave to a raw file and returns the pacat process without waiting for sound. Half a
// second gives 24000 samples, 48000 bytes. The amplitude is a share of full scale and has to stay
// within 1, or the samples leave the 16-bit range.
Child PulseDaemon::play_tone(const std::string& sink, double hz, double seconds, double amplitude) {
  constexpr int kRate = 48000;
  auto n = static_cast<std::size_t>(seconds * kRate);
  std::vector<std::int16_t> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kRate;
    samples[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2.0 * M_PI * hz * t)));
  }
  // A number for each tone keeps a new one from overwriting the file a running pacat still reads.
  auto file = dir_.path() / ("tone-" + std::to_string(++tones_) + ".raw");
  {
    std::ofstream f(file, std::ios::binary);
    f.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
  }
  return spawn({"pacat", "--playback", "--device=" + sink, "--format=s16le", "--rate=48000", "--channels=1",
                "--latency-msec=500", "--client-name=parlowen-test-tone", file.string()},
               client_env(), (dir_.path() / "pacat.log").string());
}

// Returns once the server lists a stream with the tone's client name, so the caller need not guess
// a delay. Each of up to three attempts polls while pacat runs, for at most 60 s. After the last
// one the result is an empty Child, and why, unless null, receives pacat's log.
Child PulseDaemon::playing_tone(const std::string& sink, double hz, double seconds, double amplitude,
                                std::string* why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto tone = play_tone(sink, hz, seconds, amplitude);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tone.running() && std::chrono::steady_clock::now() < end) {
      const auto inputs = pactl_output({"list", "sink-inputs"});
      if (inputs && inputs->find("parlowen-test-tone") != std::string::npos) return tone;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (why) *why = "the tone does not play; pacat said:\n" + read_file(dir_.path() / "pacat.log");
  return {};
}

// Gives pactl's exit code, or -1 when it could not be started or was killed after 30 s. Its output
// lands in pactl.log, which logs() includes.
int PulseDaemon::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = spawn(argv, client_env(), (dir_.path() / "pactl.log").string());
  return child.wait(30s);
}

std::optional<std::string> PulseDaemon::pactl_output(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // spawn() can only write output to a file, so each run gets its own, standard error included.
  // The .out ending keeps it out of logs().
  const auto out = dir_.path() / ("pactl-" + std::to_string(++runs_) + ".out");
  auto child = spawn(argv, client_env(), out.string());
  const int status = child.wait(30s);
  auto text = read_file(out);
  std::filesystem::remove(out);
  if (status != 0) return std::nullopt;
  return text;
}

}  // namespace parlowen::test
