// Backup, restore and verify run against a device in memory and a scratch
// folder: what ends up on each side, what is transferred, what is reported,
// and what a fault in the middle leaves behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostlink/posix/pc_files_posix.h"
#include "hostlink/posix/sync_posix.h"
#include "hostlink/sync/manifest.h"
#include "memory_device.h"

namespace hostlink::posix {
namespace {

namespace fs = std::filesystem;
using sync::Item;
using sync::ItemKind;
using sync::ItemState;
using sync::RunEnd;
using sync::Summary;
using testing::dos_date;
using testing::dos_time;
using testing::MemoryDevice;

// What a folder holds, by relative path: "D" for a folder, else the bytes; and each file's time.
struct Snapshot {
    std::map<std::string, std::string> entries;
    // Holds files only. Folders get no time here or in expected_backup, so comparing two snapshots
    // says nothing about folder dates.
    std::map<std::string, std::time_t> times;
    bool operator==(const Snapshot&) const = default;
};

// A stream that fails to open yields no characters, so a missing file reads as an empty string.
// Comparing with non-empty text therefore also proves that the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed on return, so the new bytes and a new modification time are in place before
// the next run looks at the file.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A root that does not exist gives an empty snapshot. Pass with_manifest = false to compare with a
// device tree, which has no manifest; leave it true to prove that a run did not touch the manifest
// either.
Snapshot snapshot(const fs::path& root, bool with_manifest = true) {
    Snapshot s;
    if (!fs::exists(root)) return s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // The whole relative path is compared, so a file of that name in a subfolder would still
        // be counted.
        if (!with_manifest && rel == sync::kManifestName) continue;
        s.entries[rel] = e.is_directory() ? "D" : read_file(e.path());
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        if (!e.is_directory()) s.times[rel] = st.st_mtime;
    }
    return s;
}

// The device's tree as a backup of it must look: '\' becomes '/', dates become times.
Snapshot expected_backup(const MemoryDevice& device) {
    Snapshot s;
    for (const auto& [path, node] : device.contents()) {
        // Drops the leading backslash: "\LOGS\LOG01.TXT" becomes "LOGS\LOG01.TXT" here and
        // "LOGS/LOG01.TXT" after the next line.
        std::string rel = path.substr(1);
        // Works byte by byte, so it suits names without a double-byte character whose second byte
        // is 0x5C. The test with such names reads its files by their expected local names instead.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        s.entries[rel] = node.folder ? "D" : node.bytes;
        // The result is dereferenced unchecked, so a file put on a device that is compared this
        // way needs a date and time that convert.
        if (!node.folder) s.times[rel] = *time_of_dos(node.date, node.time);
    }
    return s;
}

// Many expectations count on this tree: three files of 8, 1000 and 9 bytes, and three folders, one
// nested and one empty. With the root that makes four listings and three downloads for a full
// backup. Changing it means reworking those numbers and the expected report lines.
void seed(MemoryDevice& d) {
    d.put_file("\\MEMO.TXT", "a memo\r\n");
    d.put_folder("\\LOGS");
    d.put_file("\\LOGS\\LOG01.TXT", std::string(1000, 'x'), dos_date(2023, 12, 31), dos_time(23, 59, 58));
    d.put_folder("\\LOGS\\OLD");
    d.put_file("\\LOGS\\OLD\\A.TXT", "read-only", dos_date(2020, 2, 29), dos_time(12, 0, 0), 0x21);
    d.put_folder("\\EMPTY");
}

// Gives each test its own scratch folder and a freshly seeded device. The backup and verify
// helpers clear the items first, so lines() shows the last run alone; a test that calls
// run_backup, run_restore or run_verify directly has to clear them itself if it looks at them.
class SyncRunTest : public ::testing::Test {
protected:
    SyncRunTest() {
        // mkdtemp replaces the six X in place, so it needs a writable buffer and not a literal.
        std::string pattern = ::testing::TempDir() + "sync-run-XXXXXX";
        base = ::mkdtemp(pattern.data());
        // Only named here, not created: the first backup has to make it, and the dry run test
        // checks that it stays absent.
        dir = base + "/backup";
        // Returning true lets the run go on; a hook that returns false ends it as Cancelled, as
        // the fault test shows.
        hooks.report = [this](const Item& i) {
            items.push_back(i);
            return true;
        };
        // A clock that moves half a second per reading. The "0.5 s" in the expected summary lines
        // is the distance between two consecutive readings, so an extra reading inside a run would
        // change that text.
        hooks.seconds = [this] { return ticks += 0.5; };
        // A fixed moment, 2024-05-01 10:00:00 UTC, so that the names given to replaced copies can
        // be predicted.
        hooks.unix_time = [] { return std::int64_t{1714557600}; };
        seed(device);
    }
    ~SyncRunTest() override { fs::remove_all(base); }

