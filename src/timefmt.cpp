/*
 * Turns clock times into local text. Both public functions break the time down in the local time
 * zone and print it through a stream bound to the classic locale. The RFC 3339 form then appends a
 * fraction taken from the time point and an offset taken from the broken-down time.
 */
#include "timefmt.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace parlowen::timefmt {

namespace {

std::tm local_tm(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Through the stream's time facet of the classic locale, which no setlocale or
// std::locale::global changes.
std::string format_c(const std::tm& tm, const char* pattern) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&tm, pattern);
  return std::move(out).str();
}

}  // namespace

std::string local_strftime(std::chrono::system_clock::time_point t, const char* pattern) {
  return format_c(local_tm(t), pattern);
}

std::string local_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounding down keeps the remainder at zero or above for times before 1970 too: -0.25 s becomes
  // second -1 and 750 ms.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::tm tm = local_tm(secs);
  std::string out = format_c(tm, "%Y-%m-%dT%H:%M:%S");

  if (nanos != 0) {
    char frac[32];
    if (nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    }
    out += frac;
  }

  const long offset = tm.tm_gmtoff;
  // The sign is printed apart, so hours and minutes come from the absolute value: -12600 s gives
  // 210 minutes, written as -03:30.
  const long abs_min = std::labs(offset) / 60;
  char off[32];
  std::snprintf(off, sizeof off, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  return out + off;
}

}  // namespace parlowen::timefmt
