/*
 * Converts between calendar dates, clock times, text and a single floating-point number that
 * counts days from 1899-12-30, with the time of day as its fraction. Encoding and decoding go
 * through day numbers relative to 1970-01-01, shifted by kEpochOffset. Parsing runs a Scanner over
 * the text, first as a date with an optional time, then as a time alone. The current time comes
 * from the system clock or from a replacement set for tests, and the parser uses it to complete
 * missing or short years.
 */
#include "platform/DateTime.h"

#include "platform/CodePage.h"
#include "platform/Exceptions.h"

#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

bool IsLeapYear(int y) {
    return (y % 4 == 0) && (y % 100 != 0 || y % 400 == 0);
}

// `m` must be 1 to 12, since it indexes the table unchecked; TryEncodeDate tests the month before
// it calls this.
int DaysInMonth(int y, int m) {
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March here, so January and February belong to the year before and a
    // leap day comes last, where it shifts no other month.
    y -= m <= 2;
    // Integer division cuts towards zero, so a negative year is shifted first to round down; `yoe`
    // then stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Days since March 1. Five months from March take 153 days, a pattern the formula reproduces:
    // December is month 9 of this count, and (153 * 9 + 2) / 5 = 275 days lie before it.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Undoes DaysFromCivil with the same March-based years and 400-year eras of 146097 days: -25569
// gives 1899-12-30 again.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days passed so far leaves 365 days to each year, so the division gives
    // the year within the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(y + (month <= 2));
}

// 1899-12-30 is day 0 of the program's date-time.
constexpr std::int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);

// The mutex guards testClock; the atomic flag lets Now() do without the lock while no test clock
// is set.
std::mutex clockMutex;
ClockFunction testClock;
std::atomic<bool> haveTestClock{false};

TDateTime RealNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The local date and time of a second are worked out once per second
    // and thread; only the milliseconds change within it.
    struct Second {
        time_t Since1970 = -1;
        TDateTime Date = 0;
        int MsOfDay = 0;
    };
    thread_local Second second;
    if (ts.tv_sec != second.Since1970) {
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        second.Date = 0;
        TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, second.Date);
        // A leap second, reported as 60, is held at 59 so that the time of day never reaches into
        // the next minute.
        second.MsOfDay =
            ((local.tm_hour * 60 + local.tm_min) * 60 + (local.tm_sec > 59 ? 59 : local.tm_sec)) *
            1000;
        second.Since1970 = ts.tv_sec;
    }
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    return second.Date +
           static_cast<TDateTime>(second.MsOfDay + ms) / static_cast<TDateTime>(kMsPerDay);
}

// Asks Now(), so a test clock also decides how incomplete years are filled in.
int CurrentYear() {
    return DecodeDateTime(Now()).year;
}

// ---- Parsing, with the program's fixed settings ----