    Summary backup(SyncOptions options = {}) {
        items.clear();
        return run_backup(device, dir, "\\", options, hooks);
    }
    // A null device checks the stored files against the manifest alone; with a device, its tree is
    // compared as well.
    Summary verify(sync::SyncDevice* on, SyncOptions options = {}) {
        items.clear();
        return run_verify(on, dir, options, hooks);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const Item& i : items) out.push_back(sync::item_line(i));
        return out;
    }

    MemoryDevice device;
    // base is the scratch folder and dir the backup inside it. Keeping them apart lets tests place
    // files next to the backup and see whether anything was written or removed outside it.
    std::string base, dir;
    std::vector<Item> items;
    SyncHooks hooks;
    double ticks = 0;
};

// The first run must copy everything, and the second must find nothing to do, which shows that the
// manifest and the stored dates are enough to recognise an unchanged tree.
TEST_F(SyncRunTest, BackupCopiesTheTreeByteForByteWithItsDates) {
    const Summary s = backup();
    EXPECT_TRUE(s.ok()) << s.why.text;
    EXPECT_EQ(snapshot(dir, false), expected_backup(device));
    EXPECT_EQ(s.files, 3u);
    EXPECT_EQ(s.bytes, 8u + 1000 + 9);
    // Names come in order, with a folder's content directly after the folder and before its next
    // sibling.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"folder    EMPTY/", "folder    LOGS/", "new       LOGS/LOG01.TXT",
                                        "folder    LOGS/OLD/", "new       LOGS/OLD/A.TXT", "new       MEMO.TXT"}));
    EXPECT_EQ(sync::summary_line(sync::Operation::Backup, s), "3 files, 1017 bytes in 0.5 s");

    EXPECT_TRUE(verify(nullptr).ok()) << "the manifest says what is stored";
    EXPECT_TRUE(backup().ok());
    // The device's list of downloads grows over all runs, so three after two backups means the
    // second fetched none.
    EXPECT_EQ(device.downloads.size(), 3u) << "a second run copies nothing";
    EXPECT_TRUE(items.empty());
}

// Three runs on one backup: changes are copied and a vanished folder is kept, then nothing is left
// to say, then delete_gone removes what is gone.
TEST_F(SyncRunTest, ANextRunCopiesOnlyWhatChangedAndKeepsOrDeletesWhatIsGone) {
    ASSERT_TRUE(backup().ok());
    device.downloads.clear();
    device.find("\\LOGS\\LOG01.TXT")->bytes += "more";
    // Together with the next change this pins the tolerance for times: a shift of 4 s makes a file
    // changed, one of 2 s does not.
    device.find("\\MEMO.TXT")->time = dos_time(3, 4, 10);          // 4 s later, same size
    device.find("\\LOGS\\OLD\\A.TXT")->time = dos_time(12, 0, 2);  // 2 s: the same
    device.put_file("\\LOGS\\NEW.TXT", "new");
    device.erase("\\EMPTY");

    EXPECT_TRUE(backup().ok());
    EXPECT_EQ(device.downloads, (std::vector<std::string>{"\\LOGS\\LOG01.TXT", "\\LOGS\\NEW.TXT", "\\MEMO.TXT"}));
    // What is gone is reported after the copies, which is why EMPTY/ comes last although it sorts
    // first.
    EXPECT_EQ(lines(), (std::vector<std::string>{"changed   LOGS/LOG01.TXT", "new       LOGS/NEW.TXT",
                                                 "changed   MEMO.TXT", "kept      EMPTY/"}));
    EXPECT_TRUE(fs::is_directory(dir + "/EMPTY"));
    EXPECT_EQ(read_file(dir + "/LOGS/LOG01.TXT"), std::string(1000, 'x') + "more");

    EXPECT_TRUE(backup().ok());
    EXPECT_TRUE(items.empty()) << "a file kept once is not reported again";

    SyncOptions remove;
    remove.delete_gone = true;
    device.erase("\\LOGS\\OLD\\A.TXT");
    device.erase("\\LOGS\\OLD");
    EXPECT_TRUE(backup(remove).ok());
    // A file is deleted before the folder that holds it, since a folder must be empty to go.
    // EMPTY/ appears too: having been kept by an earlier run does not exempt it from a later run
    // with delete_gone.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"deleted   LOGS/OLD/A.TXT", "deleted   LOGS/OLD/", "deleted   EMPTY/"}));
    EXPECT_EQ(snapshot(dir, false), expected_backup(device));
    EXPECT_TRUE(verify(&device).ok());
}

