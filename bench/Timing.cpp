/*
 * Times work by wall clock and process CPU clock, and reduces the samples to medians and ranges.
 * MeasureRounds adds one sample per side and round, so index i means the same round in each series
 * it returns; Quotient depends on that pairing. MeasurePair runs two sides this way and hands
 * their series to MeasuredOf.
 */
#include "bench/Timing.h"

#include <algorithm>
#include <ctime>

namespace kalmora::bench {

double TimeOnce(const std::function<void()>& work) { return TimeWork(work).wall; }

double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Sample TimeWork(const std::function<void()>& work) {
  // The CPU readings enclose the wall readings, so the cost of reading the CPU clock stays out of
  // the wall time.
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  work();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {wall, ProcessCpuSeconds() - cpu};
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  // Sorts the by-value copy, so the caller's series keeps its round order. An even count averages
  // the middle two: {3, 1, 2, 10} gives 2.5.
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Stats Summarize(const std::vector<double>& values) {
  if (values.empty()) return {};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return {*low, Median(values), *high};
}

Series Quotient(const Series& a, const Series& b) {
  Series q;
  for (std::size_t i = 0; i < a.wall.size() && i < b.wall.size(); ++i)
    q.wall.push_back(a.wall[i] / b.wall[i]);
  for (std::size_t i = 0; i < a.cpu.size() && i < b.cpu.size(); ++i) q.cpu.push_back(a.cpu[i] / b.cpu[i]);
  return q;
}

std::vector<Series> MeasureRounds(int reps, const std::vector<Side>& sides) {
  std::vector<Series> series(sides.size());
  for (int round = 0; round < reps; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      // With three sides, round 0 runs 0, 1, 2 and round 1 runs 1, 2, 0. Samples are stored under
      // side, not k, so the rotation never mixes the series.
      const std::size_t side = (k + static_cast<std::size_t>(round)) % sides.size();
      if (sides[side].setup) sides[side].setup();
      // When a side has both, measure wins and work is not called.
      series[side].Add(sides[side].measure ? sides[side].measure() : TimeWork(sides[side].work));
      if (sides[side].check) sides[side].check();
    }
  }
  return series;
}

Measured MeasurePair(int reps, const Side& engine, const Side& floor) {
  std::vector<Series> series = MeasureRounds(reps, {engine, floor});
  return MeasuredOf(std::move(series[0]), std::move(series[1]));
}

Measured MeasuredOf(Series engine, Series floor) {
  Measured m;
  // The medians must be taken before the moves below, which take the samples out of the
  // parameters.
  m.engine = Median(engine.wall);
  m.floor = Median(floor.wall);
  m.engine_series = std::move(engine);
  m.floor_series = std::move(floor);
  return m;
}

}  // namespace kalmora::bench
