// The child-process runner against real programs of the system (sh, cat, printf, sleep).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "support/temp_dir.h"

namespace parlowen::process {
namespace {

using namespace std::chrono_literals;

// A command that runs a shell script of the test; `args` become $1, $2, ...
Command sh(const std::string& script, std::vector<std::string> args = {}) {
  // The extra "sh" becomes $0, so the test's arguments start at $1. Without it the first of them
  // would be taken as $0 and be missing from "$@".
  Command c("sh", {"-c", script, "sh"});
  for (auto& a : args) c.args.push_back(std::move(a));
  return c;
}

// Takes the command by value, so a test can run the same one again after changing it. A command
// that cannot run is a non-fatal failure and gives a default Output, so the caller's own
// comparisons still follow.
Output must_run(Command c) {
  auto r = run(std::move(c));
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : Output{};
}

// Signal 0 sends nothing and only checks that the process exists. A zombie still exists, so a
// false answer means that the process was reaped too, not just ended.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, CapturesBothOutputsAndTheExitCode) {
  const auto out = must_run(sh("printf 'to out'; printf 'to err' >&2; exit 3"));
  EXPECT_EQ(out.stdout_text, "to out");
  EXPECT_EQ(out.stderr_text, "to err");
  EXPECT_EQ(out.status, (ExitStatus{3, 0}));
  EXPECT_FALSE(out.status.success());
  EXPECT_EQ(out.status.describe(), "exit status: 3");
  EXPECT_TRUE(must_run(sh("exit 0")).status.success());
}

TEST(Process, ArgumentsReachTheChildUnchanged) {
  // Each of these would change if a shell split, expanded or unquoted it on the way; the empty one
  // would vanish. The 100000 bytes stay below Linux's limit of 128 KiB for a single argument.
  const std::vector<std::string> args = {
      "",  "two words", "quote\"s and 'single'", "$HOME `x` $(y)", "new\nline", "; rm -rf / #",
      "*", "ünïcødé",   std::string(100000, 'a')};
  // printf repeats its format for each argument and ends each with a NUL, the one byte an argument
  // cannot contain. The boundaries are therefore as exact as the text: "a b" cannot pass for "a"
  // and "b".
  const auto out = must_run(sh("printf '%s\\0' \"$@\"", args));
  std::string expected;
  for (const auto& a : args) expected += a + '\0';
  EXPECT_EQ(out.stdout_text, expected);
}

TEST(Process, ProgramsAreFoundOnPathOrByTheirPath) {
  EXPECT_EQ(must_run(Command("printf", {"%s", "x"})).stdout_text, "x");
  EXPECT_EQ(must_run(Command("/bin/sh", {"-c", "printf y"})).stdout_text, "y");

  // The child's own PATH, when the command sets it, is where the name is looked up.
  test::TempDir dir;
  {
    // The inner scope closes the file before it is run: its text must be flushed, and Linux
    // refuses to execute a file that is still open for writing (ETXTBSY).
    std::ofstream f(dir / "hello");
    f << "#!/bin/sh\nprintf 'hello from %s' \"$0\"\n";
  }
  ::chmod((dir / "hello").c_str(), 0755);
  // The script prints its own $0, which shows the file that the lookup settled on. It needs
  // nothing else from the narrowed PATH: its interpreter has an absolute path and printf is built
  // into sh.
  auto c = Command("hello");
  c.set_env("PATH", dir.path().string());
  EXPECT_EQ(must_run(c).stdout_text, "hello from " + (dir / "hello").string());
}

TEST(Process, ProgramsThatCannotStartAnswerTheSystemError) {
  // The failure to start comes back as an error of run itself, not as an exit status such as the
  // 127 a shell would give.
  auto missing = run(Command("parlowen-no-such-program-here"));
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().io(), nullptr);
  EXPECT_EQ(missing.error().io()->code.value(), ENOENT);
  EXPECT_EQ(missing.error().io()->display(), "No such file or directory (os error 2)");