// Spoils one stored copy in several ways while the device stays the same. The next backup must
// notice, fetch that one file again and call it repaired, not changed.
TEST_F(SyncRunTest, ABackupFetchesAgainACopyThatIsMissingOrNotWhatItsRecordSays) {
    struct Case {
        const char* what;
        void (*spoil)(const std::string& copy);
        // When true, a plain backup is run first and has to report nothing, which shows that the
        // content option is what finds the difference.
        bool needs_content;  // only a SHA-256 tells
    };
    const Case cases[] = {
        {"removed", [](const std::string& copy) { fs::remove(copy); }, false},
        {"grown", [](const std::string& copy) { write_file(copy, read_file(copy) + "more"); }, false},
        {"edited, same size", [](const std::string& copy) { write_file(copy, "A MEMO\r\n"); }, false},
        {"other bytes behind the same size and date",
         [](const std::string& copy) {
             // Writing moves the modification time, so the date is saved and put back. The new
             // text is also 8 bytes long, which leaves the content as the sole difference.
             const auto date = fs::last_write_time(copy);
             write_file(copy, "A MEMO\r\n");
             fs::last_write_time(copy, date);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a full backup and an empty download list, so the count below is
        // three for that backup plus one for the repair.
        fs::remove_all(dir);
        device.downloads.clear();
        ASSERT_TRUE(backup().ok());
        c.spoil(dir + "/MEMO.TXT");
        SyncOptions content;
        content.content = true;
        if (c.needs_content) {
            EXPECT_TRUE(backup().ok());
            EXPECT_TRUE(items.empty()) << "size and date alone cannot tell";
        }
        const Summary s = backup(content);
        EXPECT_TRUE(s.ok()) << s.why.text;
        EXPECT_EQ(lines(), (std::vector<std::string>{"repaired  MEMO.TXT"}));
        EXPECT_EQ(s.files, 1u);
        EXPECT_EQ(read_file(dir + "/MEMO.TXT"), "a memo\r\n");
        EXPECT_EQ(device.downloads.size(), 3u + 1u);
        EXPECT_TRUE(verify(&device).ok());
    }
}

// Changes the case of a file and of a whole folder on the device. The copies must be renamed in
// place without a transfer, and the result must still back up, verify and restore.
TEST_F(SyncRunTest, ACaseOnlyRenameOnTheDeviceRenamesTheCopyAndTheBackupStaysUsable) {
    ASSERT_TRUE(backup().ok());
    const std::string memo = device.find("\\MEMO.TXT")->bytes;
    device.erase("\\MEMO.TXT");
    device.put_file("\\memo.txt", memo);
    for (const auto& [path, node] : device.contents()) {  // the folder and all it holds, as the device shows them
        if (!path.starts_with("\\LOGS")) continue;
        // "\LOGS" is five characters long, so "\LOGS\LOG01.TXT" gives "\logs" plus "\LOG01.TXT",
        // and the folder itself gives just "\logs".
        const std::string renamed = "\\logs" + path.substr(5);
        if (node.folder)
            device.put_folder(renamed);
        else
            device.put_file(renamed, node.bytes, node.date, node.time, node.attributes);
    }

    const Summary s = backup();
    EXPECT_TRUE(s.ok()) << s.why.text;
    // The folder counts as one rename; what lies in it moves along and gets no line of its own.
    EXPECT_EQ(lines(), (std::vector<std::string>{"renamed   logs/", "renamed   memo.txt"}));
    EXPECT_EQ(device.downloads.size(), 3u) << "renamed here, not fetched again";
    // Only names and bytes are compared here, not times.
    EXPECT_EQ(snapshot(dir, false).entries, expected_backup(device).entries);

    EXPECT_TRUE(backup().ok());
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(verify(&device).ok());
    MemoryDevice formatted;
    ASSERT_TRUE(run_restore(formatted, dir, std::nullopt, {}, hooks).ok());
    EXPECT_EQ(formatted.contents(), device.contents());
}

// What earlier versions left after a case-only rename: the old record kept,
// the new one beside it. Every run refused it; now it reads with the newer.
TEST_F(SyncRunTest, ABackupWithTwoRecordsOfOneDeviceNameIsUsableAndMendedByTheNextBackup) {
    ASSERT_TRUE(backup().ok());
    const std::string memo = device.find("\\MEMO.TXT")->bytes;
    device.erase("\\MEMO.TXT");
    device.put_file("\\memo.txt", memo);
    const std::string manifest = dir + "/" + sync::kManifestName;
    nlohmann::json j = nlohmann::json::parse(read_file(manifest));
    for (nlohmann::json& entry : j["entries"]) {
        if (entry["local"] != "MEMO.TXT") continue;
        // Copied before the old record is marked as kept, so the new one does not carry that mark.
        nlohmann::json renamed = entry;
        renamed["device_hex"] = "6d656d6f2e747874";  // memo.txt
        renamed["local"] = "memo.txt";
        entry["kept"] = true;
        j["entries"].push_back(renamed);
        // Needed, not just quicker: push_back may move the array's storage, after which neither
        // entry nor the loop's iterators may be used.
        break;
    }
    write_file(manifest, j.dump());
    // Needs a file system that tells upper from lower case, since both names must exist side by
    // side.
    fs::copy_file(dir + "/MEMO.TXT", dir + "/memo.txt");
    // The copy gets a time of its own, so the original's is put on it; otherwise its date would
    // not match the record.
    fs::last_write_time(dir + "/memo.txt", fs::last_write_time(dir + "/MEMO.TXT"));

    EXPECT_TRUE(verify(&device).ok()) << (items.empty() ? "" : sync::item_line(items.front()));
    MemoryDevice formatted;
    EXPECT_TRUE(run_restore(formatted, dir, std::nullopt, {}, hooks).ok());
    EXPECT_TRUE(backup().ok());
    // The message is built only when the check fails, and then items is not empty, so front() is
    // valid here.
    EXPECT_TRUE(items.empty()) << sync::item_line(items.front());
    EXPECT_EQ(read_file(manifest).find("\"MEMO.TXT\""), std::string::npos) << "saved with the newer record alone";
}

// A file becomes a folder and a folder becomes a file. Without delete_gone the old copy is moved
// aside under a dated name; with it, the old copy is deleted. Either way the new kind takes the
// original name.
TEST_F(SyncRunTest, ANameThatTurnsFromFileToFolderOrBackReplacesItsCopy) {
    const std::string aside = ".hostlink-replaced-20240501T100000Z";  // hooks.unix_time, in UTC
    struct Case {
        bool delete_gone;
        std::vector<std::string> lines;
        std::vector<std::string> set_aside;
    };
    // A folder set aside is a single line because it moves with its content, while deleting it
    // reports the content first and then the folder. In both cases the old copy makes way before
    // the new item is reported.
    const Case cases[] = {
        {false,
         {"replaced  LOGS/OLD" + aside + "/", "new       LOGS/OLD", "replaced  MEMO.TXT" + aside, "folder    MEMO.TXT/",
          "new       MEMO.TXT/IN.TXT"},
         {"LOGS/OLD" + aside, "LOGS/OLD" + aside + "/A.TXT", "MEMO.TXT" + aside}},
        {true,
         {"deleted   LOGS/OLD/A.TXT", "deleted   LOGS/OLD/", "new       LOGS/OLD", "deleted   MEMO.TXT",
          "folder    MEMO.TXT/", "new       MEMO.TXT/IN.TXT"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delete_gone ? "deleted" : "set aside");
        // Each case alters both sides, so both the folder and the device are built anew.
        fs::remove_all(dir);
        MemoryDevice d;
        seed(d);
        ASSERT_TRUE(run_backup(d, dir, "\\", {}, hooks).ok());
        d.erase("\\MEMO.TXT");
        d.put_folder("\\MEMO.TXT");
        d.put_file("\\MEMO.TXT\\IN.TXT", "in");
        d.erase("\\LOGS\\OLD\\A.TXT");
        d.put_file("\\LOGS\\OLD", "was a folder");

        SyncOptions options;
        options.delete_gone = c.delete_gone;
        items.clear();
        const Summary s = run_backup(d, dir, "\\", options, hooks);
        EXPECT_TRUE(s.ok()) << s.why.text;
        EXPECT_EQ(lines(), c.lines);
        std::map<std::string, std::string> found = snapshot(dir, false).entries;
        // erase returns 1 only if the entry was there, so this proves that each old copy exists
        // and takes it out. What remains must then equal the device's tree.
        for (const std::string& kept : c.set_aside) EXPECT_EQ(found.erase(kept), 1u) << kept;
        EXPECT_EQ(found, expected_backup(d).entries);
        if (!c.set_aside.empty()) {
            EXPECT_EQ(read_file(dir + "/MEMO.TXT" + aside), "a memo\r\n");
        }

        items.clear();
        // The copies set aside are still in the folder, yet neither a further backup nor a verify
        // has anything to say about them.
        EXPECT_TRUE(run_backup(d, dir, "\\", options, hooks).ok());
        EXPECT_TRUE(items.empty()) << "said once";
        EXPECT_TRUE(run_verify(&d, dir, {}, hooks).ok());
    }
}

// There is no manifest yet: a folder stands where the device has a file, and a file where it has a
// folder. Both must survive under the dated name with their content.
TEST_F(SyncRunTest, SomethingOfTheOtherKindTheManifestDoesNotKnowIsSetAsideNotOverwritten) {
    fs::create_directories(dir + "/MEMO.TXT");
    write_file(dir + "/MEMO.TXT/mine", "the user's");
    write_file(dir + "/EMPTY", "the user's too");
    const Summary s = backup();
    EXPECT_TRUE(s.ok()) << s.why.text;
    const std::string aside = ".hostlink-replaced-20240501T100000Z";
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"replaced  EMPTY" + aside, "folder    EMPTY/", "folder    LOGS/",
                                        "new       LOGS/LOG01.TXT", "folder    LOGS/OLD/", "new       LOGS/OLD/A.TXT",
                                        "replaced  MEMO.TXT" + aside + "/", "new       MEMO.TXT"}));
    EXPECT_EQ(read_file(dir + "/MEMO.TXT" + aside + "/mine"), "the user's");
    EXPECT_EQ(read_file(dir + "/EMPTY" + aside), "the user's too");
    EXPECT_TRUE(backup().ok());
    EXPECT_TRUE(items.empty());
}

