// Device names, entries and result codes as the mount reads them.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>

#include "device_link.h"
#include "device_names.h"
#include "dir_entry.h"

namespace hostlink::mount {
namespace {

TEST(DeviceNames, MountPathsBecomeDeviceNames) {
    struct Case {
        const char* path;
        std::size_t limit;
        const char* name;
        int error;
    };
    const Case cases[] = {
        {"/", kMaxListName, "\\", 0},
        {"/MEMO.TXT", kMaxListName, "\\MEMO.TXT", 0},
        {"/LOGS/LOG01.TXT", kMaxListName, "\\LOGS\\LOG01.TXT", 0},
        {"/LOGS//LOG01.TXT/", kMaxListName, "\\LOGS\\LOG01.TXT", 0},
        {"/ABCDEFGH.TXT", kMaxListName, "\\ABCDEFGH.TXT", 0},  // 12 bytes: fits an entry
        {"/ABCDEFGHI.TXT", kMaxListName, "", ENAMETOOLONG},    // 13 bytes
        {"/A\\B", kMaxListName, "", EINVAL},
        {"/AAAA/BBBB", 10, "\\AAAA\\BBBB", 0},
        {"/AAAA/BBBBB", 10, "", ENAMETOOLONG},
        // Shift-JIS: 表 is 0x95 0x5C, one character whose second byte is a backslash.
        {"/表.TXT", kMaxListName, "\\\x95\x5C.TXT", 0},
        {"/表表表表.TXT", kMaxListName, "\\\x95\x5C\x95\x5C\x95\x5C\x95\x5C.TXT", 0},  // 16 bytes here, 12 there
        {"/A:5C:95", kMaxListName, "\\A:5C\x95", 0},  // ":5C" is no escape the device's names need
        {"/A:81", kMaxListName, "\\A\x81", 0},
        {"/A:81/B", kMaxListName, "", EINVAL},  // the lone lead byte would take the separator
        {"/A:2FB", kMaxListName, "\\A/B", 0},   // a '/' of the device's
        {"/LOGS/ŝ.TXT", kMaxListName, "", EILSEQ},
    };
    for (const Case& c : cases) {
        const DeviceName out = to_device_name(c.path, c.limit);
        EXPECT_EQ(out.error, c.error) << c.path;
        EXPECT_EQ(out.name, c.name) << c.path;
    }
    EXPECT_EQ(to_device_name("/LOGS/ŝ.TXT", kMaxListName).problem,
              "name \"ŝ.TXT\": the device cannot hold \"ŝ\" (U+015D)");
}

TEST(DeviceNames, ResultCodesBecomeErrnos) {
    struct Case {
        int err;
        bool directory_expected;
        int expected;
        bool from_device = false;
    };
    const Case cases[] = {
        {kErrTooLong, true, ENAMETOOLONG},
        {kErrCancelled, true, EINTR},
        {kErrLinkBusy, true, EBUSY},
        {kErrLinkFailed, true, EIO},
        {kErrTimedOut, true, EIO},
        {kErrSystem, true, EIO},
        {kErrBadEntry, true, EIO},
        {4, true, ENOENT},
        {5, true, EEXIST},
        {6, true, EINVAL},
        {7, true, ENOTDIR},
        {7, false, EISDIR},
        {8, true, ENOTEMPTY},
        {10, true, ENOSYS},
        {11, true, EIO},
        // The device's own status 2 or 3: not our codes of those values.
        {kErrTooLong, true, EIO, true},
        {kErrBadEntry, true, EIO, true},
        {4, true, ENOENT, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errno_for(c.err, c.directory_expected, c.from_device), c.expected) << c.err;
    }
}

TEST(DirEntries, DecodeAsTheDeviceSendsThem) {
    // 12:34:56 on 2023-07-15, 0x01020304 bytes, read-only archive, a 12-byte name.
    const std::array<std::uint8_t, kEntrySize> bytes = {0x5C, 0x64, 0xEF, 0x56, 0x04, 0x03, 0x02, 0x01, 0x21, 'A', 'B',
                                                        'C',  'D',  'E',  'F',  'G',  'H',  '.',  'T',  'X',  'T', 0};
    const DirEntry entry = decode_entry(bytes);
    EXPECT_EQ(entry.name, "ABCDEFGH.TXT");
    EXPECT_EQ(entry.size, 0x01020304u);
    EXPECT_TRUE(entry.read_only());
    EXPECT_FALSE(entry.directory());
    std::tm tm{};
    tm.tm_year = 123, tm.tm_mon = 6, tm.tm_mday = 15, tm.tm_hour = 12, tm.tm_min = 34, tm.tm_sec = 56;
    tm.tm_isdst = -1;
    EXPECT_EQ(entry.mtime(), std::mktime(&tm));
}

TEST(DirEntries, ImpossibleDatesStayInRange) {
    // Month 0, day 0, hour 31, minute 63, seconds 62: the earliest valid values of the same year.
    const std::time_t t = fat_to_time(static_cast<std::uint16_t>((44 << 9) | 0), 0xFFFF);
    std::tm tm{};
    tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 1, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
    tm.tm_isdst = -1;
    EXPECT_EQ(t, std::mktime(&tm));
}

}  // namespace
}  // namespace hostlink::mount
