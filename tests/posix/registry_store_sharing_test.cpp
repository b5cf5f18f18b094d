// The store under a kill, another writer, a second process and a copy over its file: what a removal
// leaves behind in each case.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/AsciiCase.h"
#include "platform/posix/RegistryPosix.h"
#include "platform/posix/Sqlite.h"
#include "reset/Registry.h"
#include "tests/support/scratch.h"

namespace kalmora {
namespace {

namespace fs = std::filesystem;
namespace posix = platform::posix;
using platform::kCurrentUser;

// HKEY_CURRENT_USER's fixed row.
constexpr std::int64_t kCurrentUserRow = 2;

posix::Database Open(const std::string& path) {
  int rc = SQLITE_OK;
  posix::Database db = posix::OpenDatabase(path, SQLITE_OPEN_READWRITE, rc);
  EXPECT_EQ(rc, SQLITE_OK) << path;
  sqlite3_busy_timeout(db.get(), 10000);
  return db;
}

std::int64_t Int(const std::string& path, const char* sql) {
  const posix::Database db = Open(path);
  return posix::QueryInt(db.get(), sql).value_or(-1);
}

std::string IntegrityCheck(const std::string& path) {
  const posix::Database db = Open(path);
  const posix::Statement check = posix::Prepare(db.get(), "PRAGMA integrity_check", false);
  posix::Binding use(check);
  return use.Step() == SQLITE_ROW ? use.Bytes(0) : "no answer";
}

// count keys below HKEY_CURRENT_USER\<top>, fan_out children each, breadth first, in one transaction.
void BuildTree(const std::string& path, const std::string& top, int count, int fan_out) {
  {
    posix::RegistryPosix store(path);
    ASSERT_TRUE(store.CreateKey(kCurrentUser, top));
  }
  const posix::Database db = Open(path);
  const std::int64_t top_id = [&] {
    const posix::Statement find =
        posix::Prepare(db.get(), "SELECT id FROM keys WHERE parent = ?1 AND fold = ?2", false);
    posix::Binding use(find);
    use.Bind(kCurrentUserRow).BindBlob(base::AsciiFold(top));
    return use.Step() == SQLITE_ROW ? use.Int(0) : 0;
  }();
  ASSERT_NE(top_id, 0);
  posix::Transaction transaction(db.get());
  const posix::Statement insert =
      posix::Prepare(db.get(), "INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)", true);
  std::vector<std::int64_t> ids{top_id};
  for (int i = 1; i < count; ++i) {
    // Appended, not concatenated: GCC 12 at -O3 warns falsely (-Wrestrict) on "K" + std::string&&.
    std::string name = "K";
    name += std::to_string((i - 1) % fan_out);
    posix::Binding use(insert);
    ASSERT_TRUE(use.Bind(ids[static_cast<std::size_t>((i - 1) / fan_out)])
                    .BindText(name)
                    .BindBlob(base::AsciiFold(name))
                    .Run());
    ids.push_back(sqlite3_last_insert_rowid(db.get()));
  }
  ASSERT_TRUE(transaction.Commit());
}

// Keys in the tree below HKEY_CURRENT_USER\<top>, the top included; 0 when it is gone.
std::int64_t TreeSize(const std::string& path, const std::string& top) {
  const std::string sql =
      "WITH RECURSIVE t(id) AS (SELECT id FROM keys WHERE parent = 2 AND fold = CAST('" +
      base::AsciiFold(top) +
      "' AS BLOB) UNION ALL SELECT keys.id FROM keys JOIN t ON keys.parent = t.id) SELECT count(*) FROM t";
  return Int(path, sql.c_str());
}

// Kills its own process by signal at the n-th deletion: a removal cut off where no code of ours runs.
class KilledAt final : public platform::RegistryWrapper {
 public:
  KilledAt(platform::Registry& target, int nth) : RegistryWrapper(target), left_(nth) {}
  bool DeleteKey(platform::KeyHandle base, const std::string& path) override {
    if (--left_ == 0) raise(SIGKILL);
    return RegistryWrapper::DeleteKey(base, path);
  }