// The same leftovers are met twice: first while another holder has the folder locked, when they
// must stay, then with the lock released, when they must go.
TEST_F(SyncRunTest, ABackupClearsWhatAKilledRunLeftButNotWhileARunHoldsTheFolder) {
    ASSERT_TRUE(backup().ok());
    const std::string partial = dir + "/.hostlink-partial";
    fs::create_directory(partial);
    write_file(partial + "/.hostlink-Ab12Cd", "half a download");
    write_file(partial + "/download", "half another");

    // flock belongs to the open file description, so a second open conflicts with the run's own
    // lock even within one process. Closing the descriptor releases it.
    const int other_run = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(other_run, LOCK_EX), 0);
    EXPECT_EQ(backup().end, RunEnd::LocalFailed);
    EXPECT_TRUE(fs::exists(partial + "/.hostlink-Ab12Cd")) << "the live run's";
    ::close(other_run);

    EXPECT_TRUE(backup().ok());
    EXPECT_FALSE(fs::exists(partial));
}

// Checks a dry run against the real one that follows, then against an existing backup with
// delete_gone, then for a restore.
TEST_F(SyncRunTest, ADryRunTransfersNothingAndChangesNothing) {
    SyncOptions dry;
    dry.dry_run = true;
    const Summary planned = backup(dry);
    // Copied because the next backup clears items.
    const std::vector<Item> plan = items;
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(device.downloads.empty());

    const Summary done = backup();
    // Must stop the test on a mismatch, as the loop below indexes both lists with one counter.
    ASSERT_EQ(plan.size(), items.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].state, ItemState::Planned);
        EXPECT_EQ(sync::item_line(plan[i]), sync::item_line(items[i])) << "a dry run reports what a run does";
    }
    EXPECT_EQ(planned.files, done.files);
    EXPECT_EQ(planned.bytes, done.bytes);

    device.put_file("\\MEMO.TXT", "another memo");
    device.erase("\\LOGS\\OLD\\A.TXT");
    const auto device_before = device.contents();
    // Includes the manifest, so its bytes and its time must stay the same as well.
    const Snapshot local_before = snapshot(dir);
    dry.delete_gone = true;
    backup(dry);
    EXPECT_EQ(lines(), (std::vector<std::string>{"changed   MEMO.TXT", "deleted   LOGS/OLD/A.TXT"}));
    EXPECT_EQ(snapshot(dir), local_before);
    EXPECT_EQ(device.contents(), device_before);
    EXPECT_EQ(device.downloads.size(), 3u);

    MemoryDevice empty;
    dry.delete_gone = false;
    items.clear();
    run_restore(empty, dir, "\\ELSEWHERE", dry, hooks);
    EXPECT_EQ(lines().front(), "folder    /ELSEWHERE/");
    // One folder for the target, then the three folders and three files of the seeded tree.
    EXPECT_EQ(items.size(), 1u + 6u) << "the folder, then every folder and file of the backup";
    EXPECT_TRUE(empty.contents().empty());
    EXPECT_TRUE(empty.uploads.empty());
}

