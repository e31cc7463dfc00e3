/*
 * Reduces samples to percentiles, turns figures into short text with a fitting unit, and gathers
 * rows that are judged when added and printed later as Markdown. Add stores each verdict as a
 * number, which Print and the two counters read without judging again. The module and baseline
 * columns arrive as finished text, so a goal is checked only against the ratio or moduleValue
 * passed beside them, in the unit of its limit.
 */
#include "BenchReport.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <numeric>

namespace zor::bench {
namespace {

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Printf(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  // Longer text is cut to 63 characters and still terminated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Needs ascending, non-empty samples, as size() - 1 would wrap around on none. With 10 samples, q
// = 0.50 gives rank 5 and index 4, and q = 0.99 gives rank 10 and index 9, the largest.
double NearestRank(const std::vector<double>& sorted, double q) {
  const auto n = static_cast<double>(sorted.size());
  const auto rank = static_cast<std::size_t>(std::ceil(q * n));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

}  // namespace

Summary Summarise(std::vector<double> samples) {
  Summary s;
  s.count = samples.size();
  // No samples leave every figure at zero, and the count tells this from a real zero.
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.p50 = NearestRank(samples, 0.50);
  s.p99 = NearestRank(samples, 0.99);
  s.p999 = NearestRank(samples, 0.999);
  s.max = samples.back();
  s.mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(s.count);
  return s;
}

std::string FormatNanos(double ns) {
  if (ns < 1e3) return Printf("%.1f ns", ns);
  // Three digits are enough: 38200 gives "38.2 µs" and 250000 gives "250 µs".
  if (ns < 1e6) return ns < 1e5 ? Printf("%.1f µs", ns / 1e3) : Printf("%.0f µs", ns / 1e3);
  if (ns < 1e9) return Printf("%.2f ms", ns / 1e6);
  return Printf("%.2f s", ns / 1e9);
}

std::string FormatRate(double perSecond) {
  if (perSecond >= 1e6) return Printf("%.2fM/s", perSecond / 1e6);
  if (perSecond >= 1e3) return Printf("%.0fk/s", perSecond / 1e3);
  return Printf("%.0f/s", perSecond);
}

std::string FormatKb(double kb) {
  // The magnitude picks the unit, so a decrease of 2048 kB reads "-2.0 MiB".
  if (std::fabs(kb) < 1024) return Printf("%.0f kB", kb);
  return Printf("%.1f MiB", kb / 1024.0);
}

Goal Goal::RatioAtMost(double limit) {
  return {Kind::kRatioAtMost, limit, Printf("ratio <= %.2f", limit)};
}

Goal Goal::RatioAtLeast(double limit) {
  return {Kind::kRatioAtLeast, limit, Printf("ratio >= %.2f", limit)};
}

Goal Goal::ValueAtMost(double limit, std::string text) {
  return {Kind::kValueAtMost, limit, std::move(text)};
}

void Table::Add(std::string measurement, std::string module, std::string baseline, double ratio,
                const Goal& goal, double moduleValue) {
  Row row{std::move(measurement),
          std::move(module),
          std::move(baseline),
          ratio >= 0 ? Printf("%.2f", ratio) : "-",
          goal.text,
          -1,
          {}};
  // Limits are inclusive: a ratio of exactly 1.00 meets both an "at most" and an "at least" goal
  // of 1.00.
  switch (goal.kind) {
    case Goal::Kind::kNone:
      break;
    case Goal::Kind::kRatioAtMost:
      row.met = ratio >= 0 && ratio <= goal.limit ? 1 : 0;
      break;
    case Goal::Kind::kRatioAtLeast:
      row.met = ratio >= goal.limit ? 1 : 0;
      break;
    case Goal::Kind::kValueAtMost:
      row.met = moduleValue <= goal.limit ? 1 : 0;
      break;
  }
  // A count, a size or a ratio of them below zero (memory given back between two samples, a
  // sum that overflowed) measured nothing: it reads as a miss, saying why, never as met.
  const bool ratioGoal =
      goal.kind == Goal::Kind::kRatioAtMost || goal.kind == Goal::Kind::kRatioAtLeast;
  // Without this a moduleValue of -5 would meet a limit of 100.
  if ((ratioGoal && ratio < 0) || (goal.kind == Goal::Kind::kValueAtMost && moduleValue < 0)) {
    row.met = 0;
    row.why = ratioGoal ? "**not met: no ratio (a figure is missing or below zero)**"
                        : "**not met: figure below zero, no measurement**";
  }
  _Rows.push_back(std::move(row));
}

void Table::Note(std::string text) {
  _Notes.push_back(std::move(text));
}

void Table::Print(std::FILE* out) const {
  std::fprintf(out, "| Measurement | Module | Baseline | Ratio | Goal | Met |\n");
  std::fprintf(out, "|---|---:|---:|---:|---|---|\n");
  for (const Row& r : _Rows) {
    // A reason replaces the plain verdict, and a row without a goal leaves the cell empty.
    const char* met = !r.why.empty() ? r.why.c_str()
                      : r.met < 0    ? ""
                                     : (r.met == 1 ? "met" : "**not met**");
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s |\n", r.measurement.c_str(), r.module.c_str(),
                 r.baseline.c_str(), r.ratio.c_str(), r.goal.c_str(), met);
  }
  for (const std::string& note : _Notes) std::fprintf(out, "\n%s\n", note.c_str());
}

int Table::GoalsMet() const {
  return static_cast<int>(
      std::count_if(_Rows.begin(), _Rows.end(), [](const Row& r) { return r.met == 1; }));
}

// Rows with met at -1 are informative and stay out of the total.
int Table::Goals() const {
  return static_cast<int>(
      std::count_if(_Rows.begin(), _Rows.end(), [](const Row& r) { return r.met >= 0; }));
}

}  // namespace zor::bench
