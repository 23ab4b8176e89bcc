// The library through its C interface against the device emulator on a
// pseudo-terminal: every call once with its real result, the device's
// faults, cancelling, the locks between processes and the progress reports.
#include <gtest/gtest.h>
#include <hostlink.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "emulator_process.h"

namespace posixtest {
namespace {

// The tests share this number, and start() points it at the emulator of the running test, so a
// call on kPort before start() has no device of this test behind it.
constexpr int kPort = 1;
constexpr int kMode = 5;  // every exchange bounded to 5 s
constexpr int kSpeed = HL_SPEED_38400;
constexpr std::size_t kEntrySize = HL_DIR_ENTRY_SIZE;

// Builds the expected file times from calendar fields in the local time zone. The tm fields count
// years from 1900 and months from 0, so 2024, 1 becomes 124, 0. With tm_isdst at -1, mktime works
// out itself whether summer time applies on that day; a fixed 0 would be an hour off for summer
// dates.
std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Modification time in whole seconds, or -1 if the file cannot be examined. No expected stamp in
// these tests is -1, so a missing file fails the comparison instead of passing by chance.
std::time_t mtime_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Looks at the permission bits and not at what this user may do: access() would call a read-only
// file writable when the tests run as root. One write bit for owner, group or others is enough,
// and a missing file counts as not writable.
bool writable(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0222) != 0;
}

// The name sits at byte 9 of a directory entry, in a field of 13 bytes. strnlen stops at the first
// NUL or after 13 bytes, so a field without a terminator does not run on into the next entry.
std::string entry_name(const std::uint8_t* entry) {
    const char* name = reinterpret_cast<const char*>(entry + 9);
    return std::string(name, ::strnlen(name, 13));
}

class LinkTest : public ::testing::Test {
protected:
    // Has to run before negotiate(), flash() or any other use of emulator_, which is null until
    // then. The ASSERT below only leaves this function, not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop there as well.
    void start(std::vector<std::string> options = {}) {
        // Locks of this test only: tests run side by side.
        ::setenv("XDG_RUNTIME_DIR", work_.path().c_str(), 1);
        emulator_ = std::make_unique<Emulator>(work_.path(), std::move(options));
        ASSERT_EQ(hl_set_port_path(kPort, emulator_->link().c_str()), 0);
    }
    // The port stays open in this process from negotiation to end: a test
    // that stops half-way must not leave it to the next test of the run.
    void TearDown() override {
        // The result is ignored, because this is clean-up for a test that stopped early or left
        // the link open on purpose. GoogleTest calls TearDown after a fatal failure too, and the
        // fixture's members still exist then, so the emulator is there to answer the end command.
        int err = 0;
        if (linked_) u_end(nullptr, kPort, 1, kSpeed, &err);
    }
    // err starts at 99, a value no check here expects, so the 0 below must have been written by
    // the call. linked_ is set last: when an assertion fails first, TearDown sends no end for a
    // link that never came up.
    void negotiate() {
        int err = 99;
        ASSERT_EQ(u_nego(nullptr, kPort, kMode, kSpeed, &err), 0) << hl_strerror(err);
        ASSERT_EQ(err, 0);
        linked_ = true;
    }
    // EXPECT is used rather than ASSERT so that linked_ is cleared even when the end fails.
    // Otherwise TearDown would try to end the same link a second time.
    void end_link() {
        int err = 99;
        EXPECT_EQ(u_end(nullptr, kPort, kMode, kSpeed, &err), 0) << hl_strerror(err);
        linked_ = false;
    }
    // The device's files are ordinary files in a folder of this machine. The tests can therefore
    // check what a call did to the device without asking the library again; local() is the same
    // for the PC's side.
    fs::path flash(const std::string& name) const { return emulator_->flash() / name; }
    fs::path local(const std::string& name) const { return work_.path() / name; }

