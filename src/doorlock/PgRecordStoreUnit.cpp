#include "doorlock/PgRecordStoreUnit.h"

#include "doorlock/DbAccessUnit.h"
#include "platform/CodePage.h"
#include "platform/SecretText.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/stat.h>
#include <utility>

struct TPgStatement {
    unsigned bit; // in TPgRecordStore::prepared_
    const char* name;
    const char* sql;
    int params;
};

namespace {

// Milliseconds a statement may take on top of the room lock's time-out.
constexpr int kStatementMs = 3000;
// Milliseconds a card's statement may take on top of the room lock's
// time-out on the server: a lock that is not had is then reported as such.
constexpr int kCardStatementMs = 500;
// Milliseconds this side waits, on top of the room lock's time-out from
// BeginCard, for the answer to a card's statement before the card is
// written: the server's own time-outs come first.
constexpr int kCardAnswerMs = 1000;
// The issue records one fetch of ForEachIssueRecord takes.
constexpr int kFetchedRows = 1000;
constexpr const char* kFetchRecords = "fetch 1000 from doorlock_records";
// connect_timeout when the connection text sets none, in seconds.
constexpr const char* kConnectSeconds = "3";

// The room's lock, with the lock's and the statements' time-outs of the
// transaction ($2, $3: SET LOCAL) set first, in the order of the select list:
// the lock's wait already has its own.
const TPgStatement kLockRoom{
    1u << 0, "doorlock_lock_room",
    "select set_config('lock_timeout', $2, true), set_config('statement_timeout', $3, true),"
    " pg_advisory_xact_lock(hashtextextended($1, 0))",
    3};
const TPgStatement kBegin{1u << 10, "doorlock_begin", "begin", 0};
const TPgStatement kCommit{1u << 11, "doorlock_commit", "commit", 0};
const TPgStatement kRollback{1u << 12, "doorlock_rollback", "rollback", 0};
const TPgStatement kSavepoint{1u << 13, "doorlock_savepoint", "savepoint doorlock_card", 0};
const TPgStatement kUndo{1u << 14, "doorlock_undo", "rollback to savepoint doorlock_card", 0};
// Outside a transaction the statement is a transaction of its own: the lock
// goes with its end.
const TPgStatement kTryRoom{1u << 9, "doorlock_try_room",
                            "select pg_try_advisory_xact_lock(hashtextextended($1, 0))", 1};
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
    " Values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) returning Id",
    10};
const TPgStatement kAddRecordDesk{
    1u << 8, "doorlock_add_record_desk",
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime, Desk)\n"
    " Values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) returning Id",
    11};
const TPgStatement kCountRows{
    1u << 5, "doorlock_count_rows",
    "select (select count(*) from T_Room) + (select count(*) from T_IssueCardRecord)", 0};
const TPgStatement kSetCardNo{1u << 6, "doorlock_set_card_no",
                              "update T_IssueCardRecord set CardNo=$1, OpratingTime=$2 where Id=$3",
                              3};
const TPgStatement kColumns{1u << 7, "doorlock_columns",
                            "select attname from pg_attribute where attrelid = to_regclass($1)"
                            " and attnum > 0 and not attisdropped order by attnum",
                            1};

// A moment column read as the program stores moments in Client.mdb.
std::string Moment(const char* column) {
    return std::string("to_char(") + column + ", 'YYYY-MM-DD HH24:MI:SS.MS')";
}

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
    : connection_(std::move(connection)), roomLockTimeoutMs_(roomLockTimeoutMs) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(connection_.c_str(), &error);
    if (options == nullptr) {
        quotedSecrets_ = ConnectionSecrets(connection_);
    }
    PQconninfoFree(options);
    PQfreemem(error);
}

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
    // Where and as whom, and the password file; never the password.
    bool passfile = false;
    for (const char* key : {"service", "host", "hostaddr", "port", "dbname", "user", "passfile"}) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (std::string(o->keyword) == key && o->val != nullptr && *o->val != '\0') {
                text += std::string(" ") + key + "=" + Utf8ToGbk(o->val);
                passfile = passfile || std::string(key) == "passfile";
            }
        }
    }
    PQconninfoFree(options);
    if (const std::string file = PasswordFile(); !passfile && !file.empty()) {
        text += " passfile=" + file;
    }
    return text;
}

