// Requests written to hurt: deep nesting, huge values, thousands of
// children, entities everywhere, floods without a 0x00 and every kind of
// invalid UTF-8. The program must not fall over, must answer exactly what a
// well-formed request of the same meaning would get (nothing, mostly), and
// must serve the next client.

#include "ServiceFixture.h"

#include <string>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string kNul(1, '\0');

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// A ReadCard request whose root holds `inner`.
std::string ReadCardAround(const std::string& inner) {
    return "<DoorRequest type=\"ReadCard\">" + inner + "</DoorRequest>";
}

// A ReadCard request with `bytes` in the middle of its operation name.
std::string ReadCardTypeWith(const std::string& bytes) {
    return "<DoorRequest type=\"Read" + bytes + "Card\"/>" + kNul;
}

// An IssueCard request with `count` children of text `value`: too few or
// too many values are no matter, no date parses.
std::string IssueCardWithChildren(std::size_t count, const std::string& value) {
    return "<DoorRequest type=\"IssueCard\">" + Repeat("<v>" + value + "</v>", count) +
           "</DoorRequest>" + kNul;
}

enum class Expect {
    NoAnswer,
    ReadCardAnswer, // answered as any ReadCard: a request that only looks hostile
};

struct HostileCase {
    const char* name;
    std::string bytes;
    Expect expect;
};

// Deep nesting past the reader's depth limit, closed properly.
std::string NestedReadCard(std::size_t depth) {
    return ReadCardAround(Repeat("<a>", depth) + Repeat("</a>", depth)) + kNul;
}

// A root with `count` attributes of distinct names and no known operation.
std::string ManyAttributes(int count) {
    std::string xml = "<DoorRequest type=\"Flood\"";
    for (int i = 0; i < count; ++i) {
        xml += " a" + std::to_string(i) + "=\"1\"";
    }
    return xml + "/>" + kNul;
}

// Nested entity definitions that expand a billion times in a reader that
// expands them; this one never does.
std::string EntityBomb() {
    std::string doctype = "<!DOCTYPE r [<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        doctype += "<!ENTITY l" + std::to_string(i) + " \"" +
                   Repeat("&l" + std::to_string(i - 1) + ";", 10) + "\">";
    }
    doctype += "]>";
    return doctype + "<DoorRequest type=\"&l9;\">&l9;</DoorRequest>" + kNul;
}

const std::string kEntities =
    "&amp;&lt;&gt;&apos;&quot;&#0;&#1;&#254;&#255;&#x10FFFF;&#99999999999;"
    "&#;&#x;&#-1;&nosuch;&;&&amp;amp;";

