#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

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

// The file functions over POSIX calls. The handle's value is the descriptor; only descriptors this
// object opened are accepted, and those still open when it is destroyed are closed then.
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
  bool FlushToDisk(FileHandle file) override;
  bool Close(FileHandle file) override;
  bool Rename(const std::string& from, const std::string& to) override;

 private:
  // The descriptor behind a handle this object opened, or -1.
  int Lookup(FileHandle file);

  std::mutex mutex_;
  std::map<int, UniqueFd> open_;
};

}  // namespace kalmora::platform::posix
