#pragma once

// What kalmora-plan asks of the profile functions beyond the reads the engine makes, without acting on a
// file: where a file name leads, the sections a file lists, and whether an erase would be refused. Used
// from one thread; no handle crosses the seam. A refusal is the backend's own decision, its open asked of
// the file look (file_look.h).

#include <cstdint>
#include <string>

#include "platform/file_look.h"
#include "platform/files.h"

namespace kalmora::platform {

// Looking at what the profile functions would do with a file, without their acting on it.
class ProfileLook {
 public:
  ProfileLook() = default;
  ProfileLook(const ProfileLook&) = delete;
  ProfileLook& operator=(const ProfileLook&) = delete;
  virtual ~ProfileLook() = default;

  // The path the profile functions use for a file name (a bare name is resolved as they resolve it).
  virtual std::string ProfilePath(const std::string& file) = 0;
  // The names of every section of an INI file as the profile functions would read it, in file order
  // and as often as they occur, as consecutive NUL-terminated strings followed by one more NUL, cut to
  // fit size: a list that needs the whole buffer returns size - 2. Returns the count of characters
  // written, not counting the final NUL; 0 when the file has no section or does not exist.
  virtual std::uint32_t ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) = 0;
  // The profile's section erase of the file (a missing file is no refusal), as an earlier action of
  // the run has left it (presumed):
  virtual Refusal WhyEraseRefused(const std::string& file, Presumed presumed) = 0;
};

// The build's backend; lives as long as the program.
ProfileLook& DefaultProfileLook();

}  // namespace kalmora::platform
