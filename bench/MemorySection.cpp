// Memory, in a separate client process so that the server's memory is not counted.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "BenchSections.h"

namespace zor::bench {
namespace {

using namespace std::chrono_literals;

struct MemoryFigures {
  // By "start", "loaded", "connected", "warm", "done": resident, and of that the anonymous memory.
  std::map<std::string, std::pair<double, double>> kb;
  bool ok = false;
};

// Starts one client and follows its output. The plain "connected" line is the cue to send the
// notifications; the client reports "warm" and "done" only after receiving them, so the sending
// has to happen inside this loop.
MemoryFigures RunMemoryClient(const std::string& mode, BulkServer& bulk, std::size_t count) {
  MemoryFigures figures;
  // The module is configured with a base URL, while the raw client takes only a port.
  const std::string where = mode == "module" ? bulk.BaseUrl() : std::to_string(bulk.Port());
  const std::string command =
      std::string(ZOR_BENCH_MEMORY_PATH) + " " + mode + " " + where + " " + std::to_string(count);
  std::FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return figures;
  char line[256];
  bool blasted = false;
  while (std::fgets(line, sizeof line, child) != nullptr) {
    char label[32];
    double kb = 0;
    double anonKb = 0;
    // "%31s" leaves room for the terminator in `label`. The "rss connected" line matches here, so
    // only the bare "connected" reaches the next branch.
    if (std::sscanf(line, "rss %31s %lf %lf", label, &kb, &anonKb) == 3) {
      figures.kb[label] = {kb, anonKb};
    } else if (std::strncmp(line, "connected", 9) == 0) {
      blasted = bulk.Blast(count, "bench.memory", kTypicalPayload, 10s);
    } else if (std::strncmp(line, "error", 5) == 0) {
      std::fprintf(stderr, "memory client (%s): %s", mode.c_str(), line);
    }
  }
  // pclose stands first so that the child is waited for whatever the other conditions say. "done"
  // is the last label the client prints, so its presence implies the earlier ones, and the at()
  // lookups in MemorySection find their keys.
  figures.ok = pclose(child) == 0 && blasted && figures.kb.count("done") == 1;
  return figures;
}

}  // namespace

void MemorySection(Table& table, const Options& options, BulkServer& bulk) {
  const std::size_t count = options.quick ? 100000 : 1000000;
  // The clients run one after the other, each with the same number of notifications.
  const MemoryFigures m = RunMemoryClient("module", bulk, count);
  const MemoryFigures r = RunMemoryClient("raw", bulk, count);
  if (!m.ok || !r.ok) {
    table.Note("Memory: a client process failed.");
    return;
  }
  auto at = [](const MemoryFigures& f, const char* label) { return f.kb.at(label).first; };
  auto anon = [](const MemoryFigures& f, const char* label) { return f.kb.at(label).second; };
  auto both = [&](const MemoryFigures& f, const char* label) {
    return FormatKb(at(f, label)) + " (anon " + FormatKb(anon(f, label)) + ")";
  };
  auto row = [&](const std::string& name, const char* label) {
    table.Add(name, both(m, label), both(r, label), at(m, label) / at(r, label), Goal::None());
  };
  row("RSS of the client process at start", "start");
  // The hand-written client is compiled into its program: it has nothing to load.
  row("RSS after load (the module: dlopen)", "loaded");
  row("RSS after load and connect", "connected");
  // 1000000 becomes "1M" and 100000 becomes "100k".
  const std::string millions =
      count >= 1000000 ? std::to_string(count / 1000000) + "M" : std::to_string(count / 1000) + "k";
  row("RSS after " + millions + " notifications", "done");
  // "warm" is taken after a tenth of the notifications, so start-up allocations before that point
  // are left out of the growth.
  const double moduleGrowth = at(m, "done") - at(m, "warm");
  const double rawGrowth = at(r, "done") - at(r, "warm");
  // Growth can be zero or negative, which would make a ratio meaningless, so the goal is set on
  // the module's own growth in kB, where 1024 is 1 MiB. The label reads "10k to 100k" in quick
  // mode and "100k to 1M" otherwise.
  table.Add(
      "RSS growth from notification " + std::to_string(count / 10 / 1000) + "k to " + millions,
      FormatKb(moduleGrowth), FormatKb(rawGrowth), -1, Goal::ValueAtMost(1024, "module < 1 MiB"),
      moduleGrowth);
}

}  // namespace zor::bench
