/*
 * Converts between TDateTime day counts, broken-down parts, system_clock moments, DOS date-times
 * and FILETIME ticks. Moments become local calendar fields through localtime_r, and they come back
 * through mktime. DecodeDateTime and EncodeDateTime do the calendar arithmetic in whole
 * milliseconds from the 1899-12-30 epoch using std::chrono dates. FILETIME values pass through
 * system_clock whenever a TDateTime is involved, and each boundary clamps so that no conversion
 * overflows.
 */
#include "platform/datetime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace qx::platform
{

namespace
{

using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::system_clock;

// The grid DecodeDateTime rounds to before it splits a value into a day and a time of day.
constexpr std::int64_t MillisecondsPerDay = 86400000;
// Day 0 of TDateTime; DayNumber and DecodeDateTime count days from here.
constexpr sys_days DateTimeEpoch = std::chrono::year{ 1899 } / 12 / 30;

// Seconds that system_clock (nanoseconds in 64 bits) holds with room for a second more.
constexpr std::int64_t MaxClockSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;

// Rounds towards negative infinity, unlike C++ division: FloorDiv(-1, 100) gives -1 where -1 / 100
// gives 0, so a time just before an epoch lands on the earlier day or tick.
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor)
{
    std::int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0)))
    {
        --quotient;
    }
    return quotient;
}

// Days from the epoch, negative before it: 1900-01-01 gives 2, 1899-12-29 gives -1.
std::int64_t DayNumber(int year, int month, int day)
{
    auto const date = std::chrono::year{ year } / std::chrono::month{ static_cast<unsigned>(month) } /
        std::chrono::day{ static_cast<unsigned>(day) };
    return (sys_days{ date } - DateTimeEpoch).count();
}

// Puts a day number and a time of day together the way TDateTime does: the fraction counts
// forward from midnight even for days before the epoch.
TDateTime Combine(std::int64_t day_number, double day_fraction)
{
    auto const whole = static_cast<double>(day_number);
    // Example: day -2 with fraction 0.25 gives -2.25, which is 1899-12-28 06:00; day 1 with 0.25
    // gives 1.25.
    return day_number >= 0 ? whole + day_fraction : whole - day_fraction;
}

DateTimeParts FromTmAndMilliseconds(std::tm const& local, int millisecond)
{
    return DateTimeParts{ local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min,         local.tm_sec,     millisecond };
}

// Local broken-down time of a whole second; UTC when the C library cannot convert it.
std::tm LocalTm(std::int64_t unix_seconds)
{
    auto const value = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (::localtime_r(&value, &local) == nullptr)
    {
        ::gmtime_r(&value, &local);
    }
    return local;
}

} // namespace

TDateTime ToDateTime(system_clock::time_point moment)
{
    // Flooring to whole seconds keeps rest within 0 to 999999999 ns even before 1970, so only
    // whole seconds go through the C library.
    auto const whole = std::chrono::floor<seconds>(moment);
    auto const rest = std::chrono::duration_cast<nanoseconds>(moment - whole).count();
    std::tm const local = LocalTm(whole.time_since_epoch().count());
    auto const day_number = DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    // Example: 06:00:00.5 gives 21600.5 seconds, a fraction of about 0.2500058.
    double const second_of_day = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + rest / 1e9;
    return Combine(day_number, second_of_day / 86400.0);
}

system_clock::time_point FromDateTime(TDateTime value)
{
    // Decoding applies the NaN and range clamps and rounds to the millisecond, so the tm fields
    // hold a real date and time.
    DateTimeParts const parts = DecodeDateTime(value);
    std::tm local{};
    local.tm_year = parts.Year - 1900;
    local.tm_mon = parts.Month - 1;
    local.tm_mday = parts.Day;
    local.tm_hour = parts.Hour;
    local.tm_min = parts.Minute;
    local.tm_sec = parts.Second;
    // -1 lets mktime decide from its own rules whether daylight saving applies on that date.
    local.tm_isdst = -1;
    // -1 is also the answer for 1969-12-31 23:59:59 UTC, so it cannot mark a failure here;
    // mktime only fails outside time_t, which the clamp below covers.
    std::int64_t unix_seconds = ::mktime(&local);
    // MaxClockSeconds leaves a second of room, so the up to 999 ms added at the end stay within
    // system_clock's range.
    if (unix_seconds > MaxClockSeconds)
    {
        return system_clock::time_point{ seconds{ MaxClockSeconds } };
    }
    if (unix_seconds < -MaxClockSeconds)
    {
        return system_clock::time_point{ seconds{ -MaxClockSeconds } };
    }
    return system_clock::time_point{ seconds{ unix_seconds } } + milliseconds{ parts.Millisecond };
}

