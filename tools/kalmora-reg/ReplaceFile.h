#pragma once

// A file replaced whole: written to a temporary beside it and renamed over it, so that nobody sees it half
// written, a failed write leaves it as it was, and a link at its name is replaced, never written through.

#include <string>
#include <string_view>

#include "platform/posix/PosixFiles.h"

namespace kalmora::regtool {

class Replacement {
 public:
  // What stands at the destination's own name (a link not followed).
  enum class Existing { kNothing, kFile, kDirectory };

  // Opens the destination's folder once, by its path (links in it followed, as any open follows them);
  // every later step is relative to that folder. Fails with why.
  explicit Replacement(const std::string& destination);
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // Removes a temporary that was never renamed.
  ~Replacement();

  Existing existing() const { return existing_; }
  // Makes the temporary, exclusively: an O_TMPFILE where the folder's file system has it, else a new name.
  // A file that stands at the name must be one this user may write, as a write in place would need; its
  // mode carries over, so a private file stays private.
  void Begin();
  // The next bytes; false on a failed write (error() says why).
  bool Write(std::string_view bytes);
  // Flushes the temporary to disk and renames it over the destination. Fails with why.
  void Commit();
  const std::string& error() const { return error_; }

 private:
  void MakeTemporary();

  std::string destination_;
  std::string name_;
  platform::posix::UniqueFd folder_;
  platform::posix::UniqueFd fd_;
  Existing existing_ = Existing::kNothing;
  // The permission bits of the file at the name (not of a link).
  unsigned mode_ = 0;
  // The temporary's name in the folder, once it has one.
  std::string temporary_;
  std::string error_;
};

}  // namespace kalmora::regtool
