#include "reset/ResetRun.h"

#include <cstddef>

#include "reset/FileActions.h"
#include "reset/IniFiles.h"
#include "reset/Registry.h"

namespace kalmora::reset {

void RunReset(const Seams& seams, std::vector<std::string>& key_list) {
  TIniFile script(seams.profile, seams.script);

  script.ReadSection("DeleteDat", key_list);
  const std::size_t files_to_delete = key_list.size();
  for (std::size_t i = 0; i < files_to_delete; ++i) {
    DeleteOneFile(seams.files, script.ReadString("DeleteDat", key_list[i]));
  }

  script.ReadSection("DeleteReg", key_list);
  {
    TRegistry registry(seams.registry);
    const std::size_t pairs = key_list.size() / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
      registry.SelectRoot(script.ReadString("DeleteReg", key_list[2 * k]));
      registry.DeleteKey(script.ReadString("DeleteReg", key_list[2 * k + 1]));
    }
  }

  script.ReadSection("CopyDat", key_list);
  const std::size_t copies = key_list.size() / 2;
  for (std::size_t k = 0; k < copies; ++k) {
    const std::string source = script.ReadString("CopyDat", key_list[2 * k]);
    const std::string destination = script.ReadString("CopyDat", key_list[2 * k + 1]);
    CopyOneFile(seams.files, source, destination);
  }

  script.ReadSection("DeleteIni", key_list);
  const std::size_t erases = key_list.size() / 2;
  for (std::size_t k = 0; k < erases; ++k) {
    TIniFile ini(seams.profile, script.ReadString("DeleteIni", key_list[2 * k]));
    ini.EraseSection(script.ReadString("DeleteIni", key_list[2 * k + 1]));
    // Not reached when the erase is refused: the error leaves the run before this pair's release.
    ini.Release();
  }

  script.Release();
}

}  // namespace kalmora::reset