constexpr char kDateSeparator = '-';
constexpr char kTimeSeparator = ':';
constexpr char kDecimalSeparator = '.';

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    bool AtEnd() const { return pos_ >= s_.size(); }

    void SkipBlanks() {
        while (pos_ < s_.size() && s_[pos_] == ' ') {
            ++pos_;
        }
    }

    // One number of digits; stops once it reaches four significant digits,
    // so leading zeros are free. `count` is the number of characters read.
    bool Number(int& value, int& count) {
        SkipBlanks();
        size_t i = pos_;
        int n = 0;
        // The bound keeps `n` below 10000, so long input cannot overflow it: "20300521" gives 2030
        // and leaves "0521" unread.
        while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9' && n < 1000) {
            n = n * 10 + (s_[i] - '0');
            ++i;
        }
        if (i == pos_) {
            return false;
        }
        // Leading zeros count too, which lets ScanDate tell "30" from "0030": the value is the
        // same, but only the first is a short year.
        count = static_cast<int>(i - pos_);
        pos_ = i;
        value = n;
        return true;
    }

    bool Char(char c) {
        SkipBlanks();
        return CharHere(c);
    }

    // The character right here, no blanks skipped before it.
    bool CharHere(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // A marker, ASCII letter case ignored.
    bool Marker(std::string_view marker) {
        SkipBlanks();
        // pos_ never passes the end, so the subtraction cannot wrap. A marker that does not match
        // consumes only the blanks before it.
        if (s_.size() - pos_ < marker.size()) {
            return false;
        }
        for (size_t k = 0; k < marker.size(); ++k) {
            char a = s_[pos_ + k], b = marker[k];
            if (a >= 'a' && a <= 'z') {
                a = static_cast<char>(a - 32);
            }
            if (b >= 'a' && b <= 'z') {
                b = static_cast<char>(b - 32);
            }
            if (a != b) {
                return false;
            }
        }
        pos_ += marker.size();
        return true;
    }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

// A date in the order year, month, day; two numbers are month and day of the
// current year; a year of one or two digits falls in the hundred years that
// begin fifty years before the current year.
bool ScanDate(Scanner& sc, TDateTime& date) {
    int n1 = 0, n2 = 0, n3 = 0, l1 = 0, l2 = 0, l3 = 0;
    if (!(sc.Number(n1, l1) && sc.Char(kDateSeparator) && sc.Number(n2, l2))) {
        return false;
    }
    int y = 0, m = 0, d = 0;
    // The second separator decides the form: "2030-05-21" has it, "05-21" does not and is taken as
    // month and day.
    if (sc.Char(kDateSeparator)) {
        if (!sc.Number(n3, l3)) {
            return false;
        }
        y = n1;
        m = n2;
        d = n3;
        if (l1 <= 2) {
            // With 2030 as the current year the base is 1980: 85 becomes 1985, while 30 first
            // becomes 1930, lies below the base and moves on to 2030.
            const int centuryBase = CurrentYear() - 50;
            y += centuryBase / 100 * 100;
            if (y < centuryBase) {
                y += 100;
            }
        }
    } else {
        y = CurrentYear();
        m = n1;
        d = n2;
    }
    // A separator may end the date, but only right after its last number: in
    // "2030-05-21 -13:00" the "-" belongs to the time, which is no time.
    sc.CharHere(kDateSeparator);
    sc.SkipBlanks();
    return TryEncodeDate(y, m, d, date);
}

// Hours, then optionally minutes, seconds and milliseconds; a morning or
// afternoon marker may stand before or after.
bool ScanTime(Scanner& sc, TDateTime& time) {
    const std::string& am = GBK("上午");
    const std::string& pm = GBK("下午");
    // -1 stands for no marker seen, which leaves the hour on the 24-hour clock.
    int baseHour = -1;
    if (sc.Marker(am) || sc.Marker("AM")) {
        baseHour = 0;
    } else if (sc.Marker(pm) || sc.Marker("PM")) {
        baseHour = 12;
    }
    if (baseHour >= 0) {
        sc.SkipBlanks();
    }
    int hour = 0, minute = 0, second = 0, ms = 0, count = 0;
    if (!sc.Number(hour, count)) {
        return false;
    }
    if (sc.Char(kTimeSeparator)) {
        if (!sc.Number(minute, count)) {
            return false;
        }
        if (sc.Char(kTimeSeparator)) {
            if (!sc.Number(second, count)) {
                return false;
            }
            // The digits are a count of milliseconds, not a decimal fraction: "13:05:07.5" means 5
            // ms. A count above 999 is refused by TryEncodeTime.
            if (sc.Char(kDecimalSeparator) && !sc.Number(ms, count)) {
                return false;
            }
        }
    }
    // Looked for only when no marker came first. In "AM 5:00 PM" the second marker stays unread,
    // and the callers' AtEnd() test then refuses the text.
    if (baseHour < 0) {
        if (sc.Marker(am) || sc.Marker("AM")) {
            baseHour = 0;
        } else if (sc.Marker(pm) || sc.Marker("PM")) {
            baseHour = 12;
        }
    }
    if (baseHour >= 0) {
        // With a marker the hour must be 1 to 12, and 12 counts as 0: "12:30 AM" is 00:30, "12:30
        // PM" is 12:30, and "13:00 PM" is refused.
        if (hour == 0 || hour > 12) {
            return false;
        }
        if (hour == 12) {
            hour = 0;
        }
        hour += baseHour;
    }
    sc.SkipBlanks();
    return TryEncodeTime(hour, minute, second, ms, time);
}

bool TryStrToTimeOnly(std::string_view text, TDateTime& result) {
    Scanner sc(text);
    return ScanTime(sc, result) && sc.AtEnd();
}

void AppendPadded(std::string& out, int value, int width) {
    // As "%0*d" writes it: at least `width` characters, zeros after the sign.
    char buf[16];
    char* const end = buf + sizeof buf;
    char* at = end;
    const bool negative = value < 0;
    // Negated as unsigned, because the lowest int has no positive counterpart.
    auto rest = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--at = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    // The sign counts towards the width, so -5 at width 4 becomes "-005"; one place in the buffer
    // is always kept for it.
    while (end - at < width - (negative ? 1 : 0) && at > buf + 1) {
        *--at = '0';
    }
    if (negative) {
        *--at = '-';
    }
    out.append(at, static_cast<size_t>(end - at));
}

} // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
    // The month is checked before DaysInMonth uses it, which relies on this order of the
    // conditions.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month)) {
        return false;
    }
    result = static_cast<TDateTime>(
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
        kEpochOffset);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
        millisecond < 0 || millisecond > 999) {
        return false;
    }
    result = static_cast<TDateTime>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) /
             static_cast<TDateTime>(kMsPerDay);
    return true;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
    TDateTime date = 0, time = 0;
    if (!TryEncodeDate(year, month, day, date) ||
        !TryEncodeTime(hour, minute, second, millisecond, time)) {
        throw EConvertError("Invalid argument to date encode");
    }
    // The fraction is the time since midnight on both sides of day 0, so before it the time is
    // subtracted: 1899-12-29 06:00 is -1 - 0.25 = -1.25.
    return date >= 0 ? date + time : date - time;
}

