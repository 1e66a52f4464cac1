// doorlock-copy-records [--append] CLIENT_MDB CONNECTION
//
// Copies every row of T_Room and T_IssueCardRecord of the SQLite file
// CLIENT_MDB into the PostgreSQL database named by CONNECTION (a libpq
// connection string or URI, as in Option.ini's [RecordStore] Connection),
// in one transaction: all rows or none. A database that already holds rows
// is refused unless --append is given. Prints what it copied.
//
// Values are copied as stored: texts unchanged, an empty date-time as NULL,
// IsCopy as a boolean. Issue records keep their order; the database numbers
// them anew.
//
// Exit codes: 0 copied, 1 failed or refused (the reason on standard error),
// 2 wrong arguments.

#include "doorlock/DbAccessUnit.h"
#include "doorlock/PgRecordStoreUnit.h"
#include "platform/CodePage.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: doorlock-copy-records [--append] CLIENT_MDB CONNECTION\n"
    "Copies the rooms and issue records of CLIENT_MDB into the PostgreSQL database\n"
    "CONNECTION (a libpq connection string or URI). A database that already holds\n"
    "rows is refused unless --append is given.\n";

using Value = TPgRecordStore::Value;

// An empty date-time text means no time; the database takes NULL for it.
Value DateTimeValue(Value stored) {
    if (stored && stored->empty()) {
        return std::nullopt;
    }
    return stored;
}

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

void Fail(const std::string& gbkMessage) {
    const std::string line = "doorlock-copy-records: " + GbkToUtf8(gbkMessage) + "\n";
    std::fputs(line.c_str(), stderr);
}

} // namespace

int main(int argc, char* argv[]) {
    bool append = false;
    std::string file, connection;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--append") {
            append = true;
        } else if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (argument.starts_with("-") && argument != "-") {
            std::fprintf(stderr, "doorlock-copy-records: unknown option %s\n%s", argv[i], kUsage);
            return 2;
        } else if (positional == 0) {
            file = argument;
            ++positional;
        } else if (positional == 1) {
            connection = argument;
            ++positional;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (positional != 2 || file.empty() || connection.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::string where = "opening " + file;
    long rooms = 0, records = 0;
    try {
        DbConnection source;
        source.SetConnectionString("Data Source=" + file);
        source.Open();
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

        DbQuery room(source);
        room.AddSql("select RoomNo, LastCheckInTime from T_Room order by rowid");
        for (room.Open(); !room.Eof(); room.Next()) {
            where = "T_Room row " + std::to_string(rooms + 1);
            target.CopyRoomRow({room.FieldAsStoredText("RoomNo"),
                                DateTimeValue(room.FieldAsStoredText("LastCheckInTime"))});
            ++rooms;
        }
        room.Close();

        DbQuery record(source);
        record.AddSql("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,"
                      " CheckOutTime, IsCopy, GuestName, OpratingTime"
                      " from T_IssueCardRecord order by rowid");
        for (record.Open(); !record.Eof(); record.Next()) {
            where = "T_IssueCardRecord row " + std::to_string(records + 1);
            target.CopyRecordRow(
                {record.FieldAsStoredText("RegisterId"), record.FieldAsStoredText("CardNo"),
                 record.FieldAsStoredText("RoomNo"), record.FieldAsStoredText("CardType"),
                 DateTimeValue(record.FieldAsStoredText("LastCheckInTime")),
                 DateTimeValue(record.FieldAsStoredText("CheckInTime")),
                 DateTimeValue(record.FieldAsStoredText("CheckOutTime")),
                 FlagValue(record.FieldAsStoredText("IsCopy")),
                 record.FieldAsStoredText("GuestName"),
                 DateTimeValue(record.FieldAsStoredText("OpratingTime"))});
            ++records;
        }
        record.Close();
        where = "the commit";
        target.Commit();
        std::printf("copied %ld rooms and %ld issue records from %s to %s\n", rooms, records,
                    file.c_str(), GbkToUtf8(target.Describe()).c_str());
        return 0;
    } catch (const std::exception& e) {
        Fail(std::string(e.what()) + " (at " + where + "); nothing copied");
        return 1;
    }
}
