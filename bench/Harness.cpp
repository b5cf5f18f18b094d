/*
 * Times pieces of work, sets an engine against a floor and prints the comparison as a table.
 * MeasureRounds collects one wall and CPU sample per side and round, MeasuredOf adds the medians,
 * PairRow turns both series into formatted cells and the ratio to be judged, and PrintTable gives
 * the verdict. Work that needs a process of its own goes through MeasureInChild, which starts this
 * same program again and parses the line that ReportSample prints there. The file helpers and the
 * scratch folder serve the scenarios, and errors they detect end the run through Fail.
 */
#include "bench/Harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

extern char** environ;

namespace kalmora::bench {

double TimeOnce(const std::function<void()>& work) { return TimeWork(work).wall; }

// Counts the CPU time of all threads of this process, so it can exceed the wall time; time spent
// in child processes is not in it.
double ProcessCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

Sample TimeWork(const std::function<void()>& work) {
  // The CPU readings lie outside the wall interval, so that their own cost does not count as wall
  // time.
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  work();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {wall, ProcessCpuSeconds() - cpu};
}

// Takes a copy because it sorts: the caller's series must keep the order of its rounds, by which
// Quotient and RatioCell pair the values.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  // With an even count the two middle values are averaged: 1, 2, 3, 10 gives 2.5.
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Stats Summarize(const std::vector<double>& values) {
  if (values.empty()) return {};
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return {*low, Median(values), *high};
}

// Divides round by round, so that a disturbance that slows both sides of one round largely cancels
// out. Rounds that only one series has are dropped, and wall and CPU are paired separately because
// a series may lack CPU values.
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
      // The starting side moves on each round: two sides run 0, 1 and then 1, 0; three run 0, 1,
      // 2, then 1, 2, 0. No side thus keeps the place after the same neighbour's caches or
      // writeback when there are two, and none always goes first.
      const std::size_t side = (k + static_cast<std::size_t>(round)) % sides.size();
      // setup runs outside the timing and is called without a test, so every side needs one. work
      // is used only when the side has no measure of its own.
      sides[side].setup();
      series[side].Add(sides[side].measure ? sides[side].measure() : TimeWork(sides[side].work));
    }
  }
  return series;
}

Measured MeasurePair(int reps, const std::function<void()>& setup_engine, const std::function<void()>& engine,
                     const std::function<void()>& setup_floor, const std::function<void()>& floor) {
  std::vector<Series> series = MeasureRounds(reps, {{setup_engine, engine, {}}, {setup_floor, floor, {}}});
  return MeasuredOf(std::move(series[0]), std::move(series[1]));
}

// The medians must be taken before the series are moved into m; afterwards the parameters no
// longer hold the values.
Measured MeasuredOf(Series engine, Series floor) {
  Measured m;
  m.engine = Median(engine.wall);
  m.floor = Median(floor.wall);
  m.engine_series = std::move(engine);
  m.floor_series = std::move(floor);
  return m;
}

std::string FormatSeconds(double seconds) {
  char text[32];
  // The unit changes below a millisecond and below a second: 0.0005 gives "500.00 us", 0.25 gives
  // "250.00 ms" and 2 gives "2.00 s".
  if (seconds < 1e-3) {
    std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
  } else if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  }
  return text;
}

std::string FormatBytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

std::string FormatStats(const Stats& stats, Unit unit) {
  double scale = 1;
  const char* suffix = "";
  int digits = 3;
  if (unit == Unit::kBytes) {
    scale = 1.0 / (1024.0 * 1024.0);
    suffix = " MiB";
    digits = 1;
  } else if (unit == Unit::kSeconds) {
    digits = 2;
    // The median picks one unit for all three figures so that they compare at a glance: 0.0008,
    // 0.0012 and 0.002 s print as "0.80 / 1.20 / 2.00 ms". A unit that is neither bytes nor
    // seconds keeps scale 1, three digits and no suffix.
    if (stats.median < 1e-3) {
      scale = 1e6;
      suffix = " us";
    } else if (stats.median < 1) {
      scale = 1e3;
      suffix = " ms";
    } else {
      suffix = " s";
    }
  }
  char text[96];
  std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f%s", digits, stats.min * scale, digits,
                stats.median * scale, digits, stats.max * scale, suffix);
  return text;
}