DateTimeParts DecodeDateTime(TDateTime value)
{
    if (std::isnan(value))
    {
        value = 0.0;
    }
    // One day of margin on each side keeps the arithmetic in range; the clamp below is exact.
    value = std::clamp(value, MinDateTime - 1.0, MaxDateTime + 2.0);
    double const day_part = std::trunc(value);
    // llround rounds to the nearest millisecond; a fraction that rounds up to 86400000 carries
    // into the next day through total.
    auto const fraction_ms = std::llround(std::fabs(value - day_part) * static_cast<double>(MillisecondsPerDay));
    // Rebuilds a linear millisecond count: -1.25 gives -86400000 + 21600000 = -64800000, which
    // FloorDiv below turns back into day -1 at 06:00, that is 1899-12-29 06:00.
    std::int64_t total = static_cast<std::int64_t>(day_part) * MillisecondsPerDay + fraction_ms;
    // The upper limit, MaxDateTime + 1 days less one millisecond, is 9999-12-31 23:59:59.999.
    total = std::clamp(
        total,
        static_cast<std::int64_t>(MinDateTime) * MillisecondsPerDay,
        (static_cast<std::int64_t>(MaxDateTime) + 1) * MillisecondsPerDay - 1);

    // FloorDiv keeps ms_of_day within 0 to 86399999 for negative totals too.
    std::int64_t const day_number = FloorDiv(total, MillisecondsPerDay);
    std::int64_t ms_of_day = total - day_number * MillisecondsPerDay;
    std::chrono::year_month_day const date{ DateTimeEpoch + days{ day_number } };

    DateTimeParts parts;
    parts.Year = static_cast<int>(date.year());
    parts.Month = static_cast<int>(static_cast<unsigned>(date.month()));
    parts.Day = static_cast<int>(static_cast<unsigned>(date.day()));
    // Units come off from the smallest: 45296789 ms of day gives 789 ms, 56 s, 34 min and hour 12.
    parts.Millisecond = static_cast<int>(ms_of_day % 1000);
    ms_of_day /= 1000;
    parts.Second = static_cast<int>(ms_of_day % 60);
    ms_of_day /= 60;
    parts.Minute = static_cast<int>(ms_of_day % 60);
    parts.Hour = static_cast<int>(ms_of_day / 60);
    return parts;
}

std::optional<TDateTime> EncodeDateTime(DateTimeParts const& parts)
{
    // The coarse checks come first so the chrono constructors see only values that fit; date.ok()
    // below then rejects days the month lacks, such as 31 April or 29 February of a common year.
    if (parts.Year < 1 || parts.Year > 9999 || parts.Month < 1 || parts.Month > 12 || parts.Day < 1 || parts.Day > 31 ||
        parts.Hour < 0 || parts.Hour > 23 || parts.Minute < 0 || parts.Minute > 59 || parts.Second < 0 ||
        parts.Second > 59 || parts.Millisecond < 0 || parts.Millisecond > 999)
    {
        return std::nullopt;
    }
    auto const date = std::chrono::year{ parts.Year } / std::chrono::month{ static_cast<unsigned>(parts.Month) } /
        std::chrono::day{ static_cast<unsigned>(parts.Day) };
    if (!date.ok())
    {
        return std::nullopt;
    }
    std::int64_t const ms_of_day = ((parts.Hour * 60LL + parts.Minute) * 60 + parts.Second) * 1000 + parts.Millisecond;
    return Combine(
        DayNumber(parts.Year, parts.Month, parts.Day),
        static_cast<double>(ms_of_day) / static_cast<double>(MillisecondsPerDay));
}

DateTimeParts LocalParts(system_clock::time_point moment)
{
    auto const whole = std::chrono::floor<seconds>(moment);
    auto const millisecond = std::chrono::duration_cast<milliseconds>(moment - whole).count();
    return FromTmAndMilliseconds(LocalTm(whole.time_since_epoch().count()), static_cast<int>(millisecond));
}

std::optional<std::uint32_t> ToDosDateTime(TDateTime value)
{
    DateTimeParts const parts = DecodeDateTime(value);
    // Seven bits hold year - 1980, so 1980 to 2107 is the span they represent.
    if (parts.Year < 1980 || parts.Year > 2107)
    {
        return std::nullopt;
    }
    // Example: year 1990, month 1, day 1 gives (10 << 9) | (1 << 5) | 1 = 5153.
    auto const date = static_cast<std::uint32_t>(((parts.Year - 1980) << 9) | (parts.Month << 5) | parts.Day);
    // Seconds are stored halved: 59 becomes 29 and reads back as 58.
    auto const time = static_cast<std::uint32_t>((parts.Hour << 11) | (parts.Minute << 5) | (parts.Second / 2));
    return (date << 16) | time;
}