std::vector<TTableColumns> TPgRecordStore::UsedColumns() const {
    TTableColumns records = kIssueRecordColumns;
    records.columns.insert(records.columns.begin(), "Id");
    return {kRoomColumns, records};
}

std::string TPgRecordStore::PasswordFile() const {
    struct stat info {};
    return passwordFileWhenThere_ && ::stat(passwordFile_.c_str(), &info) != 0 ? std::string()
                                                                               : passwordFile_;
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
    deskColumn_.reset();
    queued_.clear();
}

void TPgRecordStore::Connect() {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
        return;
    }
    Drop();
    // The connection text may set its own connect_timeout, application_name
    // and passfile; the client encoding is always the program's.
    std::vector<const char*> keys = {"connect_timeout", "application_name"};
    std::vector<const char*> values = {kConnectSeconds, "doorlock"};
    const std::string passwordFile = PasswordFile();
    if (!passwordFile.empty()) {
        keys.push_back("passfile");
        values.push_back(passwordFile.c_str());
    }
    for (const auto& [key, value] :
         {std::pair<const char*, const char*>{"dbname", connection_.c_str()},
          {"client_encoding", "UTF8"},
          {nullptr, nullptr}}) {
        keys.push_back(key);
        values.push_back(value);
    }
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (conn == nullptr) {
        Raise("out of memory");
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        // A connection text libpq cannot parse is quoted, password and all.
        const std::string message = HideSecrets(Trimmed(PQerrorMessage(conn)), quotedSecrets_);
        PQfinish(conn);
        Raise(message);
    }
    conn_ = conn;
    if (PQsetnonblocking(conn_, 1) != 0) {
        RaiseConnectionError();
    }
    const std::string setup =
        "set DateStyle = 'ISO, YMD'; set lock_timeout = " + std::to_string(roomLockTimeoutMs_) +
        "; set statement_timeout = " + std::to_string(StatementMs()) +
        (readOnly_ ? "; set default_transaction_read_only = on" : "");
    RunText(setup.c_str());
}

void TPgRecordStore::RaiseConnectionError() {
    const std::string message = Trimmed(conn_ != nullptr ? PQerrorMessage(conn_) : nullptr);
    Drop();
    Raise(message);
}

void TPgRecordStore::WaitUntilReady(Clock::time_point deadline, int boundSeconds) {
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
            Raise("the database server did not answer within " + std::to_string(boundSeconds) +
                  " seconds");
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

TPgRecordStore::Clock::time_point TPgRecordStore::AnswerDeadline(int& boundSeconds) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(StatementMs() + 1000);
    boundSeconds = StatementMs() / 1000 + 1;
    if (cardDeadline_ && *cardDeadline_ < deadline) {
        deadline = *cardDeadline_;
        boundSeconds = (roomLockTimeoutMs_ + kCardAnswerMs) / 1000;
    }
    return deadline;
}

