#pragma once

// Small checks shared by the tests: a file's bytes, a process's state and its descendants,
// and a wait for a condition.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// The parent of every process, read from /proc.
inline std::map<pid_t, std::vector<pid_t>> children_by_parent() {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &parent) == 2)
      children[static_cast<pid_t>(parent)].push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return children;
}

// Every descendant of `root`, parents before their children.
inline std::vector<pid_t> descendants(pid_t root) {
  const auto children = children_by_parent();
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    auto it = children.find(p);
    if (it == children.end()) continue;
    for (pid_t c : it->second)
      if (seen.insert(c).second) {
        found.push_back(c);
        todo.push_back(c);
      }
  }
  return found;
}

// The command name of `pid` (/proc/<pid>/comm, at most 15 characters), empty once it is gone.
inline std::string command_name(pid_t pid) {
  auto name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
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