    // Declared before emulator_, and so destroyed after it: the emulator goes away while the
    // folder it works in still exists.
    TempDir work_;
    std::unique_ptr<Emulator> emulator_;
    bool linked_ = false;
};

// ------------------------------------------------------------ the 21 calls

TEST_F(LinkTest, OnlyTheLowByteOfThePortNumberCounts) {
    ASSERT_NO_FATAL_FAILURE(start());
    int err = 99;
    // 1 + 256 is 257, whose low byte is 1. The version call below uses plain kPort and succeeds
    // only if both numbers mean the same open port; the end with 1 + 512 = 513 closes it under a
    // third number.
    ASSERT_EQ(u_nego(nullptr, kPort + 256, kMode, kSpeed, &err), 0) << hl_strerror(err);
    // Set by hand because negotiate() uses kPort itself and cannot be called with another number.
    // Without it, a failure before the end would leave the port open.
    linked_ = true;
    unsigned char version[8];
    EXPECT_EQ(u_ver(nullptr, kPort, kMode, kSpeed, version, &err), 0) << hl_strerror(err);
    EXPECT_EQ(u_end(nullptr, kPort + 512, kMode, kSpeed, &err), 0) << hl_strerror(err);
    linked_ = false;
    // Port 256 is port 0, which names no device.
    EXPECT_EQ(u_nego(nullptr, 256, kMode, kSpeed, &err), -1);
    EXPECT_EQ(err, HL_LINK_FAILED);
}

TEST_F(LinkTest, InformationCallsBringTheDeviceValues) {
    // The emulator gets a known clock and battery value, so the answers can be compared with exact
    // numbers instead of being checked for plausibility.
    ASSERT_NO_FATAL_FAILURE(start({"--clock", "2030-05-06 07:08:09", "--battery", "4123"}));
    ASSERT_NO_FATAL_FAILURE(negotiate());
    int err = 99;

    unsigned char version[8]{};
    ASSERT_EQ(u_ver(nullptr, kPort, kMode, kSpeed, version, &err), 0) << hl_strerror(err);
    // The eight bytes carry no terminator, so the string is built with an explicit length;
    // treating the buffer as a C string would read past its end.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(version), 8), "EMU01.00");

    int battery = 0;
    ASSERT_EQ(u_gpower(nullptr, kPort, kMode, kSpeed, &battery, &err), 0) << hl_strerror(err);
    EXPECT_EQ(battery, 4123);

    unsigned char clock[6]{};
    ASSERT_EQ(u_gtime(nullptr, kPort, kMode, kSpeed, clock, &err), 0) << hl_strerror(err);
    // The order is year, month, day, hour, minute, second, with 2030 given as 30. The seconds are
    // left out of the exact comparison because the device's clock runs on between start and
    // reading.
    EXPECT_EQ(std::vector<int>(clock, clock + 5), (std::vector<int>{30, 5, 6, 7, 8}));
    // The clock started at second 9, so readings up to 11 are accepted.
    EXPECT_LE(clock[5] - 9, 2);

    // Seconds start at 0, which leaves almost a minute before the minute field could change
    // between setting the clock and reading it back.
    const unsigned char new_clock[6] = {31, 12, 24, 23, 58, 0};
    ASSERT_EQ(u_stime(nullptr, kPort, kMode, kSpeed, new_clock, &err), 0) << hl_strerror(err);
    ASSERT_EQ(u_gtime(nullptr, kPort, kMode, kSpeed, clock, &err), 0) << hl_strerror(err);
    EXPECT_EQ(std::vector<int>(clock, clock + 5), (std::vector<int>{31, 12, 24, 23, 58}));

    unsigned char sysfile[512]{};
    ASSERT_EQ(u_gsysfile(nullptr, kPort, kMode, kSpeed, sysfile, &err), 0) << hl_strerror(err);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(sysfile[i], i % 256) << "byte " << i;

    unsigned char mine[512];
    // A pattern unlike the one just read: byte 0 becomes 3 instead of 0, byte 1 becomes 10 instead
    // of 1, and byte 37 wraps from 262 to 6. Had the write been lost, the read-back would return
    // the old contents and the comparison would fail.
    for (int i = 0; i < 512; ++i) mine[i] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
    ASSERT_EQ(u_ssysfile(nullptr, kPort, kMode, kSpeed, mine, &err), 0) << hl_strerror(err);
    ASSERT_EQ(u_gsysfile(nullptr, kPort, kMode, kSpeed, sysfile, &err), 0) << hl_strerror(err);
    EXPECT_EQ(std::memcmp(sysfile, mine, 512), 0);

    int files = 0, dirs = 0;
    // The expected counts come from the emulator's folder, so the test keeps working when files
    // are added to it. The conditional yields one of the two variables itself, and ++ then applies
    // to that one.
    for (auto& e : fs::recursive_directory_iterator(emulator_->flash())) (e.is_directory() ? dirs : files)++;
    int code = -1, counts[2] = {-1, -1};
    char text[HL_CHKDSK_TEXT_SIZE] = "untouched";
    // The argument after the speed changes what success looks like. With 0 the call returns 0 and
    // the test checks the counts; with 1, further down, it returns 1 and the test checks the
    // summary text.
    EXPECT_EQ(u_chkdsk(nullptr, kPort, kMode, kSpeed, 0, &code, text, counts, &err), 0) << hl_strerror(err);
    EXPECT_EQ(counts[0], files);
    EXPECT_EQ(counts[1], dirs);
    EXPECT_EQ(u_chkdsk(nullptr, kPort, kMode, kSpeed, 1, &code, text, counts, &err), 1) << hl_strerror(err);
    EXPECT_EQ(std::string(text), "OK " + std::to_string(files) + " FILES " + std::to_string(dirs) + " DIRS");
    end_link();
}

TEST_F(LinkTest, DirectoryCallsListMakeChangeAndRemove) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(negotiate());
    int err = 99;
    // Room for 40 entries where 23 are expected. The call is told the size in bytes, not the
    // number of entries.
    std::vector<std::uint8_t> entries(40 * kEntrySize);
    int dir_value = -1;

    // LOGS has 23 entries: five pages, the last one short.
    int total = u_dir(nullptr, kPort, kMode, kSpeed, "LOGS", entries.data(), static_cast<int>(entries.size()),
                      &dir_value, &err);
    ASSERT_EQ(total, 23) << hl_strerror(err);
    EXPECT_EQ(dir_value, 23);
    // Checking the first and the last entry shows that the pages were joined in order and without
    // gaps: the entry with index 22 starts at 22 * kEntrySize and must be the 23rd file.
    EXPECT_EQ(entry_name(&entries[0]), "LOG01.TXT");
    EXPECT_EQ(entry_name(&entries[22 * kEntrySize]), "LOG23.TXT");

    ASSERT_EQ(u_mkdir(nullptr, kPort, kMode, kSpeed, "NEWDIR", &err), 0) << hl_strerror(err);
    EXPECT_TRUE(fs::is_directory(flash("NEWDIR")));
    // The names that follow are relative to the device's current directory. INNER must therefore
    // appear inside NEWDIR on disk, which proves that the change took effect on the device and not
    // just that it was acknowledged.
    ASSERT_EQ(u_chdir(nullptr, kPort, kMode, kSpeed, "NEWDIR", &err), 0) << hl_strerror(err);
    ASSERT_EQ(u_mkdir(nullptr, kPort, kMode, kSpeed, "INNER", &err), 0) << hl_strerror(err);
    EXPECT_TRUE(fs::is_directory(flash("NEWDIR/INNER")));
    ASSERT_EQ(u_rmdir(nullptr, kPort, kMode, kSpeed, "INNER", &err), 0) << hl_strerror(err);
    EXPECT_FALSE(fs::exists(flash("NEWDIR/INNER")));
    // Back to the root before NEWDIR is removed: the name is looked up from the current directory,
    // and there is no NEWDIR inside NEWDIR.
    ASSERT_EQ(u_chdir(nullptr, kPort, kMode, kSpeed, "\\", &err), 0) << hl_strerror(err);
    ASSERT_EQ(u_rmdir(nullptr, kPort, kMode, kSpeed, "NEWDIR", &err), 0) << hl_strerror(err);
    EXPECT_FALSE(fs::exists(flash("NEWDIR")));
    end_link();
}

