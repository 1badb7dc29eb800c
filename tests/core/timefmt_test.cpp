/*
 * Checks local timestamps for their UTC offset and number of fraction digits, by formatting one
 * fixed instant under different TZ values.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "timefmt.h"

namespace parlowen {
namespace {

// Runs with a fixed local zone and puts the old one back.
class FixedZone {
 public:
  explicit FixedZone(const char* tz) {
    // Copied before setenv(), which may invalidate the pointer. No value means TZ was unset, and
    // the destructor then unsets it again.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~FixedZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalRfc3339, OffsetAndFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 12 / 16} + 9h + 5min + 7s;
  struct Case {
    const char* tz;
    system_clock::duration extra;
    const char* expected;
  };
  // POSIX zones count west as positive, so -5:30 gives +05:30: 09:05 becomes 14:35. Fractions take
  // 0, 3, 6 or 9 digits.
  const std::vector<Case> cases = {
      {"UTC0", 0ns, "2026-12-16T09:05:07+00:00"},
      {"<+0530>-5:30", 0ns, "2026-12-16T14:35:07+05:30"},
      {"<-03>3", 0ns, "2026-12-16T06:05:07-03:00"},
      {"UTC0", 125ms, "2026-12-16T09:05:07.125+00:00"},
      {"UTC0", 125400us, "2026-12-16T09:05:07.125400+00:00"},
      {"UTC0", 1ns, "2026-12-16T09:05:07.000000001+00:00"},
  };
  for (const auto& c : cases) {
    FixedZone zone(c.tz);
    EXPECT_EQ(timefmt::local_rfc3339(base + duration_cast<system_clock::duration>(c.extra)), c.expected) << c.tz;
  }
}

}  // namespace
}  // namespace parlowen
