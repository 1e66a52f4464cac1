/*
 * Keeps the rooms' last check-in times and the records of issued cards in one SQLite file, through
 * one connection and one query object that the methods share. A card runs as BeginCard, then the
 * reads and writes of T_Room and T_IssueCardRecord, then Commit or Rollback, with a savepoint for
 * undoing part of it. A method that binds values first closes query_ and clears its text, so a
 * result has to be read out before the next method is called. OpenAndUpgrade runs where a newly
 * opened file may be met and settles deskColumn_, which decides the SQL of the record insert and
 * the listing.
 */
#include "doorlock/SqliteRecordStoreUnit.h"

#include "doorlock/DbAccessUnit.h"
#include "platform/CodePage.h"

#include <algorithm>

namespace {

// Only the letters A to Z lose their case, as with SQLite's own column names: "desk" matches
// "Desk", other bytes must be equal. The lengths are compared too, so a mere prefix is no match.
bool HasColumn(const std::vector<std::string>& columns, std::string_view name) {
    const auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return std::any_of(columns.begin(), columns.end(), [&](const std::string& column) {
        return std::equal(column.begin(), column.end(), name.begin(), name.end(),
                          [&](char a, char b) { return lower(a) == lower(b); });
    });
}

// A stored moment as ForEachIssueRecord gives it.
std::string MomentText(const std::optional<std::string>& stored) {
    // NULL and an empty text both come out as "", so the receiver of a row cannot tell them apart.
    if (!stored || stored->empty()) {
        return std::string();
    }
    try {
        // Parsing and formatting again brings each readable moment into the same form.
        return DateTimeToDbText(DbTextToDateTime(*stored));
    } catch (const EDbError&) {
        return Utf8ToGbk(*stored); // what another tool wrote, as it is
    }
}

} // namespace

// The initialisers depend on the order of the members in the class: connectionString_ reads
// databaseFileName_, and query_ is bound to *connection_, so each must stay declared after what it
// uses.
TSqliteRecordStore::TSqliteRecordStore(std::string databaseFileName, int lockTimeoutMs,
                                       bool readOnly)
    : databaseFileName_(std::move(databaseFileName)), lockTimeoutMs_(lockTimeoutMs),
      readOnly_(readOnly),
      // The blank before the semicolon belongs to the connection text; the
      // access layer trims it off the file name. A name that holds ";" (or
      // blanks at its ends) is quoted, so that it is read back whole.
      connectionString_(
          "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + ConnectionValue(databaseFileName_) +
          " ;Persist Security Info=False;Jet OLEDB:Database Password="),
      connection_(std::make_unique<DbConnection>()),
      query_(std::make_unique<DbQuery>(*connection_)) {
    connection_->SetConnectionString(connectionString_);
    connection_->SetBusyTimeout(lockTimeoutMs);
    connection_->SetReadOnly(readOnly);
}

// Rollback still needs both objects, so it comes first; query_ goes next because it refers to the
// connection.
TSqliteRecordStore::~TSqliteRecordStore() {
    Rollback();
    query_.reset();
    connection_.reset();
}

std::string TSqliteRecordStore::Describe() const {
    return "SQLite " + databaseFileName_;
}

// A result still open on query_ is ended before the connection does the copy.
std::int64_t TSqliteRecordStore::BackupTo(const std::string& target) {
    query_->Close();
    return connection_->BackupTo(target);
}

void TSqliteRecordStore::Open() {
    OpenAndUpgrade();
}

void TSqliteRecordStore::OpenAndUpgrade() {
    connection_->Open();
    // The generation tells one opening of the file from the next, so the schema is looked at once
    // per opening and later calls cost a comparison. It is stored after Upgrade has returned: if
    // Upgrade throws, the next call tries again.
    if (connection_->Generation() == upgradedGeneration_) {
        return;
    }
    // What stays missing is named at start-up; records go on without it.
    std::string refusal;
    Upgrade(refusal);
    upgradedGeneration_ = connection_->Generation();
}

