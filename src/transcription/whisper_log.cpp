/*
 * Joins the pieces of text that whisper.cpp and ggml log into lines and hands each non-empty one
 * to the installed sink. The unfinished line and its level are kept per thread, so pieces written
 * by different threads do not mix, and text without a newline waits for that thread's next piece.
 */
#include "transcription/whisper_log.h"

#include <whisper.h>

#include <atomic>
#include <string>

namespace parlowen::transcription {

namespace {

constexpr const char* kWhisperTarget = "whisper_cpp";

std::atomic<LogSink> installed_sink{nullptr};

void forward(ggml_log_level level, const char* text, void*) {
  thread_local std::string line;
  thread_local log::Level line_level = log::Level::Info;
  // A continuation piece keeps the level of the message it continues.
  if (level != GGML_LOG_LEVEL_CONT) {
    line_level = level == GGML_LOG_LEVEL_ERROR  ? log::Level::Error
                 : level == GGML_LOG_LEVEL_WARN ? log::Level::Warn
                 : level == GGML_LOG_LEVEL_INFO ? log::Level::Info
                                                : log::Level::Debug;
  }
  line += text ? text : "";
  const auto sink = installed_sink.load(std::memory_order_acquire);
  for (auto nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n')) {
    if (nl > 0) sink(line_level, kWhisperTarget, std::string_view(line).substr(0, nl));
    line.erase(0, nl + 1);
  }
}

}  // namespace

void send_log_to(LogSink sink) {
  // Stored before the callback is registered, so forward finds this sink from its first call.
  installed_sink.store(sink, std::memory_order_release);
  whisper_log_set(forward, nullptr);
}

}  // namespace parlowen::transcription
