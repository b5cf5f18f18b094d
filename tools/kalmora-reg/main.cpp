// kalmora-reg: the platform's reg tool on the Linux registry store, for filling and inspecting what a
// "DeleteReg" pass removes.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/AsciiCase.h"
#include "platform/posix/RegistryPosix.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "platform/registry_roots.h"
#include "regfile/RegFile.h"
#include "reset/Registry.h"

namespace {

using kalmora::platform::KeyHandle;
namespace platform = kalmora::platform;
namespace posix = kalmora::platform::posix;

constexpr char kUsage[] =
    "Usage: kalmora-reg COMMAND ARGUMENTS\n"
    "The registry store of Kalmora's Linux build, with the commands of the platform's reg tool.\n"
    "\n"
    "  query KEY [/s]                                       list a key's values and subkeys (/s: the whole "
    "tree)\n"
    "  add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]     create a key, or set one of its values\n"
    "  delete KEY [/v NAME | /ve | /va] [/f]                remove a key tree, a value, or all values\n"
    "  import FILE                                          apply a .reg file\n"
    "  export KEY FILE [/y]                                 write a key tree to a .reg file\n"
    "\n"
    "KEY is ROOT\\PATH; ROOT is HKEY_CLASSES_ROOT (HKCR), HKEY_CURRENT_USER (HKCU), HKEY_LOCAL_MACHINE "
    "(HKLM),\n"
    "HKEY_USERS (HKU), HKEY_CURRENT_CONFIG (HKCC) or HKEY_DYN_DATA. /ve names the default value. TYPE is\n"
    "REG_SZ (the default), REG_EXPAND_SZ, REG_MULTI_SZ (items separated by \\0), REG_DWORD, REG_QWORD\n"
    "(decimal or 0x hex), REG_BINARY, REG_NONE, REG_DWORD_BIG_ENDIAN (hex digits). Switches may start with\n"
    "/ or -. Without /f (or /y), a delete or an overwrite asks first; no answer is no.\n"
    "\n"
    "The store is $XDG_DATA_HOME/kalmora/registry.sqlite3, else ~/.local/share/kalmora/registry.sqlite3.\n"
    "Exit status: 0 on success, 1 on any failure, with a one-line message on standard error.\n";

constexpr char kDone[] = "The operation completed successfully.\n";

// The short forms the platform's tool takes besides the full names; HKEY_DYN_DATA has none.
constexpr std::array<std::pair<std::string_view, KeyHandle>, 5> kShortRootNames{{
    {"HKCR", platform::kClassesRoot},
    {"HKCU", platform::kCurrentUser},
    {"HKLM", platform::kLocalMachine},
    {"HKU", platform::kUsers},
    {"HKCC", platform::kCurrentConfig},
}};

struct TypeName {
  std::string_view name;
  std::uint32_t type;
};

constexpr std::array<TypeName, 12> kTypes{{
    {"REG_NONE", platform::kRegNone},
    {"REG_SZ", platform::kRegSz},
    {"REG_EXPAND_SZ", platform::kRegExpandSz},
    {"REG_BINARY", platform::kRegBinary},
    {"REG_DWORD", platform::kRegDword},
    {"REG_DWORD_BIG_ENDIAN", platform::kRegDwordBigEndian},
    {"REG_LINK", platform::kRegLink},
    {"REG_MULTI_SZ", platform::kRegMultiSz},
    {"REG_RESOURCE_LIST", platform::kRegResourceList},
    {"REG_FULL_RESOURCE_DESCRIPTOR", 9},
    {"REG_RESOURCE_REQUIREMENTS_LIST", 10},
    {"REG_QWORD", platform::kRegQword},
}};

// What a command fails with: the one line on standard error.
struct Failure {
  std::string message;
};

bool SameText(std::string_view a, std::string_view b) { return kalmora::base::AsciiEqualNoCase(a, b); }

// A key named on the command line or in a file: its root and the path below it ("" for the root itself).
struct KeyName {
  const platform::RegistryRoot* root = nullptr;
  std::string path;
  std::string Full() const { return std::string(root->name) + (path.empty() ? "" : "\\" + path); }
};

std::optional<KeyName> ParseKeyName(std::string_view text, std::string& why) {
  if (text.starts_with("\\\\")) {
    why = "a remote registry (\\\\MACHINE\\...) is not supported";
    return std::nullopt;
  }
  // One trailing backslash is tolerated, as the platform's tool does.
  if (text.size() > 1 && text.back() == '\\') text.remove_suffix(1);
  const std::size_t slash = text.find('\\');
  const std::string_view root = text.substr(0, slash);
  KeyName key;
  for (const platform::RegistryRoot& r : platform::kRegistryRoots) {
    if (SameText(root, r.name)) key.root = &r;
    for (const auto& [short_name, handle] : kShortRootNames) {
      if (handle == r.handle && SameText(root, short_name)) key.root = &r;
    }
  }
  if (!key.root) {
    why = "unknown root \"" + std::string(root) + "\" (HKCR, HKCU, HKLM, HKU, HKCC or their long names)";
    return std::nullopt;
  }
  if (slash != std::string_view::npos) key.path = std::string(text.substr(slash + 1));
  if (slash != std::string_view::npos &&
      (key.path.empty() || key.path.front() == '\\' || key.path.find("\\\\") != std::string::npos ||
       key.path.back() == '\\')) {
    why = "the key name \"" + std::string(text) + "\" has an empty part";
    return std::nullopt;
  }
  return key;
}

KeyName KeyArgument(std::string_view text) {
  std::string why;
  auto key = ParseKeyName(text, why);
  if (!key) throw Failure{why};
  return *key;
}

// The command line after the command word: positional arguments and /switches, matched without case.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "/?" || w == "-?" || w == "--help" || w == "-h") {
        help_ = true;
      } else if (w.size() > 1 && (w[0] == '/' || w[0] == '-') && Known(Lower(w.substr(1)))) {
        switches_.push_back({Lower(w.substr(1)), {}, false});
        if (TakesValue(switches_.back().name)) {
          if (i + 1 >= words.size()) throw Failure{"the switch " + w + " needs a value"};
          switches_.back().value = words[++i];
        }
      } else {
        positional_.push_back(w);
      }
    }
  }

  const std::vector<std::string>& positional() const { return positional_; }
  bool help() const { return help_; }

  bool Has(std::string_view name) {
    for (Switch& s : switches_) {
      if (s.name == name) s.used = true;
    }
    return Count(name) > 0;
  }
  std::optional<std::string> Value(std::string_view name) {
    if (Count(name) > 1) throw Failure{"the switch /" + std::string(name) + " is given twice"};
    for (Switch& s : switches_) {
      if (s.name == name) {
        s.used = true;
        return s.value;
      }
    }
    return std::nullopt;
  }
  // After a command has asked for what it knows: anything else is a mistake, not to be ignored.
  void CheckAllUsed(std::size_t positional) const {
    if (positional_.size() != positional) {
      throw Failure{positional_.size() < positional
                        ? "too few arguments (see --help)"
                        : "unexpected argument \"" + positional_[positional] + "\""};
    }
    for (const Switch& s : switches_) {
      if (!s.used) throw Failure{"unknown switch /" + s.name + " for this command"};
    }
  }

 private:
  struct Switch {
    std::string name;
    std::string value;
    bool used = false;
  };
  static bool TakesValue(std::string_view name) { return name == "v" || name == "t" || name == "d"; }
  // Only these read as switches: anything else starting with '/' is an absolute path.
  static bool Known(std::string_view name) {
    for (std::string_view known : {"s", "v", "ve", "va", "t", "d", "f", "y"}) {
      if (name == known) return true;
    }
    return false;
  }
  static std::string Lower(std::string s) {
    for (char& c : s) c = kalmora::base::AsciiLower(c);
    return s;
  }
  std::size_t Count(std::string_view name) const {
    std::size_t n = 0;
    for (const Switch& s : switches_) n += s.name == name;
    return n;
  }

  std::vector<std::string> positional_;
  std::vector<Switch> switches_;
  bool help_ = false;
};

