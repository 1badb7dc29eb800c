#pragma once

// whisper.cpp's and ggml's messages in the program's log.

#include <string_view>

#include "logging.h"

namespace parlowen::transcription {

// Where each complete line goes, with its level and the target "whisper_cpp".
using LogSink = void (*)(log::Level level, std::string_view target, std::string_view message);

// From now on every line whisper.cpp and ggml write goes to `sink` once it is complete (they
// write in pieces), at its level. The core's start installs it with `log::write`.
void send_log_to(LogSink sink);

}  // namespace parlowen::transcription