 private:
  int left_;
};

// Runs body in a child process; its wait status.
template <typename Body>
int InChild(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

class RegistrySharingTest : public ::testing::Test {
 protected:
  testing::ScratchDir directory_;
  std::string path_ = directory_ / "registry.sqlite3";
};

TEST_F(RegistrySharingTest, RemovalKilledMidwayLeavesTheWholeTree) {
  constexpr int kKeys = 50000;
  BuildTree(path_, "Tree", kKeys, 10);
  ASSERT_EQ(TreeSize(path_, "Tree"), kKeys);

  const int status = InChild([&] {
    posix::RegistryPosix store(path_);
    KilledAt killed(store, kKeys / 2);
    reset::TRegistry(killed).DeleteKey("Tree");
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_EQ(IntegrityCheck(path_), "ok");
  EXPECT_EQ(TreeSize(path_, "Tree"), kKeys) << "the killed removal left part of the tree";
  posix::RegistryPosix store(path_);
  reset::TRegistry(store).DeleteKey("Tree");
  EXPECT_EQ(TreeSize(path_, "Tree"), 0);
  EXPECT_EQ(IntegrityCheck(path_), "ok");
}

// Another writer holds the store (as an sqlite3 shell in BEGIN IMMEDIATE would): the removal waits once,
// bounded, not once per key; if the writer lets go meanwhile the removal is made, otherwise none of it.
TEST_F(RegistrySharingTest, HeldStoreCostsOneBoundedWaitPerRemoval) {
  constexpr int kKeys = 200;
  const struct {
    const char* label;
    bool released;
  } cases[] = {{"held throughout", false}, {"let go during the wait", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BuildTree(path_, "Tree", kKeys, 10);
    posix::Database writer = Open(path_);
    ASSERT_TRUE(posix::Execute(writer.get(), "BEGIN IMMEDIATE"));
    std::thread release;
    if (c.released) {
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        posix::Execute(writer.get(), "COMMIT");
      });
    }
    posix::RegistryPosix store(path_);
    const auto start = std::chrono::steady_clock::now();
    reset::TRegistry(store).DeleteKey("Tree");
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (release.joinable()) release.join();
    // A wait per key would be hundreds of timeouts; one wait is one.
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(TreeSize(path_, "Tree"), c.released ? 0 : kKeys);
    if (!c.released) posix::Execute(writer.get(), "ROLLBACK");
    writer.reset();
    reset::TRegistry(store).DeleteKey("Tree");
    EXPECT_EQ(TreeSize(path_, "Tree"), 0) << "the next removal, with the store free, is made";
  }
  EXPECT_EQ(IntegrityCheck(path_), "ok");
}

TEST_F(RegistrySharingTest, TwoProcessesRemoveDifferentTreesAtOnce) {
  // Small enough that the first removal ends well inside the second's one bounded wait, under the
  // sanitizers and a loaded machine too; the wait itself is HeldStoreCostsOneBoundedWaitPerRemoval's.
  constexpr int kKeys = 3000;
  BuildTree(path_, "First", kKeys, 10);
  BuildTree(path_, "Second", kKeys, 10);
  BuildTree(path_, "Kept", 10, 10);
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (const char* top : {"First", "Second"}) {
    const pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      char byte;
      // Both start when the pipe closes.
      [[maybe_unused]] const ssize_t got = read(go[0], &byte, 1);
      posix::RegistryPosix store(path_);
      reset::TRegistry(store).DeleteKey(top);
      _exit(0);
    }
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);
  for (const pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(TreeSize(path_, "First"), 0);
  EXPECT_EQ(TreeSize(path_, "Second"), 0);
  EXPECT_EQ(TreeSize(path_, "Kept"), 10);
  EXPECT_EQ(IntegrityCheck(path_), "ok");
}

// Every key and value of the store, one line each, as another connection reads them.
std::string Contents(const std::string& path) {
  const posix::Database db = Open(path);
  const posix::Statement all = posix::Prepare(
      db.get(),
      "SELECT k.id || ' ' || k.name || ' ' || coalesce(group_concat(v.name || '=' || hex(v.data)), '') "
      "FROM keys k LEFT JOIN key_values v ON v.key = k.id GROUP BY k.id ORDER BY k.id",
      false);
  std::string lines;
  posix::Binding use(all);
  while (use.Step() == SQLITE_ROW) lines += use.Bytes(0) + "\n";
  return lines;
}

// One statement inside the store fails mid-removal (the deletion of one key's values, made to fail by a
// trigger as a full disk or an I/O error would): the removal goes back whole, keys and values as before,
// and the store object sees the tree again; the next removal, without the fault, removes it.
TEST_F(RegistrySharingTest, FailedDeletionOfValuesRollsTheRemovalBackWhole) {
  // Deleted in the order Tree\a\b, Tree\a, Tree\c, Tree.
  for (const char* key : {"Tree\\a\\b", "Tree\\c", "Kept"}) {
    posix::RegistryPosix store(path_);
    ASSERT_TRUE(store.CreateKey(kCurrentUser, key));
  }
  for (const char* failing : {"b", "a", "Tree"}) {
    SCOPED_TRACE(failing);
    {
      posix::RegistryPosix store(path_);
      for (const char* key : {"Tree", "Tree\\a", "Tree\\a\\b", "Tree\\c", "Kept"}) {
        ASSERT_TRUE(store.SetString(kCurrentUser, key, "v", key));
      }
    }
    // The key's row is gone when its values are deleted: the trigger names its id, found beforehand.
    const std::int64_t id =
        Int(path_, ("SELECT id FROM keys WHERE name = '" + std::string(failing) + "'").c_str());
    ASSERT_GT(id, 0);
    const std::string trigger =
        "CREATE TRIGGER fail_values BEFORE DELETE ON key_values WHEN old.key = " + std::to_string(id) +
        " BEGIN SELECT RAISE(ABORT, 'injected'); END;";
    ASSERT_TRUE(posix::Execute(Open(path_).get(), trigger.c_str()));
    const std::string before = Contents(path_);

    posix::RegistryPosix store(path_);
    // Held across the removal, as another caller of the same object could: each key is there again.
    std::vector<platform::KeyHandle> held;
    for (const char* key : {"Tree", "Tree\\a", "Tree\\a\\b", "Tree\\c"}) {
      held.push_back(store.OpenKey(kCurrentUser, key));
      ASSERT_TRUE(store.QueryKeyInfo(held.back()).has_value()) << key;
    }
    store.BeginRemoval();
    reset::RemoveKeyTree(store, kCurrentUser, "Tree");
    store.EndRemoval();
    EXPECT_EQ(Contents(path_), before) << "the removal landed in part";
    EXPECT_EQ(store.SubKeyNames(kCurrentUser, "Tree"), (std::vector<std::string>{"a", "c"}));
    const std::uint32_t subkeys[] = {2, 1, 0, 0};
    for (std::size_t i = 0; i < held.size(); ++i) {
      const auto info = store.QueryKeyInfo(held[i]);
      EXPECT_TRUE(info && info->subkey_count == subkeys[i]) << i;
      store.CloseKey(held[i]);
    }
    store.EndPass();
    EXPECT_EQ(IntegrityCheck(path_), "ok");
    ASSERT_TRUE(posix::Execute(Open(path_).get(), "DROP TRIGGER fail_values"));
  }
  posix::RegistryPosix store(path_);
  reset::TRegistry(store).DeleteKey("Tree");
  EXPECT_EQ(TreeSize(path_, "Tree"), 0);
  EXPECT_EQ(Int(path_, "SELECT count(*) FROM key_values"), 1);
  EXPECT_EQ(IntegrityCheck(path_), "ok");
}

// A later pass's copy of a clean store over the file stays: the removal's pass has closed its connection
// and left no log that could land in the copy.
TEST_F(RegistrySharingTest, CopyOverTheStoreAfterThePassStays) {
  const std::string clean = directory_ / "clean.sqlite3";
  {
    posix::RegistryPosix made(clean);
    ASSERT_TRUE(made.CreateKey(kCurrentUser, "Clean"));
  }
  ASSERT_FALSE(testing::Exists(clean + "-wal"));
  BuildTree(path_, "Tree", 1000, 10);

  posix::RegistryPosix store(path_);
  reset::TRegistry(store).DeleteKey("Tree");
  {
    reset::TRegistry pass(store);
    pass.DeleteKey("Missing");
  }
  EXPECT_FALSE(testing::Exists(path_ + "-wal")) << "the pass left its log beside the store";
  fs::copy_file(clean, path_, fs::copy_options::overwrite_existing);

  EXPECT_TRUE(store.KeyExists(kCurrentUser, "Clean"));
  store.EndPass();
  EXPECT_EQ(IntegrityCheck(path_), "ok");
  EXPECT_EQ(TreeSize(path_, "Clean"), 1);
  EXPECT_EQ(testing::ReadBytes(path_).substr(0, 16), std::string("SQLite format 3\0", 16));
}

}  // namespace
}  // namespace kalmora
