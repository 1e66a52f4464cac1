#include "doorlock/PgRecordStoreUnit.h"

#include "doorlock/DbAccessUnit.h"
#include "platform/CodePage.h"

#include <cerrno>
#include <cstdlib>
#include <libpq-fe.h>
#include <poll.h>

struct TPgStatement {
    unsigned bit; // in TPgRecordStore::prepared_
    const char* name;
    const char* sql;
    int params;
};

namespace {

// Milliseconds a statement may take on top of the room lock's time-out.
constexpr int kStatementMs = 3000;
// connect_timeout when the connection text sets none, in seconds.
constexpr const char* kConnectSeconds = "3";

const TPgStatement kLockRoom{1u << 0, "doorlock_lock_room",
                             "select pg_advisory_xact_lock(hashtextextended($1, 0))", 1};
const TPgStatement kGetTime{1u << 1, "doorlock_get_time",
                            "select LastCheckInTime from T_Room where RoomNo=$1", 1};
const TPgStatement kUpdateTime{1u << 2, "doorlock_update_time",
                               "update T_Room set LastCheckInTime=$1 where RoomNo=$2", 2};
const TPgStatement kAddRoom{1u << 3, "doorlock_add_room",
                            "insert into T_Room(RoomNo, LastCheckInTime) Values($1, $2)", 2};
const TPgStatement kAddRecord{
    1u << 4, "doorlock_add_record",
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
    " Values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
    10};
const TPgStatement kCountRows{
    1u << 5, "doorlock_count_rows",
    "select (select count(*) from T_Room) + (select count(*) from T_IssueCardRecord)", 0};

std::string Trimmed(const char* message) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    return text.empty() ? std::string("unknown database error") : text;
}

[[noreturn]] void Raise(const std::string& utf8) {
    throw EDbError(Utf8ToGbk(utf8));
}

TPgRecordStore::Value Text(const std::string& gbk) {
    return GbkToUtf8(gbk);
}

TPgRecordStore::Value Time(TDateTime value) {
    return DateTimeToDbText(value);
}

} // namespace

TPgRecordStore::TPgRecordStore(std::string connection, int roomLockTimeoutMs)
    : connection_(std::move(connection)), roomLockTimeoutMs_(roomLockTimeoutMs) {}

TPgRecordStore::~TPgRecordStore() {
    Drop();
}

std::string TPgRecordStore::Describe() const {
    std::string text = "PostgreSQL";
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection_.c_str(), &error);
    if (options == nullptr) {
        PQfreemem(error);
        return text + " (" + GBK("连接串无法解读") + ")";
    }
    // Where and as whom; never the password.
    for (const char* key : {"service", "host", "hostaddr", "port", "dbname", "user"}) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (std::string(o->keyword) == key && o->val != nullptr && *o->val != '\0') {
                text += std::string(" ") + key + "=" + Utf8ToGbk(o->val);
            }
        }
    }
    PQconninfoFree(options);
    return text;
}

int TPgRecordStore::StatementMs() const {
    return roomLockTimeoutMs_ + kStatementMs;
}

void TPgRecordStore::Drop() noexcept {
    if (conn_ != nullptr) {
        PQfinish(conn_);
        conn_ = nullptr;
    }
    prepared_ = 0;
}

void TPgRecordStore::Connect() {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
        return;
    }
    Drop();
    // The connection text may set its own connect_timeout and
    // application_name; the client encoding is always the program's.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", "client_encoding",
                          nullptr};
    const char* values[] = {kConnectSeconds, "doorlock", connection_.c_str(), "UTF8", nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (conn == nullptr) {
        Raise("out of memory");
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string message = Trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        Raise(message);
    }
    conn_ = conn;
    if (PQsetnonblocking(conn_, 1) != 0) {
        RaiseConnectionError();
    }
    const std::string setup =
        "set DateStyle = 'ISO, YMD'; set lock_timeout = " + std::to_string(roomLockTimeoutMs_) +
        "; set statement_timeout = " + std::to_string(StatementMs());
    RunText(setup.c_str());
}

void TPgRecordStore::RaiseConnectionError() {
    const std::string message = Trimmed(conn_ != nullptr ? PQerrorMessage(conn_) : nullptr);
    Drop();
    Raise(message);
}