bool TSqliteRecordStore::HasIndex(const char* name) {
    query_->Close();
    query_->ClearSql();
    query_->AddSql("select count(*) as n from sqlite_master where type = 'index' and "
                   "lower(name) = lower(:Name)");
    query_->SetText("Name", name);
    query_->Open();
    // count(*) gives one row even when nothing matches, so no Eof test is needed before reading
    // it.
    const bool found = query_->FieldAsStoredText("n").value_or("0") != "0";
    query_->Close();
    return found;
}

// Returns the names of what is still lacking afterwards, whether or not a statement failed;
// `refusal` receives the first error text only. Must run outside a card's transaction, or a
// rollback of the card would take the new column away again.
std::vector<std::string> TSqliteRecordStore::Upgrade(std::string& refusal) {
    std::vector<std::string> missing;
    // No columns means that the table does not exist; there is nothing to extend, and this is not
    // reported as missing.
    if (ColumnsOf("T_IssueCardRecord").empty()) {
        deskColumn_ = false;
        return missing;
    }
    // A refused statement must not stop the next step or the opening, so its error is kept as text
    // instead of thrown. For a read-only store nothing is run, yet the checks below still find out
    // what the file has.
    const auto tryRun = [&](const char* sql) {
        if (readOnly_) {
            return;
        }
        try {
            Run(sql);
        } catch (const EDbError& e) {
            if (refusal.empty()) {
                refusal = e.what();
            }
        }
    };
    if (!HasColumn(ColumnsOf("T_IssueCardRecord"), "Desk")) {
        // Rows written before keep no desk (NULL).
        tryRun("alter table T_IssueCardRecord add column Desk TEXT");
    }
    // Another program may have added it meanwhile: what counts is whether
    // it is there now.
    deskColumn_ = HasColumn(ColumnsOf("T_IssueCardRecord"), "Desk");
    if (!deskColumn_) {
        missing.emplace_back(kDeskColumn);
    }
    // The index serves the listing of one room by time. Lacking it costs speed only, so no flag is
    // kept for it as there is for Desk.
    if (!HasIndex(kRoomTimeIndex)) {
        tryRun("create index if not exists IX_IssueCardRecord_RoomTime"
               " on T_IssueCardRecord(RoomNo, OpratingTime)");
        if (!HasIndex(kRoomTimeIndex)) {
            missing.emplace_back(kRoomTimeIndex);
        }
    }
    return missing;
}

std::vector<TTableColumns> TSqliteRecordStore::UsedColumns() const {
    return {kRoomColumns, kIssueRecordColumns};
}

// Hands the matching rows to `each`, newest first, while the statement is still open. `each` must
// therefore not call this store: another method would close query_ in the middle of the loop. An
// exception from `each` ends the listing and reaches the caller.
void TSqliteRecordStore::ForEachIssueRecord(
    const TIssueRecordQuery& query, const std::function<void(const TIssueRecordRow&)>& each) {
    OpenAndUpgrade();
    query_->Close();
    query_->ClearSql();
    query_->AddSql(deskColumn_
                       ? "select OpratingTime, RoomNo, Desk, CardNo, IsCopy, GuestName,"
                       : "select OpratingTime, RoomNo, '' as Desk, CardNo, IsCopy, GuestName,");
    query_->AddSql(" LastCheckInTime, CheckInTime, CheckOutTime from T_IssueCardRecord");
    query_->AddSql(query.kind == TIssueRecordQuery::Kind::Room ? " where RoomNo = :Key"
                                                               : " where CardNo = :Key");
    query_->SetText("Key", query.key);
    // The stored texts compare as the moments they are.
    if (query.Since) {
        // Since is included and Before is not, so of two ranges that meet at 12:00:00 only the
        // later one holds a record of that second.
        query_->AddSql(" and OpratingTime >= :Since");
        query_->SetDateTime("Since", *query.Since);
    }
    if (query.Before) {
        query_->AddSql(" and OpratingTime < :Before");
        query_->SetDateTime("Before", *query.Before);
    }
    // Records of the same moment are ordered by rowid, the higher one first, which keeps the order
    // definite.
    query_->AddSql(" order by OpratingTime desc, rowid desc");
    // The engine steps through the result row by row: a room's records come
    // along its index by room and time, already in order.
    try {
        for (query_->Open(); !query_->Eof(); query_->Next()) {
            const auto text = [this](const char* column) {
                return Utf8ToGbk(query_->FieldAsStoredText(column).value_or(""));
            };
            // NULL, "" and "0" mean no copy; any other text, such as "1" or "-1", means a copy.
            const std::optional<std::string> copy = query_->FieldAsStoredText("IsCopy");
            each({MomentText(query_->FieldAsStoredText("OpratingTime")), text("RoomNo"),
                  text("Desk"), text("CardNo"), copy && !copy->empty() && *copy != "0",
                  text("GuestName"), MomentText(query_->FieldAsStoredText("LastCheckInTime")),
                  MomentText(query_->FieldAsStoredText("CheckInTime")),
                  MomentText(query_->FieldAsStoredText("CheckOutTime"))});
        }
    } catch (...) {
        // An unfinished select would keep its read lock on the file, so it is closed before the
        // error goes on.
        query_->Close();
        throw;
    }
    query_->Close();
}

