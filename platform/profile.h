#pragma once

// The INI profile calls the engine's section erase makes, one method per platform function. Used from
// one thread. No handle crosses the seam: each call names its file, opened and closed within the call.

#include <cstdint>
#include <string>

namespace kalmora::platform {

// The INI profile functions, called as the engine calls them. File names are bytes, used unchanged.
class Profile {
 public:
  Profile() = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  virtual ~Profile() = default;

  // The key names of a section as consecutive NUL-terminated strings followed by one more NUL, cut to
  // fit size. Returns the count of characters written, not counting the final NUL; 0 when there is no
  // such section, no entry or no file. Writes nothing beyond buffer[size - 1].
  virtual std::uint32_t ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                                     std::uint32_t size) = 0;
  // One value, cut to size - 1 characters and NUL-terminated; "" when the key does not exist.
  // Returns the count of characters copied.
  virtual std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                                  char* buffer, std::uint32_t size) = 0;
  // Removes the section with all its entries. False when the write is refused; the file is then
  // unchanged. A missing file or section is success and creates nothing.
  virtual bool EraseSection(const std::string& file, const std::string& section) = 0;
  // Writes out cached changes of the file.
  virtual bool Flush(const std::string& file) = 0;
};

Profile& DefaultProfile();

// The same profile functions for a program that only looks: reads as DefaultProfile() reads, and no
// read writes a file (on Linux, an interrupted erase is left for the next run to put right).
Profile& LookingProfile();

// The script a run reads, Kalmora.ini in the current directory, spelled as this build's profile
// functions take it (on Windows a name without a folder would be looked up in the Windows folder).
const char* DefaultScript();

class ProfileWrapper : public Profile {
 public:
  explicit ProfileWrapper(Profile& target) : target_(target) {}

  std::uint32_t ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                             std::uint32_t size) override {
    return target_.ReadKeyNames(file, section, buffer, size);
  }
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override {
    return target_.ReadValue(file, section, key, buffer, size);
  }
  bool EraseSection(const std::string& file, const std::string& section) override {
    return target_.EraseSection(file, section);
  }
  bool Flush(const std::string& file) override { return target_.Flush(file); }

 protected:
  Profile& target() { return target_; }

 private:
  Profile& target_;
};

}  // namespace kalmora::platform