TPgRecordStore::Result TPgRecordStore::Finish() {
    int boundSeconds = 0;
    const auto deadline = AnswerDeadline(boundSeconds);
    Result last(nullptr, &PQclear);
    std::string error;
    for (;;) {
        WaitUntilReady(deadline, boundSeconds);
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

std::vector<TPgRecordStore::Result> TPgRecordStore::RunAll(const std::vector<Call>& calls) {
    Connect();
    if (PQenterPipelineMode(conn_) == 0) {
        RaiseConnectionError();
    }
    // What was sent, in order, each with one answer: the statements, and
    // before each one not yet prepared on this connection its preparing.
    struct Sent {
        const TPgStatement* statement;
        bool prepare;
    };
    std::vector<Sent> sent;
    unsigned preparing = 0;
    for (const Call& call : calls) {
        const TPgStatement& statement = *call.statement;
        if (((prepared_ | preparing) & statement.bit) == 0) {
            if (PQsendPrepare(conn_, statement.name, statement.sql, statement.params, nullptr) ==
                0) {
                RaiseConnectionError();
            }
            preparing |= statement.bit;
            sent.push_back({&statement, true});
        }
        const auto params = ParamTexts(statement, call.values);
        if (PQsendQueryPrepared(conn_, statement.name, statement.params, params.data(), nullptr,
                                nullptr, 0) == 0) {
            RaiseConnectionError();
        }
        sent.push_back({&statement, false});
    }
    if (PQpipelineSync(conn_) == 0) {
        RaiseConnectionError();
    }
    int boundSeconds = 0;
    const auto deadline = AnswerDeadline(boundSeconds);
    std::vector<Result> answers;
    std::size_t answered = 0;
    std::string error;
    for (;;) {
        WaitUntilReady(deadline, boundSeconds);
        PGresult* result = PQgetResult(conn_);
        if (result == nullptr) {
            // Between the answers of two statements; or the connection is
            // gone.
            if (PQstatus(conn_) != CONNECTION_OK) {
                break;
            }
            continue;
        }
        Result answer(result, &PQclear);
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
            break;
        }
        // After a refusal the server skips the rest up to the sync: those
        // answer PGRES_PIPELINE_ABORTED, without words of their own.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
            status != PGRES_PIPELINE_ABORTED && error.empty()) {
            const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
            error = Trimmed(primary != nullptr ? primary : PQresultErrorMessage(result));
        }
        if (answered < sent.size()) {
            if (!sent[answered].prepare) {
                answers.push_back(std::move(answer));
            } else if (status == PGRES_COMMAND_OK) {
                prepared_ |= sent[answered].statement->bit;
            }
        }
        ++answered;
    }
    if (PQstatus(conn_) != CONNECTION_OK || PQexitPipelineMode(conn_) == 0) {
        if (error.empty()) {
            error = Trimmed(PQerrorMessage(conn_));
        }
        Drop();
    }
    if (error.empty() && answered != sent.size()) {
        error = "unknown database error";
    }
    if (!error.empty()) {
        Raise(error);
    }
    return answers;
}

TPgRecordStore::Result TPgRecordStore::RunQueued(const TPgStatement* statement,
                                                 const Value* values) {
    // The card's statements so far went over this connection: on another
    // they would run outside its transaction.
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        queued_.clear();
        Raise("the connection to the database server was lost");
    }
    const std::vector<Queued> queued = std::move(queued_);
    queued_.clear();
    std::vector<Call> calls;
    for (const Queued& q : queued) {
        calls.push_back({q.statement, q.values.data()});
    }
    if (statement != nullptr) {
        calls.push_back({statement, values});
    }
    std::vector<Result> answers = RunAll(calls);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        PGresult* answer = answers[i].get();
        if (queued[i].check == Check::OwnRow && std::atoi(PQcmdTuples(answer)) == 0) {
            throw EDbError(GBK("发卡记录已不在，卡号未能记下"));
        }
        if (queued[i].check == Check::RecordKey) {
            if (PQntuples(answer) != 1 || PQgetisnull(answer, 0, 0) != 0) {
                throw EDbError(GBK("发卡记录未能加入"));
            }
            keptRecord_ = std::atoll(PQgetvalue(answer, 0, 0));
        }
    }
    return statement != nullptr ? std::move(answers.back()) : Result(nullptr, &PQclear);
}

TPgRecordStore::Result TPgRecordStore::RunText(const char* sql) {
    if (!queued_.empty()) {
        RunQueued(nullptr, nullptr);
    }
    Connect();
    if (PQsendQuery(conn_, sql) == 0) {
        RaiseConnectionError();
    }
    return Finish();
}

TPgRecordStore::Result TPgRecordStore::RunQuery(const std::string& sql,
                                                const std::vector<Value>& values) {
    if (!queued_.empty()) {
        RunQueued(nullptr, nullptr);
    }
    Connect();
    std::vector<const char*> params;
    for (const Value& value : values) {
        params.push_back(value ? value->c_str() : nullptr);
    }
    if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                          params.data(), nullptr, nullptr, 0) == 0) {
        RaiseConnectionError();
    }
    return Finish();
}

std::array<const char*, TPgRecordStore::kMostParams>
TPgRecordStore::ParamTexts(const TPgStatement& statement, const Value* values) {
    std::array<const char*, kMostParams> texts{};
    for (int i = 0; i < statement.params; ++i) {
        texts[i] = values[i] ? values[i]->c_str() : nullptr;
    }
    return texts;
}

