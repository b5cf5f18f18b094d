// A whole reset run of an arbitrary script over a scratch tree. The input is decoded into a script whose
// every value comes from a fixed table of names inside the tree (files, INI sections, registry roots and
// keys), so the run is confined by construction and the engine runs unchanged. Afterwards: nothing
// outside the tree changed, no file the script did not name changed, no stray file is left, the
// registry keys the script cannot name are all there and the store passes its integrity check.

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/registry_admin.h"
#include "reset/IniFiles.h"
#include "reset/ResetRun.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using kalmora::testing::ReadBytes;
using kalmora::testing::WriteBytes;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "reset run invariant broken: %s\n", what.c_str());
  std::abort();
}

const char* const kHeaders[] = {"[DeleteDat]", "[DeleteReg]",   "[CopyDat]",   "[DeleteIni]",
                                "[deletedat]", "[ DELETEREG ]", "\t[copydat]", "[DeleteIni]junk",
                                "[Other]",     "[DeleteDat"};
const char* const kNoise[] = {
    "; a comment", "",   "   ",         "no equals sign here", "# no equals sign, not a comment either",
    "\x1a",        "[]", ";[DeleteDat]"};
const char* const kKeys[] = {"1",    "2",   "3",  "4",    "a",      "b",    "File", "FILE",
                             "file", "x y", "#k", "k[1]", "Quelle", "Ziel", ""};
// Every value the script can hold. Relative names are inside the tree (the run's current directory);
// "@" stands for the tree's absolute path.
const char* const kValues[] = {"a.txt",
                               "./a.txt",
                               "b.txt",
                               "empty.txt",
                               "ro.txt",
                               "hard.txt",
                               "sub/c.ini",
                               "sub//c.ini",
                               "sub/../sub/c.ini",
                               "@/sub/d.ini",
                               "ini-link",
                               "sub/d.ini",
                               "ro.ini",
                               "dangling",
                               "gone.txt",
                               "fifo",
                               "dir",
                               "sub",
                               "Kalmora.ini",
                               "./Kalmora.ini",
                               "missing.txt",
                               "nodir/x.ini",
                               "new.txt",
                               "",
                               "Sec1",
                               "SEC1",
                               "sec2",
                               "Other",
                               "DeleteDat",
                               "CopyDat",
                               "HKEY_CURRENT_USER",
                               "HKEY_LOCAL_MACHINE",
                               "HKEY_USERS",
                               "HKEY_CLASSES_ROOT",
                               "HKEY_CURRENT_CONFIG",
                               "HKEY_DYN_DATA",
                               "hkey_users",
                               "Fz",
                               "Fz\\A",
                               "\\Fz\\A",
                               "fz\\a\\b",
                               "Fz\\C",
                               "Wide",
                               "\\",
                               "\\\\",
                               "Fz\\\\A"};
const char* const kDecorations[] = {"%k=%v",     "%k = %v", "  %k\t=\t%v  ",
                                    "%k=\"%v\"", "%k='%v'", "%k = \"%v\" "};
const char* const kLineEnds[] = {"\n", "\r\n", "\r", "\r\r\n"};

template <typename T, std::size_t N>
constexpr std::size_t Count(const T (&)[N]) {
  return N;
}

// Files of the tree: name, bytes, mode. "ini-link", "dangling", "hard.txt", "fifo" and "dir" are made
// separately. Aliases share a group: naming any spelling of a file lets the run change it.
struct TreeFile {
  const char* name;
  const char* bytes;
  mode_t mode;
};
const TreeFile kTreeFiles[] = {
    {"a.txt", "source bytes of a\n", 0644},
    {"b.txt", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 0644},
    {"empty.txt", "", 0644},
    {"ro.txt", "read-only", 0444},
    {"sub/c.ini", "; c\r\n[Sec1]\r\nk=1\r\n\r\n[Other]\r\nx=y\r\n[sec1]\r\nk=2\r\n", 0644},
    {"sub/d.ini", "[sec2]\nv=\"quoted\"\n[Sec1]\nz=1", 0640},
    {"ro.ini", "[Sec1]\na=1\n[Other]\nb=2\n", 0444},
};
const std::map<std::string, std::string> kAliasGroup = {
    {"a.txt", "a"},
    {"./a.txt", "a"},
    {"hard.txt", "a"},
    {"sub/c.ini", "c"},
    {"sub//c.ini", "c"},
    {"sub/../sub/c.ini", "c"},
    {"sub/d.ini", "d"},
    {"@/sub/d.ini", "d"},
    {"ini-link", "d"},
    {"dangling", "gone"},
    {"gone.txt", "gone"},
    {"Kalmora.ini", "script"},
    {"./Kalmora.ini", "script"},
};

