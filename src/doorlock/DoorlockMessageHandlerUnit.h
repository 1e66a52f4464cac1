#pragma once
// Turns one decoded request text into one card operation and one answer.
//
// Threads: a handler lives for one connection and runs on the thread that
// serves it. Card operations of concurrent requests are kept apart by the
// process-wide card-operation lock (CardOperationUnit.h).

#include "doorlock/DoorlockMessageUnit.h"

#include <cstddef>
#include <cstdint>
#include <string>

class TDoorlockConnection;

// A received request is logged up to this many bytes of its text; the entry
// then tells how many bytes were left out.
inline constexpr std::size_t kLoggedRequestBytes = 4096;
class XmlNode;

class TDoorlockMessageHandler {
public:
    // `memo` is the main window's information memo: kept, never touched.
    explicit TDoorlockMessageHandler(void* memo = nullptr) : InfoMemo(memo) {}

    // Handles one request completely, answer included. `requestText` is the
    // program's text (GBK). Raises when the request cannot be handled; no
    // answer is sent then.
    void HandleMessage(TDoorlockConnection& connection, const std::string& requestText);

    bool IssueCard(const XmlNode& root, std::int64_t& CardNo);
    bool ReadCard(std::int64_t& CardNo);
    bool EraseCard();
    // Writes the answer; a failed write is ignored.
    void SendResponse(TDoorlockConnection& connection, const TResponse& response);

private:
    [[maybe_unused]] void* InfoMemo; // held for the life of the handler, never written to
};
