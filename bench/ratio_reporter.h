// Shared by the benchmarks that print ratios after Google Benchmark's table: a console
// reporter that keeps every run's time per iteration, and the ratio line.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// A benchmark repeated with a "min" statistic (see min_of_repetitions) is kept at its fastest
// repetition: on a shared machine the slower ones measure the neighbours.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        // Under the registered name, without the "/repeats:N" the run's name adds.
        if (r.aggregate_name == "min") times[r.run_name.function_name] = r.GetAdjustedRealTime();
      } else {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "what / ref = N.NNx" when both ran.
  void ratio(const char* what, const char* ref) {
    if (times.count(what) && times.count(ref))
      std::printf("%-22s / %-20s = %.2fx\n", what, ref, times[what] / times[ref]);
  }
  std::map<std::string, double> times;
};

// Repeats `b` `n` times and shows the mean, median, spread and fastest repetition ("_min"),
// which RatioReporter takes.
inline benchmark::internal::Benchmark* min_of_repetitions(benchmark::internal::Benchmark* b, int n) {
  return b->Repetitions(n)->DisplayAggregatesOnly(true)->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); });
}
