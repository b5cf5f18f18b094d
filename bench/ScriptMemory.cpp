// Scenario 9: memory and time of reading a very large script, against reading the file alone; scenario
// 10: kalmora-plan over such a script, against the run's reading of it. Each reading and each plan runs
// in a fresh process, so that the peak resident memory is its own.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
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
  std::size_t seen = 0;  // what the reading found: values and names, or lines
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
  std::istringstream(out) >> peak_kb >> reading.wall >> reading.cpu >> reading.seen;
  if (status != 0 || peak_kb < 0) Fail(program + " " + mode + " " + file + " gave: " + out);
  reading.peak_bytes = static_cast<double>(peak_kb) * 1024;
  return reading;
}

struct Runs {
  double megabytes = 0;
  Series engine_memory, floor_memory;  // wall: peak / file size
  Series engine, floor;                // seconds per MB
  std::size_t seen = 0;                // what the engine's reading found, the same in every round
};

// Makes a script of at least size bytes.
using Maker = std::function<std::string(std::size_t size)>;

Runs Measure(const Options& options, const std::string& file, std::size_t size, const Maker& make) {
  std::string bytes = make(size);
  WriteFile(file, bytes);
  Runs runs;
  runs.megabytes = static_cast<double>(bytes.size()) / (1 << 20);
  const double file_bytes = static_cast<double>(bytes.size());
  const auto lines = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  bytes = std::string();

  const std::string program = ChildProgram();
  for (int i = 0; i < std::max(options.reps, 3); ++i) {
    // Alternately, so that a drift of the machine falls on both.
    const Reading engine = ReadInChild(program, "engine", file);
    const Reading floor = ReadInChild(program, "floor", file);
    if (i == 0) runs.seen = engine.seen;
    if (engine.seen != runs.seen || engine.seen == 0) Fail("the engine read " + file + " differently");
    if (floor.seen != lines) Fail("the floor read " + file + " wrongly");
    runs.engine_memory.wall.push_back(engine.peak_bytes / file_bytes);
    runs.floor_memory.wall.push_back(floor.peak_bytes / file_bytes);
    runs.engine.Add({engine.wall / runs.megabytes, engine.cpu / runs.megabytes});
    runs.floor.Add({floor.wall / runs.megabytes, floor.cpu / runs.megabytes});
  }
  std::filesystem::remove(file);
  return runs;
}

void Script(const Options& options, const Scratch& scratch, const char* label, const Maker& make,
            std::vector<Row>& rows) {
  const std::size_t size = options.smoke ? (std::size_t{4} << 20) : std::size_t{100} << 20;
  const std::string file = scratch / "large.ini";
  const Runs large = Measure(options, file, size, make);
  // Both sizes beyond the last-level cache (36 MiB here), so that the comparison is of the work alone.
  const Runs half = Measure(options, file, size / 2, make);
  // The names a run reads come first or last, the same at both sizes.
  if (half.seen != large.seen)
    Fail(std::string("the engine read the two sizes of ") + label + " differently");

  char name[128];
  std::snprintf(name, sizeof name, "9 %s script, %.0f MB: peak memory / size", label, large.megabytes);
  const Stats peak = Summarize(large.engine_memory.wall);
  Row memory(name, FormatStats(peak, Unit::kPlain),
             FormatStats(Summarize(large.floor_memory.wall), Unit::kPlain) + " (the file alone)", peak.median,
             "<= 2", 2.0, "");
  // At smoke sizes the process's own few MiB outweigh the script: shown, not judged.
  if (options.smoke) {
    memory.ratio = -1;
    memory.note = "smoke: the process itself outweighs a script this small";
  }
  rows.push_back(memory);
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

// head, then line repeated up to size.
Maker Repeated(std::string head, std::string line) {
  return [head = std::move(head), line = std::move(line)](std::size_t size) {
    std::string bytes = head;
    bytes.reserve(size + line.size());
    while (bytes.size() < size) bytes += line;
    return bytes;
  };
}

Maker EmptyHeaders() { return Repeated("[DeleteDat]\nfirst=C:\\x.txt\n", "[]\n"); }
Maker OneEntryRepeated() { return Repeated("[DeleteDat]\n", "a=b\n"); }

// head, then lines made by line(i) for i = 0, 1, ... in the given sections, each a share of size, then tail.
Maker Numbered(std::string head, std::vector<std::string> sections, std::string tail,
               std::string (*line)(std::size_t)) {
  return [=](std::size_t size) {
    std::string bytes = head;
    bytes.reserve(size + 64);
    std::size_t i = 0;
    for (std::size_t s = 0; s < sections.size(); ++s) {
      bytes += sections[s];
      while (bytes.size() < size * (s + 1) / sections.size()) bytes += line(i++);
    }
    return bytes + tail;
  };
}

std::string SectionLine(std::size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "[s%09zu]\n", i);
  return text;
}