TEST_F(LinkTest, FileCallsCopyRenameAndDeleteOnTheDevice) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(negotiate());
    int err = 99;
    ASSERT_EQ(u_copy(nullptr, kPort, kMode, kSpeed, "HELLO.TXT", "COPY.TXT", &err), 0) << hl_strerror(err);
    // The comparison reads both files from the emulator's folder, so it does not depend on the
    // download call, which has tests of its own.
    EXPECT_EQ(read_bytes(flash("COPY.TXT")), read_bytes(flash("HELLO.TXT")));
    ASSERT_EQ(u_ren(nullptr, kPort, kMode, kSpeed, "COPY.TXT", "REN.TXT", &err), 0) << hl_strerror(err);
    EXPECT_FALSE(fs::exists(flash("COPY.TXT")));
    EXPECT_EQ(read_bytes(flash("REN.TXT")), read_bytes(flash("HELLO.TXT")));
    ASSERT_EQ(u_del(nullptr, kPort, kMode, kSpeed, "REN.TXT", &err), 0) << hl_strerror(err);
    EXPECT_FALSE(fs::exists(flash("REN.TXT")));
    // A refusal is the device's own status.
    EXPECT_EQ(u_del(nullptr, kPort, kMode, kSpeed, "NOSUCH.TXT", &err), -1);
    // A status from the device reaches err unchanged while the return value is plain -1.
    // hl_strerror has no wording of its own for such a number and just names the status.
    EXPECT_EQ(err, 4);
    EXPECT_STREQ(hl_strerror(err), "device status 4");
    end_link();
}

TEST_F(LinkTest, FormatResetAndEnd) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(negotiate());
    int err = 99;
    ASSERT_EQ(u_format(nullptr, kPort, kMode, kSpeed, 1, 2, 3, 4, 1, &err), 0) << hl_strerror(err);
    EXPECT_TRUE(fs::is_empty(emulator_->flash()));
    // Gives the second format something to remove. Without this directory the check after
    // u_stdform would pass on a flash that the first format had already emptied.
    ASSERT_EQ(u_mkdir(nullptr, kPort, kMode, kSpeed, "KEEP", &err), 0) << hl_strerror(err);
    ASSERT_EQ(u_stdform(nullptr, kPort, kMode, kSpeed, 2, &err), 0) << hl_strerror(err);
    EXPECT_TRUE(fs::is_empty(emulator_->flash()));
    ASSERT_EQ(u_reset(nullptr, kPort, kMode, kSpeed, &err), 0) << hl_strerror(err);
    // Clears linked_ as well, so the failing version call below is the last use of the port and
    // TearDown leaves it alone.
    end_link();
    // The end closed the port: a command that may not open it fails.
    unsigned char version[8];
    EXPECT_EQ(u_ver(nullptr, kPort, kMode, kSpeed, version, &err), -1);
    EXPECT_EQ(err, HL_LINK_FAILED);
}

struct DownloadCase {
    const char* device_name;
    const char* file_attributes;  // the emulator's attribute byte for files
    // Follows from the lowest bit of the attribute byte: 33 is 32 + 1 and 1 is the bit alone, so
    // both give a read-only PC file, while 32 leaves it writable.
    bool read_only;
};

// GoogleTest finds this overload through the type's namespace and uses it to describe the
// parameter in its messages; without it the struct would be printed as raw bytes.
void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.device_name << " attributes " << c.file_attributes; }

// LinkTest already derives from testing::Test, so just the parameter interface is added here.
// TestWithParam would bring in testing::Test a second time.
class DownloadTest : public LinkTest, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTest, WritesTheDeviceFileWithItsDateAndAttribute) {
    const DownloadCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start({"--file-attributes", c.file_attributes}));
    ASSERT_NO_FATAL_FAILURE(negotiate());
    const fs::path target = local("got.bin");
    // The target exists beforehand, so the download has to replace a file and not merely create
    // one. If the old contents or date survived, the checks below would notice.
    write_bytes(target, {'o', 'l', 'd'});
    int err = 99;
    ASSERT_EQ(u_download(nullptr, kPort, kMode, kSpeed, c.device_name, target.c_str(), &err), 0) << hl_strerror(err);
    EXPECT_EQ(read_bytes(target), read_bytes(flash(c.device_name)));
    EXPECT_EQ(mtime_of(target), local_time(2024, 1, 2, 3, 4, 6));
    EXPECT_EQ(writable(target), !c.read_only);
    // Nothing of the attempt is left beside the target.
    for (const auto& e : fs::directory_iterator(work_.path())) {
        // rfind with position 0 tests for a prefix: it gives 0 if the name begins with .hostlink-
        // and npos otherwise. That prefix marks the temporary file of a running download, which
        // transfer_running_in looks for further down.
        EXPECT_NE(e.path().filename().string().rfind(".hostlink-", 0), 0u) << e.path();
    }
    end_link();
}

INSTANTIATE_TEST_SUITE_P(Files, DownloadTest,
                         ::testing::Values(DownloadCase{"BIG.BIN", "32", false}, DownloadCase{"B130.BIN", "33", true},
                                           DownloadCase{"EMPTY.DAT", "32", false}, DownloadCase{"ONE.BIN", "1", true}));

TEST_F(LinkTest, UploadSendsTheFileWithItsDate) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(negotiate());
    std::vector<std::uint8_t> data(1000);
    // The values wrap at 256: index 19 gives 247 and index 20 gives 260 - 256 = 4. Neighbouring
    // bytes differ, so a shifted or swapped stretch would show up in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13);
    const fs::path source = local("up.bin");
    write_bytes(source, data);
    const std::time_t stamp = local_time(2023, 3, 4, 5, 6, 8);
    // utimensat takes the access time first and the modification time second. Both are set to a
    // past date, so the check on the device's file cannot be met by the time of the upload itself.
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    int err = 99;
    ASSERT_EQ(u_upload(nullptr, kPort, kMode, kSpeed, source.c_str(), "UP.BIN", &err), 0) << hl_strerror(err);
    // Equal vectors also have equal length, so the device's file must hold exactly 1000 bytes,
    // without padding from the last block.
    EXPECT_EQ(read_bytes(flash("UP.BIN")), data);
    EXPECT_EQ(mtime_of(flash("UP.BIN")), stamp);
    // A missing PC file is the PC's failure.
    EXPECT_EQ(u_upload(nullptr, kPort, kMode, kSpeed, local("none").c_str(), "NONE.BIN", &err), -1);
    EXPECT_EQ(err, HL_SYSTEM_ERROR);
    end_link();
}