  test::TempDir dir;
  // The unnamed stream closes at the end of this statement, so the text is on disk before the mode
  // changes.
  std::ofstream(dir / "plain") << "#!/bin/sh\necho hi\n";
  ::chmod((dir / "plain").c_str(), 0644);
  // The lookup does find the file, but without an execute bit it cannot start: EACCES, not the
  // ENOENT of a name that is nowhere on PATH.
  auto c = Command("plain");
  c.set_env("PATH", dir.path().string());
  auto denied = run(c);
  ASSERT_FALSE(denied);
  ASSERT_NE(denied.error().io(), nullptr);
  EXPECT_EQ(denied.error().io()->code.value(), EACCES);

  // A name with a slash skips the PATH lookup; the answer must be the same as by name.
  auto by_path = run(Command((dir / "plain").string()));
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().io()->code.value(), EACCES);

  // Executing a directory is refused with EACCES as well, although its execute bits are set.
  auto directory = run(Command(dir.path().string()));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().io()->code.value(), EACCES);
}

TEST(Process, InputIsWrittenAndStandardInputIsOtherwiseEmpty) {
  auto c = Command("cat");
  c.input = "line one\nline two";
  EXPECT_EQ(must_run(c).stdout_text, "line one\nline two");
  // No input: /dev/null, so a reader ends at once.
  EXPECT_EQ(must_run(Command("cat")).stdout_text, "");
  // An empty input that is set, unlike one never set. cat ends only at end of file, so an input
  // left open would hang the test here.
  c.input = "";
  EXPECT_EQ(must_run(c).stdout_text, "");
}

TEST(Process, LargeInputAndOutputsOnAllPipesAtOnceDoNotDeadlock) {
  // 8 MiB is far more than a pipe holds (64 KiB by default on Linux), so writing all of it before
  // reading would block both sides. The pattern repeats every 26 bytes, which divides no
  // power-of-two block, so a lost or swapped block shows.
  std::string big(8 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // cat echoes 8 MiB while a second writer fills standard error.
  auto c = sh("(head -c 3000000 /dev/zero | tr '\\0' e >&2) & cat; wait");
  c.input = big;
  const auto out = must_run(c);
  EXPECT_EQ(out.stdout_text.size(), big.size());
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of 8 MiB.
  EXPECT_TRUE(out.stdout_text == big);
  EXPECT_EQ(out.stderr_text, std::string(3000000, 'e'));
}

TEST(Process, NullSinksAbsorbAnyAmount) {
  // Each output is far larger than a pipe's buffer. If either were left unread, the shell would
  // block in head and never reach exit 4.
  auto c = sh("head -c 5000000 /dev/zero; head -c 5000000 /dev/zero >&2; exit 4");
  auto child = spawn(c);  // both sinks Null by default
  ASSERT_TRUE(child) << child.error();
  auto st = child->wait();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->code, 4);
  EXPECT_EQ(child->take_stdout(), "");
}

TEST(Process, AChildThatStopsReadingItsInputDoesNotStopUs) {
  auto c = sh("head -c 10 >/dev/null; printf done");
  // 16 MiB cannot fit into the pipe, so the writing is still under way when the child exits. The
  // broken pipe must neither fail the run nor end this program by SIGPIPE.
  c.input = std::string(16 << 20, 'x');
  const auto out = must_run(c);
  EXPECT_EQ(out.stdout_text, "done");
  EXPECT_TRUE(out.status.success());
}

