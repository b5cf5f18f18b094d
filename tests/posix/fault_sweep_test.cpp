// Fault sweeps, one per seam: the n-th call fails (once, or from then on) for n = 1, 2, ... until no
// fault fires, for a script with all four sections over a scratch tree and a scratch registry store.
// Every run must end normally or with EIniFileException and leave the tree and the store sound.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/FilesPosix.h"
#include "platform/posix/ProfilePosix.h"
#include "platform/posix/RegistryPosix.h"
#include "reset/IniFiles.h"
#include "reset/ResetRun.h"
#include "tests/fakes/FaultyFiles.h"
#include "tests/fakes/FaultyFolderCalls.h"
#include "tests/fakes/FaultyProfile.h"
#include "tests/fakes/FaultyRegistry.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using platform::kCurrentUser;
using platform::kLocalMachine;
using testing::Exists;
using testing::ReadBytes;
using testing::WriteBytes;

constexpr std::uint64_t kMaxCalls = 10000;

// An INI file as blocks, so that every state an erase may leave it in can be written down.
struct Block {
  std::string section;  // "" for the text before the first header
  std::string text;
};

struct IniFile {
  std::string path;
  std::vector<Block> blocks;
  std::vector<std::string> erasable;  // sections the script names for this file

  std::string Without(const std::set<std::string>& erased) const {
    std::string text;
    for (const Block& block : blocks) {
      if (erased.count(block.section) == 0) text += block.text;
    }
    return text;
  }
  // The file as written, or with any of the named sections erased.
  std::set<std::string> States() const {
    std::set<std::string> states;
    for (unsigned mask = 0; mask < (1u << erasable.size()); ++mask) {
      std::set<std::string> erased;
      for (std::size_t i = 0; i < erasable.size(); ++i) {
        if (mask & (1u << i)) erased.insert(erasable[i]);
      }
      states.insert(Without(erased));
    }
    return states;
  }
};

const std::vector<IniFile> kIniFiles = {
    {"a.ini",
     {{"", "; settings\r\n"},
      {"Keep", "[Keep]\r\nx=1\r\n\r\n"},
      {"S", "[S]\r\ny=2\r\n; inside\r\n"},
      {"Other", "[Other]\r\nz=3\r\n"}},
     {"S", "Other"}},
    {"b.ini", {{"S", "[s]\ny=1\n"}, {"T", "[T]\nq=1\n"}, {"S", "[ S ]\ny=2"}}, {"S"}},
    {"real/c.ini", {{"U", "\xef\xbb\xbf[U]\nu=1\n"}, {"S", "[S]\ns=1\n"}}, {"S"}},
    // A second hard link: rewritten in place.
    {"hard.ini", {{"", "top=1\n"}, {"S", "[S]\ns=1\n"}, {"V", "[V]\nv=1\n"}, {"S", "[S]\ns=2\n"}}, {"S"}},
};
constexpr char kInPlace[] = "hard.ini";
constexpr char kSecondLink[] = "hard-link.ini";

const char kScript[] =
    "[DeleteDat]\n1=del.txt\n2=ro.txt\n3=missing.txt\n"
    "[DeleteReg]\n1=HKEY_CURRENT_USER\n2=Sw\\App\n3=HKEY_LOCAL_MACHINE\n4=\\Sw\\Tool\n5=nonsense\n6=Gone\n"
    "[CopyDat]\n1=src.txt\n2=dst.txt\n3=small.txt\n4=new.txt\n5=src.txt\n6=./src.txt\n"
    "[DeleteIni]\n1=a.ini\n2=S\n3=b.ini\n4=s\n5=link.ini\n6=S\n7=a.ini\n8=Other\n9=hard.ini\n10=S\n"
    "11=locked.ini\n12=S\n";

