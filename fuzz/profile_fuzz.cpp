// Arbitrary bytes as an INI file, read and erased through the build's profile engine. Every read is
// checked against the buffer contract its callers rely on; an erase must remove exactly one section.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/guarded_buffer.h"
#include "platform/profile.h"
#include "reset/IniFiles.h"
#include "tests/support/scratch.h"

namespace {

using kalmora::fuzz::GuardedBuffer;
using kalmora::platform::Profile;
using kalmora::reset::kKeyListBufferSize;
using kalmora::reset::kValueBufferSize;

// Big enough for any list or value of the current input, so reads with it are never cut: UTF-16 text
// grows by at most half as UTF-8.
std::uint32_t reference_size = 0;
constexpr std::uint32_t kOddSizes[] = {0, 1, 2, 3, 4, 5, 7, 16, 31, 255};
constexpr std::size_t kMaxSections = 10;
constexpr std::size_t kMaxKeysRead = 8;
// Odd buffer sizes for the values of the first few names only: each read re-reads a fresh file.
constexpr std::size_t kMaxKeysReadOdd = 3;

[[noreturn]] void Fail(const char* what, const std::string& section, std::uint32_t size) {
  std::fprintf(stderr, "profile contract broken: %s (section \"%s\", size %u)\n", what, section.c_str(),
               size);
  std::abort();
}

struct KeyList {
  std::uint32_t returned = 0;
  std::string bytes;  // the returned characters plus the NUL after them
};

KeyList CheckedKeyNames(Profile& profile, const std::string& file, const std::string& section,
                        std::uint32_t size, const KeyList* reference) {
  GuardedBuffer buffer(size);
  const std::uint32_t returned = profile.ReadKeyNames(file, section, buffer.data(), size);
  if (!buffer.GuardsIntact()) Fail("key list written outside its buffer", section, size);
  if (size == 0) return {};  // the guards are the whole buffer
  if (returned >= size) Fail("key list count not below the buffer size", section, size);
  const char* data = buffer.data();
  if (data[returned] != '\0') Fail("key list not NUL-terminated at its count", section, size);
  // Double NUL as returned: either the last name's NUL precedes the final one, or a cut list has its
  // final NUL right after the count.
  const bool ends_before = returned == 0 || data[returned - 1] == '\0';
  const bool ends_after = returned + 1 < size && data[returned + 1] == '\0';
  if (!ends_before && !ends_after) Fail("key list not double-NUL terminated", section, size);
  KeyList list{returned, std::string(data, returned + 1)};
  if (reference != nullptr) {
    if (list.bytes.compare(0, returned, reference->bytes, 0, returned) != 0 ||
        returned > reference->returned) {
      Fail("cut key list is not the start of the full list", section, size);
    }
    if (size == kKeyListBufferSize) {
      // need = names + NULs + final NUL; the platform cuts at need > size - 1 and returns size - 2.
      const std::uint32_t need = reference->returned + 1;
      const std::uint32_t expected = need <= size - 1 ? reference->returned : size - 2;
      if (returned != expected) Fail("key list count differs from the platform's at 16,384", section, size);
      if (need > size - 1 && data[size - 2] != '\0') Fail("cut key list lacks its NUL", section, size);
    }
  }
  return list;
}

std::string CheckedValue(Profile& profile, const std::string& file, const std::string& section,
                         const std::string& key, std::uint32_t size, const std::string* reference) {
  GuardedBuffer buffer(size);
  const std::uint32_t returned = profile.ReadValue(file, section, key, buffer.data(), size);
  if (!buffer.GuardsIntact()) Fail("value written outside its buffer", section, size);
  if (size == 0) return {};  // the guards are the whole buffer
  if (returned > size - 1) Fail("value longer than size - 1", section, size);
  const char* data = buffer.data();
  if (data[returned] != '\0') Fail("value not NUL-terminated at its count", section, size);
  if (std::memchr(data, '\0', returned) != nullptr) Fail("NUL inside a value", section, size);
  std::string value(data, returned);
  if (reference != nullptr) {
    const std::size_t expected = std::min<std::size_t>(reference->size(), size - 1);
    if (value.size() != expected || reference->compare(0, expected, value) != 0) {
      Fail("cut value is not the start of the full value", section, size);
    }
  }
  return value;
}

std::vector<std::string> NamesOf(const KeyList& list) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.returned;) {
    const std::size_t length = strnlen(list.bytes.data() + at, list.returned - at);
    if (length == 0) break;
    names.emplace_back(list.bytes.data() + at, length);
    at += length + 1;
  }
  return names;
}

