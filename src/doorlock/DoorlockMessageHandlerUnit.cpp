#include "doorlock/DoorlockMessageHandlerUnit.h"

#include "admin/SysOptionUnit.h"
#include "doorlock/CardOperationUnit.h"
#include "doorlock/DoorlockConnection.h"
#include "driver/BaseDoorlockUnit.h"
#include "platform/CodePage.h"
#include "platform/XmlReader.h"
#include "shell/LogFileUnit.h"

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

} // namespace

void TDoorlockMessageHandler::HandleMessage(TDoorlockConnection& connection,
                                            const std::string& requestText) {
    WriteLog(ReceivedEntry(requestText));

    const XmlDocument document = XmlDocument::Load(requestText);
    const XmlNode& root = document.Root();
    const std::string type = ReadRequestType(root);
    TResponse response;

    WriteLog(GBK("执行操作->"));

    if (type == "IssueCard") {
        std::int64_t cardNo = 0;
        const bool ok = IssueCard(root, cardNo);
        // IssueCard has read all eleven values, so position 4 is there.
        const std::string roomNo = root.Child(4)->Value();
        response.ResultCode = ok ? "200" : "500";
        response.ResultMessage = ok ? GBK("发卡成功") : GBK("发卡失败");
        response.CardNo = cardNo;
        if (ok) {
            WriteLog(GBK("房间(") + roomNo + GBK(")发卡成功"));
        } else {
            WriteErrorLog(GBK("房间(") + roomNo + GBK(")发卡失败"));
        }
        SendResponse(connection, response);
    } else if (type == "ReadCard") {
        std::int64_t cardNo = 0;
        if (ReadCard(cardNo)) {
            response.ResultCode = "200";
            response.ResultMessage = GBK("读卡成功");
            response.CardNo = cardNo;
            WriteLog(GBK("读卡成功，卡号为：") + std::to_string(cardNo));
        } else {
            // A failed read answers 0, whatever the driver left behind.
            response.ResultCode = "500";
            response.ResultMessage = GBK("读卡失败");
            WriteErrorLog(GBK("读卡失败"));
        }
        SendResponse(connection, response);
    } else if (type == "EraseCard") {
        if (EraseCard()) {
            response.ResultCode = "200";
            response.ResultMessage = GBK("注销卡成功 ");
            WriteLog(GBK("注销卡成功"));
        } else {
            response.ResultCode = "500";
            response.ResultMessage = GBK("注销卡失败 ");
            WriteErrorLog(GBK("注销卡失败"));
        }
        SendResponse(connection, response);
    }

    WriteLog(GBK("完成一次操作"));
}

bool TDoorlockMessageHandler::IssueCard(const XmlNode& root, std::int64_t& CardNo) {
    // Every value is read and both moments parsed before anything reaches
    // the record store or the encoder.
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
