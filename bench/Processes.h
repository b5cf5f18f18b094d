#pragma once

#include <string>
#include <vector>

#include "bench/Timing.h"

namespace kalmora::bench {

// Runs this program again with args and reads the "wall=S cpu=S" line that ReportSample printed there.
Sample MeasureInChild(const std::vector<std::string>& args);
void ReportSample(const Sample& sample);

// Runs argv with extra environment entries and returns its standard output; the exit status in status.
std::string Capture(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& status);

}  // namespace kalmora::bench
