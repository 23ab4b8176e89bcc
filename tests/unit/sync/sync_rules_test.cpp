// The backup rules on their own: dates, paths, and the plans of a backup, a
// restore and a check, from a device tree and a manifest made by hand.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "hostlink/sync/sync_paths.h"
#include "hostlink/sync/sync_plan.h"
#include "hostlink/sync/sync_report.h"
#include "memory_device.h"

namespace hostlink::sync {
namespace {

using testing::dos_date;
using testing::dos_time;

Record file(const std::string& device_path, std::uint64_t size, std::uint16_t time = dos_time(10, 0, 0),
            std::uint16_t date = dos_date(2024, 3, 1)) {
    Record r;
    r.device_path = device_path;
    r.local_path = device_path;
    for (char& c : r.local_path)
        if (c == '\\') c = '/';
    r.size = size;
    r.dos_date = date;
    r.dos_time = time;
    r.sha256 = std::string(64, 'a');
    return r;
}

// A folder has size 0 and no digest, but keeps the default date and time of file.
Record folder(const std::string& device_path) {
    Record r = file(device_path, 0);
    r.folder = true;
    r.sha256.clear();
    return r;
}

Manifest manifest_of(std::vector<Record> records) {
    Manifest m;
    m.device_folder = "\\";
    for (Record& r : records) m.records[r.device_path] = r;
    return m;
}

// Each action as "kind path", in plan order; verbose-only ones marked with '~'.
std::vector<std::string> lines(const std::vector<Action>& plan) {
    std::vector<std::string> out;
    for (const Action& a : plan)
        out.push_back(std::string(a.verbose_only ? "~" : "") + kind_word(a.kind) + " " + a.record.device_path);
    return out;
}

TEST(SyncRulesTest, FilesDifferBySizeOrByADateMoreThanTwoSecondsApart) {
    struct Case {
        const char* what;
        Record a, b;
        bool differs;
    };
    // The difference must be taken in real time, not in packed numbers: 10:00:58 and 10:01:00 are
    // 2 seconds apart, yet their packed times differ by 3. From 23:59:58 on 28 February to
    // midnight of 1 March it is 2 seconds in 2023, but a day and 2 seconds in 2024.
    const Case cases[] = {
        {"the same", file("A", 5), file("A", 5), false},
        {"another size", file("A", 5), file("A", 6), true},
        {"2 s later", file("A", 5, dos_time(10, 0, 2)), file("A", 5), false},
        {"2 s earlier", file("A", 5), file("A", 5, dos_time(10, 0, 2)), false},
        {"4 s later", file("A", 5, dos_time(10, 0, 4)), file("A", 5), true},
        {"across a minute", file("A", 5, dos_time(10, 0, 58)), file("A", 5, dos_time(10, 1, 0)), false},
        {"across the end of February", file("A", 5, dos_time(23, 59, 58), dos_date(2023, 2, 28)),
         file("A", 5, dos_time(0, 0, 0), dos_date(2023, 3, 1)), false},
        {"across a leap day", file("A", 5, dos_time(23, 59, 58), dos_date(2024, 2, 28)),
         file("A", 5, dos_time(0, 0, 0), dos_date(2024, 3, 1)), true},
        {"a day apart", file("A", 5, dos_time(10, 0, 0), dos_date(2024, 3, 2)), file("A", 5), true},
    };
    for (const Case& c : cases) EXPECT_EQ(differs(c.a, c.b), c.differs) << c.what;
}

TEST(SyncRulesTest, DevicePathsKeepDoubleByteCharactersWhole) {
    const std::string hyou = "\x95\x5C";  // 表: its second byte is '\'
    EXPECT_EQ(absolute_device_folder(""), "\\");
    EXPECT_EQ(absolute_device_folder("/"), "\\");
    // Slashes count as separators, and doubled or trailing ones go. In the last of these cases the
    // final 0x5C is half of 表 and must stay.
    EXPECT_EQ(absolute_device_folder("LOGS/2024/"), "\\LOGS\\2024");
    EXPECT_EQ(absolute_device_folder("\\\\LOGS\\"), "\\LOGS");
    EXPECT_EQ(absolute_device_folder(hyou), "\\" + hyou);

    // A usable name is a single path part, so a separator rules it out, while 0x81, a lead byte
    // with nothing after it, is accepted.
    for (const char* bad : {"", ".", "..", "A\\B", "\\A"}) EXPECT_FALSE(is_usable_name(bad)) << bad;
    for (const std::string& good : {std::string("A.TXT"), hyou + ".TXT", std::string("A\x81")})
        EXPECT_TRUE(is_usable_name(good)) << good;

    EXPECT_TRUE(is_beneath("LOGS", "LOGS\\A"));
    EXPECT_TRUE(is_beneath(hyou, hyou + "\\A"));
    // A folder is not beneath itself, and LOGSX shares the letters of LOGS without being inside
    // it: the match must end at a separator.
    EXPECT_FALSE(is_beneath("LOGS", "LOGS"));
    EXPECT_FALSE(is_beneath("LOGS", "LOGSX\\A"));

    // Whole parts between slashes are judged: an empty part, a single dot or a double dot is
    // refused, while ..a and a.. are ordinary names.
    for (const char* outside : {"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/.", ".", "a/"})
        EXPECT_FALSE(is_inside_path(outside)) << outside;
    for (const char* inside : {"a", "a/b", "..a", "a../b", ".hidden"}) EXPECT_TRUE(is_inside_path(inside)) << inside;
}

// A device and a backup that differ in every way a backup knows of.
class BackupPlanTest : public ::testing::Test {
protected:
    BackupPlanTest() {
        // LATER is 4 seconds newer than its record below and counts as changed; CLOSE is 2 seconds
        // newer and does not. LOST is equal on both sides but has no stored copy.
        tree.nodes = {file("SAME", 5),
                      file("NEW", 5),
                      file("BIGGER", 9),
                      file("LATER", 5, dos_time(10, 0, 4)),
                      file("CLOSE", 5, dos_time(10, 0, 2)),
                      file("LOST", 5),
                      folder("DIR"),
                      file("DIR\\IN", 5),
                      folder("LOGS")};
        // LOGS is seen but its contents are not, so the absence of LOGS\OLD from the tree proves
        // nothing about that file.
        tree.unlisted = {"LOGS"};
        manifest = manifest_of({file("SAME", 5), file("BIGGER", 5), file("LATER", 5), file("CLOSE", 5), file("LOST", 5),
                                folder("DIR"), file("DIR\\IN", 5), folder("LOGS"), file("LOGS\\OLD", 5),
                                file("GONE", 5), folder("GONEDIR"), file("GONEDIR\\X", 5)});
        // stored stands for the local files that are present. Leaving LOST out is what turns an
        // equal file into a repair.
        for (const auto& [path, r] : manifest.records)
            if (path != "LOST") stored.insert(r.local_path);
    }

