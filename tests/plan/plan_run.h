#pragma once

// The differential check of a plan against a run: the same script planned on look-only seams, then run
// on the build's real backends, each side reduced to the acts it made (or would make), one line each
// in the run's order, so that any disagreement is one line that differs.

#include <string>
#include <vector>

#include "plan/Plan.h"

namespace kalmora::testing {

using ActLines = std::vector<std::string>;

// The acts a plan says the run makes: deletes, opens (and the bytes a copy writes), key deletions,
// erases and releases of INI files, and the stop when an erase is refused.
ActLines PlannedActs(const plan::Plan& plan);
// The acts a run over the script makes on the build's default backends, in the same words. The run
// changes what it acts on.
ActLines RunActs(const std::string& script);
// The plan's sources on the build's default backends, as kalmora-plan takes them.
plan::Sources DefaultSources();

}  // namespace kalmora::testing
