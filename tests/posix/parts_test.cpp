// The parts of the POSIX layer that need no device: port names, DOS times,
// the PC files, the trace file and the locks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "hostlink/posix/file_lock_posix.h"
#include "hostlink/posix/pc_files_posix.h"
#include "hostlink/posix/port_paths_posix.h"
#include "hostlink/posix/trace_file_posix.h"
#include "hostlink/posix/wait_posix.h"

namespace hostlink::posix {
namespace {

namespace fs = std::filesystem;

// A folder of its own for one test, made by the constructor and emptied and removed by the
// destructor. Tests can therefore count its entries and know that whatever they find was made by
// the test itself.
class Scratch {
public:
    Scratch() {
        // mkdtemp() writes the real name over the six X's, so the pattern has to be a writable
        // string.
        std::string pattern = (fs::temp_directory_path() / "hl-parts-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code ec;
        // A folder that lacks its owner bits could not be emptied, so they are added back before
        // remove_all(). Errors of the two calls go into ec and are dropped: the test has given its
        // verdict by then.
        for (auto& e : fs::recursive_directory_iterator(path_, ec))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A missing file reads as an empty string, so comparing with a non-empty text also proves that the
// file exists.
std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file or cuts it to nothing first. The stream is a temporary, so it is flushed and
// closed before the caller's next statement looks at the file.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Counts direct entries, without going into subfolders. Names with a leading dot count too, which
// is what lets tests notice a ".hostlink-" file left beside a target.
std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// ------------------------------------------------------------- port paths

TEST(PortPaths, SetForgetAndRefuse) {
    EXPECT_TRUE(set_port_path(7, "/dev/ttyUSB3"));
    EXPECT_EQ(port_path(7), "/dev/ttyUSB3");
    // Null forgets the path that was set, and the number falls back to its built-in name. On Linux
    // those names count from 0 and ports from 1, so port 7 is ttyS6.
    EXPECT_TRUE(set_port_path(7, nullptr));
#if defined(__linux__)
    EXPECT_EQ(port_path(7), "/dev/ttyS6");
    EXPECT_EQ(port_path(1), "/dev/ttyS0");
#endif
    EXPECT_EQ(port_path(0), std::nullopt);
    // One character over the limit. substr(1) below drops one, which gives exactly
    // kMaxPortPathLength and must be accepted: the limit is inclusive.
    const std::string too_long(kMaxPortPathLength + 1, 'x');
    for (int number : {0, 256, -1}) EXPECT_FALSE(set_port_path(number, "/dev/x")) << number;
    EXPECT_FALSE(set_port_path(3, ""));
    EXPECT_FALSE(set_port_path(3, too_long.c_str()));
    EXPECT_TRUE(set_port_path(3, too_long.substr(1).c_str()));
    // The paths outlive the call that sets them, so port 3 is put back for whatever runs later in
    // this process.
    EXPECT_TRUE(set_port_path(3, nullptr));
}

TEST(PortPaths, OneLockFileForTwoNamesOfTheSameDevice) {
    Scratch s;
    ::setenv("XDG_RUNTIME_DIR", s.path().c_str(), 1);
    put(s / "device", "");
    fs::create_symlink(s / "device", s / "alias");
    // The lock path follows the device behind the name, so two processes that open one port under
    // different names still compete for one lock.
    EXPECT_EQ(port_lock_path((s / "device").string()), port_lock_path((s / "alias").string()));
    // "other" was not created: a device that is absent still gets a lock path, and one of its own.
    EXPECT_NE(port_lock_path((s / "device").string()), port_lock_path((s / "other").string()));
    EXPECT_EQ(lock_folder(), (s / "hostlink").string());
    // The status of a missing folder has no permission bits, so this also proves that the folder
    // was made, with mode 0700.
    EXPECT_EQ(fs::status(s / "hostlink").permissions() & fs::perms::all, fs::perms::owner_all);
}

// -------------------------------------------------------------- DOS times

TEST(DosTimes, RoundTripAndRefusals) {
    struct Case {
        std::uint16_t date, time;
        bool valid;
    };
    // DOS date word: years since 1980 from bit 9, month from bit 5, day in the low five bits.
    // 2024-01-02 gives 44 << 9 | 1 << 5 | 2 = 22562.
    auto date = [](int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); };
    // DOS time word: hour from bit 11, minute from bit 5, then seconds halved. 03:04:06 gives 3 <<
    // 11 | 4 << 5 | 3 = 6275. An odd second cannot be stored, so the valid cases use even ones and
    // come back unchanged.
    auto time = [](int h, int m, int s) { return static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2)); };
    const Case cases[] = {
        {date(2024, 1, 2), time(3, 4, 6), true},
        {date(1980, 1, 1), time(0, 0, 0), true},
        {date(2107, 12, 31), time(23, 59, 58), true},
        {date(2024, 2, 29), time(12, 0, 0), true},
        {date(2023, 2, 29), time(12, 0, 0), false},  // no leap year
        {date(2024, 4, 31), time(12, 0, 0), false},
        {date(2024, 13, 1), time(12, 0, 0), false},
        {date(2024, 0, 1), time(12, 0, 0), false},
        {date(2024, 1, 0), time(12, 0, 0), false},
        {date(2024, 1, 1), time(24, 0, 0), false},
        {date(2024, 1, 1), time(1, 60, 0), false},
        {date(2024, 1, 1), static_cast<std::uint16_t>(time(1, 1, 0) | 30), false},  // 60 s
    };
    for (const Case& c : cases) {
        // Impossible fields must be refused, not carried over as mktime() would do, which turns 31
        // April into 1 May. The valid ones go to a time_t and back, and both words must match.
        const auto t = time_of_dos(c.date, c.time);
        ASSERT_EQ(t.has_value(), c.valid) << c.date << " " << c.time;
        if (!t) continue;
        const DosStamp back = dos_of_time(*t);
        EXPECT_EQ(back.date, c.date);
        EXPECT_EQ(back.time, c.time);
    }
    EXPECT_EQ(dos_of_time(0).date, 0) << "1970 is before the DOS epoch";
}

// ---------------------------------------------------------------- PC files

// A download of "new" over a file that holds "earlier": written, not yet closed.
auto download_new_over_earlier(const fs::path& target) {
    put(target, "earlier");
    auto file = create_pc_download_file(target.c_str(), nullptr);
    const std::uint8_t data[] = {'n', 'e', 'w'};
    // A null file is handed on for the caller to assert on. ASSERT_TRUE cannot be used here,
    // because it needs a function that returns void.
    if (file) {
        EXPECT_TRUE(file->write(data));
    }
    return file;
}

TEST(PcFiles, DownloadReplacesTheTargetOnlyOnCommit) {
    Scratch s;
    const fs::path target = s / "memo.txt";
    auto file = download_new_over_earlier(target);
    ASSERT_NE(file, nullptr);
    // The bytes are written by now, yet the target still shows its earlier text: nothing reaches
    // that name before commit().
    EXPECT_EQ(contents(target), "earlier");
    EXPECT_EQ(entries_in(s.path()), 2u) << "the new file is written beside the target";
    constexpr auto dos_date = static_cast<std::uint16_t>((44 << 9) | (1 << 5) | 2);  // 2024-01-02
    constexpr auto dos_time = static_cast<std::uint16_t>((3 << 11) | (4 << 5) | 3);  // 03:04:06
    file->set_times(dos_date, dos_time);
    file->close();
    // Bit 0 of the attribute byte is clear here, so the owner's write bit must survive, as checked
    // at the end. The read-only test passes 0x21, with that bit set.
    ASSERT_TRUE(file->commit(0x20));
    EXPECT_EQ(contents(target), "new");
    EXPECT_EQ(entries_in(s.path()), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The stamp was set before close() and commit(), so neither of them may touch the modification
    // time afterwards.
    EXPECT_EQ(st.st_mtime, *time_of_dos(dos_date, dos_time));
    EXPECT_NE(st.st_mode & 0200, 0u);
}

TEST(PcFiles, DiscardKeepsTheEarlierFile) {
    Scratch s;
    const fs::path target = s / "memo.txt";
    put(target, "earlier");
    {
        auto file = create_pc_download_file(target.c_str(), nullptr);
        ASSERT_NE(file, nullptr);
        const std::uint8_t data[] = {'x'};
        ASSERT_TRUE(file->write(data));
        file->discard();
    }
    {
        // Dropped without commit or discard: the same.
        auto file = create_pc_download_file(target.c_str(), nullptr);
        ASSERT_NE(file, nullptr);
    }
    EXPECT_EQ(contents(target), "earlier");
    // One entry left means that both files beside the target are gone, the discarded one and the
    // one merely dropped.
    EXPECT_EQ(entries_in(s.path()), 1u);
}

TEST(PcFiles, ReadOnlyAttributeTakesTheWriteBits) {
    Scratch s;
    const fs::path target = s / "ro.txt";
    auto file = create_pc_download_file(target.c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    file->close();
    ASSERT_TRUE(file->commit(0x21));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // All three write bits go, those of group and others included, while the owner can still read
    // the file.
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_NE(st.st_mode & 0400, 0u);
}

TEST(PcFiles, TargetsThatCannotBeReplacedAreRefused) {
    Scratch s;
    put(s / "ro.txt", "x");
    fs::permissions(s / "ro.txt", fs::perms::owner_read);
    fs::create_directory(s / "folder");
    // The read-only file needs a check of its own: a rename over it asks for write permission on
    // the folder, not on the file, and would succeed. A missing parent folder is refused too, not
    // created.
    const std::string cases[] = {"", (s / "ro.txt").string(), (s / "folder").string(), (s / "folder/").string(),
                                 (s / "missing/file.txt").string()};
    for (const std::string& path : cases) EXPECT_EQ(create_pc_download_file(path.c_str(), nullptr), nullptr) << path;
    EXPECT_EQ(create_pc_download_file(nullptr, nullptr), nullptr);
}

// A FIFO or a character device takes the bytes straight away, as cp writes
// into one: no file beside it, no rename over it, no free space to refuse on.
TEST(PcFiles, FifosAndCharacterDevicesAreWrittenStraightInto) {
    Scratch s;
    const fs::path fifo = s / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reader first, so that opening for writing does not wait.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/null")}) {
        EXPECT_TRUE(is_stream_target(path.c_str())) << path;
        auto file = create_pc_download_file(path.c_str(), nullptr);
        ASSERT_NE(file, nullptr) << path;
        const auto space = file->free_space();
        ASSERT_TRUE(space) << path;
        // 1 << 32 is computed in 64 bits, as it would overflow an int. With that much reported, no
        // size that fits in 32 bits can be turned away for lack of space.
        EXPECT_GE(space->free_clusters * space->cluster_bytes, std::uint64_t{1} << 32) << "room for any size";
        const std::uint8_t data[] = {'n', 'e', 'w'};
        EXPECT_TRUE(file->write(data));
        file->close();
        // The read-only bit is set on purpose: commit() must succeed on a stream as well.
        EXPECT_TRUE(file->commit(0x01)) << path;
    }
    char got[8] = {};
    // Three bytes, not six: the second round of the loop wrote into /dev/null.
    EXPECT_EQ(::read(reader, got, sizeof got), 3);
    EXPECT_EQ(std::string(got, 3), "new");
    ::close(reader);
    EXPECT_EQ(entries_in(s.path()), 1u) << "nothing was made beside the FIFO";
    // A name that does not exist is not a stream, so it takes the ordinary way through a file
    // beside the target.
    EXPECT_FALSE(is_stream_target((s / "pipe-not").c_str()));
    // Nobody reads it any more: refused at once, never waited on.
    EXPECT_EQ(create_pc_download_file(fifo.c_str(), nullptr), nullptr);
}

TEST(PcFiles, FreeSpaceCountsTheFileItReplaces) {
    Scratch s;
    const fs::path target = s / "big.bin";
    put(target, std::string(1 << 20, 'x'));
    // Both files are open in the same folder before either is asked, so the space they take
    // themselves affects both answers alike.
    auto replacing = create_pc_download_file(target.c_str(), nullptr);
    auto fresh = create_pc_download_file((s / "new.bin").c_str(), nullptr);
    ASSERT_NE(replacing, nullptr);
    ASSERT_NE(fresh, nullptr);
    const auto a = replacing->free_space();
    const auto b = fresh->free_space();
    ASSERT_TRUE(a && b);
    ASSERT_GT(a->cluster_bytes, 0u);
    // The replaced file gives its space back at the rename, so it counts as free already. The
    // difference should be its size, 1048576 bytes, or 256 clusters if a cluster is 4096 bytes.
    const auto gained = (a->free_clusters - b->free_clusters) * a->cluster_bytes;
    // Another process may take or free a little space meanwhile.
    EXPECT_NEAR(static_cast<double>(gained), 1 << 20, 64 * 1024);
}

TEST(PcFiles, UploadAnnouncesSizeDateAndReadOnly) {
    Scratch s;
    const fs::path source = s / "up.bin";
    put(source, std::string(300, 'u'));
    // 2023-03-04 05:06:08: 43 years after 1980, and 4 units of two seconds. The even second lets
    // facts() return exactly these words.
    const std::time_t stamp = *time_of_dos(static_cast<std::uint16_t>((43 << 9) | (3 << 5) | 4),
                                           static_cast<std::uint16_t>((5 << 11) | (6 << 5) | 4));
    const timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    for (const bool read_only : {false, true}) {
        // Changing the mode does not alter the modification time, so the stamp set above holds for
        // both rounds. The attribute must follow the owner's write bit.
        fs::permissions(source, read_only ? fs::perms::owner_read : fs::perms::owner_read | fs::perms::owner_write);
        auto file = open_pc_upload_file(source.c_str(), nullptr);
        ASSERT_NE(file, nullptr);
        const UploadFacts f = file->facts();
        EXPECT_EQ(f.size, 300u);
        EXPECT_EQ(f.dos_date, (43 << 9) | (3 << 5) | 4);
        EXPECT_EQ(f.dos_time, (5 << 11) | (6 << 5) | 4);
        EXPECT_EQ(f.attributes, read_only ? kReadOnlyAttribute : 0);
        std::uint8_t buf[512];
        // The buffer is larger than the file, so the first read takes all 300 bytes and the second
        // returns 0 for the end.
        EXPECT_EQ(file->read(buf, sizeof buf), 300);
        EXPECT_EQ(file->read(buf, sizeof buf), 0);
    }
    fs::create_directory(s / "folder");
    // open() for reading succeeds on a folder, so the refusal has to come from a look at the file
    // type.
    EXPECT_EQ(open_pc_upload_file((s / "folder").c_str(), nullptr), nullptr);
    EXPECT_EQ(open_pc_upload_file((s / "missing").c_str(), nullptr), nullptr);
}

// A file system that reports a lost write only when the file is finished
// (NFS, a quota, delayed allocation): the earlier file stays, nothing is left.
TEST(PcFiles, FailureToFinishTheFileKeepsTheEarlierOne) {
    struct Case {
        const char* name;
        DiskCalls calls;
    };
    static const auto failing = [](int) {
        errno = EIO;
        return -1;
    };
    // Closes the descriptor for real before it reports the failure. Otherwise the test would leak
    // it, along with the lock that hangs on it.
    static const auto closing_then_failing = [](int fd) {
        ::close(fd);
        errno = ENOSPC;
        return -1;
    };
    // The plus turns a lambda without captures into a plain function pointer, which is what
    // DiskCalls is filled with here.
    const Case cases[] = {
        {"fsync", DiskCalls{+failing, nullptr}},
        {"close", DiskCalls{nullptr, +closing_then_failing}},
    };
    for (const Case& c : cases) {
        Scratch s;
        const fs::path target = s / "memo.txt";
        auto file = download_new_over_earlier(target);
        ASSERT_NE(file, nullptr);
        // The failing calls are in place during close() alone. It must therefore do the finishing
        // itself and remember a failure, since commit() runs with the failing calls taken out
        // again.
        set_disk_calls(c.calls);
        file->close();
        set_disk_calls({});
        EXPECT_FALSE(file->commit(0)) << c.name;
        EXPECT_EQ(contents(target), "earlier") << c.name;
        // Counted while the file object is still alive: the failed close() or commit() has to
        // clean up, not the destructor.
        EXPECT_EQ(entries_in(s.path()), 1u) << c.name;
    }
}

TEST(PcFiles, SymbolicLinkIsWrittenThrough) {
    Scratch s;
    fs::create_directory(s / "real");
    const fs::path real = s / "real/memo.txt";
    put(real, std::string(1 << 20, 'x'));
    fs::create_symlink(real, s / "link.txt");
    auto file = create_pc_download_file((s / "link.txt").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    auto fresh = create_pc_download_file((s / "real/new.bin").c_str(), nullptr);
    ASSERT_NE(fresh, nullptr);
    // The room counted is that of the file the link names, on its file system.
    const auto a = file->free_space();
    const auto b = fresh->free_space();
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(static_cast<double>((a->free_clusters - b->free_clusters) * a->cluster_bytes), 1 << 20, 64 * 1024);
    const std::uint8_t data[] = {'n', 'e', 'w'};
    ASSERT_TRUE(file->write(data));
    file->close();
    ASSERT_TRUE(file->commit(0));
    // A rename onto the link's own name would replace the link with a file. The link has to be
    // resolved first, and the new file renamed over the one it names.
    EXPECT_TRUE(fs::is_symlink(s / "link.txt"));
    EXPECT_EQ(contents(real), "new");

    // A link to nothing is refused, and the file it names must not come into being as a side
    // effect.
    fs::create_symlink(s / "nowhere.txt", s / "dangling.txt");
    EXPECT_EQ(create_pc_download_file((s / "dangling.txt").c_str(), nullptr), nullptr);
    EXPECT_FALSE(fs::exists(s / "nowhere.txt"));
}

TEST(PcFiles, ReplacedFileKeepsItsModeWithoutSetIdBits) {
    Scratch s;
    const fs::path target = s / "tool";
    put(target, "earlier");
    // 06750 is set-user-ID and set-group-ID on top of 0750. Kept, those two bits would let
    // downloaded bytes run with the rights of the earlier program.
    ASSERT_EQ(::chmod(target.c_str(), 06750), 0);
    auto file = create_pc_download_file(target.c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    file->close();
    ASSERT_TRUE(file->commit(0));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// A pid that no process has: a child's, once it has been reaped.
pid_t dead_pid() {
    const pid_t child = ::fork();
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    // The pid is free only after waitpid(): an exited child that nobody has reaped still counts as
    // a process.
    return child;
}

// A file beside a target is removed by the next download into its folder
// only when its writer is surely gone: no lock on it and no process with its pid.
TEST(PcFiles, StaleFilesBesideTargetsAreRemovedLiveOnesKept) {
    Scratch s;
    const pid_t live = ::fork();  // a writer still running
    if (live == 0) {
        ::pause();
        ::_exit(0);
    }
    // Taken after the live child was forked, which therefore cannot have been given the pid that
    // is freed here.
    const pid_t dead = dead_pid();
    struct Case {
        std::string name;
        bool locked;  // by this process, for a writer elsewhere
        bool removed;
    };
    const std::string dead_text = std::to_string(dead);
    // The first name alone is removed: a dead pid, then a dash and six characters, and no lock.
    // The others each miss a condition: one is locked, two carry a running pid, and three do not
    // have that form.
    const Case cases[] = {
        {".hostlink-" + dead_text + "-aB3xYz", false, true},
        {".hostlink-" + dead_text + "-aB3xY0", true, false},  // a writer on another host
        {".hostlink-" + std::to_string(live) + "-aB3xYz", false, false},
        {".hostlink-" + std::to_string(::getpid()) + "-aB3xYz", false, false},
        {".hostlink-" + dead_text + "-long-tail", false, false},  // not ours to judge
        {".hostlink-partial", false, false},
        {".hostlink-manifest.json", false, false},
    };
    std::vector<int> locks;
    for (const Case& c : cases) {
        put(s / c.name, "left");
        if (!c.locked) continue;
        // The lock lasts as long as this descriptor is open, so the descriptors are kept until the
        // results are checked. flock() ties a lock to the open file, so it also holds against
        // another open in this same process.
        locks.push_back(::open((s / c.name).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
    }
    // Creating the file is enough to set off the clean-up; nothing is written or committed.
    auto file = create_pc_download_file((s / "memo.txt").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(s / c.name), !c.removed) << c.name;
    for (const int fd : locks) ::close(fd);
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
}

// What another run sees of a download in progress, up to its rename.
TEST(PcFiles, FileBesideTheTargetCarriesThePidAndStaysLocked) {
    Scratch s;
    auto file = create_pc_download_file((s / "memo.txt").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    fs::path temp;
    // The folder holds a single entry, so the loop is just a way to learn its name.
    for (const auto& e : fs::directory_iterator(s.path())) temp = e.path();
    // rfind() with position 0 can match at the start alone, which makes this a test for a prefix.
    EXPECT_EQ(temp.filename().string().rfind(".hostlink-" + std::to_string(::getpid()) + "-", 0), 0u) << temp;
    const int other = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "written";
    file->close();
    // Until the rename the file still bears its temporary name. A run on another host, where this
    // pid may belong to nobody, has just the lock to tell it that the writer is alive.
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "closed, not yet renamed";
    ASSERT_TRUE(file->commit(0));
    ::close(other);
}

// The kernel's rule for links in a sticky world-writable folder (/tmp),
// which a download that resolves the link itself must keep too.
TEST(PcFiles, LinksInAStickySharedFolderAreFollowedOnlyAsTheKernelWould) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
    // An arbitrary number; chown() needs no account behind it.
    constexpr uid_t kOther = 54321;
    struct Case {
        const char* name;
        mode_t folder_mode;
        uid_t folder_owner;
        uid_t link_owner;
        bool follows;
    };
    // In a sticky, world-writable folder a link is followed if it belongs to the caller, here uid
    // 0, or to the folder's owner. The first row has link owner 54321 and folder owner 0, so it is
    // refused; the third makes both 54321 and passes. Without either mode bit the rule does not
    // apply.
    const Case cases[] = {
        {"someone else's link in /tmp", 01777, 0, kOther, false}, {"my own link there", 01777, 0, 0, true},
        {"the folder owner's link", 01777, kOther, kOther, true}, {"not sticky", 0777, 0, kOther, true},
        {"sticky, not world-writable", 01775, 0, kOther, true},
    };
    for (const Case& c : cases) {
        Scratch s;
        const fs::path shared = s / "shared";
        fs::create_directory(shared);
        // The mode is set separately because the umask would take bits away from a folder as it is
        // created.
        ASSERT_EQ(::chmod(shared.c_str(), c.folder_mode), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.folder_owner, 0), 0);
        const fs::path victim = s / "victim.txt";
        put(victim, "earlier");
        fs::create_symlink(victim, shared / "link");
        // lchown() changes the link itself; chown() would go through it and give the victim away.
        ASSERT_EQ(::lchown((shared / "link").c_str(), c.link_owner, 0), 0);
        // Through a link of mine elsewhere first: each link is judged where it lies.
        fs::create_symlink(shared / "link", s / "mine");
        for (const fs::path& target : {shared / "link", s / "mine"}) {
            // Cleared so that the EACCES expected below must come from this call.
            errno = 0;
            auto file = create_pc_download_file(target.c_str(), nullptr);
            EXPECT_EQ(file != nullptr, c.follows) << c.name << " " << target;
            if (!file) {
                EXPECT_EQ(errno, EACCES) << c.name;
                continue;
            }
            const std::uint8_t data[] = {'n', 'e', 'w'};
            ASSERT_TRUE(file->write(data));
            // No close() came before: commit() has to finish the file by itself.
            ASSERT_TRUE(file->commit(0));
            EXPECT_EQ(contents(victim), "new") << c.name;
            // Put back so that the second target also starts from the earlier text.
            put(victim, "earlier");
        }
        EXPECT_TRUE(fs::is_symlink(shared / "link")) << c.name;
        if (!c.follows) {
            EXPECT_EQ(contents(victim), "earlier") << c.name;
        }
    }
}

// A small file (the system file) goes through the same steps as a download.
TEST(PcFiles, WholeFileWriteKeepsTheEarlierFileOnFailure) {
    Scratch s;
    const fs::path target = s / "sys.bin";
    const std::uint8_t data[] = {1, 2, 3};
    ASSERT_TRUE(write_pc_file(target.c_str(), data));
    EXPECT_EQ(contents(target), "\x01\x02\x03");
    set_disk_calls({[](int) {
                        errno = EIO;
                        return -1;
                    },
                    nullptr});
    const std::uint8_t other[] = {9};
    errno = 0;
    EXPECT_FALSE(write_pc_file(target.c_str(), other));
    // The cause must outlast the clean-up: removing the unfinished file may not leave another
    // errno behind.
    EXPECT_EQ(errno, EIO);
    set_disk_calls({});
    EXPECT_EQ(contents(target), "\x01\x02\x03");
    EXPECT_EQ(entries_in(s.path()), 1u);
}

// The device has been told the size: a file that changes while it is sent
// must fail the upload rather than send something else.
TEST(PcFiles, UploadReadsExactlyTheAnnouncedSize) {
    struct Case {
        const char* name;
        std::size_t size;
        // Applied after the upload file is open and its size has been taken, so the reader meets
        // the change through its open descriptor.
        long change;  // bytes added (or, negative, cut) after the facts were taken
        bool fails;
    };
    // With 128-byte reads, 300 unchanged bytes arrive as 128, 128 and 44, then 0. "grown by one
    // block" reaches its announced 256 after two full reads, so the reader must look beyond that
    // point to notice the extra 128. "shrunk" ends at 200 of 300, and that end must be an error,
    // not a plain 0.
    const Case cases[] = {
        {"unchanged", 300, 0, false},           {"grown", 300, 5, true},      {"shrunk", 300, -100, true},
        {"grown by one block", 256, 128, true}, {"empty, grown", 0, 1, true}, {"cut to nothing", 130, -130, true},
    };
    for (const Case& c : cases) {
        Scratch s;
        const fs::path source = s / "up.bin";
        put(source, std::string(c.size, 'u'));
        auto file = open_pc_upload_file(source.c_str(), nullptr);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->facts().size, c.size);
        fs::resize_file(source, static_cast<std::uintmax_t>(static_cast<long>(c.size) + c.change));
        std::uint8_t buf[128];
        std::size_t total = 0;
        std::ptrdiff_t n = 0;
        while ((n = file->read(buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
        // The loop stops at 0 or below: 0 is a proper end, a negative value a failed upload.
        EXPECT_EQ(n < 0, c.fails) << c.name;
        if (!c.fails) {
            EXPECT_EQ(total, c.size) << c.name;
        }
    }
}

TEST(PcFiles, UploadOfAFifoIsRefusedWithoutWaiting) {
    Scratch s;
    const fs::path fifo = s / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Would block in open() for a writer if it were opened like a file.
    EXPECT_EQ(open_pc_upload_file(fifo.c_str(), nullptr), nullptr);
}

// -------------------------------------------------------------- trace file

TEST(TraceFile, AppendsWholeLinesToWhatIsThere) {
    Scratch dir;
    const fs::path path = dir / "trace.txt";
    put(path, "an earlier exchange\n");
    TraceFile trace;
    ASSERT_TRUE(trace.open(path.c_str()));
    EXPECT_TRUE(trace.on());
    trace.write("     0 start u_ver (7) mode -2\n     0 end 0 ok\n");
    // Read while the trace is still open, so write() must hand its text to the file at once and
    // not keep it in a buffer.
    EXPECT_EQ(contents(path), "an earlier exchange\n     0 start u_ver (7) mode -2\n     0 end 0 ok\n");
}

TEST(TraceFile, OffOrUnopenableLeavesNothingWritten) {
    Scratch dir;
    const fs::path path = dir / "trace.txt";
    put(path, "kept\n");
    struct Case {
        const char* what;
        std::string second;  // opened after the good file
        bool opens;
    };
    // An empty name is a request to turn the trace off, so it counts as a success. The others are
    // failures.
    const Case cases[] = {
        {"turned off", "", true},
        {"a folder that does not exist", (dir / "no-such-dir" / "t.txt").string(), false},
        {"a folder", dir.path().string(), false},
        {"a device", "/dev/null", false},
        {"a FIFO, not waited on", (dir / "fifo").string(), false},
    };
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    for (const auto& c : cases) {
        TraceFile trace;
        ASSERT_TRUE(trace.open(path.c_str())) << c.what;
        // The second open() lets go of the first file even when it fails itself. The write below
        // must not land in the old trace.
        EXPECT_EQ(trace.open(c.second.c_str()), c.opens) << c.what;
        EXPECT_FALSE(trace.on()) << c.what;
        trace.write("     0 end 0 ok\n");
        EXPECT_EQ(contents(path), "kept\n") << c.what;
    }
}

// Every block goes into it: an earlier trace that others could read is made private.
TEST(TraceFile, AnEarlierFileBecomesPrivate) {
    Scratch dir;
    const fs::path path = dir / "trace.txt";
    put(path, "an earlier exchange\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    TraceFile trace;
    ASSERT_TRUE(trace.open(path.c_str()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // open() alone narrows the mode from 0644 to 0600, before any new line is written.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TraceFile, EnvironmentNamesTheFile) {
    Scratch dir;
    const fs::path path = dir / "env-trace.txt";
    TraceFile trace;
    ::setenv("HOSTLINK_TRACE", path.c_str(), 1);
    trace.open_from_environment();
    EXPECT_TRUE(trace.on());
    trace.write("     0 end 0 ok\n");
    // The file did not exist before: opening a trace creates it.
    EXPECT_EQ(contents(path), "     0 end 0 ok\n");
    ::setenv("HOSTLINK_TRACE", "", 1);
    // An empty variable turns off a trace that is running; a variable that is not set, tried next,
    // leaves it off.
    trace.open_from_environment();
    EXPECT_FALSE(trace.on());
    ::unsetenv("HOSTLINK_TRACE");
    trace.open_from_environment();
    EXPECT_FALSE(trace.on());
}

// ------------------------------------------------------------------- waits

// The wait macOS uses, on a pseudo-terminal here: quiet, then a byte, then
// the far end gone, which reads as a hang-up.
TEST(Waits, SelectSeesBytesAndAHangUpOnATerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other end cannot be opened until access is granted and the pair unlocked, in this order.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    // Raw mode is needed because a terminal otherwise holds input back until a line ends, and the
    // single "x" below would not count as readable.
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

    pollfd fd{slave, POLLIN, 0};
    // Nothing has been sent and the timeout is 0, so the wait returns at once with no descriptor
    // ready.
    EXPECT_EQ(wait_with_select(&fd, 1, 0), 0);
    ASSERT_EQ(::write(master, "x", 1), 1);
    ASSERT_EQ(wait_with_select(&fd, 1, 1000), 1);
    EXPECT_NE(fd.revents & POLLIN, 0);
    char c = 0;
    EXPECT_EQ(::read(slave, &c, 1), 1);
    ::close(master);
    ASSERT_EQ(wait_with_select(&fd, 1, 1000), 1);
    // Systems differ in whether this read gives 0 or an error, so both are accepted.
    EXPECT_LE(::read(slave, &c, 1), 0) << "the read after it tells the hang-up";
    ::close(slave);
}

// ------------------------------------------------------------------- locks

TEST(FileLocks, HeldUntilReleasedOrTheHolderDies) {
    Scratch s;
    const std::string path = (s / "port.lock").string();
    {
        FileLock mine;
        ASSERT_TRUE(mine.try_lock(path));
        FileLock second;
        // The lock belongs to the open file and not to the process, so two links within one
        // program shut each other out as well.
        EXPECT_FALSE(second.try_lock(path)) << "another open file of the same process";
    }
    {
        FileLock again;
        EXPECT_TRUE(again.try_lock(path)) << "let go with its holder";
    }

    // The child reports through this pipe once it has tried the lock. Without that, the parent
    // could get to the lock first.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        FileLock held;
        const char ok = held.try_lock(path) ? 'y' : 'n';
        [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    {
        FileLock while_held;
        EXPECT_FALSE(while_held.try_lock(path));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL leaves the child no time to run a destructor, so the kernel drops the lock and the
    // lock file stays behind. A leftover file must not keep the next taker out. waitpid() comes
    // first, so that the child's descriptors are surely closed.
    FileLock after;
    EXPECT_TRUE(after.try_lock(path));
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(FileLocks, TheLockFileGoesWithItsHolderAndStaysWhileHeld) {
    Scratch s;
    const std::string path = (s / "port.lock").string();
    {
        FileLock one;
        ASSERT_TRUE(one.try_lock(path));
        FileLock refused;
        EXPECT_FALSE(refused.try_lock(path));
        // unlock() on an object that did not get the lock must leave the file alone. Removing it
        // would let a third taker create and lock a new file while the first holder still has the
        // old one.
        refused.unlock();
        EXPECT_TRUE(std::filesystem::exists(path)) << "a taker that was refused removes nothing";
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "one lock file left per port ever tried";
    FileLock again;
    // With the file gone, taking the lock has to create it again.
    EXPECT_TRUE(again.try_lock(path));
}

}  // namespace
}  // namespace hostlink::posix
