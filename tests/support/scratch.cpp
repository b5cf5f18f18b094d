/*
 * Supplies throwaway directories and small file helpers for tests. A ScratchDir picks a unique
 * path, creates it and may enter it; its destructor leaves it, restores write permission and
 * deletes the tree. The read and write helpers throw when a file cannot be opened, whereas cleanup
 * ignores errors because it runs in a destructor.
 */
#include "tests/support/scratch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kalmora::testing {

namespace fs = std::filesystem;

namespace {

// Each test runs in a process of its own and many run at once: the random part keeps two processes that
// read the same clock tick apart.
fs::path UniqueName() {
  // Separates directories made by one process within the same clock tick.
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  return fs::temp_directory_path() / ("kalmora-test-" + std::to_string(device()) + "-" +
                                      std::to_string(stamp) + "-" + std::to_string(counter++));
}

// Scratch trees may hold read-only files and directories without write permission.
void MakeWritable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Setting permissions would follow the link and could change a file outside the tree.
    if (it->is_symlink(ec)) continue;
    // The iterator opens a directory only when it moves on, so the rights added here come in time
    // for the descent.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

}  // namespace

ScratchDir::ScratchDir(bool enter) : path_(UniqueName()) {
  fs::create_directories(path_);
  // Resolves links in the temporary path, so that path() agrees with what the system reports as
  // the current directory.
  path_ = fs::canonical(path_);
  if (enter) {
    previous_ = fs::current_path();
    fs::current_path(path_);
    entered_ = true;
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Done before the removal, because Windows does not remove a directory that is in use as the
  // current one.
  if (entered_) fs::current_path(previous_, ec);
  MakeWritable(path_);
  fs::remove_all(path_, ec);
}

std::string ScratchDir::operator/(const std::string& name) const { return (path_ / name).string(); }

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  // Multiples of 7 alone would repeat every 256 bytes. The i / 251 term shifts them: byte 0 is 0,
  // but byte 256 is 1792 + 1, which leaves 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling one counts as existing; an error counts as absent.
  return fs::exists(fs::symlink_status(path, ec));
}

constexpr fs::perms kAnyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;

void MarkReadOnly(const std::string& path) { fs::permissions(path, kAnyWrite, fs::perm_options::remove); }

bool IsReadOnly(const std::string& path) {
  // One write bit left for anyone makes the file writable here.
  return (fs::status(path).permissions() & kAnyWrite) == fs::perms::none;
}

std::vector<std::string> DirectoryEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

bool ReadOnlyBinds() {
#ifdef _WIN32
  // Probed once per process; later calls reuse the answer.
  static const bool binds = [] {
    ScratchDir dir;
    const std::string probe = dir / "read-only-probe";
    WriteBytes(probe, "");
    MarkReadOnly(probe);
    return !std::ofstream(probe, std::ios::binary | std::ios::app);
  }();
  return binds;
#else
  return true;
#endif
}

}  // namespace kalmora::testing
