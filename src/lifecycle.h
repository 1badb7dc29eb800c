#pragma once

// The core's part of the program's exit.

#include "app_handle.h"

namespace parlowen::lifecycle {

// The core's part of the program's exit, called by the shell's exit step from its own
// thread (never from a runtime thread): a running recording is finished as a stop
// finishes it, without its post-recording task; every write still owed (that recording's
// end among them) gets one last attempt, waiting for another program's lock up to
// `owed::kExitWait`, and what is still not written is logged by session; then the engine
// child is stopped under its lock.
void on_exit(const AppHandlePtr& app);

}  // namespace parlowen::lifecycle