DateParts DecodeDateTime(TDateTime value) {
    // Rounded to the millisecond; the day is the whole part towards zero and
    // the time of day its absolute remainder, so negative dates keep their
    // time of day.
    const auto totalMs = static_cast<std::int64_t>(std::llround(value * kMsPerDay));
    // Division and remainder both cut towards zero, as the format needs: -1.25 gives day -1 and
    // -21600000 ms, whose absolute value is 06:00.
    const std::int64_t days = totalMs / kMsPerDay;
    std::int64_t ms = totalMs % kMsPerDay;
    if (ms < 0) {
        ms = -ms;
    }
    DateParts parts;
    CivilFromDays(days + kEpochOffset, parts.year, parts.month, parts.day);
    parts.millisecond = static_cast<int>(ms % 1000);
    ms /= 1000;
    parts.second = static_cast<int>(ms % 60);
    ms /= 60;
    parts.minute = static_cast<int>(ms % 60);
    parts.hour = static_cast<int>(ms / 60);
    return parts;
}

TDateTime Now() {
    if (haveTestClock.load(std::memory_order_acquire)) {
        std::lock_guard lock(clockMutex);
        // Tested again under the lock, because the clock may have been taken away since the flag
        // was read.
        if (testClock) {
            // The test clock runs with clockMutex held, so it must not call Now() or
            // SetClockForTesting() itself; either would lock the mutex a second time.
            return testClock();
        }
    }
    return RealNow();
}

// An empty function brings back the real clock. The flag is set after the clock and under the same
// lock, so the two agree whenever the mutex is free.
void SetClockForTesting(ClockFunction clock) {
    std::lock_guard lock(clockMutex);
    testClock = std::move(clock);
    haveTestClock.store(static_cast<bool>(testClock), std::memory_order_release);
}

