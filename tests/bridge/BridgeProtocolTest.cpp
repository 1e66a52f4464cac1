// The bridge protocol's codec: what the Linux library and the Windows bridge
// program both build. Round trips of every request and answer, the exact
// bytes of the layout the two sides and the integrators' document agree on,
// and every kind of malformed body.

#include "BridgeProtocol.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace std::string_literals;
using bridge::Answer;
using bridge::Request;

// Every byte from 0x01 to 0xFF except NUL, so that texts are shown to travel
// as bytes (GBK, high bytes, CR, LF).
std::string AllBytesButNul() {
    // Holds 255 bytes, so as a text its length is sent as FF 00: a low length byte with its top
    // bit set, which a codec reading lengths through a signed char would get wrong.
    std::string s;
    // The counter is an int because an unsigned char would go from 255 back to 0 and the loop
    // would never end.
    for (int c = 1; c < 256; ++c) {
        s.push_back(static_cast<char>(c));
    }
    return s;
}

// BodiesHaveTheDocumentedLayout spells these values out again as literals, so a value changed here
// must be changed there too. The numbers are mostly different from each other, so that two swapped
// fields show.
bridge::WriteRequest SampleWrite() {
    bridge::WriteRequest w;
    w.block = {6, 5, 255, "\xC3\xDC\xC2\xEB\x80\xFF", 0xFFFFFFFFu};
    w.cardno = -123456;
    w.arg7 = 2601011200u; // above INT32_MAX: travels as unsigned
    w.arg8 = 1;
    // The last two characters are the digits 0 and 1. They are written as escapes because a hex
    // escape takes in every hex digit that follows it: a plain 01 after \xE4 would become part of
    // that escape.
    w.room = "\xB7\xBF\xBC\xE4\x30\x31";
    w.arg10 = "0000";
    w.pubdoor = "PUBDOOR1";
    w.start = "2601011200";
    w.end = "2601021200";
    return w;
}

// Compares field by field, so a field added to CardBlock must be added here too, or the round-trip
// tests would not notice that the codec loses it.
bool SameBlock(const bridge::CardBlock& a, const bridge::CardBlock& b) {
    return a.port == b.port && a.locktype == b.locktype && a.sector == b.sector &&
           a.password == b.password && a.clientid == b.clientid;
}

bool SameRequest(const Request& a, const Request& b) {
    // Must come before the branches below: they call std::get on b with the type found in a, which
    // throws when the two hold different types.
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* w = std::get_if<bridge::WriteRequest>(&a)) {
        const auto& v = std::get<bridge::WriteRequest>(b);
        return SameBlock(w->block, v.block) && w->cardno == v.cardno && w->arg7 == v.arg7 &&
               w->arg8 == v.arg8 && w->room == v.room && w->arg10 == v.arg10 &&
               w->pubdoor == v.pubdoor && w->start == v.start && w->end == v.end;
    }
    if (const auto* r = std::get_if<bridge::ReadRequest>(&a)) {
        return SameBlock(r->block, std::get<bridge::ReadRequest>(b).block);
    }
    if (const auto* al = std::get_if<bridge::AlarmRequest>(&a)) {
        const auto& v = std::get<bridge::AlarmRequest>(b);
        return al->port == v.port && al->locktype == v.locktype && al->mode == v.mode;
    }
    // Reached by requests without a branch above, here SerialRequest, where being of the same type
    // is all there is to compare. A new request type with fields needs its own branch, or any two
    // of them would count as equal.
    return true;
}

bool SameAnswer(const Answer& a, const Answer& b) {
    // Whether there is a card is compared here, so that below a missing card in a means a missing
    // one in b, and both can be dereferenced once a has one.
    if (a.op != b.op || a.result != b.result || a.error != b.error ||
        a.card.has_value() != b.card.has_value()) {
        return false;
    }
    if (!a.card) {
        return true;
    }
    const auto &c = *a.card, &d = *b.card;
    return c.cardno == d.cardno && c.arg7 == d.arg7 && c.arg8 == d.arg8 && c.room == d.room &&
           c.arg10 == d.arg10 && c.pubdoor == d.pubdoor && c.start == d.start && c.end == d.end;
}

// The four bytes of a little-endian integer.
std::string Le32(std::uint32_t v) {
    // The braces build the string from four single characters, so zero bytes are kept. 4242 is
    // 0x1092 and gives 92 10 00 00.
    return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
            static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
}
// A text is its length in two bytes, low byte first, then its bytes without a closing NUL: "pw"
// gives 02 00 70 77. Only texts of up to 65535 bytes can be written this way, as the length's
// higher bits are dropped.
std::string Text(const std::string& s) {
    return std::string{static_cast<char>(s.size() & 0xFF), static_cast<char>(s.size() >> 8)} + s;
}

