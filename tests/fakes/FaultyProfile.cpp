/*
 * Puts a fault check in front of four profile calls. Each override asks the one shared plan
 * exactly once, so reads, erases and flushes are counted together, and on a fault it answers by
 * itself without going to the engine.
 */
#include "tests/fakes/FaultyProfile.h"

namespace kalmora::testing {

std::uint32_t FaultyProfile::ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                                          std::uint32_t size) {
  if (!Faults()) return ProfileWrapper::ReadKeyNames(file, section, buffer, size);
  // An empty list, double-NUL terminated as far as the buffer allows.
  for (std::uint32_t i = 0; i < size && i < 2; ++i) buffer[i] = '\0';
  return 0;
}

std::uint32_t FaultyProfile::ReadValue(const std::string& file, const std::string& section,
                                       const std::string& key, char* buffer, std::uint32_t size) {
  if (!Faults()) return ProfileWrapper::ReadValue(file, section, key, buffer, size);
  // With size 0 there is no room even for the terminator, so the buffer stays untouched.
  if (size > 0) buffer[0] = '\0';
  return 0;
}

bool FaultyProfile::EraseSection(const std::string& file, const std::string& section) {
  return !Faults() && ProfileWrapper::EraseSection(file, section);
}

bool FaultyProfile::Flush(const std::string& file) { return !Faults() && ProfileWrapper::Flush(file); }

}  // namespace kalmora::testing
