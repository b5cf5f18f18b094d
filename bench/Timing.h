#pragma once

#include <chrono>
#include <functional>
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
  // Run after every timed call, untimed: what the call was to do was done (fails the benchmark if not).
  std::function<void()> check = {};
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
Measured MeasurePair(int reps, const Side& engine, const Side& floor);
// The pair of two series measured in the same rounds.
Measured MeasuredOf(Series engine, Series floor);

}  // namespace kalmora::bench
