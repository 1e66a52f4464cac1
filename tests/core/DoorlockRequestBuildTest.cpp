// The client's side of the message format: requests built by
// BuildIssueCardRequest and BuildRequest must read back on the server's
// reading path with the same values, and answers must parse back.

#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/XmlReader.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// The server's road for a request's bytes: framing, decoding, loading.
XmlDocument ReadAsServer(const std::string& wire) {
    RequestFramer framer;
    std::size_t consumed = 0;
    // The whole message goes in at once, and a single Feed must find it complete. A failed check
    // here does not stop the helper, so the loading below still runs and the test reports both.
    EXPECT_EQ(framer.Feed(wire.data(), wire.size(), &consumed), RequestFramer::Result::Complete);
    EXPECT_EQ(consumed, wire.size()); // the 0x00 is the last byte
    // Decoding turns the UTF-8 of the wire into the program's GBK, which is why the tests can
    // compare the values read with the GBK texts they sent.
    return XmlDocument::Load(DecodeWireText(framer.Request()));
}

// ---- IssueCard requests ----

struct IssueCase {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters, digits and underscores only.
    const char* name;
    TIssueCardRequest request;
};

// The texts are expected in GBK, the program's own encoding, so a Chinese name has to be converted
// by the caller. Four of the parameters are plain strings in a row, and the compiler will not
// notice if two of them are swapped.
TIssueCardRequest Values(std::string registerId, std::string building, std::string floor,
                         std::string room, std::string guest, TDateTime in, TDateTime out,
                         bool copy) {
    TIssueCardRequest r;
    r.RegisterId = std::move(registerId);
    r.RoomBuildingCode = std::move(building);
    r.RoomFloorCode = std::move(floor);
    r.RoomNo = std::move(room);
    r.GuestName = std::move(guest);
    r.CheckIn = in;
    r.CheckOut = out;
    r.IsCopy = copy;
    return r;
}

// Holds no state. Each IssueCase is one complete request and the test below runs once for each.
class IssueCardRoundTripTest : public testing::TestWithParam<IssueCase> {};

TEST_P(IssueCardRoundTripTest, ReadsBackTheSameValues) {
    const TIssueCardRequest& sent = GetParam().request;
    // The full way round: the request becomes XML text in GBK, then UTF-8 bytes with a closing
    // NUL, and is read back as the server does it.
    const XmlDocument document = ReadAsServer(RequestToWire(BuildIssueCardRequest(sent)));
    EXPECT_EQ(ReadRequestType(document.Root()), "IssueCard");

    const TIssueCardRequest read = ReadIssueCardRequest(document.Root());
    EXPECT_EQ(read.RegisterId, sent.RegisterId);
    EXPECT_EQ(read.RoomBuildingCode, sent.RoomBuildingCode);
    EXPECT_EQ(read.RoomFloorCode, sent.RoomFloorCode);
    EXPECT_EQ(read.RoomNo, sent.RoomNo);
    EXPECT_EQ(read.GuestName, sent.GuestName);
    // Date-times are compared as texts down to the millisecond, so a tiny difference from putting
    // date and time together again does not count, while a lost millisecond does.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", read.CheckIn),
              FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", sent.CheckIn));
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", read.CheckOut),
              FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", sent.CheckOut));
    EXPECT_EQ(read.IsCopy, sent.IsCopy);
}

