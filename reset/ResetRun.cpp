/*
 * Carries out a script in four passes, each loading its section's key names into the caller's
 * key_list and looking up values by name just before acting. The passes share that list, so one
 * must finish its lookups before the next loads.
 */
#include "reset/ResetRun.h"

#include <cstddef>

#include "reset/FileActions.h"
#include "reset/IniFiles.h"
#include "reset/Registry.h"

namespace kalmora::reset {

void RunReset(const Seams& seams, std::vector<std::string>& key_list) {
  TIniFile script(seams.profile, seams.script);
  // The index is unchecked; the count from start keeps it in range: five names in a paired pass
  // give two actions, reaching index 3 at most.
  const auto read = [&](const Pass& pass, std::size_t index) {
    return script.ReadString(std::string(pass.section), key_list[index]);
  };
  const auto start = [&](const Pass& pass) {
    script.ReadSection(std::string(pass.section), key_list);
    return ActionCount(pass, key_list.size());
  };

  const std::size_t files_to_delete = start(kDeleteDat);
  for (std::size_t i = 0; i < files_to_delete; ++i) {
    DeleteOneFile(seams.files, read(kDeleteDat, i));
  }

  const std::size_t removals = start(kDeleteReg);
  {
    // Scoped so that the destructor ends the registry pass before copying starts.
    TRegistry registry(seams.registry);
    for (std::size_t k = 0; k < removals; ++k) {
      // An unknown root name keeps the previous pair's root, so the order of pairs matters.
      registry.SelectRoot(read(kDeleteReg, 2 * k));
      registry.DeleteKey(read(kDeleteReg, 2 * k + 1));
    }
  }

  const std::size_t copies = start(kCopyDat);
  for (std::size_t k = 0; k < copies; ++k) {
    const std::string source = read(kCopyDat, 2 * k);
    const std::string destination = read(kCopyDat, 2 * k + 1);
    CopyOneFile(seams.files, source, destination);
  }

  const std::size_t erases = start(kDeleteIni);
  for (std::size_t k = 0; k < erases; ++k) {
    TIniFile ini(seams.profile, read(kDeleteIni, 2 * k));
    ini.EraseSection(read(kDeleteIni, 2 * k + 1));
    // Not reached when the erase is refused: the error leaves the run before this pair's release.
    ini.Release();
  }

  script.Release();
}

}  // namespace kalmora::reset