TEST_F(LinkTest, ReadOnlyTargetIsRefusedBeforeAnythingIsSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(negotiate());
    const fs::path target = local("ro.bin");
    write_bytes(target, {'k', 'e', 'e', 'p'});
    // This replaces the whole mode, so no write bit remains for anyone. The file is written first,
    // since it could not be filled this way afterwards by an ordinary user.
    fs::permissions(target, fs::perms::owner_read);
    int err = 99;
    EXPECT_EQ(u_download(nullptr, kPort, kMode, kSpeed, "HELLO.TXT", target.c_str(), &err), -1);
    EXPECT_EQ(err, HL_SYSTEM_ERROR);
    // The refusal must leave the target as it was. The end_link() below then shows that the link
    // is still usable after a call that failed on the PC's side.
    EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    end_link();
}

// ---------------------------------------------------------------- faults

enum class Call { Nego, Ver, Delete, Download, Upload };

struct FaultCase {
    // Becomes the last part of the test's name, so it has to be unique in the table and made of
    // letters and digits.
    const char* name;
    const char* fault;
    Call call;
    // Also sets how long an exchange may take, in seconds, as with kMode. The rows that expect a
    // timeout use 1 or 2, because they have to sit out the full time.
    int display_mode;
    int expected_err;
    // What hl_last_outcome adds: whether err is the device's status, and why.
    int from_device = 0;
    const char* cause = "";
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.fault; }

class FaultTest : public LinkTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, EndsWithTheExpectedResult) {
    const FaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start({"--fault", c.fault}));
    // The fault is in place from the start. Rows for the negotiation itself meet it in the switch
    // below; the others need an open port first, so their fault has to strike after a negotiation
    // that succeeds.
    if (c.call != Call::Nego) negotiate();
    const fs::path target = local("target.bin");
    // Stands for a file the user already has. A failed download has to leave these seven bytes,
    // and a successful one has to replace them.
    write_bytes(target, {'e', 'a', 'r', 'l', 'i', 'e', 'r'});
    const fs::path source = local("source.bin");
    write_bytes(source, std::vector<std::uint8_t>(700, 0x5A));
    int err = 99;
    unsigned char version[8];
    int r = 0;
    switch (c.call) {
        case Call::Nego: r = u_nego(nullptr, kPort, c.display_mode, kSpeed, &err); break;
        case Call::Ver: r = u_ver(nullptr, kPort, c.display_mode, kSpeed, version, &err); break;
        case Call::Delete: r = u_del(nullptr, kPort, c.display_mode, kSpeed, "HELLO.TXT", &err); break;
        case Call::Download:
            r = u_download(nullptr, kPort, c.display_mode, kSpeed, "BIG.BIN", target.c_str(), &err);
            break;
        case Call::Upload: r = u_upload(nullptr, kPort, c.display_mode, kSpeed, source.c_str(), "UP.BIN", &err); break;
    }
    EXPECT_EQ(err, c.expected_err) << hl_strerror(err);
    // The return value says just whether the call worked, and the reason is in err. A device
    // status of 7 therefore comes back as r = -1 with err = 7.
    EXPECT_EQ(r, c.expected_err == 0 ? 0 : -1);
    // Read on the thread that made the call and before its next one, since the outcome belongs to
    // the last call of each thread.
    const hl_outcome outcome = hl_last_outcome();
    EXPECT_EQ(outcome.err, c.expected_err);
    EXPECT_EQ(outcome.from_device, c.from_device);
    EXPECT_STREQ(outcome.cause, c.cause);
    if (c.call == Call::Download) {
        // Either the whole device file or the earlier one, never a part.
        const std::vector<std::uint8_t> want = c.expected_err == 0
                                                   ? read_bytes(flash("BIG.BIN"))
                                                   : std::vector<std::uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'};
        EXPECT_EQ(read_bytes(target), want);
    }
    if (c.call == Call::Upload && c.expected_err == 0) {
        EXPECT_EQ(read_bytes(flash("UP.BIN")), read_bytes(source));
    }
}

// The rows fall into three groups. Recovered faults expect 0, such as a block sent twice. Faults
// that end the exchange expect one of the library's codes and a cause. A device status is passed
// on with from_device set to 1: "status:7@2" gives err 7. The function at the end turns the name
// field into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Device, FaultTest,
    ::testing::Values(
        FaultCase{"SilentDeviceTimesOut", "silent", Call::Nego, 1, HL_TIMED_OUT, 0, "no answer in time"},
        FaultCase{"SilentAfterTheRequestTimesOut", "silent@7", Call::Ver, 2, HL_TIMED_OUT, 0, "no answer in time"},
        FaultCase{"SilentMidDownloadTimesOut", "xs-silent:3", Call::Download, 2, HL_TIMED_OUT, 0, "no answer in time"},
        FaultCase{"RequestAnsweredWithCan", "can@7", Call::Ver, kMode, HL_LINK_FAILED, 0, "the device cancelled"},
        FaultCase{"BadChecksumIsAskedAgain", "badsum@7", Call::Ver, kMode, 0},
        FaultCase{"GarbageBeforeTheAck", "garbage:3@7", Call::Ver, kMode, 0},
        FaultCase{"StatusIsPassedOn", "status:7@2", Call::Delete, kMode, 7, 1},
        // The same value as HL_BAD_DIRECTORY_ENTRY, and still the device's.
        FaultCase{"StatusTwoIsTheDevicesOwn", "status:2@2", Call::Delete, kMode, 2, 1},
        FaultCase{"RepeatedBlockIsKeptOnce", "xs-repeat:2", Call::Download, kMode, 0},
        FaultCase{"LostBlockFailsTheDownload", "xs-skip:2", Call::Download, kMode, HL_LINK_FAILED, 0,
                  "the transfer broke off: a block was lost or the file ended early"},
        FaultCase{"EarlyEndFailsTheDownload", "xs-eot:3", Call::Download, kMode, HL_LINK_FAILED, 0,
                  "the transfer broke off: a block was lost or the file ended early"},
        FaultCase{"DeviceCancelFailsTheDownload", "xs-can:4", Call::Download, kMode, HL_LINK_FAILED, 0,
                  "the device cancelled"},
        FaultCase{"RefusedBlockIsSentAgain", "xr-nak:2", Call::Upload, kMode, 0},
        FaultCase{"DeviceCancelFailsTheUpload", "xr-can:2", Call::Upload, kMode, HL_LINK_FAILED, 0,
                  "the device cancelled"}),
    [](const ::testing::TestParamInfo<FaultCase>& row) { return std::string(row.param.name); });