TPgRecordStore::Result TPgRecordStore::Run(const TPgStatement& statement, const Value* values) {
    if (!queued_.empty()) {
        return RunQueued(&statement, values);
    }
    Connect();
    if ((prepared_ & statement.bit) == 0) {
        if (PQsendPrepare(conn_, statement.name, statement.sql, statement.params, nullptr) == 0) {
            RaiseConnectionError();
        }
        Finish();
        prepared_ |= statement.bit;
    }
    const auto params = ParamTexts(statement, values);
    if (PQsendQueryPrepared(conn_, statement.name, statement.params, params.data(), nullptr,
                            nullptr, 0) == 0) {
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

std::vector<std::string> TPgRecordStore::ColumnsOf(const std::string& table) {
    const Value name = Text(table);
    const Result result = Run(kColumns, &name);
    std::vector<std::string> columns;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        columns.push_back(Utf8ToGbk(PQgetvalue(result.get(), row, 0)));
    }
    return columns;
}

std::unique_ptr<TRecordStore> TPgRecordStore::Twin() const {
    auto twin = std::make_unique<TPgRecordStore>(connection_, roomLockTimeoutMs_);
    twin->SetDesk(desk_);
    twin->SetPasswordFile(passwordFile_, passwordFileWhenThere_);
    twin->SetReadOnly(readOnly_);
    return twin;
}

bool TPgRecordStore::HasDeskColumn() {
    if (!deskColumn_) {
        const std::vector<std::string> columns = ColumnsOf("T_IssueCardRecord");
        deskColumn_ = std::find(columns.begin(), columns.end(), "desk") != columns.end();
    }
    return *deskColumn_;
}

bool TPgRecordStore::HasRoomTimeIndex() {
    const Result result =
        RunQuery("select to_regclass($1) is not null", {Value(std::string(kRoomTimeIndex))});
    return std::string(PQgetvalue(result.get(), 0, 0)) == "t";
}

std::vector<std::string> TPgRecordStore::Upgrade(std::string& refusal) {
    std::vector<std::string> missing;
    if (ColumnsOf("T_IssueCardRecord").empty()) {
        return missing;
    }
    // Only what is missing is asked for: ALTER TABLE needs the tables'
    // owner even when it has nothing to do.
    const auto tryRun = [&](const char* sql) {
        try {
            RunText(sql);
        } catch (const EDbError& e) {
            if (refusal.empty()) {
                refusal = e.what();
            }
        }
    };
    if (!HasDeskColumn()) {
        tryRun("alter table T_IssueCardRecord add column if not exists Desk text");
        deskColumn_.reset();
        if (!HasDeskColumn()) {
            missing.emplace_back(kDeskColumn);
        }
    }
    if (!HasRoomTimeIndex()) {
        tryRun("create index if not exists IX_IssueCardRecord_RoomTime"
               " on T_IssueCardRecord (RoomNo, OpratingTime)");
        if (!HasRoomTimeIndex()) {
            missing.emplace_back(kRoomTimeIndex);
        }
    }
    return missing;
}

void TPgRecordStore::ForEachIssueRecord(const TIssueRecordQuery& query,
                                        const std::function<void(const TIssueRecordRow&)>& each) {
    std::string sql = "select " + Moment("OpratingTime") + ", RoomNo, ";
    sql += HasDeskColumn() ? "Desk" : "''";
    sql += ", CardNo, IsCopy, GuestName, " + Moment("LastCheckInTime") + ", " +
           Moment("CheckInTime") + ", " + Moment("CheckOutTime") + " from T_IssueCardRecord where ";
    sql += query.kind == TIssueRecordQuery::Kind::Room ? "RoomNo = $1" : "CardNo = $1";
    std::vector<Value> values = {Text(query.key)};
    if (query.Since) {
        values.push_back(Time(*query.Since));
        sql += " and OpratingTime >= $" + std::to_string(values.size()) + "::timestamp";
    }
    if (query.Before) {
        values.push_back(Time(*query.Before));
        sql += " and OpratingTime < $" + std::to_string(values.size()) + "::timestamp";
    }
    sql += " order by OpratingTime desc nulls last, Id desc";
    // Through a cursor, kFetchedRows at a time: only those are held here,
    // and each fetch is bounded like any statement, however slowly the rows
    // are taken.
    try {
        RunText("begin");
        RunQuery("declare doorlock_records no scroll cursor for " + sql, values);
        for (;;) {
            const Result result = RunText(kFetchRecords);
            const auto text = [&result](int row, int column) {
                return PQgetisnull(result.get(), row, column) != 0
                           ? std::string()
                           : Utf8ToGbk(PQgetvalue(result.get(), row, column));
            };
            const int rows = PQntuples(result.get());
            for (int row = 0; row < rows; ++row) {
                each({text(row, 0), text(row, 1), text(row, 2), text(row, 3), text(row, 4) == "t",
                      text(row, 5), text(row, 6), text(row, 7), text(row, 8)});
            }
            if (rows < kFetchedRows) {
                break;
            }
        }
        RunText("commit");
    } catch (...) {
        Rollback();
        throw;
    }
}

void TPgRecordStore::BeginCard(const std::string& roomKey) {
    // Every lock the card waits for before it is written, the tables'
    // included, is bounded by the room's time-out, on the server for each
    // statement and here for all of them together.
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(roomLockTimeoutMs_ + kCardAnswerMs);
    cardDeadline_ = deadline;
    queued_.clear();
    const Value values[] = {Text(roomKey), std::to_string(roomLockTimeoutMs_),
                            std::to_string(roomLockTimeoutMs_ + kCardStatementMs)};
    // The transaction and the room's lock in one exchange.
    const std::vector<Call> calls = {{&kBegin, nullptr}, {&kLockRoom, values}};
    // A connection the server has dropped since the last card (a restart,
    // an idle time-out) shows only when it is used: then one new try, while
    // the card's time lasts.
    const bool wasConnected = conn_ != nullptr;
    try {
        RunAll(calls);
    } catch (const EDbError&) {
        if (!wasConnected || conn_ != nullptr || Clock::now() >= deadline) {
            throw;
        }
        RunAll(calls);
    }
}

bool TPgRecordStore::TryRoom(const std::string& roomKey, bool lastLook, int /*patienceMs*/) {
    const Value key = Text(roomKey);
    // As for a card: a connection the server has dropped since its last use
    // gets one new try.
    const bool wasConnected = conn_ != nullptr;
    if (lastLook) {
        // The room's lock as a card takes it, waiting hardly at all, and let
        // go at once, in one exchange: a room still held answers with the
        // server's own words for a lock not had in time.
        const Value values[] = {key, std::string("1"),
                                std::to_string(roomLockTimeoutMs_ + kCardStatementMs)};
        const std::vector<Call> calls = {
            {&kBegin, nullptr}, {&kLockRoom, values}, {&kRollback, nullptr}};
        try {
            try {
                RunAll(calls);
            } catch (const EDbError&) {
                if (!wasConnected || conn_ != nullptr) {
                    throw;
                }
                RunAll(calls);
            }
        } catch (...) {
            Rollback();
            throw;
        }
        return true;
    }
    Result result(nullptr, &PQclear);
    try {
        result = Run(kTryRoom, &key);
    } catch (const EDbError&) {
        if (!wasConnected || conn_ != nullptr) {
            throw;
        }
        result = Run(kTryRoom, &key);
    }
    return PQntuples(result.get()) == 1 && std::string(PQgetvalue(result.get(), 0, 0)) == "t";
}

void TPgRecordStore::Savepoint() {
    // Goes with the card's next statement (the room's time).
    queued_.push_back({&kSavepoint, {}, Check::None});
}

void TPgRecordStore::RollbackToSavepoint() {
    EndCardBound();
    queued_.push_back({&kUndo, {}, Check::None});
}

void TPgRecordStore::Commit() {
    EndCardBound();
    // With what was kept back for it: the record's card number, the undo.
    const Result result = Run(kCommit, nullptr);
    // A transaction that an error had ended answers its commit with a
    // rollback.
    if (std::string(PQcmdStatus(result.get())) != "COMMIT") {
        Raise("the transaction was rolled back");
    }
}

void TPgRecordStore::Rollback() noexcept {
    EndCardBound();
    queued_.clear();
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

std::int64_t TPgRecordStore::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    const bool desk = !desk_.empty() && HasDeskColumn();
    const Value values[] = {Text(RegisterId),
                            Text(CardNo),
                            Text(RoomNo),
                            std::to_string(CardType),
                            Time(LastCheckInTime),
                            Time(CheckInTime),
                            Time(CheckOutTime),
                            std::string(IsCopy ? "true" : "false"),
                            Text(GuestName),
                            Time(OpratingTime),
                            Text(desk_)};
    const TPgStatement& statement = desk ? kAddRecordDesk : kAddRecord;
    if (cardDeadline_) {
        // Before a card's write: answered with the card's next statement,
        // at the latest by Settle.
        Queued& queued = queued_.emplace_back(Queued{&statement, {}, Check::RecordKey});
        std::copy(std::begin(values), std::end(values), queued.values.begin());
        keptRecord_ = 0;
        return kKeptRecord;
    }
    const Result result = Run(statement, values);
    if (PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0) != 0) {
        throw EDbError(GBK("发卡记录未能加入"));
    }
    return std::atoll(PQgetvalue(result.get(), 0, 0));
}