// A run that stops or stumbles in the middle, and the run after it.
TEST_F(SyncRunTest, AFaultMidRunLeavesATrueManifestAndARerunFinishes) {
    struct Case {
        const char* what;
        // Sets up the fault on a fresh device and on a copy of the hooks. These are plain function
        // pointers, so the lambdas capture nothing and the counter is passed in.
        void (*fault)(MemoryDevice&, SyncHooks&, int& reported);
        RunEnd end;
        std::uint64_t failed;
    };
    const Case cases[] = {
        {"a refused download", [](MemoryDevice& d, SyncHooks&, int&) { d.refuse_download.insert("\\LOGS\\LOG01.TXT"); },
         RunEnd::Completed, 1},
        {"the link lost after two files",
         [](MemoryDevice& d, SyncHooks&, int&) { d.link_lost_at_call = 4 + 2; },  // four listings, two downloads
         RunEnd::LinkFailed, 0},
        {"a cancel between two calls",
         [](MemoryDevice& d, SyncHooks& h, int& reported) {
             h.report = [&d, &reported](const Item&) {
                 // Becomes true at the third report, which is LOGS/LOG01.TXT after two folders, so
                 // the run stops with files still to fetch.
                 d.stop = ++reported == 3;
                 return true;
             };
         },
         RunEnd::Cancelled, 0},
        {"the caller stopping the run",
         [](MemoryDevice&, SyncHooks& h, int& reported) {
             h.report = [&reported](const Item&) { return ++reported < 3; };
         },
         RunEnd::Cancelled, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        MemoryDevice d;
        seed(d);
        // A copy, so that a replaced report function does not reach the rerun or the next case.
        SyncHooks h = hooks;
        int reported = 0;
        c.fault(d, h, reported);
        const Summary s = run_backup(d, dir, "\\", {}, h);
        EXPECT_EQ(s.end, c.end) << s.why.text;
        EXPECT_EQ(s.failed, c.failed);
        // The first run must really have fallen short; otherwise the rerun below would prove
        // nothing.
        EXPECT_LT(d.downloads.size(), 3u);
        EXPECT_TRUE(run_verify(nullptr, dir, {}, hooks).ok()) << "every file in the manifest is in place whole";
        EXPECT_FALSE(fs::exists(dir + "/.hostlink-partial"));

        // Lifts all the faults, whichever was set, so the rerun meets a healthy device.
        d.refuse_download.clear();
        d.link_lost_at_call = -1;
        d.stop = false;
        const Summary again = run_backup(d, dir, "\\", {}, hooks);
        EXPECT_TRUE(again.ok()) << again.why.text;
        EXPECT_EQ(d.downloads.size(), 3u) << "each file fetched once over both runs";
        EXPECT_EQ(snapshot(dir, false), expected_backup(d));
    }
}

// Without a target the files return to the paths they came from. With one, the tree goes below
// that folder, and its missing parents are made first, starting with /OLD/.
TEST_F(SyncRunTest, RestoreOntoAnEmptyDeviceReproducesTheTree) {
    ASSERT_TRUE(backup().ok());
    MemoryDevice formatted;
    items.clear();
    const Summary s = run_restore(formatted, dir, std::nullopt, {}, hooks);
    EXPECT_TRUE(s.ok()) << s.why.text;
    EXPECT_EQ(formatted.contents(), device.contents());
    EXPECT_EQ(s.files, 3u);

    MemoryDevice other;
    items.clear();
    ASSERT_TRUE(run_restore(other, dir, "OLD/COPY", {}, hooks).ok());
    EXPECT_EQ(lines().front(), "folder    /OLD/");
    ASSERT_NE(other.find("\\OLD\\COPY\\LOGS\\OLD\\A.TXT"), nullptr);
    EXPECT_EQ(other.find("\\OLD\\COPY\\LOGS\\OLD\\A.TXT")->bytes, "read-only");
}

TEST_F(SyncRunTest, RestoreSendsOnlyWhatDiffersAndNeverAStoredFileThatWasTamperedWith) {
    ASSERT_TRUE(backup().ok());
    device.find("\\MEMO.TXT")->bytes = "edited on the device";
    device.erase("\\LOGS\\LOG01.TXT");
    device.put_file("\\EXTRA.TXT", "extra");
    // write_file does not report a failed open, so write permission is added first to make sure
    // the change takes effect. The new text has the same 9 bytes' length as the old.
    fs::permissions(dir + "/LOGS/OLD/A.TXT", fs::perms::owner_write, fs::perm_options::add);
    write_file(dir + "/LOGS/OLD/A.TXT", "tampered!");
    // The device's file has to differ too, or the restore would have no reason to send the stored
    // one.
    device.find("\\LOGS\\OLD\\A.TXT")->bytes = "differs";

    items.clear();
    const Summary s = run_restore(device, dir, std::nullopt, {}, hooks);
    EXPECT_EQ(s.end, RunEnd::Completed);
    // The altered file counts as one failure and the run goes on to its end, so the other two
    // files are still sent.
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(device.uploads, (std::vector<std::string>{"\\LOGS\\LOG01.TXT", "\\MEMO.TXT"}));
    EXPECT_EQ(device.find("\\MEMO.TXT")->bytes, "a memo\r\n");
    EXPECT_EQ(device.find("\\LOGS\\OLD\\A.TXT")->bytes, "differs");
    ASSERT_NE(device.find("\\EXTRA.TXT"), nullptr) << "nothing deleted on the device unless asked";

    SyncOptions remove;
    remove.delete_gone = true;
    items.clear();
    run_restore(device, dir, std::nullopt, remove, hooks);
    EXPECT_EQ(device.find("\\EXTRA.TXT"), nullptr);
    EXPECT_EQ(lines().back(), "deleted   EXTRA.TXT");
}

// A device whose upload lets the stored file change first: a restore that
// reads the stored file again to send it sends bytes it never checked.
class ChangingDevice : public MemoryDevice {
public:
    // Has to be set before a restore, as calling an empty std::function throws.
    std::function<void(std::string_view name)> before_upload;
    sync::CallResult upload(const std::string& local_path, std::string_view name,
                            const sync::UploadStamp& stamp) override {
        // Runs before the base class is given local_path, so a change made here would reach the
        // device if that path were the stored file.
        before_upload(name);
        return MemoryDevice::upload(local_path, name, stamp);
    }
};

TEST_F(SyncRunTest, RestoreSendsTheBytesItCheckedThoughTheStoredFileChangesMeanwhile) {
    ASSERT_TRUE(backup().ok());
    ChangingDevice formatted;
    formatted.before_upload = [this](std::string_view name) {
        if (name == "\\MEMO.TXT") write_file(dir + "/MEMO.TXT", "changed after the check");
    };
    const Summary s = run_restore(formatted, dir, std::nullopt, {}, hooks);
    EXPECT_TRUE(s.ok()) << s.why.text;
    ASSERT_NE(formatted.find("\\MEMO.TXT"), nullptr);
    EXPECT_EQ(formatted.find("\\MEMO.TXT")->bytes, "a memo\r\n");
}

// Two faults on the stored side and three differences on the device, all found in one run.
TEST_F(SyncRunTest, VerifyFindsADamagedBackupAndWhatChangedOnTheDevice) {
    ASSERT_TRUE(backup().ok());
    write_file(dir + "/MEMO.TXT", "a memo\r\r");  // same size, other bytes
    fs::remove(dir + "/LOGS/LOG01.TXT");
    device.find("\\LOGS\\OLD\\A.TXT")->bytes = "read-only and more";
    device.put_file("\\ADDED.TXT", "");
    device.erase("\\EMPTY");

    const Summary s = verify(&device);
    // The stored files are checked first and then the device is compared, each part in its own
    // order, so the lines do not form one sorted list.
    EXPECT_EQ(lines(), (std::vector<std::string>{"missing   LOGS/LOG01.TXT", "damaged   MEMO.TXT", "gone      EMPTY/",
                                                 "changed   LOGS/OLD/A.TXT", "new       ADDED.TXT"}));
    EXPECT_EQ(s.differences, 5u);
    EXPECT_EQ(device.downloads.size(), 3u) << "a listing is enough";
    // Two and not three files checked, because LOG01.TXT is no longer there to read.
    EXPECT_EQ(sync::summary_line(sync::Operation::Verify, s), "2 files checked, 5 differ in 0.5 s");

    EXPECT_EQ(verify(nullptr).differences, 2u) << "without a device, the stored files only";
}

// Only the bytes on the device change, while size, date and time stay, so a listing shows no
// difference and the files must be fetched to find it.
TEST_F(SyncRunTest, VerifyWithContentFindsOtherBytesBehindTheSameSizeAndDate) {
    ASSERT_TRUE(backup().ok());
    device.find("\\MEMO.TXT")->bytes = "A MEMO\r\n";
    const Snapshot stored = snapshot(dir);
    SyncOptions content;
    EXPECT_TRUE(verify(&device, content).ok()) << "size and date alone cannot tell";
    content.content = true;
    const Summary s = verify(&device, content);
    EXPECT_EQ(lines(), (std::vector<std::string>{"differs   MEMO.TXT"}));
    EXPECT_EQ(s.differences, 1u);
    // Three downloads from the backup and three from the verify with content, which fetches every
    // file and not just the suspicious one.
    EXPECT_EQ(device.downloads.size(), 3u + 3u);
    EXPECT_EQ(snapshot(dir), stored) << "verify writes nothing in the backup folder";
}

// Backup, restore and verify must each refuse the manifest as a whole, even though a single record
// is wrong.
TEST_F(SyncRunTest, AManifestThatLeadsOutsideTheFolderIsRefusedBeforeAnythingIsDone) {
    ASSERT_TRUE(backup().ok());
    write_file(base + "/victim", "not the backup's");
    std::string text = read_file(dir + "/" + sync::kManifestName);
    const std::string memo = "\"local\": \"MEMO.TXT\"";
    // The search depends on how the manifest is laid out, with one space after the colon. If that
    // changes, the test stops here instead of passing without having altered anything.
    ASSERT_NE(text.find(memo), std::string::npos);
    text.replace(text.find(memo), memo.size(), "\"local\": \"../victim\"");
    write_file(dir + "/" + sync::kManifestName, text);
    // With its device file gone and delete_gone set, this record would be up for deletion, and its
    // local path now leads to base/victim.
    device.erase("\\MEMO.TXT");
    const auto device_before = device.contents();

    SyncOptions remove;
    remove.delete_gone = true;
    EXPECT_EQ(backup(remove).end, RunEnd::BadManifest);
    EXPECT_EQ(run_restore(device, dir, std::nullopt, remove, hooks).end, RunEnd::BadManifest);
    const Summary s = verify(&device);
    EXPECT_EQ(s.end, RunEnd::BadManifest);
    EXPECT_NE(s.why.text.find("leads outside the backup folder"), std::string::npos) << s.why.text;
    EXPECT_EQ(read_file(base + "/victim"), "not the backup's");
    EXPECT_EQ(device.contents(), device_before);
}

// Names are bytes to the device but must become valid local names, and a restore must turn them
// back into exactly the same bytes.
TEST_F(SyncRunTest, NamesThatNeedEscapesAndADoubleByteBackslashGoThereAndBack) {
    // The second byte, 0x5C, equals a backslash, so splitting paths byte by byte would cut this
    // character in half.
    const std::string hyou = "\x95\x5C";  // 表
    MemoryDevice d;
    d.put_file("\\" + hyou + ".TXT", "hyou");
    d.put_folder("\\" + hyou);
    d.put_file("\\" + hyou + "\\B.TXT", "in hyou");
    d.put_file("\\A:1.TXT", "colon");
    d.put_file("\\B\x81", "lone lead byte");
    d.list_dots = true;
    ASSERT_TRUE(run_backup(d, dir, "\\", {}, hooks).ok());

    EXPECT_EQ(read_file(dir + "/表.TXT"), "hyou");
    EXPECT_EQ(read_file(dir + "/表/B.TXT"), "in hyou");
    // The colon introduces an escape of two hex digits, so a colon in the name is itself written
    // as :3A. The lone byte 0x81 below becomes :81 by the same rule.
    EXPECT_EQ(read_file(dir + "/A:3A1.TXT"), "colon");
    EXPECT_EQ(read_file(dir + "/B:81"), "lone lead byte");
    EXPECT_EQ(snapshot(dir, false).entries.size(), 5u) << "nothing for \".\" and \"..\"";
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1) << "nothing outside";

    MemoryDevice formatted;
    ASSERT_TRUE(run_restore(formatted, dir, std::nullopt, {}, hooks).ok());
    d.list_dots = false;
    EXPECT_EQ(formatted.contents(), d.contents()) << "the device's own bytes come back";
}

