#pragma once
// The program's date-time: a double counting days since 1899-12-30 00:00
// local time, the fraction being the time of day.
//
// Parsing and formatting use the program-wide settings fixed at start-up
// (date year-month-day with "-", time with ":", decimal separator ".", the
// morning and afternoon markers "上午" and "下午" besides "AM" and "PM"); they
// never consult the operating system's locale.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

using TDateTime = double;

struct DateParts {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Calendar checks and encoding; the Try forms return false for an invalid
// date or time, the plain forms raise EConvertError.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result);
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int millisecond = 0);

// The parts of a date-time, to the millisecond (rounded to the nearest).
DateParts DecodeDateTime(TDateTime value);

// The current local time. Tests may replace the clock.
TDateTime Now();
using ClockFunction = std::function<TDateTime()>;
void SetClockForTesting(ClockFunction clock); // an empty function restores the real clock

// A date-time moved by a signed count of minutes: (d * 1440 + m) / 1440.
TDateTime IncMinutes(TDateTime value, std::int64_t minutes);

// Formats with these tokens, letter case ignored: yyyy, yy, mm (the month, or
// the minute right after an hour token), dd, hh (24-hour), nn, ss, zzz; any
// other character stands as it is.
std::string FormatDateTime(std::string_view pattern, TDateTime value);

// FormatDateTime("yyyy-mm-dd hh:nn:ss", value), made again only when the
// second shown changes since this thread's last call.
const std::string& SecondText(TDateTime value);

// A date followed by an optional time, or a time alone on day 0.
// TryStrToDateTime returns false on failure; StrToDateTime raises
// EConvertError with "'text' is not a valid date and time".
bool TryStrToDateTime(std::string_view text, TDateTime& result);
TDateTime StrToDateTime(std::string_view text);
