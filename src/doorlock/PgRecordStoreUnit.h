#pragma once
// The record store in a PostgreSQL database that several front desks share
// (libpq; the only unit that speaks to it). The tables are made by the
// operator from db/schema-postgresql.sql; the program creates none.
//
// Values travel as text parameters of prepared statements: the program's
// GBK text as UTF-8, date-times as "YYYY-MM-DD HH:MM:SS.SSS" local time
// (columns of type timestamp), booleans as true/false.
//
// Time bounds: connecting gives up after connect_timeout (3 seconds unless
// the connection text says otherwise); each statement after the lock
// time-out plus a few seconds, on the server (statement_timeout) and here,
// so a server that has gone away costs a request seconds. A card's
// transaction sets lock_timeout and statement_timeout for itself (SET
// LOCAL), and its statements until the card is written are given up here
// too once the room's lock time-out (and a second) has passed since
// BeginCard: every lock they wait for, the tables' included. A connection
// that failed or was lost is dropped and made anew by the next operation;
// a card's transaction that finds its connection lost tries once more on a
// new one before anything of it has been done.
//
// A card's transaction costs as few exchanges with the server as its answers
// allow: its begin goes with the room's lock (which sets the transaction's
// time-outs as well), the record and the savepoint with the room's time (or
// Settle), and the undo of a card not written and the record's card number
// with the commit. Whatever can refuse before the card is written is
// answered before BeginCard, the step that carries it, or Settle returns; a
// refusal kept back for the commit fails the commit. Every statement is
// prepared once per connection.
//
// A card's transaction takes an advisory transaction lock on its room key
// (pg_advisory_xact_lock of the key's hash), which every desk takes the
// same way: a copy card made at one desk while another writes a new card
// for the room waits for it and then reads its time. Two rooms whose keys
// share a hash only wait for each other.
//
// The password: in the connection text, or in a libpq password file
// (SetPasswordFile, handed to libpq as passfile; a passfile in the
// connection text comes first). A reader's store (SetReadOnly) runs every
// transaction read-only.
//
// The Desk column: whether T_IssueCardRecord has it is asked once per
// connection, at the first record; without it records are added without
// the desk. The program creates no table; Upgrade adds the column and the
// index where the account may (ALTER TABLE, CREATE INDEX: the tables' owner).
//
// Threads: one caller at a time (TDoorlockRecordManager keeps them apart).

#include "doorlock/RecordStoreUnit.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;
struct TPgStatement;

class TPgRecordStore : public TRecordStore {
public:
    using Clock = std::chrono::steady_clock;
    // `connection`: a libpq connection string or URI. `roomLockTimeoutMs`:
    // how long a card waits for its room's lock. libpq's message for a
    // connection text it cannot parse shows its password as ***
    // (ConnectionSecrets, platform/SecretText.h).
    TPgRecordStore(std::string connection, int roomLockTimeoutMs);
    ~TPgRecordStore() override;
    TPgRecordStore(const TPgRecordStore&) = delete;
    TPgRecordStore& operator=(const TPgRecordStore&) = delete;

    // A libpq password file, or "" for libpq's own choice; `whenThere`: the
    // file is handed over only while it exists (asked at each connecting).
    void SetPasswordFile(std::string fileName, bool whenThere = false) {
        passwordFile_ = std::move(fileName);
        passwordFileWhenThere_ = whenThere;
    }
    // Every transaction read-only, from the next connection on.
    void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

