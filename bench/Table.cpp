/*
 * Turns measured series into the text cells of a result table and prints it with pipe-separated
 * columns. PairRow summarises both sides and leaves one number in the row's ratio; PrintTable
 * later compares that number with the limit to reach a verdict. No state is kept between calls, so
 * rows can be built in any order and printed once at the end. The formatters write into fixed
 * local buffers through snprintf, which cuts an overlong text instead of overrunning.
 */
#include "bench/Table.h"

#include <algorithm>
#include <cstdio>

namespace kalmora::bench {

std::string FormatSeconds(double seconds) {
  char text[32];
  // The unit follows the size of the value: 0.0005 gives "500.00 us", 0.25 gives "250.00 ms", and
  // 1 or more stays in seconds.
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

// All three figures share the unit picked from the median, so they can be compared at a glance:
// 0.0005, 0.002 and 1.5 seconds give "0.50 / 2.00 / 1500.00 ms". A plain unit keeps scale 1, three
// decimals and no suffix.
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
  // PrintTable treats "-" like an empty cell and shows the row's own ratio in the wall column
  // instead.
  if (engine.empty() || floor.empty()) return "-";
  std::vector<double> rounds;
  // Samples pair up by index, which is the round. If one series is longer, its extra samples stay
  // out of the range but still count in the medians below. Engine {2, 4, 9} over floor {1, 4, 3}
  // gives rounds 2, 1, 3 and medians 4 / 3, so the cell reads "1.333 (1.00-3.00)".
  for (std::size_t i = 0; i < engine.size() && i < floor.size(); ++i) rounds.push_back(engine[i] / floor[i]);
  const Stats range = Summarize(rounds);
  char text[64];
  const double ratio = Median(engine) / Median(floor);
  // Against Wine the ratios are small: four decimals, so that 0.0049 and 0.0054 stay apart.
  if (ratio < 0.1) {
    std::snprintf(text, sizeof text, "%.4f (%.4f-%.4f)", ratio, range.min, range.max);
  } else {
    std::snprintf(text, sizeof text, "%.3f (%.2f-%.2f)", ratio, range.min, range.max);
  }
  return text;
}

}  // namespace

Row PairRow(const std::string& scenario, const Series& engine, const Series& floor, const std::string& target,
            double limit, const std::string& note, Judged judged, Unit unit, const std::string& floor_label) {
  const std::string label = floor_label.empty() ? "" : " (" + floor_label + ")";
  // The 0 only fills the ratio's place until the judged value is stored at the end.
  Row row(scenario, FormatStats(Summarize(engine.wall), unit),
          FormatStats(Summarize(floor.wall), unit) + label, 0, target, limit, note);
  row.wall_ratio = RatioCell(engine.wall, floor.wall);
  row.cpu_ratio = RatioCell(engine.cpu, floor.cpu);
  // Without CPU samples on both sides the two cells stay empty, and PrintTable shows them as "-".
  if (!engine.cpu.empty() && !floor.cpu.empty()) {
    row.engine_cpu = FormatStats(Summarize(engine.cpu), unit);
    row.floor_cpu = FormatStats(Summarize(floor.cpu), unit) + label;
  }
  const bool timed = !engine.cpu.empty() && !floor.cpu.empty();
  const double wall = Median(engine.wall) / Median(floor.wall);
  // With no CPU times the wall ratio stands in, so a row judged by CPU or by both still gets a
  // verdict.
  const double cpu = timed ? Median(engine.cpu) / Median(floor.cpu) : wall;
  // With wall 1.10, CPU 1.30 and a limit of 1.15, kWall passes while kCpu and kBoth fail on 1.30.
  row.ratio = judged == Judged::kWall ? wall : judged == Judged::kCpu ? cpu : std::max(wall, cpu);
  return row;
}

Row PairRow(const std::string& scenario, const Measured& measured, const std::string& target, double limit,
            const std::string& note, Judged judged, const std::string& floor_label) {
  return PairRow(scenario, measured.engine_series, measured.floor_series, target, limit, note, judged,
                 Unit::kSeconds, floor_label);
}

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
    if (row.ratio >= 0) std::snprintf(ratio, sizeof ratio, row.ratio < 0.1 ? "%.4f" : "%.3f", row.ratio);
    const std::string wall = row.wall_ratio.empty() || row.wall_ratio == "-" ? ratio : row.wall_ratio;
    // The order of the tests matters: a negative ratio means not measured and must be caught
    // first, since it would otherwise pass as below the limit. A target of "-" has no limit to
    // judge, so it comes before the comparison.
    const std::string verdict = row.ratio < 0            ? "skip"
                                : row.target == "-"      ? "info"
                                : row.ratio <= row.limit ? "yes"
                                                         : "NO";
    const auto dash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    return {row.scenario,         dash(row.engine),    dash(row.floor),
            dash(row.engine_cpu), dash(row.floor_cpu), wall,
            dash(row.cpu_ratio),  row.target,          verdict};
  };
  // Widths start at the headings and grow to the longest cell. The note is left out because it is
  // the last column and is printed without padding.
  std::vector<std::size_t> widths;
  for (const char* head : heads) widths.push_back(std::string(head).size());
  for (const Row& row : rows) {
    const std::vector<std::string> line = cells(row);
    for (std::size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  const auto print = [&](const std::vector<std::string>& line, const std::string& note) {
    for (std::size_t i = 0; i < line.size(); ++i)
      std::printf("| %-*s ", static_cast<int>(widths[i]), line[i].c_str());
    std::printf("|%s%s\n", note.empty() ? "" : " ", note.c_str());
  };
  print(std::vector<std::string>(std::begin(heads), std::end(heads)), "note");
  // The 2 covers the space on either side of each padded cell, which keeps the rule in line with
  // the rows.
  for (std::size_t w : widths) std::printf("|%s", std::string(w + 2, '-').c_str());
  std::printf("|---|\n");
  for (const Row& row : rows) print(cells(row), row.note);
  std::fflush(stdout);
}

}  // namespace kalmora::bench
