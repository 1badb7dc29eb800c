/*
 * Looks up 32x32.png among the embedded tray files and returns its bytes.
 */
#include "shell/tray_icon.h"

#include "parlowen_tray_icon.h"

namespace parlowen::shell {

std::span<const unsigned char> tray_icon_png() { return embedded::find(embedded::tray_icon(), "32x32.png")->bytes; }

}  // namespace parlowen::shell
