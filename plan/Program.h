#pragma once

#include <string>
#include <vector>

#include "plan/Plan.h"

namespace kalmora::plan {

// The program kalmora-plan, arguments after the program's name: the usage, a one-line error or the
// plan goes to out or err. Returns the exit status: 0 no warning, 1 warnings, 2 no plan.
int PlanMain(const std::vector<std::string>& args, const Sources& sources, std::string& out,
             std::string& err);

}  // namespace kalmora::plan
