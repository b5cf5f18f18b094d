#include "platform/profile_look.h"
#include "platform/win32/FilesWin32.h"
#include "platform/win32/LookWin32.h"
#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

namespace {

// The platform's profile functions, asked: their own section list, and their erase's open.
class ProfileLookWin32 final : public ProfileLook {
 public:
  std::string ProfilePath(const std::string& file) override {
    // The profile functions look for a name without a folder in the Windows directory.
    if (file.find_first_of("\\/:") != std::string::npos) return file;
    char directory[MAX_PATH];
    const UINT length = GetWindowsDirectoryA(directory, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return file;
    return std::string(directory, length) + "\\" + file;
  }

  std::uint32_t ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) override {
    return GetPrivateProfileSectionNamesA(buffer, size, file.c_str());
  }

  Refusal WhyEraseRefused(const std::string& file, Presumed presumed) override {
    if (presumed != Presumed::kAsFound && presumed != Presumed::kMarksCleared) return Refusal::kNone;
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
          (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        if (presumed != Presumed::kMarksCleared) return Refusal::kReadOnly;
        // The mark an earlier delete cleared is what refuses the write; what a read meets is the answer.
        const LookHandle reading(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 FILE_ATTRIBUTE_NORMAL);
        return reading.get() != INVALID_HANDLE_VALUE ? Refusal::kNone : RefusalOfError(reading.error());
      }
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

}  // namespace

ProfileLook& DefaultProfileLook() {
  static ProfileLookWin32 look;
  return look;
}

}  // namespace kalmora::platform
