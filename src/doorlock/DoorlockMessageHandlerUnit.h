#pragma once
// Turns one decoded request text into one card operation and one answer, in
// three steps: the request is logged and checked as it comes (CheckMessage),
// and a card that uses the record store waits for its room there
// (WaitForRoom, or LookAtRoom for a listener that waits holding no thread);
// what is left is the card operation, which waits for the
// encoder's turn (DoCardOperation); its outcome is then logged and answered
// (AnswerCardOperation) while the next card has its turn. HandleMessage does
// all three in a row.
//
// Threads: a handler lives for one request; each step runs on the thread the
// listener gives it. Card operations are kept apart by the process-wide
// card-operation lock (CardOperationUnit.h), also from the test dialog's.

#include "doorlock/CardOperationUnit.h"
#include "doorlock/DoorlockMessageUnit.h"
#include "platform/LogFileUnit.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class TDoorlockConnection;

class XmlNode;

// A request that has passed its check and needs the card encoder.
struct TCardOperation {
    enum class TKind { IssueCard, ReadCard, EraseCard };
    TKind Kind = TKind::ReadCard;
    // IssueCard: the request's values, both moments moved by the delays.
    TGuestCard Card;
    // IssueCard: its room did not come free before its turn (WaitForRoom).
    // The turn then touches neither the encoder nor the store; the answer is
    // "500" with card number 0.
    bool RoomNotFree = false;
};

// Why a card operation was dropped before its turn at the encoder.
enum class TCardDrop {
    ServerStopped, // the server stopped
    ClientGone,    // its client reset the connection: no answer can reach it
    WaitedTooLong, // it waited longer than [SysOption] CardWaitTimeout
};

// What the encoder did with a card operation.
struct TCardOutcome {
    bool Ok = false;
    std::int64_t CardNo = 0; // as the driver gave it back, also on a failure
    double Seconds = 0;      // the turn at the encoder, with the card's bookkeeping
};

class TDoorlockMessageHandler {
public:
    // `memo` is the main window's information memo: kept, never touched.
    // The client is the one of the request the calling thread handles
    // (CurrentRequestClient), for the outcome published to the watchers.
    explicit TDoorlockMessageHandler(void* memo = nullptr);

    // Handles one request completely, answer included. `requestText` is the
    // program's text (GBK). Raises when the request cannot be handled; no
    // answer is sent then.
    void HandleMessage(TDoorlockConnection& connection, const std::string& requestText);

    // The first step, as the request comes: logs it, loads it, reads its
    // type and, for IssueCard, every value and both moments. Gives back the
    // card operation left to do; nothing when the type names no operation
    // (the request is done, unanswered). Raises when the request cannot be
    // handled; nothing has reached the encoder or the record store then.
    // A moment of the request outside the dates a card can carry makes a
    // bad request only when it is written to the card as the request has
    // it: the check-out always, the check-in with UseNativeDoorlockDb off
    // (one that only the delays move out of those dates is refused by
    // WriteGuestCard, answered "500").
    std::optional<TCardOperation> CheckMessage(const std::string& requestText);
    // Still as the request comes, before its card operation is queued: an
    // IssueCard that uses the record store waits until its room is free
    // (WaitForCardRoom); when it is not in time, RoomNotFree is set. Other
    // operations are left alone.
    void WaitForRoom(TCardOperation& operation);
    // WaitForRoom without the wait, for a caller that waits elsewhere
    // holding no thread and looks again later (LookAtCardRoom): Free, the
    // operation may be queued; Held, look again; NotFree, RoomNotFree is set
    // (its wait has lasted RoomLockTimeout since `waitingSince`, or the store
    // failed). Other operations are Free at once.
    // `firstLook`: see LookAtCardRoom.
    TRoomLook LookAtRoom(TCardOperation& operation,
                         std::chrono::steady_clock::time_point waitingSince,
                         bool firstLook = false);
    // The second step, in the encoder's turn: the card and its bookkeeping.
    // Raises when the driver does; the request then ends unanswered.
    TCardOutcome DoCardOperation(const TCardOperation& operation);
    // The third step: logs the outcome, answers and logs the end.
    void AnswerCardOperation(TDoorlockConnection& connection, const TCardOperation& operation,
                             const TCardOutcome& outcome);
    // The second and third step in a row.
    void RunCardOperation(TDoorlockConnection& connection, const TCardOperation& operation);
    // Instead of the second step, when the operation is dropped before its
    // turn has come (`why`; `waitSeconds`: the wait it was allowed): logs as
    // an error that it was not done and will not be answered. Touches
    // neither the encoder nor the record store.
    void DropCardOperation(const TCardOperation& operation,
                           TCardDrop why = TCardDrop::ServerStopped, std::int32_t waitSeconds = 0);

    bool IssueCard(const XmlNode& root, std::int64_t& CardNo);
    // Writes the card of a checked IssueCard request.
    bool IssueCard(const TGuestCard& card, std::int64_t& CardNo);
    bool ReadCard(std::int64_t& CardNo);
    bool EraseCard();
    // Writes the answer; a failed write is ignored.
    void SendResponse(TDoorlockConnection& connection, const TResponse& response);

private:
    TCardOutcome DoCardOperationNow(const TCardOperation& operation);
    [[maybe_unused]] void* InfoMemo; // held for the life of the handler, never written to
    std::string client_;
    // The failure entries logged by the room's looks and the card operation
    // (TLogFailureCatch), published with the outcome. The steps of one
    // request never run at once.
    std::string failures_;
};