std::optional<TDateTime> FromDosDateTime(std::uint32_t dos)
{
    DateTimeParts parts;
    // The fields are masked to their widths without checks; EncodeDateTime rejects month 0 or 13
    // to 15, day 0, hour 24 to 31, minute 60 to 63 and second 60 or 62 with nullopt.
    parts.Year = 1980 + static_cast<int>(dos >> 25);
    parts.Month = static_cast<int>((dos >> 21) & 0x0F);
    parts.Day = static_cast<int>((dos >> 16) & 0x1F);
    parts.Hour = static_cast<int>((dos >> 11) & 0x1F);
    parts.Minute = static_cast<int>((dos >> 5) & 0x3F);
    parts.Second = static_cast<int>(dos & 0x1F) * 2;
    parts.Millisecond = 0;
    return EncodeDateTime(parts);
}

std::uint64_t ToFileTime(system_clock::time_point moment)
{
    auto const ns = std::chrono::duration_cast<nanoseconds>(moment.time_since_epoch()).count();
    // FloorDiv puts a moment 50 ns before 1970 on tick -1 rather than 0.
    std::int64_t const ticks = FloorDiv(ns, 100);
    if (ticks < 0 && static_cast<std::uint64_t>(-ticks) > FileTimeUnixEpoch)
    {
        return 0;
    }
    // Example: the Unix epoch gives FileTimeUnixEpoch itself; one second later adds 10000000.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(FileTimeUnixEpoch) + ticks);
}

std::uint64_t UnixTimeToFileTime(std::int64_t seconds, std::int64_t nanoseconds)
{
    constexpr std::int64_t TicksPerSecond = 10000000;
    // 11644473600: the seconds from 1601 to 1970.
    constexpr std::int64_t EpochSeconds = static_cast<std::int64_t>(FileTimeUnixEpoch / TicksPerSecond);
    // 922337203685 - 11644473600 = 910692730085: the last Unix second whose start still fits under
    // MaxFileTime.
    constexpr auto MaxSeconds = static_cast<std::int64_t>(MaxFileTime / TicksPerSecond) - EpochSeconds;
    if (seconds < -EpochSeconds)
    {
        return 0;
    }
    if (seconds > MaxSeconds)
    {
        return MaxFileTime;
    }
    // Integer division drops sub-tick nanoseconds: 999999999 ns gives 9999999 ticks.
    std::int64_t const ticks = std::clamp<std::int64_t>(nanoseconds, 0, 999999999) / 100;
    // At most (MaxFileTime / 10^7) * 10^7 + 10^7 - 1: still inside 64 unsigned bits.
    std::uint64_t const file_time = static_cast<std::uint64_t>(seconds + EpochSeconds) * TicksPerSecond +
        static_cast<std::uint64_t>(ticks);
    // In the last second the fraction can still push past MaxFileTime (up to 9223372036859999999),
    // hence the cap.
    return std::min(file_time, MaxFileTime);
}

system_clock::time_point FromFileTime(std::uint64_t file_time)
{
    // Ticks of 100 ns that still fit nanoseconds in 64 bits.
    constexpr std::int64_t MaxTicks = std::numeric_limits<std::int64_t>::max() / 100;
    std::int64_t ticks = 0;
    if (file_time >= FileTimeUnixEpoch)
    {
        std::uint64_t const after = file_time - FileTimeUnixEpoch;
        // Saturating at MaxTicks keeps ticks * 100 below within 64 signed bits.
        ticks = after > static_cast<std::uint64_t>(MaxTicks) ? MaxTicks : static_cast<std::int64_t>(after);
    }
    else
    {
        // At most 1.2e17 ticks before 1970, which always fits.
        ticks = -static_cast<std::int64_t>(FileTimeUnixEpoch - file_time);
        // 1.16e17 exceeds MaxTicks (about 9.2e16), so the oldest FILETIMEs are raised to -MaxTicks
        // before the multiplication by 100.
        ticks = std::max(ticks, -MaxTicks);
    }
    return system_clock::time_point{ std::chrono::duration_cast<system_clock::duration>(nanoseconds{ ticks * 100 }) };
}

std::uint64_t DateTimeToFileTime(TDateTime value)
{
    // FromDateTime rounds to the millisecond and clamps to system_clock's range before the ticks
    // are formed.
    return ToFileTime(FromDateTime(value));
}

TDateTime FileTimeToDateTime(std::uint64_t file_time)
{
    // The FILETIME is clamped by FromFileTime, then placed in local time.
    return ToDateTime(FromFileTime(file_time));
}

std::string DateTimeText(TDateTime value)
{
    auto const parts = DecodeDateTime(value);
    // Decoded parts stay within their ranges, so the text is 23 characters and fits this buffer.
    char text[40];
    std::snprintf(
        text,
        sizeof text,
        "%04d-%02d-%02d %02d:%02d:%02d.%03d",
        parts.Year,
        parts.Month,
        parts.Day,
        parts.Hour,
        parts.Minute,
        parts.Second,
        parts.Millisecond);
    return text;
}

} // namespace qx::platform
