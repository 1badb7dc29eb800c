/*
 * Estimates how much CPU other work leaves free and turns it into a thread count. Two readings of
 * /proc/stat give the idle ticks of a window; the CPU time that the caller's own threads and its
 * child processes spent in it is converted to ticks and added back as idle. IdleProbe does this
 * for one window and sleeps until it is over, while LoadFollower never waits and reuses a window's
 * closing reading as the next one's opening. When a reading fails, the probe gives no answer and
 * the follower keeps its count.
 */
#include "transcription/cpu.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "transcription/cpu_variants.h"

namespace parlowen::transcription::cpu {

namespace {

// Asks for the calling thread's affinity (id 0). An empty result means it could not be read.
std::vector<unsigned> allowed_cpus() {
  std::vector<unsigned> out;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

std::optional<std::vector<CpuTicks>> read_stat(const std::vector<unsigned>& cpus) {
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parse_stat(text.str(), cpus);
}

// /proc/stat counts in these ticks, while the thread and process clocks give seconds; this factor
// brings own time to the same unit.
double ticks_per_second() {
  const long hz = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(hz > 0 ? hz : 100);
}

std::optional<std::chrono::nanoseconds> thread_cpu_time() {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Adds the process ids that a /proc/<pid>/task/<tid>/children file lists.
void add_children(const std::string& file, std::vector<int>& out) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The end of the file and a read error both end the loop, and the ids read so far are still
    // used.
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const char* p = text.data();
  const char* const last = p + text.size();
  while (p < last) {
    while (p < last && *p == ' ') ++p;
    int pid = 0;
    // from_chars skips no white space, hence the loop above; anything that is not a number ends
    // the list.
    const auto r = std::from_chars(p, last, pid);
    if (r.ec != std::errc{}) break;
    out.push_back(pid);
    p = r.ptr;
  }
}

// What the children read now (`now`) used since `at`, `window` seconds ago, beyond what they
// keep using (`rate`: their rates over the window before); their rates over this window go
// to `rate_out`.
double passing_between(const std::map<int, double>& at, const std::map<int, double>& rate,
                       const std::map<int, double>& now, double window, std::map<int, double>* rate_out) {
  double out = 0;
  for (const auto& [pid, seconds] : now) {
    const auto then = at.find(pid);
    // Not seen before, or its id taken by a new process: all of it is this window's.
    const bool known = then != at.end() && seconds >= then->second;
    // A clock that went backwards shows a reused id: 5 s before and 0.02 s now counts as 0.02 s
    // used.
    const double used = known ? seconds - then->second : seconds;
    std::optional<double> before;
    if (known) {
      if (const auto r = rate.find(pid); r != rate.end()) before = r->second;
    }
    out += passing_seconds(used, window, before);
    if (rate_out != nullptr) (*rate_out)[pid] = window > 0 ? used / window : 0.0;
  }
  return out;
}

}  // namespace

std::map<int, double> descendant_seconds() {
  std::vector<int> pending;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      add_children(std::string("/proc/self/task/") + e->d_name + "/children", pending);
    }
    ::closedir(tasks);
  }
  std::map<int, double> out;
  while (!pending.empty()) {
    const int pid = pending.back();
    pending.pop_back();
    // An id can be listed more than once as processes come and go; skipping known ones also keeps
    // the walk from repeating itself.
    if (out.contains(pid)) continue;
    clockid_t clock{};
    timespec ts{};
    if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) continue;
    out[pid] = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    const std::string id = std::to_string(pid);
    add_children("/proc/" + id + "/task/" + id + "/children", pending);
  }
  return out;
}

double passing_seconds(double used, double window, std::optional<double> rate_before) {
  if (!(used > 0)) return 0;
  // At a rate before of 0.2 CPUs over a 0.1 s window, 0.02 s is kept; of 0.05 s used, 0.03 s is
  // then passing. Without a rate all of it is.
  const double kept = rate_before ? std::max(*rate_before, 0.0) * std::max(window, 0.0) : 0.0;
  return used - std::min(used, kept);
}

OwnChildren::OwnChildren() : at_(descendant_seconds()) {}

double OwnChildren::passing(double window) {
  auto now = descendant_seconds();
  std::map<int, double> rate;
  // Compares with the old reading and rates first; only then do the new ones replace them for the
  // next call.
  const double out = passing_between(at_, rate_, now, window, &rate);
  at_ = std::move(now);
  rate_ = std::move(rate);
  return out;
}

std::optional<std::vector<CpuTicks>> parse_stat(std::string_view stat, const std::vector<unsigned>& cpus) {
  // One slot per requested CPU, so the result follows the order of `cpus` and not that of the
  // text, and a missing CPU shows as an empty slot.
  std::vector<std::optional<CpuTicks>> found(cpus.size());
  while (!stat.empty()) {
    const auto end = stat.find('\n');
    const std::string_view line = stat.substr(0, end);
    stat = end == std::string_view::npos ? std::string_view{} : stat.substr(end + 1);
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"; guest time is
    // already inside user and nice.
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    const char* p = line.data() + 3;
    const char* const last = line.data() + line.size();
    unsigned cpu = 0;
    auto r = std::from_chars(p, last, cpu);
    if (r.ec != std::errc{}) continue;
    p = r.ptr;
    std::uint64_t v[8] = {};
    std::size_t n = 0;
    // Stops after steal, the eighth field, so that guest time is not counted twice. Shorter lines
    // will do as long as they reach idle, the fourth.
    for (; n < 8; ++n) {
      while (p < last && *p == ' ') ++p;
      r = std::from_chars(p, last, v[n]);
      if (r.ec != std::errc{}) break;
      p = r.ptr;
    }
    if (n < 4) continue;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      if (cpus[i] != cpu) continue;
      CpuTicks t;
      // Waiting for I/O counts as idle: "cpu0 10 0 5 80 5" gives 85 idle ticks of 100.
      t.idle = v[3] + (n > 4 ? v[4] : 0);
      for (std::size_t k = 0; k < n; ++k) t.total += v[k];
      found[i] = t;
    }
  }
  std::vector<CpuTicks> out;
  for (const auto& f : found) {
    if (!f) return std::nullopt;
    out.push_back(*f);
  }
  return out;
}

