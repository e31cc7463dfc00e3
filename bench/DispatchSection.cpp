// In-process dispatch, measured by zor-bench-dispatch, which links the module's objects.
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSections.h"

namespace zor::bench {
namespace {}  // namespace

// Runs the dispatch program as a child and turns its output lines into table rows. For example,
// "dispatch 100 80.0 50.0 64.0" gives a main row with ratio 80/50 = 1.6, within the goal of 2.0,
// and a diagnostic row with 80/64 = 1.25.
void DispatchSection(Table& table, const Options& options) {
  const std::string command =
      std::string(ZOR_BENCH_DISPATCH_PATH) + (options.quick ? " --quick" : "");
  std::FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) {
    table.Note("Dispatch: zor-bench-dispatch could not be started.");
    return;
  }
  char line[256];
  int rows = 0;
  struct Copies {
    int keys;
    double moduleNs, copiesNs;
  };
  // Held back until the child's output ends, so that the diagnostic rows follow the main ones.
  std::vector<Copies> withCopies;
  while (std::fgets(line, sizeof line, child) != nullptr) {
    int keys = 0;
    double moduleNs = 0;
    double baselineNs = 0;
    double copiesNs = 0;
    // A line that does not yield all four numbers is skipped.
    if (std::sscanf(line, "dispatch %d %lf %lf %lf", &keys, &moduleNs, &baselineNs, &copiesNs) !=
        4) {
      continue;
    }
    table.Add(
        "Dispatch, handler to callback, " + std::to_string(keys) + (keys == 1 ? " key" : " keys"),
        FormatNanos(moduleNs), FormatNanos(baselineNs), moduleNs / baselineNs,
        Goal::RatioAtMost(2.0));
    withCopies.push_back({keys, moduleNs, copiesNs});
    ++rows;
  }
  for (const Copies& c : withCopies) {
    table.Add(
        "(diagnostic) Dispatch, " + std::to_string(c.keys) + (c.keys == 1 ? " key" : " keys") +
            ", vs the baseline that also copies payload and key first",
        FormatNanos(c.moduleNs), FormatNanos(c.copiesNs), c.moduleNs / c.copiesNs, Goal::None());
  }
  // pclose waits for the child and returns its status; a clean exit without one parsed row also
  // counts as failure.
  if (pclose(child) != 0 || rows == 0) table.Note("Dispatch: zor-bench-dispatch failed.");
}

}  // namespace zor::bench
