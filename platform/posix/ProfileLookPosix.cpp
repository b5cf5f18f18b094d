#include <new>
#include <string_view>

#include "base/CString.h"
#include "base/PackedList.h"
#include "ini/IniText.h"
#include "ini/ProfileBuffers.h"
#include "platform/posix/FilesPosix.h"
#include "platform/profile_look.h"

namespace kalmora::platform {

namespace posix {
namespace {

constexpr std::size_t kScanPiece = std::size_t{1} << 16;

// Appends every named header of bytes to names, each NUL-terminated.
void AppendHeaders(std::string_view bytes, std::string& names) {
  std::string storage;
  for (const ini::IniSpan& span : ini::FindSections(bytes, storage)) {
    // A "[]" header has no name to list, and an empty one would end the list.
    if (span.name.empty()) continue;
    base::AppendPacked(names, span.name);
  }
}

void ScanHeaders(Files& files, const std::string& path, std::string& names) {
  const FileHandle file = OpenToRead(files, path);
  if (!file.valid()) return;
  const HandleCloser closer(files, file);
  std::string pending;
  std::string piece(kScanPiece, '\0');
  bool first = true;
  for (;;) {
    const std::int64_t got = files.Read(file, piece.data(), static_cast<std::uint32_t>(piece.size()));
    if (got < 0) {
      names.clear();
      return;
    }
    pending.append(piece, 0, static_cast<std::size_t>(got));
    if (first && ini::IsUtf16(pending)) {
      std::string rest;
      if (!platform::ReadWhole(files, file, rest)) return;
      AppendHeaders(rest, names);
      return;
    }
    first = false;
    if (got == 0) break;
    // Whole lines only: a header is one line, so a piece cut after a line feed loses none.
    const std::size_t cut = pending.rfind('\n');
    if (cut == std::string::npos) continue;
    AppendHeaders(std::string_view(pending).substr(0, cut + 1), names);
    pending.erase(0, cut + 1);
  }
  AppendHeaders(pending, names);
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
    // Read afresh through the files seam, as the profile reads, and scanned by headers alone, a piece
    // of whole lines at a time, so that neither the file nor its headers are held at once. A UTF-16
    // file is converted whole.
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
    if (presumed != Presumed::kAsFound) return Refusal::kNone;
    const std::string path(base::CutAtNul(file));
    const EraseStart start = EraseDecision(path);
    if (start.refusal != Refusal::kNone || !start.present) return start.refusal;
    // The erase's open of the file, which takes write access and shares both ways.
    return look_.WhyOpenRefused(path, Access::kReadWrite, kShareRead | kShareWrite,
                                Disposition::kOpenExisting, {}, Presumed::kAsFound);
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
