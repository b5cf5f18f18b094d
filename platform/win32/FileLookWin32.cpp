#include "platform/file_look.h"
#include "platform/win32/FilesWin32.h"
#include "platform/win32/LookWin32.h"
#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

namespace {

class FileLookWin32 final : public FileLook {
 public:
  // Reads go through files, as the run's reads do.
  explicit FileLookWin32(Files& files) : files_(files) {}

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

  bool ReadWhole(const std::string& path, std::string& bytes) override {
    return platform::ReadWhole(files_, path, bytes);
  }

  Refusal WhyRemovalRefused(const std::string& path, bool clear, Presumed presumed) override {
    if (presumed == Presumed::kGone) return Refusal::kMissing;
    if (presumed == Presumed::kNew || presumed == Presumed::kLinkToNothing) return Refusal::kNone;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return MissingFor(path, false);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Refusal::kDirectory;
    if (!clear && presumed != Presumed::kMarksCleared && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      return Refusal::kReadOnly;
    // The platform's own answer to a delete, short of deleting: an open for deletion that shares
    // everything meets every other handle's share mode; a device is no file to delete.
    const LookHandle probe(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (probe.get() == INVALID_HANDLE_VALUE) return RefusalOfError(probe.error());
    return GetFileType(probe.get()) == FILE_TYPE_DISK ? Refusal::kNone : Refusal::kSpecial;
  }

  bool DeleteClearsMarks(const std::string& path) override {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    constexpr DWORD kMarks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (attributes & kMarks) == 0)
      return false;
    // The clear sets the attributes, which needs this right on the file.
    const LookHandle probe(path, FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    return probe.get() != INVALID_HANDLE_VALUE;
  }

  Refusal WhyOpenRefused(const std::string& path, Access access, std::uint32_t share_mode,
                         Disposition disposition, const std::vector<HeldOpen>& held,
                         Presumed presumed) override {
    // Its marks cleared: the file as it stands, opened as if they were gone.
    const bool cleared = presumed == Presumed::kMarksCleared;
    if (cleared) presumed = Presumed::kAsFound;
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
      if (disposition == Disposition::kCreateAlways && !cleared && attributes != INVALID_FILE_ATTRIBUTES &&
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
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        if (!cleared) return Refusal::kReadOnly;
        // The mark is what refuses a write; without it, what a read meets is the answer.
        const LookHandle reading(path, GENERIC_READ, ShareFlags(share_mode), FILE_ATTRIBUTE_NORMAL);
        if (reading.get() == INVALID_HANDLE_VALUE) return RefusalOfError(reading.error());
        if (disposition == Disposition::kCreateNew) return Refusal::kExists;
        return Refusal::kNone;
      }
    }
    return RefusalOfError(error);
  }

 private:
  Files& files_;
};

}  // namespace

FileLook& DefaultFileLook() {
  static FileLookWin32 look(DefaultFiles());
  return look;
}

}  // namespace kalmora::platform
