#include "server/DoorlockServerUnit.h"

#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "server/AllowedClientsReportUnit.h"
#include "server/StandardErrorUnit.h"

#include <optional>
#include <system_error>
#include <utility>

int gInterfaceKind = 1;

namespace {

constexpr int kDefaultDoorlockPortNo = 8886;

std::int32_t DoorlockPortNo() {
    return gSysOption ? gSysOption->DoorlockPortNo : kDefaultDoorlockPortNo;
}

} // namespace

std::string ListenerFailure(const std::exception& e) {
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    const std::string reason = system ? system->code().message() : std::string(e.what());
    return GBK("门锁接口无法在端口 ") +
           std::to_string(static_cast<std::uint16_t>(DoorlockPortNo())) + GBK(" 上监听：") + reason;
}

TDoorlockServer::TDoorlockServer(TLineSink lines, void* memo)
    : lines_(std::move(lines)), memo_(memo),
      listener_(std::make_unique<TListener>(
          [this](const std::string& requestText) { return Dispatch(requestText); })) {}

TDoorlockServer::~TDoorlockServer() {
    listener_->Stop();
}

void TDoorlockServer::Start() {
    // Kind 1, the door lock: its port and start line.
    lines_(GBK("门锁接口监听服务器已经启动..."));
    listener_->SetLimits(Limits());
    listener_->Start(static_cast<std::uint16_t>(DoorlockPortNo()));
    // Where the service can be reached: on standard error only, so that the
    // memo keeps its one start line.
    WriteStandardError(GBK("门锁接口在端口 ") + std::to_string(listener_->Port()) +
                       GBK(" 上监听（本机的所有 IPv4 和 IPv6 地址）"));
}

void TDoorlockServer::Stop() {
    listener_->Stop();
    lines_(GBK("接口监听服务器已经停止。"));
}

bool TDoorlockServer::Active() const {
    return listener_->Active();
}

std::uint16_t TDoorlockServer::Port() const {
    return listener_->Port();
}

TListenerLimits TDoorlockServer::Limits() {
    TListenerLimits limits;
    // Every line of the setting: the first, as a look-up reads it, and the
    // later ones, which must allow an address as well (a mistake in the
    // file never opens the port to more addresses than one line allows).
    const TAllowedClientsReport report =
        gSysOption
            ? ReportAllowedClients(gSysOption->AllowedClients, gSysOption->AllowedClientsRepeated)
            : ReportAllowedClients(std::string(), {});
    for (const std::string& warning : report.Warnings) {
        WriteStandardError(warning);
    }
    WriteStandardError(report.Summary);
    limits.AllowedClients = report.Allowed;
    if (gSysOption) {
        limits.MaxClientConnections = static_cast<std::size_t>(gSysOption->MaxClientConnections);
        // Lowered by the listener to what the open-files limit allows; the
        // start-up warnings name a setting above it.
        limits.MaxConnections = static_cast<std::size_t>(gSysOption->MaxConnections);
        limits.CardWaitTimeout = std::chrono::seconds(gSysOption->CardWaitTimeout);
    }
    limits.ReportRefused = [](const std::string& text) { WriteErrorLog(text); };
    return limits;
}

TCardWork TDoorlockServer::Dispatch(const std::string& requestText) {
    // The handler lives for this one request, up to its answer; the
    // listener closes the connection afterwards, also when the handler
    // raises.
    auto handler = std::make_shared<TDoorlockMessageHandler>(memo_);
    std::optional<TCardOperation> checked = handler->CheckMessage(requestText);
    if (!checked) {
        return {};
    }
    // A card that uses the record store waits for its room before it is
    // queued, so that reads, erases and other rooms' cards pass it; the
    // listener looks at the room now and again while the card waits, and
    // the wait holds no thread. One whose room does not come free in time
    // touches neither encoder nor store and is answered "500" at once,
    // without waiting for the cards ahead.
    auto operation = std::make_shared<TCardOperation>(std::move(*checked));
    TCardWork work;
    if (operation->Kind == TCardOperation::TKind::IssueCard) {
        work.Look = [handler, operation, since = std::chrono::steady_clock::now(),
                     first = true]() mutable {
            const bool firstLook = std::exchange(first, false);
            switch (handler->LookAtRoom(*operation, since, firstLook)) {
            case TRoomLook::Free:
                return TCardReadiness::Go;
            case TRoomLook::Held:
                return TCardReadiness::Wait;
            case TRoomLook::NotFree:
                break;
            }
            return TCardReadiness::Decided;
        };
    }
    work.Run = [handler, operation]() -> TCardWork::TAnswer {
        const TCardOutcome outcome = handler->DoCardOperation(*operation);
        return [handler, operation, outcome](TDoorlockConnection& connection) {
            handler->AnswerCardOperation(connection, *operation, outcome);
        };
    };
    work.Dropped = [handler, operation](TCardDropReason why) {
        TCardDrop drop = TCardDrop::ServerStopped;
        if (why == TCardDropReason::ClientGone) {
            drop = TCardDrop::ClientGone;
        } else if (why == TCardDropReason::WaitedTooLong) {
            drop = TCardDrop::WaitedTooLong;
        }
        // The wait the listener allows (Limits), for the entry.
        const auto waitSeconds =
            static_cast<std::int32_t>(gSysOption ? gSysOption->CardWaitTimeout
                                                 : std::chrono::duration_cast<std::chrono::seconds>(
                                                       TListenerLimits().CardWaitTimeout)
                                                       .count());
        handler->DropCardOperation(*operation, drop, waitSeconds);
    };
    return work;
}