const HostileCase kCases[] = {
    {"DeepNestingNeverClosed", Repeat("<a>", 5000) + kNul, Expect::NoAnswer},
    {"DeepNestingClosed", NestedReadCard(2000), Expect::NoAnswer},
    {"NestingWithinTheLimit", NestedReadCard(200), Expect::ReadCardAnswer},
    {"HugeOperationName", "<DoorRequest type=\"" + std::string(16000, 'I') + "\"/>" + kNul,
     Expect::NoAnswer},
    {"HugeOtherAttribute",
     "<DoorRequest type=\"ReadCard\" x=\"" + std::string(16000, 'x') + "\"/>" + kNul,
     Expect::ReadCardAnswer},
    {"ThousandsOfAttributes", ManyAttributes(1500), Expect::NoAnswer},
    {"ThousandsOfChildrenIssueCard", IssueCardWithChildren(1800, "x"), Expect::NoAnswer},
    {"ThousandsOfEmptyChildrenReadCard", ReadCardAround(Repeat("<v/>", 4000)) + kNul,
     Expect::ReadCardAnswer},
    {"ThousandsOfComments", ReadCardAround(Repeat("<!---->", 2000)) + kNul, Expect::ReadCardAnswer},
    {"EntitiesEverywhere", IssueCardWithChildren(11, Repeat(kEntities, 5)), Expect::NoAnswer},
    {"EntitiesInTheOperationName", "<DoorRequest type=\"" + kEntities + "\"/>" + kNul,
     Expect::NoAnswer},
    {"NumericEntitiesSpellingTheOperation",
     "<DoorRequest type=\"&#82;&#x65;&#97;&#100;&#67;&#97;&#114;&#100;\"/>" + kNul,
     Expect::ReadCardAnswer},
    {"EntityExpansionBomb", EntityBomb(), Expect::NoAnswer},
    {"UnterminatedEverything", "<DoorRequest type=\"ReadCard" + Repeat("<![CDATA[<!--", 500) + kNul,
     Expect::NoAnswer},
    {"FloodWithoutNul", std::string(1 << 20, 'A'), Expect::NoAnswer},
    {"XmlFloodWithoutNul", "<DoorRequest type=\"ReadCard\">" + std::string(40000, ' '),
     Expect::NoAnswer},
    {"NulOnlyAfterTheLimit", std::string(16385, ' ') + ReadCardWire(), Expect::NoAnswer},
    {"ControlCharacters", ReadCardTypeWith(std::string("\x01\x02\x1b\x7f\t\r\n", 7)),
     Expect::NoAnswer},
    {"LoneContinuationByte", ReadCardTypeWith("\x80"), Expect::NoAnswer},
    {"LastContinuationByte", ReadCardTypeWith("\xBF"), Expect::NoAnswer},
    {"LeadByteWithoutContinuation",
     ReadCardTypeWith("\xC3"
                      "A"),
     Expect::NoAnswer},
    {"ThreeByteSequenceCutShort", ReadCardTypeWith("\xE4\xB8"), Expect::NoAnswer},
    {"SequenceCutOffAtTheEnd", "<DoorRequest type=\"ReadCard\"/>\xE4\xB8" + kNul, Expect::NoAnswer},
    {"OverlongSlash", ReadCardTypeWith("\xC0\xAF"), Expect::NoAnswer},
    {"OverlongLessThan",
     "\xC0\xBC"
     "DoorRequest type=\"ReadCard\"/>" +
         kNul,
     Expect::NoAnswer},
    {"OverlongThreeBytes", ReadCardTypeWith("\xE0\x80\xAF"), Expect::NoAnswer},
    {"OverlongNul", ReadCardTypeWith("\xC0\x80"), Expect::NoAnswer},
    {"Surrogate", ReadCardTypeWith("\xED\xA0\x80"), Expect::NoAnswer},
    {"SurrogatePair", ReadCardTypeWith("\xED\xA0\xBD\xED\xB8\x80"), Expect::NoAnswer},
    {"FourByteCharacter", ReadCardTypeWith("\xF0\x9F\x98\x80"), Expect::NoAnswer},
    {"BeyondUnicode", ReadCardTypeWith("\xF4\x90\x80\x80"), Expect::NoAnswer},
    {"FiveByteLead", ReadCardTypeWith("\xF8\x88\x80\x80\x80"), Expect::NoAnswer},
    {"ByteFE", ReadCardTypeWith("\xFE"), Expect::NoAnswer},
    {"ByteFF", ReadCardTypeWith("\xFF"), Expect::NoAnswer},
    {"Utf16WithByteOrderMark", std::string("\xFF\xFE<\0D\0", 6) + kNul, Expect::NoAnswer},
    {"GbkInsteadOfUtf8", ReadCardTypeWith("\xC3\xC5\xCB\xF8"), Expect::NoAnswer},
    {"InvalidUtf8EverywhereInAFlood", Repeat("\xC0\x80\xED\xA0\x80\xFF\xE4\xB8", 2500) + kNul,
     Expect::NoAnswer},
};

class HostileRequestTest : public ServiceFixture,
                           public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRequestTest, NeitherCrashesNorAnswersWronglyAndTheServerGoesOn) {
    const HostileCase& c = GetParam();
    StartProgram();

    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port_));
    // A flood may meet a connection the server has already closed.
    const bool sent = client.Send(c.bytes, 10s);
    const std::optional<std::string> answer = client.ReadUntilClosed(10s);
    ASSERT_TRUE(answer.has_value()) << "the connection was not closed";
    if (c.expect == Expect::NoAnswer) {
        EXPECT_EQ(*answer, "");
    } else {
        ASSERT_TRUE(sent);
        const auto response = ParseResponse(*answer);
        ASSERT_TRUE(response.has_value()) << *answer;
        // No card is on the encoder of a fresh folder.
        EXPECT_EQ(response->ResultCode, "500");
        EXPECT_EQ(response->CardNo, 0);
    }

    EXPECT_TRUE(program_->Running()) << program_->StandardError();
    EXPECT_TRUE(IsAnswer(Send(ReadCardWire())));
    StopAndExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRequestTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every hostile request at once, each from a client of its own, while
// well-formed ones keep being answered.
class HostileFloodTest : public ServiceFixture {};

TEST_F(HostileFloodTest, HostileRequestsAllAtOnceLeaveGoodClientsServed) {
    StartProgram();
    std::vector<TcpClient> hostile(std::size(kCases));
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        ASSERT_TRUE(hostile[i].Connect("127.0.0.1", port_));
    }
    std::thread sender([&] {
        for (std::size_t i = 0; i < hostile.size(); ++i) {
            hostile[i].Send(kCases[i].bytes, 10s);
        }
    });
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        answered += IsAnswer(Send(ReadCardWire())) ? 1 : 0;
    }
    sender.join();
    for (auto& client : hostile) {
        EXPECT_TRUE(client.ReadUntilClosed(10s).has_value());
    }
    EXPECT_EQ(answered, 20);
    EXPECT_TRUE(program_->Running()) << program_->StandardError();
    StopAndExpectCleanExit();
}

} // namespace
