/*
 * Starts child processes, feeds their standard input, collects their output, and waits for,
 * signals or lets go of them. spawn() resolves the program, makes the pipes, starts the child and
 * hands the parent's pipe ends to a Child::State, whose reader thread runs drain(). The state's
 * mutex guards reaping, so that kill() does not signal a process id already reaped, while
 * join_mutex guards the reader's join. Captured text can be taken only after wait() has joined the
 * reader. A child that must die with its parent is forked on the long-lived Spawner thread instead
 * of through posix_spawn.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string.h>  // sigabbrev_np
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "files.h"

extern char** environ;

namespace parlowen::process {

namespace {

// A line longer than this is handed on in pieces of this size.
constexpr std::size_t kMaxLine = 1 << 20;
// Size of the read buffer in drain(), and the most that one write offers to the child's input.
constexpr std::size_t kReadChunk = 64 * 1024;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

AppError os_error(int e, std::string detail) { return AppError(error::IoError{errno_code(e), std::move(detail)}); }

using files::Fd;

// Moves a descriptor at or above 3, so that handing it to the child as 0, 1 or 2 never
// lands on itself (dup2 onto itself would keep close-on-exec).
int above_stdio(int fd) {
  if (fd >= 3) return fd;
  // Picks the lowest free descriptor from 3 up. The old one is closed whether or not this works,
  // so the caller owns only the result.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close() may change errno, and the caller reports why the duplication failed.
  const int e = errno;
  ::close(fd);
  if (moved < 0) errno = e;
  return moved;
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return error::fail(os_error(errno, "pipe"));
  Pipe p;
  // Both ends stay raw until both are known to be good; on failure the one that survived is closed
  // by hand.
  const int r = above_stdio(fds[0]);
  const int w = above_stdio(fds[1]);
  if (r < 0 || w < 0) {
    const int e = errno;
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return error::fail(os_error(e, "pipe"));
  }
  p.read = Fd(r);
  p.write = Fd(w);
  return p;
}

std::optional<std::string> getenv_string(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The child's environment as NAME=value entries.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  // Later overrides win: each one drops the entry of that name and then adds its own, and one
  // without a value only removes the variable.
  for (const auto& [name, value] : cmd.env) {
    // Matches the whole name: for PATH, "PATH=/bin" has '=' at index 4 and goes, while "PATHEXT=x"
    // has 'E' there and stays.
    std::erase_if(env, [&](const std::string& entry) {
      return entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0;
    });
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The PATH the child will see, not the parent's. The last override wins, and one without a value
// leaves none, which sends resolve() to the system's default path.
std::optional<std::string> child_path(const Command& cmd) {
  std::optional<std::string> path = cmd.clear_env ? std::nullopt : getenv_string("PATH");
  for (const auto& [name, value] : cmd.env) {
    if (name == "PATH") path = value;
  }
  return path;
}

// The executable a command names: itself when it holds a '/', else the first executable
// regular file of that name in the PATH directories.
Result<std::string> resolve(const Command& cmd) {
  if (cmd.program.empty()) return error::fail(os_error(ENOENT, "spawn: empty program name"));
  // Not checked here: a missing or unusable file shows up as the error of the exec step.
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::string path;
  if (auto p = child_path(cmd)) {
    path = *p;
  } else {
    // confstr counts the closing NUL, so the string is sized with it, filled, and then cut back at
    // the NUL.
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.resize(n);
    if (n > 0) ::confstr(_CS_PATH, path.data(), n);
    path.resize(std::strlen(path.c_str()));
  }
  // A file that is found but not executable turns the final error from ENOENT into EACCES; later
  // directories are still searched.
  int failure = ENOENT;
  std::string_view rest = path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // An empty part means the current directory: with PATH "/a::/b" the program x is looked for as
    // /a/x, ./x and /b/x.
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.push_back('/');
    candidate.append(cmd.program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return error::fail(os_error(failure, "spawn " + cmd.program));
}

// Splits a raw wait status: a child that called exit(3) gives code 3 and leaves signal at its
// default, one ended by SIGKILL gives code -1 and signal 9.
ExitStatus decode(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.code = -1;
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Tells the parent why the child could not execute the program, and ends the child.
[[noreturn]] void report_failure(int report, int e) {
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

// The child's side of fork_exec: only async-signal-safe calls until execve.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, const int (&stdio)[3],
                             const char* cwd, pid_t parent, int report) {
  auto fail = [report](int e) { report_failure(report, e); };
  // The kernel sends this signal when the thread that forked the child ends, not just the process,
  // which is why fork_exec runs on the Spawner thread.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
  int null_fd = ::open("/dev/null", O_RDWR);
  // Kept above 2 like the pipe ends, or a dup2 in the loop below could overwrite it before its
  // last use.
  if (null_fd >= 0 && null_fd < 3) null_fd = ::fcntl(null_fd, F_DUPFD, 3);
  if (null_fd < 0) fail(errno);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(stdio[target] >= 0 ? stdio[target] : null_fd, target) < 0) fail(errno);
  }
  // Nothing but the three standard descriptors (and the report pipe, closed by exec).
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);  // report >= 3 (make_pipe)
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (cwd != nullptr && ::chdir(cwd) != 0) fail(errno);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across exec, so each is put back to its default. The system may
  // refuse numbers it reserves; those failures do not matter here.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  // The signal mask survives exec as well, so signals blocked on the forking thread would
  // otherwise stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  // Reached only when execve failed, as it does not return on success.
  report_failure(report, errno);
}

// Forks and executes on the calling thread; answers the child's pid or the errno of the
// step that failed in the child.
Result<pid_t> fork_exec(const std::string& path, char* const* argv, char* const* envp, const int (&stdio)[3],
                        const std::optional<std::filesystem::path>& cwd) {
  // Above the standard descriptors, so that the child's dup2 calls leave it alone.
  PW_TRY(report, make_pipe());
  Fd report_read = std::move(report->read), report_write = std::move(report->write);
  // Taken before the fork, so that the child can compare it with getppid() and notice that its
  // parent has already gone.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return error::fail(os_error(errno, "fork"));
  if (pid == 0) exec_child(path.c_str(), argv, envp, stdio, cwd ? cwd->c_str() : nullptr, parent, report_write.get());
  // The parent must drop its own write end first, or the read below would never see the pipe close
  // after a successful exec.
  report_write.reset();
  int child_errno = 0;
  ssize_t r;
  while ((r = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return pid;  // exec succeeded: the pipe closed with it
  // The child has sent its errno and is exiting. It is reaped here because no Child will ever own
  // this pid.
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return error::fail(os_error(child_errno, "spawn " + path));
}

// One thread for the life of the program that starts the children which must die with it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: the thread outlives static destructors
    return *spawner;
  }

  // Runs `job` on the spawner thread and blocks until it has a result, so the job may refer to the
  // caller's local variables.
  Result<pid_t> run(std::function<Result<pid_t>()> job) {
    std::optional<Result<pid_t>> outcome;
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_.push_back([&] {
      auto r = job();
      // The result is stored under the mutex, so the waiting caller cannot check `outcome` and
      // then miss the wake-up.
      std::lock_guard<std::mutex> done(mutex_);
      outcome.emplace(std::move(r));
      finished_.notify_all();
    });
    queued_.notify_one();
    // Callers share finished_, so each checks its own `outcome` and goes back to sleep when
    // another's job has ended.
    finished_.wait(lock, [&] { return outcome.has_value(); });
    return std::move(*outcome);
  }

 private:
  Spawner() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "proc-spawner");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          queued_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Called with the mutex released: the queued function locks it itself to store the result,
        // and others can queue jobs meanwhile.
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable queued_, finished_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

// Code 1 reads "exit status: 1", signal 9 reads "signal: 9 (SIGKILL)"; a signal without a short
// name shows its number alone.
std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  std::string out = "signal: " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) out += std::string(" (SIG") + abbrev + ")";
  return out;
}

// ---- the child and its reader -------------------------------------------------------------

struct Child::State {
  pid_t pid = -1;

  std::mutex mutex;  // guards reaped and status
  bool reaped = false;
  ExitStatus status;

  // The reader drains the pipes; it owns them while it runs. `stop` wakes it for good.
  std::thread reader;
  std::mutex join_mutex;  // one joiner at a time
  Fd stop_read, stop_write;
  // The parent's ends: the write end of the child's input and the read ends of its outputs. An
  // empty one was never piped or is already closed.
  Fd in, out, err;
  std::string input;
  Sink out_sink = Sink::Null, err_sink = Sink::Null;
  LineHandler on_out, on_err;
  std::string out_text, err_text;  // Capture: written by the reader, read after it ended

  void drain();
  void join_reader() {
    // Once joined, the thread is no longer joinable, so wait() and the destructor can both come
    // here.
    std::lock_guard<std::mutex> lock(join_mutex);
    if (reader.joinable()) reader.join();
  }
};

namespace {

// One output as drain() sees it: pointers into the State, plus in `partial` the start of a line
// whose newline has not arrived yet.
struct Stream {
  Fd* fd;
  Sink sink;
  LineHandler* handler;
  std::string* capture;
  std::string partial;
};

void deliver_line(Stream& s, std::string_view line) {
  if (!*s.handler) return;
  try {
    (*s.handler)(line);
  } catch (...) {
    // A failing handler loses its lines; the pipe is drained all the same.
    *s.handler = nullptr;
  }
}

// Handles one chunk by sink. For Lines, a held "x" followed by the chunk "ab\ncd" delivers "xab"
// and holds "cd" for the next chunk.
void deliver(Stream& s, std::string_view chunk) {
  switch (s.sink) {
    case Sink::Null:
      return;
    case Sink::Capture:
      s.capture->append(chunk);
      return;
    case Sink::Lines:
      while (!chunk.empty()) {
        const std::size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          s.partial.append(chunk);
          // Without this cut, output that never contains a newline would grow the held text
          // without limit.
          while (s.partial.size() >= kMaxLine) {
            deliver_line(s, std::string_view(s.partial).substr(0, kMaxLine));
            s.partial.erase(0, kMaxLine);
          }
          return;
        }
        if (s.partial.empty()) {
          // A line that lies whole in the chunk is passed without a copy; the view is valid only
          // during the handler's call.
          deliver_line(s, chunk.substr(0, nl));
        } else {
          s.partial.append(chunk.substr(0, nl));
          deliver_line(s, s.partial);
          s.partial.clear();
        }
        chunk.remove_prefix(nl + 1);
      }
      return;
  }
}

// Delivers a last line that had no newline, then closes the pipe, which takes this stream out of
// the poll loop.
void finish_stream(Stream& s) {
  if (s.sink == Sink::Lines && !s.partial.empty()) deliver_line(s, s.partial);
  s.partial.clear();
  s.fd->reset();
}

}  // namespace

// Writes the input and reads both outputs until every pipe is closed, or until `stop`.
void Child::State::drain() {
  // A write to a child that has gone must fail with EPIPE, not end the program.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  std::size_t written = 0;
  // The input pipe must not block: with a large input the child could be stuck on a full output
  // pipe while this thread was stuck writing, and neither would move.
  if (in) {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    // Empty input closes the pipe at once, so the child reads end of file instead of waiting.
    if (input.empty()) in.reset();
  }
  Stream streams[2] = {{&out, out_sink, &on_out, &out_text, {}}, {&err, err_sink, &on_err, &err_text, {}}};
  std::string buf(kReadChunk, '\0');

  while (in || out || err) {
    pollfd fds[4];
    nfds_t n = 0;
    // The stop pipe is always slot 0; the other slots shift as pipes close, so their indexes are
    // worked out anew each round.
    fds[n++] = {stop_read.get(), POLLIN, 0};
    const int in_slot = in ? static_cast<int>(n) : -1;
    if (in) fds[n++] = {in.get(), POLLOUT, 0};
    int slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (*streams[i].fd) {
        slot[i] = static_cast<int>(n);
        fds[n++] = {streams[i].fd->get(), POLLIN, 0};
      }
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;  // asked to stop

    // Any event counts, not just POLLOUT: when the child has closed its end, the write is what
    // reports EPIPE.
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      const ssize_t w = ::write(in.get(), input.data() + written, std::min(input.size() - written, kReadChunk));
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        // Closing after the last byte is what tells the child that its input has ended.
        if (written == input.size()) in.reset();
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        in.reset();  // the child closed its input (EPIPE) or the pipe failed
      }
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also goes on to read, which then returns 0 and finishes the stream.
      if (slot[i] < 0 || fds[slot[i]].revents == 0) continue;
      const ssize_t r = ::read(streams[i].fd->get(), buf.data(), buf.size());
      if (r > 0) {
        deliver(streams[i], std::string_view(buf.data(), static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        finish_stream(streams[i]);
      }
    }
  }
  in.reset();
  // After a stop or a poll error, streams still open are finished here, so their held partial
  // lines are delivered too.
  for (auto& s : streams) {
    if (*s.fd) finish_stream(s);
  }
  // Take back a SIGPIPE that a failed write left pending on this thread.
  const timespec zero{0, 0};
  // The zero timeout makes this return at once when nothing is pending.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

// The child held until now moves to `old`, whose destructor kills and reaps it if it was not
// reaped, after the new state is in place.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// Ends a child not yet reaped, stops the reader and joins it, in that order. It can block until a
// line handler that is still running returns.
Child::~Child() {
  if (!state_) return;
  bool reaped;
  {
    // Held only for this look, because kill() below locks the same mutex.
    std::lock_guard<std::mutex> lock(state_->mutex);
    reaped = state_->reaped;
  }
  if (!reaped) {
    (void)kill(SIGKILL);
    int raw = 0;
    while (::waitpid(state_->pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  // A grandchild may still hold a pipe open: do not wait for it.
  if (state_->stop_write) {
    // The byte is never read, so the stop pipe stays readable and the reader cannot miss it.
    const char c = 1;
    (void)!::write(state_->stop_write.get(), &c, 1);
  }
  state_->join_reader();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

namespace {
AppError moved_from() { return os_error(ECHILD, "moved-from child"); }
}  // namespace

// Sends the signal under the mutex that reaping also takes, so the pid cannot be freed and reused
// in between. A child already reaped is a success with nothing sent.
Result<void> Child::kill(int signal) {
  if (!state_) return error::fail(moved_from());
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->reaped) return {};
  if (::kill(state_->pid, signal) != 0 && errno != ESRCH) {
    return error::fail(os_error(errno, "kill " + std::to_string(state_->pid)));
  }
  return {};
}

Result<ExitStatus> Child::wait() {
  if (!state_) return error::fail(moved_from());
  // Wait for the end without reaping, so that kill() never hits a reused process id.
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->reaped) {
      lock.unlock();
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) break;  // reaped meanwhile by try_wait
        return error::fail(os_error(errno, "wait " + std::to_string(state_->pid)));
      }
      // try_wait() may have reaped the child while the mutex was free, hence the second look at
      // `reaped`.
      lock.lock();
      if (!state_->reaped) {
        int raw = 0;
        pid_t r;
        while ((r = ::waitpid(state_->pid, &raw, 0)) < 0 && errno == EINTR) {
        }
        if (r < 0) return error::fail(os_error(errno, "wait " + std::to_string(state_->pid)));
        state_->status = decode(raw);
        state_->reaped = true;
      }
    }
  }
  // Joined without holding the state's mutex, so a line handler can still call kill(). The join
  // lasts until every output pipe is closed, even when the child itself ended earlier.
  state_->join_reader();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->status;
}

// Reaps the child if it has ended, and answers an empty optional while it runs. The reader is not
// joined, so captured output still needs a wait().
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return error::fail(moved_from());
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->reaped) return std::optional<ExitStatus>(state_->status);
  int raw = 0;
  pid_t r;
  while ((r = ::waitpid(state_->pid, &raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r < 0) return error::fail(os_error(errno, "wait " + std::to_string(state_->pid)));
  if (r == 0) return std::optional<ExitStatus>();
  state_->status = decode(raw);
  state_->reaped = true;
  return std::optional<ExitStatus>(state_->status);
}

Result<std::optional<ExitStatus>> Child::wait_until(std::chrono::steady_clock::time_point deadline,
                                                    std::stop_token stop) {
  if (!state_) return error::fail(moved_from());
  // The child's end wakes the poll through its pidfd, a stop through an eventfd; without a
  // pidfd (an old kernel) the poll wakes every 50 ms to look.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, state_->pid, 0)));
  // Declared before the callback, so it is destroyed after it and the descriptor is still open if
  // a stop arrives late.
  Fd woken(::eventfd(0, EFD_CLOEXEC));
  std::stop_callback wake(stop, [fd = woken.get()] {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    // Looks before checking the time, so a child that has ended is reported even when the deadline
    // has already passed.
    auto ended = try_wait();
    if (!ended || *ended || stop.stop_requested()) return ended;
    // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would give up before the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ended;
    // poll takes an int of milliseconds; a longer wait is cut to the largest one and the loop goes
    // round again.
    auto timeout = left.count() > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                  : static_cast<int>(left.count());
    if (!exited || !woken) timeout = std::min(timeout, 50);
    // poll skips a negative descriptor, so a missing pidfd or eventfd needs no separate case.
    pollfd fds[2] = {{exited.get(), POLLIN, 0}, {woken.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return error::fail(os_error(errno, "poll"));
  }
}

void Child::release() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->reaped = true;  // nothing for the destructor to kill or reap
  }
  // Its destructor stops and joins the reader and closes the pipes at the end of this call; the
  // process itself runs on.
  Child let_go(std::move(*this));
}

// Hands the text over once; a second call gives an empty string. While the reader is unjoined it
// also gives an empty string, as the thread may still be appending.
std::string Child::take_stdout() {
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(state_->join_mutex);
  if (state_->reader.joinable()) return {};
  return std::exchange(state_->out_text, {});
}

// Follows the same rule as take_stdout().
std::string Child::take_stderr() {
  if (!state_) return {};
  std::lock_guard<std::mutex> lock(state_->join_mutex);
  if (state_->reader.joinable()) return {};
  return std::exchange(state_->err_text, {});
}

// ---- spawn ---------------------------------------------------------------------------------

Result<Child> spawn(Command cmd) {
  // Resolved before anything is created, so an unknown program fails with no pipes to undo.
  PW_TRY(path, resolve(cmd));

  auto state = std::make_unique<Child::State>();
  std::optional<Pipe> in_pipe, out_pipe, err_pipe;
  if (cmd.input) {
    PW_TRY(p, make_pipe());
    in_pipe = std::move(*p);
  }
  if (cmd.stdout_sink != Sink::Null) {
    PW_TRY(p, make_pipe());
    out_pipe = std::move(*p);
  }
  if (cmd.stderr_sink != Sink::Null) {
    PW_TRY(p, make_pipe());
    err_pipe = std::move(*p);
  }
  // With no pipes there is nothing to drain, so no thread is started and join_reader() returns at
  // once.
  const bool needs_reader = in_pipe || out_pipe || err_pipe;
  if (needs_reader) {
    PW_TRY(p, make_pipe());
    state->stop_read = std::move(p->read);
    state->stop_write = std::move(p->write);
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return error::fail(os_error(e, "spawn"));
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return error::fail(os_error(e, "spawn"));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // Holds the first error: each later step runs only while it is 0, so one check at the end covers
  // them all.
  int e = 0;
  auto stdio = [&](int target, const std::optional<Pipe>& pipe, bool child_reads) {
    if (e != 0) return;
    if (pipe) {
      // Pipe ends lie at 3 or above, so no dup2 to 0, 1 or 2 overwrites an end that is still to be
      // copied.
      e = posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe->read.get() : pipe->write.get(), target);
    } else {
      e = posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    }
  };
  stdio(STDIN_FILENO, in_pipe, true);
  stdio(STDOUT_FILENO, out_pipe, false);
  stdio(STDERR_FILENO, err_pipe, false);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing but the three standard descriptors reaches the child, whoever forgot O_CLOEXEC.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  if (e == 0 && cmd.cwd) e = posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags posix_spawn ignores the mask and the default set stored in `attr`.
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e != 0) return error::fail(os_error(e, "spawn " + cmd.program));

  std::vector<std::string> argv_text;
  argv_text.reserve(cmd.args.size() + 1);
  // The child sees the program name as it was given, not the resolved path.
  argv_text.push_back(cmd.program);
  for (auto& a : cmd.args) argv_text.push_back(std::move(a));
  std::vector<char*> argv;
  // Pointers are taken only after the last string is added, because growing the vector could move
  // them. The strings must live until the child has started.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(cmd);
  std::vector<char*> envp;
  for (auto& v : env_text) envp.push_back(v.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (cmd.kill_with_parent) {
    // A -1 stands for /dev/null in exec_child.
    const int stdio_fds[3] = {in_pipe ? in_pipe->read.get() : -1, out_pipe ? out_pipe->write.get() : -1,
                              err_pipe ? err_pipe->write.get() : -1};
    auto started =
        Spawner::instance().run([&]() { return fork_exec(*path, argv.data(), envp.data(), stdio_fds, cmd.cwd); });
    if (!started) return error::fail(std::move(started).error());
    pid = *started;
  } else {
    e = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
    if (e != 0) return error::fail(os_error(e, "spawn " + cmd.program));
  }
  state->pid = pid;

  // The child's ends belong to the child now.
  if (in_pipe) {
    in_pipe->read.reset();
    state->in = std::move(in_pipe->write);
    state->input = std::move(*cmd.input);
  }
  if (out_pipe) {
    // The parent's copy of the write end must go, or the reader would never see end of file once
    // the child exits.
    out_pipe->write.reset();
    state->out = std::move(out_pipe->read);
  }
  if (err_pipe) {
    err_pipe->write.reset();
    state->err = std::move(err_pipe->read);
  }
  state->out_sink = cmd.stdout_sink;
  state->err_sink = cmd.stderr_sink;
  state->on_out = std::move(cmd.on_stdout_line);
  state->on_err = std::move(cmd.on_stderr_line);

  // Built before the thread starts, so that from here on an early return cleans up through the
  // destructor.
  Child child(std::move(state));
  if (needs_reader) {
    try {
      // The State lives on the heap, so this pointer stays good when the Child is moved, and the
      // destructor joins the thread before freeing it.
      Child::State* s = child.state_.get();
      s->reader = std::thread([s] {
        pthread_setname_np(pthread_self(), "proc-reader");
        try {
          s->drain();
        } catch (...) {
          // Nothing escapes the thread; the pipes close with the state.
        }
      });
    } catch (const std::system_error& err) {
      return error::fail(os_error(err.code().value(), "reader thread"));  // ~Child kills and reaps
    }
  }
  return child;
}

// Runs a command to its end with both outputs captured, whatever sinks it had. A non-zero exit is
// reported in the status, not as an error.
Result<Output> run(Command cmd) {
  cmd.stdout_sink = Sink::Capture;
  cmd.stderr_sink = Sink::Capture;
  PW_TRY(child, spawn(std::move(cmd)));
  // Must come before the texts are taken: it joins the reader, so both are complete.
  PW_TRY(status, child->wait());
  return Output{*status, child->take_stdout(), child->take_stderr()};
}

}  // namespace parlowen::process
