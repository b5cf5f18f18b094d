#pragma once

#include <string>
#include <vector>

#include "plan/LookOnlySeams.h"
#include "platform/file_look.h"
#include "platform/profile.h"
#include "platform/profile_look.h"
#include "platform/registry_admin.h"

namespace kalmora::plan {

// What a run over a script would do now, found by running the engine on look-only seams.
struct Plan {
  std::string script;
  std::vector<std::string> actions;   // one line per action, in the run's order
  std::vector<std::string> warnings;  // one line per trap, in the order the run meets them
  Steps steps;                        // every call the run made, for comparison with a real run
};

// The real backends the plan looks through; none of them is asked to change anything.
struct Sources {
  platform::Profile& profile;
  platform::FileLook& look;
  platform::ProfileLook& profile_look;
  SubKeyLister lister;
  RemovalJudge judge = {};  // none: no removal is refused as a whole
  // Where the registry store was looked for when there is none (the Linux build); "" when it exists.
  std::string missing_store = {};
};

// Lists subkeys through the registry's inspection, which opens keys for reading only.
SubKeyLister AdminLister(platform::RegistryAdmin& admin);
// Asks the registry's own check why a removal would be refused.
RemovalJudge AdminJudge(platform::RegistryAdmin& admin);

// script is named as the run would name it (and as the profile functions take it).
Plan MakePlan(const std::string& script, const Sources& sources);

// Plain text: a heading, the actions, the warnings and a count of both, each on its own line.
std::string FormatPlan(const Plan& plan);

}  // namespace kalmora::plan