// The function at the end names each test after its case, as in
// Cases/IssueCardRoundTripTest.ReadsBackTheSameValues/CopyCard. Among the values, "a&amp;b" is
// meant literally: if the writer did not escape its ampersand, it would read back as "a&b". The
// empty texts check that a value without content still keeps its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, IssueCardRoundTripTest,
    testing::Values(
        IssueCase{"WorkedExample",
                  Values("R1", "00", "01", "01", "Test", EncodeDateTime(2008, 5, 20, 14, 30),
                         EncodeDateTime(2008, 5, 21, 12), false)},
        IssueCase{"CopyCard",
                  Values("R2", "01", "02", "1203", "Guest", EncodeDateTime(2026, 12, 15, 14),
                         EncodeDateTime(2026, 12, 17, 12), true)},
        IssueCase{"ChineseGuestName",
                  Values("R3", "00", "01", "01", Utf8ToGbk("张三丰"), EncodeDateTime(2026, 1, 1),
                         EncodeDateTime(2026, 1, 2, 23, 59, 59), false)},
        // The five characters with a meaning in XML, in values and a name.
        IssueCase{"CharactersOfXml", Values("<&>", "\"", "'", "a&amp;b", "O'Brien <VIP> & \"Co\"",
                                            EncodeDateTime(2026, 3, 4, 5, 6, 7),
                                            EncodeDateTime(2026, 3, 5, 6, 7, 8), false)},
        IssueCase{"EmptyTexts", Values("", "", "", "", "", EncodeDateTime(2026, 6, 1, 0, 0, 0),
                                       EncodeDateTime(2026, 6, 1, 0, 0, 1), false)},
        IssueCase{"Milliseconds",
                  Values("R4", "00", "01", "01", "Ms", EncodeDateTime(2026, 6, 1, 8, 0, 0, 250),
                         EncodeDateTime(2026, 6, 2, 8, 0, 0, 5), true)}),
    [](const testing::TestParamInfo<IssueCase>& info) { return std::string(info.param.name); });

// A round trip would also pass if writer and reader had the same wrong order. This test fixes the
// order and the spelling of each value without the reading functions.
TEST(BuildIssueCardRequestTest, PutsTheValuesAtTheirPositionsInCanonicalForm) {
    const TIssueCardRequest sent =
        Values("R1", "00", "01", "01", "Test", EncodeDateTime(2008, 5, 20, 14, 30),
               EncodeDateTime(2008, 5, 21, 12), false);
    // Loaded straight from the built text: the step to UTF-8 and the framing play no part here.
    const XmlDocument document = XmlDocument::Load(BuildIssueCardRequest(sent));
    // Indexed by the position of the child. Position 0 is empty and the register id comes at 1.
    // Each date-time takes two places, date then time: 6 and 7 for check-in, 8 and 9 for
    // check-out. The copy flag is last, at 10, as the word False.
    const char* expected[] = {"",           "R1",       "00",         "01",       "01",   "Test",
                              "2008-05-20", "14:30:00", "2008-05-21", "12:00:00", "False"};
    // Stops the test if the count is wrong, because the loop uses the result of Child(i) for all
    // 11 positions without a check.
    ASSERT_EQ(document.Root().ChildCount(), 11u);
    for (std::size_t i = 0; i < 11; ++i) {
        EXPECT_EQ(document.Root().Child(i)->Value(), expected[i]) << "position " << i;
    }
}

TEST(BuildRequestTest, OperationsWithoutValuesHaveAnEmptyRoot) {
    for (const char* type : {"ReadCard", "EraseCard"}) {
        // Even a request with no values goes through the framer, so it too must end in exactly one
        // NUL.
        const XmlDocument document = ReadAsServer(RequestToWire(BuildRequest(type)));
        EXPECT_EQ(ReadRequestType(document.Root()), type);
        EXPECT_EQ(document.Root().ChildCount(), 0u);
    }
}

TEST(RequestToWireTest, SendsUtf8AndOneNul) {
    // The length is given because the literal contains the NUL: 3 bytes for the opening tag, 3 for
    // the character in UTF-8, 4 for the closing tag and 1 for the NUL make 11. Without it the
    // string would stop before the NUL.
    EXPECT_EQ(RequestToWire(Utf8ToGbk("<r>房</r>")), std::string("<r>\xE6\x88\xBF</r>\0", 11));
}

// ---- Answers ----

TResponse Response(const char* code, const char* utf8Message, std::int64_t cardNo) {
    // RequestID keeps its default in every answer made here.
    TResponse r;
    r.ResultCode = code;
    // Converted because a response holds its message in GBK. ResponseToWire makes UTF-8 of it
    // again.
    r.ResultMessage = Utf8ToGbk(utf8Message);
    r.CardNo = cardNo;
    return r;
}

struct AnswerCase {
    const char* name;
    TResponse response;
};

