/*
 * Injects failures into registry calls that all advance one shared plan, so the armed number
 * counts calls of every kind together.
 */
#include "tests/fakes/FaultyRegistry.h"

namespace kalmora::testing {

using platform::KeyHandle;

KeyHandle FaultyRegistry::OpenKey(KeyHandle base, const std::string& path) {
  return Faults() ? KeyHandle() : RegistryWrapper::OpenKey(base, path);
}

std::optional<platform::KeyInfo> FaultyRegistry::QueryKeyInfo(KeyHandle key) {
  if (Faults()) return std::nullopt;
  return RegistryWrapper::QueryKeyInfo(key);
}

bool FaultyRegistry::EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) {
  return !Faults() && RegistryWrapper::EnumSubKey(key, index, name, length);
}

bool FaultyRegistry::DeleteKey(KeyHandle base, const std::string& path) {
  return !Faults() && RegistryWrapper::DeleteKey(base, path);
}

bool FaultyRegistry::CloseKey(KeyHandle key) {
  // The real close comes first, so an injected failure changes only the answer.
  const bool closed = RegistryWrapper::CloseKey(key);
  // Faults() stands left of && so that a close that failed by itself still counts as a call.
  return !Faults() && closed;
}

}  // namespace kalmora::testing
