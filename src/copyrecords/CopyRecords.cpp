// doorlock-copy-records [--append] CLIENT_MDB CONNECTION
//
// Copies every row of T_Room and T_IssueCardRecord of the SQLite file
// CLIENT_MDB into the PostgreSQL database named by CONNECTION (a libpq
// connection string or URI, as in Option.ini's [RecordStore] Connection),
// in one transaction: all rows or none. A database that already holds rows
// is refused unless --append is given; then a row the database held before
// is not copied again: a room with the same LastCheckInTime, an issue record
// with the same room, card number and OpratingTime (as many of each as the
// database holds), so that copying the same file twice adds nothing the
// second time. Prints what it copied, and with --append what it skipped.
//
// The desk that wrote each record (Desk) is copied when the file has the
// column; a file whose records name desks is refused by a database without
// the column (upgrade-postgresql.sql adds it).
//
// CLIENT_MDB is opened for reading only (SQLite never writes it, though it
// keeps its -wal and -shm files beside a WAL database to read it) and never
// through a symbolic link.
//
// Values are copied as stored: texts unchanged, an empty date-time as NULL,
// IsCopy as a boolean. A date-time must be one the program reads
// ("YYYY-MM-DD", optionally with "HH:MM", ":SS" and ".SSS") and one a card
// can carry, 2000-01-01 00:00 to 2099-12-31 23:59: a row holding any other
// is refused and named (table, row, room, column, value), and nothing is
// copied. Issue records keep their order; the database numbers them anew.
//
// The password in CONNECTION is shown as *** in every message.
//
// Exit codes: 0 copied (and --help, --version), 1 failed or refused (the
// reason on standard error), 64 a wrong command line (nothing is opened).

#include "doorlock/CardOperationUnit.h"
#include "doorlock/DbAccessUnit.h"
#include "doorlock/PgRecordStoreUnit.h"
#include "platform/CodePage.h"

#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION names the program's version (set by the build)"
#endif

constexpr const char* kName = "doorlock-copy-records";
// A wrong command line, as the other tools end it.
constexpr int kExitUsage = 64;

constexpr const char* kUsage = "Usage: doorlock-copy-records [--append] CLIENT_MDB CONNECTION\n"
                               "       doorlock-copy-records --help | --version\n";
constexpr const char* kAbout =
    "Copies the rooms and issue records of CLIENT_MDB into the PostgreSQL database\n"
    "CONNECTION (a libpq connection string or URI). A database that already holds\n"
    "rows is refused unless --append is given; rows it holds already (a room with\n"
    "the same time, a record of the same room, card number and time) are then\n"
    "skipped.\n"
    "\n"
    "Exit status: 0 copied; 1 failed or refused (the reason on standard error);\n"
    "64 a wrong command line.\n";

// The refused rows named one by one, at most this many; then their count.
constexpr std::size_t kNamedRefusals = 100;

using Value = TPgRecordStore::Value;

// A failure told in UTF-8 (the source file's and the tool's own); the
// record store's failures are told in the program's text (GBK).
class CopyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The Client.mdb to copy from: opened for reading only, never through a
// symbolic link, never created.
class SourceFile {
public:
    explicit SourceFile(const std::string& fileName) {
        struct stat st {};
        if (::lstat(fileName.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            throw CopyError(fileName + " is a symbolic link: name the database file itself");
        }
        const int rc = sqlite3_open_v2(fileName.c_str(), &db_,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc != SQLITE_OK) {
            const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
            sqlite3_close_v2(db_);
            db_ = nullptr;
            throw CopyError(message);
        }
        sqlite3_busy_timeout(db_, 5000);
    }
    ~SourceFile() { sqlite3_close_v2(db_); }

    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // The first column of the first row of a select, as text ("" for none).
    std::string Scalar(const char* sql) {
        std::string value;
        ForEachRow(sql, [&value](const std::vector<TPgRecordStore::Value>& row) {
            if (value.empty() && !row.empty() && row[0]) {
                value = *row[0];
            }
        });
        return value;
    }

    // Each row of a select, its columns as the file holds them, as text
    // (UTF-8, numbers in decimal); nullopt for NULL.
    void ForEachRow(const char* sql, const std::function<void(const std::vector<Value>&)>& each) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            throw CopyError(sqlite3_errmsg(db_));
        }
        std::vector<Value> row(static_cast<std::size_t>(sqlite3_column_count(stmt)));
        try {
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                for (int i = 0; i < static_cast<int>(row.size()); ++i) {
                    const auto at = static_cast<std::size_t>(i);
                    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
                        row[at].reset();
                        continue;
                    }
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                    const int size = sqlite3_column_bytes(stmt, i);
                    row[at] = text != nullptr ? std::string(text, static_cast<std::size_t>(size))
                                              : std::string();
                }
                each(row);
            }
            if (rc != SQLITE_DONE) {
                throw CopyError(sqlite3_errmsg(db_));
            }
        } catch (...) {
            sqlite3_finalize(stmt);
            throw;
        }
        sqlite3_finalize(stmt);
    }

