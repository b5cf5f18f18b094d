#include "tests/fakes/FaultyRegistry.h"

namespace kalmora::testing {

using platform::KeyHandle;

void FaultyRegistry::Arm(std::uint64_t nth, bool persistent) {
  nth_ = nth;
  persistent_ = persistent;
  calls_ = 0;
  fired_ = 0;
}

bool FaultyRegistry::Faults() {
  ++calls_;
  if (nth_ == 0 || !(calls_ == nth_ || (persistent_ && calls_ > nth_))) return false;
  ++fired_;
  return true;
}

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
  const bool closed = RegistryWrapper::CloseKey(key);
  return !Faults() && closed;
}

}  // namespace kalmora::testing
