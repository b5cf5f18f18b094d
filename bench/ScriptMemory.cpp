// Scenario 9: memory and time of reading a very large script, against reading the file alone. Each
// reading runs in a fresh process, so that the peak resident memory is that reading's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/Scenarios.h"

namespace kalmora::bench {

namespace {

struct Reading {
  double peak_bytes = 0;
  double wall = 0;
  double cpu = 0;
};

std::string ChildProgram() {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) Fail("readlink /proc/self/exe");
  return (std::filesystem::path(std::string(self, static_cast<std::size_t>(length))).parent_path() /
          "kalmora_script_memory")
      .string();
}

Reading ReadInChild(const std::string& program, const char* mode, const std::string& file) {
  int status = 0;
  const std::string out = Capture({program, mode, file}, {}, status);
  Reading reading;
  long peak_kb = -1;
  std::istringstream(out) >> peak_kb >> reading.wall >> reading.cpu;
  if (status != 0 || peak_kb < 0) Fail(program + " " + mode + " " + file + " gave: " + out);
  reading.peak_bytes = static_cast<double>(peak_kb) * 1024;
  return reading;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(const std::vector<double>& values) {
  return {*std::min_element(values.begin(), values.end()), Median(values),
          *std::max_element(values.begin(), values.end())};
}

std::string Show(const Spread& s, const char* unit, double scale) {
  char text[96];
  std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f%s", s.min * scale, s.median * scale, s.max * scale,
                unit);
  return text;
}

struct Runs {
  double megabytes = 0;
  std::vector<double> engine_memory, floor_memory;                     // peak / file size
  std::vector<double> engine_wall, engine_cpu, floor_wall, floor_cpu;  // seconds per MB
  std::vector<double> wall_ratio;
};

Runs Measure(const Options& options, const std::string& file, std::size_t size, const std::string& head,
             const std::string& line) {
  std::string bytes = head;
  bytes.reserve(size + line.size());
  while (bytes.size() < size) bytes += line;
  WriteFile(file, bytes);
  Runs runs;
  runs.megabytes = static_cast<double>(bytes.size()) / (1 << 20);
  const double file_bytes = static_cast<double>(bytes.size());
  bytes = std::string();

  const std::string program = ChildProgram();
  for (int i = 0; i < std::max(options.reps, 3); ++i) {
    // Alternately, so that a drift of the machine falls on both.
    const Reading engine = ReadInChild(program, "engine", file);
    const Reading floor = ReadInChild(program, "floor", file);
    runs.engine_memory.push_back(engine.peak_bytes / file_bytes);
    runs.floor_memory.push_back(floor.peak_bytes / file_bytes);
    runs.engine_wall.push_back(engine.wall / runs.megabytes);
    runs.engine_cpu.push_back(engine.cpu / runs.megabytes);
    runs.floor_wall.push_back(floor.wall / runs.megabytes);
    runs.floor_cpu.push_back(floor.cpu / runs.megabytes);
    runs.wall_ratio.push_back(engine.wall / floor.wall);
  }
  std::filesystem::remove(file);
  return runs;
}

void Script(const Options& options, const Scratch& scratch, const char* label, const std::string& head,
            const std::string& line, std::vector<Row>& rows) {
  const std::size_t size = options.smoke ? (std::size_t{4} << 20) : std::size_t{100} << 20;
  const std::string file = scratch / "large.ini";
  const Runs large = Measure(options, file, size, head, line);
  // Both sizes beyond the last-level cache (36 MiB here), so that the comparison is of the work alone.
  const Runs half = Measure(options, file, size / 2, head, line);

  char name[96];
  std::snprintf(name, sizeof name, "9 %s script, %.0f MB: peak memory / size", label, large.megabytes);
  const Spread peak = SpreadOf(large.engine_memory);
  rows.push_back({name, Show(peak, "", 1), Show(SpreadOf(large.floor_memory), " (the file alone)", 1),
                  peak.median, "<= 2", 2.0, ""});
  std::snprintf(name, sizeof name, "9 %s script: time per MB (wall, cpu)", label);
  rows.push_back(
      {name,
       Show(SpreadOf(large.engine_wall), " ms", 1e3) + ", cpu " +
           Show(SpreadOf(large.engine_cpu), " ms", 1e3),
       Show(SpreadOf(large.floor_wall), " ms", 1e3) + ", cpu " + Show(SpreadOf(large.floor_cpu), " ms", 1e3),
       Median(large.wall_ratio), "shown", 1e9,
       "wall ratio min/med/max " + Show(SpreadOf(large.wall_ratio), "", 1)});
  // Linear: the CPU time per MB of the whole script against that of half of it.
  std::snprintf(name, sizeof name, "9 %s script: cpu per MB, %.0f MB / %.0f MB", label, large.megabytes,
                half.megabytes);
  // A script that fits the caches reads faster per MB: at smoke sizes the row is shown, not judged.
  rows.push_back({name, Show(SpreadOf(large.engine_cpu), " ms", 1e3),
                  Show(SpreadOf(half.engine_cpu), " ms", 1e3),
                  options.smoke ? -1 : Median(large.engine_cpu) / Median(half.engine_cpu), "<= 1.25", 1.25,
                  options.smoke ? "smoke: sizes within the caches" : ""});
}

}  // namespace

void ScriptMemory(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  Script(options, scratch, "[]", "", "[]\n", rows);
  Script(options, scratch, "a=b", "[DeleteDat]\n", "a=b\n", rows);
}

}  // namespace kalmora::bench