// A yes/no question on standard output; end of input, or no terminal to ask, is no.
bool Confirm(const std::string& question) {
  while (true) {
    std::cout << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
      std::cout << '\n';
      return false;
    }
    if (SameText(answer, "y") || SameText(answer, "yes")) return true;
    if (SameText(answer, "n") || SameText(answer, "no")) return false;
  }
}

std::string StorePath() {
  std::string path = posix::DefaultRegistryPath();
  if (path.empty())
    throw Failure{"no home directory to find the registry store in (set HOME or XDG_DATA_HOME)"};
  return path;
}

enum class Use { kLook, kChange };

// The store, checked before it is opened: whether a command may go on with it. A command that only
// looks never creates it, and none touches a file that is not a Kalmora store or is newer than this
// program.
bool CheckStore(const std::string& path, Use use) {
  switch (posix::InspectStore(path)) {
    case posix::StoreState::kKalmora:
      return true;
    case posix::StoreState::kMissing:
      return use == Use::kChange;
    case posix::StoreState::kNotKalmora:
      throw Failure{path + " is not a Kalmora registry store"};
    case posix::StoreState::kNewer:
      throw Failure{path + " was written by a newer Kalmora; it is left unchanged"};
    case posix::StoreState::kUnreadable:
      break;
  }
  throw Failure{"cannot read the registry store " + path};
}