    DeviceTree tree;
    Manifest manifest;
    std::set<std::string> stored;
};

TEST_F(BackupPlanTest, CopiesWhatIsNewOrChangedAndKeepsWhatIsGone) {
    // The device's entries come first, in the order of the tree, then what is gone in reverse path
    // order, so GONEDIR\X stands before GONEDIR. LOGS\OLD gets no line at all.
    EXPECT_EQ(lines(plan_backup(tree, manifest, stored, false)),
              (std::vector<std::string>{"~unchanged SAME", "new NEW", "changed BIGGER", "changed LATER",
                                        "~unchanged CLOSE", "repaired LOST", "~unchanged DIR", "~unchanged DIR\\IN",
                                        "~unchanged LOGS", "kept GONEDIR\\X", "kept GONEDIR", "kept GONE"}));
}

TEST_F(BackupPlanTest, DeletesWhatIsGoneDeepestFirstButNothingInAFolderItCouldNotList) {
    // The delete flag turns the three kept lines into deleted ones and changes nothing else.
    // Contents come before their folder, so it is empty when its turn comes.
    EXPECT_EQ(lines(plan_backup(tree, manifest, stored, true)),
              (std::vector<std::string>{"~unchanged SAME", "new NEW", "changed BIGGER", "changed LATER",
                                        "~unchanged CLOSE", "repaired LOST", "~unchanged DIR", "~unchanged DIR\\IN",
                                        "~unchanged LOGS", "deleted GONEDIR\\X", "deleted GONEDIR", "deleted GONE"}));
}

TEST_F(BackupPlanTest, AFileKeptEarlierIsKeptQuietlyAndComesBackWhenListedAgain) {
    // With the mark already set, GONE moves to the verbose-only actions; in the first test,
    // without the mark, it was an ordinary line.
    manifest.records["GONE"].kept = true;
    manifest.records["SAME"].kept = true;
    const auto plan = plan_backup(tree, manifest, stored, false);
    const auto gone =
        std::find_if(plan.begin(), plan.end(), [](const Action& a) { return a.record.device_path == "GONE"; });
    ASSERT_NE(gone, plan.end());
    EXPECT_EQ(gone->kind, ItemKind::Kept);
    EXPECT_TRUE(gone->verbose_only);
    EXPECT_EQ(plan.front().kind, ItemKind::Unchanged);
    EXPECT_FALSE(plan.front().record.kept) << "listed again: no longer kept";
}

// What a backup does where the device renamed or retyped something it holds.
TEST(BackupRenamePlanTest, FollowsACaseOnlyRenameAndReplacesWhatTurnedFromFileToFolderOrBack) {
    struct Case {
        const char* what;
        std::vector<Record> manifest, device;
        bool delete_gone;
        std::vector<std::string> plan;
    };
    // A rename comes first, and the file is then compared under its new name. One action renames a
    // folder with its contents, so logs\A has no rename of its own. Where a name changes its type,
    // the old item must give up the place before the new one takes it. Without deletion one
    // replaced line covers the whole folder; with deletion each item has its line, the folder
    // last.
    const Case cases[] = {
        {"a file renamed",
         {file("HELLO.TXT", 5)},
         {file("hello.txt", 5)},
         false,
         {"renamed hello.txt", "~unchanged hello.txt"}},
        {"a file renamed and changed",
         {file("HELLO.TXT", 5)},
         {file("hello.txt", 6)},
         false,
         {"renamed hello.txt", "changed hello.txt"}},
        {"a folder renamed takes what it holds along",
         {folder("LOGS"), file("LOGS\\A", 5)},
         {folder("logs"), file("logs\\A", 5)},
         true,
         {"renamed logs", "~unchanged logs", "~unchanged logs\\A"}},
        {"a file turned folder, kept",
         {file("NAME", 5)},
         {folder("NAME"), file("NAME\\X", 5)},
         false,
         {"replaced NAME", "folder NAME", "new NAME\\X"}},
        {"a file turned folder, deleted",
         {file("NAME", 5)},
         {folder("NAME"), file("NAME\\X", 5)},
         true,
         {"deleted NAME", "folder NAME", "new NAME\\X"}},
        {"a folder turned file, kept with what it held",
         {folder("DIR"), file("DIR\\A", 5), file("DIR\\B", 5)},
         {file("DIR", 5)},
         false,
         {"replaced DIR", "new DIR"}},
        {"a folder turned file, deleted deepest first",
         {folder("DIR"), file("DIR\\A", 5), file("DIR\\B", 5)},
         {file("DIR", 5)},
         true,
         {"deleted DIR\\B", "deleted DIR\\A", "deleted DIR", "new DIR"}},
    };
    for (const Case& c : cases) {
        const Manifest m = manifest_of(c.manifest);
        std::set<std::string> stored;
        // With every record stored, no repair mixes into the plans.
        for (const Record& r : c.manifest) stored.insert(r.local_path);
        DeviceTree tree;
        tree.nodes = c.device;
        const std::vector<Action> plan = plan_backup(tree, m, stored, c.delete_gone);
        EXPECT_EQ(lines(plan), c.plan) << c.what;
        for (const Action& a : plan) {
            // These two kinds concern the old item that gives way, so the check of the device's
            // current name does not apply to them.
            if (a.kind == ItemKind::Deleted || a.kind == ItemKind::Replaced) continue;
            EXPECT_EQ(a.record.local_path, file(a.record.device_path, 0).local_path)
                << c.what << ": " << a.record.device_path << " keeps the local name of the device's";
        }
    }
}

TEST(RestorePlanTest, SendsWhatTheDeviceLacksOrHasOtherwiseAndLeavesKeptFilesOut) {
    Manifest m = manifest_of(
        {folder("DIR"), file("DIR\\A", 5), file("SAME", 5), file("OLDER", 5), file("KEPT", 5), folder("WAS_FILE")});
    // The device holds KEPT with 7 bytes against 5 here, so the mark is what keeps it out of the
    // plan.
    m.records["KEPT"].kept = true;
    DeviceTree tree;
    // OLDER is an hour behind the backup, and WAS_FILE is a file where the backup has a folder.
    // EXTRA, X and X\Y are unknown to the backup and go when deletion is asked for; LOGS is
    // unknown too, but stays because it could not be listed.
    tree.nodes = {file("SAME", 5),     file("OLDER", 5, dos_time(9, 0, 0)),
                  file("WAS_FILE", 5), file("EXTRA", 5),
                  file("KEPT", 7),     folder("X"),
                  file("X\\Y", 5),     folder("LOGS")};
    tree.unlisted = {"LOGS"};
    EXPECT_EQ(
        lines(plan_restore(m, tree, false)),
        (std::vector<std::string>{"folder DIR", "new DIR\\A", "changed OLDER", "~unchanged SAME", "folder WAS_FILE"}));
    EXPECT_EQ(lines(plan_restore(m, tree, true)),
              (std::vector<std::string>{"folder DIR", "new DIR\\A", "changed OLDER", "~unchanged SAME",
                                        "folder WAS_FILE", "deleted X\\Y", "deleted X", "deleted EXTRA"}))
        << "what the backup holds stays, kept or not, and nothing in a folder that could not be listed goes";
}

TEST(DeviceCheckPlanTest, FindsWhatChangedOnTheDeviceSinceTheBackup) {
    Manifest m = manifest_of(
        {file("SAME", 5), file("CHANGED", 5), file("GONE", 5), file("KEPT", 5), folder("LOGS"), file("LOGS\\A", 5)});
    m.records["KEPT"].kept = true;
    DeviceTree tree;
    // SAME is 2 seconds off and still counts as unchanged. KEPT is absent here without being
    // reported gone, as its mark says so already, and LOGS\A gets no line because LOGS was not
    // listed.
    tree.nodes = {file("SAME", 5, dos_time(10, 0, 2)), file("CHANGED", 6), file("ADDED", 5), folder("LOGS")};
    tree.unlisted = {"LOGS"};
    // The backup's records come first in path order, then what is new on the device.
    EXPECT_EQ(
        lines(plan_device_check(m, tree)),
        (std::vector<std::string>{"changed CHANGED", "gone GONE", "~unchanged LOGS", "~unchanged SAME", "new ADDED"}));
}

}  // namespace
}  // namespace hostlink::sync
