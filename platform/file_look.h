#pragma once

// What kalmora-plan sees of files, without acting on them: nothing is created or changed, and nothing
// is held beyond a read or a probe of a lock. Used from one thread. No handle crosses the seam: each
// call opens and closes what it looks at. Every refusal is the file functions' own decision, asked of
// the backend on the path as the run spells it, never written again here. What it asks of the profile
// functions is profile_look.h.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace kalmora::platform {

enum class FileKind { kMissing, kRegular, kDirectory, kSpecial, kUnreachable };

// What stands at a path now, for showing it.
struct FileFacts {
  FileKind kind = FileKind::kMissing;
  bool link = false;       // the name itself is a symbolic link (kind is what it leads to)
  bool read_only = false;  // the read-only mark
  std::uint64_t size = 0;  // regular files
};

// What an earlier action of the same run has made of a path, which the look cannot see on disk: the
// file as it stands, gone (deleted), a new file the run made, a symbolic link that stands while the
// file it led to was deleted, or the file as it stands but with the marks that the delete of another
// of its names cleared.
enum class Presumed { kAsFound, kGone, kNew, kLinkToNothing, kMarksCleared };

// An open the run holds while it makes another, as a copy holds its source.
struct HeldOpen {
  std::string path;
  Access access = Access::kReadWrite;
  std::uint32_t share_mode = kShareNone;
};

// Looking at files without acting on them.
class FileLook {
 public:
  FileLook() = default;
  FileLook(const FileLook&) = delete;
  FileLook& operator=(const FileLook&) = delete;
  virtual ~FileLook() = default;

  virtual FileFacts Inspect(const std::string& path) = 0;
  // Whether both paths reach one existing file, by whatever names or links.
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;
  // The whole file's bytes, read through the files seam as the run reads (platform::ReadWhole): a file
  // another process holds exclusively cannot be read. False when it cannot be read.
  virtual bool ReadWhole(const std::string& path, std::string& bytes) = 0;

  // The file functions' decisions, asked without acting. The delete (its attributes cleared first when
  // clear) of path:
  virtual Refusal WhyRemovalRefused(const std::string& path, bool clear, Presumed presumed) = 0;
  // Whether that delete with clear changes the file's marks, for every name of the file, whether or
  // not the delete itself then succeeds:
  virtual bool DeleteClearsMarks(const std::string& path) = 0;
  // Files::OpenFile with these arguments while the run holds held:
  virtual Refusal WhyOpenRefused(const std::string& path, Access access, std::uint32_t share_mode,
                                 Disposition disposition, const std::vector<HeldOpen>& held,
                                 Presumed presumed) = 0;
};

// The build's backend, reading through DefaultFiles(); lives as long as the program.
FileLook& DefaultFileLook();

}  // namespace kalmora::platform
