// Starts a stand-in engine through the supervisor from a thread that then ends, prints the
// engine's process id ("engine pid N") and waits to be killed. Usage: engine_orphan_probe <engine dir> <model>

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "summarization/server.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  parlowen::summarization::server::LlamaServer server;
  server.extra_env = {{"PARLOWEN_STAND_IN_MODE", "ok"}};
  bool ok = false;
  std::thread([&] { ok = server.ensure_running(argv[2], argv[1], 512).has_value(); }).join();
  if (!ok || !server.pid()) return 1;
  std::printf("engine pid %d\n", static_cast<int>(*server.pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
