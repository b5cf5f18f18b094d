// Runs every benchmark scenario and prints one table of ratios against baselines measured in this run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/Scenarios.h"

namespace {

// Ends the process with status 2 and does not return, so callers need no path for going on after
// it.
void Usage() {
  std::fprintf(stderr,
               "usage: kalmora_bench [--smoke] [--reps N] [--only 1,3,...] [--scratch DIR]\n"
               "                     [--wine-driver EXE --wine-run SCRIPT [--wine-prefix DIR]]\n"
               "                     [--kalmora EXE --bare-window EXE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kalmora::bench;
  // Tested before the options are parsed, because the loop below knows no "--child" and would end
  // in Usage. The child receives only the arguments after it.
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0)
    return RunChild(std::vector<std::string>(argv + 2, argv + argc));
  Options options;
  bool reps_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i onto it, so the loop does not read an option's value as
    // an option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg == "--reps") {
      // atoi gives 0 for text that is no number, and the maximum turns that, or a negative count,
      // into one round.
      options.reps = std::max(1, std::atoi(value().c_str()));
      reps_given = true;
    } else if (arg == "--only") {
      const std::string list = value();
      // atoi stops at the comma, so no splitting is needed. For "1,3" it reads 1 at position 0,
      // finds the comma at 1, reads 3 at position 2 and then ends, as no comma follows.
      for (std::size_t at = 0; at < list.size();) {
        options.only.push_back(std::atoi(list.c_str() + at));
        const std::size_t comma = list.find(',', at);
        at = comma == std::string::npos ? list.size() : comma + 1;
      }
    } else if (arg == "--scratch") {
      options.scratch_parent = value();
    } else if (arg == "--wine-driver") {
      options.wine_driver = value();
    } else if (arg == "--wine-run") {
      options.wine_run = value();
    } else if (arg == "--wine-prefix") {
      options.wine_prefix = value();
    } else if (arg == "--kalmora") {
      options.kalmora = value();
    } else if (arg == "--bare-window") {
      options.bare_window = value();
    } else {
      Usage();
    }
  }
  // Decided after the loop, so that an explicit --reps wins whether it comes before or after
  // --smoke.
  if (options.smoke && !reps_given) options.reps = 1;

  // Set before scratch is constructed, so the new value is already in the environment by then. The
  // last argument makes it replace an inherited TMPDIR.
  if (!options.scratch_parent.empty()) setenv("TMPDIR", options.scratch_parent.c_str(), 1);
  // Entered: the scenarios' relative names (the script's "./Kalmora.ini") are in it.
  const Scratch scratch(true);
  // The registry store and everything the engine writes stay in the scratch directory.
  const std::string data_home = scratch / "xdg";
  std::filesystem::create_directories(data_home);
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);

  using Scenario = void (*)(const Options&, const Scratch&, std::vector<Row>&);
  // The position in this array, counted from 1, is the number --only takes: 1 is FullBufferScript,
  // 10 is PlanInProportion. An entry put in the middle renumbers those after it.
  const Scenario scenarios[] = {FullBufferScript, Growth,  LargeCopy,   RegistryRemoval, SectionErase,
                                ProfileReads,     StartUp, FutureStamp, ScriptMemory,    PlanInProportion};
  std::vector<Row> rows;
  for (int number = 1; number <= static_cast<int>(std::size(scenarios)); ++number) {
    if (!options.only.empty() &&
        std::find(options.only.begin(), options.only.end(), number) == options.only.end()) {
      continue;
    }
    // Progress goes to stderr, which keeps it out of the table on stdout.
    std::fprintf(stderr, "bench: scenario %d ...\n", number);
    scenarios[number - 1](options, scratch, rows);
  }
  std::printf(
      "\nKalmora benchmarks (%s, %d rounds; min / median / max; ratio = median engine / median floor, "
      "in parentheses the range of the rounds' own ratios)\n\n",
      options.smoke ? "smoke" : "full", options.reps);
  PrintTable(rows);
  // The status is 0 whatever the verdicts are; a "NO" shows only in the table.
  return 0;
}
