// The device's small facts: DOS words both ways and the calendar.
#include <gtest/gtest.h>

#include "hostlink/protocol/device_facts.h"

namespace hostlink {
namespace {

// Checks the packing of a moment into DOS date and time words, the way back, and the day
// arithmetic, using fixed values and round trips. The two directions differ in strictness:
// dos_words returns nothing for a moment outside the format or the clock, while
// split_dos_date_time decodes whatever the bits hold.
TEST(DeviceFacts, DosWordsOfAMoment) {
    struct Case {
        DosDateTime moment;
        std::optional<DosWords> words;
    };
    // The year is stored in seven bits as an offset from 1980, so 2107 is 127 and the last one
    // that fits. Seconds are stored halved: 59 becomes 29 and reads back as 58.
    const Case cases[] = {
        {{1980, 1, 1, 0, 0, 0}, DosWords{(1 << 5) | 1, 0}},
        {{2107, 12, 31, 23, 59, 59}, DosWords{(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29}},
        {{2024, 1, 2, 3, 4, 7}, DosWords{(44 << 9) | (1 << 5) | 2, (3 << 11) | (4 << 5) | 3}},  // odd second: down
        {{1979, 12, 31, 23, 59, 58}, std::nullopt},
        {{2108, 1, 1, 0, 0, 0}, std::nullopt},
        {{2024, 0, 1, 0, 0, 0}, std::nullopt},
        {{2024, 13, 1, 0, 0, 0}, std::nullopt},
        {{2024, 1, 0, 0, 0, 0}, std::nullopt},
        {{2024, 1, 1, 24, 0, 0}, std::nullopt},
        {{2024, 1, 1, 0, 60, 0}, std::nullopt},
        {{2024, 1, 1, 0, 0, 60}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = dos_words(c.moment);
        // A mismatch must end the test, because the lines below read both optionals.
        ASSERT_EQ(got.has_value(), c.words.has_value()) << c.moment.year << "-" << c.moment.month;
        if (!got) continue;
        EXPECT_EQ(got->date, c.words->date);
        EXPECT_EQ(got->time, c.words->time);
        const DosDateTime back = split_dos_date_time(got->date, got->time);
        EXPECT_EQ(back.year, c.moment.year);
        EXPECT_EQ(back.day, c.moment.day);
        EXPECT_EQ(back.second, c.moment.second / 2 * 2);
    }
}

// With all bits set each field is at its maximum, such as 31 * 2 = 62 seconds.
TEST(DeviceFacts, SplitKeepsTheDevicesImpossibleValues) {
    const DosDateTime t = split_dos_date_time(0xFFFF, 0xFFFF);
    EXPECT_EQ(t.year, 2107);
    EXPECT_EQ(t.month, 15);
    EXPECT_EQ(t.hour, 31);
    EXPECT_EQ(t.minute, 63);
    EXPECT_EQ(t.second, 62);
}

TEST(DeviceFacts, CalendarDates) {
    struct Case {
        int year, month, day;
        bool exists;
    };
    // 2000 is a leap year because 400 divides it; 2100 is not.
    const Case cases[] = {
        {2024, 2, 29, true},  {2023, 2, 29, false}, {2000, 2, 29, true}, {2100, 2, 29, false},
        {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 0, 1, false}, {2024, 1, 32, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_calendar_date(c.year, c.month, c.day), c.exists) << c.year << "-" << c.month << "-" << c.day;
}

TEST(DeviceFacts, DayCountsBothWays) {
    // Ten years of 365 days plus the leap days of 1972 and 1976 make 3652.
    EXPECT_EQ(days_from_civil(1980, 1, 1), 3652);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    // Day 11016 is 2000-02-29, and 50403 is 2108-01-01, just past the DOS range.
    for (const std::int64_t days : {std::int64_t{-1}, std::int64_t{0}, std::int64_t{11016}, std::int64_t{50403}}) {
        const CivilDate d = civil_from_days(days);
        EXPECT_EQ(days_from_civil(d.year, d.month, d.day), days);
    }
}

}  // namespace
}  // namespace hostlink
