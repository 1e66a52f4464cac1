/*
 * Checks the door-lock message layer stage by stage, in the order a request passes through it: raw
 * bytes are framed up to a NUL, the type attribute and the positional values are read from the
 * parsed XML, and a response is turned into XML and then into wire bytes. Each test builds its own
 * framer, document or response, so the order of the tests does not matter. The exception is the
 * process locale, which one test switches and must put back. Internal response text is GBK, while
 * the wire carries UTF-8 closed by a NUL.
 */
#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/XmlReader.h"
#include "support/TempDir.h"

#include <clocale>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// ---- Framing ----

TEST(RequestFramerTest, TakesBytesUpToTheFirstNul) {
    RequestFramer framer;
    std::size_t consumed = 0;
    EXPECT_EQ(framer.Feed("<r", 2, &consumed), RequestFramer::Result::NeedMore);
    EXPECT_EQ(consumed, 2u);
    // The array holds an embedded NUL, so its length comes from sizeof, less one for the literal's
    // own terminator: ten bytes are offered and three are consumed, the NUL included. The NUL
    // counts as consumed but is not part of Request().
    const char rest[] = "/>\0garbage";
    EXPECT_EQ(framer.Feed(rest, sizeof rest - 1, &consumed), RequestFramer::Result::Complete);
    EXPECT_EQ(consumed, 3u); // never past the 0x00
    EXPECT_EQ(framer.Request(), "<r/>");
    // Nothing after the terminator is ever taken.
    EXPECT_EQ(framer.Feed("more", 4, &consumed), RequestFramer::Result::Complete);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(framer.Request(), "<r/>");
}

TEST(RequestFramerTest, LimitIs16384BytesBeforeTheNul) {
    const std::string limit(kMaxRequestBytes, 'a');
    RequestFramer exact;
    EXPECT_EQ(exact.Feed(limit.data(), limit.size()), RequestFramer::Result::NeedMore);
    EXPECT_EQ(exact.Feed("\0", 1), RequestFramer::Result::Complete);
    EXPECT_EQ(exact.Request().size(), kMaxRequestBytes);

    RequestFramer over;
    // One byte over the limit, fed in two pieces that each fit on their own: with a limit of 16384
    // they are 100 and 16285 bytes. Only a running total across calls can report TooLong here.
    const std::string tooLong = limit + "a";
    EXPECT_EQ(over.Feed(tooLong.data(), 100), RequestFramer::Result::NeedMore);
    EXPECT_EQ(over.Feed(tooLong.data() + 100, tooLong.size() - 100),
              RequestFramer::Result::TooLong);
    // TooLong is final: a terminator arriving later does not turn the oversized request into a
    // complete one.
    EXPECT_EQ(over.Feed("\0", 1), RequestFramer::Result::TooLong);
}

TEST(RequestFramerTest, EmptyRequestIsComplete) {
    RequestFramer framer;
    // The explicit length of 1 matters, as a strlen of this literal would give 0 and feed nothing.
    EXPECT_EQ(framer.Feed("\0", 1), RequestFramer::Result::Complete);
    EXPECT_EQ(framer.Request(), "");
}

// ---- Request reading ----

struct TypeCase {
    // Whole attribute text pasted into the tag, name and quotes included, so that a case can also
    // leave out "type" and expect an empty result.
    const char* attribute;
    const char* type;
};

class RequestTypeTest : public testing::TestWithParam<TypeCase> {};

TEST_P(RequestTypeTest, TrimsBlanksAndControlCharactersOnly) {
    const auto doc = XmlDocument::Load(std::string("<r ") + GetParam().attribute + "/>");
    EXPECT_EQ(ReadRequestType(doc.Root()), GetParam().type);
}

// An XML parser turns a literal tab in an attribute into a space, but keeps characters written as
// references. The &#9;, &#13; and &#10; case is therefore the one that brings real control
// characters to the trimming. Inner blanks and letter case must survive.
INSTANTIATE_TEST_SUITE_P(Cases, RequestTypeTest,
                         testing::Values(TypeCase{"type='IssueCard'", "IssueCard"},
                                         TypeCase{"type='  IssueCard \t'", "IssueCard"},
                                         TypeCase{"type='&#9;ReadCard&#13;&#10;'", "ReadCard"},
                                         TypeCase{"type='issuecard'", "issuecard"},
                                         TypeCase{"type='Read Card'", "Read Card"},
                                         TypeCase{"kind='ReadCard'", ""}));

struct BoolCase {
    const char* text;
    bool value;
};

class IsCopyTest : public testing::TestWithParam<BoolCase> {};

