// report.cc: medians out of Google Benchmark's aggregates, and the table.
#include "report.h"

#include <stdio.h>

namespace zemdb_bench {

MedianReporter::MedianReporter()
    : benchmark::ConsoleReporter(benchmark::ConsoleReporter::OO_Tabular) {}

// Files each run under its registered name, as an error or as a median, then passes the whole
// batch to the base class, so the console still shows the runs skipped here.
void MedianReporter::ReportRuns(const std::vector<Run> &runs) {
  for (const Run &run : runs) {
    // The name as registered, without the suffixes the settings add
    // ("/min_time:0.050/repeats:15/manual_time").
    std::string name = run.run_name.function_name;
    // Function "get" with args "1000" is kept as "get/1000", the key the lookups below must be
    // given.
    if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
    if (run.error_occurred) {
      errors_[name] = run.error_message;
      continue;
    }
    // The median of the repetitions; a single run is its own median.
    bool median = run.run_type == Run::RT_Aggregate
                      ? run.aggregate_name == "median"
                      : run.repetitions <= 1;
    // With 15 repetitions, the fifteen single runs and aggregates such as the mean stop here; only
    // the "median" aggregate goes on.
    if (!median) continue;
    Median m;
    // Every benchmark here reports in nanoseconds.
    m.ns = run.GetAdjustedRealTime();
    for (const auto &[key, value] : run.counters) m.counters[key] = value.value;
    // Replaces the whole entry, so a later median under the same name also drops the earlier
    // counters.
    medians_[name] = m;
  }
  benchmark::ConsoleReporter::ReportRuns(runs);
}

bool MedianReporter::has(const std::string &name) const {
  return medians_.count(name) != 0;
}

// Returns -1 for an unknown name, which format_time turns into "n/a".
double MedianReporter::nanoseconds(const std::string &name) const {
  auto it = medians_.find(name);
  return it == medians_.end() ? -1 : it->second.ns;
}

// An unknown benchmark and an unknown counter both give -1, so a caller can't tell them apart.
double MedianReporter::counter(const std::string &name,
                               const std::string &counter) const {
  auto it = medians_.find(name);
  if (it == medians_.end()) return -1;
  auto c = it->second.counters.find(counter);
  return c == it->second.counters.end() ? -1 : c->second;
}

// An unmeasured row is never met, even without a goal, so callers that count goals test for
// Goal::kNone first. Both bounds are inclusive.
bool Row::met() const {
  if (!measured) return false;
  switch (goal) {
    case Goal::kAtMost:
      return ratio <= bound;
    case Goal::kAtLeast:
      return ratio >= bound;
    case Goal::kNone:
      return true;
  }
  return false;
}

// Picks the unit by size: 456 gives "456 ns", 1500 gives "1.50 µs" and 2500000 gives "2.50 ms".
std::string format_time(double ns) {
  char buf[32];
  if (ns < 0)
    snprintf(buf, sizeof(buf), "n/a");
  else if (ns < 1000)
    snprintf(buf, sizeof(buf), "%.0f ns", ns);
  else if (ns < 1e6)
    snprintf(buf, sizeof(buf), "%.2f µs", ns / 1e3);
  else
    snprintf(buf, sizeof(buf), "%.2f ms", ns / 1e6);
  return buf;
}

namespace {

std::string goal_text(const Row &row) {
  char buf[32];
  switch (row.goal) {
    case Goal::kAtMost:
      snprintf(buf, sizeof(buf), "≤ %.2f", row.bound);
      return buf;
    case Goal::kAtLeast:
      snprintf(buf, sizeof(buf), "≥ %.2f", row.bound);
      return buf;
    case Goal::kNone:
      return "—";
  }
  return "";
}

}  // namespace

// A heading is written whenever the section differs from the previous row's, so rows of one
// section must be adjacent or its heading repeats.
void print_table(std::ostream &out, const std::vector<Row> &rows) {
  out << "| operation | median | floor | ratio | goal | met |\n"
      << "|---|---|---|---|---|---|\n";
  std::string section;
  int goals = 0, met = 0;
  for (const Row &row : rows) {
    if (row.section != section) {
      section = row.section;
      out << "| **" << section << "** | | | | | |\n";
    }
    char ratio[32] = "—";
    if (row.measured && row.ratio >= 0)
      snprintf(ratio, sizeof(ratio), "%.2f", row.ratio);
    std::string verdict = "—";
    // Rows without a goal keep the dash and stay out of both counts.
    if (row.goal != Goal::kNone) {
      ++goals;
      if (row.met()) ++met;
      verdict = row.met() ? "yes" : "**no**";
    }
    std::string operation = row.operation;
    if (!row.note.empty()) operation += " (" + row.note + ")";
    out << "| " << operation << " | " << (row.measured ? row.median : "n/a")
        << " | " << row.floor << " | " << ratio << " | " << goal_text(row)
        << " | " << verdict << " |\n";
  }
  out << "\n" << met << " of " << goals << " goals met.\n";
}

// Applies the same tests as print_table, so the result equals its goals minus its met.
int missed_goals(const std::vector<Row> &rows) {
  int missed = 0;
  for (const Row &row : rows)
    if (row.goal != Goal::kNone && !row.met()) ++missed;
  return missed;
}

}  // namespace zemdb_bench
