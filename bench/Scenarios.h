#pragma once

#include <string>
#include <vector>

#include "bench/BenchFiles.h"
#include "bench/Processes.h"
#include "bench/Table.h"
#include "bench/Timing.h"

namespace kalmora::bench {

struct Options {
  bool smoke = false;
  int reps = 9;
  std::string scratch_parent;
  // The Windows driver and how to start it; empty when the Windows build is not there.
  std::string wine_driver;
  std::string wine_prefix;
  // scripts/wine-run: a private prefix, made on first use, quiet.
  std::string wine_run = "wine-run";
  // Scenario 7: the program and the bare window to compare it with.
  std::string kalmora;
  std::string bare_window;
  std::vector<int> only;  // empty: every scenario
};

void FullBufferScript(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void Growth(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void LargeCopy(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void RegistryRemoval(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void SectionErase(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void ProfileReads(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void StartUp(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void FutureStamp(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void ScriptMemory(const Options& options, const Scratch& scratch, std::vector<Row>& rows);
void PlanInProportion(const Options& options, const Scratch& scratch, std::vector<Row>& rows);

// A repetition run in a fresh process (kalmora_bench --child ...): times its work and prints the sample.
int RunChild(const std::vector<std::string>& args);

// Runs the Windows driver under Wine; the seconds it reports, or a negative value and a note.
// output, if given, gets what the driver printed.
double RunWineDriver(const Options& options, const std::vector<std::string>& args, std::string& note,
                     std::string* output = nullptr);
// The driver run options.reps times: its seconds as wall times (no CPU time: Wine's own processes do the
// work). Stops at the first failure, with the note set.
Series RunWineDriverRounds(const Options& options, const std::vector<std::string>& args, std::string& note);
// Waits until the Wine server of the driver's prefix has exited (it lingers after the program), so
// that its exit does not fall into the next side's time.
void WaitForWine(const Options& options);
// A Linux path as Wine's Z: drive names it.
std::string WinePath(const std::string& path);

}  // namespace kalmora::bench