// ------------------------------------------------------ cancel and progress

struct ProgressLog {
    // Has to be filled in by the test before the callback is registered; it is what each report's
    // thread is compared with.
    std::thread::id caller;
    bool other_thread = false;
    std::vector<long long> done;
    long long total = 0;
    // Consecutive reports with the same text are kept as one entry, so the list shows the sequence
    // of steps and not one line per block.
    std::vector<std::string> steps;
    // The one field another thread reads while the transfer runs, hence atomic. The others are
    // plain and may be read only by the reporting thread, or once the transfer is over.
    std::atomic<long long> latest{0};
};

void record_progress(void* context, long long done, long long total, const char* step) {
    auto* log = static_cast<ProgressLog*>(context);
    if (std::this_thread::get_id() != log->caller) log->other_thread = true;
    log->done.push_back(done);
    log->total = total;
    // back() is a std::string, so this compares the text and not the pointer. Storing a string
    // also copies the text, so the log does not depend on how long the caller's pointer stays
    // valid.
    if (log->steps.empty() || log->steps.back() != step) log->steps.emplace_back(step);
    log->latest.store(done);
}

enum class CancelBy { OtherThread, SignalHandler };

struct CancelCase {
    const char* name;
    CancelBy by;
    int display_mode;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// Has C linkage because sigaction expects a C function. It runs in the middle of whatever the
// interrupted thread was doing, so nothing but the cancel call belongs in here.
extern "C" void cancel_from_handler(int) { hl_cancel(); }

class CancelTest : public LinkTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, DownloadEndsCancelledAndKeepsTheEarlierFile) {
    const CancelCase& c = GetParam();
    // Paced, so that the download is still running when the cancel comes.
    ASSERT_NO_FATAL_FAILURE(start({"--baud", "9600"}));
    ASSERT_NO_FATAL_FAILURE(negotiate());
    ProgressLog log;
    log.caller = std::this_thread::get_id();
    // The library keeps a pointer to a log on this function's stack, so the callback must be taken
    // out again before the function returns.
    hl_set_progress_callback(record_progress, &log);
    const fs::path target = local("keep.bin");
    write_bytes(target, {'e', 'a', 'r', 'l', 'i', 'e', 'r'});