TEST(BridgeProtocolTest, EveryRequestComesBackAsItWent) {
    bridge::WriteRequest emptyTexts;
    emptyTexts.block.password = "";
    bridge::WriteRequest allBytes = SampleWrite();
    allBytes.block.password = AllBytesButNul();
    allBytes.room = AllBytesButNul();
    bridge::ReadRequest read;
    // The smallest 32-bit number and -1 show that the sign survives the trip through four raw
    // bytes.
    read.block = {std::numeric_limits<std::int32_t>::min(), -1, 0, "pw", 0};
    const struct {
        const char* what;
        char op;
        Request request;
    } cases[] = {
        {"write", 'W', SampleWrite()},
        {"write with empty texts", 'W', emptyTexts},
        {"write with every byte but NUL", 'W', allBytes},
        {"read", 'R', read},
        {"alarm", 'A', bridge::AlarmRequest{-1, std::numeric_limits<std::int32_t>::max(), 1}},
        {"serial", 'S', bridge::SerialRequest{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bridge::OperationOf(c.request), c.op);
        const std::string body = bridge::EncodeRequest(c.request);
        // Stops the test before front() is called on an empty string, which is undefined. A failed
        // ASSERT leaves the whole test, so the cases after it are not run.
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body.front(), c.op);
        const auto back = bridge::DecodeRequest(body);
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(SameRequest(*back, c.request));
    }
}

