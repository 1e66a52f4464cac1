#include "doorlock/DoorlockRecordManagerUnit.h"

#include "doorlock/DbAccessUnit.h"
#include "platform/CodePage.h"
#include "shell/LogFileUnit.h"

#include <exception>

std::unique_ptr<TDoorlockRecordManager> gRecordManager;

namespace {

// The store reports nothing to its callers: the failure's message alone
// becomes one log entry.
void LogFailure(const std::exception& e) {
    WriteErrorLog(e.what());
}

} // namespace

TDoorlockRecordManager::TDoorlockRecordManager()
    : DbConnection_(std::make_unique<DbConnection>()),
      DbQuery_(std::make_unique<DbQuery>(*DbConnection_)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    DbQuery_.reset();
    DbConnection_.reset();
}

void TDoorlockRecordManager::SetDatabaseFileName(const std::string& fileName) {
    std::lock_guard lock(mutex_);
    databaseFileName_ = fileName;
    // The blank before the semicolon belongs to the connection text; the
    // access layer trims it off the file name.
    connectionString_ = "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + databaseFileName_ +
                        " ;Persist Security Info=False;Jet OLEDB:Database Password=";
    DbQuery_->Close();
    DbConnection_->Close();
    DbConnection_->SetConnectionString(connectionString_);
}

void TDoorlockRecordManager::Open() {
    std::lock_guard lock(mutex_);
    DbConnection_->Open();
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    std::lock_guard lock(mutex_);
    try {
        DbQuery_->Close();
        DbQuery_->ClearSql();
        DbQuery_->AddSql("select LastCheckInTime from T_Room where RoomNo=:RoomNo");
        DbQuery_->SetText("RoomNo", RoomNo);
        DbQuery_->Open();
        // Several rows for one room: the first that the database delivers.
        const TDateTime result = DbQuery_->Eof() ? 0 : DbQuery_->FieldAsDateTime("LastCheckInTime");
        DbQuery_->Close();
        return result;
    } catch (const std::exception& e) {
        LogFailure(e);
        // The callers take 0 as "no stored time".
        return 0;
    }
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& RoomNo,
                                                   TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    int changed = 0;
    try {
        DbQuery_->Close();
        DbQuery_->ClearSql();
        DbQuery_->AddSql("update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
        DbQuery_->SetDateTime("LastCheckInTime", LastCheckInTime);
        DbQuery_->SetText("RoomNo", RoomNo);
        changed = DbQuery_->ExecSql();
        DbQuery_->Close();
    } catch (const std::exception& e) {
        LogFailure(e);
        return;
    }
    if (changed == 0) {
        AddRoomLocked(RoomNo, LastCheckInTime);
    }
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    AddRoomLocked(RoomNo, LastCheckInTime);
}

void TDoorlockRecordManager::AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime) {
    try {
        DbQuery_->Close();
        DbQuery_->ClearSql();
        DbQuery_->AddSql(
            "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
        DbQuery_->SetText("RoomNo", RoomNo);
        DbQuery_->SetDateTime("LastCheckInTime", LastCheckInTime);
        DbQuery_->ExecSql();
        DbQuery_->Close();
    } catch (const std::exception& e) {
        LogFailure(e);
        return;
    }
    WriteLog(GBK("新建房间") + RoomNo);
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    std::lock_guard lock(mutex_);
    try {
        DbQuery_->Close();
        DbQuery_->ClearSql();
        DbQuery_->AddSql("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, "
                         "LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, "
                         "OpratingTime)");
        DbQuery_->AddSql(" Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, "
                         ":CheckInTime, :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
        DbQuery_->SetText("RegisterId", RegisterId);
        DbQuery_->SetText("CardNo", CardNo);
        DbQuery_->SetText("RoomNo", RoomNo);
        DbQuery_->SetInteger("CardType", CardType);
        DbQuery_->SetDateTime("LastCheckInTime", LastCheckInTime);
        DbQuery_->SetDateTime("CheckInTime", CheckInTime);
        DbQuery_->SetDateTime("CheckOutTime", CheckOutTime);
        DbQuery_->SetBoolean("IsCopy", IsCopy);
        DbQuery_->SetText("GuestName", GuestName);
        DbQuery_->SetDateTime("OpratingTime", OpratingTime);
        DbQuery_->ExecSql();
        DbQuery_->Close();
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

void StartRecordManager(const std::string& dir) {
    try {
        gRecordManager = std::make_unique<TDoorlockRecordManager>();
        gRecordManager->SetDatabaseFileName(dir + "Client.mdb");
        gRecordManager->Open();
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
}

void StopRecordManager() {
    gRecordManager.reset();
}
