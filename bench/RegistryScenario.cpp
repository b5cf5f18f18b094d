#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/AsciiCase.h"
#include "bench/Scenarios.h"
#include "platform/posix/RegistryPosix.h"
#include "platform/posix/Sqlite.h"
#include "platform/registry.h"
#include "reset/Registry.h"

namespace kalmora::bench {

namespace {

namespace posix = platform::posix;

constexpr const char* kParent = "Software\\KalmoraBench";
// The store keeps its roots as rows of fixed ids; HKEY_CURRENT_USER is 2.
constexpr std::int64_t kCurrentUserRow = 2;

// A second connection to the store's file, for what the engine does not do: building the fixture in
// one transaction and issuing the floor's bare deletions. It is set up as the store sets up its own.
class Connection {
 public:
  explicit Connection(const std::string& path) {
    int rc = SQLITE_OK;
    db_ = posix::OpenDatabase(path, SQLITE_OPEN_READWRITE, rc);
    if (rc != SQLITE_OK) Fail("open " + path);
    sqlite3_busy_timeout(db_.get(), 5000);
    Exec(posix::kConnectionPragmas);
  }

  void Exec(const char* sql) {
    if (!posix::Execute(db_.get(), sql)) Fail(std::string("sql: ") + sqlite3_errmsg(db_.get()));
  }
  posix::Statement Prepare(const char* sql) {
    posix::Statement statement = posix::Prepare(db_.get(), sql, true);
    if (!statement) Fail(std::string("sql: ") + sqlite3_errmsg(db_.get()));
    return statement;
  }
  sqlite3* db() { return db_.get(); }

  // The floor's deletion: the key by its id, then its values, foreign keys off as in the store's removal.
  void DeleteById(std::int64_t id) {
    if (!remove_) remove_ = Prepare("DELETE FROM keys WHERE id = ?1");
    if (!remove_values_) remove_values_ = Prepare("DELETE FROM key_values WHERE key = ?1");
    posix::Binding use(remove_);
    if (!use.Bind(id).Run() || sqlite3_changes(db_.get()) != 1) {
      Fail(std::string("floor delete: ") + sqlite3_errmsg(db_.get()));
    }
    posix::Binding values(remove_values_);
    if (!values.Bind(id).Run()) Fail(std::string("floor delete values: ") + sqlite3_errmsg(db_.get()));
  }

  // top and every key below it in the order the engine deletes them, which is the platform's: each
  // key's subkeys from the last in enumeration order to the first, each after its own subkeys, then the
  // key. Read in one statement, ordered in memory.
  std::vector<std::int64_t> DeletionOrder(std::int64_t top) {
    if (!tree_) {
      tree_ = Prepare(
          "WITH RECURSIVE below(parent, fold, id) AS (SELECT parent, fold, id FROM keys WHERE parent = ?1 "
          "UNION ALL SELECT keys.parent, keys.fold, keys.id FROM keys JOIN below ON keys.parent = below.id) "
          "SELECT parent, fold, id FROM below");
    }
    struct Row {
      std::int64_t parent;
      std::string fold;
      std::int64_t id;
    };
    std::vector<Row> rows;
    {
      posix::Binding use(tree_);
      use.Bind(top);
      while (use.Step() == SQLITE_ROW) rows.push_back({use.Int(0), use.Bytes(1), use.Int(2)});
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.parent != b.parent ? a.parent < b.parent : a.fold < b.fold;
    });
    const auto children = [&rows](std::int64_t parent) {
      return std::equal_range(rows.begin(), rows.end(), Row{parent, {}, 0},
                              [](const Row& a, const Row& b) { return a.parent < b.parent; });
    };
    std::vector<std::int64_t> order;
    // (key, its subkeys not yet visited, counted from the last)
    std::vector<std::pair<std::int64_t, std::vector<Row>::iterator>> stack;
    stack.push_back({top, children(top).second});
    while (!stack.empty()) {
      auto& [id, next] = stack.back();
      if (next != children(id).first) {
        --next;
        const std::int64_t child = next->id;
        stack.push_back({child, children(child).second});
      } else {
        order.push_back(id);
        stack.pop_back();
      }
    }
    return order;
  }

  // The id of the child of parent with the given folded name, or 0.
  std::int64_t Child(std::int64_t parent, const std::string& fold) {
    const posix::Statement s = Prepare("SELECT id FROM keys WHERE parent = ?1 AND fold = ?2");
    posix::Binding use(s);
    use.Bind(parent).BindBlob(fold);
    return use.Step() == SQLITE_ROW ? use.Int(0) : 0;
  }

 private:
  // Declared first, destroyed last.
  posix::Database db_;
  posix::Statement remove_;
  posix::Statement remove_values_;
  posix::Statement tree_;
};

// Key i > 0 of the tree is child number (i - 1) % fan_out of key (i - 1) / fan_out; key 0 is the top.
void BuildTree(Connection& connection, std::int64_t parent, const std::string& top, int count, int fan_out) {
  connection.Exec("BEGIN IMMEDIATE");
  const posix::Statement insert =
      connection.Prepare("INSERT INTO keys(parent, name, fold) VALUES (?1, ?2, ?3)");
  std::vector<std::int64_t> ids(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    char numbered[16];
    std::snprintf(numbered, sizeof numbered, "K%d", (i - 1) % fan_out);
    const std::string name = i == 0 ? top : numbered;
    posix::Binding use(insert);
    use.Bind(i == 0 ? parent : ids[static_cast<std::size_t>((i - 1) / fan_out)])
        .BindText(name)
        .BindBlob(base::AsciiFold(name));
    if (!use.Run()) Fail(std::string("insert: ") + sqlite3_errmsg(connection.db()));
    ids[static_cast<std::size_t>(i)] = sqlite3_last_insert_rowid(connection.db());
  }
  connection.Exec("COMMIT");
}

struct Case {
  std::string label;
  std::string top;
  int count;
  int fan_out;
};

}  // namespace

