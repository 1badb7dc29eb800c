#pragma once

// The developer commands of the windows; this build answers only that it has no developer mode.

#include "commands/common.h"

namespace parlowen::commands::dev {

// This build has no developer section.
inline CommandResult<bool> is_dev_mode() { return false; }

}  // namespace parlowen::commands::dev