private:
    sqlite3* db_ = nullptr;
};

Value FlagValue(Value stored) {
    if (!stored) {
        return stored;
    }
    if (*stored == "0") {
        return std::string("false");
    }
    if (*stored == "1") {
        return std::string("true");
    }
    return stored; // the database says what it makes of anything else
}

// The rows the tool will not copy, each named.
class Refusals {
public:
    // The value of a date-time column to copy: NULL for none (NULL or
    // empty), the time as the program stores it for one a card can carry;
    // otherwise the row is refused and the column named.
    Value DateTime(const std::string& where, const char* column, const Value& stored) {
        if (!stored || stored->empty()) {
            return std::nullopt;
        }
        const char* why = "is not a date and time";
        try {
            const TDateTime value = DbTextToDateTime(*stored);
            if (IsCardMoment(value)) {
                return DateTimeToDbText(value);
            }
            why = "is outside the times a card can carry, 2000-01-01 00:00 to 2099-12-31 23:59";
        } catch (const EDbError&) {
            // not a date-time the program reads
        }
        lines_.push_back(where + ": " + column + " '" + *stored + "' " + why);
        return std::nullopt;
    }
    bool Any() const { return !lines_.empty(); }
    const std::vector<std::string>& Lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// "T_Room row 3, room '0101'" (the room as stored, NULL for none).
std::string RowName(const char* table, long row, const Value& room) {
    return std::string(table) + " row " + std::to_string(row) + ", room " +
           (room ? "'" + *room + "'" : std::string("NULL"));
}

// What --append leaves out: the rows the database held before the copy,
// each as often as it held it.
class HeldRows {
public:
    template <std::size_t N> void Add(const std::array<Value, N>& row) { ++held_[Key(row)]; }
    // True, and one held row fewer, when the database held this row.
    template <std::size_t N> bool Take(const std::array<Value, N>& row) {
        const auto found = held_.find(Key(row));
        if (found == held_.end() || found->second == 0) {
            return false;
        }
        --found->second;
        return true;
    }

private:
    template <std::size_t N> static std::string Key(const std::array<Value, N>& row) {
        std::string key;
        for (const Value& value : row) {
            // NULL and each text told apart whatever bytes the texts hold.
            key += value ? "+" + std::to_string(value->size()) + ":" + *value : std::string("-");
        }
        return key;
    }
    std::map<std::string, std::size_t> held_;
};

// One line of standard error (libpq's message for a connection text it
// cannot parse shows the password as ***: the store sees to it).
void Fail(const std::string& utf8Message) {
    const std::string line = "doorlock-copy-records: " + utf8Message + "\n";
    std::fputs(line.c_str(), stderr);
}

// A wrong command line: the reason, the usage lines, and where to learn more.
int UsageError(const std::string& reason) {
    std::fprintf(stderr, "%s: %s\n%sTry '%s --help' for more information.\n", kName, reason.c_str(),
                 kUsage, kName);
    return kExitUsage;
}

} // namespace

