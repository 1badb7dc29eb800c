#pragma once

// Child processes: the one runner of the program, on posix_spawn. A command is a program
// and its arguments, each handed to the child as it is (there is no shell and no string
// that is parsed into words). The child's standard input is /dev/null or a text written to
// it; each of its outputs is sent to /dev/null, collected, or handed line by line to a
// callback, and a pipe is always read to its end by the runner, so that a talkative child
// can never block on a full pipe. The child starts with the default signal dispositions,
// an empty signal mask and no file descriptors beyond its three standard ones.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace parlowen::process {

// What becomes of one output stream of the child.
enum class Sink {
  Null,     // /dev/null
  Capture,  // collected in memory; taken with Child::take_stdout/take_stderr or from run()
  Lines,    // each line, without its line feed, handed to the callback on the runner's
            // reader thread as it arrives; an unterminated last line is handed on at the end
};

using LineHandler = std::function<void(std::string_view line)>;

struct Command {
  Command() = default;
  explicit Command(std::string program_, std::vector<std::string> args_ = {})
      : program(std::move(program_)), args(std::move(args_)) {}

  // A path (anything with a '/'), or a name looked up in the directories of PATH, the
  // child's PATH if the environment changes below set one, else the program's own.
  std::string program;
  // The arguments after the program's name (the child's argv[1] onwards).
  std::vector<std::string> args;
  // Changes to the inherited environment, applied in order: a value sets the variable,
  // nullopt removes it. With `clear_env` the child inherits nothing.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;
  // Working directory of the child; the program's own when unset.
  std::optional<std::filesystem::path> cwd;
  // Written to the child's standard input, which is then closed; /dev/null when unset.
  std::optional<std::string> input;

  // The child is sent SIGKILL when the program ends, however it ends (PR_SET_PDEATHSIG).
  // Such a child is started with fork/exec on a thread of the runner that lives as long as
  // the program, since the kernel sends the signal when the thread that started it ends.
  bool kill_with_parent = false;

  Sink stdout_sink = Sink::Null;
  Sink stderr_sink = Sink::Null;
  LineHandler on_stdout_line;  // for Sink::Lines
  LineHandler on_stderr_line;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Command& remove_env(std::string name) {
    env.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code, when the child exited
  int signal = 0;  // the signal that ended it, 0 when it exited

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)".
  std::string describe() const;
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Moving it moves the ownership; the destructor of a child that has not
// been waited for kills it (SIGKILL) and reaps it, so that none is left behind.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;

  // Sends `signal` to the child. Once the child has been reaped this does nothing (its
  // process id may belong to another process by then). May be called from another thread
  // while one waits.
  Result<void> kill(int signal = SIGKILL);

  // Blocks until the child has ended and its output pipes are read to their end (so a
  // grandchild that keeps a pipe open keeps this waiting), then answers how it ended.
  // Asking again answers the same status.
  Result<ExitStatus> wait();

  // The status when the child has ended, nullopt while it runs; never blocks. Captured
  // output may still be incomplete until wait().
  Result<std::optional<ExitStatus>> try_wait();

  // As try_wait, once the child has ended, `deadline` has passed or `stop` is asked for,
  // whichever comes first: for a wait that must not outlast its thread's end.
  Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline,
                                               std::stop_token stop = {});

  // Lets the child run on unwatched: it is neither killed nor waited for here, and the system
  // reaps it once this program has ended. For a program of the user's (a file browser) that
  // outlives this one.
  void release();

  // Captured output (Sink::Capture), complete after wait(); empty before and for the
  // other sinks.
  std::string take_stdout();
  std::string take_stderr();

  struct State;

 private:
  friend Result<Child> spawn(Command command);
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the command. Errors: an Io error with the operating system's code when the
// program is not found, cannot be run or the pipes cannot be made (ENOENT, EACCES, ...).
Result<Child> spawn(Command command);

struct Output {
  ExitStatus status;
  std::string stdout_text;  // bytes as the child wrote them
  std::string stderr_text;
};

// Runs the command to its end with both outputs captured (whatever the command's sinks say)
// and answers its status and output; the error of spawn when it cannot be started.
Result<Output> run(Command command);

}  // namespace parlowen::process
