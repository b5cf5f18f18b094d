#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/files.h"

namespace kalmora::platform::posix {

// One owned file descriptor; closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor; false when close reported an error (the descriptor is gone all the same).
  bool Reset();

 private:
  int fd_ = -1;
};

// The write log: every write this process makes through FilesPosix (bytes written, a file emptied or
// shortened) is noted against the file's device and inode with a sequence number that only grows.
// A reader that took WriteSequence() before reading knows its bytes are still the file's own as long
// as LatestWriteTo() stays at or below it; time stamps alone tick too coarsely to tell.
std::uint64_t WriteSequence();
// The sequence number of the latest write to the file, 0 when this process made none.
std::uint64_t LatestWriteTo(dev_t device, ino_t inode);

// Reads a whole regular file through files. Shared both ways, as the platform's reads are: refused
// only while another handle holds the file exclusively. The open never blocks on a FIFO. st is the
// open file's status before the read. False when it cannot be opened or read, or is too large to hold.
bool ReadWholeShared(Files& files, const std::string& path, std::string& bytes, struct stat& st);

// Where ReadShared puts a file's bytes as they come, so a reader may convert them piece by piece.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // The size fstat gave, before the first read; false when it cannot be held.
  virtual bool Start(std::size_t size) = 0;
  // Room for the next read, at least one byte; null when no more can be held.
  virtual char* Room(std::size_t& room) = 0;
  virtual void Took(std::size_t got) = 0;
};
// ReadWholeShared's open, checks and reads, the bytes handed to sink.
bool ReadShared(Files& files, const std::string& path, ReadSink& sink, struct stat& st);

// The file functions over POSIX calls. The handle's value is the descriptor, and wrappers hand it on
// unchanged, so code of this backend may use it for calls the seam does not name (fstat, fchown).
// Only descriptors this object opened are accepted, and those still open when it is destroyed are
// closed then. Used from one thread, as every seam: no call is guarded against another.
class FilesPosix final : public Files {
 public:
  FilesPosix() = default;
  ~FilesPosix() override = default;

  bool ClearAttributes(const std::string& path) override;
  bool RemoveFile(const std::string& path) override;
  // One open pins the file for both steps.
  bool ClearAttributesAndRemove(const std::string& path) override;
  FileHandle OpenFile(const std::string& path, Access access, std::uint32_t share_mode,
                      Disposition disposition) override;
  std::int64_t Seek(FileHandle file, std::int64_t distance, SeekFrom origin) override;
  std::int64_t Read(FileHandle file, void* buffer, std::uint32_t size) override;
  std::int64_t Write(FileHandle file, const void* buffer, std::uint32_t size) override;
  bool Truncate(FileHandle file) override;
  bool FlushToDisk(FileHandle file) override;
  bool Close(FileHandle file) override;
  bool Rename(const std::string& from, const std::string& to) override;

 private:
  struct Open {
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // The open file behind a handle this object opened, or null.
  Open* Lookup(FileHandle file);

  std::map<int, Open> open_;
};

}  // namespace kalmora::platform::posix
