// Device names, entries, modes and result codes as the mount reads them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "device_link.h"
#include "device_names.h"
#include "dir_entry.h"
#include "flash_view.h"

namespace hostlink::mount {
namespace {

// Two lengths are checked, both in the device's bytes after conversion: one component may take 12,
// and the whole name may take the limit, its leading backslash included. "/AAAA/BBBB" becomes 1 +
// 4 + 1 + 4 = 10 bytes and just fits a limit of 10; one more letter does not.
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
        // A refused path must also leave the name empty, so no half-converted name comes back with
        // the error.
        EXPECT_EQ(out.name, c.name) << c.path;
    }
    // The message quotes only the component at fault, not the whole path, and adds the code point
    // of the character.
    EXPECT_EQ(to_device_name("/LOGS/ŝ.TXT", kMaxListName).problem,
              "name \"ŝ.TXT\": the device cannot hold \"ŝ\" (U+015D)");
}

TEST(DeviceNames, FailedCallsBecomeErrnosWithoutReadingStatuses) {
    struct Case {
        const char* what;
        int code;
        int sys_errno;
        int expected;
    };
    // The system's errno passes through only for HL_E_PC, and becomes EIO when it is 0. A port
    // that fails with ENOENT still gives EIO, as ENOENT from a mount would read as a missing file.
    const Case cases[] = {
        {"success", HL_OK, 0, 0},
        {"a name the library refuses", HL_E_NAME, 0, ENAMETOOLONG},
        {"cancelled", HL_E_CANCELLED, 0, EINTR},
        {"another program holds the device", HL_E_BUSY, 0, EBUSY},
        {"the cache folder is full", HL_E_PC, ENOSPC, ENOSPC},
        {"this computer, no errno", HL_E_PC, 0, EIO},
        {"a lost line", HL_E_LINK, 0, EIO},
        {"a time-out", HL_E_TIMED_OUT, 0, EIO},
        {"a port that does not open", HL_E_PORT, ENOENT, EIO},
        {"a damaged entry", HL_E_BAD_ENTRY, 0, EIO},
    };
    CallResult result;
    for (const Case& c : cases) {
        result.code = c.code;
        result.sys_errno = c.sys_errno;
        EXPECT_EQ(errno_for(result), c.expected) << c.what;
    }
    // Every status the device may send is a refusal and nothing more.
    result.sys_errno = 0;
    for (int status : {1, 2, 3, 4, 5, 7, 8, 65535}) {
        // A device status is carried as its distance below HL_E_DEVICE, so status 2 is HL_E_DEVICE
        // - 2.
        result.code = HL_E_DEVICE - status;
        EXPECT_EQ(errno_for(result), EIO) << status;
    }
}

// The raw words and the decoded fields describe the same moment. 0x56EF holds year 43 from 1980,
// month 7, day 15; 0x645C holds hour 12, minute 34 and 28 two-second steps, which is 56 seconds.
TEST(DirEntries, TimesComeFromTheDecodedFields) {
    hl_entry raw{};
    // The copy brings no terminator; the bytes after it are zero because raw was
    // value-initialised.
    std::memcpy(raw.name, "ABCDEFGH.TXT", 12);
    raw.size = 0x01020304;
    raw.attributes = HL_ATTR_READ_ONLY | HL_ATTR_ARCHIVE;
    raw.dos_date = 0x56EF;
    raw.dos_time = 0x645C;
    raw.year = 2023, raw.month = 7, raw.day = 15, raw.hour = 12, raw.minute = 34, raw.second = 56;
    const DirEntry entry = entry_of(raw);
    EXPECT_EQ(entry.name, "ABCDEFGH.TXT");
    EXPECT_EQ(entry.size, 0x01020304u);
    EXPECT_TRUE(entry.read_only());
    EXPECT_FALSE(entry.directory());
    std::tm tm{};
    tm.tm_year = 123, tm.tm_mon = 6, tm.tm_mday = 15, tm.tm_hour = 12, tm.tm_min = 34, tm.tm_sec = 56;
    // With -1, mktime works out summer time itself. A 0 would put this July time an hour off in
    // zones that observe it.
    tm.tm_isdst = -1;
    EXPECT_EQ(entry.mtime, std::mktime(&tm));

    DirEntry other = entry;
    other.mtime = 0;
    EXPECT_TRUE(entry.same_version(other)) << "the version is the device's size, date and time";
    // Flipping the lowest bit moves the time by one two-second step, the smallest change the
    // device can record.
    other.dos_time ^= 1;
    EXPECT_FALSE(entry.same_version(other));
}

TEST(DirEntries, ImpossibleDatesStayInRange) {
    // Month 0, day 0, hour 31, minute 63, second 62: the nearest valid values of the same year.
    std::tm tm{};
    tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 1, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
    tm.tm_isdst = -1;
    // Each field is clamped by itself before the conversion. Left to mktime, the excess would
    // carry over: month 0 and day 0 mean 30 November 2023, and 31:63:62 moves that on to 1
    // December, 08:04:02.
    EXPECT_EQ(local_time_of(2024, 0, 0, 31, 63, 62), std::mktime(&tm));
}

// Files start from 0666 and folders from 0777; the read-only bit takes away every write bit, then
// the umask clears its own. A read-only file therefore stays 0444 even with umask 0.
TEST(Modes, ShownFromTheReadOnlyBitAndTheUmask) {
    struct Case {
        bool directory;
        bool read_only;
        mode_t umask;
        mode_t expected;
    };
    const Case cases[] = {
        {false, false, 022, S_IFREG | 0644}, {false, true, 022, S_IFREG | 0444}, {true, false, 022, S_IFDIR | 0755},
        {false, false, 077, S_IFREG | 0600}, {true, false, 027, S_IFDIR | 0750}, {false, true, 0, S_IFREG | 0444},
    };
    for (const Case& c : cases) {
        NodeInfo node;
        node.directory = c.directory;
        node.read_only = c.read_only;
        EXPECT_EQ(mode_of(node, c.umask), c.expected) << std::oct << c.umask << " " << c.directory << c.read_only;
    }
}

}  // namespace
}  // namespace hostlink::mount
