/*
 * Supplies the clock, notifiers tied to a given server, and per-thread counters read from /proc.
 * Comparing ThreadIds from before and after a step with NewThreads yields the threads that step
 * started, whose ids then go to VoluntarySwitches or CpuNanos. The counters are running totals, so
 * a cost is the difference of two readings, and -1 marks a reading that failed.
 */
#include "BenchSupport.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <iterator>

#include "ZOROmniNotificationServices.h"

namespace zor::bench {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void ResetNotifier() {
  ZOROmniNotificationServices reset;
}

ZORIOmniNotification* FreshNotifier(const std::string& baseUrl) {
  ResetNotifier();
  // Set before the instance is requested, as the module takes its endpoint from the environment.
  setenv("LumoraUrl", baseUrl.c_str(), 1);
  return ZOROmniNotificationServices::GetOmniNotifierInstance();
}

// Spins because a sleep would give up the CPU and add the scheduler's wake-up delay.
void BusyWait(std::chrono::nanoseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
  }
}

namespace {

long SwitchesIn(const std::string& statusPath) {
  std::FILE* f = std::fopen(statusPath.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long switches = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The match starts at the beginning of the line, so the "nonvoluntary" counter is not taken by
    // mistake.
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &switches) == 1) break;
  }
  std::fclose(f);
  return switches;
}

std::vector<pid_t> TasksOf(const std::string& dir) {
  std::vector<pid_t> tids;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return tids;
  while (const dirent* e = readdir(d)) {
    const long id = std::strtol(e->d_name, nullptr, 10);
    // "." and ".." convert to 0 and are dropped here.
    if (id > 0) tids.push_back(static_cast<pid_t>(id));
  }
  closedir(d);
  // NewThreads relies on this order.
  std::sort(tids.begin(), tids.end());
  return tids;
}

}  // namespace

long VoluntarySwitches(pid_t tid) {
  return SwitchesIn("/proc/self/task/" + std::to_string(tid) + "/status");
}

long VoluntarySwitches(const std::vector<pid_t>& tids) {
  long sum = 0;
  for (const pid_t tid : tids) {
    const long n = VoluntarySwitches(tid);
    // One vanished thread voids the sum, since a partial total would look like a drop.
    if (n < 0) return -1;
    sum += n;
  }
  return sum;
}

long long CpuNanos(const std::vector<pid_t>& tids) {
  long long sum = 0;
  for (const pid_t tid : tids) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    // The first field of schedstat is the time spent on the CPU, in nanoseconds.
    long long ns = -1;
    const int got = std::fscanf(f, "%lld", &ns);
    std::fclose(f);
    if (got != 1 || ns < 0) return -1;
    sum += ns;
  }
  return sum;
}

long ProcessVoluntarySwitches(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  const std::vector<pid_t> tids = TasksOf(dir);
  if (tids.empty()) return -1;
  long sum = 0;
  for (const pid_t tid : tids) {
    const long n = SwitchesIn(dir + "/" + std::to_string(tid) + "/status");
    // Here a thread that ended after the listing is left out and the others still count.
    if (n > 0) sum += n;
  }
  return sum;
}

std::vector<pid_t> ThreadIds() {
  return TasksOf("/proc/self/task");
}

pid_t CurrentThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

std::vector<pid_t> NewThreads(const std::vector<pid_t>& before, const std::vector<pid_t>& after) {
  std::vector<pid_t> fresh;
  // Both lists must be sorted: {10, 12} and {10, 12, 15} give {15}.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(fresh));
  return fresh;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // An even count takes the upper middle value: 3 for {1, 2, 3, 4}.
  return values[values.size() / 2];
}

}  // namespace zor::bench
