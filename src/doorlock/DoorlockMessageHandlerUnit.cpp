#include "doorlock/DoorlockMessageHandlerUnit.h"

#include "admin/SysOptionUnit.h"
#include "doorlock/CardOperationUnit.h"
#include "doorlock/DoorlockConnection.h"
#include "doorlock/RequestEventUnit.h"
#include "driver/BaseDoorlockUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/LogFileUnit.h"
#include "platform/XmlReader.h"

#include <chrono>
#include <mutex>
#include <string_view>

namespace {

// The entry of a received request: its first kLoggedRequestBytes bytes, and
// the count of the bytes left out, so a client cannot fill the disk through
// the log. The cut never splits a double-byte character.
std::string ReceivedEntry(std::string_view requestText) {
    std::string entry = GBK("收到消息: ") + "\r\n";
    if (requestText.size() <= kLoggedRequestBytes) {
        return entry.append(requestText);
    }
    std::size_t cut = 0;
    while (cut < kLoggedRequestBytes) {
        const bool pair = IsGbkLeadByte(static_cast<unsigned char>(requestText[cut])) &&
                          cut + 1 < requestText.size();
        if (pair && cut + 2 > kLoggedRequestBytes) {
            break;
        }
        cut += pair ? 2 : 1;
    }
    entry.append(requestText.substr(0, cut));
    entry += "\r\n";
    entry += GBK("（以下 ") + std::to_string(requestText.size() - cut) + GBK(" 字节未记录）");
    return entry;
}

// A moment of the request that is written to the card: the request is bad
// when neither the request's moment nor the one the delays make of it is a
// card moment. When only the delays move it out, WriteGuestCard refuses the
// card.
void CheckRequestMoment(TDateTime requested, TDateTime written) {
    if (!IsCardMoment(written)) {
        CheckCardMoment(requested);
    }
}

// The card of an IssueCard request: every value read and both moments
// parsed, moved by the delays and checked before anything reaches the record
// store or the encoder.
TGuestCard ReadGuestCard(const XmlNode& root) {
    const TIssueCardRequest request = ReadIssueCardRequest(root);
    const std::int32_t delayIn = gSysOption ? gSysOption->DelayMinutes : 0;
    const std::int32_t delayOut = gSysOption ? gSysOption->DelayMinutes2 : 0;

    TGuestCard card;
    card.RegisterId = request.RegisterId;
    card.RoomBuildingCode = request.RoomBuildingCode;
    card.RoomFloorCode = request.RoomFloorCode;
    card.RoomNo = request.RoomNo;
    card.GuestName = request.GuestName;
    card.CheckIn = IncMinutes(request.CheckIn, -std::int64_t{delayIn});
    card.CheckOut = IncMinutes(request.CheckOut, std::int64_t{delayOut});
    card.IsCopy = request.IsCopy;
    // With UseNativeDoorlockDb on the request's check-in is kept in the
    // record only; the card carries the clock's or the room's.
    if (!gSysOption || !gSysOption->UseNativeDoorlockDb) {
        CheckRequestMoment(request.CheckIn, card.CheckIn);
    }
    CheckRequestMoment(request.CheckOut, card.CheckOut);
    return card;
}

} // namespace

void TDoorlockMessageHandler::HandleMessage(TDoorlockConnection& connection,
                                            const std::string& requestText) {
    if (std::optional<TCardOperation> operation = CheckMessage(requestText)) {
        WaitForRoom(*operation);
        RunCardOperation(connection, *operation);
    }
}

std::optional<TCardOperation>
TDoorlockMessageHandler::CheckMessage(const std::string& requestText) {
    WriteLog(ReceivedEntry(requestText));

    const XmlDocument document = XmlDocument::Load(requestText);
    const XmlNode& root = document.Root();
    const std::string type = ReadRequestType(root);

    WriteLog(GBK("执行操作->"));

    TCardOperation operation;
    if (type == "IssueCard") {
        operation.Kind = TCardOperation::TKind::IssueCard;
        operation.Card = ReadGuestCard(root);
    } else if (type == "ReadCard") {
        operation.Kind = TCardOperation::TKind::ReadCard;
    } else if (type == "EraseCard") {
        operation.Kind = TCardOperation::TKind::EraseCard;
    } else {
        // No operation of that name: nothing is done, nothing answered.
        WriteLog(GBK("完成一次操作"));
        return std::nullopt;
    }
    return operation;
}

