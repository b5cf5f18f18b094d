#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bench/Timing.h"

namespace kalmora::bench {

// One line of the result table. Engine and floor are shown as given (a time, a size); the ratio decides.
struct Row {
  Row() = default;
  // A row without CPU times or rounds: one figure on each side.
  Row(std::string scenario_, std::string engine_, std::string floor_, double ratio_, std::string target_,
      double limit_, std::string note_)
      : scenario(std::move(scenario_)),
        engine(std::move(engine_)),
        floor(std::move(floor_)),
        ratio(ratio_),
        target(std::move(target_)),
        limit(limit_),
        note(std::move(note_)) {}

  std::string scenario;
  std::string engine;  // min / median / max
  std::string floor;
  double ratio = 0;        // the median ratio the target judges; < 0: not measured
  std::string target;      // as the issue states it, e.g. "<= 1.15"
  double limit = 0;        // met when ratio <= limit
  std::string note;        // shown instead of the verdict when not measured
  std::string engine_cpu;  // CPU time, min / median / max; empty: not measured
  std::string floor_cpu;
  std::string wall_ratio;  // ratio of the medians, and the rounds' own ratios min - max
  std::string cpu_ratio;
};
enum class Unit { kSeconds, kBytes, kPlain };
// What a row's target judges: the wall-time ratio, the CPU-time ratio, or the greater of the two.
enum class Judged { kWall, kCpu, kBoth };
// A row from two series measured in the same rounds; the floor's label is appended to its cells.
Row PairRow(const std::string& scenario, const Series& engine, const Series& floor, const std::string& target,
            double limit, const std::string& note, Judged judged = Judged::kWall, Unit unit = Unit::kSeconds,
            const std::string& floor_label = "");
Row PairRow(const std::string& scenario, const Measured& measured, const std::string& target, double limit,
            const std::string& note, Judged judged = Judged::kWall, const std::string& floor_label = "");
void PrintTable(const std::vector<Row>& rows);
std::string FormatSeconds(double seconds);
std::string FormatBytes(double bytes);
// "min / median / max" in one unit.
std::string FormatStats(const Stats& stats, Unit unit);

}  // namespace kalmora::bench
