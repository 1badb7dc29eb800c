/*
 * Captures what goes through spdlog's default logger: the constructor adds a sink to it, the sink
 * appends lines to a State shared with the LogCapture, and the destructor takes that sink out
 * again. Readers get copies made under the State's mutex, so other threads can go on logging
 * meanwhile. The logger's level is set to debug and stays there after the capture ends.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace parlowen::test {

struct LogCapture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

const char* level_name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    default:
      // Trace and critical messages also come out as DEBUG, having no case of their own.
      return "DEBUG";
  }
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CaptureSink(std::shared_ptr<LogCapture::State> state) : state_(std::move(state)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lk(state_->mutex);
    // The payload is a view without a promised terminator, so its size goes along.
    state_->lines.push_back(std::string(level_name(msg.level)) + " " +
                            std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 public:
  const LogCapture::State* state() const { return state_.get(); }

 private:
  std::shared_ptr<LogCapture::State> state_;
};

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  auto logger = spdlog::default_logger();
  logger->set_level(spdlog::level::debug);
  logger->sinks().push_back(std::make_shared<CaptureSink>(state_));
}

LogCapture::~LogCapture() {
  auto& sinks = spdlog::default_logger()->sinks();
  sinks.erase(std::remove_if(sinks.begin(), sinks.end(),
                             [this](const auto& s) {
                               // Sinks of other types give null; comparing the State spares the
                               // sink of another live LogCapture.
                               const auto* capture = dynamic_cast<CaptureSink*>(s.get());
                               return capture != nullptr && capture->state() == state_.get();
                             }),
              sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lk(state_->mutex);
  return state_->lines;
}

std::size_t LogCapture::count(const std::string& line) const {
  auto all = lines();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

}  // namespace parlowen::test