std::string KeyLine(std::size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "k%09zu=v\n", i);
  return text;
}

// UTF-16LE with its BOM: text wholly beyond U+07FF, three bytes a character as UTF-8.
Maker Utf16BeyondU07FF() {
  const auto units = [](const std::u16string& text) {
    std::string bytes;
    for (const char16_t unit : text) {
      bytes += static_cast<char>(unit & 0xFF);
      bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
  };
  std::u16string name;
  for (char16_t c = 0x8DEF; name.size() < 30; ++c) name += c;
  return Repeated("\xFF\xFE" + units(u"[DeleteDat]\r\n"), units(name + u"=" + name + u"\r\n"));
}

}  // namespace

void PlanInProportion(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  const std::size_t size = options.smoke ? (std::size_t{4} << 20) : std::size_t{100} << 20;
  const std::string file = scratch / "large.ini";
  const std::string program = ChildProgram();
  // The two kinds of script that cost the plan most beside the run: every line a header for the list
  // of section names, and a key list cut and asked again whole.
  const std::pair<const char*, Maker> scripts[] = {
      {"[]", EmptyHeaders()},
      {"a=b", OneEntryRepeated()},
  };
  for (const auto& [label, make] : scripts) {
    std::string bytes = make(size);
    WriteFile(file, bytes);
    const double file_bytes = static_cast<double>(bytes.size());
    bytes = std::string();
    Series plan, run;
    std::vector<double> memory;
    std::size_t lines = 0;
    std::size_t seen = 0;
    for (int i = 0; i < std::max(options.reps, 3); ++i) {
      // The order turns from round to round, so that a drift of the machine falls on both.
      Reading planned, read;
      if (i % 2 == 0) {
        planned = ReadInChild(program, "plan", file);
        read = ReadInChild(program, "engine", file);
      } else {
        read = ReadInChild(program, "engine", file);
        planned = ReadInChild(program, "plan", file);
      }
      if (i == 0) lines = planned.seen, seen = read.seen;
      if (planned.seen != lines || lines == 0)
        Fail(std::string("kalmora-plan planned ") + file + " differently");
      if (read.seen != seen || seen == 0) Fail("the run read " + file + " differently");
      plan.Add({planned.wall, planned.cpu});
      run.Add({read.wall, read.cpu});
      memory.push_back(planned.peak_bytes / file_bytes);
    }
    std::filesystem::remove(file);

    char name[128];
    std::snprintf(name, sizeof name, "10 kalmora-plan, %s script, %.0f MB: plan / run", label,
                  file_bytes / (1 << 20));
    Row time = PairRow(name, plan, run, "<= 3", 3.0, "run: its reading before the first action, as row 9",
                       Judged::kWall, Unit::kSeconds, "run");
    std::snprintf(name, sizeof name, "10 kalmora-plan, %s script: peak memory / size", label);
    const Stats peak = Summarize(memory);
    Row held(name, FormatStats(peak, Unit::kPlain), "-", peak.median, "<= 2", 2.0, "");
    // At smoke sizes the process's own few MiB and the plan's fixed work outweigh the script.
    if (options.smoke) {
      time.ratio = held.ratio = -1;
      time.note = held.note = "smoke: the process and the plan's fixed work outweigh a script this small";
    }
    rows.push_back(time);
    rows.push_back(held);
  }
}

void ScriptMemory(const Options& options, const Scratch& scratch, std::vector<Row>& rows) {
  Script(options, scratch, "[]", EmptyHeaders(), rows);
  Script(options, scratch, "a=b", OneEntryRepeated(), rows);
  Script(options, scratch, "distinct sections",
         Numbered("[DeleteDat]\nfirst=C:\\x.txt\n", {""}, "[CopyDat]\nsrc=dst\n", SectionLine), rows);
  Script(options, scratch, "distinct keys in 4 sections",
         Numbered("", {"[DeleteDat]\n", "[DeleteReg]\n", "[CopyDat]\n", "[DeleteIni]\n"}, "", KeyLine), rows);
  Script(options, scratch, "UTF-16 beyond U+07FF", Utf16BeyondU07FF(), rows);
}

}  // namespace kalmora::bench
