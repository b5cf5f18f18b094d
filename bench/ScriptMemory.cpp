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

struct Runs {
  double megabytes = 0;
  Series engine_memory, floor_memory;  // wall: peak / file size
  Series engine, floor;                // seconds per MB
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
    runs.engine_memory.wall.push_back(engine.peak_bytes / file_bytes);
    runs.floor_memory.wall.push_back(floor.peak_bytes / file_bytes);
    runs.engine.Add({engine.wall / runs.megabytes, engine.cpu / runs.megabytes});
    runs.floor.Add({floor.wall / runs.megabytes, floor.cpu / runs.megabytes});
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
  const Stats peak = Summarize(large.engine_memory.wall);
  rows.push_back({name, FormatStats(peak, Unit::kPlain),
                  FormatStats(Summarize(large.floor_memory.wall), Unit::kPlain) + " (the file alone)",
                  peak.median, "<= 2", 2.0, ""});
  std::snprintf(name, sizeof name, "9 %s script: time per MB", label);
  rows.push_back(
      PairRow(name, large.engine, large.floor, "-", 0, "", Judged::kWall, Unit::kSeconds, "file alone"));
  // Linear: the CPU time per MB of the whole script against that of half of it.
  std::snprintf(name, sizeof name, "9 %s script: per MB, %.0f MB / %.0f MB", label, large.megabytes,
                half.megabytes);
  Row linear = PairRow(name, large.engine, half.engine, "<= 1.25 (CPU)", 1.25, "", Judged::kCpu,
                       Unit::kSeconds, "half");
  // A script that fits the caches reads faster per MB: at smoke sizes the row is shown, not judged.
  if (options.smoke) {
    linear.ratio = -1;
    linear.note = "smoke: sizes within the caches";
  }
  rows.push_back(linear);
}

}  // namespace

void ScriptMemory(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  Script(options, scratch, "[]", "", "[]\n", rows);
  Script(options, scratch, "a=b", "[DeleteDat]\n", "a=b\n", rows);
}

}  // namespace kalmora::bench