std::vector<std::string> TSqliteRecordStore::ColumnsOf(const std::string& table) {
    query_->Close();
    query_->ClearSql();
    query_->AddSql("select name from pragma_table_info(:Table)");
    query_->SetText("Table", table);
    std::vector<std::string> columns;
    for (query_->Open(); !query_->Eof(); query_->Next()) {
        columns.push_back(Utf8ToGbk(query_->FieldAsStoredText("name").value_or("")));
    }
    query_->Close();
    return columns;
}

// The twin has its own connection and query, so it shares no transaction with this store. The desk
// is copied by hand because it is not a constructor argument; deskColumn_ is found out at the
// twin's own opening.
std::unique_ptr<TRecordStore> TSqliteRecordStore::Twin() const {
    auto twin = std::make_unique<TSqliteRecordStore>(databaseFileName_, lockTimeoutMs_, readOnly_);
    twin->SetDesk(desk_);
    return twin;
}

void TSqliteRecordStore::Run(const char* sql) {
    query_->ClearSql();
    query_->AddSql(sql);
    query_->ExecSql();
}

void TSqliteRecordStore::BeginCard(const std::string& /*roomKey*/) {
    // Has to come before "begin immediate", so that a column or index being added does not become
    // part of the card's transaction.
    OpenAndUpgrade();
    Run("begin immediate");
}

// Only probes the write lock: it is taken and given back at once. True means that it was free at
// that moment, so BeginCard takes it anew and may still have to wait. A busy file gives false, or
// the exception itself on the last look; other errors are thrown in either case.
bool TSqliteRecordStore::TryRoom(const std::string& /*roomKey*/, bool lastLook, int patienceMs) {
    // Another connection's write lock answers "database is locked" after
    // the patience, also while the file is opened.
    connection_->SetBusyTimeout(patienceMs);
    try {
        OpenAndUpgrade();
        Run("begin immediate");
    } catch (const EDbBusy&) {
        // The full time-out is put back on every way out, since later statements on this
        // connection would otherwise give up after the short patience.
        connection_->SetBusyTimeout(lockTimeoutMs_);
        if (lastLook) {
            throw;
        }
        return false;
    } catch (...) {
        connection_->SetBusyTimeout(lockTimeoutMs_);
        throw;
    }
    connection_->SetBusyTimeout(lockTimeoutMs_);
    Rollback();
    return true;
}

void TSqliteRecordStore::Commit() {
    // A file deleted or replaced during the card would take its records
    // along: the commit then fails instead.
    connection_->CheckStillNamed();
    // When the check above throws, the transaction is still open and the caller has to end it with
    // Rollback.
    Run("commit");
}

void TSqliteRecordStore::Savepoint() {
    Run("savepoint doorlock_card");
}

// Undoes what followed the savepoint but leaves the transaction open, so the earlier changes can
// still be committed.
void TSqliteRecordStore::RollbackToSavepoint() {
    Run("rollback to doorlock_card");
}

