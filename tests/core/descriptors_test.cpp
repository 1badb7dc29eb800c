// The start-up's raise of the open descriptor limit.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "descriptors.h"
#include "support/log_capture.h"

namespace parlowen::test {
namespace {

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit original = lim;
  ASSERT_GT(lim.rlim_max, 256u);
  lim.rlim_cur = 256;  // below a desktop's usual 1,024, with the hard limit as it is
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  LogCapture log;
  descriptors::raise_limit();
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  EXPECT_EQ(log.count("DEBUG parlowen_lib: Open descriptor limit raised from 256 to " + std::to_string(lim.rlim_max)),
            1u);
  // At the hard limit already: only told.
  descriptors::raise_limit();
  EXPECT_EQ(log.count("DEBUG parlowen_lib: Open descriptor limit: " + std::to_string(lim.rlim_max)), 1u);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace parlowen::test