    // Zero-initialised, so sa_flags lacks SA_RESTART: a blocking wait for the line that the signal
    // interrupts may return early with EINTR instead of being resumed by the system.
    struct sigaction action {};
    action.sa_handler = cancel_from_handler;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    // Taken here, on the thread that makes the call. Inside the lambda, pthread_self() would name
    // the canceller, and the signal would go to the wrong thread.
    const pthread_t caller = ::pthread_self();
    // Lets the canceller stop waiting if the download ends before 1024 bytes have been reported.
    // Without it such a failure would hang in join() and never be reported.
    std::atomic<bool> returned{false};
    std::thread canceller([&] {
        while (log.latest.load() < 1024 && !returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (c.by == CancelBy::OtherThread) {
            hl_cancel();
        } else {
            // On the caller's thread, in the middle of its wait for the line.
            ::pthread_kill(caller, SIGUSR1);
        }
    });
    int err = 99;
    const auto t0 = std::chrono::steady_clock::now();
    // EXPECT and not ASSERT: leaving the function here would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_EQ(u_download(nullptr, kPort, c.display_mode, kSpeed, "BIG.BIN", target.c_str(), &err), -1);
    const auto took = std::chrono::steady_clock::now() - t0;
    returned.store(true);
    // The join comes before the old signal action is restored. The canceller may still send
    // SIGUSR1 after the download has returned, and the default action for that signal is to kill
    // the process.
    canceller.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    hl_set_progress_callback(nullptr, nullptr);

    EXPECT_EQ(err, HL_CANCELLED) << hl_strerror(err);
    // At 9600 baud with ten bits on the line per byte, 960 bytes pass in a second, so the 38400
    // bytes of the file need 40 s. Anything under 15 s means the cancel broke the transfer off.
    EXPECT_LT(took, std::chrono::seconds(15)) << "the whole file at 960 bytes/s takes 40 s";
    EXPECT_EQ(read_bytes(target), (std::vector<std::uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    // The wire log writes bytes in hexadecimal, so this is 0x18, the CAN control character, and
    // not decimal 18.
    EXPECT_TRUE(emulator_->pc_sent_byte("18")) << "the device is told with CAN";
    end_link();
}

// Without a dialog there is no button to wait for: a cancel counts in every
// display mode.
INSTANTIATE_TEST_SUITE_P(Ways, CancelTest,
                         ::testing::Values(CancelCase{"FromAnotherThread", CancelBy::OtherThread, -1},
                                           CancelCase{"FromASignalHandler", CancelBy::SignalHandler, -1},
                                           CancelCase{"InTheUnattendedMode", CancelBy::OtherThread, 0}),
                         [](const ::testing::TestParamInfo<CancelCase>& row) { return std::string(row.param.name); });

TEST_F(LinkTest, CancelWithNothingRunningIsHarmless) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The cancel comes before an exchange exists. It must not be remembered and applied to the
    // negotiation that follows, which has to succeed.
    hl_cancel();
    ASSERT_NO_FATAL_FAILURE(negotiate());
    end_link();
}

TEST_F(LinkTest, ProgressReportsTheWholeFileOnTheCallersThread) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(negotiate());
    ProgressLog down;
    down.caller = std::this_thread::get_id();
    hl_set_progress_callback(record_progress, &down);
    int err = 99;
    ASSERT_EQ(u_download(nullptr, kPort, -1, kSpeed, "BIG.BIN", local("big.bin").c_str(), &err), 0) << hl_strerror(err);

    ProgressLog up;
    up.caller = std::this_thread::get_id();
    // Replaces the first log, so each log holds the reports of one transfer. The upload sends the
    // file just downloaded, which is why both directions expect the same 38400 bytes.
    hl_set_progress_callback(record_progress, &up);
    ASSERT_EQ(u_upload(nullptr, kPort, -1, kSpeed, local("big.bin").c_str(), "UP.BIN", &err), 0) << hl_strerror(err);
    hl_set_progress_callback(nullptr, nullptr);

    for (const ProgressLog* log : {&down, &up}) {
        EXPECT_FALSE(log->other_thread);
        ASSERT_FALSE(log->done.empty());
        // Equal neighbours are allowed, so a count may be reported twice, for instance when a
        // block is repeated, but it must never go back.
        EXPECT_TRUE(std::is_sorted(log->done.begin(), log->done.end()));
        EXPECT_EQ(log->done.back(), 38400);
        EXPECT_EQ(log->total, 38400);
        // One report per block or so, not one per exchange.
        EXPECT_GE(log->done.size(), 100u);
    }
    EXPECT_NE(std::find(down.steps.begin(), down.steps.end(), "receiving BIG.BIN"), down.steps.end());
    EXPECT_NE(std::find(up.steps.begin(), up.steps.end(), "sending UP.BIN"), up.steps.end());
    end_link();
}

// ------------------------------------------------------ between processes

// Only the negotiation and the end command open a port, so only they can
// tell a device that another program holds; any other call on a port this
// process has not negotiated fails as a port that is not open, without
// touching the device.
TEST_F(LinkTest, AnotherProcessIsBusyWhileThePortIsHeld) {
    ASSERT_NO_FATAL_FAILURE(start());
    Client holder(emulator_->link(), "hold");
    // Waiting for this line makes sure the other process really has the port before anyone else
    // tries. The client then sits reading its standard input, so the port stays held for the rest
    // of the test.
    ASSERT_EQ(holder.line(), "nego 0");

    Client other(emulator_->link(), "ver");
    // The client prints err and not the return value, so -1 here is the code for a failed link,
    // the same result as this process gets just below.
    EXPECT_EQ(other.line(), "ver -1");
    int err = 99;
    unsigned char version[8];
    EXPECT_EQ(u_ver(nullptr, kPort, kMode, kSpeed, version, &err), -1);
    EXPECT_EQ(err, HL_LINK_FAILED);
    EXPECT_STREQ(hl_last_outcome().cause, "the port could not be opened");
    // Neither this call nor the end below succeeds, so linked_ stays false and TearDown does not
    // try to end a link that belongs to the other process.
    EXPECT_EQ(u_nego(nullptr, kPort, kMode, kSpeed, &err), -1);
    EXPECT_EQ(err, HL_LINK_BUSY);
    EXPECT_STREQ(hl_strerror(err), "the link is busy: another program is using the port");
    EXPECT_EQ(u_end(nullptr, kPort, kMode, kSpeed, &err), -1);
    EXPECT_EQ(err, HL_LINK_BUSY);
}

TEST_F(LinkTest, AnotherThreadIsBusyDuringAnExchange) {
    ASSERT_NO_FATAL_FAILURE(start({"--baud", "9600"}));
    ASSERT_NO_FATAL_FAILURE(negotiate());
    ProgressLog log;
    log.caller = std::this_thread::get_id();
    hl_set_progress_callback(record_progress, &log);
    std::atomic<bool> returned{false};
    // Plain variables, written by the other thread and read here only after join(), which makes
    // the writes visible.
    int other_result = 0, other_err = 0, nego_err = 0;
    hl_outcome other_outcome{};
    std::thread other([&] {
        while (log.latest.load() < 1024 && !returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        unsigned char version[8];
        // The port is open in this process, so the answer is busy and not a failed link as in the
        // test before: what stands in the way is the running exchange.
        other_result = u_ver(nullptr, kPort, kMode, kSpeed, version, &other_err);
        u_nego(nullptr, kPort, kMode, kSpeed, &nego_err);
        // Must be fetched on this thread and right after the call it describes; asked for on the
        // main thread, it would give the download's outcome.
        other_outcome = hl_last_outcome();
        // Ends the paced download, which would otherwise run for 40 s. It also shows that the two
        // refused calls did not break the exchange: the download ends with the cancel and not with
        // a link error.
        hl_cancel();
    });
    int err = 99;
    u_download(nullptr, kPort, -1, kSpeed, "BIG.BIN", local("big.bin").c_str(), &err);
    returned.store(true);
    other.join();
    hl_set_progress_callback(nullptr, nullptr);
    EXPECT_EQ(other_result, -1);
    EXPECT_EQ(other_err, HL_LINK_BUSY);
    EXPECT_EQ(nego_err, HL_LINK_BUSY);
    EXPECT_EQ(err, HL_CANCELLED) << "the exchange itself went on undisturbed until cancelled";
    // Each thread keeps the outcome of its own last call.
    EXPECT_STREQ(other_outcome.cause, "another call of this program is running");
    EXPECT_EQ(hl_last_outcome().err, HL_CANCELLED);
    EXPECT_STREQ(hl_last_outcome().cause, "cancelled");
    end_link();
}

// Needs no atomics: the helper thread is joined inside the callback, so the two threads never
// touch the fields at the same time.
struct RefusedCallWhileCancelPending {
    bool done = false;
    int refused_err = 0;
};

// Runs once, inside the exchange (the loop waits for the callback): another
// thread cancels and then makes a call of its own, which is refused.
void cancel_then_call_from_another_thread(void* context, long long done, long long, const char*) {
    auto* state = static_cast<RefusedCallWhileCancelPending*>(context);
    // Waits until 1024 bytes have gone through, so the transfer is well under way, and does
    // nothing on later reports.
    if (state->done || done < 1024) return;
    state->done = true;
    std::thread other([state] {
        hl_cancel();
        int battery = 0;
        u_gpower(nullptr, kPort, kMode, kSpeed, &battery, &state->refused_err);
    });
    // Joining here holds up the exchange until both calls are over, which fixes the order: cancel,
    // refused call, then the next step of the download. It relies on the refused call returning at
    // once; if it waited for the exchange to finish, the two would block each other for good.
    other.join();
}

TEST_F(LinkTest, ARefusedCallKeepsTheCancelOfTheRunningExchange) {
    ASSERT_NO_FATAL_FAILURE(start({"--baud", "9600"}));
    ASSERT_NO_FATAL_FAILURE(negotiate());
    RefusedCallWhileCancelPending state;
    hl_set_progress_callback(cancel_then_call_from_another_thread, &state);
    int err = 99;
    u_download(nullptr, kPort, -1, kSpeed, "BIG.BIN", local("big.bin").c_str(), &err);
    hl_set_progress_callback(nullptr, nullptr);
    // Shows that the callback got as far as its second thread. Without that, the two results below
    // would say nothing about a cancel that was pending.
    EXPECT_TRUE(state.done);
    EXPECT_EQ(state.refused_err, HL_LINK_BUSY);
    // If the refused call had reset the pending cancel on its way in, the download would have run
    // to its end and err would be 0.
    EXPECT_EQ(err, HL_CANCELLED) << hl_strerror(err);
    end_link();
}

TEST_F(LinkTest, AKilledHolderFreesThePort) {
    // The device drops a link that stays quiet, as after a PC that died.
    ASSERT_NO_FATAL_FAILURE(start({"--link-idle-ms", "300"}));
    {
        Client holder(emulator_->link(), "hold");
        ASSERT_EQ(holder.line(), "nego 0");
        // The process dies without reaching u_end, so the device hears nothing and the lock is not
        // released by the library's own code.
        holder.kill_hard();
    }
    // Works only if both sides have let go: the system has dropped the dead process's hold on the
    // port, and the device has given up the old link after 300 ms of quiet, well inside the 5 s
    // that kMode allows.
    ASSERT_NO_FATAL_FAILURE(negotiate());
    int err = 99;
    unsigned char version[8];
    EXPECT_EQ(u_ver(nullptr, kPort, kMode, kSpeed, version, &err), 0) << hl_strerror(err);
    end_link();
}

// The wire trace comes with the portable trace module; without it the call
// says it cannot trace.
TEST_F(LinkTest, TraceFileRecordsTheExchanges) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path trace = local("trace.txt");
#if __has_include("hostlink/protocol/wire_trace.h")
    ASSERT_EQ(hl_set_trace_file(trace.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(negotiate());
    end_link();
    // Tracing is switched off before the file is read, so its size is taken after the last write.
    EXPECT_EQ(hl_set_trace_file(nullptr), 0);
    const std::size_t traced = read_text(trace).size();
    EXPECT_GT(traced, 0u);
    // The folder does not exist, and the call is expected to fail rather than to create it.
    EXPECT_EQ(hl_set_trace_file((work_.path() / "missing" / "trace.txt").c_str()), -1);

    // HOSTLINK_TRACE is taken up when the library is loaded.
    const fs::path from_environment = local("environment-trace.txt");
    ::setenv("HOSTLINK_TRACE", from_environment.c_str(), 1);
    {
        // A new process is needed because this one has already loaded the library. The child
        // inherits the variable, and by the time it prints its line the trace file must be there.
        Client holder(emulator_->link(), "hold");
        EXPECT_EQ(holder.line(), "nego 0");
        EXPECT_TRUE(fs::exists(from_environment));
    }
    ::unsetenv("HOSTLINK_TRACE");
#else
    // Built without the trace module, the call refuses even the null that would switch tracing
    // off, so a caller can tell from either form that tracing is missing.
    EXPECT_EQ(hl_set_trace_file(trace.c_str()), -1);
    EXPECT_EQ(hl_set_trace_file(nullptr), -1);
#endif
}

// ------------------------------------------------------------- adapters

struct AdapterCase {
    const char* wiring;  // how the shim loops the modem-control lines back
    // The library's code for the speed, handed to the client as text; baud below is the line rate
    // the shim is expected to log for it.
    int speed_code;
    const char* switch_bytes;  // what the PC sends before its hello answer
    int rts;                   // the lines as the negotiation leaves them
    int dtr;
    unsigned baud;
};

void PrintTo(const AdapterCase& c, std::ostream* os) { *os << c.wiring << " at code " << c.speed_code; }

class AdapterTest : public LinkTest, public ::testing::WithParamInterface<AdapterCase> {};

// The bytes the PC sent before its hello answer (4C 4E 4B).
std::string pc_bytes_before_hello(const std::string& wire_log) {
    // Each log line holds a time, the sender and then bytes in hex. The PC's bytes are gathered
    // into one string, so a greeting spread over several lines is still found. From "5 PC 14" and
    // "9 PC 12 4C 4E 4B" comes "14 12 4C 4E 4B"; the greeting starts at position 6, and the first
    // 5 characters, "14 12", are returned.
    std::istringstream lines(wire_log);
    std::string bytes;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string ms, who, word;
        words >> ms >> who;
        if (who != "PC") continue;
        while (words >> word) bytes += (bytes.empty() ? "" : " ") + word;
        const std::size_t hello = bytes.find("4C 4E 4B");
        // The - 1 drops the space before the greeting. If the greeting comes first there is no
        // such space, and 0 - 1 would wrap round to a huge length and return the whole string.
        if (hello != std::string::npos) return bytes.substr(0, hello == 0 ? 0 : hello - 1);
    }
    return bytes;
}

// Another process runs the negotiation with the shim preloaded: it gives the
// pseudo-terminal modem-control lines wired like each adapter.
TEST_P(AdapterTest, DetectionAndSetUpFollowTheWiring) {
    const AdapterCase& c = GetParam();
    // Comes before LD_PRELOAD is set, so the emulator is created without the shim in its
    // environment. The variable is read when a program starts, so it affects the client below and
    // not this process.
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path lines_log = local("lines.log");
    ::setenv("LD_PRELOAD", HL_SERIAL_SHIM_PATH, 1);
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
    ::setenv("HL_SHIM_WIRING", c.wiring, 1);
    ::setenv("HL_SHIM_LOG", lines_log.c_str(), 1);
    {
        Client holder(emulator_->link(), "hold", std::to_string(c.speed_code).c_str());
        ::unsetenv("LD_PRELOAD");
        EXPECT_EQ(holder.line(), "nego 0");
        // Killed and not asked to finish: closing its standard input would make it run u_end, and
        // the lines might change once more after the state this test is about.
        holder.kill_hard();
    }
    ::unsetenv("ASAN_OPTIONS");
    EXPECT_EQ(pc_bytes_before_hello(emulator_->wire_log()), c.switch_bytes);

    // The last change of the lines before the hello answer went out is the
    // set-up's; the kill afterwards leaves them be.
    std::istringstream log(read_text(lines_log));
    std::string last;
    // Runs through the log and keeps its final line, the state in which the negotiation left the
    // lines.
    for (std::string line; std::getline(log, line);) last = line;
    ASSERT_FALSE(last.empty());
    // The space after the number is part of the search, so that a value matches as a whole:
    // "BAUD=9600 " is not found in "BAUD=96000 ".
    EXPECT_NE(last.find("RTS=" + std::to_string(c.rts) + " "), std::string::npos) << last;
    EXPECT_NE(last.find("DTR=" + std::to_string(c.dtr) + " "), std::string::npos) << last;
    EXPECT_NE(last.find("BAUD=" + std::to_string(c.baud) + " "), std::string::npos) << last;
}

// With "pulse" the speed shows in the bytes sent: 14 12 for 38400 and 14 13 for 19200, with both
// lines left on. With "level" nothing is sent and the lines carry the choice: RTS 1 and DTR 0 for
// 9600, the reverse for 19200.
INSTANTIATE_TEST_SUITE_P(Lines, AdapterTest,
                         ::testing::Values(AdapterCase{"pulse", HL_SPEED_38400, "14 12", 1, 1, 38400},
                                           AdapterCase{"pulse", HL_SPEED_19200, "14 13", 1, 1, 19200},
                                           AdapterCase{"handshake", HL_SPEED_9600, "", 1, 1, 9600},
                                           AdapterCase{"level", HL_SPEED_9600, "", 1, 0, 9600},
                                           AdapterCase{"level", HL_SPEED_19200, "", 0, 1, 19200},
                                           AdapterCase{"unknown", HL_SPEED_38400, "", 0, 1, 38400}));

// A download writes to a temporary file in the target's folder, and its presence shows from
// outside that a transfer has begun. Subfolders are not searched, so the second emulator's folder
// inside work_ does not count.
bool transfer_running_in(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".hostlink-", 0) == 0) return true;
    return false;
}

