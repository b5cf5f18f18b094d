#pragma once

// Thin RAII over the SQLite C API, shared by the registry store and the benchmarks that issue the same
// statements straight to the store's file. Used from one thread per connection.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kalmora::platform::posix {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Opens the file with the given SQLITE_OPEN_* flags, for use from one thread at a time; on failure the
// result holds the handle for its error, or nothing. An empty path is refused: SQLite would open a private
// temporary database.
Database OpenDatabase(const std::string& path, int flags, int& rc);

// A statement kept for reuse (persistent) or used once; nothing on error.
Statement Prepare(sqlite3* db, const char* sql, bool persistent);

bool Execute(sqlite3* db, const char* sql);

// The first column of the first row of a query as an integer; nothing on error or no row.
std::optional<std::int64_t> QueryInt(sqlite3* db, const char* sql);

// What every connection to a store file is given: foreign keys (the values go with their key), write-ahead
// logging, and sync at checkpoints only (atomic and consistent; a power loss may forget the last commits,
// never corrupt the file). secure_delete off, where the system's SQLite builds it on: zeroing every
// deleted row and freed page doubles a removal's writes, and keeps nothing from anyone, as whoever can
// read the file could read those settings before they were deleted. A cache of 16 MiB, not 2, holds
// the pages of a removal of tens of thousands of keys, which would otherwise spill to the log mid-way.
inline constexpr const char kConnectionPragmas[] =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
    "PRAGMA secure_delete = OFF; PRAGMA cache_size = -16384;";
// A connection that only looks sets no journal mode, which would write the file's header.
inline constexpr const char kLookingPragmas[] =
    "PRAGMA foreign_keys = ON; PRAGMA cache_size = -16384; PRAGMA query_only = ON;";

// One use of a statement: parameters bound in order, the statement reset on leaving, so that no read
// stays open between two calls.
class Binding {
 public:
  explicit Binding(const Statement& statement) : statement_(statement.get()) {}
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  ~Binding() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }

  Binding& Bind(std::int64_t value) {
    ok_ = ok_ && sqlite3_bind_int64(statement_, ++bound_, value) == SQLITE_OK;
    return *this;
  }
  Binding& BindText(std::string_view value) {
    ok_ = ok_ && sqlite3_bind_text(statement_, ++bound_, value.data(), static_cast<int>(value.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Binding& BindBlob(std::string_view value) {
    // Never a null pointer: that would bind NULL instead of an empty blob.
    ok_ = ok_ && sqlite3_bind_blob(statement_, ++bound_, value.empty() ? "" : value.data(),
                                   static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  int Step() { return ok_ ? sqlite3_step(statement_) : SQLITE_MISUSE; }
  // Steps to the end; true when the statement completed.
  bool Run() {
    int rc;
    while ((rc = Step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE;
  }
  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_, column); }
  std::string Bytes(int column) const {
    const void* data = sqlite3_column_blob(statement_, column);
    const int size = sqlite3_column_bytes(statement_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
  }

 private:
  sqlite3_stmt* statement_;
  int bound_ = 0;
  bool ok_ = true;
};

// A write transaction, rolled back unless committed. Outside a transaction it takes the write lock at
// once (BEGIN IMMEDIATE), so a later write never fails on a snapshot another writer has moved on; inside
// one it is a savepoint, undone alone.
class Transaction {
 public:
  explicit Transaction(sqlite3* db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  bool open() const { return open_; }
  bool Commit();

 private:
  sqlite3* db_;
  bool nested_;
  bool open_;
};

}  // namespace kalmora::platform::posix