void RegistryRemoval(const Options& options, const Scratch&, std::vector<Row>& rows) {
  // The engine runs one "DeleteReg" pair's removal on a store object of its own, as a pass does: one
  // transaction, the connection opened for it and closed when the pass ends. The floor does the same work
  // the cheapest way straight in SQLite: a connection of its own, one transaction, one statement that
  // finds the tree's ids, one deletion by id per key (deepest first), the connection closed. The fixtures
  // are built by another connection, closed before either side runs.
  const std::string store_path = platform::posix::DefaultRegistryPath();
  std::optional<platform::posix::RegistryPosix> store;
  std::optional<Connection> connection;
  std::int64_t parent = 0;
  // Each round starts from a new store file, so that every removal, the engine's and the floor's, meets the
  // same pages in the same places instead of the free pages that earlier rounds left behind.
  const auto fresh_store = [&] {
    store.reset();
    connection.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store_path + suffix);
    if (!platform::posix::RegistryPosix(store_path).CreateKey(platform::kCurrentUser, kParent))
      Fail("cannot create the benchmark key in the store");
    connection.emplace(store_path);
    parent = connection->Child(connection->Child(kCurrentUserRow, base::AsciiFold("Software")),
                               base::AsciiFold("KalmoraBench"));
    if (parent == 0) Fail("benchmark key not found in the store");
  };

  const int tree = options.smoke ? 500 : 50000;
  const int flat = options.smoke ? 200 : 10000;
  const std::vector<Case> cases{
      {"4a registry: remove a tree of " + std::to_string(tree) + " keys (fan-out 10)", "Tree", tree, 10},
      {"4b registry: remove a key with " + std::to_string(flat) + " direct subkeys", "Flat", flat + 1, flat},
  };
  // Each round rebuilds the tree it removes: a real median of options.reps removals on each side.
  const int reps = options.reps;
  for (const Case& c : cases) {
    const std::string path = std::string(kParent) + "\\" + c.top;
    std::int64_t top = 0;
    const auto setup_engine = [&] {
      fresh_store();
      BuildTree(*connection, parent, c.top, c.count, c.fan_out);
      connection.reset();
      store.emplace(store_path);
    };
    const auto engine = [&] { reset::TRegistry(*store).DeleteKey(path); };
    const auto setup_floor = [&] {
      fresh_store();
      BuildTree(*connection, parent, c.top, c.count, c.fan_out);
      top = connection->Child(parent, base::AsciiFold(c.top));
      connection.reset();
    };
    const auto floor = [&] {
      Connection bare(store_path);
      bare.Exec("PRAGMA foreign_keys = OFF");
      bare.Exec("BEGIN IMMEDIATE");
      for (const std::int64_t id : bare.DeletionOrder(top)) bare.DeleteById(id);
      bare.Exec("COMMIT");
    };
    // The Windows build under Wine takes its turn in the same rounds, so that a slow spell of the machine
    // falls on it as on the others. Each of its rounds builds the same tree and times the removal alone.
    std::string wine_note;
    const std::vector<std::string> wine_args{"regtree", std::to_string(c.count), std::to_string(c.fan_out)};
    // Without a Windows build this only gives the reason for the skip.
    if (options.wine_driver.empty()) RunWineDriver(options, wine_args, wine_note);
    std::vector<Side> sides{{setup_engine, engine, {}}, {setup_floor, floor, {}}};
    if (wine_note.empty()) {
      sides.push_back({[] {},
                       {},
                       [&] {
                         const double seconds = RunWineDriver(options, wine_args, wine_note);
                         if (!wine_note.empty()) Fail(wine_note);
                         return Sample{seconds, 0};
                       }});
    }
    std::vector<Series> series = MeasureRounds(reps, sides);
    store.reset();
    if (!connection) connection.emplace(store_path);
    if (connection->Child(parent, base::AsciiFold(c.top)) != 0) Fail("tree not removed: " + path);
    const Measured m = MeasuredOf(series[0], series[1]);
    char per[64];
    std::snprintf(per, sizeof per, "(%.1f us/key)", m.engine / c.count * 1e6);
    rows.push_back(PairRow(c.label, m, "<= 1.3", 1.3, per, Judged::kWall, "SQLite"));
    const std::string label = c.label.substr(0, 2) + "-wine: same removal vs the Windows build under Wine";
    if (!wine_note.empty()) {
      rows.push_back({label, "-", "-", -1, "<= 0.05 (20x)", 0.05, wine_note});
    } else {
      Series ours = series[0];
      ours.cpu.clear();
      series[2].cpu.clear();
      rows.push_back(PairRow(label, ours, series[2], "<= 0.05 (20x)", 0.05, "Wine in the same rounds",
                             Judged::kWall, Unit::kSeconds, "Wine"));
    }
  }
}

}  // namespace kalmora::bench