double free_cpus(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after, double own_ticks) {
  double idle = 0, total = 0;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    // The counters are unsigned, so a value that went down would wrap to a huge difference. Such a
    // CPU is left out of the share, which is still scaled to all CPUs below.
    if (after[i].total < before[i].total || after[i].idle < before[i].idle) continue;
    idle += static_cast<double>(after[i].idle - before[i].idle);
    total += static_cast<double>(after[i].total - before[i].total);
  }
  if (total <= 0) return static_cast<double>(before.size());
  // Own ticks come from other clocks than the idle ticks, so the sum is capped at the total. With
  // 4 CPUs, 40 ticks in all, 20 idle and 10 own, the result is 30 / 40 * 4 = 3.
  const double free = std::min(total, idle + std::max(own_ticks, 0.0));
  return free / total * static_cast<double>(before.size());
}

unsigned idle_cpus(const std::vector<CpuTicks>& before, const std::vector<CpuTicks>& after, double own_ticks) {
  return static_cast<unsigned>(std::lround(free_cpus(before, after, own_ticks)));
}

int threads_for(double free, int most) {
  // Adding a third before rounding down takes in a CPU that is more than two thirds free: 2.7
  // gives 3, 2.6 gives 2. The upper clamp keeps the conversion to int in range.
  const double whole = std::floor(std::clamp(free, 0.0, 1024.0) + 1.0 / 3.0);
  return std::clamp(static_cast<int>(whole), 1, std::max(most, 1));
}

IdleProbe::IdleProbe()
    : cpus_(allowed_cpus()),
      before_(read_stat(cpus_)),
      started_(std::chrono::steady_clock::now()),
      own_started_(thread_cpu_time()),
      children_(descendant_seconds()) {}

std::optional<unsigned> IdleProbe::idle_cpus() const {
  if (cpus_.empty() || !before_ || !own_started_) return std::nullopt;
  const auto waited = std::chrono::steady_clock::now() - started_;
  // Sleeping uses no CPU time of this thread, so waiting out the window does not inflate its own
  // share.
  if (waited < kWindow) std::this_thread::sleep_for(kWindow - waited);
  const auto after = read_stat(cpus_);
  const auto own_now = thread_cpu_time();
  if (!after || !own_now) return std::nullopt;
  const double window = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // With no earlier rates to compare with, everything the children used in the window counts as
  // passing.
  const double children = passing_between(children_, {}, descendant_seconds(), window, nullptr);
  const double own = std::chrono::duration<double>(*own_now - *own_started_).count() + children;
  return cpu::idle_cpus(*before_, *after, own * ticks_per_second());
}

// The members are initialised in the order of their declaration, which this relies on: `current_`
// is clamped by `most_`, and the clocks are fetched for `current_` threads.
LoadFollower::LoadFollower(int first, int most)
    : most_(std::max(most, 1)),
      current_(std::clamp(first, 1, most_)),
      cpus_(allowed_cpus()),
      clocks_(team_clocks(current_)) {
  start_window(read_stat(cpus_), std::chrono::steady_clock::now());
}

void LoadFollower::start_window(std::optional<std::vector<CpuTicks>> stat, std::chrono::steady_clock::time_point now) {
  before_ = std::move(stat);
  started_ = now;
  clocks_at_.clear();
  for (const clockid_t c : clocks_) {
    timespec ts{};
    if (::clock_gettime(c, &ts) != 0) {
      // One unreadable clock discards all the starting values; own_seconds() sees the differing
      // sizes and returns -1, so no decision is made from a partial sum.
      clocks_at_.clear();
      return;
    }
    clocks_at_.push_back(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9);
  }
}

double LoadFollower::own_seconds() const {
  if (clocks_at_.size() != clocks_.size() || clocks_.empty()) return -1;
  double own = 0;
  for (std::size_t i = 0; i < clocks_.size(); ++i) {
    timespec ts{};
    if (::clock_gettime(clocks_[i], &ts) != 0) return -1;
    own += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9 - clocks_at_[i];
  }
  return own;
}

int LoadFollower::threads() noexcept {
  try {
    const auto now = std::chrono::steady_clock::now();
    if (now - started_ < kWindow) return current_;
    auto after = read_stat(cpus_);
    const double own = own_seconds();
    // Read even when the other readings failed, so that the children's window starts anew together
    // with the others.
    const double children = children_.passing(std::chrono::duration<double>(now - started_).count());
    if (after && before_ && own >= 0) {
      const int next = threads_for(free_cpus(*before_, *after, (own + children) * ticks_per_second()), most_);
      if (next != current_) {
        // Fetched before anything is assigned: if this throws, the count and the clocks still
        // belong together.
        auto clocks = team_clocks(next);
        current_ = next;
        clocks_ = std::move(clocks);
      }
    }
    // Comes after the clocks are replaced, since it takes their starting values. A failed reading
    // is stored as well, so the next window makes no decision either.
    start_window(std::move(after), now);
  } catch (...) {
  }
  return current_;
}

}  // namespace parlowen::transcription::cpu
