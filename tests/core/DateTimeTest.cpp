/*
 * Exercises the date-time helpers: encoding and decoding, minute shifts, formatting by pattern,
 * parsing of typed text and the kept text of a second. A TDateTime counts days from 1899-12-30
 * with the time of day as a fraction; many checks build a moment with EncodeDateTime and compare
 * the text FormatDateTime makes of it. The parse table runs under a clock fixed in December 2026,
 * because short or absent years are completed from the current one. That clock is process-wide, so
 * FixedClock installs it for one scope.
 */
#include "platform/DateTime.h"

#include "platform/CodePage.h"
#include "platform/Exceptions.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// A fixed clock for the rules that depend on the current year.
class FixedClock {
public:
    explicit FixedClock(TDateTime now) {
        SetClockForTesting([now] { return now; });
    }
    // An empty function hands the default clock back; without it the replaced one would outlive
    // its scope and reach later tests.
    ~FixedClock() { SetClockForTesting({}); }
};

TEST(DateTimeTest, EncodesDaysSince18991230) {
    // Whole days are exact in a double, so plain equality is right here; noon below adds exactly
    // one half.
    EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDateTime(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDateTime(2008, 5, 20), 39588.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime(2008, 5, 20, 12), 39588.5);
    EXPECT_EQ(EncodeDateTime(1899, 12, 29), -1.0);
}

TEST(DateTimeTest, DecodesToTheMillisecond) {
    // The last millisecond of a day is the hard case: a fraction cut off a little low loses it,
    // one rounded up carries into the next day.
    const DateParts p = DecodeDateTime(EncodeDateTime(2026, 12, 15, 23, 59, 59, 999));
    EXPECT_EQ(p.year, 2026);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 15);
    EXPECT_EQ(p.hour, 23);
    EXPECT_EQ(p.minute, 59);
    EXPECT_EQ(p.second, 59);
    EXPECT_EQ(p.millisecond, 999);
}

TEST(DateTimeTest, MinuteShiftIsExact) {
    // A minute is 1/1440 of a day, which binary cannot hold exactly; a result a hair too low would
    // print as :59 of the minute before.
    const TDateTime t = EncodeDateTime(2008, 5, 20, 14, 30);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(t, -30)), "2008-05-20 14:00:00");
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(t, 600)), "2008-05-21 00:30:00");
    // 14:30 is 870 minutes after midnight, so going back 871 ends one minute before it, on the
    // previous day.
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", IncMinutes(t, -14 * 60 - 31)),
              "2008-05-19 23:59:00");
}

struct FormatCase {
    const char* pattern;
    const char* expected;
};

class FormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, FormatsEveryPatternInUse) {
    // The fields hold different values, so swapped ones show, and they are small enough to need
    // leading zeros.
    const TDateTime t = EncodeDateTime(2013, 5, 6, 7, 8, 9, 12);
    EXPECT_EQ(FormatDateTime(GetParam().pattern, t), GetParam().expected);
}

// "mm" is the month except after the hour, where it means minutes: "hh:mm" gives 07:08, not 07:05.
// Upper and lower case patterns give the same text.
INSTANTIATE_TEST_SUITE_P(
    Patterns, FormatTest,
    testing::Values(FormatCase{"yyyy-mm-dd hh:nn:ss", "2013-05-06 07:08:09"},
                    FormatCase{"yyyymmdd", "20130506"}, FormatCase{"yymmddhhnn", "1305060708"},
                    FormatCase{"YYMMDD", "130506"}, FormatCase{"HHNN", "0708"},
                    FormatCase{"YYYY-MM-DD HH:NN:SS", "2013-05-06 07:08:09"},
                    FormatCase{"hh:mm", "07:08"},
                    FormatCase{"yyyy-mm-dd hh:nn:ss.zzz", "2013-05-06 07:08:09.012"}));

struct ParseCase {
    const char* name;
    std::string text;
    bool ok;
    const char* expected; // "yyyy-mm-dd hh:nn:ss.zzz" of the result
};

