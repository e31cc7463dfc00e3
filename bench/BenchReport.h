// Samples, their summary, and the one table zor-bench prints.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace zor::bench {

// Nearest-rank percentiles of a set of samples (any unit).
struct Summary {
  std::size_t count = 0;
  double p50 = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
  double mean = 0;
};

Summary Summarise(std::vector<double> samples);

// "75 ns", "38.2 µs", "1.52 ms", "2.10 s" for a duration in nanoseconds.
std::string FormatNanos(double ns);
// "123k/s" style rate.
std::string FormatRate(double perSecond);
// "12.3 MiB" for a size in kB.
std::string FormatKb(double kb);

struct Goal {
  enum class Kind {
    kNone,          // for information only
    kRatioAtMost,   // module / baseline <= limit
    kRatioAtLeast,  // module / baseline >= limit
    kValueAtMost,   // the module's own value <= limit (same unit as the value)
  };
  Kind kind = Kind::kNone;
  double limit = 0;
  std::string text;  // how the goal reads in the table

  static Goal None() { return {}; }
  static Goal RatioAtMost(double limit);
  static Goal RatioAtLeast(double limit);
  static Goal ValueAtMost(double limit, std::string text);
};

class Table {
 public:
  // `ratio` is module / baseline; pass a negative ratio when there is none (a ratio goal then
  // reads as missed, saying why). `moduleValue` is what a kValueAtMost goal is checked against;
  // below zero, it is no measurement and the goal reads as missed, saying so.
  void Add(std::string measurement, std::string module, std::string baseline, double ratio,
           const Goal& goal, double moduleValue = 0);
  // A line under the table, for a measurement that could not be made.
  void Note(std::string text);

  // Markdown, so that the same text reads in a terminal and in the docs.
  void Print(std::FILE* out) const;
  int GoalsMet() const;
  int Goals() const;

 private:
  struct Row {
    std::string measurement, module, baseline, ratio, goal;
    int met;          // -1: no goal, 0: missed, 1: met
    std::string why;  // what the Met column says instead, for a figure that measured nothing
  };
  std::vector<Row> _Rows;
  std::vector<std::string> _Notes;
};

}  // namespace zor::bench