// Works in minutes and divides back: 0.5 (12:00) plus 30 is 750 / 1440, or 12:30. Negative
// `minutes` go back in time.
TDateTime IncMinutes(TDateTime value, std::int64_t minutes) {
    return (value * 1440.0 + static_cast<double>(minutes)) / 1440.0;
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
    const DateParts p = DecodeDateTime(value);
    std::string out;
    out.reserve(pattern.size() + 8);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    auto startsWith = [&](size_t i, std::string_view token) {
        if (pattern.size() - i < token.size()) {
            return false;
        }
        for (size_t k = 0; k < token.size(); ++k) {
            if (lower(pattern[i + k]) != token[k]) {
                return false;
            }
        }
        return true;
    };
    // Set by "hh" and cleared by the next token of another kind, but not by plain characters: in
    // "hh:mm" the "mm" is the minute, in "yyyy-mm-dd" the month.
    bool afterHour = false;
    size_t i = 0;
    while (i < pattern.size()) {
        // Must be tested before "yy", which would otherwise match here twice and write the
        // two-digit year two times.
        if (startsWith(i, "yyyy")) {
            AppendPadded(out, p.year, 4);
            i += 4;
            afterHour = false;
        } else if (startsWith(i, "yy")) {
            AppendPadded(out, p.year % 100, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith(i, "mm")) {
            AppendPadded(out, afterHour ? p.minute : p.month, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith(i, "dd")) {
            AppendPadded(out, p.day, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith(i, "hh")) {
            AppendPadded(out, p.hour, 2);
            i += 2;
            afterHour = true;
        } else if (startsWith(i, "nn")) {
            AppendPadded(out, p.minute, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith(i, "ss")) {
            AppendPadded(out, p.second, 2);
            i += 2;
            afterHour = false;
        } else if (startsWith(i, "zzz")) {
            AppendPadded(out, p.millisecond, 3);
            i += 3;
            afterHour = false;
        } else {
            out.push_back(pattern[i]);
            ++i;
        }
    }
    return out;
}

// Keeps the last text per thread and formats again only when the second changes. The reference is
// to that thread's buffer, so a later call on the same thread may overwrite what it shows; copy
// the text to keep it.
const std::string& SecondText(TDateTime value) {
    // The second is the one FormatDateTime shows: the time rounded to the
    // millisecond.
    thread_local std::int64_t shownSecond = -1;
    thread_local std::string text;
    const double ms = std::round(value * 86400000.0);
    // Within these limits the value fits an int64 and the division by 1000 rounds down; values
    // outside are formatted on every call.
    const bool cacheable = ms >= 0 && ms < 9.0e15;
    const auto second = cacheable ? static_cast<std::int64_t>(ms) / 1000 : -1;
    if (!cacheable || second != shownSecond) {
        text = FormatDateTime("yyyy-mm-dd hh:nn:ss", value);
        // A value that cannot be cached stores -1, which no cacheable second equals, so the next
        // cacheable call formats afresh.
        shownSecond = second;
    }
    return text;
}

bool TryStrToDateTime(std::string_view text, TDateTime& result) {
    Scanner sc(text);
    TDateTime date = 0, time = 0;
    // The date may stand alone, leaving the time at midnight; otherwise a time must follow and use
    // up the text. "13:05" fails as a date at the missing "-" and is read from its start again as
    // a time alone.
    if (ScanDate(sc, date) && (sc.AtEnd() || (ScanTime(sc, time) && sc.AtEnd()))) {
        result = date >= 0 ? date + time : date - time;
        return true;
    }
    return TryStrToTimeOnly(text, result);
}

TDateTime StrToDateTime(std::string_view text) {
    TDateTime result = 0;
    if (!TryStrToDateTime(text, result)) {
        throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
    }
    return result;
}
