/*
 * Builds the new contents in a separate file in the destination's folder, then renames that file
 * over the destination's name. The constructor opens the folder and records what stands there,
 * Begin makes the file, Write appends to it, and Commit syncs and renames it, in that order.
 * Failures are thrown as Failure, except in Write, which returns false and leaves the reason in
 * error_. An empty temporary_ means there is no name in the folder to remove.
 */
#include "tools/kalmora-reg/ReplaceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "tools/kalmora-reg/Arguments.h"

namespace kalmora::regtool {

namespace {

std::string Why(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// A name for the temporary that no one else is likely to pick; made exclusively all the same.
std::string TemporaryName(const std::string& name) {
  static std::mt19937_64 random{std::random_device{}()};
  return "." + name + ".kalmora-reg-" + std::to_string(::getpid()) + "-" +
         std::to_string(random() % 1000000000) + ".tmp";
}

}  // namespace

Replacement::Replacement(const std::string& destination) : destination_(destination) {
  const std::string folder = platform::posix::DirectoryOf(destination);
  name_ = platform::posix::BaseOf(destination);
  if (name_.empty() || name_ == "." || name_ == "..")
    throw Failure{"cannot write " + destination + ": not a file name"};
  folder_ = platform::posix::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_.valid()) throw Failure{Why("cannot open the folder of " + destination, errno)};
  struct stat st {};
  if (::fstatat(folder_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    existing_ = S_ISDIR(st.st_mode) ? Existing::kDirectory : Existing::kFile;
    // Only a regular file sets mode_; for a link it stays 0, so Begin skips both the access check
    // and the mode copy.
    if (S_ISREG(st.st_mode)) mode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw Failure{Why("cannot look at " + destination, errno)};
  }
}

Replacement::~Replacement() {
  if (!temporary_.empty()) ::unlinkat(folder_.get(), temporary_.c_str(), 0);
}

void Replacement::Begin() {
  if (mode_ != 0 && ::faccessat(folder_.get(), name_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    throw Failure{Why("cannot write " + destination_, errno)};
  MakeTemporary();
  // The mode given to openat is cut by the umask: with umask 022, 0666 becomes 0644, which would
  // open up a 0600 file.
  if (mode_ != 0 && ::fchmod(fd_.get(), mode_) != 0)
    throw Failure{Why("cannot write " + destination_, errno)};
}

void Replacement::MakeTemporary() {
  // An O_TMPFILE gets its name only once written whole; it needs /proc to be linked by a user without
  // CAP_DAC_READ_SEARCH.
  if (platform::posix::ProcReachesDescriptors()) {
    fd_ = platform::posix::UniqueFd(::openat(folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd_.valid()) return;
    // These errors mean the kernel or file system has no O_TMPFILE, so a named file is tried
    // instead; others are final.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
      throw Failure{Why("cannot create a file beside " + destination_, errno)};
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName(name_);
    fd_ = platform::posix::UniqueFd(
        ::openat(folder_.get(), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd_.valid()) {
      temporary_ = name;
      return;
    }
    if (errno != EEXIST) break;
  }
  throw Failure{Why("cannot create a file beside " + destination_, errno)};
}

bool Replacement::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = Why("cannot write " + destination_, n < 0 ? errno : EIO);
      return false;
    }
    // A write may be short: if 4 of 10 bytes went out, the loop goes on with the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Replacement::Commit() {
  // Synced before the rename, so that after a crash the name does not lead to data that never
  // reached the disk.
  if (::fsync(fd_.get()) != 0) throw Failure{Why("cannot write " + destination_, errno)};
  if (temporary_.empty()) {
    const std::string self = platform::posix::ProcName(fd_.get());
    for (int attempt = 0; temporary_.empty(); ++attempt) {
      const std::string name = TemporaryName(name_);
      // linkat never replaces an existing name, so the unnamed file first gets a temporary one,
      // which renameat can then move over the destination.
      if (::linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temporary_ = name;
      } else if (errno != EEXIST || attempt == 100) {
        throw Failure{Why("cannot create a file beside " + destination_, errno)};
      }
    }
  }
  if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0)
    throw Failure{Why("cannot replace " + destination_, errno)};
  // The temporary name is gone after the rename, so the destructor must not try to unlink it.
  temporary_.clear();
  // The rename itself made durable.
  ::fsync(folder_.get());
}

}  // namespace kalmora::regtool
