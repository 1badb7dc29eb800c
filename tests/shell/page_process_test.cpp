/*
 * Replays made-up histories of page loads and ends against `ReloadBudget` and compares each answer
 * on whether to load the page again. In these cases three ends in a row are allowed and the fourth
 * is refused, while a load that held for 30 s lets the count start afresh. The times are computed,
 * so nothing waits.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/page_process.h"

namespace parlowen::shell {
namespace {

using namespace std::chrono_literals;

// One step of a page's life: it finished loading, or its process ended (and the budget's
// answer: load it again?).
struct Step {
  bool end;
  std::chrono::milliseconds at;
  // Read for ends only; a load has no answer to compare.
  bool again = false;
};

Step loaded(std::chrono::milliseconds at) { return {false, at}; }
Step ended(std::chrono::milliseconds at, bool again) { return {true, at, again}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// The limit of settling is tested from both sides: loaded at 3 s and ended at 33 s is 30 s and
// starts a new row, ended at 32999 ms is one millisecond short and is refused as the fourth end.
TEST(ReloadBudget, BoundsEndsInARowAndARunThatSettledStartsANewRow) {
  const Case cases[] = {
      {"each end soon after its load",
       {loaded(0ms), ended(500ms, true), loaded(600ms), ended(1s, true), loaded(1100ms), ended(2s, true),
        loaded(2100ms), ended(3s, false)}},
      {"ends while loading, never loaded",
       {ended(0ms, true), ended(100ms, true), ended(200ms, true), ended(300ms, false)}},
      {"the last load settled",
       {loaded(0ms), ended(1s, true), loaded(1s), ended(2s, true), loaded(2s), ended(3s, true), loaded(3s),
        ended(33s, true), loaded(33s), ended(34s, true), loaded(34s), ended(35s, true), loaded(35s),
        ended(36s, false)}},
      {"just short of settled",
       {loaded(0ms), ended(1s, true), loaded(1s), ended(2s, true), loaded(2s), ended(3s, true), loaded(3s),
        ended(32999ms, false)}},
      {"settled long ago, then ended while loading",
       {loaded(0ms), ended(60s, true), ended(61s, true), ended(62s, true), ended(63s, false)}},
  };
  const auto start = ReloadBudget::Clock::now();
  for (const auto& c : cases) {
    // A new budget for each case, so no count carries over.
    ReloadBudget budget;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      if (!step.end) {
        budget.loaded(start + step.at);
        continue;
      }
      EXPECT_EQ(budget.ended(start + step.at), step.again) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace parlowen::shell