// One exchange at a time per device, whoever asks; two devices work side by
// side; a holder that is killed blocks nobody.
TEST_F(LinkTest, EachDeviceIsHeldByOneProcessUntilTheHolderDies) {
    // Paced: the other process's download lasts 40 s unless it is killed.
    ASSERT_NO_FATAL_FAILURE(start({"--baud", "9600"}));
    const fs::path second_work = work_.path() / "second";
    fs::create_directories(second_work);
    Emulator second(second_work, {});
    constexpr int kSecondPort = 2;
    // The path is set directly because start() serves kPort alone. For the same reason this port
    // has to be ended inside the test: TearDown knows nothing of it.
    ASSERT_EQ(hl_set_port_path(kSecondPort, second.link().c_str()), 0);

    const fs::path fetched = local("fetched.bin");
    Client downloader(emulator_->link(), "fetch", "BIG.BIN", fetched.c_str());
    ASSERT_EQ(downloader.line(), "nego 0");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // "nego 0" is printed before the download begins, so that line alone does not prove a
    // transfer. Killing the client too early would leave the device without a broken-off transfer,
    // and the last check depends on one.
    while (!transfer_running_in(work_.path()) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop also ends when the 10 s are up; this check tells the two cases apart.
    ASSERT_TRUE(transfer_running_in(work_.path()));

    int err = 99;
    EXPECT_EQ(u_nego(nullptr, kPort, kMode, kSpeed, &err), -1);
    EXPECT_EQ(err, HL_LINK_BUSY);
    // Another port, another device: it does not wait for the first.
    ASSERT_EQ(u_nego(nullptr, kSecondPort, kMode, kSpeed, &err), 0) << hl_strerror(err);
    unsigned char version[8];
    EXPECT_EQ(u_ver(nullptr, kSecondPort, kMode, kSpeed, version, &err), 0) << hl_strerror(err);
    EXPECT_EQ(u_end(nullptr, kSecondPort, kMode, kSpeed, &err), 0) << hl_strerror(err);

    // The port is free at once; the device itself still waits out the
    // transfer its partner left, so it does not say hello yet.
    downloader.kill_hard();
    // The kind of failure is the point here. With the lock still held the answer would be
    // HL_LINK_BUSY; a timeout means the port was opened and the device stayed silent. Mode 2 keeps
    // that wait to 2 s.
    EXPECT_EQ(u_nego(nullptr, kPort, 2, kSpeed, &err), -1);
    EXPECT_EQ(err, HL_TIMED_OUT) << hl_strerror(err);
}

}  // namespace
}  // namespace posixtest
