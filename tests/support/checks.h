#pragma once

// Small checks shared by the engine tests: a file's bytes, a process's state, and a wait
// for a condition.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace parlowen::test {

// The whole file, byte for byte (empty when it cannot be read). A read that fails midway (a
// /proc file of a process that has just ended) answers what was read: the stream operator
// catches the failure, which an istreambuf_iterator would throw.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The state letter of /proc/<pid>/stat (Z for a zombie), or 0 when the process is gone.
inline char process_state(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Running and not yet a zombie.
inline bool process_alive(pid_t pid) {
  const char s = process_state(pid);
  return s != 0 && s != 'Z';
}

// Polls `done` every 10 ms for up to `limit`; answers whether it came true.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace parlowen::test
