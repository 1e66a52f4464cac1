#pragma once
// A small database-access layer over SQLite, shaped like the connection and
// query components the record store was written against: a connection opened
// from a connection text, and one reusable query with a statement text, named
// parameters (":Name" in the text), execute, open, read a column, close.
//
// Values: text is the program's GBK text and is stored as UTF-8; a date-time
// is stored as local-time text "YYYY-MM-DD HH:MM:SS.SSS" (SQLite's own date
// format) and a NULL or empty value reads as 0; a boolean is 0 or 1.
//
// Errors raise EDbError whose message is the engine's message text, converted
// to the program's GBK text.
//
// Threads: a connection and its queries are used by one thread at a time; the
// caller keeps them apart (the record store holds one lock per operation).

#include "platform/DateTime.h"
#include "platform/Exceptions.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// A failure of the database engine or of the access layer.
class EDbError : public Exception {
public:
    using Exception::Exception;
};

// A statement refused because another connection holds a lock it needs
// (SQLITE_BUSY), after the busy time-out.
class EDbBusy : public EDbError {
public:
    using EDbError::EDbError;
};

// The database file named by the "Data Source" item of a connection text
// ("Key=Value" items separated by ";"), blanks around it trimmed. A value may
// be quoted as OLE DB connection texts quote them: in double quotes (a double
// quote inside written twice) or in single quotes (likewise), so that it may
// hold ";" and blanks at its ends. Raises EDbError when the item is missing
// or empty.
std::string DataSourceOf(std::string_view connectionString);
// A value as a connection text's item takes it: as it is when it can be
// read back so, otherwise quoted (see DataSourceOf).
std::string ConnectionValue(const std::string& value);

// The stored text of a date-time: "YYYY-MM-DD HH:MM:SS.SSS", local time,
// rounded to the millisecond. 0 is "1899-12-30 00:00:00.000".
std::string DateTimeToDbText(TDateTime value);

// The date-time of a stored text; "YYYY-MM-DD", "YYYY-MM-DD HH:MM",
// "YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DD HH:MM:SS.SSS" are read (a "T" may stand
// for the blank). An empty text reads as 0. Raises EDbError for anything else.
TDateTime DbTextToDateTime(std::string_view text);

class DbConnection {
public:
    DbConnection();
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    void SetConnectionString(const std::string& text) { connectionString_ = text; }
    // How long a statement waits for a lock another connection holds (the
    // write lock of another program, or of another connection of this one)
    // before it fails with "database is locked" (EDbBusy). Taken at once by
    // an open connection, else at the next opening.
    void SetBusyTimeout(int milliseconds);
    const std::string& ConnectionString() const { return connectionString_; }
    // Opens the file for reading only, from the next opening on: nothing is
    // ever written to it (its journal mode is left as it is), a file that
    // cannot be written is no error, and no file is made beside it (without
    // -wal and -journal files, no other program has it open for writing:
    // the file is then read as it is). For tools that only look at the
    // records.
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

    // Opens the file named by the connection text's Data Source for reading
    // and writing (or for reading only, see SetReadOnly); never creates it. A
    // missing file, a file that is not a database, a file that cannot be
    // written (unless read-only) and a symbolic link in the file's place are
    // errors (the folders on the way may be links: they
    // are resolved first). Does nothing when
    // already open, unless the file has been deleted or replaced since it was
    // opened: then the connection is closed and the name opened again. Inside
    // a transaction it does not look: the transaction's statements go to the
    // file it began on.
    void Open();
    // Closes the connection when its file has been deleted or replaced since
    // it was opened (an open transaction is then lost, and the next
    // statement opens what stands under the name now); a commit asks this
    // first, so that no transaction is quietly committed into a deleted file.
    void CheckStillNamed();
    void Close();
    bool Connected() const { return db_ != nullptr; }

