#pragma once

#include "platform/files.h"

namespace kalmora::platform {

// The file functions of kernel32. The handles it returns are the caller's to close.
class FilesWin32 final : public Files {
 public:
  bool ClearAttributes(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  FileHandle OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                      Disposition disposition) override;
  std::int64_t Seek(FileHandle file, std::int64_t distance, SeekFrom origin) override;
  std::int64_t Read(FileHandle file, void* buffer, std::uint32_t size) override;
  std::int64_t Write(FileHandle file, const void* buffer, std::uint32_t size) override;
  bool Truncate(FileHandle file) override;
  bool FlushToDisk(FileHandle file) override;
  bool Close(FileHandle file) override;
  bool Rename(const std::string& from, const std::string& to) override;
};

}  // namespace kalmora::platform
