#pragma once

// What the file look and the profile look of kernel32 share: a handle that only looks, and what a
// missing name means to a call that would make a file there.

#include <string>

#include "platform/files.h"
#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

// A handle opened for no access at all and sharing everything: it locks nothing and changes nothing.
class LookHandle {
 public:
  explicit LookHandle(const std::string& path, DWORD access = 0,
                      DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      DWORD flags = FILE_FLAG_BACKUP_SEMANTICS)
      : handle_(CreateFileA(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr)),
        error_(handle_ == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR) {}
  LookHandle(const LookHandle&) = delete;
  LookHandle& operator=(const LookHandle&) = delete;
  ~LookHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  DWORD error() const { return error_; }

 private:
  HANDLE handle_;
  DWORD error_;
};

// The folder a name lies in, as the platform resolves it: "." for a bare name, the drive's current
// folder for "C:name", the root for "\name" or "C:\name".
inline std::string FolderOf(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/:");
  if (cut == std::string::npos) return ".";
  if (path[cut] == ':') return path.substr(0, cut + 1) + ".";
  if (cut == 0 || (cut == 2 && path[1] == ':')) return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

// What a missing name means to a call that would make a file there: its folder must stand.
inline Refusal MissingFor(const std::string& path, bool create) {
  const DWORD folder = GetFileAttributesA(FolderOf(path).c_str());
  if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Refusal::kFolderMissing;
  return create ? Refusal::kNone : Refusal::kMissing;
}

}  // namespace kalmora::platform