namespace {

// The ratio of the medians, then the range of the rounds' own ratios.
std::string RatioCell(const std::vector<double>& engine, const std::vector<double>& floor) {
  if (engine.empty() || floor.empty()) return "-";
  std::vector<double> rounds;
  // Engine 2, 4, 9 against floor 1, 4, 3 has round ratios 2, 1 and 3 but medians 4 and 3, so the
  // cell reads "1.333 (1.00-3.00)". The leading figure is not the median of the round ratios.
  for (std::size_t i = 0; i < engine.size() && i < floor.size(); ++i) rounds.push_back(engine[i] / floor[i]);
  const Stats range = Summarize(rounds);
  char text[64];
  std::snprintf(text, sizeof text, "%.3f (%.2f-%.2f)", Median(engine) / Median(floor), range.min, range.max);
  return text;
}

}  // namespace

Row PairRow(const std::string& scenario, const Series& engine, const Series& floor, const std::string& target,
            double limit, const std::string& note, Judged judged, Unit unit, const std::string& floor_label) {
  const std::string label = floor_label.empty() ? "" : " (" + floor_label + ")";
  // The 0 only holds the place of the ratio, which is set at the end once it is known which clock
  // judges.
  Row row(scenario, FormatStats(Summarize(engine.wall), unit),
          FormatStats(Summarize(floor.wall), unit) + label, 0, target, limit, note);
  row.wall_ratio = RatioCell(engine.wall, floor.wall);
  row.cpu_ratio = RatioCell(engine.cpu, floor.cpu);
  // Without CPU samples on both sides these cells stay empty, and PrintTable shows a dash for
  // them.
  if (!engine.cpu.empty() && !floor.cpu.empty()) {
    row.engine_cpu = FormatStats(Summarize(engine.cpu), unit);
    row.floor_cpu = FormatStats(Summarize(floor.cpu), unit) + label;
  }
  // A row to be judged by CPU falls back to wall time when either side has no CPU samples.
  const bool cpu = judged == Judged::kCpu && !engine.cpu.empty() && !floor.cpu.empty();
  row.ratio = cpu ? Median(engine.cpu) / Median(floor.cpu) : Median(engine.wall) / Median(floor.wall);
  return row;
}

Row PairRow(const std::string& scenario, const Measured& measured, const std::string& target, double limit,
            const std::string& note, Judged judged, const std::string& floor_label) {
  return PairRow(scenario, measured.engine_series, measured.floor_series, target, limit, note, judged,
                 Unit::kSeconds, floor_label);
}

