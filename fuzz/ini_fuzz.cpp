// Arbitrary bytes as an INI text, all in memory. A full parse of the bytes is the reference; against it
// are checked the header scan, the reader behind the profile functions, their buffer rules at the
// engine's sizes and at odd ones (never past size, NUL termination, counts, where a key list or a
// value is cut), the engine's own reads through them, and the bytes an erase keeps.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/guarded_buffer.h"
#include "ini/IniText.h"
#include "ini/ProfileBuffers.h"
#include "platform/profile.h"
#include "reset/IniFiles.h"

namespace {

using kalmora::fuzz::GuardedBuffer;
using kalmora::ini::IniDocument;
using kalmora::ini::IniReader;
using kalmora::ini::IniSection;
using kalmora::reset::kKeyListBufferSize;
using kalmora::reset::kValueBufferSize;

constexpr std::uint32_t kOddSizes[] = {0, 1, 2, 3, 4, 5, 7, 16, 31, 255};
constexpr std::size_t kMaxSections = 10;
constexpr std::size_t kMaxKeys = 6;
constexpr const char* kFile = "mem.ini";

[[noreturn]] void Fail(const char* what, std::string_view section, std::string_view key, std::uint32_t size) {
  std::fprintf(stderr, "ini contract broken: %s (section \"%.*s\", key \"%.*s\", size %u)\n", what,
               static_cast<int>(section.size()), section.data(), static_cast<int>(key.size()), key.data(),
               size);
  std::abort();
}

// The reference's rules, written out on their own: names compare by ASCII case, and a value read trims
// the asked names by the blanks the file's names are trimmed by.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

const IniSection* FirstNamed(const IniDocument& document, std::string_view name) {
  for (const IniSection& section : document.sections) {
    if (SameName(section.name, name)) return &section;
  }
  return nullptr;
}

// The listed names, each followed by its NUL; the final NUL is not included.
std::string ListOf(const IniSection* section) {
  std::string list;
  if (section == nullptr) return list;
  for (const auto& entry : section->entries) {
    if (entry.listed) list += entry.name + '\0';
  }
  return list;
}

std::optional<std::string> ValueOf(const IniDocument& document, std::string_view section,
                                   std::string_view key) {
  const IniSection* found = FirstNamed(document, Trimmed(section));
  if (found == nullptr) return std::nullopt;
  for (const auto& entry : found->entries) {
    if (SameName(entry.name, Trimmed(key))) return entry.value;
  }
  return std::nullopt;
}

// One for all reads: a fresh buffer per read would cost more than the read.
GuardedBuffer checked;

// A packed list of names, as key lists are read: read(buffer, size) reads it, list is what the
// reference has, names with their NULs.
template <class Read>
void CheckList(const Read& read, const std::string& section, const std::string& list, std::uint32_t size) {
  checked.Prepare(size);
  const std::uint32_t returned = read(checked.data(), size);
  if (!checked.GuardsIntact()) Fail("key list written outside its buffer", section, "", size);
  if (size == 0) {
    if (returned != 0) Fail("key list read into a buffer of size 0", section, "", size);
    return;
  }
  const char* data = checked.data();
  if (list.empty() || list[0] == '\0') {
    // No list, or one whose first name is empty: both first bytes NUL, as far as the buffer goes.
    if (returned != 0 || data[0] != '\0' || (size >= 2 && data[1] != '\0'))
      Fail("empty key list", section, "", size);
  } else if (list.size() + 1 <= size - 1) {
    if (returned != list.size() || std::memcmp(data, list.data(), list.size()) != 0 ||
        data[returned] != '\0') {
      Fail("whole key list", section, "", size);
    }
  } else {
    const std::uint32_t expected = size >= 2 ? size - 2 : 0;
    if (returned != expected || std::memcmp(data, list.data(), expected) != 0)
      Fail("cut key list", section, "", size);
    if (data[size - 1] != '\0' || (size >= 2 && data[size - 2] != '\0')) {
      Fail("cut key list without both final NULs", section, "", size);
    }
  }
}

void CheckValue(IniReader& reader, const std::string& section, const std::string& key,
                const std::optional<std::string>& value, std::uint32_t size) {
  checked.Prepare(size);
  const std::uint32_t returned = kalmora::ini::ValueInto(&reader, section, key, checked.data(), size);
  if (!checked.GuardsIntact()) Fail("value written outside its buffer", section, key, size);
  if (size == 0) {
    if (returned != 0) Fail("value read into a buffer of size 0", section, key, size);
    return;
  }
  const std::size_t expected = value ? std::min<std::size_t>(value->size(), size - 1) : 0;
  const char* data = checked.data();
  if (returned != expected || data[returned] != '\0' ||
      (value && std::memcmp(data, value->data(), expected) != 0)) {
    Fail("value", section, key, size);
  }
}

// The profile functions over one text held in memory, so that the engine's reads run unchanged.
class MemoryProfile final : public kalmora::platform::Profile {
 public:
  explicit MemoryProfile(IniReader& reader) : reader_(reader) {}
  std::uint32_t ReadKeyNames(const std::string&, const std::string& section, char* buffer,
                             std::uint32_t size) override {
    return kalmora::ini::KeyNamesInto(&reader_, section, buffer, size);
  }
  std::uint32_t ReadValue(const std::string&, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override {
    return kalmora::ini::ValueInto(&reader_, section, key, buffer, size);
  }
  bool EraseSection(const std::string&, const std::string&) override { return false; }
  bool Flush(const std::string&) override { return true; }

 private:
  IniReader& reader_;
};

// What the engine takes of a list of list.size() bytes read into its buffer: the names of the part that
// fits, up to the first empty one.
std::vector<std::string> EngineNames(const std::string& list) {
  const std::size_t kept = list.size() + 1 <= kKeyListBufferSize - 1 ? list.size() : kKeyListBufferSize - 2;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < kept;) {
    const std::size_t end = std::min(list.find('\0', at), kept);
    if (end == at) break;
    names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

void CheckScan(std::string_view bytes, const IniDocument& document) {
  std::string storage;
  const auto spans = kalmora::ini::FindSections(bytes, storage);
  if (spans.size() != document.sections.size())
    Fail("header scan finds another number of sections", "", "", 0);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const IniSection& section = document.sections[i];
    if (spans[i].name != section.name || spans[i].begin != section.begin || spans[i].end != section.end) {
      Fail("header scan differs from the parse", section.name, "", 0);
    }
  }
}

// An erase keeps every byte outside the sections of that name: the kept bytes parse as the document
// without them.
void CheckErase(std::string_view bytes, const IniDocument& document, const std::string& name) {
  const auto kept = kalmora::ini::RangesWithoutSections(bytes, name);
  const bool present = FirstNamed(document, name) != nullptr;
  if (kept.has_value() != present) Fail("erase finds another section than the parse", name, "", 0);
  if (!kept) return;
  std::string rest;
  std::size_t last = 0;
  for (const auto& [first, second] : *kept) {
    if (first >= second || first < last || second > bytes.size())
      Fail("erase keeps ranges out of order", name, "", 0);
    rest.append(bytes.substr(first, second - first));
    last = second;
  }
  const IniDocument after = kalmora::ini::ParseIni(rest);
  std::size_t at = 0;
  for (const IniSection& section : document.sections) {
    if (SameName(section.name, name)) continue;
    if (at >= after.sections.size()) Fail("erase lost a section", section.name, "", 0);
    const IniSection& still = after.sections[at++];
    bool same = still.name == section.name && still.entries.size() == section.entries.size();
    for (std::size_t i = 0; same && i < section.entries.size(); ++i) {
      same = still.entries[i].name == section.entries[i].name &&
             still.entries[i].value == section.entries[i].value;
    }
    if (!same) Fail("erase changed another section", section.name, "", 0);
  }
  if (at != after.sections.size()) Fail("erase left a section of the erased name", name, "", 0);
}

// The name in upper case between blanks.
std::string Decorated(const std::string& name) {
  std::string out = " " + name + "\t";
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// What the input picks, from its last bytes: the section whose values are read, the key the buffer
// rules are tried on, two odd sizes and one near the length. Reading every value of every section at
// every size would take most of the time; picked by the input, the choices are the fuzzer's to vary.
struct Probe {
  std::size_t section = 0;
  std::size_t key = 0;
  std::uint32_t odd[2] = {0, 0};
  std::uint32_t near = 0;  // 0, 1 or 2 bytes past the length of what is read
};

Probe PickProbe(const std::uint8_t* data, std::size_t size) {
  const auto byte = [&](std::size_t back) -> std::size_t { return size > back ? data[size - 1 - back] : 0; };
  return {byte(0),
          byte(1),
          {kOddSizes[byte(2) % std::size(kOddSizes)], kOddSizes[byte(3) % std::size(kOddSizes)]},
          static_cast<std::uint32_t>(byte(4) % 3)};
}

// The engine's size, the two odd ones and the length of what is read plus 0, 1 or 2: where it is cut,
// where a list needing the whole buffer is still cut, and where it just fits.
std::vector<std::uint32_t> SizesFor(const Probe& probe, std::uint32_t engine_size, std::size_t length) {
  return {engine_size, probe.odd[0], probe.odd[1], static_cast<std::uint32_t>(length + probe.near)};
}

}  // namespace

// A run allocates far less than this, so a use after free within a run is still caught; the default
// quarantine would hold some 400 MB per worker of freed key list buffers.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const IniDocument document = kalmora::ini::ParseIni(bytes);
  CheckScan(bytes, document);

