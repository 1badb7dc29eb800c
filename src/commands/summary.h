#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app_handle.h"
#include "commands/common.h"
#include "runtime.h"
#include "summarization/binary.h"

namespace parlowen::commands::summary {

// The model's title answer without surrounding quotes, a trailing full stop and white
// space, shortened to 50 characters at a blank (plus "..."); none when nothing is left.
std::optional<std::string> clean_title(std::string_view answer);

// Makes sure llama-server is installed in the models directory; `force` true removes an
// installed one first and installs again. `source` is the release of the build settings
// (tests point it at a host of their own).
runtime::Task<CommandResult<Null>> download_llama_server(
    AppHandlePtr app, std::optional<bool> force,
    summarization::binary::ReleaseSource source = summarization::binary::release_source());

}  // namespace parlowen::commands::summary