TEST(Process, LinesAreHandedOnAsTheyArrive) {
  // Guards both vectors inside the handlers, which may run on other threads. The comparisons after
  // wait() take no lock: they rely on the last line having been handed on before wait() returns.
  std::mutex m;
  std::vector<std::string> err_lines, out_lines;
  auto c = sh("printf 'first\\nsecond\\n\\nthird'; printf 'e1\\ne2\\n' >&2");
  c.stdout_sink = Sink::Lines;
  c.stderr_sink = Sink::Lines;
  c.on_stdout_line = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(m);
    out_lines.emplace_back(l);
  };
  c.on_stderr_line = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(m);
    err_lines.emplace_back(l);
  };
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->wait());
  // The empty line is kept as "", and "third" is handed on although no newline ends it.
  EXPECT_EQ(out_lines, (std::vector<std::string>{"first", "second", "", "third"}));
  EXPECT_EQ(err_lines, (std::vector<std::string>{"e1", "e2"}));
}

TEST(Process, AThrowingLineHandlerDoesNotStopTheDraining) {
  int calls = 0;
  // About 19 kB in 2000 lines. If the reader went away after the throw, the shell's writes would
  // meet a closed pipe and the run would not end in success.
  auto c = sh("i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done >&2; exit 0");
  c.stderr_sink = Sink::Lines;
  c.on_stderr_line = [&](std::string_view) {
    ++calls;
    throw std::runtime_error("handler failed");
  };
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error();
  auto st = child->wait();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->success());
  // The first throw ends the calls, not the reading: of 2000 lines the handler sees one.
  EXPECT_EQ(calls, 1);
}

TEST(Process, EnvironmentIsInheritedChangedOrCleared) {
  ::setenv("PARLOWEN_TEST_INHERITED", "from parent", 1);
  ::setenv("PARLOWEN_TEST_REMOVED", "gone", 1);
  // `${NAME-unset}` gives "unset" only for a variable that does not exist. One that was merely
  // emptied would print nothing, so this tells removal from emptying.
  auto c = sh("printf '%s|%s|%s' \"$PARLOWEN_TEST_INHERITED\" \"${PARLOWEN_TEST_REMOVED-unset}\" \"$NEW_ONE\"");
  c.remove_env("PARLOWEN_TEST_REMOVED").set_env("NEW_ONE", "a=b c");
  EXPECT_EQ(must_run(c).stdout_text, "from parent|unset|a=b c");

  auto cleared = Command("/usr/bin/env");
  cleared.clear_env = true;
  // The second value of TWICE replaces the first. env prints every entry it was given, so the
  // exact comparison also shows that there is no duplicate and nothing inherited.
  cleared.set_env("ONLY", "this").set_env("TWICE", "1").set_env("TWICE", "2");
  EXPECT_EQ(must_run(cleared).stdout_text, "ONLY=this\nTWICE=2\n");
  ::unsetenv("PARLOWEN_TEST_INHERITED");
  ::unsetenv("PARLOWEN_TEST_REMOVED");
}

