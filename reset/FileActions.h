#pragma once

#include <cstdint>
#include <string>

#include "platform/files.h"

namespace kalmora::reset {

inline constexpr std::uint32_t kCopyPieceSize = 1024;

// Clears the file's attributes, then deletes it. Failures are silent.
void DeleteOneFile(platform::Files& files, const std::string& path);
// Copies the source's bytes over the destination in kCopyPieceSize pieces. Failures are silent; a
// destination is only created or emptied once the source is held and measured.
void CopyOneFile(platform::Files& files, const std::string& source, const std::string& destination);

}  // namespace kalmora::reset
