#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kalmora::bench {

using Clock = std::chrono::steady_clock;

// Seconds taken by one call of work.
double TimeOnce(const std::function<void()>& work);

// The engine and its baseline, each timed reps times, alternately, so that a drift of the machine
// (writeback, another tenant) falls on both. Setups run untimed before every timed call.
struct Measured {
  double engine = 0;  // median seconds
  double floor = 0;   // median seconds
};
Measured MeasurePair(int reps, const std::function<void()>& setup_engine, const std::function<void()>& engine,
                     const std::function<void()>& setup_floor, const std::function<void()>& floor);
double Median(std::vector<double> values);

// One line of the result table. Engine and floor are shown as given (a time, a size); the ratio decides.
struct Row {
  std::string scenario;
  std::string engine;
  std::string floor;
  double ratio = 0;          // < 0: not measured
  std::string target;        // as the issue states it, e.g. "<= 1.15"
  double limit = 0;          // met when ratio <= limit
  std::string note;          // shown instead of the verdict when not measured
};
void PrintTable(const std::vector<Row>& rows);
std::string FormatSeconds(double seconds);
std::string FormatBytes(double bytes);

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

// Runs argv with extra environment entries and returns its standard output; the exit status in status.
std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& status);

}  // namespace kalmora::bench