void TDoorlockMessageHandler::WaitForRoom(TCardOperation& operation) {
    const TLogFailureCatch failures(failures_);
    if (operation.Kind == TCardOperation::TKind::IssueCard && !WaitForCardRoom(operation.Card)) {
        operation.RoomNotFree = true;
    }
}

TDoorlockMessageHandler::TDoorlockMessageHandler(void* memo)
    : InfoMemo(memo), client_(CurrentRequestClient()) {}

namespace {

const char* KindName(TCardOperation::TKind kind) {
    switch (kind) {
    case TCardOperation::TKind::IssueCard:
        return "IssueCard";
    case TCardOperation::TKind::ReadCard:
        return "ReadCard";
    case TCardOperation::TKind::EraseCard:
        break;
    }
    return "EraseCard";
}

void Publish(const std::string& client, const TCardOperation& operation, std::string code,
             std::int64_t cardNo, double seconds, std::string reason = {}) {
    TRequestEvent event;
    event.Time = SecondText(Now());
    event.Client = client;
    event.Kind = KindName(operation.Kind);
    if (operation.Kind == TCardOperation::TKind::IssueCard) {
        event.Room = operation.Card.RoomKey();
    }
    event.ResultCode = std::move(code);
    event.CardNo = cardNo;
    event.Seconds = seconds;
    event.Reason = std::move(reason);
    PublishRequestEvent(std::move(event));
}

} // namespace

TRoomLook TDoorlockMessageHandler::LookAtRoom(TCardOperation& operation,
                                              std::chrono::steady_clock::time_point waitingSince,
                                              bool firstLook) {
    if (operation.Kind != TCardOperation::TKind::IssueCard) {
        return TRoomLook::Free;
    }
    const TLogFailureCatch failures(failures_);
    const TRoomLook look = LookAtCardRoom(operation.Card, waitingSince, firstLook);
    if (look == TRoomLook::NotFree) {
        operation.RoomNotFree = true;
    }
    return look;
}

