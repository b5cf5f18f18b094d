#pragma once

#include <initializer_list>
#include <string>

#include "platform/registry.h"
#include "platform/registry_admin.h"

namespace kalmora::testing {

// A key of one test's own, Software\KalmoraTest-<random> below a root, removed with everything below it
// at the end. Tests on the real registry stay inside it.
class ScratchKey {
 public:
  // registry and admin name the same registry: one removes, the other creates and looks.
  ScratchKey(platform::Registry& registry, platform::RegistryAdmin& admin,
             platform::KeyHandle root = platform::kCurrentUser);
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;
  ~ScratchKey();

  platform::KeyHandle root() const { return root_; }
  // The key's path below its root.
  const std::string& path() const { return path_; }
  // path() \ relative.
  std::string operator/(const std::string& relative) const { return path_ + "\\" + relative; }
  // Creates each of the paths below this key.
  void Create(std::initializer_list<std::string> relatives) const;

 private:
  platform::Registry& registry_;
  platform::RegistryAdmin& admin_;
  platform::KeyHandle root_;
  std::string path_;
};

// Removes a key tree by the seam alone, independent of the engine's removal.
void PurgeKey(platform::Registry& registry, platform::KeyHandle base, const std::string& path);

}  // namespace kalmora::testing
