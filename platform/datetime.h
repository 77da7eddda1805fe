// Date-times as the system stores and sends them: TDateTime, a double counting days since
// 30 December 1899 in local time, plus the DOS date-time and FILETIME forms of file times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qx::platform
{

// Whole part: days since 1899-12-30 (negative before it); fraction: time of day. Before
// 1899-12-30 the fraction still counts forward from midnight: -1.25 is 1899-12-29 06:00.
using TDateTime = double;

// 0001-01-01 00:00 and 9999-12-31 (the day, any time of it).
inline constexpr TDateTime MinDateTime = -693593.0;
inline constexpr TDateTime MaxDateTime = 2958465.0;

struct DateTimeParts
{
    int Year = 1899;
    int Month = 12;
    int Day = 30;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;

    friend bool operator==(DateTimeParts const&, DateTimeParts const&) = default;
};

// The local wall-clock time of a moment (daylight saving of that date included), with the
// sub-millisecond part kept in the fraction.
TDateTime ToDateTime(std::chrono::system_clock::time_point moment);

// The moment a local wall-clock time stands for, to the millisecond. A time that the
// switch to daylight saving skips, or that occurs twice when it ends, is resolved the way
// mktime resolves it. Values beyond what system_clock holds (about 1678 to 2261) clamp to
// its limits; NaN counts as 0.
std::chrono::system_clock::time_point FromDateTime(TDateTime value);

// The parts of a date-time, rounded to the nearest millisecond with the carry running into
// seconds, minutes, hours and days (23:59:59.9996 is the next day 00:00:00.000). NaN counts
// as 0; values outside 0001-01-01 .. 9999-12-31 23:59:59.999 clamp to those limits.
DateTimeParts DecodeDateTime(TDateTime value);

// The date-time of the parts; nullopt when a part is out of its range (year 1 to 9999, a
// day that the month has, hour 0 to 23, minute and second 0 to 59, millisecond 0 to 999).
std::optional<TDateTime> EncodeDateTime(DateTimeParts const& parts);

// The local broken-down time of a moment, milliseconds truncated (what a clock shows).
DateTimeParts LocalParts(std::chrono::system_clock::time_point moment);

// DOS date-time: date in the high word, time in the low word.
//   date: | year-1980 (7 bits) | month (4) | day (5) |
//   time: | hour (5) | minute (6) | second/2 (5) |
// The seconds go down to the even second below. nullopt when the (millisecond-rounded)
// year lies outside 1980 to 2107: such a time has no DOS form.
std::optional<std::uint32_t> ToDosDateTime(TDateTime value);

// nullopt when a field is out of its range (month 0, day 31 of April, second 60, ...).
std::optional<TDateTime> FromDosDateTime(std::uint32_t dos);

// FILETIME: 100-nanosecond intervals since 1601-01-01 00:00 UTC.
inline constexpr std::uint64_t FileTimeUnixEpoch = 116444736000000000ULL;

// Moments before 1601 (none that system_clock holds) give 0.
std::uint64_t ToFileTime(std::chrono::system_clock::time_point moment);

// Values beyond what system_clock holds clamp to its limits.
std::chrono::system_clock::time_point FromFileTime(std::uint64_t file_time);

// The largest FILETIME (the largest one Windows converts); later moments saturate to it.
inline constexpr std::uint64_t MaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// A file system's time stamp (seconds since 1970 and nanoseconds, which a file may carry for
// any year) as FILETIME, in integers: moments before 1601 give 0, moments after MaxFileTime
// give it. Nanoseconds outside 0..999999999 are taken as their nearest end.
std::uint64_t UnixTimeToFileTime(std::int64_t seconds, std::int64_t nanoseconds);

// The same through local time: a FILETIME is UTC, a TDateTime local.
std::uint64_t DateTimeToFileTime(TDateTime value);
TDateTime FileTimeToDateTime(std::uint64_t file_time);

// "YYYY-MM-DD HH:NN:SS.ZZZ", as log lines show the send time of a message.
std::string DateTimeText(TDateTime value);

} // namespace qx::platform
