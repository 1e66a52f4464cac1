#include "doorlock/DoorlockMessageUnit.h"

#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/XmlReader.h"

#include <charconv>
#include <cstring>
#include <vector>

RequestFramer::Result RequestFramer::Feed(const char* data, std::size_t size,
                                          std::size_t* consumed) {
    std::size_t taken = 0;
    if (state_ == Result::NeedMore) {
        const void* nul = std::memchr(data, '\0', size);
        const std::size_t upTo =
            nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : size;
        const std::size_t room = kMaxRequestBytes - buffer_.size();
        if (upTo > room) {
            // More than the limit without a 0x00: keep nothing more.
            taken = room;
            state_ = Result::TooLong;
        } else {
            buffer_.append(data, upTo);
            taken = nul ? upTo + 1 : upTo;
            if (nul) {
                state_ = Result::Complete;
            }
        }
    }
    if (consumed) {
        *consumed = taken;
    }
    return state_;
}

void RequestFramer::Reset() {
    buffer_.clear();
    state_ = Result::NeedMore;
}

std::string ReadRequestType(const XmlNode& root) {
    std::string value = root.Attribute("type");
    std::size_t begin = 0;
    std::size_t end = value.size();
    while (begin < end && static_cast<unsigned char>(value[begin]) <= ' ') {
        ++begin;
    }
    while (end > begin && static_cast<unsigned char>(value[end - 1]) <= ' ') {
        --end;
    }
    return value.substr(begin, end - begin);
}

namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x + 32);
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y + 32);
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// A decimal number as the platform's float conversion reads it: blanks
// around, an optional sign, digits with an optional fraction after a ".", an
// optional exponent. `nonZero` tells whether it is other than zero, which is
// so exactly when one of its digits before the exponent is. Nothing here
// depends on the system's locale: a "." is the decimal point under every one.
bool TryParseNumber(std::string_view text, bool& nonZero) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    std::size_t k = 0;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
        ++k;
    }
    bool digits = false;
    bool nonZeroDigit = false;
    auto takeDigits = [&] {
        while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
            nonZeroDigit = nonZeroDigit || text[k] != '0';
            digits = true;
            ++k;
        }
    };
    takeDigits();
    if (k < text.size() && text[k] == '.') {
        ++k;
        takeDigits();
    }
    if (!digits) {
        return false;
    }
    if (k < text.size() && (text[k] == 'e' || text[k] == 'E')) {
        ++k;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
            ++k;
        }
        bool expDigits = false;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
            ++k;
            expDigits = true;
        }
        if (!expDigits) {
            return false;
        }
    }
    if (k != text.size()) {
        return false;
    }
    nonZero = nonZeroDigit;
    return true;
}

std::string ChildValue(const XmlNode& root, std::size_t position) {
    const XmlNode* child = root.Child(position);
    if (child == nullptr) {
        throw EXmlError("IssueCard: no value at position " + std::to_string(position));
    }
    std::string value = child->Value();
    if (value.find('\0') != std::string::npos) {
        // "&#0;" decodes to a NUL, which would cut the value short on its way
        // to the encoder and make it a different key in the store.
        throw EXmlError("IssueCard: a NUL in the value at position " + std::to_string(position));
    }
    return value;
}

TDateTime ParseMoment(const std::string& date, const std::string& time) {
    return StrToDateTime(date + " " + time);
}

} // namespace

bool ParseIsCopy(std::string_view text) {
    bool nonZero = false;
    if (TryParseNumber(text, nonZero)) {
        return nonZero;
    }
    return EqualsIgnoringAsciiCase(text, "True");
}

TIssueCardRequest ReadIssueCardRequest(const XmlNode& root) {
    if (root.ChildCount() < 11) {
        throw EXmlError("IssueCard: " + std::to_string(root.ChildCount()) + " values, 11 needed");
    }
    TIssueCardRequest request;
    request.RegisterId = ChildValue(root, 1);
    request.RoomBuildingCode = ChildValue(root, 2);
    request.RoomFloorCode = ChildValue(root, 3);
    request.RoomNo = ChildValue(root, 4);
    request.GuestName = ChildValue(root, 5);
    request.CheckIn = ParseMoment(ChildValue(root, 6), ChildValue(root, 7));
    request.CheckOut = ParseMoment(ChildValue(root, 8), ChildValue(root, 9));
    request.IsCopy = ParseIsCopy(ChildValue(root, 10));
    return request;
}

std::string ResponseToXml(const TResponse& response) {
    std::string xml;
    xml.reserve(160 + response.ResultMessage.size());
    xml += "<DoorResponse><RequestID>";
    xml += response.RequestID;
    xml += "</RequestID><ResultCode>";
    xml += response.ResultCode;
    xml += "</ResultCode><ResultMessage>";
    xml += response.ResultMessage;
    xml += "</ResultMessage><CardNo>";
    xml += std::to_string(response.CardNo);
    xml += "</CardNo></DoorResponse>";
    return xml;
}

