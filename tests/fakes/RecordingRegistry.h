#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace kalmora::testing {

enum class RegistryOp { kOpenKey, kQueryKeyInfo, kEnumSubKey, kDeleteKey, kCloseKey };

struct RegistryCall {
  RegistryOp op;
  // The base (or the key itself for query, enumerate and close).
  platform::KeyHandle key;
  // The path; for an enumeration the name it fetched.
  std::string path;
  bool ok = false;
  // The handle an OpenKey handed out.
  platform::KeyHandle opened;
};

// Forwards every call to the target and records it; can refuse opens of chosen paths.
class RecordingRegistry : public platform::RegistryWrapper {
 public:
  explicit RecordingRegistry(platform::Registry& target) : RegistryWrapper(target) {}

  platform::KeyHandle OpenKey(platform::KeyHandle base, const std::string& path) override;
  std::optional<platform::KeyInfo> QueryKeyInfo(platform::KeyHandle key) override;
  bool EnumSubKey(platform::KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) override;
  bool DeleteKey(platform::KeyHandle base, const std::string& path) override;
  bool CloseKey(platform::KeyHandle key) override;

  // An OpenKey with exactly this path fails without reaching the target, as when access is refused.
  void RefuseOpen(const std::string& path) { refused_.insert(path); }

  const std::vector<RegistryCall>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // The paths of the DeleteKey calls that succeeded, in call order.
  std::vector<std::string> Deleted() const;
  // The keys OpenKey handed out and CloseKey has not yet taken back.
  std::size_t OpenCount() const;

 private:
  void Record(RegistryOp op, platform::KeyHandle key, std::string path, bool ok,
              platform::KeyHandle opened = {}) {
    calls_.push_back({op, key, std::move(path), ok, opened});
  }

  std::set<std::string> refused_;
  std::vector<RegistryCall> calls_;
  std::set<std::uintptr_t> open_;
};

}  // namespace kalmora::testing