Failure NoSuchKey(const KeyName& key) { return Failure{"the key " + key.Full() + " does not exist"}; }

std::string HexBytes(std::string_view data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string TypeText(std::uint32_t type) {
  for (const TypeName& t : kTypes) {
    if (t.type == type) return std::string(t.name);
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%x", type);
  return buffer;
}

std::uint64_t LittleEndian(std::string_view data) {
  std::uint64_t n = 0;
  for (std::size_t i = data.size(); i-- > 0;) n = n << 8 | static_cast<unsigned char>(data[i]);
  return n;
}

// The data column as the platform's tool prints it.
std::string DataText(const platform::RegistryValue& v) {
  std::string text = v.data;
  switch (v.type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
    case platform::kRegLink:
      if (!text.empty() && text.back() == '\0') text.pop_back();
      return text;
    case platform::kRegMultiSz: {
      while (!text.empty() && text.back() == '\0') text.pop_back();
      std::string out;
      for (char c : text) out += c == '\0' ? std::string("\\0") : std::string(1, c);
      return out;
    }
    case platform::kRegDword:
    case platform::kRegQword:
      if (v.data.size() == (v.type == platform::kRegDword ? 4u : 8u)) {
        char buffer[24];
        std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(LittleEndian(v.data)));
        return buffer;
      }
      return HexBytes(v.data);
    default:
      return HexBytes(v.data);
  }
}

std::optional<std::vector<platform::RegistryValue>> ValuesOf(posix::RegistryPosix& store,
                                                             const KeyName& key) {
  return store.Values(key.root->handle, key.path);
}

std::optional<std::vector<std::string>> SubKeysOf(posix::RegistryPosix& store, const KeyName& key) {
  return store.SubKeyNames(key.root->handle, key.path);
}

// Whether the key is a root and there is no store yet: a root always exists on the platform, so it is
// then a key with nothing in it. Any other key of a missing store does not exist.
bool EmptyRoot(const std::string& path, const KeyName& key) {
  if (CheckStore(path, Use::kLook)) return false;
  if (!key.path.empty()) throw NoSuchKey(key);
  return true;
}

KeyName SubKey(const KeyName& key, const std::string& name) {
  return {key.root, key.path.empty() ? name : key.path + "\\" + name};
}

// The key line, its values and a blank line; read in full before anything is printed.
void PrintValues(posix::RegistryPosix& store, const KeyName& key) {
  const auto values = ValuesOf(store, key);
  if (!values) throw NoSuchKey(key);
  std::cout << key.Full() << '\n';
  for (const auto& v : *values) {
    std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << TypeText(v.type) << "    "
              << DataText(v) << '\n';
  }
  std::cout << '\n';
}

void PrintTree(posix::RegistryPosix& store, const KeyName& key) {
  PrintValues(store, key);
  const auto names = SubKeysOf(store, key);
  if (!names) throw NoSuchKey(key);
  for (const std::string& name : *names) PrintTree(store, SubKey(key, name));
}

int Query(Arguments args) {
  const bool tree = args.Has("s");
  args.CheckAllUsed(1);
  const KeyName key = KeyArgument(args.positional()[0]);
  const std::string path = StorePath();
  if (EmptyRoot(path, key)) {
    std::cout << '\n' << key.Full() << "\n\n";
    return 0;
  }
  posix::RegistryPosix store(path, posix::RegistryPosix::Use::kLookOnly);
  const auto names = SubKeysOf(store, key);
  if (!names) throw NoSuchKey(key);
  std::cout << '\n';
  if (tree) {
    PrintTree(store, key);
    return 0;
  }
  PrintValues(store, key);
  for (const std::string& name : *names) std::cout << SubKey(key, name).Full() << '\n';
  return 0;
}

std::uint32_t TypeArgument(const std::string& text) {
  for (const TypeName& t : kTypes) {
    if (SameText(text, t.name)) return t.type;
  }
  if (SameText(text, "REG_DWORD_LITTLE_ENDIAN")) return platform::kRegDword;
  throw Failure{"unknown value type \"" + text + "\""};
}

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0 || n > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return n;
}

