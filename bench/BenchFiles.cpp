/*
 * Reads, writes, replaces and flushes files for the benchmark through plain POSIX calls. Failures
 * that are detected go to Fail, which ends the process, so callers get no error code to check.
 */
#include "bench/BenchFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kalmora::bench {

// Prints the message for the current errno, so call it straight after the failing call, before
// another can overwrite the number.
void Fail(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create " + path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked; the loop goes on from done until the rest is out.
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) Fail("write " + path);
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

void ReplaceFile(const std::string& path, const std::string& bytes) {
  WriteFile(path + ".new", bytes);
  // The new file lies in the same folder because rename cannot cross file systems; it takes the
  // old name in one step.
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) Fail("rename " + path);
}

std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  std::string bytes;
  char buffer[65536];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return bytes;
}

void SyncDirectory(const std::string& path) {
  // The descriptor only names the file system: syncfs flushes all of it, not just this directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  ::syncfs(fd);
  ::close(fd);
}

}  // namespace kalmora::bench