int main(int argc, char* argv[]) {
    bool append = false, help = false, version = false;
    std::string file, connection;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--append") {
            append = true;
        } else if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument.starts_with("-") && argument != "-") {
            return UsageError("unknown option " + std::string(argument));
        } else {
            positional.emplace_back(argument);
        }
    }
    if (help) {
        std::fputs(kUsage, stdout);
        std::fputs(kAbout, stdout);
        return 0;
    }
    if (version) {
        std::printf("%s %s\n", kName, DOORLOCK_VERSION);
        return 0;
    }
    if (positional.size() > 2) {
        // Not quoted: it may be a connection text holding a password.
        return UsageError("more than two arguments: give the Client.mdb and the connection text");
    }
    if (positional.size() < 2 || positional[0].empty() || positional[1].empty()) {
        return UsageError("give the Client.mdb to copy and the database's connection text");
    }
    file = positional[0];
    connection = positional[1];

    std::string where = "opening " + file;
    long rooms = 0, records = 0, skippedRooms = 0, skippedRecords = 0;
    try {
        SourceFile source(file);
        // Desk, where the file has it and any record names one.
        const bool sourceDesk =
            source.Scalar("select count(*) from pragma_table_info('T_IssueCardRecord')"
                          " where lower(name) = 'desk'") != "0";
        const bool desksNamed =
            sourceDesk &&
            source.Scalar("select count(*) from T_IssueCardRecord where Desk <> ''") != "0";
        where = "opening the database";
        TPgRecordStore target(connection, 5000);
        target.Open();
        target.Begin();
        where = "counting its rows";
        if (const std::int64_t held = target.CountRows(); held > 0 && !append) {
            target.Rollback();
            Fail("the database already holds " + std::to_string(held) +
                 " rows; nothing copied (give --append to add to them)");
            return 1;
        }
        const bool targetDesk = target.HasDeskColumn();
        if (desksNamed && !targetDesk) {
            target.Rollback();
            Fail("the records name their desks, but the database's T_IssueCardRecord has no "
                 "column Desk: run upgrade-postgresql.sql on it as the tables' owner first; "
                 "nothing copied");
            return 1;
        }
        HeldRows heldRooms, heldRecords;
        if (append) {
            where = "reading its rows";
            for (const auto& row : target.RoomRows()) {
                heldRooms.Add(row);
            }
            for (const auto& row : target.RecordKeys()) {
                heldRecords.Add(row);
            }
        }

        // Every row is looked at; once one is refused, the rest are only
        // checked, so that all of them are named.
        Refusals refused;
        source.ForEachRow("select RoomNo, LastCheckInTime from T_Room order by rowid",
                          [&](const std::vector<Value>& row) {
                              ++rooms;
                              where = "T_Room row " + std::to_string(rooms);
                              const Value time = refused.DateTime(RowName("T_Room", rooms, row[0]),
                                                                  "LastCheckInTime", row[1]);
                              if (heldRooms.Take(std::array<Value, 2>{row[0], time})) {
                                  ++skippedRooms;
                              } else if (!refused.Any()) {
                                  target.CopyRoomRow({row[0], time});
                              }
                          });
        const std::string recordsSql =
            std::string("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,"
                        " CheckOutTime, IsCopy, GuestName, OpratingTime, ") +
            (sourceDesk ? "Desk" : "NULL") + " from T_IssueCardRecord order by rowid";
        source.ForEachRow(recordsSql.c_str(), [&](const std::vector<Value>& row) {
            ++records;
            where = "T_IssueCardRecord row " + std::to_string(records);
            const std::string name = RowName("T_IssueCardRecord", records, row[2]);
            const std::array<Value, 10> copied{row[0],
                                               row[1],
                                               row[2],
                                               row[3],
                                               refused.DateTime(name, "LastCheckInTime", row[4]),
                                               refused.DateTime(name, "CheckInTime", row[5]),
                                               refused.DateTime(name, "CheckOutTime", row[6]),
                                               FlagValue(row[7]),
                                               row[8],
                                               refused.DateTime(name, "OpratingTime", row[9])};
            if (heldRecords.Take(std::array<Value, 3>{copied[2], copied[1], copied[9]})) {
                ++skippedRecords;
            } else if (!refused.Any()) {
                target.CopyRecordRow(copied, targetDesk ? row[10] : std::nullopt);
            }
        });
        if (refused.Any()) {
            target.Rollback();
            const std::vector<std::string>& lines = refused.Lines();
            for (std::size_t i = 0; i < lines.size() && i < kNamedRefusals; ++i) {
                Fail(lines[i]);
            }
            if (lines.size() > kNamedRefusals) {
                Fail("and " + std::to_string(lines.size() - kNamedRefusals) + " more");
            }
            Fail(std::to_string(lines.size()) +
                 " values cannot be copied (a card carries only 2000-01-01 00:00 to "
                 "2099-12-31 23:59); nothing copied");
            return 1;
        }
        where = "the commit";
        target.Commit();
        std::string done = "copied " + std::to_string(rooms - skippedRooms) + " rooms and " +
                           std::to_string(records - skippedRecords) + " issue records from " +
                           file + " to " + GbkToUtf8(target.Describe());
        if (append) {
            done += "; skipped " + std::to_string(skippedRooms) + " rooms and " +
                    std::to_string(skippedRecords) + " issue records it held already";
        }
        done += "\n";
        std::fputs(done.c_str(), stdout);
        return 0;
    } catch (const CopyError& e) {
        Fail(std::string(e.what()) + " (at " + where + "); nothing copied");
        return 1;
    } catch (const std::exception& e) {
        Fail(GbkToUtf8(e.what()) + " (at " + where + "); nothing copied");
        return 1;
    }
}