struct FixtureKey {
  platform::KeyHandle root;
  const char* path;
  bool named;  // inside a tree the script removes
};
const FixtureKey kKeys[] = {
    {kCurrentUser, "Sw\\App\\Sub\\Deep", true},
    {kCurrentUser, "Sw\\App\\Other", true},
    {kCurrentUser, "Sw\\App", true},
    {kLocalMachine, "Sw\\Tool\\A", true},
    {kLocalMachine, "Gone\\B", true},
    {kCurrentUser, "Sw\\Kept", false},
    {kCurrentUser, "Sw", false},
    {kLocalMachine, "Sw\\Kept", false},
    // The pair (nonsense, Gone) works under HKEY_LOCAL_MACHINE, but under HKEY_CURRENT_USER when a
    // faulted read leaves the root unselected.
    {kCurrentUser, "Gone", true},
};

std::string Source() {
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

class Tree {
 public:
  Tree() : registry_(dir_ / "registry.sqlite3") {
    WriteBytes("del.txt", "delete me");
    WriteBytes("ro.txt", "read-only");
    chmod("ro.txt", 0444);
    WriteBytes("src.txt", Source());
    WriteBytes("dst.txt", "an older and shorter destination");
    WriteBytes("small.txt", "small");
    WriteBytes("keep.txt", "never named");
    WriteBytes("keep.ini", "[S]\nk=1\n");
    WriteBytes("locked.ini", "[S]\nk=1\n");
    chmod("locked.ini", 0444);
    fs::create_directory("real");
    for (const IniFile& ini : kIniFiles) WriteBytes(ini.path, ini.Without({}));
    fs::create_symlink("real/c.ini", "link.ini");
    fs::create_hard_link(kInPlace, kSecondLink);
    WriteBytes("Kalmora.ini", kScript);
    for (const FixtureKey& key : kKeys) {
      registry_.CreateKey(key.root, key.path);
      registry_.SetString(key.root, key.path, "v", key.path);
    }
    listing_ = Listing();
  }

  platform::posix::RegistryPosix& registry() { return registry_; }
  std::string store() const { return dir_ / "registry.sqlite3"; }

  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      const std::string name = fs::relative(entry.path(), dir_.path()).string();
      if (name.rfind("registry.sqlite3", 0) != 0) names.insert(name);
    }
    return names;
  }

  // What no fault may break; a description of each breach. Under persistent faults the write-back of a
  // failed in-place erase fails too; its journal then puts the file right at the next read.
  std::vector<std::string> Breaches(bool persistent) {
    std::vector<std::string> found;
    if (persistent) platform::posix::RecoverInterruptedErase(platform::DefaultFiles(), kInPlace);
    const auto expect = [&found](bool ok, const std::string& what) {
      if (!ok) found.push_back(what);
    };
    expect(ReadBytes("keep.txt") == "never named", "keep.txt changed");
    expect(ReadBytes("keep.ini") == "[S]\nk=1\n", "keep.ini changed");
    expect(ReadBytes("src.txt") == Source(), "a copy source changed");
    expect(ReadBytes("Kalmora.ini") == kScript, "the script changed");
    expect(ReadBytes("locked.ini") == "[S]\nk=1\n", "a read-only INI file changed");
    expect(!Exists("del.txt") || ReadBytes("del.txt") == "delete me", "del.txt half deleted");
    expect(!Exists("ro.txt") || ReadBytes("ro.txt") == "read-only", "ro.txt half deleted");
    const std::string dst = ReadBytes("dst.txt");
    expect(dst == "an older and shorter destination" || Source().compare(0, dst.size(), dst) == 0,
           "dst.txt is neither the old file nor a start of the source");
    expect(!Exists("new.txt") || std::string("small").rfind(ReadBytes("new.txt"), 0) == 0,
           "new.txt is wrong");
    for (const IniFile& ini : kIniFiles) {
      const std::set<std::string> states = ini.States();
      expect(states.count(ReadBytes(ini.path)) == 1, ini.path + " is neither untouched nor correctly erased");
    }
    struct stat st {};
    expect(lstat("link.ini", &st) == 0 && S_ISLNK(st.st_mode), "link.ini is no longer a link");
    struct stat second {};
    expect(stat(kInPlace, &st) == 0 && stat(kSecondLink, &second) == 0 && st.st_ino == second.st_ino &&
               st.st_nlink == 2,
           "the in-place file lost its second link");
    for (const std::string& name : Listing()) {
      expect(listing_.count(name) == 1 || name == "new.txt", "left behind: " + name);
    }
    for (const FixtureKey& key : kKeys) {
      expect(key.named || registry_.KeyExists(key.root, key.path), std::string("key lost: ") + key.path);
    }
    for (const std::string& problem : StoreProblems()) found.push_back(problem);
    return found;
  }

 private:
  std::vector<std::string> StoreProblems() const {
    std::vector<std::string> found;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(store().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return {"the store cannot be opened"};
    }
    const auto ask = [db, &found](const char* sql, const char* good) {
      sqlite3_stmt* statement = nullptr;
      std::string answer;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        found.push_back(std::string("cannot ask: ") + sql);
        return;
      }
      if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
      if (answer != good) found.push_back(std::string(sql) + " -> " + answer);
    };
    ask("PRAGMA integrity_check", "ok");
    ask("SELECT count(*) FROM keys WHERE parent IS NOT NULL AND parent NOT IN (SELECT id FROM keys)", "0");
    ask("SELECT count(*) FROM key_values WHERE key NOT IN (SELECT id FROM keys)", "0");
    sqlite3_close(db);
    return found;
  }

  testing::ScratchDir dir_{true};
  platform::posix::RegistryPosix registry_;
  std::set<std::string> listing_;
};

