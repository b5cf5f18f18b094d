#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"

namespace kalmora::reset {

// One pass of a run: the script section it reads, and whether its entries go in pairs (entries 2k and
// 2k+1; an odd last entry belongs to none).
struct Pass {
  std::string_view section;
  bool paired;
};

inline constexpr Pass kDeleteDat{"DeleteDat", false};
inline constexpr Pass kDeleteReg{"DeleteReg", true};
inline constexpr Pass kCopyDat{"CopyDat", true};
inline constexpr Pass kDeleteIni{"DeleteIni", true};
// The passes in the order a run makes them, whatever their order in the file.
inline constexpr Pass kPasses[] = {kDeleteDat, kDeleteReg, kCopyDat, kDeleteIni};

// How many times a pass acts on a key list of entries names: once per entry, or once per pair.
inline std::size_t ActionCount(const Pass& pass, std::size_t entries) {
  return pass.paired ? entries / 2 : entries;
}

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