void TPgRecordStore::WaitUntilReady(Clock::time_point deadline) {
    for (;;) {
        const int flushed = PQflush(conn_);
        if (flushed < 0) {
            RaiseConnectionError();
        }
        if (flushed == 0 && PQisBusy(conn_) == 0) {
            return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            // Whatever the server does with it now, this connection is
            // given up; the next operation makes a new one.
            Drop();
            Raise("the database server did not answer within " +
                  std::to_string(StatementMs() / 1000 + 1) + " seconds");
        }
        pollfd watch{PQsocket(conn_), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        const int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            RaiseConnectionError();
        }
        if (ready > 0 && (watch.revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
            PQconsumeInput(conn_) == 0) {
            RaiseConnectionError();
        }
    }
}

TPgRecordStore::Result TPgRecordStore::Finish() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(StatementMs() + 1000);
    Result last(nullptr, &PQclear);
    std::string error;
    for (;;) {
        WaitUntilReady(deadline);
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) {
            break;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && error.empty()) {
            // The server's message itself, without severity and context.
            const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
            error = Trimmed(primary != nullptr ? primary : PQresultErrorMessage(result));
        }
        last.reset(result);
    }
    if (PQstatus(conn_) != CONNECTION_OK) {
        if (error.empty()) {
            error = Trimmed(PQerrorMessage(conn_));
        }
        Drop();
    }
    if (!error.empty()) {
        Raise(error);
    }
    return last;
}

TPgRecordStore::Result TPgRecordStore::RunText(const char* sql) {
    Connect();
    if (PQsendQuery(conn_, sql) == 0) {
        RaiseConnectionError();
    }
    return Finish();
}

TPgRecordStore::Result TPgRecordStore::Run(const TPgStatement& statement, const Value* values) {
    Connect();
    if ((prepared_ & statement.bit) == 0) {
        if (PQsendPrepare(conn_, statement.name, statement.sql, statement.params, nullptr) == 0) {
            RaiseConnectionError();
        }
        Finish();
        prepared_ |= statement.bit;
    }
    const char* params[10] = {};
    for (int i = 0; i < statement.params; ++i) {
        params[i] = values[i] ? values[i]->c_str() : nullptr;
    }
    if (PQsendQueryPrepared(conn_, statement.name, statement.params, params, nullptr, nullptr, 0) ==
        0) {
        RaiseConnectionError();
    }
    return Finish();
}

void TPgRecordStore::Open() {
    Connect();
}

void TPgRecordStore::Begin() {
    RunText("begin");
}

void TPgRecordStore::BeginCard(const std::string& roomKey) {
    // A connection the server has dropped since the last card (a restart,
    // an idle time-out) shows only when it is used: then one new try.
    const bool wasConnected = conn_ != nullptr;
    try {
        RunText("begin");
    } catch (const EDbError&) {
        if (!wasConnected || conn_ != nullptr) {
            throw;
        }
        RunText("begin");
    }
    const Value key = Text(roomKey);
    Run(kLockRoom, &key);
}

void TPgRecordStore::Commit() {
    const Result result = RunText("commit");
    // A transaction that an error had ended answers its commit with a
    // rollback.
    if (std::string(PQcmdStatus(result.get())) != "COMMIT") {
        Raise("the transaction was rolled back");
    }
}

void TPgRecordStore::Rollback() noexcept {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK ||
        PQtransactionStatus(conn_) == PQTRANS_IDLE) {
        return;
    }
    try {
        RunText("rollback");
    } catch (...) {
        // The connection is dropped then; the server ends the transaction.
    }
}

TDateTime TPgRecordStore::GetLastCheckInTime(const std::string& RoomNo) {
    const Value key = Text(RoomNo);
    const Result result = Run(kGetTime, &key);
    if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0) != 0) {
        return 0;
    }
    return DbTextToDateTime(PQgetvalue(result.get(), 0, 0));
}

int TPgRecordStore::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
    const Value values[] = {Time(LastCheckInTime), Text(RoomNo)};
    const Result result = Run(kUpdateTime, values);
    return std::atoi(PQcmdTuples(result.get()));
}

void TPgRecordStore::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    const Value values[] = {Text(RoomNo), Time(LastCheckInTime)};
    Run(kAddRoom, values);
}

void TPgRecordStore::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                        const std::string& RoomNo, std::int32_t CardType,
                                        TDateTime LastCheckInTime, TDateTime CheckInTime,
                                        TDateTime CheckOutTime, bool IsCopy,
                                        const std::string& GuestName, TDateTime OpratingTime) {
    const Value values[] = {Text(RegisterId),      Text(CardNo),
                            Text(RoomNo),          std::to_string(CardType),
                            Time(LastCheckInTime), Time(CheckInTime),
                            Time(CheckOutTime),    std::string(IsCopy ? "true" : "false"),
                            Text(GuestName),       Time(OpratingTime)};
    Run(kAddRecord, values);
}

std::int64_t TPgRecordStore::CountRows() {
    const Result result = Run(kCountRows, nullptr);
    return std::atoll(PQgetvalue(result.get(), 0, 0));
}

void TPgRecordStore::CopyRoomRow(const std::array<Value, 2>& row) {
    Run(kAddRoom, row.data());
}

void TPgRecordStore::CopyRecordRow(const std::array<Value, 10>& row) {
    Run(kAddRecord, row.data());
}
