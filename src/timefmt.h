#pragma once

// Local times as rows and titles show them: RFC 3339 with the offset, and strftime in the C locale.

#include <chrono>
#include <string>

namespace parlowen::timefmt {

// Local time in RFC 3339 form with the UTC offset, e.g. 2026-12-16T09:30:00.125+01:00.
// The fraction of the second is shown with 3, 6 or 9 digits, and left out when zero.
std::string local_rfc3339(std::chrono::system_clock::time_point t);
inline std::string local_rfc3339_now() { return local_rfc3339(std::chrono::system_clock::now()); }

// The local time of `t` through a strftime `pattern` in the C locale, whatever the process
// locale says: English month and day names, AM/PM. The compiler checks the pattern where it
// is written.
std::string local_strftime(std::chrono::system_clock::time_point t, const char* pattern)
    __attribute__((format(strftime, 2, 0)));

}  // namespace parlowen::timefmt