TEST_P(IsCopyTest, NonZeroNumberOrTrueIsACopy) {
    EXPECT_EQ(ParseIsCopy(GetParam().text), GetParam().value) << GetParam().text;
}

// Blanks are accepted around a number but not around a word: " 1 " is true, " true" is false.
// "1e-400" is too small for a double and would convert to 0, so the answer must come from the
// written digits. In "0e5" the 5 belongs to the exponent and does not make the value non-zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, IsCopyTest,
    testing::Values(BoolCase{"1", true}, BoolCase{"true", true}, BoolCase{"TRUE", true},
                    BoolCase{"True", true}, BoolCase{"2.5", true}, BoolCase{"-1", true},
                    BoolCase{" 1 ", true}, BoolCase{"1e3", true}, BoolCase{"0", false},
                    BoolCase{"0.0", false}, BoolCase{"false", false}, BoolCase{"False", false},
                    BoolCase{"no", false}, BoolCase{"", false}, BoolCase{"yes", false},
                    BoolCase{" true", false}, BoolCase{"1x", false}, BoolCase{".", false},
                    BoolCase{".5", true}, BoolCase{"0.5", true}, BoolCase{"-0.000", false},
                    BoolCase{"0e5", false}, BoolCase{"1e-400", true}, BoolCase{"0,5", false}));

// A locale that writes "0,5" for a half, as Qt makes the program's locale
// from the environment: the number rule must not follow it. Made in a
// temporary folder when the system has not got it.
bool UseDecimalCommaLocale() {
    // A successful call already switches the whole process, so the caller has to restore the
    // locale. A null result leaves the current one in place.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
        return true;
    }
    // Static, so the folder object outlives this call: LOCPATH still names the folder after the
    // function returns.
    static const TempDir made;
    const std::string command =
        "localedef -i de_DE -f UTF-8 " + made.file("de_DE.UTF-8") + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return false;
    }
    // glibc looks for locales under LOCPATH, so this must be set before the second setlocale.
    setenv("LOCPATH", made.dir().c_str(), 1);
    return std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
}

TEST(IsCopyTest, NumbersReadTheSameUnderADecimalCommaLocale) {
    ASSERT_TRUE(UseDecimalCommaLocale())
        << "the de_DE.UTF-8 locale is missing and cannot be made (run scripts/setup)";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    // All four results are taken first and checked only after the locale is back to "C", so that
    // neither the reporting nor later tests run with a decimal comma.
    const bool half = ParseIsCopy("0.5");
    const bool shortHalf = ParseIsCopy(".5");
    const bool comma = ParseIsCopy("0,5");
    const bool zero = ParseIsCopy("0.0");
    std::setlocale(LC_ALL, "C");
    EXPECT_TRUE(half);
    EXPECT_TRUE(shortHalf);
    EXPECT_FALSE(comma); // not a number in the request's form
    EXPECT_FALSE(zero);
}

std::string IssueCardXml(const std::string& values) {
    return "<DoorRequest type=\"IssueCard\">" + values + "</DoorRequest>";
}

// Eleven elements, counted from 0: the empty RequestID is position 0, the check-in date and time
// are 6 and 7, and the copy flag is 10.
const char kWorkedValues[] = "<RequestID/><RegisterId>R1</RegisterId><B>00</B><F>01</F>"
                             "<R>01</R><G>Test</G><InD>2008-05-20</InD><InT>14:30:00</InT>"
                             "<OutD>2008-05-21</OutD><OutT>12:00:00</OutT><C>False</C>";

TEST(IssueCardRequestTest, ReadsTheElevenValuesByPosition) {
    const auto doc = XmlDocument::Load(IssueCardXml(kWorkedValues));
    const TIssueCardRequest r = ReadIssueCardRequest(doc.Root());
    EXPECT_EQ(r.RegisterId, "R1");
    EXPECT_EQ(r.RoomBuildingCode, "00");
    EXPECT_EQ(r.RoomFloorCode, "01");
    EXPECT_EQ(r.RoomNo, "01");
    EXPECT_EQ(r.GuestName, "Test");
    // The key is building, floor and room joined without separators: "00" + "01" + "01".
    EXPECT_EQ(r.RoomKey(), "000101");
    EXPECT_EQ(r.CheckIn, EncodeDateTime(2008, 5, 20, 14, 30));
    EXPECT_EQ(r.CheckOut, EncodeDateTime(2008, 5, 21, 12, 0));
    EXPECT_FALSE(r.IsCopy);
}