namespace {

// The UTF-8 of a program text, kept for the last texts converted on this
// thread: an answer's texts are a handful of fixed messages and codes, so the
// conversion runs once per text instead of once per answer.
const std::string& CachedUtf8(const std::string& text) {
    struct Known {
        std::string gbk;
        std::string utf8;
    };
    thread_local std::vector<Known> known;
    for (const Known& k : known) {
        if (k.gbk == text) {
            return k.utf8;
        }
    }
    if (known.size() >= 16) {
        known.erase(known.begin());
    }
    known.push_back({text, GbkToUtf8(text)});
    return known.back().utf8;
}

} // namespace

std::string ResponseToWire(const TResponse& response) {
    // The UTF-8 of ResponseToXml, piece by piece: the tags and the number are
    // ASCII, and a GBK character never spans two pieces.
    std::string bytes;
    bytes.reserve(176 + response.ResultMessage.size() * 2);
    bytes += "<DoorResponse><RequestID>";
    bytes += CachedUtf8(response.RequestID);
    bytes += "</RequestID><ResultCode>";
    bytes += CachedUtf8(response.ResultCode);
    bytes += "</ResultCode><ResultMessage>";
    bytes += CachedUtf8(response.ResultMessage);
    bytes += "</ResultMessage><CardNo>";
    bytes += std::to_string(response.CardNo);
    bytes += "</CardNo></DoorResponse>";
    bytes.push_back('\0');
    return bytes;
}

namespace {

// A text as element content or attribute value: the five characters XML
// gives meaning to become their entity references. None of them is ever a
// trail byte of a double-byte character, so this is safe on program text.
std::string EscapeXml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

void AppendElement(std::string& xml, std::string_view name, std::string_view value) {
    xml += '<';
    xml += name;
    xml += '>';
    xml += EscapeXml(value);
    xml += "</";
    xml += name;
    xml += '>';
}

std::string DateText(TDateTime value) {
    return FormatDateTime("yyyy-mm-dd", value);
}

std::string TimeText(TDateTime value) {
    return FormatDateTime(DecodeDateTime(value).millisecond != 0 ? "hh:nn:ss.zzz" : "hh:nn:ss",
                          value);
}

const XmlNode* ElementNamed(const XmlNode& parent, std::string_view name) {
    for (std::size_t i = 0; i < parent.ChildCount(); ++i) {
        const XmlNode* child = parent.Child(i);
        if (child->kind() == XmlNode::Kind::Element && child->name() == name) {
            return child;
        }
    }
    return nullptr;
}

} // namespace

std::string BuildRequest(std::string_view type) {
    return "<DoorRequest type=\"" + EscapeXml(type) + "\"/>";
}

std::string BuildIssueCardRequest(const TIssueCardRequest& request) {
    std::string xml = "<DoorRequest type=\"IssueCard\">";
    AppendElement(xml, "RequestID", ""); // position 0: not read by the server
    AppendElement(xml, "RegisterId", request.RegisterId);
    AppendElement(xml, "RoomBuildingCode", request.RoomBuildingCode);
    AppendElement(xml, "RoomFloorCode", request.RoomFloorCode);
    AppendElement(xml, "RoomNo", request.RoomNo);
    AppendElement(xml, "GuestName", request.GuestName);
    AppendElement(xml, "CheckInDate", DateText(request.CheckIn));
    AppendElement(xml, "CheckInTime", TimeText(request.CheckIn));
    AppendElement(xml, "CheckOutDate", DateText(request.CheckOut));
    AppendElement(xml, "CheckOutTime", TimeText(request.CheckOut));
    AppendElement(xml, "IsCopy", request.IsCopy ? "True" : "False");
    xml += "</DoorRequest>";
    return xml;
}

std::string RequestToWire(std::string_view text) {
    std::string bytes = GbkToUtf8(text);
    bytes.push_back('\0');
    return bytes;
}

std::optional<TResponse> ParseResponse(std::string_view bytes) {
    bytes = bytes.substr(0, bytes.find('\0'));
    const std::string text = DecodeWireText(bytes);
    if (text.empty()) {
        return std::nullopt;
    }
    try {
        const XmlDocument document = XmlDocument::Load(text);
        const XmlNode& root = document.Root();
        if (root.name() != "DoorResponse") {
            return std::nullopt;
        }
        const XmlNode* requestId = ElementNamed(root, "RequestID");
        const XmlNode* resultCode = ElementNamed(root, "ResultCode");
        const XmlNode* resultMessage = ElementNamed(root, "ResultMessage");
        const XmlNode* cardNo = ElementNamed(root, "CardNo");
        if (!requestId || !resultCode || !resultMessage || !cardNo) {
            return std::nullopt;
        }
        TResponse response;
        response.RequestID = requestId->Value();
        response.ResultCode = resultCode->Value();
        response.ResultMessage = resultMessage->Value();
        const std::string number = cardNo->Value();
        const char* end = number.data() + number.size();
        const auto [stop, error] = std::from_chars(number.data(), end, response.CardNo);
        if (number.empty() || error != std::errc() || stop != end) {
            return std::nullopt;
        }
        return response;
    } catch (const EXmlError&) {
        return std::nullopt;
    }
}
