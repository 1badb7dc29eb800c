/*
 * Lifts the process's soft limit of open descriptors to its hard limit and logs the outcome; a
 * failure is not reported to the caller.
 */
#include "descriptors.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "logging.h"

namespace parlowen::descriptors {

namespace {

constexpr const char* kTarget = "parlowen_lib";

}  // namespace

void raise_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= lim.rlim_max) {
    log::debug(kTarget, "Open descriptor limit: {}", lim.rlim_cur);
    return;
  }
  const rlim_t before = lim.rlim_cur;
  // Raising the soft limit as far as the hard one needs no privilege; for example, 1024 of 4096
  // becomes 4096.
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::warn(kTarget, "Could not raise the open descriptor limit from {}: {}", before, std::strerror(errno));
    return;
  }
  log::debug(kTarget, "Open descriptor limit raised from {} to {}", before, lim.rlim_cur);
}

}  // namespace parlowen::descriptors
