// Runs the context builder thread in one way, chosen by the argument, and prints "after"
// on standard output once start-up would go on.
#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/context.h"
#include "parlowen_fixture_ui.h"
#include "startup.h"

using namespace parlowen;

namespace {

config::AssetSet fixture() { return config::AssetSet(ui_assets::fixture()); }

// Limits the address space to what the process holds now plus a little, so that no 8 MiB
// stack can be mapped.
void squeeze_address_space() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  const rlim_t limit = pages * 4096 + 2 * 1024 * 1024;
  rlimit r{limit, limit};
  setrlimit(RLIMIT_AS, &r);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ok") {
    auto c = startup::build_context(fixture());
    std::printf("after %zu\n", c.config.app.windows.size());
  } else if (mode == "bad-url") {
    startup::build_on_context_thread([] {
      auto c = config::Constants::compiled();
      c.dev_url = "http://[";
      return config::build_context(fixture(), c);
    });
    std::printf("after\n");
  } else if (mode == "throw") {
    startup::build_on_context_thread([]() -> Expected<config::Context> { throw std::runtime_error("boom"); });
    std::printf("after\n");
  } else if (mode == "stack") {
    startup::build_on_context_thread([] {
      pthread_attr_t attr;
      std::size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      std::printf("stack %zu\n", size);
      return config::build_context(fixture());
    });
    std::printf("after\n");
  } else if (mode == "no-thread") {
    squeeze_address_space();
    startup::build_context(fixture());
    std::printf("after\n");
  } else {
    return 2;
  }
  return 0;
}