// One sweep: for n = 1, 2, ... a fresh tree, the run with the n-th call armed, the checks; until a
// run passes without a fault.
void Sweep(const std::function<std::uint64_t(Tree&, std::uint64_t nth)>& run_faulted,
           bool persistent_file_faults) {
  std::uint64_t nth = 1;
  for (; nth < kMaxCalls; ++nth) {
    Tree tree;
    std::uint64_t fired = 0;
    try {
      fired = run_faulted(tree, nth);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "n = " << nth << ": the run ended with " << error.what();
      break;
    }
    for (const std::string& breach : tree.Breaches(persistent_file_faults))
      ADD_FAILURE() << "n = " << nth << ": " << breach;
    if (fired == 0) break;
  }
  EXPECT_LT(nth, kMaxCalls) << "the sweep never ran out of calls";
  EXPECT_GT(nth, 1u) << "no call was ever faulted";
}

// The run through the given seams; a refused erase is the one error it may end with.
void RunFaulted(platform::Profile& profile, platform::Files& files, platform::Registry& registry) {
  std::vector<std::string> key_list;
  try {
    reset::RunReset({profile, files, registry, testing::kScriptFile}, key_list);
  } catch (const reset::EIniFileException& error) {
    EXPECT_NE(std::string(error.what()).find(" kann nicht geschrieben werden"), std::string::npos);
  }
}

class FaultSweep : public ::testing::TestWithParam<bool> {};

TEST_P(FaultSweep, FilesSeamUnderTheEngineAndTheProfileEngine) {
  Sweep(
      [this](Tree& tree, std::uint64_t nth) {
        platform::posix::FilesPosix real;
        testing::FaultyFiles files(real);
        platform::posix::ProfilePosix profile(files);
        using testing::FileMethod;
        files.Arm(nth,
                  {FileMethod::kClearAttributes, FileMethod::kRemoveFile, FileMethod::kOpenFile,
                   FileMethod::kSeek, FileMethod::kRead, FileMethod::kWrite, FileMethod::kTruncate,
                   FileMethod::kFlushToDisk, FileMethod::kClose, FileMethod::kRename},
                  GetParam());
        RunFaulted(profile, files, tree.registry());
        return files.Fired();
      },
      GetParam());
}

TEST_P(FaultSweep, ShortWritesOfTheFilesSeam) {
  Sweep(
      [this](Tree& tree, std::uint64_t nth) {
        platform::posix::FilesPosix real;
        testing::FaultyFiles files(real);
        platform::posix::ProfilePosix profile(files);
        files.Arm(nth, {testing::FileMethod::kWrite}, GetParam(), testing::FaultyFiles::Fault::kShortWrite);
        RunFaulted(profile, files, tree.registry());
        return files.Fired();
      },
      GetParam());
}

TEST_P(FaultSweep, ProfileSeam) {
  Sweep(
      [this](Tree& tree, std::uint64_t nth) {
        platform::posix::FilesPosix files;
        platform::posix::ProfilePosix real(files);
        testing::FaultyProfile profile(real);
        profile.Arm(nth, GetParam());
        RunFaulted(profile, files, tree.registry());
        return profile.Fired();
      },
      false);
}

