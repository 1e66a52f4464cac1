#include "doorlock/SqliteRecordStoreUnit.h"

#include "doorlock/DbAccessUnit.h"
#include "platform/CodePage.h"

TSqliteRecordStore::TSqliteRecordStore(std::string databaseFileName, int lockTimeoutMs)
    : databaseFileName_(std::move(databaseFileName)), lockTimeoutMs_(lockTimeoutMs),
      // The blank before the semicolon belongs to the connection text; the
      // access layer trims it off the file name.
      connectionString_("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + databaseFileName_ +
                        " ;Persist Security Info=False;Jet OLEDB:Database Password="),
      connection_(std::make_unique<DbConnection>()),
      query_(std::make_unique<DbQuery>(*connection_)) {
    connection_->SetConnectionString(connectionString_);
    connection_->SetBusyTimeout(lockTimeoutMs);
}

TSqliteRecordStore::~TSqliteRecordStore() {
    Rollback();
    query_.reset();
    connection_.reset();
}

std::string TSqliteRecordStore::Describe() const {
    return "SQLite " + databaseFileName_;
}

void TSqliteRecordStore::Open() {
    connection_->Open();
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

std::unique_ptr<TRecordStore> TSqliteRecordStore::Twin() const {
    return std::make_unique<TSqliteRecordStore>(databaseFileName_, lockTimeoutMs_);
}

void TSqliteRecordStore::Run(const char* sql) {
    query_->ClearSql();
    query_->AddSql(sql);
    query_->ExecSql();
}

void TSqliteRecordStore::BeginCard(const std::string& /*roomKey*/) {
    Run("begin immediate");
}

void TSqliteRecordStore::Commit() {
    Run("commit");
}

void TSqliteRecordStore::Savepoint() {
    Run("savepoint doorlock_card");
}

void TSqliteRecordStore::RollbackToSavepoint() {
    Run("rollback to doorlock_card");
}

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
    const TDateTime result = query_->Eof() ? 0 : query_->FieldAsDateTime("LastCheckInTime");
    query_->Close();
    return result;
}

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
    query_->Close();
    query_->ClearSql();
    query_->AddSql("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                   "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, "
                   "OpratingTime)");
    query_->AddSql(" Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, "
                   ":CheckInTime, :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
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
    if (query_->ExecSql() != 1) {
        throw EDbError(GBK("发卡记录未能加入"));
    }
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
    if (query_->ExecSql() == 0) {
        throw EDbError(GBK("发卡记录已不在，卡号未能记下"));
    }
}
