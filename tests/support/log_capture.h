#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace parlowen::test {

// Collects the lines written to the program's logger while it lives, as
// "<LEVEL> <target>: <message>" (LEVEL is ERROR, WARN, INFO or DEBUG).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Number of captured lines equal to `line`.
  std::size_t count(const std::string& line) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlowen::test
