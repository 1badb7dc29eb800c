#pragma once

// The audio commands of the windows: the input device list and the microphone test.

#include <string>
#include <vector>

#include "app_handle.h"
#include "audio/devices.h"
#include "commands/common.h"

namespace parlowen::commands::audio {

CommandResult<std::vector<parlowen::audio::devices::AudioDevice>> get_audio_devices();
// Opens the device and sends its level as mic-test-level every 50 ms until stopped.
CommandResult<Null> start_mic_test(const AppHandlePtr& app, const std::string& device_id);
CommandResult<Null> stop_mic_test(AppHandle& app);

}  // namespace parlowen::commands::audio
