/*
 * Carries out file operations through kernel32's ANSI calls and translates between the seam's own
 * types and the Win32 ones. OpenFile turns access, share mode and disposition into flags and wraps
 * the resulting HANDLE in a FileHandle, which the other handle-based methods unwrap again until
 * Close ends it. The object keeps no state, so a file's position lives in its handle, and Seek
 * decides where the next Read, Write or Truncate acts. SharesConflict and RefusalOfError touch no
 * file; they restate the platform's rules as plain answers.
 */
#include "platform/win32/FilesWin32.h"

#include "platform/win32/Win32Api.h"

namespace kalmora::platform {

namespace {

HANDLE ToHandle(FileHandle file) { return reinterpret_cast<HANDLE>(file.value()); }

bool Reads(Access access) {
  return (static_cast<std::uint32_t>(access) & static_cast<std::uint32_t>(Access::kRead)) != 0;
}
bool Writes(Access access) {
  return (static_cast<std::uint32_t>(access) & static_cast<std::uint32_t>(Access::kWrite)) != 0;
}

DWORD ToCreation(Disposition disposition) {
  switch (disposition) {
    case Disposition::kCreateNew:
      return CREATE_NEW;
    case Disposition::kCreateAlways:
      return CREATE_ALWAYS;
    case Disposition::kOpenExisting:
      break;
  }
  return OPEN_EXISTING;
}

DWORD ToMoveMethod(SeekFrom origin) {
  switch (origin) {
    case SeekFrom::kBegin:
      return FILE_BEGIN;
    case SeekFrom::kCurrent:
      return FILE_CURRENT;
    case SeekFrom::kEnd:
      break;
  }
  return FILE_END;
}

}  // namespace

std::uint32_t AccessRights(Access access) {
  DWORD rights = 0;
  if (Reads(access)) rights |= GENERIC_READ;
  if (Writes(access)) rights |= GENERIC_WRITE;
  return rights;
}

// FILE_SHARE_DELETE is never set, so while a handle from OpenFile is open, deleting or renaming
// that file fails with a sharing violation.
std::uint32_t ShareFlags(std::uint32_t share_mode) {
  DWORD share = 0;
  if (share_mode & kShareRead) share |= FILE_SHARE_READ;
  if (share_mode & kShareWrite) share |= FILE_SHARE_WRITE;
  return share;
}

// The test runs both ways. Held for reading with kShareRead, a new open for writing fails the
// first half; held for writing, a new open for reading that shares only reading fails the second.
bool SharesConflict(Access held_access, std::uint32_t held_share, Access access, std::uint32_t share_mode) {
  const auto refuses = [](std::uint32_t share, Access asked) {
    return (Reads(asked) && (share & kShareRead) == 0) || (Writes(asked) && (share & kShareWrite) == 0);
  };
  return refuses(held_share, access) || refuses(share_mode, held_access);
}

// A missing file and a missing folder stay distinct answers, and a code not listed becomes
// kOutOfReach, never kNone.
Refusal RefusalOfError(std::uint32_t error) {
  switch (error) {
    case NO_ERROR:
      return Refusal::kNone;
    case ERROR_FILE_NOT_FOUND:
      return Refusal::kMissing;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return Refusal::kFolderMissing;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Refusal::kHeld;
    case ERROR_ACCESS_DENIED:
      return Refusal::kNoAccess;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Refusal::kExists;
    default:
      break;
  }
  return Refusal::kOutOfReach;
}

// 0, as the delete asks: the platform takes it as "normal", which clears every mark.
bool FilesWin32::ClearAttributes(const std::string& path) { return SetFileAttributesA(path.c_str(), 0) != 0; }

bool FilesWin32::RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

FileHandle FilesWin32::OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                                Disposition disposition) {
  const HANDLE file = CreateFileA(path.c_str(), AccessRights(access), ShareFlags(share_mode), nullptr,
                                  ToCreation(disposition), FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileHandle{};
  return FileHandle{reinterpret_cast<std::intptr_t>(file)};
}

std::int64_t FilesWin32::Seek(FileHandle file, std::int64_t distance, SeekFrom origin) {
  // The distance travels as two halves: -1 becomes high -1 and low 0xFFFFFFFF, which the call
  // joins again. On return high holds the upper half of the new position.
  LONG high = static_cast<LONG>(distance >> 32);
  // The low part alone is ambiguous: 0xFFFFFFFF is also a valid position with the high part set.
  SetLastError(NO_ERROR);
  const DWORD low =
      SetFilePointer(ToHandle(file), static_cast<LONG>(distance & 0xFFFFFFFF), &high, ToMoveMethod(origin));
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return -1;
  // low is unsigned, so it widens without sign: high 1 and low 0xFFFFFFFF give 0x1FFFFFFFF.
  return (static_cast<std::int64_t>(high) << 32) | low;
}

// At the end of the file this returns 0, which callers must tell apart from -1 for failure.
std::int64_t FilesWin32::Read(FileHandle file, void* buffer, std::uint32_t size) {
  DWORD read = 0;
  if (!ReadFile(ToHandle(file), buffer, size, &read, nullptr)) return -1;
  return read;
}

std::int64_t FilesWin32::Write(FileHandle file, const void* buffer, std::uint32_t size) {
  DWORD written = 0;
  if (!WriteFile(ToHandle(file), buffer, size, &written, nullptr)) return -1;
  return written;
}

// Cuts or extends the file at its current position, so Seek there first.
bool FilesWin32::Truncate(FileHandle file) { return SetEndOfFile(ToHandle(file)) != 0; }

bool FilesWin32::FlushToDisk(FileHandle file) { return FlushFileBuffers(ToHandle(file)) != 0; }

bool FilesWin32::Close(FileHandle file) {
  // No file is -1, which is also the pseudo-handle of this process: closing that would "succeed".
  if (!file.valid()) return false;
  return CloseHandle(ToHandle(file)) != 0;
}

// An existing target is replaced, but without MOVEFILE_COPY_ALLOWED a move to another volume
// fails.
bool FilesWin32::Rename(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

Files& DefaultFiles() {
  static FilesWin32 files;
  return files;
}

}  // namespace kalmora::platform