TEST(IssueCardRequestTest, NamesDoNotMatterOnlyPositions) {
    const auto doc = XmlDocument::Load(
        IssueCardXml("<x/><x>R1</x><x>00</x><x>01</x><x>01</x><x>Test</x><x>2008-05-20</x><x></x>"
                     "<x>2008-05-21</x><x>12:00:00</x><x>1</x>"));
    const TIssueCardRequest r = ReadIssueCardRequest(doc.Root());
    EXPECT_EQ(r.CheckIn, EncodeDateTime(2008, 5, 20)); // an empty time is midnight
    EXPECT_TRUE(r.IsCopy);
}

TEST(IssueCardRequestTest, ACommentShiftsTheValuesBehindIt) {
    // The comment node takes a position of its own, which makes twelve children. Nothing is
    // missing, so the failure is a conversion error and not the EXmlError of a short request.
    const auto doc = XmlDocument::Load(IssueCardXml(std::string("<!--c-->") + kWorkedValues));
    // Position 1 is now the empty first element; every value moves one down,
    // so the check-in date reads "14:30:00"... and the text "01" "Test".
    EXPECT_THROW(ReadIssueCardRequest(doc.Root()), EConvertError);
}

// The ten values present are all valid and only the copy flag is absent. A missing element is an
// error, unlike an empty one such as the blank check-in time above.
TEST(IssueCardRequestTest, TenValuesAreNotEnough) {
    const auto doc = XmlDocument::Load(IssueCardXml(
        "<a/><b>R1</b><c>00</c><d>01</d><e>01</e><f>T</f><g>2008-05-20</g><h>14:30:00</h>"
        "<i>2008-05-21</i><j>12:00:00</j>"));
    EXPECT_THROW(ReadIssueCardRequest(doc.Root()), EXmlError);
}

TEST(IssueCardRequestTest, AnInvalidCheckOutDateFails) {
    std::string values = kWorkedValues;
    // Only the check-out date matches the search, since check-in is a day earlier. February 2008
    // had 29 days, so the new text is well formed but names no real day.
    values.replace(values.find("2008-05-21"), 10, "2008-02-30");
    const auto doc = XmlDocument::Load(IssueCardXml(values));
    EXPECT_THROW(ReadIssueCardRequest(doc.Root()), EConvertError);
}

// ---- The answer ----

TEST(ResponseTest, WorkedExampleByteForByte) {
    TResponse response;
    response.ResultCode = "200";
    response.ResultMessage = GBK("发卡成功");
    response.CardNo = 517;
    const std::string expected =
        "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>"
        "\xE5\x8F\x91\xE5\x8D\xA1\xE6\x88\x90\xE5\x8A\x9F"
        "</ResultMessage><CardNo>517</CardNo></DoorResponse>";
    // The terminator is appended as a one-character string, because a "\0" literal would be read
    // as empty. The escapes above spell the message in UTF-8, three bytes for each of its four
    // characters.
    EXPECT_EQ(ResponseToWire(response), expected + std::string(1, '\0'));
    EXPECT_EQ(GbkToUtf8(ResponseToXml(response)), expected);
}

TEST(ResponseTest, EraseMessageKeepsItsTrailingBlank) {
    TResponse response;
    response.ResultCode = "200";
    response.ResultMessage = GBK("注销卡成功 ");
    // No card number is set here, so the expected text also fixes the default of 0.
    EXPECT_EQ(ResponseToWire(response),
              std::string("<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode>"
                          "<ResultMessage>注销卡成功 </ResultMessage><CardNo>0</CardNo>"
                          "</DoorResponse>") +
                  '\0');
}

TEST(ResponseTest, NegativeCardNumberKeepsItsSign) {
    TResponse response;
    response.ResultCode = "500";
    response.CardNo = -5;
    EXPECT_NE(ResponseToXml(response).find("<CardNo>-5</CardNo>"), std::string::npos);
    // The smallest 64-bit value has no positive counterpart, so formatting that negates first and
    // then prints the digits would overflow.
    response.CardNo = INT64_MIN;
    EXPECT_NE(ResponseToXml(response).find("<CardNo>-9223372036854775808</CardNo>"),
              std::string::npos);
}

TEST(ResponseTest, ValuesAreInsertedWithoutEscaping) {
    TResponse response;
    response.RequestID = "a&<b>";
    // 35 characters reach just past the value: 14 for the root tag, 11 for <RequestID>, 5 for the
    // raw value and 5 for "</Req".
    EXPECT_EQ(ResponseToXml(response).substr(0, 35), "<DoorResponse><RequestID>a&<b></Req");
}

} // namespace
