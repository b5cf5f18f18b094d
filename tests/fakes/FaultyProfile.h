#pragma once

#include <cstdint>

#include "platform/profile.h"
#include "tests/fakes/FaultPlan.h"

namespace kalmora::testing {

// Forwards to a real profile engine and injects one armed fault: the n-th call (from 1) fails, or,
// persistent, that call and every later one. A failed call does not reach the engine: a read yields
// what a missing section or key yields (0 and an empty string), an erase or flush reports refusal.
// Sweeps arm n = 1, 2, ... until Fired() stays 0.
class FaultyProfile final : public platform::ProfileWrapper {
 public:
  explicit FaultyProfile(platform::Profile& target) : ProfileWrapper(target) {}

  void Arm(std::uint64_t nth, bool persistent = false) { plan_.Arm(nth, persistent); }
  std::uint64_t Calls() const { return plan_.Calls(); }
  std::uint64_t Fired() const { return plan_.Fired(); }

  std::uint32_t ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                             std::uint32_t size) override;
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override;
  bool EraseSection(const std::string& file, const std::string& section) override;
  bool Flush(const std::string& file) override;

 private:
  bool Faults() { return plan_.Next(); }

  FaultPlan plan_;
};

}  // namespace kalmora::testing