// The bytes /d DATA gives a value of the type.
std::string DataBytes(std::uint32_t type, const std::string& data) {
  const auto bad = [&](const char* want) {
    return Failure{"bad data \"" + data + "\" for " + TypeText(type) + ": " + want};
  };
  switch (type) {
    case platform::kRegSz:
    case platform::kRegExpandSz:
      return data + '\0';
    case platform::kRegMultiSz: {
      std::string out;
      for (std::size_t i = 0; i < data.size(); ++i) {
        if (data.compare(i, 2, "\\0") == 0) {
          out += '\0';
          ++i;
        } else {
          out += data[i];
        }
      }
      if (out.find(std::string(2, '\0')) != std::string::npos || (!out.empty() && out.front() == '\0')) {
        throw bad("an empty item");
      }
      return out + (out.empty() ? std::string(1, '\0') : std::string(2, '\0'));
    }
    case platform::kRegDword:
    case platform::kRegDwordBigEndian:
    case platform::kRegQword: {
      const bool qword = type == platform::kRegQword;
      const auto n = ParseNumber(data, qword ? UINT64_MAX : UINT32_MAX);
      if (!n)
        throw bad(qword ? "a number below 2^64, decimal or 0x hex"
                        : "a number below 2^32, decimal or 0x hex");
      std::string out;
      for (int i = 0; i < (qword ? 8 : 4); ++i) out += static_cast<char>(*n >> (8 * i) & 0xFF);
      if (type == platform::kRegDwordBigEndian) out = std::string(out.rbegin(), out.rend());
      return out;
    }
    default: {
      if (data.size() % 2 != 0) throw bad("an even number of hex digits");
      std::string out;
      for (std::size_t i = 0; i < data.size(); i += 2) {
        const auto n = ParseNumber("0x" + data.substr(i, 2), 0xFF);
        if (!n) throw bad("hex digits");
        out += static_cast<char>(*n);
      }
      return out;
    }
  }
}

// /v NAME or /ve (the default value, ""); with all_too, /va excludes both.
std::optional<std::string> ValueNameArgument(Arguments& args, bool all_too) {
  const auto name = args.Value("v");
  const bool empty = args.Has("ve");
  const bool all = all_too && args.Has("va");
  if (int(name.has_value()) + int(empty) + int(all) > 1) {
    throw Failure{all_too ? "give only one of /v, /ve and /va" : "give only one of /v and /ve"};
  }
  if (name) return *name;
  if (empty) return std::string();
  return std::nullopt;
}

bool ValueExists(posix::RegistryPosix& store, const KeyName& key, const std::string& name) {
  const auto values = ValuesOf(store, key);
  if (!values) return false;
  for (const auto& v : *values) {
    if (SameText(v.name, name)) return true;
  }
  return false;
}