struct Key {
  kalmora::platform::KeyHandle root;
  const char* path;
};
// Keys the run may remove, restored before each input, and keys no value can name.
const Key kFixtureKeys[] = {
    {kalmora::platform::kCurrentUser, "Fz\\A\\B"},  {kalmora::platform::kCurrentUser, "Fz\\C"},
    {kalmora::platform::kLocalMachine, "Fz\\A\\B"}, {kalmora::platform::kUsers, "fz\\a"},
    {kalmora::platform::kCurrentUser, "Wide\\k1"},  {kalmora::platform::kCurrentUser, "Wide\\k2"},
    {kalmora::platform::kCurrentUser, "Wide\\K3"},
};
const Key kKeptKeys[] = {
    {kalmora::platform::kCurrentUser, "Keep\\Inner"},
    {kalmora::platform::kLocalMachine, "Keep"},
    {kalmora::platform::kUsers, "Keep\\Fz"},
    {kalmora::platform::kClassesRoot, "Keep"},
};

struct Decoded {
  std::string script;
  std::set<std::string> named;  // every value string the script holds
};

std::string Substituted(const std::string& pattern, const std::string& key, const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      out += pattern[i + 1] == 'k' ? key : value;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Bytes to script: the first byte picks line ends and a BOM; then each byte below 0x10 is a header,
// below 0x20 a noise line, otherwise an entry whose key, value and spelling take it and two more bytes.
Decoded Decode(const std::uint8_t* data, std::size_t size, const std::string& tree) {
  Decoded out;
  if (size == 0) return out;
  const std::string end = kLineEnds[data[0] % Count(kLineEnds)];
  if (data[0] & 0x4) out.script += "\xEF\xBB\xBF";
  for (std::size_t i = 1; i < size; ++i) {
    const std::uint8_t op = data[i];
    if (op < 0x10) {
      out.script += kHeaders[op % Count(kHeaders)];
    } else if (op < 0x20) {
      out.script += kNoise[op % Count(kNoise)];
    } else {
      const std::uint8_t v = i + 1 < size ? data[++i] : 0;
      const std::uint8_t d = i + 1 < size ? data[++i] : 0;
      std::string value = kValues[v % Count(kValues)];
      out.named.insert(value);
      if (!value.empty() && value[0] == '@') value = tree + value.substr(1);
      out.script +=
          Substituted(kDecorations[d % Count(kDecorations)], kKeys[(op - 0x20) % Count(kKeys)], value);
    }
    if (i + 1 < size || !(data[0] & 0x8)) out.script += end;
  }
  return out;
}

struct Snapshot {
  bool exists = false;
  std::string bytes;
  mode_t mode = 0;
};

Snapshot Take(const std::string& path) {
  Snapshot shot;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return shot;
  shot.exists = true;
  shot.mode = st.st_mode;
  if (S_ISREG(st.st_mode)) shot.bytes = ReadBytes(path);
  if (S_ISLNK(st.st_mode)) shot.bytes = fs::read_symlink(path).string();
  return shot;
}

bool operator==(const Snapshot& a, const Snapshot& b) {
  return a.exists == b.exists && a.bytes == b.bytes && a.mode == b.mode;
}

std::unique_ptr<kalmora::testing::ScratchDir> scratch;
std::string tree;
std::string outside;
std::string store;

void BuildTree() {
  std::error_code ec;
  fs::permissions(tree, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const char* dir : {"sub", "dir"}) {
    fs::permissions(tree + "/" + dir, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(tree, ec);
  fs::create_directories(tree + "/sub");
  fs::create_directories(tree + "/dir");
  for (const TreeFile& file : kTreeFiles) {
    const std::string path = tree + "/" + file.name;
    WriteBytes(path, file.bytes);
    chmod(path.c_str(), file.mode);
  }
  link((tree + "/a.txt").c_str(), (tree + "/hard.txt").c_str());
  symlink("sub/d.ini", (tree + "/ini-link").c_str());
  symlink("gone.txt", (tree + "/dangling").c_str());
  mkfifo((tree + "/fifo").c_str(), 0644);
}

void RestoreKeys(kalmora::platform::RegistryAdmin& registry) {
  for (const Key& key : kFixtureKeys) {
    if (!registry.KeyExists(key.root, key.path)) registry.CreateKey(key.root, key.path);
  }
  for (const Key& key : kKeptKeys) {
    if (!registry.KeyExists(key.root, key.path)) {
      registry.CreateKey(key.root, key.path);
      registry.SetString(key.root, key.path, "v", "kept");
    }
  }
}

void CheckStore() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    Fail("the registry store cannot be opened");
  }
  sqlite3_stmt* statement = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  if (result != "ok") Fail("registry store integrity: " + result);
}

// Every path below the tree, relative, without following links.
std::set<std::string> Listing(const std::string& root) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    names.insert(fs::relative(it->path(), root).string());
  }
  return names;
}

