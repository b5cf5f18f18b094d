#include "platform/file_look.h"
#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

namespace {

// A handle opened for no access at all and sharing everything: it locks nothing and changes nothing.
class LookHandle {
 public:
  explicit LookHandle(const std::string& path)
      : handle_(CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
  LookHandle(const LookHandle&) = delete;
  LookHandle& operator=(const LookHandle&) = delete;
  ~LookHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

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
        facts.kind = FileKind::kUnreachable;
        return facts;
      }
      const DWORD folder = GetFileAttributesA(FolderOf(path).c_str());
      facts.folder_exists = folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_DIRECTORY) != 0;
      // Access lists are not evaluated: an existing folder counts as one a file can be made in.
      facts.folder_writable = facts.folder_exists && (folder & FILE_ATTRIBUTE_READONLY) == 0;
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
      facts.writable = !facts.read_only;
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
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bytes.clear();
    char piece[65536];
    bool ok = true;
    for (;;) {
      DWORD got = 0;
      if (!ReadFile(file, piece, sizeof piece, &got, nullptr)) {
        ok = false;
        break;
      }
      if (got == 0) break;
      bytes.append(piece, got);
    }
    CloseHandle(file);
    return ok;
  }

  std::uint32_t ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) override {
    return GetPrivateProfileSectionNamesA(buffer, size, file.c_str());
  }
};

}  // namespace

FileLook& DefaultFileLook() {
  static FileLookWin32 look;
  return look;
}

}  // namespace kalmora::platform