TEST(Process, WorkingDirectoryCanBeSet) {
  test::TempDir dir;
  auto c = Command("pwd");
  c.cwd = dir.path();
  // pwd prints the resolved path, while the temporary directory may be reached through a symbolic
  // link; canonical() brings both to the same form.
  EXPECT_EQ(must_run(c).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
  // A missing directory fails the start with ENOENT, the same code as a missing program.
  c.cwd = dir / "missing";
  auto r = run(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io()->code.value(), ENOENT);
}

TEST(Process, OnlyTheStandardDescriptorsReachTheChild) {
  // A descriptor the parent opened without close-on-exec.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 never copies the close-on-exec flag, so 57 would survive into the child if the runner did
  // not close it. The number is high enough not to be mistaken for a descriptor that sh or ls
  // opens itself.
  const int high = ::dup2(fd, 57);
  ASSERT_EQ(high, 57);
  // $$ stays the main shell's pid even inside the pipeline, so the listing is of that shell and
  // not of ls. Sorting and joining turn it into one line such as "0 1 2 ".
  const auto out = must_run(sh("ls /proc/$$/fd | sort -n | tr '\\n' ' '"));
  ::close(fd);
  ::close(high);
  // sh's own descriptors 0-2 and, at most, the one ls reads the directory with.
  EXPECT_EQ(out.stdout_text.find("57"), std::string::npos) << out.stdout_text;
  EXPECT_TRUE(out.stdout_text.starts_with("0 1 2 ")) << out.stdout_text;
}

TEST(Process, SignalDispositionsAndMaskStartAtTheirDefaults) {
  // The parent ignores SIGPIPE and blocks SIGTERM in this thread; the child must not inherit either.
  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  // grep reads its own status: a shell in between may block signals around its fork.
  const auto out = must_run(Command("grep", {"-E", "^(SigBlk|SigIgn):", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // The set is printed as 16 hexadecimal digits, one bit for each signal. All zeros means that
  // nothing is blocked, SIGTERM included.
  EXPECT_NE(out.stdout_text.find("SigBlk:\t0000000000000000"), std::string::npos) << out.stdout_text;
  // SIGPIPE is signal 13: bit 12 of the ignored set must be clear.
  const auto ign_at = out.stdout_text.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos);
  // "SigIgn:" and its tab are 8 characters, and the 16 digits follow. With SIGPIPE alone ignored
  // they would read 0000000000001000, which is 1 << 12.
  const auto mask = std::stoull(out.stdout_text.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out.stdout_text;
}

TEST(Process, KillWaitAndTryWait) {
  auto child = spawn(Command("sleep", {"30"}));
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  EXPECT_GT(pid, 0);
  auto running = child->try_wait();
  ASSERT_TRUE(running) << running.error();
  // Two layers: the call succeeded, and the empty optional inside says that the child has not
  // ended yet.
  EXPECT_FALSE(running->has_value());

  ASSERT_TRUE(child->kill(SIGTERM));
  auto st = child->wait();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_FALSE(st->exited());
  EXPECT_EQ(st->describe(), "signal: 15 (SIGTERM)");
  // Reaped: waiting again answers the same, killing does nothing.
  EXPECT_EQ(*child->wait(), *st);
  EXPECT_EQ(**child->try_wait(), *st);
  // After the reaping the pid may belong to another process, so a late kill must succeed without
  // sending a signal.
  EXPECT_TRUE(child->kill());
}

TEST(Process, KillFromAnotherThreadEndsAWait) {
  // exec puts sleep in the shell's place under the same pid, so the signal hits the sleep itself
  // and not just a shell in front of it.
  auto child = spawn(sh("exec sleep 30"));
  ASSERT_TRUE(child) << child.error();
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    (void)child->kill();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = child->wait();
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  killer.join();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->signal, SIGKILL);
  // Well below the 30 s of the sleep, so only the kill can have ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto c = sh("exec sleep 30");
    c.stdout_sink = Sink::Capture;
    auto child = spawn(c);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));  // neither running nor a zombie
}

TEST(Process, DroppingDoesNotWaitForAGrandchildThatHoldsThePipe) {
  pid_t grandchild = 0;
  const auto t0 = std::chrono::steady_clock::now();
  {
    // The background sleep inherits the output pipe and keeps it open for 30 s after the shell has
    // exited. A drop that read on to end of file would take that long. `$!` hands its pid to the
    // test.
    auto c = sh("sleep 30 & echo $!; exit 0");
    c.stdout_sink = Sink::Lines;
    // Declared before the child and so destroyed after it: the line handler may use both until the
    // child is dropped.
    std::mutex m;
    std::string first;
    c.on_stdout_line = [&](std::string_view l) {
      std::lock_guard<std::mutex> lock(m);
      if (first.empty()) first = l;
    };
    auto child = spawn(c);
    ASSERT_TRUE(child) << child.error();
    // Waits up to 100 times 20 ms, about 2 s, for the pid, releasing the lock before each sleep so
    // that the handler can store it.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (!first.empty()) break;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Declared after the child, so the lock is released before the child is dropped and cannot
    // hold up a handler that is still running.
    std::lock_guard<std::mutex> lock(m);
    grandchild = static_cast<pid_t>(std::stol(first));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ::kill(grandchild, SIGKILL);
}

TEST(Process, MovedChildrenKeepTheirProcess) {
  auto a = spawn(Command("sleep", {"30"}));
  ASSERT_TRUE(a) << a.error();
  // `a` still holds the moved-from Child, whose end must not touch the process.
  Child moved = std::move(*a);
  const pid_t pid = moved.pid();
  auto b = spawn(Command("true"));
  ASSERT_TRUE(b) << b.error();
  moved = std::move(*b);  // the sleeping one is dropped: killed and reaped
  EXPECT_FALSE(alive(pid));
  // The status is that of `true`. Had the assignment kept the old process, this would report its
  // killing signal instead.
  auto st = moved.wait();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->success());
}

// A child started to die with the program goes through fork/exec on the runner's own thread:
// it gets what every child gets.
TEST(Process, ChildrenThatDieWithTheProgramStartLikeEveryOther) {
  // Sets the flag on a copy and returns it, so each case below differs from its counterpart above
  // in this flag alone.
  auto with_parent = [](Command c) {
    c.kill_with_parent = true;
    return c;
  };
  const auto out = must_run(with_parent(sh("printf 'to out'; printf 'to err' >&2; exit 3")));
  EXPECT_EQ(out.stdout_text, "to out");
  EXPECT_EQ(out.stderr_text, "to err");
  EXPECT_EQ(out.status, (ExitStatus{3, 0}));

  ::setenv("PARLOWEN_TEST_REMOVED", "gone", 1);
  auto env = with_parent(sh("printf '%s|%s' \"${PARLOWEN_TEST_REMOVED-unset}\" \"$NEW_ONE\""));
  env.remove_env("PARLOWEN_TEST_REMOVED").set_env("NEW_ONE", "a=b c");
  EXPECT_EQ(must_run(env).stdout_text, "unset|a=b c");
  ::unsetenv("PARLOWEN_TEST_REMOVED");

  auto input = with_parent(Command("cat"));
  input.input = "fed in";
  EXPECT_EQ(must_run(input).stdout_text, "fed in");
  EXPECT_EQ(must_run(with_parent(Command("cat"))).stdout_text, "");

  test::TempDir dir;
  auto pwd = with_parent(Command("pwd"));
  pwd.cwd = dir.path();
  EXPECT_EQ(must_run(pwd).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
  pwd.cwd = dir / "missing";
  auto no_dir = run(pwd);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().io()->code.value(), ENOENT);

  std::ofstream(dir / "plain") << "#!/bin/sh\necho hi\n";
  ::chmod((dir / "plain").c_str(), 0644);
  auto denied = run(with_parent(Command((dir / "plain").string())));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().io()->code.value(), EACCES);

  // Any open descriptor would do as the source; what matters is that the copy at 57 has no
  // close-on-exec flag.
  const int high = ::dup2(STDIN_FILENO, 57);
  ASSERT_EQ(high, 57);
  const auto fds = must_run(with_parent(sh("ls /proc/$$/fd | sort -n | tr '\\n' ' '")));
  ::close(high);
  EXPECT_EQ(fds.stdout_text.find("57"), std::string::npos) << fds.stdout_text;
  EXPECT_TRUE(fds.stdout_text.starts_with("0 1 2 ")) << fds.stdout_text;

  struct sigaction old_pipe {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  const auto status = must_run(with_parent(Command("grep", {"-E", "^(SigBlk|SigIgn):", "/proc/self/status"})));
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_NE(status.stdout_text.find("SigBlk:\t0000000000000000"), std::string::npos) << status.stdout_text;
  // Stricter than the test above: the whole ignored set must be empty, not just the bit of
  // SIGPIPE.
  EXPECT_NE(status.stdout_text.find("SigIgn:\t0000000000000000"), std::string::npos) << status.stdout_text;
}

}  // namespace
}  // namespace parlowen::process
