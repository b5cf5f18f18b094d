/*
 * Lets code written against the profile, file and registry interfaces run without touching a disk
 * or a registry. A test fills MemoryProfile with Set, runs the code, and then reads the public
 * counters and lists or asks Has what is left. The file and registry doubles hold no content:
 * their answers are fixed, whatever was called before.
 */
#pragma once

// Recording doubles of the seams for runs that need no disk: an in-memory profile whose erase
// can be refused per file, a file seam that only records, and a registry with nothing in it.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/PackedList.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "tests/fakes/PlainSeams.h"

namespace kalmora::testing {

class MemoryProfile final : public platform::Profile {
 public:
  using Section = std::vector<std::pair<std::string, std::string>>;

  // Replaces the whole section. Entries keep their order, and a key given twice stays twice.
  void Set(const std::string& file, const std::string& section, Section entries) {
    files_[file][section] = std::move(entries);
  }
  // True also for a section without entries: presence counts, not content.
  bool Has(const std::string& file, const std::string& section) const {
    auto it = files_.find(file);
    return it != files_.end() && it->second.count(section) != 0;
  }
  // Affects EraseSection alone; reads of a refused file go on as before.
  void Refuse(const std::string& file) { refused_.insert(file); }
  void Allow(const std::string& file) { refused_.erase(file); }

  int key_list_reads = 0;
  // Every attempted erase as file and section, in call order, refused ones included.
  std::vector<std::pair<std::string, std::string>> erases;

  std::uint32_t ReadKeyNames(const std::string& file, const std::string& section, char* buffer,
                             std::uint32_t size) override {
    // Counted even when the file or section is missing.
    ++key_list_reads;
    std::string packed;
    if (const Section* entries = Find(file, section)) {
      for (const auto& [key, value] : *entries) base::AppendPacked(packed, key);
    }
    return base::PackedListInto(packed, buffer, size);
  }
  std::uint32_t ReadValue(const std::string& file, const std::string& section, const std::string& key,
                          char* buffer, std::uint32_t size) override {
    std::string value;
    if (const Section* entries = Find(file, section)) {
      for (const auto& [name, data] : *entries) {
        // The first of equal keys wins, and names are compared exactly. A missing key leaves the
        // value empty, so it reads like a key with an empty value.
        if (name == key) {
          value = data;
          break;
        }
      }
    }
    if (size == 0) return 0;
    // One byte is kept for the terminator: with size 4, "abcdef" becomes "abc" and 3 is returned.
    // The check for size 0 above must stay first, or size - 1 would wrap around.
    if (value.size() > size - 1) value.resize(size - 1);
    value.copy(buffer, value.size());
    buffer[value.size()] = '\0';
    return static_cast<std::uint32_t>(value.size());
  }
  bool EraseSection(const std::string& file, const std::string& section) override {
    // Recorded before the refusal is looked up, so a test sees the attempt either way.
    erases.emplace_back(file, section);
    if (refused_.count(file)) return false;
    auto it = files_.find(file);
    if (it != files_.end()) it->second.erase(section);
    // Erasing a file or section that does not exist also succeeds.
    return true;
  }
  bool Flush(const std::string&) override { return true; }

 private:
  // The pointer leads into files_ and holds only until that section is erased or its file's entry
  // goes; the reads use it at once and do not keep it.
  const Section* Find(const std::string& file, const std::string& section) const {
    auto f = files_.find(file);
    if (f == files_.end()) return nullptr;
    auto s = f->second.find(section);
    return s == f->second.end() ? nullptr : &s->second;
  }

  std::map<std::string, std::map<std::string, Section>> files_;
  std::set<std::string> refused_;
};

// Records what is removed and opened; every open fails, so no handle is ever used.
class NoDiskFiles final : public RefusingFiles {
 public:
  // RemoveFile reports success for every path, so a path removed twice stands here twice.
  std::vector<std::string> removed;
  std::vector<std::string> opened;

  bool ClearAttributes(const std::string&) override { return true; }
  bool RemoveFile(const std::string& path) override {
    removed.push_back(path);
    return true;
  }
  platform::FileHandle OpenFile(const std::string& path, platform::Access, std::uint32_t,
                                platform::Disposition) override {
    opened.push_back(path);
    return {};
  }
};

// Each call gives its failure value, and EnumSubKey leaves name and length as they were.
class EmptyRegistry final : public platform::Registry {
 public:
  platform::KeyHandle OpenKey(platform::KeyHandle, const std::string&) override { return {}; }
  std::optional<platform::KeyInfo> QueryKeyInfo(platform::KeyHandle) override { return std::nullopt; }
  bool EnumSubKey(platform::KeyHandle, std::uint32_t, char*, std::uint32_t&) override { return false; }
  bool DeleteKey(platform::KeyHandle, const std::string&) override { return false; }
  bool CloseKey(platform::KeyHandle) override { return false; }
};

}  // namespace kalmora::testing