int Add(Arguments args) {
  const auto name = ValueNameArgument(args, false);
  const auto type_text = args.Value("t");
  const auto data = args.Value("d");
  const bool force = args.Has("f");
  args.CheckAllUsed(1);
  const KeyName key = KeyArgument(args.positional()[0]);
  const std::uint32_t type = type_text ? TypeArgument(*type_text) : platform::kRegSz;
  const std::string bytes = DataBytes(type, data.value_or(""));
  if (!name && (type_text || data)) throw Failure{"/t and /d need /v NAME or /ve"};
  const std::string path = StorePath();
  CheckStore(path, Use::kChange);
  posix::RegistryPosix store(path);
  if (!store.KeyExists(key.root->handle, key.path) && !store.CreateKey(key.root->handle, key.path)) {
    throw Failure{"cannot create the key " + key.Full()};
  }
  if (name) {
    const std::string shown = name->empty() ? "(Default)" : *name;
    if (!force && ValueExists(store, key, *name) && !Confirm("Value " + shown + " exists, overwrite")) {
      throw Failure{"cancelled: the value " + shown + " is unchanged"};
    }
    if (!store.SetValue(key.root->handle, key.path, *name, type, bytes)) {
      throw Failure{"cannot set the value " + shown + " of " + key.Full()};
    }
  }
  std::cout << kDone;
  return 0;
}

int Delete(Arguments args) {
  const auto name = ValueNameArgument(args, true);
  const bool all = args.Has("va");
  const bool force = args.Has("f");
  args.CheckAllUsed(1);
  const KeyName key = KeyArgument(args.positional()[0]);
  if (!name && !all && key.path.empty()) throw Failure{"a root itself cannot be deleted"};
  const std::string path = StorePath();
  if (EmptyRoot(path, key)) {
    if (name) throw Failure{"the value " + (name->empty() ? "(Default)" : *name) + " of " + key.Full() +
                            " does not exist"};
    // No values to delete.
    std::cout << kDone;
    return 0;
  }
  posix::RegistryPosix store(path);
  const auto values = ValuesOf(store, key);
  if (!values || !SubKeysOf(store, key)) throw NoSuchKey(key);
  if (name) {
    const std::string shown = name->empty() ? "(Default)" : *name;
    if (!ValueExists(store, key, *name))
      throw Failure{"the value " + shown + " of " + key.Full() + " does not exist"};
    if (!force && !Confirm("Delete the registry value " + shown)) throw Failure{"cancelled: nothing deleted"};
    if (!store.DeleteValue(key.root->handle, key.path, *name))
      throw Failure{"cannot delete the value " + shown};
  } else if (all) {
    if (!force && !Confirm("Delete all values under the registry key " + key.Full())) {
      throw Failure{"cancelled: nothing deleted"};
    }
    for (const auto& v : *values) {
      if (!store.DeleteValue(key.root->handle, key.path, v.name))
        throw Failure{"cannot delete the value " + v.name};
    }
  } else {
    if (!force && !Confirm("Permanently delete the registry key " + key.Full())) {
      throw Failure{"cancelled: nothing deleted"};
    }
    // The engine's own removal, so the tool removes a tree exactly as a "DeleteReg" pass does.
    kalmora::reset::RemoveKeyTree(store, key.root->handle, key.path);
    if (store.KeyExists(key.root->handle, key.path))
      throw Failure{"cannot delete the key " + key.Full() + " whole"};
  }
  std::cout << kDone;
  return 0;
}

std::string ReadFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"cannot open " + file + ": " + std::strerror(errno)};
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      throw Failure{"cannot read " + file + ": " + std::strerror(error)};
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