TEST(BridgeProtocolTest, EveryAnswerComesBackAsItWent) {
    bridge::ReadCardData card;
    card.cardno = -5;
    card.arg7 = 0xFFFFFFFFu;
    card.arg8 = std::numeric_limits<std::int32_t>::min();
    card.room = "\xB7\xBF\x80\xFF\x30\x31";
    card.arg10 = "0000";
    card.pubdoor = "";
    card.start = "2601011200";
    card.end = "2601021200";
    // A card appears only with 'R' and result 0, and an error text only with 'E'. These are the
    // forms an answer can take on the wire, so nothing set here is lost in the trip.
    const struct {
        const char* what;
        Answer answer;
    } cases[] = {
        {"write", {'W', 0, std::nullopt, ""}},
        {"write failed with a negative code", {'W', -7, std::nullopt, ""}},
        {"read with a card", {'R', 0, card, ""}},
        {"read failed: no card", {'R', 2, std::nullopt, ""}},
        {"read failed with a widened 16-bit code", {'R', -32768, std::nullopt, ""}},
        {"alarm", {'A', std::numeric_limits<std::int32_t>::min(), std::nullopt, ""}},
        {"serial", {'S', std::numeric_limits<std::int32_t>::max(), std::nullopt, ""}},
        {"refusal", {'E', 1, std::nullopt, "malformed request"}},
        {"refusal with an empty text", {'E', 0, std::nullopt, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto back = bridge::DecodeAnswer(bridge::EncodeAnswer(c.answer));
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(SameAnswer(*back, c.answer));
    }
}

// The layout byte by byte, as docs/bridge-protocol.md gives it.
TEST(BridgeProtocolTest, BodiesHaveTheDocumentedLayout) {
    // The expected bytes are put together with Le32 and Text and not with the codec. A mistake
    // made alike in encoding and decoding would pass the round trips but fails here.
    const std::string block =
        Le32(6) + Le32(5) + Le32(255) + Text("\xC3\xDC\xC2\xEB\x80\xFF") + Le32(0xFFFFFFFFu);
    // Negative numbers travel as two's complement: -123456 is 0xFFFE1DC0, sent as C0 1D FE FF.
    EXPECT_EQ(bridge::EncodeRequest(SampleWrite()),
              "W" + block + Le32(static_cast<std::uint32_t>(-123456)) + Le32(2601011200u) +
                  Le32(1) + Text("\xB7\xBF\xBC\xE4\x30\x31") + Text("0000") + Text("PUBDOOR1") +
                  Text("2601011200") + Text("2601021200"));
    bridge::ReadRequest read;
    read.block = SampleWrite().block;
    EXPECT_EQ(bridge::EncodeRequest(read), "R" + block);
    EXPECT_EQ(bridge::EncodeRequest(bridge::AlarmRequest{1, 2, -1}),
              "A" + Le32(1) + Le32(2) + Le32(0xFFFFFFFFu));
    EXPECT_EQ(bridge::EncodeRequest(bridge::SerialRequest{}), "S");

    bridge::ReadCardData card{777,        1234,         1,           "ROOM01", "0000",
                              "PUBDOOR1", "2601011200", "2601021200"};
    EXPECT_EQ(bridge::EncodeAnswer({'R', 0, card, ""}),
              "R" + Le32(0) + Le32(777) + Le32(1234) + Le32(1) + Text("ROOM01") + Text("0000") +
                  Text("PUBDOOR1") + Text("2601011200") + Text("2601021200"));
    // A read that failed ends after its result; no card follows, not even an empty one.
    EXPECT_EQ(bridge::EncodeAnswer({'R', -2, std::nullopt, ""}), "R" + Le32(0xFFFFFFFEu));
    EXPECT_EQ(bridge::EncodeAnswer({'S', 4242, std::nullopt, ""}), "S" + Le32(4242));
    EXPECT_EQ(bridge::EncodeAnswer({'E', 1, std::nullopt, "bad"}), "E" + Le32(1) + Text("bad"));
    // A text of 300 bytes: the length's high byte counts.
    EXPECT_EQ(bridge::EncodeAnswer({'E', 1, std::nullopt, std::string(300, 'x')}),
              "E" + Le32(1) + "\x2C\x01"s + std::string(300, 'x'));

    // The four-byte length counts the body alone and not itself, so a one-byte body announces 1.
    // The s suffix keeps the zero bytes, at which a plain literal would end.
    EXPECT_EQ(bridge::EncodeFrame("S"), "\x01\x00\x00\x00S"s);
    EXPECT_EQ(bridge::EncodeFrame(std::string(0x1234, 'x')).substr(0, 4), "\x34\x12\x00\x00"s);
}

TEST(BridgeProtocolTest, MalformedRequestsAreRefused) {
    const std::string write = bridge::EncodeRequest(SampleWrite());
    const std::string alarm = bridge::EncodeRequest(bridge::AlarmRequest{1, 2, 3});
    bridge::ReadRequest read;
    read.block.password = "pw";
    const std::string readBody = bridge::EncodeRequest(read);
    std::string nulInPassword = readBody;
    // The offset steps over the operation (1 byte), three 32-bit numbers (12) and the password's
    // length (2).
    nulInPassword[1 + 12 + 2] = '\0'; // the password's first byte
    std::string textPastTheEnd = readBody;
    // Changes the low byte of the password's length from 2 to 7. Only 6 bytes follow the length, 2
    // of password and 4 of id, so the text is one byte short even if it swallows the id.
    textPastTheEnd[1 + 12] = 7; // a password of 7 bytes, in a body that has 2 and an id
    // Bodies are std::string so that zero bytes count. Without its s suffix, the serial case with
    // a byte more would shrink to "S", which is a valid request.
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"unknown operation", "X"},
        {"lower-case operation", "s"},
        {"answer-only operation", "E" + Le32(1) + Text("x")},
        {"serial with a byte more", "S\x00"s},
        {"alarm with a byte more", alarm + "\x00"s},
        {"alarm cut short", alarm.substr(0, alarm.size() - 1)},
        {"write with a byte more", write + "x"},
        {"read with a NUL in its password", nulInPassword},
        {"read with a text running past the end", textPastTheEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(bridge::DecodeRequest(c.body).has_value());
    }
    // A write cut anywhere, inside a number, a text's length or its bytes.
    for (std::size_t n = 0; n < write.size(); ++n) {
        SCOPED_TRACE("write cut to " + std::to_string(n) + " bytes");
        EXPECT_FALSE(bridge::DecodeRequest(write.substr(0, n)).has_value());
    }
}

TEST(BridgeProtocolTest, MalformedAnswersAreRefused) {
    const std::string card = bridge::EncodeAnswer(
        {'R', 0, bridge::ReadCardData{1, 2, 3, "ROOM01", "0000", "PD", "s", "e"}, ""});
    std::string nulInRoom = card;
    // The room's first byte, after the operation (1), the result (4), three numbers (12) and the
    // room's length (2).
    nulInRoom[1 + 4 + 12 + 2] = '\0';
    // In the failed read, substr(5) drops the operation and result of a good answer and puts its
    // card behind result 1. The card itself is well formed; it is refused because only result 0
    // may carry one.
    const struct {
        const char* what;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"operation only", "S"},
        {"unknown operation", "X" + Le32(0)},
        {"serial with a byte more", "S" + Le32(0) + "x"},
        {"failed read that still carries a card", "R" + Le32(1) + card.substr(5)},
        {"card with a NUL in its room", nulInRoom},
        {"refusal without its text", "E" + Le32(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(bridge::DecodeAnswer(c.body).has_value());
    }
    // The cut to 5 bytes leaves 'R' with result 0 and nothing else. With a non-zero result those 5
    // bytes would be a complete answer, so the decoder has to look at the result before it accepts
    // the end.
    for (std::size_t n = 0; n < card.size(); ++n) {
        SCOPED_TRACE("card cut to " + std::to_string(n) + " bytes");
        EXPECT_FALSE(bridge::DecodeAnswer(card.substr(0, n)).has_value());
    }
}

TEST(BridgeProtocolTest, FrameHeadsOutsideOneToMaxAreRefused) {
    // Some values also catch a wrong byte order: 0x01000000 is sent as 00 00 00 01, which read
    // high byte first would be 1 and be accepted.
    const struct {
        std::uint32_t announced;
        bool accepted;
    } cases[] = {
        {0, false},
        {1, true},
        {0x0201, true},
        {bridge::kMaxFrame, true},
        {bridge::kMaxFrame + 1, false},
        {0x01000000u, false},
        {0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.announced);
        const std::string head = Le32(c.announced);
        const auto length =
            bridge::FrameLength(reinterpret_cast<const unsigned char*>(head.data()));
        EXPECT_EQ(length.has_value(), c.accepted);
        // EXPECT_EQ above does not stop the test, so the length is looked at only when there is
        // one.
        if (length) {
            EXPECT_EQ(*length, c.announced);
        }
    }
}

TEST(BridgeProtocolTest, FirstLinesAreWrittenAndRead) {
    // The path has a space and bytes above 0x7F: it must be taken as the whole rest of the line,
    // without the line feed, and not as one word.
    const std::string dll = "Z:\\tmp\\\xE9\x97\xA8\xE9\x94\x81 x\\btlock73L.dll";
    EXPECT_EQ(bridge::ReadyLine(dll), "BTLOCK73-BRIDGE 1 READY " + dll + "\n");
    const auto ready = bridge::ParseGreeting(bridge::ReadyLine(dll));
    ASSERT_TRUE(ready.has_value());
    EXPECT_TRUE(ready->ready);
    EXPECT_EQ(ready->dll, dll);

    EXPECT_EQ(bridge::ErrorLine(126, "LoadLibrary", "C:\\a b\\btlock73L.dll"),
              "BTLOCK73-BRIDGE 1 ERROR 126 LoadLibrary C:\\a b\\btlock73L.dll\n");
    // The lines end in LF, in CR LF or in nothing, and none of these may show up in the failure
    // text. 4294967295 is the largest code that fits 32 bits, and a code with nothing after it
    // gives an empty failure.
    const struct {
        const char* line;
        std::uint32_t code;
        const char* failure;
    } errors[] = {
        {"BTLOCK73-BRIDGE 1 ERROR 126 LoadLibrary C:\\a b\\btlock73L.dll\n", 126,
         "LoadLibrary C:\\a b\\btlock73L.dll"},
        {"BTLOCK73-BRIDGE 1 ERROR 127 GetProcAddress Read_Guest_Card\r\n", 127,
         "GetProcAddress Read_Guest_Card"},
        {"BTLOCK73-BRIDGE 1 ERROR 4294967295 usage x", 4294967295u, "usage x"},
        {"BTLOCK73-BRIDGE 1 ERROR 87", 87, ""},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.line);
        const auto greeting = bridge::ParseGreeting(e.line);
        ASSERT_TRUE(greeting.has_value());
        EXPECT_FALSE(greeting->ready);
        EXPECT_EQ(greeting->code, e.code);
        EXPECT_EQ(greeting->failure, e.failure);
    }

    // One flaw each, among them another version, a missing space after READY and lower case.
    // 4294967296 is one more than fits: cut to 32 bits it would pass as code 0, so the parser must
    // notice the overflow and not wrap.
    for (const char* bad :
         {"", "BTLOCK73-BRIDGE 2 READY C:\\x.dll", "BTLOCK73-BRIDGE 1 READYC:\\x.dll",
          "BTLOCK73-BRIDGE 1 STARTED", "btlock73-bridge 1 READY C:\\x.dll",
          "BTLOCK73-BRIDGE 1 ERROR", "BTLOCK73-BRIDGE 1 ERROR x12 LoadLibrary",
          "BTLOCK73-BRIDGE 1 ERROR -1 LoadLibrary", "BTLOCK73-BRIDGE 1 ERROR 4294967296 usage",
          "BTLOCK73-BRIDGE 1 ERROR 99999999999 usage"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(bridge::ParseGreeting(bad).has_value());
    }
}

} // namespace