// The destructor and TryRoom call this without knowing whether a transaction is open, so errors
// are swallowed; one leaving a noexcept method would end the program.
void TSqliteRecordStore::Rollback() noexcept {
    try {
        query_->Close();
        if (connection_->Connected()) {
            // Also when a failed statement has already ended the
            // transaction: then there is nothing to undo.
            DbQuery rollback(*connection_);
            rollback.AddSql("rollback");
            rollback.ExecSql();
        }
    } catch (...) {
        // "no transaction is active"
    }
}

TDateTime TSqliteRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
    query_->Close();
    query_->ClearSql();
    query_->AddSql("select LastCheckInTime from T_Room where RoomNo=:RoomNo");
    query_->SetText("RoomNo", RoomNo);
    query_->Open();
    // An unknown room gives 0.
    const TDateTime result = query_->Eof() ? 0 : query_->FieldAsDateTime("LastCheckInTime");
    query_->Close();
    return result;
}

// Returns the number of rows changed; 0 means that the room has no row yet, which AddRoom can
// supply.
int TSqliteRecordStore::UpdateLastCheckInTime(const std::string& RoomNo,
                                              TDateTime LastCheckInTime) {
    query_->Close();
    query_->ClearSql();
    query_->AddSql("update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    query_->SetDateTime("LastCheckInTime", LastCheckInTime);
    query_->SetText("RoomNo", RoomNo);
    return query_->ExecSql();
}

void TSqliteRecordStore::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    query_->Close();
    query_->ClearSql();
    query_->AddSql("insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
    query_->SetText("RoomNo", RoomNo);
    query_->SetDateTime("LastCheckInTime", LastCheckInTime);
    query_->ExecSql();
}

std::int64_t TSqliteRecordStore::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    // Within a card the generation is normally unchanged and this returns at once.
    OpenAndUpgrade();
    // Desk is named only when the column exists and a desk is set; the column list and the value
    // list must both follow this one flag.
    const bool desk = deskColumn_ && !desk_.empty();
    query_->Close();
    query_->ClearSql();
    query_->AddSql("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                   "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, "
                   "OpratingTime");
    query_->AddSql(desk ? ", Desk)" : ")");
    query_->AddSql(" Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, "
                   ":CheckInTime, :CheckOutTime, :IsCopy, :GuestName, :OpratingTime");
    query_->AddSql(desk ? ", :Desk)" : ")");
    if (desk) {
        query_->SetText("Desk", desk_);
    }
    query_->SetText("RegisterId", RegisterId);
    query_->SetText("CardNo", CardNo);
    query_->SetText("RoomNo", RoomNo);
    query_->SetInteger("CardType", CardType);
    query_->SetDateTime("LastCheckInTime", LastCheckInTime);
    query_->SetDateTime("CheckInTime", CheckInTime);
    query_->SetDateTime("CheckOutTime", CheckOutTime);
    query_->SetBoolean("IsCopy", IsCopy);
    query_->SetText("GuestName", GuestName);
    query_->SetDateTime("OpratingTime", OpratingTime);
    // Throwing here lets the caller roll back instead of committing a card without its record.
    if (query_->ExecSql() != 1) {
        throw EDbError(GBK("发卡记录未能加入"));
    }
    // Read straight after the insert, because the next insert on this connection would replace it.
    // SetIssueCardNo finds the row by this value.
    return connection_->LastInsertRowId();
}

void TSqliteRecordStore::SetIssueCardNo(std::int64_t record, const std::string& CardNo,
                                        TDateTime OpratingTime) {
    query_->Close();
    query_->ClearSql();
    query_->AddSql("update T_IssueCardRecord set CardNo=:CardNo, OpratingTime=:OpratingTime "
                   "where rowid=:Record");
    query_->SetText("CardNo", CardNo);
    query_->SetDateTime("OpratingTime", OpratingTime);
    query_->SetInt64("Record", record);
    // No row changed means that the record is gone; the error keeps the loss of the number from
    // passing unnoticed.
    if (query_->ExecSql() == 0) {
        throw EDbError(GBK("发卡记录已不在，卡号未能记下"));
    }
}
