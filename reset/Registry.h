#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace kalmora::reset {

// The registry object of one "DeleteReg" pass: a current root and key removal below it. It holds no
// key open between two of its operations; each removal is bracketed for the backend, and the pass's end
// is told to it when the object goes.
class TRegistry {
 public:
  explicit TRegistry(platform::Registry& registry);
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;
  ~TRegistry();

  platform::KeyHandle RootKey() const { return root_; }
  // The value selects the root of that name (exact, case significant); any other value changes nothing.
  void SelectRoot(const std::string& value);
  // Removes the key at path below the current root with everything below it. No result.
  void DeleteKey(const std::string& path);

 private:
  platform::Registry& registry_;
  platform::KeyHandle root_;
};

// The root that a "DeleteReg" value selects: one of the six names, exact and case significant.
std::optional<platform::KeyHandle> RootOfName(std::string_view value);
// The name of one of the six roots; "" for any other key.
std::string_view NameOfRoot(platform::KeyHandle root);

// The removal of a key tree below base, depth first, each key's subkeys from the last index down.
void RemoveKeyTree(platform::Registry& registry, platform::KeyHandle base, std::string path);

}  // namespace kalmora::reset
