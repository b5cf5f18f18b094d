#pragma once

#include "platform/files.h"

namespace kalmora::platform {

// The file functions of kernel32. The handles it returns are the caller's to close. Its decisions are
// the platform's own; these say what a look can learn of them without acting.

// The platform's share rule: an open is refused while another open of the same file holds it with a
// share mode that does not allow the access asked for, or asks for an access the new share mode does
// not allow.
bool SharesConflict(Access held_access, std::uint32_t held_share, Access access, std::uint32_t share_mode);
// The Win32 flags of the seam's arguments, as OpenFile passes them.
std::uint32_t AccessRights(Access access);
std::uint32_t ShareFlags(std::uint32_t share_mode);
// The refusal a failed call's last error names; kNone for no error.
Refusal RefusalOfError(std::uint32_t error);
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
