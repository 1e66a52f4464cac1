#pragma once
// The door lock message format: framing of the bytes on a connection, the
// request text, the values of an IssueCard request, and the answer.

#include "platform/DateTime.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class XmlNode;

// A request is at most this many bytes before its terminating 0x00.
inline constexpr std::size_t kMaxRequestBytes = 16384;

// Collects a request's bytes as they arrive, up to the first 0x00 (which is
// not part of the request). Nothing after the 0x00 is taken. Socket-free.
class RequestFramer {
public:
    enum class Result {
        NeedMore, // no 0x00 yet, and still within the limit
        Complete, // the 0x00 arrived; Request() holds the bytes before it
        TooLong,  // more than kMaxRequestBytes bytes without a 0x00
    };

    // Takes the next bytes; returns how the request stands. `consumed` tells
    // how many of `data` were taken (never past the 0x00).
    Result Feed(const char* data, std::size_t size, std::size_t* consumed = nullptr);
    Result State() const { return state_; }
    const std::string& Request() const { return buffer_; }
    void Reset();

private:
    std::string buffer_;
    Result state_ = Result::NeedMore;
};

// The operation named by the root's `type` attribute, trimmed of leading and
// trailing blanks and control characters (compared exactly by the caller).
std::string ReadRequestType(const XmlNode& root);

// The IsCopy rule: a number other than zero (with "." as its decimal point
// whatever the system's locale), or "True" in any letter case.
bool ParseIsCopy(std::string_view text);

// The values of an IssueCard request, read by their positions under the root.
struct TIssueCardRequest {
    std::string RegisterId;
    std::string RoomBuildingCode;
    std::string RoomFloorCode;
    std::string RoomNo;
    std::string GuestName;
    TDateTime CheckIn = 0;  // positions 6 and 7, as written (not yet moved)
    TDateTime CheckOut = 0; // positions 8 and 9, as written (not yet moved)
    bool IsCopy = false;

    // The room key: building, floor and room joined with nothing between.
    std::string RoomKey() const { return RoomBuildingCode + RoomFloorCode + RoomNo; }
};

// Reads the eleven children; raises EXmlError when there are fewer, and
// EConvertError when a date-and-time text does not parse.
TIssueCardRequest ReadIssueCardRequest(const XmlNode& root);

// The answer record of one request.
struct TResponse {
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;
    std::int64_t CardNo = 0;
};

// The answer text (GBK), pieces joined with nothing between them.
std::string ResponseToXml(const TResponse& response);

// The answer bytes on the wire: the UTF-8 of the answer text, then one 0x00.
std::string ResponseToWire(const TResponse& response);

// ---- The client's side: building requests and reading answers ----
// Used by the command-line client, the tests and the benchmarks, so that
// they all speak exactly what the server reads.

// The request text (program text) of an operation without values, such as
// "ReadCard" or "EraseCard": a root element with the `type` attribute and no
// children.
std::string BuildRequest(std::string_view type);

// The request text of an IssueCard request: the root with `type`
// "IssueCard" and eleven children, position 0 empty and the values at
// positions 1 to 10. The moments are written as date "yyyy-mm-dd" and time
// "hh:nn:ss" (with ".zzz" when there are milliseconds), IsCopy as "True" or
// "False". Values are escaped, so any text reads back as it was given.
std::string BuildIssueCardRequest(const TIssueCardRequest& request);

// The request bytes on the wire: the UTF-8 of the request text, then one 0x00.
std::string RequestToWire(std::string_view text);

// Reads an answer from its bytes on the wire (UTF-8; anything from the first
// 0x00 on is ignored). The texts come back as program text. nullopt when the
// bytes are not a `DoorResponse` element holding `RequestID`, `ResultCode`,
// `ResultMessage` and a decimal `CardNo`.
std::optional<TResponse> ParseResponse(std::string_view bytes);
