/*
 * Gives a test a uniquely named registry key and takes the whole tree away again when the object
 * goes. Creating and looking go through admin_, deleting through registry_ by way of PurgeKey.
 * Trouble is recorded as a non-fatal test failure, so the test itself runs on.
 */
#include "tests/support/ScratchKey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

namespace kalmora::testing {

namespace {

std::string UniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  std::ostringstream name;
  // The counter separates names made within one process; hex stays in force for all three numbers.
  name << "KalmoraTest-" << std::hex << device() << '-'
       << static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) << '-'
       << counter++;
  return name.str();
}

}  // namespace

ScratchKey::ScratchKey(platform::Registry& registry, platform::RegistryAdmin& admin, platform::KeyHandle root)
    : registry_(registry), admin_(admin), root_(root), path_("Software\\" + UniqueName()) {
  if (!admin_.CreateKey(root_, path_)) ADD_FAILURE() << "cannot create the scratch key " << path_;
}

ScratchKey::~ScratchKey() {
  PurgeKey(registry_, root_, path_);
  // PurgeKey reports nothing, so its success is checked here.
  if (admin_.KeyExists(root_, path_)) ADD_FAILURE() << "scratch key left behind: " << path_;
}

void ScratchKey::Create(std::initializer_list<std::string> relatives) const {
  for (const std::string& relative : relatives) {
    if (!admin_.CreateKey(root_, *this / relative)) ADD_FAILURE() << "cannot create " << relative;
  }
}

void PurgeKey(platform::Registry& registry, platform::KeyHandle base, const std::string& path) {
  const platform::KeyHandle key = registry.OpenKey(base, path);
  if (key.valid()) {
    // Names are gathered before anything is deleted, because a deletion would shift the indexes
    // still to be read.
    std::vector<std::string> names;
    if (const auto info = registry.QueryKeyInfo(key)) {
      std::vector<char> buffer(info->max_subkey_length + 1);
      for (std::uint32_t index = 0; index < info->subkey_count; ++index) {
        // Set anew each time, since the call replaces it with the name's length.
        auto length = static_cast<std::uint32_t>(buffer.size());
        if (registry.EnumSubKey(key, index, buffer.data(), length)) names.emplace_back(buffer.data(), length);
      }
    }
    // Children go first: the registry does not delete a key that still has subkeys.
    for (const std::string& name : names) PurgeKey(registry, key, name);
    registry.CloseKey(key);
  }
  registry.DeleteKey(base, path);
}

}  // namespace kalmora::testing
