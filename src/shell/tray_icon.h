#pragma once

// The tray icon's image, compiled into the program.

#include <span>

namespace parlowen::shell {

// The tray icon's PNG bytes, compiled into the program.
std::span<const unsigned char> tray_icon_png();

}  // namespace parlowen::shell