// Formats every row twice through cells, first to find the column widths and then to print, so
// both passes see the same text.
void PrintTable(const std::vector<Row>& rows) {
  const char* heads[] = {"scenario",
                         "engine wall (min / median / max)",
                         "floor wall",
                         "engine CPU",
                         "floor CPU",
                         "ratio wall (rounds)",
                         "ratio CPU (rounds)",
                         "target",
                         "met?"};
  const auto cells = [](const Row& row) -> std::vector<std::string> {
    char ratio[32] = "-";
    if (row.ratio >= 0) std::snprintf(ratio, sizeof ratio, "%.3f", row.ratio);
    // A row built without round ratios shows its single judged ratio in the wall column instead.
    const std::string wall = row.wall_ratio.empty() || row.wall_ratio == "-" ? ratio : row.wall_ratio;
    // The order of the tests matters: a negative ratio marks a row that was not measured and is
    // skipped whatever its target, and a target of "-" is informative only. A ratio equal to the
    // limit still counts as met.
    const std::string verdict = row.ratio < 0            ? "skip"
                                : row.target == "-"      ? "info"
                                : row.ratio <= row.limit ? "yes"
                                                         : "NO";
    const auto dash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    return {row.scenario,         dash(row.engine),    dash(row.floor),
            dash(row.engine_cpu), dash(row.floor_cpu), wall,
            dash(row.cpu_ratio),  row.target,          verdict};
  };
  std::vector<std::size_t> widths;
  for (const char* head : heads) widths.push_back(std::string(head).size());
  for (const Row& row : rows) {
    const std::vector<std::string> line = cells(row);
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  // The note follows the last bar and has no part in the widths, so a long one does not stretch
  // the table.
  const auto print = [&](const std::vector<std::string>& line, const std::string& note) {
    for (std::size_t i = 0; i < line.size(); ++i)
      std::printf("| %-*s ", static_cast<int>(widths[i]), line[i].c_str());
    std::printf("|%s%s\n", note.empty() ? "" : " ", note.c_str());
  };
  print(std::vector<std::string>(std::begin(heads), std::end(heads)), "note");
  // The 2 stands for the blanks that print puts on either side of a cell.
  for (std::size_t w : widths) std::printf("|%s", std::string(w + 2, '-').c_str());
  std::printf("|---|\n");
  for (const Row& row : rows) print(cells(row), row.note);
  std::fflush(stdout);
}

// The text comes from errno as it stands, so a caller whose failure did not set it should clear it
// first, as MeasureInChild does.
void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Asks only for what is left, since one call may write less than it was given.
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) Fail("write " + path);
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void ReplaceFile(const std::string& path, const std::string& bytes) {
  WriteFile(path + ".new", bytes);
  // Up to this step the old content stays readable under path; rename then swaps in a different
  // file instead of changing the old one in place.
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) Fail("rename " + path);
}

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  std::string bytes;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return bytes;
}

void SyncDirectory(const std::string& path) {
  // Any open descriptor on the file system would do for syncfs; the directory is simply one that
  // exists.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  ::syncfs(fd);
  ::close(fd);
}

Scratch::Scratch(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    base = tmp && tmp[0] ? tmp : "/tmp";
  }
  std::string name = base + "/kalmora-bench-XXXXXX";
  // mkdtemp replaces the six X in place with a unique ending, so it needs the string's own
  // writable buffer, and name holds the real path only after the call.
  if (!::mkdtemp(name.data())) Fail("mkdtemp " + name);
  path_ = name;
}

Scratch::~Scratch() {
  // The overload with an error code reports a failed removal there instead of throwing, which a
  // destructor must not do; the result is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Sample MeasureInChild(const std::vector<std::string>& args) {
  // The link leads to the running program's own binary, so the child is the same build whatever
  // the working directory or PATH.
  std::vector<std::string> argv{"/proc/self/exe"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  const std::string output = Capture(argv, {}, status);
  Sample sample;
  // The child must exit with 0 and its standard output must begin with ReportSample's line,
  // because sscanf matches from the first byte. The two formats have to change together.
  if (status != 0 || std::sscanf(output.c_str(), "wall=%lf cpu=%lf", &sample.wall, &sample.cpu) != 2) {
    // The failure here is the child's, so an errno left from some earlier call would only mislead
    // in Fail's message.
    errno = 0;
    Fail("child run failed: " + output.substr(0, 200));
  }
  return sample;
}

void ReportSample(const Sample& sample) { std::printf("wall=%.9f cpu=%.9f\n", sample.wall, sample.cpu); }

std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& status) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, so the child keeps only this copy as its standard output.
  // Its standard error stays the parent's.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<std::string> environment(env);
  // The inherited entries come after the caller's, so a lookup that takes the first match, as
  // glibc's getenv does, finds the caller's value for a name given in both.
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Pointers are collected only once environment is complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end had to be closed first: while it was open, read would wait for more
  // instead of reporting the end after the child exits.
  std::string output;
  // The pipe is drained before waitpid, since a child with more output than the pipe holds would
  // block in write and never exit. status is the raw wait status, 0 just for a normal exit with
  // code 0.
  if (rc == 0) {
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
      output.append(buffer, static_cast<std::size_t>(got));
    ::waitpid(pid, &status, 0);
  } else {
    // No child was started, so there is nothing to wait for; -1 cannot be taken for success.
    status = -1;
  }
  ::close(pipe_fds[0]);
  return output;
}

}  // namespace kalmora::bench
