// Shared by the benchmarks that print ratios after Google Benchmark's table: a console
// reporter that keeps every run's time per iteration, and the ratio line.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "what / ref = N.NNx" when both ran.
  void ratio(const char* what, const char* ref) {
    if (times.count(what) && times.count(ref))
      std::printf("%-22s / %-20s = %.2fx\n", what, ref, times[what] / times[ref]);
  }
  std::map<std::string, double> times;
};