TEST_P(FaultSweep, RegistrySeam) {
  Sweep(
      [this](Tree& tree, std::uint64_t nth) {
        platform::posix::FilesPosix files;
        platform::posix::ProfilePosix profile(files);
        testing::FaultyRegistry registry(tree.registry());
        registry.Arm(nth, GetParam());
        RunFaulted(profile, files, registry);
        return registry.Fired();
      },
      false);
}

// The erase's flushes, renames and syncs, each failed in turn: the one right end state per fault. A
// failed flush or rename of the temporary refuses the erase and leaves the file as it was; a failed
// flush of the in-place journal leaves the erase to go on without one; a sync of the folder after the
// rename comes when the erase has happened.
TEST(EraseFaultSweep, EachFaultHasItsOneEndState) {
  enum class Kind { kFlush, kRename, kSync };
  enum class End { kRefusedUnchanged, kErased };
  struct Case {
    const char* path;
    const char* section;
    Kind kind;
    std::vector<End> ends;  // for n = 1, 2, ...; no later call of the kind
  };
  const Case cases[] = {
      {"a.ini", "S", Kind::kFlush, {End::kRefusedUnchanged}},
      {"a.ini", "S", Kind::kRename, {End::kRefusedUnchanged}},
      {"a.ini", "S", Kind::kSync, {End::kErased}},
      {"link.ini", "S", Kind::kFlush, {End::kRefusedUnchanged}},
      {"link.ini", "S", Kind::kRename, {End::kRefusedUnchanged}},
      // In place: the journal's flush, then the file's, then the write-back's.
      {kInPlace, "S", Kind::kFlush, {End::kErased, End::kRefusedUnchanged}},
      {kInPlace, "S", Kind::kRename, {}},
      {kInPlace, "S", Kind::kSync, {End::kErased, End::kErased}},
  };
  const char* kinds[] = {"flush", "rename", "sync"};
  for (const Case& c : cases) {
    const IniFile& ini = *std::find_if(kIniFiles.begin(), kIniFiles.end(), [&](const IniFile& file) {
      return file.path == (std::string(c.path) == "link.ini" ? "real/c.ini" : c.path);
    });
    for (std::uint64_t nth = 1; nth <= c.ends.size() + 1; ++nth) {
      const std::string label =
          std::string(c.path) + ", " + kinds[static_cast<int>(c.kind)] + " " + std::to_string(nth);
      Tree tree;
      platform::posix::FilesPosix real;
      testing::FaultyFiles files(real);
      testing::FaultyFolderCalls calls;
      if (c.kind == Kind::kFlush) files.Arm(nth, {testing::FileMethod::kFlushToDisk});
      if (c.kind == Kind::kRename) calls.Arm(testing::FaultyFolderCalls::Call::kRename, nth);
      if (c.kind == Kind::kSync) calls.Arm(testing::FaultyFolderCalls::Call::kSync, nth);
      platform::posix::EraseWriter writer(files, calls);
      const bool ok = writer.Erase(c.path, c.section);
      const std::uint64_t fired = files.Fired() + calls.Fired();
      if (nth > c.ends.size()) {
        EXPECT_EQ(fired, 0u) << label << ": a call the table does not know";
        EXPECT_TRUE(ok && ReadBytes(ini.path) == ini.Without({"S"})) << label;
        continue;
      }
      EXPECT_EQ(fired, 1u) << label;
      const bool erase = c.ends[nth - 1] == End::kErased;
      EXPECT_EQ(ok, erase) << label;
      EXPECT_TRUE(ReadBytes(ini.path) == (erase ? ini.Without({"S"}) : ini.Without({}))) << label;
      for (const std::string& breach : tree.Breaches(false)) ADD_FAILURE() << label << ": " << breach;
    }
  }
}

std::string FaultKind(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "Persistent" : "Transient";
}

INSTANTIATE_TEST_SUITE_P(TransientAndPersistent, FaultSweep, ::testing::Bool(), FaultKind);

}  // namespace
}  // namespace kalmora
