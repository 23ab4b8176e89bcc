// The pure texts of the command line: listings, the clock,
// progress lines, version bytes and failure messages.
#include <gtest/gtest.h>

#include <hostlink.h>

#include <cerrno>
#include <ctime>
#include <map>

#include "cli/clock_text.h"
#include "cli/emulator_home.h"
#include "cli/listing.h"
#include "cli/local_text.h"
#include "cli/outcome.h"
#include "cli/progress_text.h"
#include "cli/transfer_plan.h"

namespace hostlink::cli {
namespace {

// An entry as the library hands it out, dated 2024-01-02 03:04:06.
hl_entry entry(const std::string& name, unsigned long size, uint8_t attributes) {
    // Value-initialisation zeroes the whole struct, and the name's closing NUL comes from that,
    // since the copy below writes the characters alone. The copy checks no bounds either, so a
    // test name has to be shorter than the name field.
    hl_entry e{};
    std::copy(name.begin(), name.end(), e.name);
    e.size = size;
    e.attributes = attributes;
    e.year = 2024;
    e.month = 1;
    e.day = 2;
    e.hour = 3;
    e.minute = 4;
    e.second = 6;
    return e;
}

// 0x21 is 0x01 plus 0x20, read-only and archive, without the 0x10 bit that makes an entry a
// folder. The date and time texts are padded with zeros, so month 1 gives "01" and hour 3 gives
// "03".
TEST(Listing, NameDateAndTimeComeFromTheLibrarysReading) {
    hl_entry e = entry("ABCDEFGH.TXT", 7, 0x21);
    EXPECT_EQ(entry_name(e), "ABCDEFGH.TXT");
    EXPECT_EQ(entry_date_text(e), "2024-01-02");
    EXPECT_EQ(entry_time_text(e), "03:04:06");
    EXPECT_FALSE(is_folder(e));
    // A 13-byte name fills the field; the library still ends it with a NUL.
    e = entry("ABCDEFGHI.TXT", 0, 0x10);
    EXPECT_EQ(entry_name(e), "ABCDEFGHI.TXT");
    EXPECT_TRUE(is_folder(e));
}

// Each bit owns one column of "RHSDA" and leaves a dash there when clear, so columns stay aligned
// down a listing. 0x37 is 0x20 + 0x10 + 0x04 + 0x02 + 0x01 and fills all five.
TEST(Listing, AttributeLettersKeepTheirPlaces) {
    const std::pair<uint8_t, const char*> cases[] = {
        {0x00, "-----"}, {0x01, "R----"}, {0x02, "-H---"}, {0x04, "--S--"},
        {0x10, "---D-"}, {0x20, "----A"}, {0x37, "RHSDA"}, {0x08, "-----"},  // volume label: not shown
    };
    // The cast makes a failure print the attribute as a number; a uint8_t would be streamed as a
    // character.
    for (const auto& [attr, text] : cases) EXPECT_EQ(attribute_letters(attr), text) << int(attr);
}

// Sizes end in the same column: 38400 and <DIR> are both five wide, so the single digit 1 gets
// four more spaces in front. Folders carry a trailing slash in the short form too, and an empty
// folder gives an empty string, without even a newline.
TEST(Listing, LongFormatAlignsSizesAndMarksFolders) {
    const std::vector<hl_entry> entries = {
        entry("BIG.BIN", 38400, 0x20),
        entry("LOGS", 0, 0x10),
        entry("ONE.BIN", 1, 0x21),
    };
    EXPECT_EQ(format_long_listing(entries),
              "----A  38400  2024-01-02 03:04:06  BIG.BIN\n"
              "---D-  <DIR>  2024-01-02 03:04:06  LOGS/\n"
              "R---A      1  2024-01-02 03:04:06  ONE.BIN\n");
    EXPECT_EQ(format_short_listing(entries), "BIG.BIN\nLOGS/\nONE.BIN\n");
    EXPECT_EQ(format_long_listing({}), "");
}

TEST(Listing, JsonCarriesEntriesAndTotals) {
    const std::vector<hl_entry> entries = {entry("LOGS", 0, 0x10)};
    // The total and the directory value are passed in as 7 and 9 with a single entry, to show that
    // they are reported as given and not derived from the number of entries.
    const auto j = listing_json("\\", entries, 7, 9);
    // This depends on the JSON object keeping insertion order. Sorted by name, "directory_value"
    // and "entries" would come before "version".
    EXPECT_EQ(j.begin().key(), "version") << "first of every document";
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["total"], 7);
    EXPECT_EQ(j["directory_value"], 9);
    // An ASSERT, so that the test ends here when the array has another size, before element 0 is
    // read.
    ASSERT_EQ(j["entries"].size(), 1u);
    EXPECT_EQ(j["entries"][0]["name"], "LOGS");
    EXPECT_EQ(j["entries"][0]["directory"], true);
    EXPECT_EQ(j["entries"][0]["date"], "2024-01-02");
    EXPECT_EQ(j["entries"][0]["attribute_letters"], "---D-");
}

// The second byte of 表 is 0x5C, the same value as a backslash, so a name or path must be decoded
// by whole characters; a bytewise search would find a separator inside it. A byte that cannot be
// decoded appears as a colon and two hex digits, 0x81 as ":81".
TEST(Listing, NamesAreShownInUtf8AndJsonKeepsTheDevicesBytesWhereTheyDiffer) {
    const std::vector<hl_entry> entries = {
        entry("\x95\x5C.TXT", 6, 0x20),  // 表.TXT
        entry("\xB1\xB2", 0, 0x10),      // ｱｲ, a folder
        entry("A\x81", 1, 0x20),         // a lone lead byte
        entry("MEMO.TXT", 1, 0x20),
    };
    EXPECT_EQ(format_short_listing(entries), "表.TXT\nｱｲ/\nA:81\nMEMO.TXT\n");
    const std::string long_listing = format_long_listing(entries);
    // The largest size here has one digit, yet the size column stays five wide, the room that a
    // folder's <DIR> takes.
    EXPECT_EQ(long_listing.substr(0, long_listing.find('\n')), "----A      6  2024-01-02 03:04:06  表.TXT");

    const auto j = listing_json("\\\x95\x5C\\*.*", entries, 4, 0);
    EXPECT_EQ(j["path"], "\\表\\*.*");
    // The fourth byte is the real separator; the 5c before it belongs to 表. With the hex form
    // beside the text, a reader of the JSON can recover the exact bytes the device uses.
    EXPECT_EQ(j["path_hex"], "5c955c5c2a2e2a");
    EXPECT_EQ(j["entries"][0]["name"], "表.TXT");
    EXPECT_EQ(j["entries"][0]["name_hex"], "955c2e545854");
    EXPECT_EQ(j["entries"][2]["name"], "A:81");
    EXPECT_EQ(j["entries"][2]["name_hex"], "4181");
    EXPECT_FALSE(j["entries"][3].contains("name_hex")) << "the same bytes as the text";
    EXPECT_FALSE(listing_json("\\", {}, 0, 0).contains("path_hex"));
    EXPECT_NO_THROW((void)j.dump()) << "valid UTF-8 throughout";
}

// The year is kept as one byte counted from 2000, which sets the limits: 2000 is 0, 2255 is 255,
// and 1999 or 2256 do not fit. Single digits are accepted and missing seconds become 0, but signs,
// empty parts, a missing minute and trailing characters are refused. 2100 is no leap year, being
// divisible by 100 but not by 400.
TEST(Clock, ParsesGoodDatesAndRefusesImpossibleOnes) {
    struct Case {
        const char* date;
        const char* time;
        std::optional<ClockBytes> bytes;
    };
    const Case cases[] = {
        {"2024-01-02", "03:04:05", ClockBytes{24, 1, 2, 3, 4, 5}},
        {"2024-1-2", "3:04", ClockBytes{24, 1, 2, 3, 4, 0}},
        {"2000-01-01", "00:00:00", ClockBytes{0, 1, 1, 0, 0, 0}},
        {"2255-12-31", "23:59:59", ClockBytes{255, 12, 31, 23, 59, 59}},
        {"2024-02-29", "12:00", ClockBytes{24, 2, 29, 12, 0, 0}},
        {"2023-02-29", "12:00", std::nullopt},
        {"2100-02-29", "12:00", std::nullopt},
        {"1999-12-31", "12:00", std::nullopt},
        {"2256-01-01", "12:00", std::nullopt},
        {"2024-13-01", "12:00", std::nullopt},
        {"2024-04-31", "12:00", std::nullopt},
        {"2024-01-00", "12:00", std::nullopt},
        {"2024-01-01", "24:00", std::nullopt},
        {"2024-01-01", "12:60", std::nullopt},
        {"2024-01-01", "12", std::nullopt},
        {"2024-01-01", "12:00:00:00", std::nullopt},
        {"2024/01/01", "12:00", std::nullopt},
        {"2024-01-01x", "12:00", std::nullopt},
        {"", "12:00", std::nullopt},
        {"2024--01", "12:00", std::nullopt},
        {"2024-01-31", "13:-5:3", std::nullopt},
        {"2024-01-31", "-1:00", std::nullopt},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case starts with an empty reason; a message left
        // from an earlier refusal would otherwise hide a missing one.
        std::string why;
        EXPECT_EQ(parse_clock(c.date, c.time, &why), c.bytes) << c.date << " " << c.time;
        if (!c.bytes) {
            EXPECT_FALSE(why.empty()) << c.date << " " << c.time;
        }
    }
}

// A std::tm counts years from 1900 and months from 0, so 124 and 0 mean January 2024 and become 24
// and 1. A leap second is held down to 59 because the clock's seconds end there.
TEST(Clock, FormatsAndTakesTheLocalTime) {
    EXPECT_EQ(format_clock({24, 1, 2, 3, 4, 5}), "2024-01-02 03:04:05");
    EXPECT_EQ(format_clock({255, 12, 31, 23, 59, 59}), "2255-12-31 23:59:59");
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 60;  // a leap second
    EXPECT_EQ(clock_from_tm(t), (ClockBytes{24, 1, 2, 3, 4, 59}));
    // Year 99 is 1999, one before the first year the clock can hold, so there is no value rather
    // than a wrapped byte.
    t.tm_year = 99;
    EXPECT_EQ(clock_from_tm(t), std::nullopt);
}

// Counts below 1024 stay whole bytes; above that one decimal is shown, as in 38400 / 1024 = 37.5.
// GiB is the largest unit, so 5 × 2^40 bytes read 5120.0 GiB. Durations are rounded to whole
// seconds before they are split, which turns 59.6 into 1:00 and not 0:60, and a negative time is
// shown as zero.
TEST(Progress, ByteCountsAndDurations) {
    const std::pair<long long, const char*> bytes[] = {
        {0, "0 B"},          {1023, "1023 B"},     {1024, "1.0 KiB"},      {1536, "1.5 KiB"},
        {38400, "37.5 KiB"}, {1048576, "1.0 MiB"}, {5LL << 30, "5.0 GiB"}, {5LL << 40, "5120.0 GiB"},
    };
    for (const auto& [n, text] : bytes) EXPECT_EQ(byte_count_text(n), text) << n;
    const std::pair<double, const char*> times[] = {
        {0, "0:00"}, {7.4, "0:07"}, {59.6, "1:00"}, {723, "12:03"}, {3723, "1:02:03"}, {-3, "0:00"},
    };
    for (const auto& [s, text] : times) EXPECT_EQ(duration_text(s), text) << s;
}

TEST(Progress, TransferLineShowsShareRateAndTimeLeft) {
    // 1 KiB of 4 KiB in 1 s: 25 %, 1 KiB/s, 3 s left; the bar (24 wide) a quarter full; 80 columns used.
    const std::string line = transfer_line({"MEMO.TXT", 1024, 4096, 1.0}, 80);
    // The bar receives what the other parts leave: label, brackets, share, counts, rate and time
    // take 56 of the 80 columns, so 24 remain, and a quarter of them is 6.
    EXPECT_EQ(line,
              "MEMO.TXT [######------------------]"
              " 25%  1.0 KiB / 4.0 KiB  1.0 KiB/s  0:03 left");
}

TEST(Progress, TransferLineEdgeCases) {
    struct Case {
        ProgressSnapshot p;
        std::size_t width;
        const char* expected;
    };
    // In the first case the text around the bar takes 23 of 40 columns and leaves 17; half of that
    // is 8.5, rounded down to 8 marks. At width 50 the fixed parts and a bar of 10 leave 21
    // columns for the label, so ".BIN" is dropped. At width 20 the line is simply cut, hence the
    // space at its end. A total of 0 must give 0% without a division.
    const Case cases[] = {
        // Too early for a rate; the bar takes the room left (17), half full.
        {{"A", 100, 200, 0.1}, 40, "A [########---------] 50%  100 B / 200 B"},
        // Done: no time left shown.
        {{"A", 200, 200, 2.0}, 60, "A [###########################] 100%  200 B / 200 B  100 B/s"},
        // More than announced (the last block's fill) counts as done.
        {{"A", 300, 200, 0.1}, 40, "A [################] 100%  200 B / 200 B"},
        // The bar never grows beyond 30.
        {{"A", 0, 200, 0.0}, 100, "A [------------------------------] 0%  0 B / 200 B"},
        // Narrower: the label is shortened to keep a bar of 10.
        {{"A_VERY_LONG_FILE_NAME.BIN", 0, 200, 0.0}, 50, "A_VERY_LONG_FILE_NAME [----------] 0%  0 B / 200 B"},
        // Narrower still: no bar at all, the label stays whole.
        {{"VERYLONGNAME.TXT", 0, 200, 0.0}, 20, "VERYLONGNAME.TXT 0% "},
        // An empty file.
        {{"E", 0, 0, 0.0}, 40, "E [----------------------] 0%  0 B / 0 B"},
    };
    for (const auto& c : cases) {
        const std::string line = transfer_line(c.p, c.width);
        EXPECT_EQ(line, c.expected) << c.p.label << " " << c.p.done;
        // size() counts bytes, which equals columns here because these labels and the bar are
        // plain ASCII.
        EXPECT_LE(line.size(), c.width);
    }
}

// The turn number wraps round four marks, so turn 6 shows the same one as turn 2, '-'. With no
// known total there is no bar or share, only the elapsed time, 65 s as 1:05. A narrow width cuts
// the finished line: 10 columns hold the mark, a space and eight letters.
TEST(Progress, SpinnerTurnsAndCountsTime) {
    const ProgressSnapshot p{"formatting the device", 0, 0, 65.0};
    EXPECT_EQ(spinner_line(p, 0, 80), "| formatting the device  1:05");
    EXPECT_EQ(spinner_line(p, 1, 80).front(), '/');
    EXPECT_EQ(spinner_line(p, 6, 80).front(), '-');
    EXPECT_EQ(spinner_line(p, 0, 10), "| formatti");
}

// Trailing spaces and NULs are dropped before the rest is judged. One unprintable byte among the
// rest turns all eight into hex, so 'A' becomes 41 there. Eight zeros leave nothing to show as
// text and are written as hex too, never as an empty string.
TEST(Version, PrintableBytesAsTextOthersAsHex) {
    const std::pair<std::array<uint8_t, 8>, const char*> cases[] = {
        {{'E', 'M', 'U', '0', '1', '.', '0', '0'}, "EMU01.00"},
        {{'V', '1', '.', '2', ' ', ' ', 0, 0}, "V1.2"},
        {{1, 2, 3, 0xFF, 'A', 0, 0, 0}, "01 02 03 FF 41 00 00 00"},
        {{0, 0, 0, 0, 0, 0, 0, 0}, "00 00 00 00 00 00 00 00"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(version_text(bytes), text);
}

// Printable runs go in single quotes and the other bytes between them in $'...', so the result can
// be pasted into a shell. A name that begins with such a byte gets an empty '' first, and a quote
// inside a name closes the run, is escaped and reopens it. Bytes that are not valid UTF-8 are
// written in octal, one by one; a space alone does not cause quoting.
TEST(LocalText, ControlCharactersAreQuotedAsLsQuotesThemOtherNamesStayAsTheyAre) {
    const std::pair<std::string, const char*> cases[] = {
        {"photos/a b.txt", "photos/a b.txt"},
        {"表/ｱ.TXT", "表/ｱ.TXT"},
        {"a\nb", "'a'$'\\n''b'"},
        {"\033[31mred", "''$'\\033''[31mred'"},
        {"trail\n", "'trail'$'\\n'"},
        {"it's\tx", "'it'\\''s'$'\\t''x'"},
        {"x\x7F", "'x'$'\\177'"},
        {"c1\xC2\x9Bz", "'c1'$'\\302\\233''z'"},  // C1 CSI, which terminals also act on
        {"bad\xFFz", "'bad'$'\\377''z'"},
        {"\xC0\xAF", "''$'\\300\\257'"},  // an overlong '/'
        {"\xE9t\xE9", "''$'\\351''t'$'\\351'"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(shown_local(name), shown) << name;
}

// A Failure holds the result code, the device's status, an errno and the library's text, in that
// order. A device status is also folded into the code by subtraction, so status 4 arrives as
// HL_E_DEVICE - 4 and everything down to 65535 must still count as a device refusal.
TEST(Outcome, ResultCodesMapToExitCodesAndWords) {
    struct Case {
        Failure failure;
        int timeout_s;
        int exit_code;
        const char* text;
        // Independent of the exit code: a damaged entry and a failed link both exit with 3, but
        // only the link failure ends the run. An unknown code such as -99 stops it as well.
        bool stops;
    };
    const Case cases[] = {
        {{HL_E_LINK, 0, 0, ""}, 0, 3, "the link to the device failed on /dev/ttyUSB0", true},
        {{HL_E_LINK, 0, 0, "the line was lost: EOF"},
         0,
         3,
         "the link to the device failed on /dev/ttyUSB0: the line was lost: EOF",
         true},
        // The device's status words are numbers only, 2 and 3 as any other.
        {{HL_E_DEVICE - 2, 2, 0, "the device refused: status 2"}, 0, 1, "device status 2", false},
        {{HL_E_DEVICE - 4, 4, 0, ""}, 0, 1, "device status 4", false},
        {{HL_E_DEVICE - 65535, 65535, 0, ""}, 0, 1, "device status 65535", false},
        {{HL_E_CANCELLED, 0, 0, ""}, 0, 130, "cancelled", true},
        {{HL_E_TIMED_OUT, 0, 0, ""}, 30, 4, "the device did not answer within 30 s", true},
        {{HL_E_TIMED_OUT, 0, 0, ""}, 0, 4, "the device stopped answering", true},
        {{HL_E_BUSY, 0, 0, ""}, 0, 5, "another program is using /dev/ttyUSB0", true},
        // This computer's failures say the errno's words; the library's own text where it has none of them.
        {{HL_E_PC, 0, ENOSPC, "a file or disk on this computer"}, 0, 6, "no space left on the disk", false},
        {{HL_E_PC, 0, EDQUOT, "a file or disk on this computer"}, 0, 6, "over the disk quota", false},
        {{HL_E_PC, 0, EFBIG, "a file or disk on this computer"},
         0,
         6,
         "the file is too large for this file system",
         false},
        {{HL_E_PC, 0, EROFS, "a file or disk on this computer"}, 0, 6, "the file system is read-only", false},
        {{HL_E_PC, 0, EACCES, "a file or disk on this computer"}, 0, 6, "permission denied", false},
        {{HL_E_PC, 0, EIO, "a file of this computer failed: Input/output error"},
         0,
         6,
         "a file of this computer failed: Input/output error",
         false},
        {{HL_E_PORT, 0, 13, "cannot open /dev/ttyUSB0: Permission denied"},
         0,
         3,
         "cannot open /dev/ttyUSB0: Permission denied",
         true},
        {{HL_E_NAME, 0, 0, ""}, 0, 2, "a name that is empty or longer than the device takes", false},
        {{HL_E_BAD_ENTRY, 0, 0, ""}, 0, 3, "the device sent a damaged directory entry", false},
        {{HL_E_NOT_CONNECTED, 0, 0, ""}, 0, 3, "the link is not connected", true},
        {{HL_E_ARGUMENT, 0, 0, "no link"}, 0, 2, "no link", false},
        // A file the check could not make agree: line trouble, but the link works on.
        {{HL_E_VERIFY, 0, 0, "the device's file could not be read the same way twice: the line may be disturbed"},
         0,
         3,
         "the device's file could not be read the same way twice: the line may be disturbed",
         false},
        {{-99, 0, 0, ""}, 0, 3, "failure -99", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exit_code_for(c.failure.code), c.exit_code) << c.failure.code;
        EXPECT_EQ(failure_text(c.failure, "/dev/ttyUSB0", c.timeout_s), c.text) << c.failure.code;
        EXPECT_EQ(stops_the_run(c.failure.code), c.stops) << c.failure.code;
    }
    // Zero and positive results are successes, so a call that returns a count can hand its result
    // straight to exit_code_for.
    EXPECT_EQ(exit_code_for(0), kExitOk);
    EXPECT_EQ(exit_code_for(12), kExitOk) << "a count";
}

// Severity is a ranking of its own, not the larger number: 0, 23, 1, 6, 4, 5, 3, 2, 130 from
// mildest to worst. 23 with 1 therefore gives 1. The cases compare neighbours in that ranking, so
// a new code needs a pair on each side of its place.
TEST(Outcome, TheWorstOfSeveralDevicesExitCodes) {
    struct Case {
        int a, b, worst;
    };
    const Case cases[] = {
        {0, 0, 0}, {0, 23, 23}, {23, 1, 1}, {1, 6, 6},     {6, 4, 4},
        {4, 5, 5}, {5, 3, 3},   {3, 2, 2},  {2, 130, 130}, {130, 0, 130},
    };
    for (const auto& c : cases) {
        // Both argument orders are checked, because the result must not depend on which device
        // finished first.
        EXPECT_EQ(worst_exit_code(c.a, c.b), c.worst) << c.a << " " << c.b;
        EXPECT_EQ(worst_exit_code(c.b, c.a), c.worst) << c.b << " " << c.a;
    }
}

// A given folder is used unchanged, without the hostlink/emulator ending. Otherwise an absolute
// XDG_STATE_HOME wins, then an absolute HOME with .local/state added; empty or relative variables
// are passed over, and with neither usable there is no folder at all.
TEST(EmulatorHome, GivenFolderThenXdgStateThenHome) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        std::string given;
        Env vars;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/d", {{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/d"},
        {"rel/d", {}, "rel/d"},  // --emulator=DIR is the user's own path, relative or not
        {"", {{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/hostlink/emulator"},
        {"", {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/hostlink/emulator"},
        {"", {{"XDG_STATE_HOME", "x"}, {"HOME", "/h"}}, "/h/.local/state/hostlink/emulator"},  // not absolute
        {"", {{"HOME", "h"}}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Stands in for getenv, with a null pointer for an unset variable, so that the test does
        // not depend on the real environment. The returned pointer stays valid because the map
        // lives as long as the cases.
        const auto env = [&c](const char* name) -> const char* {
            const auto it = c.vars.find(name);
            return it == c.vars.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(emulator_dir(c.given, env), c.expected) << c.given;
    }
}

}  // namespace
}  // namespace hostlink::cli

namespace hostlink::cli {
namespace {

// Rounding up can change the form of the result: 10239 is just under 10K and becomes "10K" without
// a decimal, and 1048575 would round to 1024K and so moves on to "1.0M". In the last case the
// multiplication comes before the division, since 3 / 2 in integers would be 1.
TEST(HumanSizes, AsLsDoesPowersOf1024RoundedUpOneDecimalBelowTen) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0"},          {1023, "1023"},    {1024, "1.0K"},       {1025, "1.1K"},
        {1536, "1.5K"},    {10239, "10K"},    {10240, "10K"},       {10241, "11K"},
        {1048575, "1.0M"}, {1048576, "1.0M"}, {5ULL << 30, "5.0G"}, {(1ULL << 40) * 3 / 2, "1.5T"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace hostlink::cli
