// A thin owner of one SQLite connection and its prepared statements. Every
// failure throws SqliteError with SQLite's own words, so a caller handles
// a whole transaction's failure in one place.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tally_agent {

struct SqliteError : std::runtime_error {
  SqliteError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
  int code;  // SQLite's primary result code
};

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  // Binds text to the 1-based parameter.
  SqliteStatement& bind(int parameter, std::string_view text);
  SqliteStatement& bind(int parameter, long long number);
  // Runs one step: true while a row is at hand.
  bool step();
  // Runs to the end and makes the statement ready to run again.
  void run();
  // The column's text of the row at hand; empty for NULL.
  std::string text(int column) const;
  long long integer(int column) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

class SqliteDatabase {
 public:
  enum class Mode { read_write_create, read_only };
  SqliteDatabase(const std::filesystem::path& path, Mode mode);
  ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  void exec(const char* sql);
  SqliteStatement prepare(std::string_view sql) { return SqliteStatement(db_, sql); }
  // The first column of the first row a statement gives, as text.
  std::optional<std::string> single_text(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
};

// A write transaction: committed by commit(), rolled back when left
// without it.
class SqliteTransaction {
 public:
  explicit SqliteTransaction(SqliteDatabase& db);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  void commit();

 private:
  SqliteDatabase& db_;
  bool open_ = true;
};

}  // namespace tally_agent