// With 2026 as the current year, two-digit years fall into 1976 to 2075: 76 becomes 1976 and 75
// becomes 2075. The digits written decide, not the value: "8" is 2008, but "008" is the year 8.
const ParseCase kParseCases[] = {
    {"Canonical", "2008-05-20 14:30:00", true, "2008-05-20 14:30:00.000"},
    {"NoLeadingZeros", "2008-5-2 4:3:1", true, "2008-05-02 04:03:01.000"},
    {"LeadingZerosAreFree", "02008-005-020 0014:030:000", true, "2008-05-20 14:30:00.000"},
    {"BlanksAroundParts", "  2008 - 05 - 20   14 : 30 : 00  ", true, "2008-05-20 14:30:00.000"},
    {"EmptyTimeIsMidnight", "2008-05-20 ", true, "2008-05-20 00:00:00.000"},
    {"DateAlone", "2008-05-20", true, "2008-05-20 00:00:00.000"},
    {"HoursOnly", "2008-05-20 14", true, "2008-05-20 14:00:00.000"},
    {"HoursAndMinutes", "2008-05-20 14:30", true, "2008-05-20 14:30:00.000"},
    {"Milliseconds", "2008-05-20 14:30:00.250", true, "2008-05-20 14:30:00.250"},
    {"TwoDigitYearThisCentury", "26-01-02 00:00:00", true, "2026-01-02 00:00:00.000"},
    {"TwoDigitYearBeforeWindowGoesForward", "75-01-02 00:00:00", true, "2075-01-02 00:00:00.000"},
    {"TwoDigitYearAtWindowStart", "76-01-02 00:00:00", true, "1976-01-02 00:00:00.000"},
    {"OneDigitYear", "8-05-20 1:00:00", true, "2008-05-20 01:00:00.000"},
    {"ThreeDigitYearIsAsWritten", "008-05-20 1:00:00", true, "0008-05-20 01:00:00.000"},
    {"MonthDayOfCurrentYear", "05-20 14:30:00", true, "2026-05-20 14:30:00.000"},
    {"PmAfter", "2008-05-20 2:30:00 PM", true, "2008-05-20 14:30:00.000"},
    {"PmBefore", "2008-05-20 pm 2:30:00", true, "2008-05-20 14:30:00.000"},
    {"TwelveAm", "2008-05-20 12:00:00 AM", true, "2008-05-20 00:00:00.000"},
    {"TwelvePm", "2008-05-20 12:15:00 PM", true, "2008-05-20 12:15:00.000"},
    {"ChineseAfternoonMarker", "2008-05-20 下午 2:30:00", true, "2008-05-20 14:30:00.000"},
    {"TimeAloneOnDayZero", "14:30:00", true, "1899-12-30 14:30:00.000"},
    {"EmptyDateWithTime", " 14:30:00", true, "1899-12-30 14:30:00.000"},
    {"LeapDay", "2008-02-29 00:00:00", true, "2008-02-29 00:00:00.000"},
    {"InvalidCalendarDate", "2008-02-30 12:00:00", false, ""},
    {"NoLeapDay", "2007-02-29 12:00:00", false, ""},
    {"DayFirst", "20-05-2008 14:30:00", false, ""},
    {"Hour24", "2008-05-20 24:00:00", false, ""},
    {"Minute60", "2008-05-20 23:60:00", false, ""},
    {"PmWithHour13", "2008-05-20 13:00:00 PM", false, ""},
    {"PmWithHour0", "2008-05-20 0:00:00 PM", false, ""},
    {"Word", "tomorrow", false, ""},
    {"Empty", "", false, ""},
    {"BlanksOnly", " ", false, ""},
    {"SlashSeparator", "2008/05/20 14:30:00", false, ""},
    {"TrailingText", "2008-05-20 14:30:00 x", false, ""},
    {"FiveDigitNumber", "2008-05-20 14:30:12345", false, ""},
    {"MissingMinutes", "2008-05-20 14:", false, ""},
    {"MissingMilliseconds", "2008-05-20 14:30:00.", false, ""},
    {"SeparatorEndingTheDate", "2008-05-20- 13:00", true, "2008-05-20 13:00:00.000"},
    // A check-out time "-13:00" after its date is no time, not 13:00.
    {"NegativeTime", "2008-05-20 -13:00", false, ""},
    {"NegativeTimeAlone", "-13:00", false, ""},
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, FollowsTheProgramWideRules) {
    FixedClock clock(EncodeDateTime(2026, 12, 15, 10, 0));
    const ParseCase& c = GetParam();
    // A day in 1866 that no row expects, so a parser that reports success without storing a result
    // is noticed.
    TDateTime value = -12345;
    // The markers of the test table are UTF-8; the parser reads program text.
    const bool ok = TryStrToDateTime(Utf8ToGbk(c.text), value);
    ASSERT_EQ(ok, c.ok) << c.text;
    if (ok) {
        EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", value), c.expected);
    } else {
        // The text goes in without conversion; the failing rows are plain ASCII, which reads the
        // same in GBK.
        EXPECT_THROW(StrToDateTime(c.text), EConvertError);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseTest, testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DateTimeTest, ConversionErrorNamesTheText) {
    try {
        StrToDateTime("2008-02-30 12:00:00");
        FAIL();
    } catch (const EConvertError& e) {
        EXPECT_STREQ(e.what(), "'2008-02-30 12:00:00' is not a valid date and time");
    }
}

TEST(DateTimeTest, FormattedTextsParseBackUnchanged) {
    const TDateTime t = EncodeDateTime(2026, 12, 15, 7, 5, 3);
    // The comparison is exact: parsing has to arrive at the same double as EncodeDateTime, not
    // merely a near one.
    EXPECT_EQ(StrToDateTime(FormatDateTime("YYYY-MM-DD HH:NN:SS", t)), t);
}

// The text of the second is kept between calls: one call after another, in
// the same second, the next one, back in time and across the rounding to
// the millisecond, it reads as the full formatting does.
TEST(DateTimeTest, SecondTextFollowsEverySecond) {
    const TDateTime second = 1.0 / 86400;
    const TDateTime base = EncodeDateTime(2026, 12, 31, 23, 59, 58);
    // Starting two seconds before New Year makes a stale text show in all its fields. 1.9994
    // seconds on is 23:59:59.999, still the old year, while 1.9996 rounds to 00:00:00.000 of 2027;
    // the step back to base then asks for an earlier second again.
    const TDateTime moments[] = {
        base,
        base + 0.25 * second,
        base + second,
        base + 1.9994 * second, // still :59 to the millisecond
        base + 1.9996 * second, // rounds up into the next day
        base,
        EncodeDateTime(2027, 1, 1),
    };
    for (const TDateTime moment : moments) {
        EXPECT_EQ(SecondText(moment), FormatDateTime("yyyy-mm-dd hh:nn:ss", moment)) << moment;
    }
}

TEST(DateTimeTest, ClockCanBeReplaced) {
    {
        FixedClock clock(1234.5);
        EXPECT_EQ(Now(), 1234.5);
    }
    EXPECT_GT(Now(), EncodeDateTime(2020, 1, 1));
}

} // namespace
