// Arbitrary bytes through the whole request reading path: framing, the
// wire's UTF-8 rule, the XML reader, the type and the IssueCard values.
#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"
#include "platform/XmlReader.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RequestFramer framer;
    const auto* bytes = reinterpret_cast<const char*>(data);
    // Feed in two pieces, as a socket would.
    const std::size_t half = size / 2;
    std::size_t consumed = 0;
    if (framer.Feed(bytes, half, &consumed) == RequestFramer::Result::NeedMore) {
        framer.Feed(bytes + half, size - half, &consumed);
    }
    if (framer.State() != RequestFramer::Result::Complete) {
        return 0;
    }
    const std::string text = DecodeWireText(framer.Request());
    try {
        const XmlDocument doc = XmlDocument::Load(text);
        const std::string type = ReadRequestType(doc.Root());
        if (type == "IssueCard") {
            const TIssueCardRequest request = ReadIssueCardRequest(doc.Root());
            (void)request.RoomKey();
        }
    } catch (const std::exception&) {
        // A malformed request raises; that is its expected end.
    }
    return 0;
}