void TPgRecordStore::SetIssueCardNo(std::int64_t record, const std::string& CardNo,
                                    TDateTime OpratingTime) {
    EndCardBound();
    if (record == kKeptRecord) {
        // The record kept back is answered before the card is written
        // (Settle); its key is needed now.
        if (std::any_of(queued_.begin(), queued_.end(),
                        [](const Queued& q) { return q.check == Check::RecordKey; })) {
            RunQueued(nullptr, nullptr);
        }
        record = keptRecord_;
    }
    // Goes with the commit: a refusal fails the commit (the card is then
    // written but not recorded); a row not found is reported once the
    // commit is through.
    queued_.push_back(
        {&kSetCardNo, {Text(CardNo), Time(OpratingTime), std::to_string(record)}, Check::OwnRow});
}

void TPgRecordStore::Settle() {
    if (!queued_.empty()) {
        RunQueued(nullptr, nullptr);
    }
}

std::int64_t TPgRecordStore::CountRows() {
    const Result result = Run(kCountRows, nullptr);
    return std::atoll(PQgetvalue(result.get(), 0, 0));
}

void TPgRecordStore::CopyRoomRow(const std::array<Value, 2>& row) {
    Run(kAddRoom, row.data());
}

std::vector<std::array<TPgRecordStore::Value, 2>> TPgRecordStore::RoomRows() {
    const Result result =
        RunQuery("select RoomNo, " + Moment("LastCheckInTime") + " from T_Room", {});
    std::vector<std::array<Value, 2>> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::array<Value, 2>& out = rows.emplace_back();
        for (int column = 0; column < 2; ++column) {
            if (PQgetisnull(result.get(), row, column) == 0) {
                out[static_cast<std::size_t>(column)] = PQgetvalue(result.get(), row, column);
            }
        }
    }
    return rows;
}

std::vector<std::array<TPgRecordStore::Value, 3>> TPgRecordStore::RecordKeys() {
    const Result result = RunQuery(
        "select RoomNo, CardNo, " + Moment("OpratingTime") + " from T_IssueCardRecord", {});
    std::vector<std::array<Value, 3>> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
        std::array<Value, 3>& out = rows.emplace_back();
        for (int column = 0; column < 3; ++column) {
            if (PQgetisnull(result.get(), row, column) == 0) {
                out[static_cast<std::size_t>(column)] = PQgetvalue(result.get(), row, column);
            }
        }
    }
    return rows;
}

void TPgRecordStore::CopyRecordRow(const std::array<Value, 10>& row, const Value& desk) {
    if (!desk) {
        Run(kAddRecord, row.data());
        return;
    }
    std::array<Value, kMostParams> withDesk;
    std::copy(row.begin(), row.end(), withDesk.begin());
    withDesk[10] = desk;
    Run(kAddRecordDesk, withDesk.data());
}
