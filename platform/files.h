#pragma once

// The file calls the engine's deletes, copies and erases make, one method per platform function. Used
// from one thread. A handle OpenFile hands out is the caller's to close with Close.

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

namespace kalmora::platform {

// Access asked for when opening a file (generic read / generic write).
enum class Access : std::uint32_t { kRead = 1, kWrite = 2, kReadWrite = 3 };

// Share-mode bits; 0 holds the file exclusively until it is closed.
inline constexpr std::uint32_t kShareNone = 0;
inline constexpr std::uint32_t kShareRead = 1;
inline constexpr std::uint32_t kShareWrite = 2;

enum class Disposition { kCreateNew, kCreateAlways, kOpenExisting };

enum class SeekFrom { kBegin, kCurrent, kEnd };

// Why a file call is refused, as the backend decides it; kNone: it goes ahead. Each backend states its
// decisions as functions that its own acting calls use, and that a look asks without acting.
enum class Refusal : std::uint8_t {
  kNone,
  kMissing,            // nothing stands at the path
  kFolderMissing,      // the folder the name lies in does not exist
  kFolderNotWritable,  // the folder takes no new name, or lets this one go
  kDirectory,
  kSpecial,       // a device, FIFO or socket
  kReadOnly,      // the read-only mark
  kMarkKept,      // read-only, and this user cannot clear the mark
  kNoAccess,      // this user may not open it so
  kHeld,          // another handle holds it: a share mode refuses this one
  kHeldByRun,     // held by an open of this same run (a copy's source)
  kExists,        // a new file was asked for, and one stands there
  kDanglingLink,  // a symbolic link to nothing, which a create does not follow
  kOutOfReach,    // the path cannot be looked up
};

// An open file as the backend names it; -1 (the default) is no file.
class FileHandle {
 public:
  constexpr FileHandle() = default;
  constexpr explicit FileHandle(std::intptr_t value) : value_(value) {}
  constexpr std::intptr_t value() const { return value_; }
  constexpr bool valid() const { return value_ != -1; }
  friend constexpr bool operator==(FileHandle, FileHandle) = default;

 private:
  std::intptr_t value_ = -1;
};

// The file functions the engine names, one method per call. Paths are bytes, used unchanged.
class Files {
 public:
  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  virtual ~Files() = default;

  // Clears the read-only, hidden, system and archive marks. False on failure, nothing changed.
  // A symbolic link is never followed.
  virtual bool ClearAttributes(const std::string& path) = 0;
  // Removes one file (never a directory, never a device, FIFO or socket; a symbolic link itself, never
  // its target). False on failure, nothing changed.
  virtual bool RemoveFile(const std::string& path) = 0;
  // ClearAttributes, then RemoveFile, of one path; RemoveFile's result. A backend that can hold the file
  // once for both steps does so; the outcome is that of the two calls.
  virtual bool ClearAttributesAndRemove(const std::string& path) {
    ClearAttributes(path);
    return RemoveFile(path);
  }
  // Opens or creates a regular file. An invalid handle on failure: the file is then unchanged
  // (never truncated). Share mode 0 refuses every other open of the same file while this one is held.
  virtual FileHandle OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                              Disposition disposition) = 0;
  // Moves the file pointer; returns the new position, or -1 on failure (position unchanged).
  virtual std::int64_t Seek(FileHandle file, std::int64_t distance, SeekFrom origin) = 0;
  // Reads up to size bytes at the pointer; returns the count read (0 at end of file) or -1 on failure.
  virtual std::int64_t Read(FileHandle file, void* buffer, std::uint32_t size) = 0;
  // Writes up to size bytes at the pointer; returns the count written (may be short) or -1 on failure.
  virtual std::int64_t Write(FileHandle file, const void* buffer, std::uint32_t size) = 0;
  // Ends the file at the pointer, shortening it. False on failure: the file keeps its length.
  virtual bool Truncate(FileHandle file) = 0;
  // Forces written data to the disk. False on failure.
  virtual bool FlushToDisk(FileHandle file) = 0;
  // Closes the handle; it is invalid afterwards, whatever the result.
  virtual bool Close(FileHandle file) = 0;
  // Renames from to to in one step, replacing an existing to. False on failure: both unchanged.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
};

// Writes all size bytes at the pointer, continuing short writes, so that a caller never silently
// loses a piece's tail. False on failure or when a write makes no progress; how much was written is
// then unknown.
inline bool WriteWhole(Files& files, FileHandle file, const void* data, std::int64_t size) {
  constexpr std::int64_t kPiece = std::int64_t{1} << 30;
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const auto piece = static_cast<std::uint32_t>(size < kPiece ? size : kPiece);
    const std::int64_t written = files.Write(file, at, piece);
    if (written <= 0 || written > piece) return false;
    at += written;
    size -= written;
  }
  return true;
}

// Where a read to the end of a file puts the bytes as they come, so that a reader may convert them piece
// by piece instead of holding them whole first.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // The size the file is expected to have, before the first read; false when it cannot be held.
  virtual bool Start(std::size_t size) = 0;
  // Room for the next read, at least one byte; null when no more can be held.
  virtual char* Room(std::size_t& room) = 0;
  virtual void Took(std::size_t got) = 0;
};

