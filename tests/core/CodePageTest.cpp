#include "platform/CodePage.h"

#include <gtest/gtest.h>

namespace {

struct WireCase {
    const char* name;
    std::string bytes;
    std::string gbk; // expected program text
};

// "门" is U+95E8: E9 97 A8 in UTF-8, C3 C5 in GBK.
const WireCase kWireCases[] = {
    {"Ascii", "abc", "abc"},
    {"Empty", "", ""},
    {"ChineseCharacter", "\xE9\x97\xA8", "\xC3\xC5"},
    {"TwoByteSequence", "\xC3\xA9", "\xA8\xA6"}, // U+00E9 é is in GBK
    {"FourByteSequenceBecomesQuestionMark",
     "a\xF0\x9F\x98\x80"
     "b",
     "a?b"},
    {"CharacterOutsideGbkBecomesQuestionMark", "\xE2\x82\xA9", "?"}, // U+20A9 won sign
    {"SequenceCutOffAtEnd", "abc\xE9\x97", ""},
    {"MissingContinuationByte",
     "\xE9"
     "A"
     "\xA8",
     ""},
    {"StrayContinuationByte", "ab\x80", ""},
    {"ByteF8IsNoLead", "\xF8\x80\x80\x80\x80", ""},
    {"GbkBytesAreNotUtf8", "\xC3\xC5", ""},
    {"NulInsideIsKept", std::string("a\0b", 3), std::string("a\0b", 3)},
    // A byte order mark is skipped once, at the start only; elsewhere it is
    // a character GBK cannot represent.
    {"ByteOrderMarkAtTheStartIsSkipped", "\xEF\xBB\xBF<r/>", "<r/>"},
    {"SecondByteOrderMarkIsAQuestionMark", "\xEF\xBB\xBF\xEF\xBB\xBF<r/>", "?<r/>"},
    {"ByteOrderMarkInsideIsAQuestionMark", "<r/>\xEF\xBB\xBF", "<r/>?"},
    {"CutByteOrderMarkIsInvalid", "\xEF\xBB<r/>", ""},
};

class WireTextTest : public testing::TestWithParam<WireCase> {};

TEST_P(WireTextTest, DecodesByTheWireRule) {
    EXPECT_EQ(DecodeWireText(GetParam().bytes), GetParam().gbk);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireTextTest, testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodePageTest, RoundTripsChineseText) {
    const std::string utf8 = "收到消息: 房间(0101)发卡成功";
    const std::string gbk = Utf8ToGbk(utf8);
    EXPECT_NE(gbk, utf8);
    EXPECT_EQ(gbk.size(), 4u * 2 + 2 + 2 * 2 + 6 + 4 * 2);
    EXPECT_EQ(GbkToUtf8(gbk), utf8);
}

TEST(CodePageTest, UnrepresentableCharactersBecomeQuestionMarks) {
    EXPECT_EQ(Utf8ToGbk("x\xF0\x9F\x98\x80y\xE2\x82\xA9"), "x?y?");
    EXPECT_EQ(Utf8ToGbk("bad\xFFtail"), "bad?tail");
    EXPECT_EQ(GbkToUtf8("ok\xFF"), "ok?");
}

TEST(CodePageTest, GbkMacroConvertsOnce) {
    const std::string& a = GBK("门锁");
    EXPECT_EQ(a, "\xC3\xC5\xCB\xF8");
}

} // namespace