    // Where and as whom, and the password file; never the password.
    std::string Describe() const override;
    // The password file handed to libpq now, "" for none.
    std::string PasswordFile() const;
    void Open() override;
    // Tables as an unquoted name finds them on the search path; column
    // names in lower case, as the server keeps unquoted ones.
    std::vector<std::string> ColumnsOf(const std::string& table) override;
    // A record's row is found again by its Id (returned by the insert).
    std::vector<TTableColumns> UsedColumns() const override;
    std::unique_ptr<TRecordStore> Twin() const override;
    bool RoomsApart() const override { return true; }
    int RoomLockTimeoutMs() const override { return roomLockTimeoutMs_; }
    // pg_try_advisory_xact_lock of the room key's hash in a transaction of its
    // own; the last look waits a millisecond for the lock as a card does.
    bool TryRoom(const std::string& roomKey, bool lastLook, int patienceMs = 0) override;
    std::vector<std::string> Upgrade(std::string& refusal) override;
    void ForEachIssueRecord(const TIssueRecordQuery& query,
                            const std::function<void(const TIssueRecordRow&)>& each) override;
    void BeginCard(const std::string& roomKey) override;
    void Commit() override;
    void Rollback() noexcept override;
    void Savepoint() override;
    void RollbackToSavepoint() override;
    TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
    int UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    // The record's key is its Id; before a card's write the record is kept
    // back for the card's next statement (or Settle), and the key returned
    // is kKeptRecord, which SetIssueCardNo takes for it.
    static constexpr std::int64_t kKeptRecord = INT64_MIN;
    std::int64_t AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                    const std::string& RoomNo, std::int32_t CardType,
                                    TDateTime LastCheckInTime, TDateTime CheckInTime,
                                    TDateTime CheckOutTime, bool IsCopy,
                                    const std::string& GuestName, TDateTime OpratingTime) override;
    void SetIssueCardNo(std::int64_t record, const std::string& CardNo,
                        TDateTime OpratingTime) override;
    void Settle() override;

    // For copying rows in from a Client.mdb: rows are given as their stored
    // texts (UTF-8; date-times as Client.mdb keeps them, IsCopy 0 or 1),
    // nullopt for NULL, between Begin and Commit.
    using Value = std::optional<std::string>;
    void Begin();
    // The number of rows in T_Room plus those in T_IssueCardRecord.
    std::int64_t CountRows();
    // Whether T_IssueCardRecord has the column Desk (asked once per
    // connection).
    bool HasDeskColumn();
    // The rows there are: T_Room's (RoomNo, LastCheckInTime) and
    // T_IssueCardRecord's (RoomNo, CardNo, OpratingTime), moments as
    // "YYYY-MM-DD HH:MM:SS.SSS".
    std::vector<std::array<Value, 2>> RoomRows();
    std::vector<std::array<Value, 3>> RecordKeys();
    void CopyRoomRow(const std::array<Value, 2>& row);
    // `desk`: the record's desk (HasDeskColumn must be true), or nullopt to
    // leave it out.
    void CopyRecordRow(const std::array<Value, 10>& row, const Value& desk = std::nullopt);

private:
    using Result = std::unique_ptr<pg_result, void (*)(pg_result*)>;

    // Connects when there is no usable connection.
    void Connect();
    void Drop() noexcept;
    // The most parameters a statement of the store has (a record with its
    // desk).
    static constexpr int kMostParams = 11;
    // The texts libpq sends for a statement's parameters (NULL for none).
    static std::array<const char*, kMostParams> ParamTexts(const TPgStatement& statement,
                                                           const Value* values);
    // A prepared statement with its parameters (statement.params of them).
    Result Run(const TPgStatement& statement, const Value* values);
    // Prepared statements with their parameters, sent together (libpq's
    // pipeline mode) and answered in one exchange: the answer of each, in
    // order; raises with the first refusal once all are answered (the
    // statements after a refusal are skipped).
    struct Call {
        const TPgStatement* statement;
        const Value* values;
    };
    std::vector<Result> RunAll(const std::vector<Call>& calls);
    // What was kept back of the card's transaction, then `statement` (when
    // given), all in one exchange; the answer of `statement`.
    Result RunQueued(const TPgStatement* statement, const Value* values);
    // When the answers of what is sent now are given up.
    Clock::time_point AnswerDeadline(int& boundSeconds) const;
    // Statements without parameters, in one text.
    Result RunText(const char* sql);
    // One statement with parameters, not kept prepared.
    Result RunQuery(const std::string& sql, const std::vector<Value>& values);
    bool HasRoomTimeIndex();
    // Waits for the results of what was sent, within the statement bound;
    // raises with the first error.
    Result Finish();
    void WaitUntilReady(Clock::time_point deadline, int boundSeconds);
    [[noreturn]] void RaiseConnectionError();
    int StatementMs() const;
    // The card is written, or its transaction ends: its statements are
    // bounded each on its own again.
    void EndCardBound() { cardDeadline_.reset(); }

    std::string connection_;
    // The passwords of a connection text libpq cannot parse: its message on
    // connecting quotes the text, and shows them as ***. A text libpq
    // parses is never quoted with its password, so nothing is hidden then.
    std::vector<std::string> quotedSecrets_;
    int roomLockTimeoutMs_;
    std::string passwordFile_;
    bool passwordFileWhenThere_ = false;
    bool readOnly_ = false;
    std::optional<bool> deskColumn_; // of conn_, once asked
    // From BeginCard until the card is written: when its statements are
    // given up.
    std::optional<Clock::time_point> cardDeadline_;
    // Statements of the card's transaction whose answers nothing waits for
    // yet (the record, the savepoint, its undo, the record's card number):
    // sent with the card's next statement. `check`: what the answer must
    // show beyond success: a row changed, or the record's key (keptRecord_).
    enum class Check { None, OwnRow, RecordKey };
    struct Queued {
        const TPgStatement* statement;
        std::array<Value, kMostParams> values;
        Check check;
    };
    std::vector<Queued> queued_;
    // The key of the record kept back, once answered.
    std::int64_t keptRecord_ = 0;
    pg_conn* conn_ = nullptr;
    unsigned prepared_ = 0; // one bit per statement prepared on conn_
};