    // The engine's handle, for the queries of this connection.
    sqlite3* Handle() const { return db_; }
    // The row id of the row the last successful insert on this connection
    // added (0 before any).
    std::int64_t LastInsertRowId() const;
    // Copies the database into a new file `target` (a file system path) with
    // the engine's online backup: one consistent state of the whole file,
    // while other programs go on writing it. Opens the connection first when
    // it is not open. The new file is created by this call, never over an
    // existing file or through a link, readable and writable by its owner
    // only (0600); the copy keeps no write-ahead log (it is one file) and is
    // checked afterwards (integrity_check). A copy that fails is removed.
    // Returns the pages copied; raises EDbError saying what failed.
    std::int64_t BackupTo(const std::string& target);
    // Counts the openings: a new value means the file was opened afresh.
    unsigned Generation() const { return generation_; }
    // True while a transaction is open on the connection.
    bool InTransaction() const;

private:
    friend class DbQuery;

    // Opens, or looks whether the file still carries its name, before a
    // statement: not inside a transaction, nor right after a look.
    void OpenForStatement();

    // Statements already prepared are kept for the next use of the same text
    // (an operation's statements are few and come again and again): a
    // query takes one for its text, or nullptr, and gives it back when it
    // closes. Closing the connection finalizes them.
    sqlite3_stmt* TakeStatement(const std::string& utf8Sql);
    void ReturnStatement(std::string utf8Sql, sqlite3_stmt* stmt, unsigned generation);

    // The engine's busy handler: waits a little for another connection's
    // lock and asks for one more attempt, until busyTimeoutMs_ has passed.
    static int WaitForLock(void* self, int attempts);
    // WaitForLock as the engine's busy handler of `db`, with busyTimeoutMs_.
    void SetBusyHandler(sqlite3* db);

    std::string connectionString_;
    int busyTimeoutMs_ = 5000;
    std::chrono::steady_clock::time_point busySince_; // the first attempt of a wait
    bool readOnly_ = false;
    sqlite3* db_ = nullptr;
    unsigned generation_ = 0; // counts the openings
    bool looked_ = false;     // the file's name was looked at since the last statement
    std::vector<std::pair<std::string, sqlite3_stmt*>> kept_;
};

class DbQuery {
public:
    explicit DbQuery(DbConnection& connection);
    ~DbQuery();
    DbQuery(const DbQuery&) = delete;
    DbQuery& operator=(const DbQuery&) = delete;

    // Closes an open result and forgets it.
    void Close();
    bool Active() const { return stmt_ != nullptr; }

    // The statement text, given line by line; clearing it also clears the
    // parameter values.
    void ClearSql();
    void AddSql(std::string_view line);
    const std::string& Sql() const { return sql_; }

    // Named parameters, written ":Name" in the statement text; the name is
    // given without the colon.
    void SetText(const std::string& name, const std::string& value);
    void SetDateTime(const std::string& name, TDateTime value);
    void SetBoolean(const std::string& name, bool value);
    void SetInteger(const std::string& name, std::int32_t value);
    void SetInt64(const std::string& name, std::int64_t value);

    // Runs a statement that returns no result; the number of rows it changed.
    // Opens the connection first when it is not open.
    int ExecSql();
    // Runs a statement and stands on the first row of its result (Eof when it
    // has none). Opens the connection first when it is not open.
    void Open();
    bool Eof() const { return eof_; }
    void Next();

    // A column of the current row, by its name (letter case ignored).
    TDateTime FieldAsDateTime(std::string_view column) const;
    // The stored value as the file holds it, as text (UTF-8, numbers in
    // decimal); nullopt for NULL. For copying rows elsewhere unchanged.
    std::optional<std::string> FieldAsStoredText(std::string_view column) const;

private:
    using ParamValue = std::variant<std::string, TDateTime, bool, std::int32_t, std::int64_t>;

    void Prepare();
    void Step();
    int ColumnIndex(std::string_view column) const;
    [[noreturn]] void RaiseEngineError() const;

    DbConnection& connection_;
    std::string sql_;
    std::map<std::string, ParamValue> params_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string stmtSql_;         // the text stmt_ was prepared from (UTF-8)
    unsigned stmtGeneration_ = 0; // the opening of the connection it belongs to
    bool eof_ = true;
};
