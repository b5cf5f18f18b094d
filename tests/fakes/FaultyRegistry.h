#pragma once

#include <cstdint>

#include "platform/registry.h"
#include "tests/fakes/FaultPlan.h"

namespace kalmora::testing {

// Forwards to a real registry and injects one armed fault into the five calls a key removal makes:
// the n-th of them (from 1) fails, or, persistent, that call and every later one. A failed call does
// not reach the store (CloseKey does, since its handle is gone either way) and returns the method's
// failure value.
class FaultyRegistry final : public platform::RegistryWrapper {
 public:
  explicit FaultyRegistry(platform::Registry& target) : RegistryWrapper(target) {}

  void Arm(std::uint64_t nth, bool persistent = false) { plan_.Arm(nth, persistent); }
  std::uint64_t Calls() const { return plan_.Calls(); }
  std::uint64_t Fired() const { return plan_.Fired(); }

  platform::KeyHandle OpenKey(platform::KeyHandle base, const std::string& path) override;
  std::optional<platform::KeyInfo> QueryKeyInfo(platform::KeyHandle key) override;
  bool EnumSubKey(platform::KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override;
  bool DeleteKey(platform::KeyHandle base, const std::string& path) override;
  bool CloseKey(platform::KeyHandle key) override;

 private:
  bool Faults() { return plan_.Next(); }

  FaultPlan plan_;
};

}  // namespace kalmora::testing
