#pragma once

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace kalmora::reset {

// The seams a run works on, and the script it reads.
struct Seams {
  platform::Profile& profile;
  platform::Files& files;
  platform::Registry& registry;
  // Handed to the profile unchanged: the program names Kalmora.ini in the current directory in the
  // platform's own spelling.
  std::string script;
};

// The reset run: opens the script file and carries out "DeleteDat", "DeleteReg", "CopyDat" and
// "DeleteIni" in that order. key_list is the caller's; each pass replaces it with its section's key
// names. Returns normally when all passes are done; an EIniFileException from a refused erase leaves
// at once.
void RunReset(const Seams& seams, std::vector<std::string>& key_list);

}  // namespace kalmora::reset
