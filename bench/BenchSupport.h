// What the benchmark sections share: the run's options, the clock, the module's notifier as
// components get it, and waits that leave the measured threads alone.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ZORIOmniNotification.h"

namespace zor::bench {

using Clock = std::chrono::steady_clock;

struct Options {
  bool quick = false;  // far fewer samples: checks that everything runs, figures are rough
  std::vector<std::string> only;  // the sections to run; all when empty

  bool Runs(const char* section) const {
    return only.empty() || std::find(only.begin(), only.end(), section) != only.end();
  }
};

// The user the module connects as (ZOR_USER_ID, set by the run).
constexpr const char* kModuleUser = "bench";
// A payload of the size and shape of a real notification.
constexpr const char* kTypicalPayload = R"({"id":"3f2a9c01","event":"updated","revision":"42"})";

std::int64_t NowNs();

// The access point's notifier caches its endpoint; a fresh one reads the environment again.
void ResetNotifier();
ZORIOmniNotification* FreshNotifier(const std::string& baseUrl);

// Spins until `done` holds or the deadline passes; the measured threads are never made to wait
// for a wake-up of this one.
template <class Predicate>
bool SpinUntil(Predicate done, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Sleeps between looks: for waits whose end is timed by the measured threads themselves, so that
// the waiting thread takes no processor from them.
template <class Predicate>
bool SleepUntil(Predicate done, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BusyWait(std::chrono::nanoseconds span);

// Context switches that a thread asked for (it went to sleep, and so a wake-up followed), from
// /proc: of one thread of this process, or summed over every thread of a process. -1 when
// the thread or process is gone.
long VoluntarySwitches(pid_t tid);
long ProcessVoluntarySwitches(pid_t pid);
long VoluntarySwitches(const std::vector<pid_t>& tids);
// Time on a processor, user and system, of threads of this process (the first figure of
// /proc/self/task/<tid>/schedstat), in ns; -1 when a thread is gone.
long long CpuNanos(const std::vector<pid_t>& tids);
// This process's threads now, and the calling thread's id.
std::vector<pid_t> ThreadIds();
pid_t CurrentThreadId();
// The threads in `after` that were not in `before`: the ones a call started.
std::vector<pid_t> NewThreads(const std::vector<pid_t>& before, const std::vector<pid_t>& after);

double Median(std::vector<double> values);

}  // namespace zor::bench