// The second run must be turned away with a reason, and work again once the lock is released.
TEST_F(SyncRunTest, OneBackupAtATimeIntoAFolder) {
    ASSERT_TRUE(backup().ok());
    const int other_run = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(other_run, LOCK_EX), 0);
    // Gives the refused run something to fetch, so the unchanged download count shows that it
    // stopped before copying.
    device.put_file("\\NEW.TXT", "new");
    const Summary s = backup();
    ::close(other_run);
    EXPECT_EQ(s.end, RunEnd::LocalFailed);
    EXPECT_NE(s.why.text.find("another backup into it is running"), std::string::npos) << s.why.text;
    EXPECT_EQ(device.downloads.size(), 3u);
    EXPECT_TRUE(backup().ok());
}

// With delete_gone set, files that were not seen because their folder could not be listed must not
// be taken for gone.
TEST_F(SyncRunTest, AFolderTheDeviceWillNotListLosesNothingOfItsBackup) {
    ASSERT_TRUE(backup().ok());
    device.refuse_list.insert("\\LOGS");
    SyncOptions remove;
    remove.delete_gone = true;
    const Summary s = backup(remove);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(lines(), (std::vector<std::string>{"folder    LOGS/: device status 4"}));
    EXPECT_EQ(read_file(dir + "/LOGS/LOG01.TXT"), std::string(1000, 'x'));
    EXPECT_TRUE(verify(nullptr).ok());

    // Refusing the top folder ends the run with DeviceFolder, whereas a refused subfolder is one
    // failed item.
    device.refuse_list.insert("\\");
    EXPECT_EQ(backup().end, RunEnd::DeviceFolder);
    // The backup was made from the root, so another device folder may not go into it. \LOGS is
    // still refused here, yet the answer is WrongFolder and not DeviceFolder: the mismatch takes
    // precedence over the failed listing.
    EXPECT_EQ(run_backup(device, dir, "\\LOGS", {}, hooks).end, RunEnd::WrongFolder);
}

}  // namespace
}  // namespace hostlink::posix