// Holds no state, like the fixture for the requests. Each AnswerCase is one response to send and
// read back.
class ParseResponseRoundTripTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(ParseResponseRoundTripTest, GivesBackTheRecord) {
    const TResponse& sent = GetParam().response;
    const std::optional<TResponse> read = ParseResponse(ResponseToWire(sent));
    // An ASSERT, since the lines below look into the optional.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->RequestID, sent.RequestID);
    EXPECT_EQ(read->ResultCode, sent.ResultCode);
    EXPECT_EQ(read->ResultMessage, sent.ResultMessage);
    EXPECT_EQ(read->CardNo, sent.CardNo);
}

// The trailing blank of the erase message must survive the parsing, so texts may not be trimmed.
// The card numbers cover zero, a negative one and 9223372036854775807, the largest that fits. One
// more is refused in the list of bad answers below.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseResponseRoundTripTest,
    testing::Values(AnswerCase{"Issued", Response("200", "发卡成功", 517)},
                    AnswerCase{"NotIssued", Response("500", "发卡失败", 0)},
                    AnswerCase{"EraseKeepsTrailingBlank", Response("200", "注销卡成功 ", 0)},
                    AnswerCase{"NegativeCardNo", Response("200", "读卡成功", -5)},
                    AnswerCase{"LargestCardNo", Response("200", "读卡成功", INT64_MAX)}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(ParseResponseTest, IgnoresEverythingFromTheNulOn) {
    // ResponseToWire already ends with the NUL, so the broken tag comes after it. If it reached
    // the XML reader, the answer would be refused.
    const std::string wire = ResponseToWire(Response("200", "读卡成功", 7)) + "<junk";
    const std::optional<TResponse> read = ParseResponse(wire);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->CardNo, 7);
}

// The bytes are a std::string, not a pointer to characters, so that a case can consist of a NUL.
struct BadAnswer {
    const char* name;
    std::string bytes;
};

class ParseResponseRejectsTest : public testing::TestWithParam<BadAnswer> {};

// A bad answer yields an empty optional. An exception out of ParseResponse would fail the test as
// well.
TEST_P(ParseResponseRejectsTest, Nothing) {
    EXPECT_FALSE(ParseResponse(GetParam().bytes).has_value());
}

// A well-formed answer with all four elements, from which the cut-off case is made.
const std::string kGood = "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                          "<ResultMessage>ok</ResultMessage><CardNo>1</CardNo></DoorResponse>";

// CutOff drops the last 5 characters, so the text ends in "</DoorResp" and the root is never
// closed. In NotUtf8 both bytes are continuation bytes without a lead byte. 12a shows that the
// number must take up the whole text, and 9223372036854775808 is one above the largest 64-bit
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseResponseRejectsTest,
    testing::Values(
        BadAnswer{"Empty", ""}, BadAnswer{"NulOnly", std::string(1, '\0')},
        BadAnswer{"NotUtf8", "<DoorResponse>\xB7\xA2</DoorResponse>"},
        BadAnswer{"CutOff", kGood.substr(0, kGood.size() - 5)},
        BadAnswer{"OtherRoot", "<Answer><RequestID/><ResultCode>200</ResultCode>"
                               "<ResultMessage/><CardNo>1</CardNo></Answer>"},
        BadAnswer{"NoCardNo", "<DoorResponse><RequestID/><ResultCode>200</ResultCode>"
                              "<ResultMessage/></DoorResponse>"},
        BadAnswer{"NoResultCode", "<DoorResponse><RequestID/><ResultMessage/>"
                                  "<CardNo>1</CardNo></DoorResponse>"},
        BadAnswer{"CardNoNotANumber", "<DoorResponse><RequestID/><ResultCode>200</ResultCode>"
                                      "<ResultMessage/><CardNo>12a</CardNo></DoorResponse>"},
        BadAnswer{"CardNoEmpty", "<DoorResponse><RequestID/><ResultCode>200</ResultCode>"
                                 "<ResultMessage/><CardNo></CardNo></DoorResponse>"},
        BadAnswer{"CardNoOutOfRange",
                  "<DoorResponse><RequestID/><ResultCode>200</ResultCode>"
                  "<ResultMessage/><CardNo>9223372036854775808</CardNo></DoorResponse>"}),
    [](const testing::TestParamInfo<BadAnswer>& info) { return std::string(info.param.name); });

} // namespace
