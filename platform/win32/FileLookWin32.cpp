#include "platform/file_look.h"
#include "platform/win32/FilesWin32.h"
#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

namespace {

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

// What a missing name means to a call that would make a file there: its folder must stand.
Refusal MissingFor(const std::string& path, bool create);

std::string FolderOf(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/:");
  if (cut == std::string::npos) return ".";
  if (path[cut] == ':') return path.substr(0, cut + 1) + ".";
  if (cut == 0 || (cut == 2 && path[1] == ':')) return path.substr(0, cut + 1);
  return path.substr(0, cut);
}

class FileLookWin32 final : public FileLook {
 public:
  FileFacts Inspect(const std::string& path) override {
    FileFacts facts;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
        // A device name (NUL, CON) has no attributes but opens.
        const LookHandle device(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 0);
        facts.kind = device.get() != INVALID_HANDLE_VALUE ? FileKind::kSpecial : FileKind::kUnreachable;
      }
      return facts;
    }
    facts.link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      facts.kind = FileKind::kDirectory;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      facts.kind = FileKind::kSpecial;
    } else {
      facts.kind = FileKind::kRegular;
      facts.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    return facts;
  }

  bool SameFile(const std::string& a, const std::string& b) override {
    const LookHandle x(a);
    const LookHandle y(b);
    BY_HANDLE_FILE_INFORMATION p{}, q{};
    return x.get() != INVALID_HANDLE_VALUE && y.get() != INVALID_HANDLE_VALUE &&
           GetFileInformationByHandle(x.get(), &p) && GetFileInformationByHandle(y.get(), &q) &&
           p.dwVolumeSerialNumber == q.dwVolumeSerialNumber && p.nFileIndexHigh == q.nFileIndexHigh &&
           p.nFileIndexLow == q.nFileIndexLow;
  }

  std::string ProfilePath(const std::string& file) override {
    // The profile functions look for a name without a folder in the Windows directory.
    if (file.find_first_of("\\/:") != std::string::npos) return file;
    char directory[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return file;
    return std::string(directory, length) + "\\" + file;
  }

  bool ReadWhole(const std::string& path, std::string& bytes) override {
    return platform::ReadWhole(DefaultFiles(), path, bytes);
  }

  std::uint32_t ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) override {
    return GetPrivateProfileSectionNamesA(buffer, size, file.c_str());
  }

  Refusal WhyRemovalRefused(const std::string& path, bool clear, Presumed presumed) override {
    if (presumed == Presumed::kGone) return Refusal::kMissing;
    if (presumed == Presumed::kNew || presumed == Presumed::kLinkToNothing) return Refusal::kNone;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return MissingFor(path, false);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Refusal::kDirectory;
    if (!clear && (attributes & FILE_ATTRIBUTE_READONLY) != 0) return Refusal::kReadOnly;
    // The platform's own answer to a delete, short of deleting: an open for deletion that shares
    // everything meets every other handle's share mode; a device is no file to delete.
    const LookHandle probe(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (probe.get() == INVALID_HANDLE_VALUE) return RefusalOfError(probe.error());
    return GetFileType(probe.get()) == FILE_TYPE_DISK ? Refusal::kNone : Refusal::kSpecial;
  }

  Refusal WhyOpenRefused(const std::string& path, Access access, std::uint32_t share_mode,
                         Disposition disposition, const std::vector<HeldOpen>& held,
                         Presumed presumed) override {
    for (const HeldOpen& open : held) {
      // A name an earlier action deleted or made anew is no file on disk an open holds.
      const bool same = open.path == path || (presumed == Presumed::kAsFound && SameFile(open.path, path));
      if (same && SharesConflict(open.access, open.share_mode, access, share_mode))
        return Refusal::kHeldByRun;
    }
    if (presumed == Presumed::kGone || presumed == Presumed::kLinkToNothing) {
      return disposition == Disposition::kOpenExisting ? Refusal::kMissing : Refusal::kNone;
    }
    if (presumed == Presumed::kNew)
      return disposition == Disposition::kCreateNew ? Refusal::kExists : Refusal::kNone;
    // The platform asked with the run's own access and share mode, on an existing file only, which the
    // open neither creates nor empties; it is closed at once.
    const LookHandle probe(path, AccessRights(access), ShareFlags(share_mode), FILE_ATTRIBUTE_NORMAL);
    if (probe.get() != INVALID_HANDLE_VALUE) {
      if (disposition == Disposition::kCreateNew) return Refusal::kExists;
      // CREATE_ALWAYS over a hidden or system file with normal attributes is refused.
      const DWORD attributes = GetFileAttributesA(path.c_str());
      if (disposition == Disposition::kCreateAlways && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0)
        return Refusal::kNoAccess;
      return Refusal::kNone;
    }
    const DWORD error = probe.error();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      return MissingFor(path, disposition != Disposition::kOpenExisting);
    if (error == ERROR_ACCESS_DENIED) {
      const DWORD attributes = GetFileAttributesA(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Refusal::kDirectory;
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return Refusal::kReadOnly;
    }
    return RefusalOfError(error);
  }

  Refusal WhyEraseRefused(const std::string& file, Presumed presumed) override {
    if (presumed != Presumed::kAsFound) return Refusal::kNone;
    const std::string path = ProfilePath(file);
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return Refusal::kDirectory;
    // The profile functions read and write the file whole: asked as an open for both, sharing both.
    const LookHandle probe(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           FILE_ATTRIBUTE_NORMAL);
    if (probe.get() == INVALID_HANDLE_VALUE) {
      const DWORD error = probe.error();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return MissingFor(path, true);
      if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
          (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return Refusal::kReadOnly;
      return RefusalOfError(error);
    }
    // A device that reads as a disk or an empty file (NUL) takes the write; one whose size cannot be
    // had (a console) does not.
    LARGE_INTEGER size{};
    if (GetFileType(probe.get()) != FILE_TYPE_DISK && !GetFileSizeEx(probe.get(), &size))
      return Refusal::kSpecial;
    return Refusal::kNone;
  }
};

Refusal MissingFor(const std::string& path, bool create) {
  const DWORD folder = GetFileAttributesA(FolderOf(path).c_str());
  if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return Refusal::kFolderMissing;
  return create ? Refusal::kNone : Refusal::kMissing;
}

}  // namespace

FileLook& DefaultFileLook() {
  static FileLookWin32 look;
  return look;
}

}  // namespace kalmora::platform