// What a caller can observe of one section: its key list and the values of its first names.
struct SectionView {
  KeyList keys;
  std::vector<std::string> values;
  bool operator==(const SectionView& other) const {
    return keys.returned == other.keys.returned && keys.bytes == other.keys.bytes && values == other.values;
  }
};

SectionView ReadSection(Profile& profile, const std::string& file, const std::string& section,
                        bool odd_sizes) {
  SectionView view;
  view.keys = CheckedKeyNames(profile, file, section, reference_size, nullptr);
  CheckedKeyNames(profile, file, section, kKeyListBufferSize, &view.keys);
  if (odd_sizes) {
    for (std::uint32_t size : kOddSizes) CheckedKeyNames(profile, file, section, size, &view.keys);
  }
  std::vector<std::string> names = NamesOf(view.keys);
  if (names.size() > kMaxKeysRead) names.resize(kMaxKeysRead);
  names.push_back("no such key");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string full = CheckedValue(profile, file, section, name, reference_size, nullptr);
    view.values.push_back(CheckedValue(profile, file, section, name, kValueBufferSize, &full));
    if (odd_sizes && (i < kMaxKeysReadOdd || i + 1 == names.size())) {
      for (std::uint32_t size : kOddSizes) CheckedValue(profile, file, section, name, size, &full);
    }
  }
  return view;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(std::string text) {
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  return text.substr(start);
}

std::string Folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The engine's callers name sections; this takes header-looking lines out of the bytes so that the
// sections the input actually has are read, not only the fixed ones.
std::vector<std::string> SectionNames(const std::string& bytes) {
  std::vector<std::string> names{"DeleteDat", "DeleteReg", "CopyDat", "DeleteIni", "", "a"};
  std::size_t at = 0;
  while (at < bytes.size() && names.size() < kMaxSections) {
    std::size_t end = bytes.find_first_of(std::string("\r\n", 2), at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    line = Trimmed(line.substr(0, line.find('\0')));
    const std::size_t close = line.rfind(']');
    if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
    const std::string name = Trimmed(line.substr(1, close - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::unique_ptr<kalmora::testing::ScratchDir> scratch;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch = std::make_unique<kalmora::testing::ScratchDir>();
  std::atexit([] { scratch.reset(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Profile& profile = kalmora::platform::DefaultProfile();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  reference_size = static_cast<std::uint32_t>(2 * size + 16);
  const std::string file = *scratch / "input.ini";
  const std::string copy = *scratch / "copy.ini";
  kalmora::testing::WriteBytes(file, bytes);

  const std::vector<std::string> sections = SectionNames(bytes);
  std::vector<SectionView> before;
  for (const std::string& section : sections) before.push_back(ReadSection(profile, file, section, true));

  // Erase one section, chosen by the input, on a copy; every other section must read as before.
  kalmora::testing::WriteBytes(copy, bytes);
  const std::size_t erased = size == 0 ? 0 : data[0] % sections.size();
  const bool done = profile.EraseSection(copy, sections[erased]);
  profile.Flush(copy);
  if (!done) {
    if (kalmora::testing::ReadBytes(copy) != bytes)
      Fail("a refused erase changed the file", sections[erased], 0);
  } else {
    const std::string key = Folded(sections[erased]);
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const SectionView after = ReadSection(profile, copy, sections[i], false);
      if (Folded(sections[i]) == key) {
        if (after.keys.returned != 0) Fail("an erased section still has keys", sections[i], 0);
      } else if (!(after == before[i])) {
        Fail("an erase changed another section", sections[i], 0);
      }
    }
  }
  std::remove(copy.c_str());
  return 0;
}
