#include <new>
#include <string_view>

#include "base/CString.h"
#include "base/PackedList.h"
#include "ini/IniText.h"
#include "ini/ProfileBuffers.h"
#include "platform/posix/EraseWriter.h"
#include "platform/posix/FilesPosix.h"
#include "platform/profile_look.h"

namespace kalmora::platform {

namespace posix {
namespace {

constexpr std::size_t kScanPiece = std::size_t{1} << 16;

// Appends every named header of bytes to names, each NUL-terminated.
void AppendHeaders(std::string_view bytes, std::string& names) {
  ini::ForEachSectionName(bytes, [&names](std::string_view name) {
    // A "[]" header has no name to list, and an empty one would end the list.
    if (name.empty()) return;
    base::AppendPacked(names, name);
  });
}

// The headers of a file as its bytes come, a piece of whole lines at a time, so that neither the file
// nor its headers are held at once; a UTF-16 file (known by its first bytes) is held and scanned whole.
class HeaderScan final : public ReadSink {
 public:
  explicit HeaderScan(std::string& names) : names_(names) {}

  bool Start(std::size_t) override { return true; }
  char* Room(std::size_t& room) override {
    pending_.resize(have_ + kScanPiece);
    room = kScanPiece;
    return pending_.data() + have_;
  }
  void Took(std::size_t got) override {
    have_ += got;
    if (first_) utf16_ = ini::IsUtf16(std::string_view(pending_).substr(0, have_));
    first_ = false;
    if (utf16_) return;
    // Whole lines only: a header is one line, so a piece cut after a line feed loses none.
    const std::size_t cut = std::string_view(pending_).substr(0, have_).rfind('\n');
    if (cut == std::string_view::npos) return;
    AppendHeaders(std::string_view(pending_).substr(0, cut + 1), names_);
    pending_.erase(0, cut + 1);
    have_ -= cut + 1;
  }
  // The last line, or the whole UTF-16 file.
  void End() { AppendHeaders(std::string_view(pending_).substr(0, have_), names_); }

 private:
  std::string& names_;
  std::string pending_;
  std::size_t have_ = 0;
  bool first_ = true;
  bool utf16_ = false;
};

void ScanHeaders(Files& files, const std::string& path, std::string& names) {
  const FileHandle file = OpenToRead(files, path);
  if (!file.valid()) return;
  const HandleCloser closer(files, file);
  HeaderScan scan(names);
  if (!ReadInto(files, file, scan, 0)) {
    names.clear();
    return;
  }
  scan.End();
}

// The profile stand-in's side of a file, read through files as the profile reads, its erase's open asked
// of look.
class ProfileLookPosix final : public ProfileLook {
 public:
  ProfileLookPosix(Files& files, FileLook& look) : files_(files), look_(look) {}

  std::string ProfilePath(const std::string& file) override { return file; }

  std::uint32_t ReadSectionNames(const std::string& file, char* buffer, std::uint32_t size) override {
    if (size == 0) return 0;
    const std::string path(base::CutAtNul(file));
    // Read afresh through the files seam, as the profile reads, and scanned by headers alone.
    std::string names;
    try {
      ScanHeaders(files_, path, names);
    } catch (const std::bad_alloc&) {
      names.clear();
    }
    // Packed and cut as a key list: a list that needs the whole buffer returns size - 2.
    return ini::PackedListInto(names, buffer, size);
  }

  Refusal WhyEraseRefused(const std::string& file, Presumed presumed) override {
    // A file an earlier action deleted stood in a folder that stands; one the run made it may write.
    if (presumed != Presumed::kAsFound && presumed != Presumed::kMarksCleared) return Refusal::kNone;
    const std::string path(base::CutAtNul(file));
    const EraseStart start = EraseDecision(path);
    if (start.refusal != Refusal::kNone || !start.present) return start.refusal;
    // The erase's own open of the file.
    return look_.WhyOpenRefused(path, kEraseAccess, kEraseSharing, Disposition::kOpenExisting, {}, presumed);
  }

 private:
  Files& files_;
  FileLook& look_;
};

}  // namespace
}  // namespace posix

ProfileLook& DefaultProfileLook() {
  static posix::ProfileLookPosix look(DefaultFiles(), DefaultFileLook());
  return look;
}

}  // namespace kalmora::platform