TCardOutcome TDoorlockMessageHandler::DoCardOperation(const TCardOperation& operation) {
    const auto started = std::chrono::steady_clock::now();
    const TLogFailureCatch failures(failures_);
    TCardOutcome outcome = DoCardOperationNow(operation);
    outcome.Seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

TCardOutcome TDoorlockMessageHandler::DoCardOperationNow(const TCardOperation& operation) {
    TCardOutcome outcome;
    switch (operation.Kind) {
    case TCardOperation::TKind::IssueCard:
        // A card whose room was not free is not written.
        outcome.Ok = !operation.RoomNotFree && IssueCard(operation.Card, outcome.CardNo);
        break;
    case TCardOperation::TKind::ReadCard:
        outcome.Ok = ReadCard(outcome.CardNo);
        break;
    case TCardOperation::TKind::EraseCard:
        outcome.Ok = EraseCard();
        break;
    }
    return outcome;
}

void TDoorlockMessageHandler::AnswerCardOperation(TDoorlockConnection& connection,
                                                  const TCardOperation& operation,
                                                  const TCardOutcome& outcome) {
    TResponse response;
    response.ResultCode = outcome.Ok ? "200" : "500";
    switch (operation.Kind) {
    case TCardOperation::TKind::IssueCard: {
        const std::string& roomNo = operation.Card.RoomNo;
        response.ResultMessage = outcome.Ok ? GBK("发卡成功") : GBK("发卡失败");
        response.CardNo = outcome.CardNo;
        // The room as the request gave it, cut by the log when it is long.
        if (outcome.Ok) {
            WriteLog(TLogEntry{GBK("房间("), RequestValue(roomNo), GBK(")发卡成功")});
        } else {
            WriteErrorLog(TLogEntry{GBK("房间("), RequestValue(roomNo), GBK(")发卡失败")});
        }
        break;
    }
    case TCardOperation::TKind::ReadCard:
        if (outcome.Ok) {
            response.ResultMessage = GBK("读卡成功");
            response.CardNo = outcome.CardNo;
            WriteLog(GBK("读卡成功，卡号为：") + std::to_string(outcome.CardNo));
        } else {
            // A failed read answers 0, whatever the driver left behind.
            response.ResultMessage = GBK("读卡失败");
            WriteErrorLog(GBK("读卡失败"));
        }
        break;
    case TCardOperation::TKind::EraseCard:
        if (outcome.Ok) {
            response.ResultMessage = GBK("注销卡成功 ");
            WriteLog(GBK("注销卡成功"));
        } else {
            response.ResultMessage = GBK("注销卡失败 ");
            WriteErrorLog(GBK("注销卡失败"));
        }
        break;
    }
    SendResponse(connection, response);
    WriteLog(GBK("完成一次操作"));
    Publish(client_, operation, response.ResultCode, response.CardNo, outcome.Seconds,
            outcome.Ok ? std::string() : std::move(failures_));
}

void TDoorlockMessageHandler::RunCardOperation(TDoorlockConnection& connection,
                                               const TCardOperation& operation) {
    AnswerCardOperation(connection, operation, DoCardOperation(operation));
}

void TDoorlockMessageHandler::DropCardOperation(const TCardOperation& operation, TCardDrop why,
                                                std::int32_t waitSeconds) {
    Publish(client_, operation, "dropped", 0, 0);
    TLogEntry entry;
    // The client gets no answer: its connection is closed.
    switch (why) {
    case TCardDrop::ServerStopped:
        entry.emplace_back(GBK("服务停止，请求未执行，连接已关闭且未应答："));
        break;
    case TCardDrop::ClientGone:
        entry.emplace_back(GBK("客户端已断开，请求未执行："));
        break;
    case TCardDrop::WaitedTooLong:
        entry.emplace_back(GBK("请求在队列中等待超过 ") + std::to_string(waitSeconds) +
                           GBK(" 秒，未执行，连接已关闭且未应答："));
        break;
    }
    switch (operation.Kind) {
    case TCardOperation::TKind::IssueCard:
        // The room as the request gave it, cut by the log when it is long.
        entry.insert(entry.end(),
                     {GBK("房间("), RequestValue(operation.Card.RoomNo), GBK(")发卡")});
        break;
    case TCardOperation::TKind::ReadCard:
        entry.emplace_back(GBK("读卡"));
        break;
    case TCardOperation::TKind::EraseCard:
        entry.emplace_back(GBK("注销卡"));
        break;
    }
    WriteErrorLog(entry);
}

bool TDoorlockMessageHandler::IssueCard(const XmlNode& root, std::int64_t& CardNo) {
    return IssueCard(ReadGuestCard(root), CardNo);
}

bool TDoorlockMessageHandler::IssueCard(const TGuestCard& card, std::int64_t& CardNo) {
    return WriteGuestCard(card, CardNo);
}

bool TDoorlockMessageHandler::ReadCard(std::int64_t& CardNo) {
    if (gDoorlock == nullptr) {
        return false;
    }
    std::lock_guard lock(CardOperationLock());
    return gDoorlock->ReadCard(CardNo);
}

bool TDoorlockMessageHandler::EraseCard() {
    if (gDoorlock == nullptr) {
        return false;
    }
    std::lock_guard lock(CardOperationLock());
    return gDoorlock->EraseCard();
}

void TDoorlockMessageHandler::SendResponse(TDoorlockConnection& connection,
                                           const TResponse& response) {
    try {
        connection.Write(ResponseToWire(response));
    } catch (...) {
        // The client has gone; the request still ends normally.
    }
}