  // The sections asked for: one the file lacks, the file's own (each spelling once) and the first
  // one's name decorated, which key lists take as given and values trim.
  std::vector<std::string> sections = {"none"};
  for (const IniSection& section : document.sections) {
    if (sections.size() >= kMaxSections) break;
    if (std::find(sections.begin(), sections.end(), section.name) == sections.end())
      sections.push_back(section.name);
  }
  if (!document.sections.empty()) sections.push_back(Decorated(document.sections.front().name));
  // Every section's key list is read through the engine; the values of the probe's section too, and
  // the buffer rules are tried on it and on one of its keys.
  const Probe probe = PickProbe(data, size);
  IniReader reader(bytes);
  MemoryProfile profile(reader);
  kalmora::reset::TIniFile engine(profile, kFile);
  for (std::size_t s = 0; s < sections.size(); ++s) {
    const std::string& section = sections[s];
    const bool probed = s == probe.section % sections.size();
    const IniSection* first = FirstNamed(document, section);
    const std::string list = ListOf(first);
    if (probed) {
      const auto read = [&](char* buffer, std::uint32_t at) {
        return kalmora::ini::KeyNamesInto(&reader, section, buffer, at);
      };
      for (const std::uint32_t at : SizesFor(probe, kKeyListBufferSize, list.size())) {
        CheckList(read, section, list, at);
      }
    }
    std::vector<std::string> names;
    engine.ReadSection(section, names);
    if (names != EngineNames(list)) Fail("engine's key list", section, "", kKeyListBufferSize);

    if (!probed) continue;
    std::vector<std::string> keys = {"none"};
    if (first != nullptr) {
      for (const auto& entry : first->entries) {
        if (keys.size() > kMaxKeys) break;
        keys.push_back(entry.name);
      }
      if (!first->entries.empty()) keys.push_back(Decorated(first->entries.front().name));
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const std::string& key = keys[k];
      const std::optional<std::string> value = ValueOf(document, section, key);
      if (k == probe.key % keys.size()) {
        for (const std::uint32_t at : SizesFor(probe, kValueBufferSize, value ? value->size() : 0)) {
          CheckValue(reader, section, key, value, at);
        }
      }
      const std::string read = engine.ReadString(section, key);
      const std::string expected = value ? value->substr(0, kValueBufferSize - 1) : std::string();
      if (read != expected) Fail("engine's value", section, key, kValueBufferSize);
    }
  }

  const std::string& erased = sections[size == 0 ? 0 : data[0] % sections.size()];
  CheckErase(bytes, document, erased);
  return 0;
}