// The one read loop: from the handle's pointer to the end of the file into sink, which expects
// expected bytes. False when a read fails or the sink can hold no more.
inline bool ReadInto(Files& files, FileHandle file, ReadSink& sink, std::size_t expected) {
  if (!sink.Start(expected)) return false;
  for (;;) {
    std::size_t room = 0;
    char* at = sink.Room(room);
    if (at == nullptr) return false;
    const auto ask =
        static_cast<std::uint32_t>(room < (std::size_t{1} << 30) ? room : (std::size_t{1} << 30));
    const std::int64_t got = files.Read(file, at, ask);
    if (got < 0 || got > ask) return false;
    if (got == 0) return true;
    sink.Took(static_cast<std::size_t>(got));
  }
}

// Bytes read into one string: sized one byte over what is expected, so that the end is seen without
// growing it unless the file grew meanwhile.
class StringSink final : public ReadSink {
 public:
  explicit StringSink(std::string& bytes) : bytes_(bytes) {}
  bool Start(std::size_t size) override { return Grow(size + 1); }
  char* Room(std::size_t& room) override {
    if (have_ == bytes_.size() && !Grow(bytes_.size() * 2)) return nullptr;
    room = bytes_.size() - have_;
    return bytes_.data() + have_;
  }
  void Took(std::size_t got) override { have_ += got; }
  // Cuts the string to what was read.
  void End() { bytes_.resize(have_); }

 private:
  bool Grow(std::size_t size) {
    try {
      bytes_.resize(size);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    return true;
  }

  std::string& bytes_;
  std::size_t have_ = 0;
};

// Reads from the handle's pointer to the end of the file into bytes, expecting expected of them. False
// when a read fails or the bytes do not fit in memory.
inline bool ReadToEnd(Files& files, FileHandle file, std::string& bytes, std::size_t expected) {
  StringSink sink(bytes);
  if (!ReadInto(files, file, sink, expected)) return false;
  sink.End();
  return true;
}

// Reads an open file from its start to its end, measured by a seek. False when a seek or read fails or
// the bytes do not fit in memory.
inline bool ReadWhole(Files& files, FileHandle file, std::string& bytes) {
  const std::int64_t size = files.Seek(file, 0, SeekFrom::kEnd);
  if (size < 0 || files.Seek(file, 0, SeekFrom::kBegin) != 0) return false;
  return ReadToEnd(files, file, bytes, static_cast<std::size_t>(size));
}

// Closes a handle of files when dropped, so that no early return leaves it open.
class HandleCloser {
 public:
  HandleCloser(Files& files, FileHandle handle) : files_(files), handle_(handle) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() {
    if (handle_.valid()) files_.Close(handle_);
  }

 private:
  Files& files_;
  FileHandle handle_;
};

// The open of every read of a file through the files seam (the profile engine, the erase, kalmora-plan,
// kalmora-reg): for reading and shared both ways, as the platform's reads are, so it is refused only
// while another handle holds the file exclusively.
inline constexpr std::uint32_t kReadSharing = kShareRead | kShareWrite;
inline FileHandle OpenToRead(Files& files, const std::string& path) {
  return files.OpenFile(path, Access::kRead, kReadSharing, Disposition::kOpenExisting);
}

// The one read of a whole file by name: OpenToRead, then ReadWhole. False when it cannot be opened or read.
inline bool ReadWhole(Files& files, const std::string& path, std::string& bytes) {
  const FileHandle file = OpenToRead(files, path);
  if (!file.valid()) return false;
  const HandleCloser closer(files, file);
  return ReadWhole(files, file, bytes);
}

// The build's backend; lives as long as the program.
Files& DefaultFiles();

// Forwards every call; a test double overrides only what it records or faults.
class FilesWrapper : public Files {
 public:
  explicit FilesWrapper(Files& target) : target_(target) {}

  bool ClearAttributes(const std::string& path) override { return target_.ClearAttributes(path); }
  bool RemoveFile(const std::string& path) override { return target_.RemoveFile(path); }
  bool ClearAttributesAndRemove(const std::string& path) override {
    return target_.ClearAttributesAndRemove(path);
  }
  FileHandle OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                      Disposition disposition) override {
    return target_.OpenFile(path, access, share_mode, disposition);
  }
  std::int64_t Seek(FileHandle file, std::int64_t distance, SeekFrom origin) override {
    return target_.Seek(file, distance, origin);
  }
  std::int64_t Read(FileHandle file, void* buffer, std::uint32_t size) override {
    return target_.Read(file, buffer, size);
  }
  std::int64_t Write(FileHandle file, const void* buffer, std::uint32_t size) override {
    return target_.Write(file, buffer, size);
  }
  bool Truncate(FileHandle file) override { return target_.Truncate(file); }
  bool FlushToDisk(FileHandle file) override { return target_.FlushToDisk(file); }
  bool Close(FileHandle file) override { return target_.Close(file); }
  bool Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }

 protected:
  Files& target() { return target_; }

 private:
  Files& target_;
};

// Reads through target and refuses every change: an open that could write or create, a removal, a mark
// cleared, a rename. For a program that only looks, so that nothing below it (a profile engine putting
// an interrupted erase right) writes either.
class LookingFiles final : public FilesWrapper {
 public:
  using FilesWrapper::FilesWrapper;

  bool ClearAttributes(const std::string&) override { return false; }
  bool RemoveFile(const std::string&) override { return false; }
  bool ClearAttributesAndRemove(const std::string&) override { return false; }
  FileHandle OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                      Disposition disposition) override {
    if (access != Access::kRead || disposition != Disposition::kOpenExisting) return FileHandle();
    return FilesWrapper::OpenFile(path, access, share_mode, disposition);
  }
  std::int64_t Write(FileHandle, const void*, std::uint32_t) override { return -1; }
  bool Truncate(FileHandle) override { return false; }
  bool Rename(const std::string&, const std::string&) override { return false; }
};

}  // namespace kalmora::platform