int Import(Arguments args) {
  args.CheckAllUsed(1);
  const std::string file = args.positional()[0];
  const auto parsed = kalmora::regfile::Parse(ReadFile(file));
  if (!parsed.ok()) throw Failure{file + ":" + std::to_string(parsed.error_line) + ": " + parsed.error};
  // Every key name checked before anything changes: a bad line leaves the store as it was.
  std::vector<KeyName> keys;
  for (const auto& change : parsed.keys) {
    std::string why;
    auto key = ParseKeyName(change.path, why);
    if (!key) throw Failure{file + ":" + std::to_string(change.line) + ": " + why};
    if (change.remove && key->path.empty()) {
      throw Failure{file + ":" + std::to_string(change.line) + ": a root itself cannot be removed"};
    }
    keys.push_back(*key);
  }
  const std::string path = StorePath();
  CheckStore(path, Use::kChange);
  posix::RegistryPosix store(path);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& change = parsed.keys[i];
    const KeyName& key = keys[i];
    const auto at = [&](int line) { return file + ":" + std::to_string(line) + ": "; };
    if (change.remove) {
      kalmora::reset::RemoveKeyTree(store, key.root->handle, key.path);
      if (store.KeyExists(key.root->handle, key.path))
        throw Failure{at(change.line) + "cannot remove " + key.Full()};
      continue;
    }
    if (!store.KeyExists(key.root->handle, key.path) && !store.CreateKey(key.root->handle, key.path)) {
      throw Failure{at(change.line) + "cannot create the key " + key.Full()};
    }
    for (const auto& v : change.values) {
      if (v.remove) {
        // A value that is not there is already removed.
        if (ValueExists(store, key, v.value.name) &&
            !store.DeleteValue(key.root->handle, key.path, v.value.name)) {
          throw Failure{at(v.line) + "cannot delete the value " + v.value.name};
        }
      } else if (!store.SetValue(key.root->handle, key.path, v.value.name, v.value.type, v.value.data)) {
        throw Failure{at(v.line) + "cannot set the value " +
                      (v.value.name.empty() ? "(Default)" : v.value.name) + " (" + TypeText(v.value.type) +
                      ")"};
      }
    }
  }
  std::cout << kDone;
  return 0;
}

// The key and everything below it, parents first, as the platform's export orders them.
void Collect(posix::RegistryPosix& store, const KeyName& key, std::vector<kalmora::regfile::ExportKey>& out) {
  auto values = ValuesOf(store, key);
  const auto names = SubKeysOf(store, key);
  if (!values || !names) throw NoSuchKey(key);
  out.push_back({key.Full(), std::move(*values)});
  for (const std::string& name : *names) Collect(store, SubKey(key, name), out);
}

int Export(Arguments args) {
  const bool force = args.Has("y");
  args.CheckAllUsed(2);
  const KeyName key = KeyArgument(args.positional()[0]);
  const std::string file = args.positional()[1];
  const std::string path = StorePath();
  std::vector<kalmora::regfile::ExportKey> keys;
  if (EmptyRoot(path, key)) {
    keys.push_back({key.Full(), {}});
  } else {
    posix::RegistryPosix store(path, posix::RegistryPosix::Use::kLookOnly);
    Collect(store, key, keys);
  }
  const auto exported = kalmora::regfile::Export(keys);
  if (!exported.ok()) throw Failure{exported.error};
  if (!force && ::access(file.c_str(), F_OK) == 0 &&
      !Confirm("File " + file + " already exists. Overwrite")) {
    throw Failure{"cancelled: " + file + " is unchanged"};
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw Failure{"cannot create " + file + ": " + std::strerror(errno)};
  out.write(exported.bytes.data(), static_cast<std::streamsize>(exported.bytes.size()));
  out.close();
  if (!out) throw Failure{"cannot write " + file + ": " + std::strerror(errno)};
  std::cout << kDone;
  return 0;
}

int Run(const std::vector<std::string>& words) {
  if (words.empty()) throw Failure{"no command (see --help)"};
  const std::string& command = words[0];
  if (command == "--help" || command == "-h" || command == "/?" || command == "-?") {
    std::cout << kUsage;
    return 0;
  }
  Arguments args(std::vector<std::string>(words.begin() + 1, words.end()));
  if (args.help()) {
    std::cout << kUsage;
    return 0;
  }
  if (SameText(command, "query")) return Query(std::move(args));
  if (SameText(command, "add")) return Add(std::move(args));
  if (SameText(command, "delete")) return Delete(std::move(args));
  if (SameText(command, "import")) return Import(std::move(args));
  if (SameText(command, "export")) return Export(std::move(args));
  throw Failure{"unknown command \"" + command + "\" (see --help)"};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& failure) {
    std::cout.flush();
    std::cerr << "kalmora-reg: " << failure.message << '\n';
    return 1;
  }
}
