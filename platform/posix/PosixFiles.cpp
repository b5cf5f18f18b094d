/*
 * Owned descriptors, positioned reads and path splitting for the POSIX backends; a descriptor
 * passes between owners only through Release, which leaves -1 behind so that no two owners close
 * the same one.
 */
#include "platform/posix/PosixFiles.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kalmora::platform::posix {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and keep -1.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

bool UniqueFd::Reset() {
  if (fd_ < 0) return true;
  // Linux releases the descriptor even when close reports EINTR: never retry.
  return ::close(Release()) == 0;
}

std::size_t ReadFromStart(int fd, char* into, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t got = ::pread(fd, into + have, size - have, static_cast<off_t>(have));
    // An interrupted read moved nothing, so the same offset is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  return have;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/a" the cut below would give an empty string, not the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // A path ending in a slash, such as "a/b/", gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ReadOnlyMarked(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool ProcReachesDescriptors() {
  // Asked once, at the first call; the answer then holds for the life of the process.
  static const bool works = ::access("/proc/self/fd", X_OK) == 0;
  return works;
}

}  // namespace kalmora::platform::posix
