/*
 * Drives the SQLite-backed registry store through its own calls and compares the answers with what
 * a separate SQLite connection, the bytes of the file and the listing of its folder show. The
 * fixture's store object points at a path that does not exist yet, so the file appears with the
 * first successful CreateKey or with a script run by WriteStore. Removals go through
 * reset::TRegistry or RemoveKeyTree, the latter between BeginRemoval and EndRemoval where a test
 * needs the transaction in its own hands. EndPass comes before steps that need the store's
 * connection closed, such as comparing bytes or changing the journal mode. Key counts include the
 * six root rows, so 6 means that nothing is left below a root.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/RegistryPosix.h"
#include "reset/Registry.h"
#include "reset/ResetRun.h"
#include "tests/fakes/PlainSeams.h"
#include "tests/support/nobody.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
using platform::kCurrentUser;
using platform::KeyHandle;
using platform::posix::RegistryPosix;

// Each root has a row of its own in the keys table, which is why the counts in the tests below
// start from 6 and not from 0.
constexpr KeyHandle kRoots[] = {platform::kClassesRoot, platform::kCurrentUser,   platform::kLocalMachine,
                                platform::kUsers,       platform::kCurrentConfig, platform::kDynData};

// Sets an environment variable for one scope; the old state comes back afterwards.
class ScopedEnv {
 public:
  // A null value means that the variable is to be unset for the scope. The old value is copied
  // into a string before the change, because the pointer from getenv may no longer be valid after
  // setenv or unsetenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A copy would restore the old state a second time, possibly after a later scope had set the
  // variable again.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // The optional keeps a variable that was set to the empty string apart from one that was not
    // set at all; the first gets its empty value back, the second is unset again.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// The first column of the first row of sql, read through a connection of its own.
std::string QueryStore(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  // Opening read-only never creates the file, so asking about a store that is missing gives
  // "cannot open" and leaves the folder as it was.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // The handle is taken over before rc is looked at, because SQLite usually hands one out even
  // when opening fails, and that one must be closed too.
  std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
  if (rc != SQLITE_OK) return "cannot open";
  std::optional<std::string> result;
  char* error = nullptr;
  // The callback runs once per row and keeps the first row's value, returning 0 so that SQLite
  // goes on to the end. It has no captures, as it must convert to a plain function pointer, so the
  // result travels through the void pointer. A NULL column becomes the text "NULL", while a query
  // without rows leaves the optional empty and gives "".
  sqlite3_exec(
      db.get(), sql.c_str(),
      [](void* out, int, char** values, char**) {
        auto& first = *static_cast<std::optional<std::string>*>(out);
        if (!first) first = values[0] ? values[0] : "NULL";
        return 0;
      },
      &result, &error);
  // The error text replaces any row already read, so a failing query shows up as the actual value
  // in the caller's EXPECT_EQ. SQLite allocated the message, so sqlite3_free has to release it.
  if (error) {
    result = std::string("error: ") + error;
    sqlite3_free(error);
  }
  return result.value_or("");
}

// Lists the subkeys in the store's own order, by index from 0. A key that cannot be read gives an
// empty list, just as a key without subkeys does, so tests that need to tell the two apart ask
// QueryKeyInfo themselves.
std::vector<std::string> SubKeys(platform::Registry& registry, KeyHandle key) {
  std::vector<std::string> names;
  const auto info = registry.QueryKeyInfo(key);
  if (!info) return names;
  // One byte more than the longest name, for the terminating zero.
  std::vector<char> buffer(info->max_subkey_length + 1);
  for (std::uint32_t index = 0; index < info->subkey_count; ++index) {
    // The length goes in as the room in the buffer and comes back as the length of the name, so it
    // is set afresh for each index; otherwise a short name would shrink the room for the next one.
    // Building the string from that length keeps names with a zero byte whole.
    auto length = static_cast<std::uint32_t>(buffer.size());
    if (registry.EnumSubKey(key, index, buffer.data(), length)) names.emplace_back(buffer.data(), length);
  }
  return names;
}

// One "DeleteReg" pair's removal below HKEY_CURRENT_USER, as the engine makes it.
void Remove(platform::Registry& registry, const std::string& path) {
  // The TRegistry is a temporary that ends with this statement, so each call makes its removal
  // through a fresh one and nothing of it lasts into the caller's next check.
  reset::TRegistry(registry).DeleteKey(path);
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  // Integrity holds and no key or value has lost its parent.
  void ExpectConsistent() {
    EXPECT_EQ(QueryStore(path_, "PRAGMA integrity_check"), "ok");
    // The six roots have a NULL parent and are left out; any other row must point at a row that
    // exists. The query works from the data alone, whether or not the table declares a foreign
    // key.
    EXPECT_EQ(QueryStore(path_,
                         "SELECT count(*) FROM keys k WHERE k.parent IS NOT NULL AND NOT EXISTS "
                         "(SELECT 1 FROM keys p WHERE p.id = k.parent)"),
              "0");
    EXPECT_EQ(QueryStore(path_,
                         "SELECT count(*) FROM key_values v WHERE NOT EXISTS "
                         "(SELECT 1 FROM keys k WHERE k.id = v.key)"),
              "0");
    EXPECT_EQ(QueryStore(path_, "PRAGMA foreign_key_check"), "");
  }
  std::string Count(const std::string& table) { return QueryStore(path_, "SELECT count(*) FROM " + table); }

  testing::ScratchDir directory_;
  // Neither data nor data/kalmora exists when a test starts; a test that writes the file itself
  // makes the folders first, otherwise the store does.
  std::string path_ = directory_ / "data/kalmora/registry.sqlite3";
  // Declared last because it is built from path_, and because members are destroyed in reverse
  // order, so the store is gone before the scratch directory is.
  RegistryPosix store_{path_};
};

// The path is worked out from the environment at each call, so changing the variables between two
// calls is enough to change the answer.
TEST(RegistryStorePath, FollowsXdgDataHomeThenHome) {
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(platform::posix::DefaultRegistryPath(), "/srv/data/kalmora/registry.sqlite3");
  }
  // Unset, empty and relative values all fall back to .local/share below HOME. The cast gives the
  // null pointer the same type as the literals, without which the type of the list could not be
  // deduced.
  for (const char* unusable : {static_cast<const char*>(nullptr), "", "relative/data"}) {
    ScopedEnv xdg("XDG_DATA_HOME", unusable);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(platform::posix::DefaultRegistryPath(), "/home/someone/.local/share/kalmora/registry.sqlite3")
        << (unusable ? unusable : "(unset)");
  }
}

TEST(RegistryStorePath, DefaultStoreLivesUnderTheTestDataHome) {
  // The test main points XDG_DATA_HOME at a scratch tree before the first use.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  EXPECT_EQ(platform::posix::DefaultRegistryPath(), std::string(data_home) + "/kalmora/registry.sqlite3");
  ASSERT_TRUE(platform::DefaultRegistryAdmin().CreateKey(kCurrentUser, "DefaultStoreProbe"));
  EXPECT_TRUE(testing::Exists(std::string(data_home) + "/kalmora/registry.sqlite3"));
  // A second object opened by the plain path finds the key, which proves that the default registry
  // wrote to that file and not to some other one.
  RegistryPosix named(platform::posix::DefaultRegistryPath());
  EXPECT_TRUE(named.KeyExists(kCurrentUser, "DefaultStoreProbe"));
  reset::TRegistry(named).DeleteKey("DefaultStoreProbe");
  platform::DefaultRegistry().EndPass();
}

// Reading, deleting, setting a value and removing a tree must all fail quietly on a store that
// does not exist, for each root. The check afterwards is on the folder data and not just on the
// file, since making the folders would already be a trace.
TEST_F(RegistryStoreTest, OnlyCreatingAKeyMakesTheStore) {
  for (const KeyHandle root : kRoots) {
    char name[16];
    std::uint32_t length = sizeof name;
    EXPECT_FALSE(store_.OpenKey(root, "Software").valid());
    EXPECT_FALSE(store_.OpenKey(root, "").valid());
    EXPECT_FALSE(store_.QueryKeyInfo(root).has_value());
    EXPECT_FALSE(store_.EnumSubKey(root, 0, name, length));
    EXPECT_FALSE(store_.DeleteKey(root, "Software"));
    EXPECT_FALSE(store_.KeyExists(root, "Software"));
    EXPECT_FALSE(store_.SetString(root, "Software", "name", "data"));
    reset::RemoveKeyTree(store_, root, "Software\\Vendor");
  }
  EXPECT_FALSE(testing::Exists(directory_ / "data"));

  // The scratch directory gets a known mode first, so that the table below can show that the store
  // left an existing folder's mode alone.
  ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);
  // With a mask of 0 the system takes no permission bits away, so the 0700 and 0600 expected below
  // can come only from the modes the store asks for itself. The mask belongs to the whole process
  // and is put back right after the call.
  const mode_t mask = ::umask(0);
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Software\\Vendor"));
  ::umask(mask);
  EXPECT_TRUE(store_.KeyExists(kCurrentUser, "Software\\Vendor"));
  // Write-ahead mode is recorded in the database file, which is why a connection of its own can
  // see it.
  EXPECT_EQ(QueryStore(path_, "PRAGMA journal_mode"), "wal");
  // The registry is the user's alone, even under a permissive umask; a folder that was there is kept.
  const struct {
    std::string path;
    mode_t mode;
  } made[] = {{directory_.path().string(), 0755},
              {directory_ / "data", 0700},
              {directory_ / "data/kalmora", 0700},
              {path_, 0600}};
  for (const auto& m : made) {
    struct stat status {};
    ASSERT_EQ(::stat(m.path.c_str(), &status), 0) << m.path;
    // st_mode also holds the file type; the mask leaves the permission bits with setuid, setgid
    // and sticky.
    EXPECT_EQ(status.st_mode & 07777, m.mode) << m.path;
  }
}

// Runs the whole engine rather than the store alone. The script's three pairs are an ordinary key,
// a root name that is none of the HKEY names together with a path that begins with a backslash,
// and a root with an empty path; none of them may bring the store's folder into being.
TEST(RegistryStoreRun, RunOverAMissingStoreCreatesNothing) {
  testing::ScratchDir directory(true);
  const std::string path = directory / "data/registry.sqlite3";
  testing::WriteBytes(
      directory / "Kalmora.ini",
      "[DeleteReg]\r\nr1=HKEY_LOCAL_MACHINE\r\np1=Software\\Vendor\r\nr2=X\r\np2=\\Software\r\n"
      "r3=HKEY_CURRENT_USER\r\np3=\r\n");
  RegistryPosix store(path);
  testing::PlainProfile profile;
  testing::RefusingFiles files;
  std::vector<std::string> key_list;

  reset::RunReset(reset::Seams{profile, files, store, testing::kScriptFile}, key_list);

  EXPECT_FALSE(testing::Exists(directory / "data"));
}

// Declared ahead of its definition further down because the next test already needs it.
void WriteStore(const std::string& path, const std::string& sql);

// Neither a file of text nor another program's database (of no version, without the store's tables).
TEST_F(RegistryStoreTest, NeverWritesOverAFileThatIsNoStore) {
  fs::create_directories(fs::path(path_).parent_path());
  for (const bool database : {false, true}) {
    SCOPED_TRACE(database ? "database" : "text");
    fs::remove(path_);
    if (database) {
      // Rollback-journal mode keeps the finished database in a single file, so comparing that
      // file's bytes covers everything the other program wrote.
      WriteStore(path_, "PRAGMA journal_mode = DELETE; CREATE TABLE notes(text);");
    } else {
      testing::WriteBytes(path_, "this is not a registry store, and must stay as it is\n");
    }
    const std::string before = testing::ReadBytes(path_);

    EXPECT_FALSE(store_.CreateKey(kCurrentUser, "Software"));
    EXPECT_FALSE(store_.KeyExists(kCurrentUser, "Software"));
    // Ends the pass first, so that a write still waiting in an open connection would have reached
    // the file before its bytes are compared.
    store_.EndPass();
    EXPECT_EQ(testing::ReadBytes(path_), before);
  }
}

// Each root gets a subkey named after its own handle number below Only. If two roots shared a row,
// one listing would hold two numbers and the comparison would fail.
TEST_F(RegistryStoreTest, AllSixRootsAreDistinctAndNoOtherHandleIsARoot) {
  for (const KeyHandle root : kRoots) {
    ASSERT_TRUE(store_.CreateKey(root, "Only\\" + std::to_string(root.value())));
  }
  for (const KeyHandle root : kRoots) {
    const KeyHandle only = store_.OpenKey(root, "Only");
    ASSERT_TRUE(only.valid());
    EXPECT_EQ(SubKeys(store_, only), std::vector<std::string>{std::to_string(root.value())});
    store_.CloseKey(only);
    // A root needs no closing, and stays usable after being closed.
    EXPECT_TRUE(store_.CloseKey(root));
    EXPECT_TRUE(store_.KeyExists(root, "Only"));
  }
  for (const KeyHandle other :
       {KeyHandle(), KeyHandle(0x80000004u), KeyHandle(0x80000007u), KeyHandle(0x1234u)}) {
    EXPECT_FALSE(store_.CreateKey(other, "Only")) << other.value();
    EXPECT_FALSE(store_.OpenKey(other, "Only").valid()) << other.value();
    EXPECT_FALSE(store_.QueryKeyInfo(other).has_value()) << other.value();
    EXPECT_FALSE(store_.CloseKey(other)) << other.value();
  }
}

// ValidKeyPath and each call that takes a path must draw the line at the same place: a leading,
// trailing or doubled backslash leaves an empty component and is refused, while spaces and dots
// are ordinary name bytes.
TEST_F(RegistryStoreTest, EmptyPathComponentsAreInvalid) {
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "A\\B"));
  for (const std::string path : {"", "A", "A\\B", "a b\\.\\c"})
    EXPECT_TRUE(platform::posix::ValidKeyPath(path)) << path;
  for (const std::string path : {"\\A", "A\\", "A\\\\B", "\\", "\\\\", "A\\B\\"}) {
    EXPECT_FALSE(platform::posix::ValidKeyPath(path)) << path;
    EXPECT_EQ(store_.WhyRemovalRefused(kCurrentUser, path), platform::RemovalRefusal::kInvalidPath) << path;
    EXPECT_FALSE(store_.OpenKey(kCurrentUser, path).valid()) << path;
    EXPECT_FALSE(store_.KeyExists(kCurrentUser, path)) << path;
    EXPECT_FALSE(store_.CreateKey(kCurrentUser, path)) << path;
    EXPECT_FALSE(store_.DeleteKey(kCurrentUser, path)) << path;
    EXPECT_FALSE(store_.SetString(kCurrentUser, path, "n", "d")) << path;
  }
  // The empty path names the base itself, as on the platform: deleting it is refused, creating it makes
  // nothing new.
  const KeyHandle a = store_.OpenKey(kCurrentUser, "A");
  ASSERT_TRUE(a.valid());
  EXPECT_FALSE(store_.DeleteKey(kCurrentUser, ""));
  EXPECT_FALSE(store_.DeleteKey(a, ""));
  EXPECT_TRUE(store_.CreateKey(a, ""));
  // Opening the empty path gives a second handle on the same key. It differs from the first and
  // has to be closed separately.
  const KeyHandle self = store_.OpenKey(a, "");
  EXPECT_TRUE(self.valid());
  EXPECT_NE(self, a);
  EXPECT_EQ(SubKeys(store_, self), std::vector<std::string>{"B"});
  store_.CloseKey(self);
  store_.CloseKey(a);
  // Six roots, A and A\B make 8, so none of the refused calls above left part of a path behind.
  EXPECT_EQ(Count("keys"), "8");
}

TEST_F(RegistryStoreTest, NamesAreBytesNeverFileSystemPaths) {
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Base"));
  // The explicit length of 8 keeps the zero byte inside the name. "nul" is in the list as well, so
  // a store that cut names at the first zero would take the two for one key and the count below
  // would be short.
  const std::vector<std::string> names{"..",  ".",    "a/b",  "/etc",     "*", std::string("nul\0byte", 8),
                                       "nul", "\xC4", "\xE4", "\xFF\xFE", " "};
  for (const std::string& name : names) ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Base\\" + name));
  for (const std::string& name : names) EXPECT_TRUE(store_.KeyExists(kCurrentUser, "Base\\" + name));
  // Case folding is ASCII only: these two Latin-1 letters are different names.
  const KeyHandle base = store_.OpenKey(kCurrentUser, "Base");
  EXPECT_EQ(SubKeys(store_, base).size(), names.size());
  store_.CloseKey(base);

  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(fs::path(path_).parent_path())) {
    entries.push_back(entry.path().filename().string());
  }
  for (const std::string& entry : entries) {
    // rfind with position 0 tests for a prefix. It lets SQLite's own -wal and -shm files through
    // and nothing that was named after a key.
    EXPECT_EQ(entry.rfind("registry.sqlite3", 0), 0u) << "unexpected file " << entry;
  }
  EXPECT_FALSE(testing::Exists(directory_ / "etc"));
}

TEST_F(RegistryStoreTest, OrderFoldsAsciiLettersOnly) {
  // Bytes above 0x7F are not letters to the store: they sort by value, after every ASCII name.
  for (const std::string name : {"\xE4", "\xC4", "_x", "B", "a", "1", "Ab", "~"}) {
    ASSERT_TRUE(store_.CreateKey(kCurrentUser, name));
  }
  // The order comes from comparing lower-cased names byte by byte: 1 is 0x31, _ is 0x5F, a is
  // 0x61, b is 0x62 and ~ is 0x7E. Folding to upper case instead would put A (0x41) before _ and
  // change the result.
  EXPECT_EQ(SubKeys(store_, kCurrentUser),
            (std::vector<std::string>{"1", "_x", "a", "Ab", "B", "~", "\xC4", "\xE4"}));
}

// A handle stands for the key it was opened on and not for its path. If it were looked up by name
// again, it would come back to life with the new key Gone and let a caller change a key it never
// opened.
TEST_F(RegistryStoreTest, HandleOnADeletedKeyStaysDead) {
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Gone"));
  const KeyHandle gone = store_.OpenKey(kCurrentUser, "Gone");
  ASSERT_TRUE(gone.valid());
  ASSERT_TRUE(store_.DeleteKey(kCurrentUser, "Gone"));

  EXPECT_FALSE(store_.QueryKeyInfo(gone).has_value());
  EXPECT_FALSE(store_.CreateKey(gone, "Child"));
  // A new key of the same name is another key.
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Gone"));
  EXPECT_FALSE(store_.QueryKeyInfo(gone).has_value());
  EXPECT_FALSE(store_.OpenKey(gone, "").valid());
  // A dead handle still counts as open until it is closed, so the first close succeeds and the
  // second is refused.
  EXPECT_TRUE(store_.CloseKey(gone));
  EXPECT_FALSE(store_.CloseKey(gone));
  ExpectConsistent();
}

TEST_F(RegistryStoreTest, OpenKeySeesChangesOfAnotherConnection) {
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Shared\\b"));
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Shared\\d"));
  RegistryPosix other(path_);
  const KeyHandle shared = store_.OpenKey(kCurrentUser, "Shared");
  ASSERT_TRUE(shared.valid());
  // Lists the key once before the other connection changes it, so that the later checks would
  // catch a list kept from this read.
  ASSERT_EQ(SubKeys(store_, shared), (std::vector<std::string>{"b", "d"}));

  ASSERT_TRUE(other.CreateKey(kCurrentUser, "Shared\\c"));
  EXPECT_EQ(SubKeys(store_, shared), (std::vector<std::string>{"b", "c", "d"}));
  ASSERT_TRUE(other.DeleteKey(kCurrentUser, "Shared\\b"));
  char name[8];
  std::uint32_t length = sizeof name;
  // Asks for index 0 without calling QueryKeyInfo first, so the enumeration itself has to notice
  // that b has gone; with an outdated list it would still answer b.
  ASSERT_TRUE(store_.EnumSubKey(shared, 0, name, length));
  EXPECT_STREQ(name, "c");
  store_.CloseKey(shared);
}

// A removal is one transaction: another connection sees the whole tree until it ends, and the open keys
// follow this object's own changes meanwhile.
TEST_F(RegistryStoreTest, RemovalLandsWholeWhenItEnds) {
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Held\\a"));
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Held\\b\\x"));
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Held\\c"));
  store_.BeginRemoval();
  const KeyHandle held = store_.OpenKey(kCurrentUser, "Held");
  const KeyHandle b = store_.OpenKey(held, "b");
  ASSERT_TRUE(held.valid() && b.valid());
  ASSERT_EQ(SubKeys(store_, held), (std::vector<std::string>{"a", "b", "c"}));

  ASSERT_TRUE(store_.DeleteKey(held, "c"));
  // The refusal must come from the state inside the open transaction: x is still there. Once x is
  // deleted two lines on, the same key can go, although no other connection has seen either
  // change.
  EXPECT_FALSE(store_.DeleteKey(held, "b")) << "b still has a subkey";
  ASSERT_TRUE(store_.DeleteKey(kCurrentUser, "Held\\b\\x"));
  EXPECT_EQ(SubKeys(store_, b), std::vector<std::string>{});
  ASSERT_TRUE(store_.DeleteKey(kCurrentUser, "Held\\b"));
  EXPECT_FALSE(store_.QueryKeyInfo(b).has_value()) << "a handle on a deleted key stays dead";
  EXPECT_FALSE(store_.OpenKey(held, "b").valid());
  EXPECT_EQ(SubKeys(store_, held), (std::vector<std::string>{"a"}));
  // Six roots plus Held, a, b, b\x and c make 11, the state before the removal began.
  EXPECT_EQ(Count("keys"), "11") << "another connection sees none of it yet";
  store_.CloseKey(b);
  store_.CloseKey(held);
  EXPECT_EQ(Count("keys"), "11") << "closing the keys ends nothing";

  store_.EndRemoval();
  // Ids 1 to 6 are the roots, so id > 6 leaves the keys made by the test. The inner query sorts by
  // the folded name, which puts a before Held.
  EXPECT_EQ(
      QueryStore(path_, "SELECT group_concat(name) FROM (SELECT name FROM keys WHERE id > 6 ORDER BY fold)"),
      "a,Held");
  // A write through another connection succeeds, so ending the removal has given up the write lock
  // as well as made the changes visible.
  RegistryPosix other(path_);
  EXPECT_TRUE(other.CreateKey(kCurrentUser, "Held\\e"));
  ExpectConsistent();
}

// Within a removal the tree is read once for all its keys; reading a key again, or adding below one read
// as having no subkeys, still gives each subkey once and the new ones too.
TEST_F(RegistryStoreTest, KeysReadAgainDuringARemovalListEachSubkeyOnce) {
  for (const std::string path : {"Tree\\a\\x", "Tree\\a\\y", "Tree\\b"}) {
    ASSERT_TRUE(store_.CreateKey(kCurrentUser, path));
  }
  store_.BeginRemoval();
  for (int round = 0; round < 2; ++round) {
    const KeyHandle tree = store_.OpenKey(kCurrentUser, "Tree");
    EXPECT_EQ(SubKeys(store_, tree), (std::vector<std::string>{"a", "b"})) << round;
    // In the first round the children of a are not asked for. The second round reads Tree once
    // more before listing a, so subkeys gathered twice would appear here as x, y, x, y.
    if (round == 1) {
      const KeyHandle a = store_.OpenKey(tree, "a");
      EXPECT_EQ(SubKeys(store_, a), (std::vector<std::string>{"x", "y"}));
      store_.CloseKey(a);
    }
    store_.CloseKey(tree);
  }
  const KeyHandle tree = store_.OpenKey(kCurrentUser, "Tree");
  const KeyHandle b = store_.OpenKey(tree, "b");
  ASSERT_EQ(SubKeys(store_, tree), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Tree\\b\\new"));
  EXPECT_EQ(SubKeys(store_, b), std::vector<std::string>{"new"});
  EXPECT_FALSE(store_.DeleteKey(tree, "b")) << "read as having no subkeys before it had one";
  store_.CloseKey(b);
  store_.CloseKey(tree);
  // Runs inside the removal that is already open. It has to find Tree\b\new, which was added after
  // b had been read; if it missed that key, the deletion of b would be refused and the count below
  // would stay above 6.
  reset::RemoveKeyTree(store_, kCurrentUser, "Tree");
  store_.EndRemoval();
  EXPECT_EQ(Count("keys"), "6");
  ExpectConsistent();
}

TEST_F(RegistryStoreTest, RemovalWorksWhileAnotherConnectionIsOpen) {
  for (const std::string path : {"Tree\\a\\b", "Tree\\a\\c", "Tree\\d", "Tree\\e\\f\\g"}) {
    ASSERT_TRUE(store_.CreateKey(kCurrentUser, path));
  }
  RegistryPosix other(path_);
  ASSERT_TRUE(other.KeyExists(kCurrentUser, "Tree\\e\\f"));
  // The other connection keeps this handle and the list it has read while the tree is removed
  // under it. That must neither block the removal nor keep the key alive for the reader.
  const KeyHandle watched = other.OpenKey(kCurrentUser, "Tree");
  ASSERT_EQ(SubKeys(other, watched), (std::vector<std::string>{"a", "d", "e"}));

  Remove(store_, "Tree");

  EXPECT_FALSE(store_.KeyExists(kCurrentUser, "Tree"));
  EXPECT_FALSE(other.KeyExists(kCurrentUser, "Tree"));
  EXPECT_FALSE(other.QueryKeyInfo(watched).has_value());
  other.CloseKey(watched);
  EXPECT_TRUE(other.CreateKey(kCurrentUser, "After"));
  EXPECT_EQ(Count("keys"), "7");
  ExpectConsistent();
}

TEST_F(RegistryStoreTest, ValuesAreDeletedWithTheirKey) {
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Tree\\Leaf"));
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Kept"));
  for (const std::string key : {"Tree", "Tree\\Leaf", "Kept"}) {
    ASSERT_TRUE(store_.SetString(kCurrentUser, key, "Name", "one"));
    // NAME folds to the same value as Name, so it replaces that value and takes over the new
    // spelling. Each key ends up with two values, which gives 6 for three keys.
    ASSERT_TRUE(store_.SetString(kCurrentUser, key, "NAME", "two"));
    ASSERT_TRUE(store_.SetString(kCurrentUser, key, "Other", "three"));
  }
  EXPECT_EQ(Count("key_values"), "6");
  // SetString stores the text with a terminating zero. sqlite3_exec hands columns over as C
  // strings, so that last byte does not show in the comparison.
  EXPECT_EQ(QueryStore(path_, "SELECT data FROM key_values WHERE name = 'NAME'"), "two");

  Remove(store_, "Tree");

  // The two values and the one key left besides the roots belong to Kept. The values below Tree
  // must go with their keys, or ExpectConsistent would find them without an owner.
  EXPECT_EQ(Count("key_values"), "2");
  EXPECT_EQ(Count("keys"), "7");
  ExpectConsistent();
}

// Runs sql on the file through a connection of its own, creating the file.
void WriteStore(const std::string& path, const std::string& sql) {
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* raw = nullptr;
  // A failed ASSERT leaves just this helper and not the test that called it, so the caller goes on
  // and fails at its own checks.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
  char* error = nullptr;
  sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(error, nullptr) << error;
  sqlite3_free(error);
}

// A store as the text-value schema wrote it: two keys, values of text only.
constexpr const char* kTextValueStore = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER REFERENCES keys(id), name TEXT NOT NULL,
                  fold BLOB NOT NULL);
CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);
CREATE TABLE key_values(key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE, name TEXT NOT NULL,
                        fold BLOB NOT NULL, data TEXT NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;
INSERT INTO keys(id, parent, name, fold) VALUES (1, NULL, 'HKEY_CLASSES_ROOT', X''), (2, NULL, 'HKEY_CURRENT_USER', X''),
  (3, NULL, 'HKEY_LOCAL_MACHINE', X''), (4, NULL, 'HKEY_USERS', X''), (5, NULL, 'HKEY_CURRENT_CONFIG', X''),
  (6, NULL, 'HKEY_DYN_DATA', X''), (7, 2, 'Software', CAST('software' AS BLOB)), (8, 7, 'Vendor', CAST('vendor' AS BLOB));
INSERT INTO key_values VALUES (8, '', X'', 'default'), (8, 'Path', CAST('path' AS BLOB), 'C:\dir'),
  (8, 'Empty', CAST('empty' AS BLOB), ''), (7, 'Utf8', CAST('utf8' AS BLOB), 'caf' || char(233));
PRAGMA user_version = 1;
)sql";

TEST_F(RegistryStoreTest, TextValueStoreIsMigratedOnceInPlace) {
  using platform::RegistryValue;
  WriteStore(path_, kTextValueStore);
  EXPECT_EQ(platform::posix::InspectStore(path_), platform::posix::StoreState::kKalmora);

  // Migration turns each text into a string value with its terminating zero: default has 7 bytes
  // and becomes 8, C:\dir has 6 and becomes 7, and the empty text becomes a single zero byte. The
  // list is ordered by folded name, with the unnamed value first.
  EXPECT_EQ(store_.Values(kCurrentUser, "Software\\Vendor"),
            (std::vector<RegistryValue>{{"", platform::kRegSz, std::string("default\0", 8)},
                                        {"Empty", platform::kRegSz, std::string(1, '\0')},
                                        {"Path", platform::kRegSz, std::string("C:\\dir\0", 7)}}));
  // The script wrote character 233, which is the two bytes C3 A9 in UTF-8. They are kept as they
  // are, with only the terminating zero added.
  EXPECT_EQ(store_.Values(kCurrentUser, "Software"),
            (std::vector<RegistryValue>{{"Utf8", platform::kRegSz, "caf\xC3\xA9" + std::string(1, '\0')}}));
  EXPECT_EQ(QueryStore(path_, "PRAGMA user_version"), "2");
  EXPECT_EQ(QueryStore(path_, "SELECT count(*) FROM key_values WHERE typeof(data) <> 'blob'"), "0");
  EXPECT_EQ(Count("keys"), "8");
  ExpectConsistent();

  // Once: a later connection finds the current schema and changes nothing.
  ASSERT_TRUE(store_.SetValue(kCurrentUser, "Software", "Utf8", platform::kRegDword, std::string(4, '\1')));
  store_.EndPass();
  RegistryPosix again(path_);
  EXPECT_EQ(again.Values(kCurrentUser, "Software"),
            (std::vector<RegistryValue>{{"Utf8", platform::kRegDword, std::string(4, '\1')}}));
}

// Makes a current store holding Software\Vendor with a value, in write-ahead mode as the store leaves
// it, or in rollback-journal mode.
void MakeCurrentStore(const std::string& path, bool wal) {
  RegistryPosix made(path);
  ASSERT_TRUE(made.CreateKey(kCurrentUser, "Software\\Vendor"));
  ASSERT_TRUE(made.SetString(kCurrentUser, "Software\\Vendor", "Path", "C:\\dir"));
  // Leaving write-ahead mode needs the database to itself, so the store's own connection has to be
  // closed before WriteStore changes the mode.
  made.EndPass();
  if (!wal) WriteStore(path, "PRAGMA journal_mode = DELETE;");
}

// A store opened only to look is read as it is and never written: an older one through a migrated
// copy, one in write-ahead mode through a snapshot; every change refuses, and no file is made beside it.
TEST_F(RegistryStoreTest, LookingOnlyWritesNothingToTheStore) {
  using platform::RegistryValue;
  const struct {
    const char* label;
    std::string sql;
    bool wal;
  } cases[] = {
      {"older text-only store", kTextValueStore, true},
      {"current store in write-ahead mode", "", true},
      {"current store in rollback-journal mode", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts each case from nothing, so that no log or index file of the case before can count as
    // having been there.
    fs::remove_all(fs::path(path_).parent_path());
    if (c.sql.empty()) {
      MakeCurrentStore(path_, c.wal);
    } else {
      WriteStore(path_, c.sql);
    }
    const std::string before = testing::ReadBytes(path_);
    const auto beside = testing::DirectoryEntries(fs::path(path_).parent_path());
    // The last connection to close folds the log back into the database and deletes it. A single
    // file here means that the bytes read above hold the whole store.
    ASSERT_EQ(beside, std::vector<std::string>{"registry.sqlite3"});

    RegistryPosix look(path_, RegistryPosix::Use::kLookOnly);
    EXPECT_EQ(platform::posix::InspectStore(path_), platform::posix::StoreState::kKalmora);
    EXPECT_TRUE(look.KeyExists(kCurrentUser, "Software\\Vendor"));
    EXPECT_EQ(look.SubKeyNames(kCurrentUser, "Software"), std::vector<std::string>{"Vendor"});
    const auto values = look.Values(kCurrentUser, "Software\\Vendor");
    ASSERT_TRUE(values.has_value());
    // Searches for the one value all three stores have in common, since the older store holds two
    // more below the same key.
    EXPECT_NE(std::find(values->begin(), values->end(),
                        RegistryValue{"Path", platform::kRegSz, std::string("C:\\dir\0", 7)}),
              values->end());
    // Checked while the look still has its connection: an ordinary connection to a store in
    // write-ahead mode would have its -wal and -shm files here now, even if it removed them on
    // closing.
    EXPECT_EQ(testing::DirectoryEntries(fs::path(path_).parent_path()), beside) << "while open";
    EXPECT_FALSE(look.CreateKey(kCurrentUser, "Software\\New"));
    // Creating the empty path makes nothing new and succeeds on a store that may be written. A
    // look refuses it all the same, so that a caller never takes it for writable.
    EXPECT_FALSE(look.CreateKey(kCurrentUser, ""));
    EXPECT_FALSE(look.SetString(kCurrentUser, "Software\\Vendor", "Path", "changed"));
    EXPECT_FALSE(look.DeleteValue(kCurrentUser, "Software\\Vendor", "Path"));
    Remove(look, "Software");
    EXPECT_TRUE(look.KeyExists(kCurrentUser, "Software\\Vendor"));
    look.EndPass();

    EXPECT_EQ(testing::ReadBytes(path_), before);
    EXPECT_EQ(testing::DirectoryEntries(fs::path(path_).parent_path()), beside);
  }
}

// A look keeps its connection from call to call, and still sees the store as it is at each call: a
// snapshot is taken again once a writer has changed the file since, or has it open.
TEST_F(RegistryStoreTest, LookingSeesEveryChangeMadeSinceItsLastCall) {
  MakeCurrentStore(path_, true);
  RegistryPosix look(path_, RegistryPosix::Use::kLookOnly);
  EXPECT_FALSE(look.KeyExists(kCurrentUser, "Software\\Later"));
  RegistryPosix writer(path_);
  ASSERT_TRUE(writer.CreateKey(kCurrentUser, "Software\\Later"));
  EXPECT_TRUE(look.KeyExists(kCurrentUser, "Software\\Later")) << "while the writer has it open";
  writer.EndPass();
  EXPECT_TRUE(look.KeyExists(kCurrentUser, "Software\\Later"));
  // The writer goes on after EndPass with the same object, which opens the file again. Its next
  // EndPass leaves no log behind, so the look has to notice the change from the database file
  // itself.
  ASSERT_TRUE(writer.CreateKey(kCurrentUser, "Software\\Later\\Again"));
  writer.EndPass();
  EXPECT_EQ(look.SubKeyNames(kCurrentUser, "Software\\Later"), std::vector<std::string>{"Again"})
      << "after the writer closed it";
  Remove(writer, "Software\\Later");
  writer.EndPass();
  EXPECT_FALSE(look.KeyExists(kCurrentUser, "Software\\Later"));
}

// While a writer has the store open, its last commits are in its log: a look reads them there, through
// the writer's own files, and makes none; when the writer closes, nothing is left beside the store.
TEST_F(RegistryStoreTest, LookingWhileAWriterHasTheStoreOpenReadsItsLastCommit) {
  MakeCurrentStore(path_, true);
  const std::string folder = fs::path(path_).parent_path();
  RegistryPosix writer(path_);
  ASSERT_TRUE(writer.SetString(kCurrentUser, "Software\\Vendor", "Path", "new"));
  const auto beside = testing::DirectoryEntries(folder);
  // Both extra files belong to the writer, whose pass is still open. Without this check the test
  // could pass with nothing in the log to read.
  ASSERT_EQ(beside,
            (std::vector<std::string>{"registry.sqlite3", "registry.sqlite3-shm", "registry.sqlite3-wal"}));

  RegistryPosix look(path_, RegistryPosix::Use::kLookOnly);
  // The new value may be in the log alone; reading just the main file could still give C:\dir.
  EXPECT_EQ(look.Values(kCurrentUser, "Software\\Vendor"),
            (std::vector<platform::RegistryValue>{{"Path", platform::kRegSz, std::string("new\0", 4)}}));
  look.EndPass();
  EXPECT_EQ(testing::DirectoryEntries(folder), beside);
  writer.EndPass();
  EXPECT_EQ(testing::DirectoryEntries(folder), std::vector<std::string>{"registry.sqlite3"});
}

// A file that is no store, or a store cut short, is refused by a look and left as it is, with nothing
// beside it.
TEST_F(RegistryStoreTest, LookingRefusesWhatIsNoStoreAndMakesNothing) {
  using platform::posix::StoreState;
  const std::string folder = fs::path(path_).parent_path();
  // How a case is built follows from two fields: a cut above 0 shortens a real store to that many
  // bytes, an empty sql writes plain text, other sql makes a foreign database, and neither a cut
  // nor sql makes a whole store with an empty log beside it.
  const struct {
    const char* label;
    std::size_t cut;
    const char* sql;
    StoreState state;
  } cases[] = {
      {"store cut after its header page", 4096, nullptr, StoreState::kUnreadable},
      {"store cut inside its header", 60, nullptr, StoreState::kUnreadable},
      {"another program's database in write-ahead mode", 0, "PRAGMA journal_mode = WAL; CREATE TABLE t(x);",
       StoreState::kNotKalmora},
      {"text", 0, "", StoreState::kNotKalmora},
      {"store in write-ahead mode with a log but no index", 0, nullptr, StoreState::kUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(folder);
    if (!c.sql && c.cut == 0) {
      MakeCurrentStore(path_, true);
      // Reading in write-ahead mode needs the index file that goes with the log. A look makes no
      // files, so a log without its index has to be refused.
      testing::WriteBytes(path_ + "-wal", "");
    } else if (!c.sql) {
      std::string whole;
      {
        // The block ends the store object before the file is read, so that all 200 keys are in the
        // main file and it is longer than the larger cut of 4096 bytes.
        RegistryPosix made(path_);
        for (int i = 0; i < 200; ++i)
          ASSERT_TRUE(made.CreateKey(kCurrentUser, "Software\\K" + std::to_string(i)));
      }
      whole = testing::ReadBytes(path_);
      ASSERT_GT(whole.size(), c.cut);
      testing::WriteBytes(path_, whole.substr(0, c.cut));
    } else if (c.sql[0] == '\0') {
      fs::create_directories(folder);
      testing::WriteBytes(path_, std::string(300, 'x'));
    } else {
      WriteStore(path_, c.sql);
    }
    const std::string before = testing::ReadBytes(path_);
    const auto beside = testing::DirectoryEntries(folder);

    EXPECT_EQ(platform::posix::InspectStore(path_), c.state);
    RegistryPosix look(path_, RegistryPosix::Use::kLookOnly);
    EXPECT_FALSE(look.KeyExists(kCurrentUser, "Software"));
    // No answer at all, and not an empty list: a caller must be able to tell a store that cannot
    // be read from one without keys.
    EXPECT_FALSE(look.SubKeyNames(kCurrentUser, "").has_value());
    look.EndPass();

    EXPECT_EQ(testing::ReadBytes(path_), before);
    EXPECT_EQ(testing::DirectoryEntries(folder), beside);
  }
}

TEST_F(RegistryStoreTest, NewerStoreIsRefusedAndLeftAlone) {
  // The current version is 2, so 3 stands for a store written by a later schema. Rollback-journal
  // mode keeps it in one file for the byte comparison at the end.
  WriteStore(path_, std::string(kTextValueStore) + "PRAGMA user_version = 3; PRAGMA journal_mode = DELETE;");
  const std::string before = testing::ReadBytes(path_);
  EXPECT_EQ(platform::posix::InspectStore(path_), platform::posix::StoreState::kNewer);

  EXPECT_FALSE(store_.KeyExists(kCurrentUser, "Software"));
  EXPECT_FALSE(store_.CreateKey(kCurrentUser, "Software\\Other"));
  EXPECT_FALSE(store_.OpenKey(kCurrentUser, "Software").valid());
  // Remove reports nothing, so the unchanged bytes are the proof that it refused as well.
  Remove(store_, "Software");
  store_.EndPass();
  EXPECT_EQ(testing::ReadBytes(path_), before);
}

TEST_F(RegistryStoreTest, InspectionNamesWhatAFileIsWithoutChangingIt) {
  using platform::posix::StoreState;
  const std::string dir = directory_ / "inspect";
  fs::create_directories(dir);
  const auto file = [&](const std::string& name) { return dir + "/" + name; };
  testing::WriteBytes(file("empty"), "");
  testing::WriteBytes(file("text"),
                      "not a database at all, long enough to be read as a header by SQLite......\n");
  WriteStore(file("foreign"), "CREATE TABLE other(x);");
  WriteStore(file("text-values"), kTextValueStore);
  WriteStore(file("newer"), std::string(kTextValueStore) + "PRAGMA user_version = 9;");
  {
    RegistryPosix made(file("current"));
    ASSERT_TRUE(made.CreateKey(kCurrentUser, "x"));
  }
  fs::create_directories(file("directory"));
  const struct {
    std::string name;
    StoreState state;
  } cases[] = {
      {"missing", StoreState::kMissing},     {"empty", StoreState::kMissing},
      {"text", StoreState::kNotKalmora},     {"foreign", StoreState::kNotKalmora},
      {"text-values", StoreState::kKalmora}, {"current", StoreState::kKalmora},
      {"newer", StoreState::kNewer},         {"directory", StoreState::kNotKalmora},
  };
  for (const auto& c : cases) {
    // Noted before the inspection, so that the check after it also catches an inspection that
    // creates a missing file.
    const bool existed = testing::Exists(file(c.name));
    const std::string before =
        existed && !fs::is_directory(file(c.name)) ? testing::ReadBytes(file(c.name)) : "";
    EXPECT_EQ(platform::posix::InspectStore(file(c.name)), c.state) << c.name;
    EXPECT_EQ(testing::Exists(file(c.name)), existed) << c.name;
    if (existed && !fs::is_directory(file(c.name))) {
      EXPECT_EQ(testing::ReadBytes(file(c.name)), before) << c.name;
    }
  }
  // The text-value file still has version 1 after it was inspected; migration is left to a store
  // object that opens the file for use.
  EXPECT_EQ(QueryStore(file("text-values"), "PRAGMA user_version"), "1") << "inspection migrates nothing";
  EXPECT_EQ(platform::posix::InspectStore(""), StoreState::kMissing);
}

// Values are bytes to the store: nothing is checked or converted, whatever the type says.
TEST_F(RegistryStoreTest, ValueBytesAreKeptAsGiven) {
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Bytes"));
  // The length of 14 takes in the 13 bytes written out and the literal's own zero at the end. The
  // data thus has a zero in the middle, bytes that are not UTF-8 and a zero at the end, none of
  // which may be cut or changed.
  const std::string odd("\xFF\xFE\0not utf-8\xC3", 14);
  // Each round writes the same value name again, so the type has to be replaced together with the
  // data. The last type is a number with no named constant here, and it must come back as it was
  // given.
  for (const std::uint32_t type : {platform::kRegSz, platform::kRegBinary, 0x7FFFFFFFu}) {
    ASSERT_TRUE(store_.SetValue(kCurrentUser, "Bytes", "v", type, odd));
    const auto values = store_.Values(kCurrentUser, "Bytes");
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<platform::RegistryValue>{{"v", type, odd}})) << type;
  }
}

// Timings are printed for the record, never asserted.
class RegistryStoreScaleTest : public RegistryStoreTest {
 protected:
  double RemoveTimed(const std::string& path) {
    const auto start = std::chrono::steady_clock::now();
    Remove(store_, path);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  void Report(const char* what, std::size_t keys, double build_ms, double remove_ms) {
    std::cout << "[ measured ] " << what << ": " << keys << " keys built in " << build_ms
              << " ms, removed in " << remove_ms << " ms\n";
  }
  static double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(RegistryStoreScaleTest, WideKeyOfTenThousandSubkeys) {
  constexpr int kWidth = 10000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWidth; ++i) ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Wide\\k" + std::to_string(i)));
  const double build = Since(start);

  const double removal = RemoveTimed("Wide");

  // The extra key is Wide itself, which the first CreateKey made on the way.
  Report("wide", kWidth + 1, build, removal);
  EXPECT_FALSE(store_.KeyExists(kCurrentUser, "Wide"));
  EXPECT_EQ(Count("keys"), "6");
  ExpectConsistent();
}

// The platform's depth: 512 levels below a root can be made and are removed whole (no recursion runs out
// of stack); a 513th is refused, and one made by other means cannot be opened.
TEST_F(RegistryStoreScaleTest, KeysAreAtMostFiveHundredTwelveLevelsDeep) {
  std::string path = "Deep";
  // Deep is the first level and d1 to d511 follow, which makes 512 levels. A single CreateKey then
  // has to make all the levels that are missing.
  for (std::size_t i = 1; i < platform::posix::kMaxKeyDepth; ++i) path += "\\d" + std::to_string(i);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, path));
  ASSERT_TRUE(store_.SetString(kCurrentUser, path, "bottom", "value"));
  const double build = Since(start);
  EXPECT_FALSE(store_.CreateKey(kCurrentUser, path + "\\over"));
  const KeyHandle top = store_.OpenKey(kCurrentUser, "Deep");
  ASSERT_TRUE(top.valid());
  EXPECT_FALSE(store_.CreateKey(top, path.substr(5) + "\\over"))
      << "the depth counts from the root, not the base";
  store_.CloseKey(top);
  // 6 roots and 512 levels make 518, so the two refused calls have left no keys behind.
  EXPECT_EQ(Count("keys"), std::to_string(6 + platform::posix::kMaxKeyDepth));

  const double removal = RemoveTimed("Deep");

  Report("deep", platform::posix::kMaxKeyDepth, build, removal);
  EXPECT_FALSE(store_.KeyExists(kCurrentUser, "Deep"));
  EXPECT_EQ(Count("keys"), "6");
  EXPECT_EQ(Count("key_values"), "0");
  ExpectConsistent();
}

TEST_F(RegistryStoreTest, KeyBelowTheDepthLimitMadeElsewhereCannotBeOpened) {
  std::string path = "Deep";
  for (std::size_t i = 1; i < platform::posix::kMaxKeyDepth; ++i) path += "\\d" + std::to_string(i);
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, path));
  store_.EndPass();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
    // The levels were made from the top down, so the highest id belongs to the deepest key and the
    // new row becomes level 513 below it.
    ASSERT_EQ(sqlite3_exec(db.get(),
                           "INSERT INTO keys(parent, name, fold) SELECT max(id), 'over', 'over' FROM keys",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const KeyHandle bottom = store_.OpenKey(kCurrentUser, path);
  ASSERT_TRUE(bottom.valid());
  // Listing the last allowed key still names the child that lies too deep. Opening, deleting and
  // looking it up by path are refused, so a caller must be ready for a listed name that does not
  // open.
  EXPECT_EQ(SubKeys(store_, bottom), std::vector<std::string>{"over"});
  EXPECT_FALSE(store_.OpenKey(bottom, "over").valid());
  EXPECT_FALSE(store_.DeleteKey(bottom, "over"));
  EXPECT_FALSE(store_.KeyExists(kCurrentUser, path + "\\over"));
  store_.CloseKey(bottom);
  ExpectConsistent();
}

// Adds a key below the deepest key of path by SQL, as another program could: one level more than the
// store makes.
void AddBelowTheLimit(const std::string& store, const std::string& name) {
  // d511 is the last level of the Deep tree. The levels of the Full tree begin with f and do not
  // match, so that tree stays exactly at the limit.
  WriteStore(store, "INSERT INTO keys(parent, name, fold) SELECT max(id), '" + name + "', '" + name +
                        "' FROM keys WHERE name = 'd511'");
}

// What a removal is refused for is what the removal does: asked first, then removed, each row's key
// stays exactly when an answer other than none came.
TEST_F(RegistryStoreTest, RemovalDoesWhatItsRefusalSays) {
  using platform::RemovalRefusal;
  // Deep goes one level below the limit, Full reaches it.
  std::string deep = "Deep";
  std::string full = "Full";
  for (std::size_t i = 1; i < platform::posix::kMaxKeyDepth; ++i) {
    deep += "\\d" + std::to_string(i);
    full += "\\f" + std::to_string(i);
  }
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, deep));
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Deep\\Shallow"));
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, full));
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Plain\\a\\b"));
  ASSERT_TRUE(store_.SetString(kCurrentUser, "Plain\\a", "v", "x"));
  store_.EndPass();
  AddBelowTheLimit(path_, "over");
  // The order of the rows matters: Plain\a is removed in the last one, because the second needs it
  // to be there to show that a refused path spares it. For Deep the key checked is the shallow
  // branch, since a refusal must keep the whole tree and not just the part that is too deep.
  const struct {
    std::string path;
    RemovalRefusal refusal;
    // The key asked about, as KeyExists names it, that stays or goes.
    std::string key;
  } cases[] = {
      {"Plain\\", RemovalRefusal::kInvalidPath, "Plain"},
      {"Plain\\\\a", RemovalRefusal::kInvalidPath, "Plain\\a"},
      {"Deep", RemovalRefusal::kTooDeep, "Deep\\Shallow"},
      {deep + "\\over\\x", RemovalRefusal::kTooDeep, deep},
      {"Full", RemovalRefusal::kNone, "Full"},
      {"Missing", RemovalRefusal::kNone, "Missing"},
      {"Plain\\a", RemovalRefusal::kNone, "Plain\\a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    // Opened anew for each case, so that the look and the writing store give their answers about
    // the same state, the one the removals before have left.
    RegistryPosix look(path_, RegistryPosix::Use::kLookOnly);
    EXPECT_EQ(look.WhyRemovalRefused(kCurrentUser, c.path), c.refusal);
    EXPECT_EQ(store_.WhyRemovalRefused(kCurrentUser, c.path), c.refusal);
    const bool existed = store_.KeyExists(kCurrentUser, c.key);
    store_.BeginRemoval();
    reset::RemoveKeyTree(store_, kCurrentUser, c.path);
    store_.EndRemoval();
    // A key that existed and was refused stays, one that existed with kNone goes, and Missing is
    // false on both sides because it never existed.
    EXPECT_EQ(store_.KeyExists(kCurrentUser, c.key), existed && c.refusal != RemovalRefusal::kNone);
  }
  ExpectConsistent();
}

// Asking reads the tree, as the removal does; what it read is not taken for the store in a later
// removal, after another connection has changed the tree.
TEST_F(RegistryStoreTest, RemovalAfterAskingReadsTheTreeAgain) {
  ASSERT_TRUE(store_.CreateKey(kCurrentUser, "Tree\\a\\b"));
  ASSERT_EQ(store_.WhyRemovalRefused(kCurrentUser, "Tree"), platform::RemovalRefusal::kNone);
  RegistryPosix other(path_);
  // When the tree was first read, b had no subkeys and Tree had no c. A removal working from that
  // reading would try to delete b with new still below it, and would leave Tree standing because
  // of c.
  ASSERT_TRUE(other.CreateKey(kCurrentUser, "Tree\\a\\b\\new"));
  ASSERT_TRUE(other.CreateKey(kCurrentUser, "Tree\\c"));
  Remove(store_, "Tree");
  EXPECT_FALSE(store_.KeyExists(kCurrentUser, "Tree"));
  EXPECT_EQ(Count("keys"), "6");
  ExpectConsistent();
}

// Another user's store, as that user leaves it, looked at by a user who may read it: read as it is, a
// removal refused as not writable and making none of its deletions, nothing made beside it, and the
// owner's next change working.
TEST_F(RegistryStoreTest, AnotherUsersStoreIsReadAndNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string folder = fs::path(path_).parent_path();
  const struct {
    const char* label;
    mode_t folder_mode;
    mode_t file_mode;
    bool wal;
  } cases[] = {
      {"read-only file in a read-only folder", 0555, 0444, true},
      {"readable file in a folder everyone may write", 0777, 0644, true},
      {"rollback-journal store in a read-only folder", 0555, 0444, false},
  };
  // The other user has to pass through the scratch directory to reach the store, so everyone gets
  // the right to enter it.
  ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (testing::Exists(folder)) {
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    fs::remove_all(folder);
    MakeCurrentStore(path_, c.wal);
    // The store made its folders the owner's alone; here the owner shares them.
    ASSERT_EQ(::chmod((directory_ / "data").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chmod(path_.c_str(), c.file_mode), 0);
    const std::string before = testing::ReadBytes(path_);

    // Both store objects are made inside the callback, so their files are opened with the other
    // user's rights and not with root's. All findings are joined into the single bool it returns.
    EXPECT_TRUE(testing::AsNobody([&] {
      RegistryPosix look(path_, RegistryPosix::Use::kLookOnly);
      RegistryPosix change(path_);
      const auto values = look.Values(kCurrentUser, "Software\\Vendor");
      const bool read = platform::posix::InspectStore(path_) == platform::posix::StoreState::kKalmora &&
                        look.KeyExists(kCurrentUser, "Software\\Vendor") && values && values->size() == 1;
      const bool refused =
          look.WhyRemovalRefused(kCurrentUser, "Software") == platform::RemovalRefusal::kNotWritable &&
          change.WhyRemovalRefused(kCurrentUser, "Software") == platform::RemovalRefusal::kNotWritable;
      // On a store that cannot be written, a removal must not even open the key, so that
      // RemoveKeyTree finds nothing to walk and no deletion is tried.
      change.BeginRemoval();
      const bool opened = change.OpenKey(kCurrentUser, "Software").valid();
      change.EndRemoval();
      Remove(change, "Software");
      return read && refused && !opened && look.KeyExists(kCurrentUser, "Software\\Vendor");
    }));

    EXPECT_EQ(testing::ReadBytes(path_), before);
    // Checked while the shared modes still apply. In the folder that everyone may write to, a log
    // or index file made by the other user could appear here and would then get in the owner's
    // way.
    EXPECT_EQ(testing::DirectoryEntries(folder), std::vector<std::string>{"registry.sqlite3"});
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    RegistryPosix owner(path_);
    EXPECT_TRUE(owner.CreateKey(kCurrentUser, "Software\\After"));
    EXPECT_EQ(owner.WhyRemovalRefused(kCurrentUser, "Software"), platform::RemovalRefusal::kNone);
  }
}

// The benchmark removes 50,000 keys of this shape; a smaller tree of the same shape checks the same paths.
TEST_F(RegistryStoreScaleTest, TreeOfFanOutTen) {
  constexpr int kKeys = 5000;
  constexpr int kFanOut = 10;
  // Key i (breadth first) hangs below key i / 10 - 1, the first ten below the top key.
  std::vector<std::string> paths(kKeys);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kKeys; ++i) {
    // The parent's index is smaller than i, so its path is already filled in: key 12 goes below 12
    // / 10 - 1 = 0, and the last key, 4999, below 498. The keys are made one call at a time,
    // parents before children.
    const std::string parent = i < kFanOut ? std::string("Fan") : paths[i / kFanOut - 1];
    paths[i] = parent + "\\n" + std::to_string(i);
    ASSERT_TRUE(store_.CreateKey(kCurrentUser, paths[i]));
  }
  const double build = Since(start);

  const double removal = RemoveTimed("Fan");

  // Counts Fan as well, which the first CreateKey made as the parent of n0.
  Report("fan-out 10", kKeys + 1, build, removal);
  EXPECT_FALSE(store_.KeyExists(kCurrentUser, "Fan"));
  EXPECT_EQ(Count("keys"), "6");
  ExpectConsistent();
}

}  // namespace
}  // namespace kalmora
