#pragma once

// What the POSIX backends and tools share about files and descriptors, written once: the owned
// descriptor, same file by inode and unchanged by its stamp, a read from the start by position, a path's
// folder and last name, the read-only mark and a descriptor's /proc name.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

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

// Whether two statuses are of one file: the same device and inode, by whatever names.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

inline bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether two statuses are of one file that nothing has written between them: the same file, size,
// modification and change time (which any write moves, and no one can set back).
inline bool SameStamp(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
         SameTime(a.st_ctim, b.st_ctim);
}

// Reads up to size bytes from the file's start into into, by position (the descriptor's offset is
// left alone), continuing short reads; the count read, short at the end of the file or on an error.
std::size_t ReadFromStart(int fd, char* into, std::size_t size);

// The folder a path's last name lies in, as the kernel resolves it: "." for a bare name, "/" for a
// name in the root.
std::string DirectoryOf(const std::string& path);
// A path's last name: everything after its last slash.
std::string BaseOf(const std::string& path);

// The read-only mark: no write bit at all. It binds root too, as the attribute binds administrators.
bool ReadOnlyMarked(mode_t mode);

// The name /proc gives a descriptor of this process, which reaches the open file itself, even one
// opened O_PATH or one without a name.
std::string ProcName(int fd);
// Whether /proc reaches this process's descriptors (a sandbox or a container may have none).
bool ProcReachesDescriptors();

}  // namespace kalmora::platform::posix