std::set<std::string> allowed;
// libFuzzer's own paths may be relative to where it started.
fs::path start_directory;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_directory = fs::current_path();
  scratch = std::make_unique<kalmora::testing::ScratchDir>();
  std::atexit([] { scratch.reset(); });
  tree = *scratch / "tree";
  outside = *scratch / "outside";
  fs::create_directories(outside);
  WriteBytes(outside + "/sentinel.ini", "[Sec1]\nk=1\n");
  WriteBytes(outside + "/a.txt", "outside a");
  // The registry store lives in the scratch directory, never the user's.
  setenv("XDG_DATA_HOME", (*scratch / "data").c_str(), 1);
  store = *scratch / "data/kalmora/registry.sqlite3";
  RestoreKeys(kalmora::platform::DefaultRegistryAdmin());
  // What may exist in the tree after a run: the tree's own files and whatever a value names.
  BuildTree();
  allowed = Listing(tree);
  allowed.insert("Kalmora.ini");
  for (const char* value : kValues) {
    const std::string name = fs::path(value).lexically_normal().string();
    if (!name.empty() && name[0] != '@' && name != ".") allowed.insert(name);
  }
  allowed.insert("gone.txt");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kalmora::platform::Registry& registry = kalmora::platform::DefaultRegistry();
  BuildTree();
  RestoreKeys(kalmora::platform::DefaultRegistryAdmin());
  const Decoded decoded = Decode(data, size, tree);
  if (std::getenv("KALMORA_FUZZ_PRINT") != nullptr)
    std::fwrite(decoded.script.data(), 1, decoded.script.size(), stderr);

  const std::set<std::string> outside_before = Listing(outside);
  std::map<std::string, Snapshot> before;
  for (const std::string& name : allowed) before[name] = Take(tree + "/" + name);
  for (const std::string& name : outside_before) before["../outside/" + name] = Take(outside + "/" + name);

  fs::current_path(tree);
  WriteBytes("Kalmora.ini", decoded.script);
  before["Kalmora.ini"] = Take(tree + "/Kalmora.ini");
  std::vector<std::string> key_list{"Memo1"};
  try {
    kalmora::reset::RunReset(
        {kalmora::platform::DefaultProfile(), kalmora::platform::DefaultFiles(), registry, "./Kalmora.ini"},
        key_list);
  } catch (const kalmora::reset::EIniFileException&) {
    // The one error a run may end with.
  }
  fs::current_path(start_directory);

  if (Listing(outside) != outside_before) Fail("a file appeared or vanished outside the tree");
  for (const std::string& name : Listing(scratch->path().string())) {
    if (name != "tree" && name != "outside" && name.rfind("tree/", 0) != 0 &&
        name.rfind("outside/", 0) != 0 && name.rfind("data", 0) != 0) {
      Fail("stray file beside the tree: " + name);
    }
  }
  for (const std::string& name : Listing(tree)) {
    if (allowed.count(name) == 0) Fail("stray file left in the tree: " + name);
  }
  for (const auto& [name, shot] : before) {
    bool named = decoded.named.count(name) != 0;
    const auto group = kAliasGroup.find(name);
    if (group != kAliasGroup.end()) {
      for (const auto& [alias, other] : kAliasGroup) {
        if (other == group->second && decoded.named.count(alias) != 0) named = true;
      }
    }
    // A directory's listing is checked above; its own entry only has to stay a directory.
    if (S_ISDIR(shot.mode)) {
      if (!(Take(tree + "/" + name).mode == shot.mode)) Fail("a directory changed: " + name);
      continue;
    }
    if (!named &&
        !(Take(name.rfind("../", 0) == 0 ? *scratch / name.substr(3) : tree + "/" + name) == shot)) {
      Fail("a file the script did not name changed: " + name);
    }
  }
  for (const Key& key : kKeptKeys) {
    if (!kalmora::platform::DefaultRegistryAdmin().KeyExists(key.root, key.path)) {
      Fail(std::string("a key no script names is gone: ") + key.path);
    }
  }
  CheckStore();
  return 0;
}
