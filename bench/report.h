// report.h: collects the medians of the benchmark runs and prints the
// table of operations against their floors and goals.
#ifndef ZEMDB_BENCH_REPORT_H
#define ZEMDB_BENCH_REPORT_H

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace zemdb_bench {

// The console reporter, which also keeps the median of every benchmark's
// repetitions: its real time per iteration in nanoseconds and its counters.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter();
  void ReportRuns(const std::vector<Run> &runs) override;

  // Whether a median of name was reported (a benchmark that failed or was
  // filtered out has none).
  bool has(const std::string &name) const;
  // A median measured elsewhere (zemdb_read_bench), under name.
  void add(const std::string &name, double ns) { medians_[name].ns = ns; }
  double nanoseconds(const std::string &name) const;
  double counter(const std::string &name, const std::string &counter) const;
  // The benchmarks that reported an error, with their messages.
  const std::map<std::string, std::string> &errors() const { return errors_; }

 private:
  struct Median {
    double ns = 0;
    std::map<std::string, double> counters;
  };
  std::map<std::string, Median> medians_;
  std::map<std::string, std::string> errors_;
};

// How a measured figure compares with its goal.
enum class Goal {
  kAtMost,   // ratio <= bound
  kAtLeast,  // ratio >= bound
  kNone,     // shown for reference
};

struct Row {
  std::string section;
  std::string operation;
  std::string median;  // formatted, with its unit
  std::string floor;   // formatted, with what it is
  double ratio = -1;   // < 0: none
  Goal goal = Goal::kNone;
  double bound = 0;
  bool measured = true;  // false: the figure could not be taken
  std::string note;      // why not measured, or what the figure means

  bool met() const;
};

// "1.23 µs", "456 ns", "12.3 ms".
std::string format_time(double ns);

// The table as Markdown, one section heading row per section; the last
// line counts the goals met.
void print_table(std::ostream &out, const std::vector<Row> &rows);
// How many goals the rows miss (a goal whose figure could not be taken is
// missed).
int missed_goals(const std::vector<Row> &rows);

}  // namespace zemdb_bench

#endif  // ZEMDB_BENCH_REPORT_H
