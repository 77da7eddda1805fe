/*
 * Tests the date-time conversions. A TDateTime counts days from 1899-12-30, with the time as a
 * fraction of a day, and DateTimeParts builds and splits it. Other links go to the system clock in
 * the local zone, to packed DOS date-times and to FILETIME ticks of 100 ns. Decoding rounds to the
 * millisecond and carries upward, and values no date has are clamped to the first or last one.
 * Local-time tests fix the zone with ScopedTimeZone, and Berlin is used for its switch to summer
 * time.
 */
#include "platform/datetime.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_time_zone.h"

namespace qx::platform
{
namespace
{

using test::ScopedTimeZone;

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Central Europe with its daylight saving: the zone file when installed, else the same rule.
char const* BerlinZone()
{
    // Where the zone database has no Berlin file, the zone is given as a POSIX TZ rule string
    // instead.
    return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin") ? "Europe/Berlin" :
                                                                          "CET-1CEST,M3.5.0,M10.5.0/3";
}

system_clock::time_point UnixSeconds(std::int64_t seconds)
{
    return system_clock::time_point{ std::chrono::seconds{ seconds } };
}

// One millisecond as a fraction of a day; 14:05:09.042 is 50709042 ms, so its fraction is 50709042
// * Ms.
constexpr double Ms = 1.0 / 86400000.0;

TEST(DateTimeParts, EncodeAndDecodeKnownValues)
{
    struct Case
    {
        DateTimeParts Parts;
        TDateTime Value;
    };
    // Before the epoch the whole part is the day and the fraction still counts forward from
    // midnight: -1.25 is day -1, 1899-12-29, at 0.25 of a day, 06:00, and -29.75 is 1899-12-01 at
    // 18:00.
    Case const cases[] = {
        { { 1899, 12, 30, 0, 0, 0, 0 }, 0.0 },
        { { 1970, 1, 1, 0, 0, 0, 0 }, 25569.0 },
        { { 2000, 1, 1, 12, 0, 0, 0 }, 36526.5 },
        { { 2026, 3, 10, 14, 5, 9, 42 }, 46091.0 + 50709042.0 * Ms },
        { { 1899, 12, 29, 6, 0, 0, 0 }, -1.25 },
        { { 1899, 12, 1, 18, 0, 0, 0 }, -29.75 },
        { { 2024, 2, 29, 23, 59, 59, 999 }, 45351.0 + 86399999.0 * Ms },
        { { 1, 1, 1, 0, 0, 0, 0 }, MinDateTime },
        { { 9999, 12, 31, 0, 0, 0, 0 }, MaxDateTime },
    };
    for (auto const& [parts, value] : cases)
    {
        auto const encoded = EncodeDateTime(parts);
        ASSERT_TRUE(encoded.has_value()) << value;
        EXPECT_NEAR(*encoded, value, 1e-9) << value;
        // Each value also decodes back to its parts, so the table checks both directions.
        EXPECT_EQ(DecodeDateTime(value), parts) << value;
    }
}

TEST(DateTimeText, ShowsMillisecondsRoundedWithCarry)
{
    auto const noon = EncodeDateTime({ 2026, 3, 10, 14, 5, 9, 42 });
    ASSERT_TRUE(noon);
    EXPECT_EQ(DateTimeText(*noon), "2026-03-10 14:05:09.042");
    EXPECT_EQ(
        DateTimeText(*EncodeDateTime({ 2026, 12, 31, 23, 59, 59, 999 }) + 0.0006 / 86400.0),
        "2027-01-01 00:00:00.000");
}

TEST(DateTimeParts, EncodeRefusesPartsOutOfRange)
{
    // Each case breaks one bound: year 1 to 9999, month 1 to 12, the days of that month (2026 is
    // no leap year, April has 30), hour 0 to 23, minute and second 0 to 59, millisecond 0 to 999.
    DateTimeParts const cases[] = {
        { 0, 1, 1, 0, 0, 0, 0 },     { 10000, 1, 1, 0, 0, 0, 0 },   { 2026, 0, 1, 0, 0, 0, 0 },
        { 2026, 13, 1, 0, 0, 0, 0 }, { 2026, 2, 29, 0, 0, 0, 0 },   { 2026, 4, 31, 0, 0, 0, 0 },
        { 2026, 1, 0, 0, 0, 0, 0 },  { 2026, 1, 1, 24, 0, 0, 0 },   { 2026, 1, 1, 0, 60, 0, 0 },
        { 2026, 1, 1, 0, 0, 60, 0 }, { 2026, 1, 1, 0, 0, 0, 1000 }, { 2026, 1, 1, -1, 0, 0, 0 },
    };
    for (auto const& parts : cases)
    {
        EXPECT_FALSE(EncodeDateTime(parts).has_value())
            << parts.Year << "-" << parts.Month << "-" << parts.Day << " " << parts.Hour << ":" << parts.Minute << ":"
            << parts.Second << "." << parts.Millisecond;
    }
}

TEST(DateTimeParts, DecodeRoundsToTheMillisecondAndCarries)
{
    struct Case
    {
        TDateTime Value;
        DateTimeParts Parts;
    };
    // 86399999.6 ms rounds to 86400000, a whole day; 86399999.5 rounds up too, and day 45350 is
    // 2024-02-28, so the carry lands on the leap day. For -1 - 86399999.6 ms, the day is -1 and
    // the rounded full-day fraction carries to 1899-12-30.
    Case const cases[] = {
        // 23:59:59.9996 rounds up into the next day, month and year.
        { 46091.0 + 86399999.6 * Ms, { 2026, 3, 11, 0, 0, 0, 0 } },
        { 36525.0 + 86399999.6 * Ms, { 2000, 1, 1, 0, 0, 0, 0 } },
        { 45350.0 + 86399999.5 * Ms, { 2024, 2, 29, 0, 0, 0, 0 } },
        // ... and 23:59:59.9994 stays.
        { 46091.0 + 86399999.4 * Ms, { 2026, 3, 10, 23, 59, 59, 999 } },
        // Carry into seconds, minutes and hours only.
        { 46091.0 + 50709999.7 * Ms, { 2026, 3, 10, 14, 5, 10, 0 } },
        { 46091.0 + 3599999.5 * Ms, { 2026, 3, 10, 1, 0, 0, 0 } },
        // Before the epoch the fraction counts from midnight; the carry moves to the next day.
        { -1.0 - 86399999.6 * Ms, { 1899, 12, 30, 0, 0, 0, 0 } },
        { -2.0 - 86399999.6 * Ms, { 1899, 12, 29, 0, 0, 0, 0 } },
    };
    for (auto const& [value, parts] : cases)
    {
        EXPECT_EQ(DecodeDateTime(value), parts) << std::to_string(value);
    }
}

TEST(DateTimeParts, DecodeClampsValuesNoDateHas)
{
    DateTimeParts const first{ 1, 1, 1, 0, 0, 0, 0 };
    DateTimeParts const last{ 9999, 12, 31, 23, 59, 59, 999 };
    // NaN decodes to default parts; huge values and infinity give the last millisecond of
    // 9999-12-31, and hugely negative ones give midnight of 0001-01-01.
    EXPECT_EQ(DecodeDateTime(std::numeric_limits<double>::quiet_NaN()), DateTimeParts{});
    EXPECT_EQ(DecodeDateTime(1e300), last);
    EXPECT_EQ(DecodeDateTime(std::numeric_limits<double>::infinity()), last);
    // 23:59:59.9997 on the last day would round into a day after 9999, so it clamps to .999
    // instead.
    EXPECT_EQ(DecodeDateTime(MaxDateTime + 86399999.7 * Ms), last);
    EXPECT_EQ(DecodeDateTime(-1e300), first);
    EXPECT_EQ(DecodeDateTime(MinDateTime - 1.0), first);
    // Subtracting 0.5 keeps day MinDateTime with a fraction of 0.5, which is still a date; one
    // whole day less is clamped.
    EXPECT_EQ(DecodeDateTime(MinDateTime - 0.5), (DateTimeParts{ 1, 1, 1, 12, 0, 0, 0 })); // noon of the first day
}

TEST(LocalTime, FollowsDaylightSavingOfTheDate)
{
    ScopedTimeZone zone{ BerlinZone() };
    struct Case
    {
        std::int64_t UnixSeconds;
        DateTimeParts Local;
    };
    Case const cases[] = {
        { 1768478400, { 2026, 1, 15, 13, 0, 0, 0 } }, // 12:00 UTC in winter: UTC+1
        { 1784116800, { 2026, 7, 15, 14, 0, 0, 0 } }, // 12:00 UTC in summer: UTC+2
        { 1774745999, { 2026, 3, 29, 1, 59, 59, 0 } }, // just before the switch
        { 1774746000, { 2026, 3, 29, 3, 0, 0, 0 } }, // 02:00 does not exist
    };
    for (auto const& [seconds, local] : cases)
    {
        auto const moment = UnixSeconds(seconds);
        // ToDateTime gives local wall-clock time, so the decoded value, LocalParts and the way
        // back to the instant all carry the zone's offset for that date.
        TDateTime const value = ToDateTime(moment);
        EXPECT_EQ(DecodeDateTime(value), local) << seconds;
        EXPECT_EQ(LocalParts(moment), local) << seconds;
        EXPECT_EQ(FromDateTime(value), moment) << seconds;
    }
}

TEST(LocalTime, UtcZoneGivesTheBareDayCount)
{
    ScopedTimeZone zone{ "UTC0" };
    EXPECT_EQ(ToDateTime(UnixSeconds(0)), 25569.0);
    EXPECT_EQ(ToDateTime(UnixSeconds(-86400LL * 25569)), 0.0);
    // 64800 s, 18 hours, before day 0 is 1899-12-29 06:00, which is -1.25 by the rule for values
    // before the epoch.
    EXPECT_EQ(ToDateTime(UnixSeconds(-86400LL * 25569 - 64800)), -1.25); // 1899-12-29 06:00
    // 36526.5 is 2000-01-01 at noon: 946684800 + 43200 s.
    EXPECT_EQ(FromDateTime(36526.5), UnixSeconds(946728000));
}

TEST(LocalTime, KeepsTheMillisecondsBothWays)
{
    ScopedTimeZone zone{ BerlinZone() };
    auto const moment = UnixSeconds(1773147909) + 42ms; // 2026-03-10 14:05:09.042 in Berlin
    TDateTime const value = ToDateTime(moment);
    EXPECT_EQ(DecodeDateTime(value), (DateTimeParts{ 2026, 3, 10, 14, 5, 9, 42 }));
    EXPECT_EQ(FromDateTime(value), moment);

    // Below the millisecond: kept in the value, rounded on the way back, truncated by a clock.
    auto const fine = UnixSeconds(1773183599) + 999600us; // 23:59:59.9996 local
    EXPECT_EQ(DecodeDateTime(ToDateTime(fine)), (DateTimeParts{ 2026, 3, 11, 0, 0, 0, 0 }));
    // The value is rounded to the millisecond here, so 1773183599 s plus .9996 becomes 1773183600.
    EXPECT_EQ(FromDateTime(ToDateTime(fine)), UnixSeconds(1773183600));
    EXPECT_EQ(LocalParts(fine), (DateTimeParts{ 2026, 3, 10, 23, 59, 59, 999 }));
}

TEST(LocalTime, ValuesBeyondTheClockClampToItsLimits)
{
    ScopedTimeZone zone{ "UTC0" };
    auto const latest = FromDateTime(MaxDateTime);
    auto const earliest = FromDateTime(MinDateTime);
    EXPECT_GT(latest, UnixSeconds(9000000000)); // after 2255
    EXPECT_LT(earliest, UnixSeconds(-9000000000)); // before 1685
    // NaN maps to day 0, which in UTC is -25569 * 86400 = -2209161600 s.
    EXPECT_EQ(FromDateTime(std::numeric_limits<double>::quiet_NaN()), UnixSeconds(-2209161600));
}

TEST(DosDateTime, KnownValuesBothWays)
{
    struct Case
    {
        DateTimeParts Parts;
        std::uint32_t Dos;
    };
    Case const cases[] = {
        { { 1980, 1, 1, 0, 0, 0, 0 }, 0x00210000 },
        { { 2107, 12, 31, 23, 59, 58, 0 }, 0xFF9FBF7D },
        { { 2026, 3, 10, 14, 5, 8, 0 }, 0x5C6A70A4 },
        { { 2000, 2, 29, 12, 30, 0, 0 }, 0x285D63C0 },
    };
    for (auto const& [parts, dos] : cases)
    {
        auto const value = EncodeDateTime(parts);
        ASSERT_TRUE(value.has_value());
        // Round trips need an even second and no milliseconds, because the DOS form keeps nothing
        // finer.
        EXPECT_EQ(ToDosDateTime(*value), dos) << std::hex << dos;
        auto const back = FromDosDateTime(dos);
        ASSERT_TRUE(back.has_value()) << std::hex << dos;
        EXPECT_EQ(DecodeDateTime(*back), parts) << std::hex << dos;
    }
}

TEST(DosDateTime, SecondsGoDownToTheEvenSecond)
{
    auto const odd = EncodeDateTime({ 2026, 3, 10, 14, 5, 9, 999 });
    ASSERT_TRUE(odd.has_value());
    // 09.999 drops to the even second 08, and the low five bits hold seconds / 2, here 4; 09.9996
    // first rounds to 10 and gives 5.
    EXPECT_EQ(ToDosDateTime(*odd), 0x5C6A70A4u);
    // A value rounding up to the next second counts as that second.
    EXPECT_EQ(ToDosDateTime(46091.0 + 50709999.6 * Ms), 0x5C6A70A5u); // 14:05:10
}

TEST(DosDateTime, OutOfRangeHasNoDosForm)
{
    auto const before = EncodeDateTime({ 1979, 12, 31, 23, 59, 59, 999 });
    auto const after = EncodeDateTime({ 2108, 1, 1, 0, 0, 0, 0 });
    ASSERT_TRUE(before && after);
    // The DOS form covers 1980 to 2107 only: a millisecond outside either end has none, and
    // neither has NaN.
    EXPECT_FALSE(ToDosDateTime(*before).has_value());
    EXPECT_FALSE(ToDosDateTime(*after).has_value());
    EXPECT_FALSE(ToDosDateTime(std::numeric_limits<double>::quiet_NaN()).has_value());

    std::uint32_t const invalid[] = {
        0x00000000, // month 0, day 0
        0x00010000, // month 0
        0x00200000, // day 0
        0x0021001E, // second 60
        0x0021F000, // hour 30
        0x00210780, // minute 60
        0x005E0000, // 1980-02-30
        0x01BF0000, // 1980-13-31
    };
    for (auto const dos : invalid)
    {
        EXPECT_FALSE(FromDosDateTime(dos).has_value()) << std::hex << dos;
    }
}

TEST(DosDateTime, RoundTripsEveryEvenSecondOfADay)
{
    // Tries every seventh even second of the day, 6172 of the 43200, packing each by hand as hour
    // << 11, minute << 5 and second / 2, so step 7, 14 s, gives 7.
    for (std::uint32_t step = 0; step < 43200; step += 7)
    {
        std::uint32_t const seconds = step * 2;
        std::uint32_t const time = ((seconds / 3600) << 11) | (((seconds / 60) % 60) << 5) | ((seconds % 60) / 2);
        // 0x5C6A is the date half of 2026-03-10 from KnownValuesBothWays.
        std::uint32_t const dos = (0x5C6Au << 16) | time;
        auto const value = FromDosDateTime(dos);
        ASSERT_TRUE(value.has_value()) << std::hex << dos;
        EXPECT_EQ(ToDosDateTime(*value), dos);
    }
}

TEST(FileTime, KnownValuesBothWays)
{
    struct Case
    {
        system_clock::time_point Moment;
        std::uint64_t FileTime;
    };
    Case const cases[] = {
        { UnixSeconds(0), 116444736000000000ULL },
        { UnixSeconds(946684800), 125911584000000000ULL }, // 2000-01-01 UTC
        { UnixSeconds(-1), 116444735990000000ULL },
        { UnixSeconds(1773147909) + 1234500ns, 134176215090012345ULL },
    };
    for (auto const& [moment, file_time] : cases)
    {
        // FILETIME counts 100 ns ticks from 1601-01-01, so the Unix epoch is 11644473600 s * 10^7
        // = 116444736000000000 ticks.
        EXPECT_EQ(ToFileTime(moment), file_time);
        EXPECT_EQ(FromFileTime(file_time), moment) << file_time;
    }
    // Below the tick of 100 ns the time goes down.
    EXPECT_EQ(ToFileTime(UnixSeconds(0) + 199ns), 116444736000000001ULL);
    EXPECT_EQ(ToFileTime(UnixSeconds(0) - 1ns), 116444735999999999ULL);
}

TEST(FileTime, ValuesBeyondTheClockClampToItsLimits)
{
    auto const earliest = FromFileTime(0);
    auto const latest = FromFileTime(std::numeric_limits<std::uint64_t>::max());
    EXPECT_LT(earliest, UnixSeconds(-9000000000));
    EXPECT_GT(latest, UnixSeconds(9000000000));
    // The clock's earliest time still has a positive FILETIME, below that of -9000000000 s.
    EXPECT_GT(ToFileTime(earliest), 0u);
    EXPECT_LT(ToFileTime(earliest), ToFileTime(UnixSeconds(-9000000000)));
}

TEST(FileTime, FileSystemTimesOfAnyYearConvertInIntegers)
{
    constexpr auto Min = std::numeric_limits<std::int64_t>::min();
    constexpr auto Max = std::numeric_limits<std::int64_t>::max();
    struct Case
    {
        std::int64_t Seconds;
        std::int64_t Nanoseconds;
        std::uint64_t FileTime;
    };
    // Integers are needed because 2400 lies about 430 years after 1970, beyond the roughly 292
    // years a signed 64-bit nanosecond count holds. Times before 1601 give 0, and -11644473600 s
    // plus 999999999 ns floors to 9999999 ticks.
    Case const cases[] = {
        { 0, 0, 116444736000000000ULL },
        { 1773147909, 1234599, 134176215090012345ULL }, // below 100 ns the time goes down
        { 13569465600, 500000000, 252139392005000000ULL }, // 2400: past 64-bit nanoseconds
        { -631152000, 0, 110133216000000000ULL }, // 1950
        { -11644473600, 0, 0 }, // 1601-01-01, the first FILETIME
        { -11644473600, 999999999, 9999999 },
        { -11644473601, 999999999, 0 }, // before it
        { Min, 0, 0 },
        { 910692730085, 0, 9223372036850000000ULL }, // the last whole second
        { 910692730085, 999999999, MaxFileTime }, // its end saturates
        { 910692730086, 0, MaxFileTime },
        { Max, 999999999, MaxFileTime },
        { 0, -5, 116444736000000000ULL }, // nanoseconds outside a second: the nearest end
        { 0, Max, 116444736009999999ULL },
    };
    for (auto const& [seconds, nanoseconds, file_time] : cases)
    {
        // The last whole second gives (910692730085 + 11644473600) * 10^7 = 9223372036850000000
        // ticks, and anything past it gives MaxFileTime; nanoseconds outside 0 to 999999999 are
        // clamped into the second first.
        EXPECT_EQ(UnixTimeToFileTime(seconds, nanoseconds), file_time) << seconds << " " << nanoseconds;
    }
    // The integer path agrees with ToFileTime on a time the clock can hold.
    EXPECT_EQ(UnixTimeToFileTime(1773147909, 1234500), ToFileTime(UnixSeconds(1773147909) + 1234500ns));
}

TEST(FileTime, DateTimeGoesThroughLocalTime)
{
    ScopedTimeZone zone{ BerlinZone() };
    auto const summer = EncodeDateTime({ 2026, 7, 15, 14, 0, 0, 0 }); // 12:00 UTC
    ASSERT_TRUE(summer.has_value());
    std::uint64_t const file_time = ToFileTime(UnixSeconds(1784116800));
    // DateTimeToFileTime reads the value as Berlin local time, so 14:00 in summer becomes 12:00
    // UTC, and FileTimeToDateTime gives local 14:00 back.
    EXPECT_EQ(DateTimeToFileTime(*summer), file_time);
    EXPECT_EQ(DecodeDateTime(FileTimeToDateTime(file_time)), (DateTimeParts{ 2026, 7, 15, 14, 0, 0, 0 }));
}

} // namespace
} // namespace qx::platform
