#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kalmora::testing {

// Opens through files and closes, when dropped, what is still open, so that a test that fails part-way
// leaves no file held for the next one.
class HeldFiles {
 public:
  explicit HeldFiles(platform::Files& files) : files_(files) {}
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;
  ~HeldFiles() {
    for (const platform::FileHandle handle : held_) files_.Close(handle);
  }

  platform::FileHandle Open(const std::string& path, platform::Access access, std::uint32_t share,
                            platform::Disposition disposition) {
    const platform::FileHandle handle = files_.OpenFile(path, access, share, disposition);
    if (handle.valid()) held_.push_back(handle);
    return handle;
  }
  bool Close(platform::FileHandle handle) {
    std::erase(held_, handle);
    return files_.Close(handle);
  }

 private:
  platform::Files& files_;
  std::vector<platform::FileHandle> held_;
};

}  // namespace kalmora::testing
