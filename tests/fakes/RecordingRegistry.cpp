/*
 * Records registry traffic and keeps track of open keys. OpenKey adds each valid handle to open_
 * and CloseKey takes it out, so OpenCount shows after a run whether keys were left open.
 */
#include "tests/fakes/RecordingRegistry.h"

namespace kalmora::testing {

using platform::KeyHandle;

KeyHandle RecordingRegistry::OpenKey(KeyHandle base, const std::string& path) {
  // The path must match exactly, and the base plays no part. A refused open is still recorded, as
  // a failed one.
  const KeyHandle key = refused_.contains(path) ? KeyHandle() : target().OpenKey(base, path);
  if (key.valid()) open_.insert(key.value());
  Record(RegistryOp::kOpenKey, base, path, key.valid());
  return key;
}

std::optional<platform::KeyInfo> RecordingRegistry::QueryKeyInfo(KeyHandle key) {
  auto info = target().QueryKeyInfo(key);
  Record(RegistryOp::kQueryKeyInfo, key, {}, info.has_value());
  return info;
}

bool RecordingRegistry::EnumSubKey(KeyHandle key, std::uint32_t index, char* name, std::uint32_t& length) {
  const bool ok = target().EnumSubKey(key, index, name, length);
  // The name is read only on success, when length must give its characters without a terminator;
  // after a failure the buffer may hold nothing usable.
  Record(RegistryOp::kEnumSubKey, key, ok ? std::string(name, length) : std::string(), ok);
  return ok;
}

bool RecordingRegistry::DeleteKey(KeyHandle base, const std::string& path) {
  const bool ok = target().DeleteKey(base, path);
  Record(RegistryOp::kDeleteKey, base, path, ok);
  return ok;
}

bool RecordingRegistry::CloseKey(KeyHandle key) {
  const bool ok = target().CloseKey(key);
  // The handle leaves the set whether or not the close succeeded.
  open_.erase(key.value());
  Record(RegistryOp::kCloseKey, key, {}, ok);
  return ok;
}

// Paths are as the caller passed them, relative to their base.
std::vector<std::string> RecordingRegistry::Deleted() const {
  std::vector<std::string> deleted;
  for (const RegistryCall& call : calls_) {
    if (call.op == RegistryOp::kDeleteKey && call.ok) deleted.push_back(call.path);
  }
  return deleted;
}

std::size_t RecordingRegistry::OpenCount() const { return open_.size(); }

}  // namespace kalmora::testing
