#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kalmora::bench {

using Clock = std::chrono::steady_clock;

// Seconds taken by one call of work.
double TimeOnce(const std::function<void()>& work);

// One timed call: wall seconds, and the CPU seconds (user + system) the process spent meanwhile.
struct Sample {
  double wall = 0;
  double cpu = 0;
};
Sample TimeWork(const std::function<void()>& work);
// This process's CPU seconds so far, all threads.
double ProcessCpuSeconds();

struct Stats {
  double min = 0;
  double median = 0;
  double max = 0;
};
Stats Summarize(const std::vector<double>& values);
double Median(std::vector<double> values);

// One side's samples, in round order, so that round i of two series ran side by side.
struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;  // empty when not measured
  void Add(const Sample& sample) {
    wall.push_back(sample.wall);
    cpu.push_back(sample.cpu);
  }
};
// Per round, a / b: of two series measured in the same rounds.
Series Quotient(const Series& a, const Series& b);

// A timed side: setup runs untimed before every timed call of work. A side whose work runs elsewhere (a
// fresh process) gives measure instead, which runs it and returns the sample it reports.
struct Side {
  std::function<void()> setup;
  std::function<void()> work;
  std::function<Sample()> measure;
};
// Every side timed reps times. Each round runs every side once, starting one further along each time,
// so that a drift of the machine (writeback, another tenant) falls on all, and no side always runs on a
// machine another has just warmed.
std::vector<Series> MeasureRounds(int reps, const std::vector<Side>& sides);

// The engine and its baseline over the same rounds.
struct Measured {
  double engine = 0;  // median wall seconds
  double floor = 0;   // median wall seconds
  Series engine_series;
  Series floor_series;
};
Measured MeasurePair(int reps, const std::function<void()>& setup_engine, const std::function<void()>& engine,
                     const std::function<void()>& setup_floor, const std::function<void()>& floor);
// The pair of two series measured in the same rounds.
Measured MeasuredOf(Series engine, Series floor);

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
enum class Judged { kWall, kCpu };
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

// Whole-file helpers; bytes in and out, failures end the benchmark.
void WriteFile(const std::string& path, const std::string& bytes);
// Written beside and renamed over, so that a cached parse of the old file cannot be taken for this one.
void ReplaceFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
// Flushes the scratch file system, so that one measurement's writeback does not land in the next.
void SyncDirectory(const std::string& path);
[[noreturn]] void Fail(const std::string& what);

// A fresh directory under TMPDIR (or the given parent), removed at the end.
class Scratch {
 public:
  explicit Scratch(const std::string& parent);
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs this program again with args and reads the "wall=S cpu=S" line that ReportSample printed there.
Sample MeasureInChild(const std::vector<std::string>& args);
void ReportSample(const Sample& sample);

// Runs argv with extra environment entries and returns its standard output; the exit status in status.
std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& status);

}  // namespace kalmora::bench
