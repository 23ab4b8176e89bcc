// Mapping device names onto the flash folder: nothing may reach outside it.
#include "pc_side.h"

#include <unistd.h>

#include "emulator/flash.h"

namespace emutest {
namespace {

namespace st = hl::emu::status;
namespace fs = std::filesystem;
using hl::emu::FlashFs;

// Each row gives a name, the status due and, for an accepted name, its parts and whether it starts
// at the root. In refused rows the last two columns are not compared.
TEST(FlashNames, SplitAndRefuse) {
    struct Case {
        std::string name;
        uint16_t status;
        bool absolute;
        std::vector<std::string> parts;
    };
    // A trailing separator is dropped, but an empty part in the middle refuses the name, as does
    // an empty name. The row with a NUL gives its length, 6, because a plain literal would end at
    // the NUL; split_name() must do that cut itself and return "X".
    const Case cases[] = {
        {"\\", st::kOk, true, {}},
        {"A.TXT", st::kOk, false, {"A.TXT"}},
        {"\\DIR\\SUB\\", st::kOk, true, {"DIR", "SUB"}},
        {std::string("X\0junk", 6), st::kOk, false, {"X"}},
        // Shift-JIS: 0x95 0x5C is one character, not a separator.
        {"\x95\x5C.TXT", st::kOk, false, {"\x95\x5C.TXT"}},
        {"..", st::kBadName, false, {}},
        {"..\\X", st::kBadName, false, {}},
        {"\\DIR\\..\\..\\X", st::kBadName, false, {}},
        {".", st::kBadName, false, {}},
        {"C:\\X", st::kBadName, false, {}},
        {"C:X", st::kBadName, false, {}},
        {"\\\\SERVER\\SHARE", st::kBadName, false, {}},
        {"A/B", st::kBadName, false, {}},
        {"/etc/passwd", st::kBadName, false, {}},
        {"A\\\\B", st::kBadName, false, {}},
        {"", st::kBadName, false, {}},
        {"TAB\tNAME", st::kBadName, false, {}},
        {"ABCDEFGHI.TXT", st::kBadName, false, {}},  // 13 bytes
        {"*.TXT", st::kBadName, false, {}},
        {"\x95", st::kBadName, false, {}},  // half a character
    };
    for (const auto& c : cases) {
        // Both outputs start afresh for every row, so a result cannot be left over from the row
        // before.
        bool absolute = false;
        std::vector<std::string> parts;
        EXPECT_EQ(FlashFs::split_name(c.name, absolute, parts), c.status) << c.name;
        if (c.status == st::kOk) {
            EXPECT_EQ(absolute, c.absolute) << c.name;
            EXPECT_EQ(parts, c.parts) << c.name;
        }
    }
}

TEST(FlashNames, NothingOutsideTheFolderIsReachable) {
    TempDir dir;
    // The flash is a subfolder of the temporary one, so the secret lies just outside it, where a
    // single ".." would reach it.
    write_file(dir.path() / "SECRET.TXT", bytes("secret"));
    fs::create_directories(dir.path() / "flash" / "IN");
    FlashFs flash(dir.path() / "flash");
    // A symbolic link inside the flash is not followed.
    ASSERT_EQ(symlink((dir.path() / "SECRET.TXT").c_str(), (dir.path() / "flash" / "LINK.TXT").c_str()), 0);
    // UP points at the parent folder. "UP\SECRET.TXT" holds no "..", so checking the name alone
    // would let it through; the link itself has to be noticed.
    ASSERT_EQ(symlink(dir.path().c_str(), (dir.path() / "flash" / "UP").c_str()), 0);

    Bytes data;
    hl::emu::FileFacts facts;
    for (const char* name :
         {"..\\SECRET.TXT", "\\..\\SECRET.TXT", "IN\\..\\..\\SECRET.TXT", "LINK.TXT", "UP\\SECRET.TXT"})
        EXPECT_NE(flash.read_file(name, data, facts), st::kOk) << name;
    // Every call that changes something gets a way out: through the name, through a linked folder,
    // or through the target of a rename. Only kOk is ruled out; which refusal comes back is left
    // open.
    EXPECT_NE(flash.write_file("..\\NEW.TXT", bytes("x")), st::kOk);
    EXPECT_NE(flash.make_dir("UP\\NEWDIR"), st::kOk);
    EXPECT_NE(flash.change_dir(".."), st::kOk);
    EXPECT_NE(flash.rename("IN", "..\\MOVED"), st::kOk);
    EXPECT_NE(flash.remove_file("LINK.TXT"), st::kOk);
    // The statuses alone would not show a call that reports failure and acts all the same, so the
    // host folder is looked at directly.
    EXPECT_FALSE(fs::exists(dir.path() / "NEW.TXT"));
    EXPECT_FALSE(fs::exists(dir.path() / "NEWDIR"));
    EXPECT_FALSE(fs::exists(dir.path() / "MOVED"));
    EXPECT_EQ(read_file(dir.path() / "SECRET.TXT"), bytes("secret"));

    std::vector<hl::emu::FlashEntry> entries;
    ASSERT_EQ(flash.list("\\", entries), st::kOk);
    // The folder holds IN, LINK.TXT and UP, and only the real one may appear.
    ASSERT_EQ(entries.size(), 1u) << "links are not listed";
    EXPECT_EQ(entries[0].name, "IN");
    // Formatting removes the links, not what they point to.
    EXPECT_EQ(flash.format(), st::kOk);
    EXPECT_EQ(read_file(dir.path() / "SECRET.TXT"), bytes("secret"));
}

TEST(FlashNames, HostNamesThatNoDeviceNameCanReachAreNotListed) {
    TempDir dir;
    // This name has 20 bytes, and split_name() already refuses 13. Listed, it would be a file that
    // the PC sees but cannot open.
    write_file(dir.path() / "A_VERY_LONG_NAME.TXT", bytes("x"));
    write_file(dir.path() / "OK.TXT", bytes("x"));
    FlashFs flash(dir.path());
    std::vector<hl::emu::FlashEntry> entries;
    ASSERT_EQ(flash.list("\\", entries), st::kOk);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "OK.TXT");
}

TEST(FlashNames, WildcardsCountShiftJisCharacters) {
#ifdef __EMSCRIPTEN__
    // The skip returns from the test at run time; the rest must still compile for this platform.
    GTEST_SKIP() << "emscripten's file system keeps names as UTF-8: a Shift-JIS name does not survive in it";
#endif
    TempDir dir;
    for (const char* name : {"A.TXT", "AB.TXT", "\x95\x5C.TXT"}) write_file(dir.path() / name, bytes("x"));
    FlashFs flash(dir.path());
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"?.TXT", {"A.TXT", "\x95\x5C.TXT"}},  // 0x95 0x5C is one character
        {"??.TXT", {"AB.TXT"}},
    };
    for (const auto& [pattern, expected] : cases) {
        std::vector<hl::emu::FlashEntry> entries;
        ASSERT_EQ(flash.list(pattern, entries), st::kOk) << pattern;
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        // The order counts as well: "A.TXT" begins with 0x41 and must come before the name that
        // begins with 0x95.
        EXPECT_EQ(names, expected) << pattern;
    }
}

// The samples hold names as the device stores them, Shift-JIS bytes whose second byte may be a backslash.
TEST(FlashNames, NameSamplesAreTheDevicesBytesAndReachableByThem) {
#ifdef __EMSCRIPTEN__
    GTEST_SKIP() << "emscripten's file system keeps names as UTF-8: a Shift-JIS name does not survive in it";
#endif
    TempDir dir;
    ASSERT_TRUE(FlashFs::seed_name_samples(dir.path()));
    // To a POSIX host 0x5C is an ordinary byte, so each of these names is a single entry and not a
    // path. That lets the checks look at the stored bytes without FlashFs.
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "\x95\x5C.TXT"));                                       // 表.TXT
    EXPECT_TRUE(fs::is_directory(dir.path() / "\x93\xFA\x96\x7B"));                                      // 日本
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "\x93\xFA\x96\x7B" / "\x83\x5C\x83\x74\x83\x67.TXT"));  // ソフト.TXT
    FlashFs flash(dir.path());
    // The second path is the root's separator and then the folder's four bytes. Both listings are
    // compared in order, so 0x93 comes before 0x95.
    const std::pair<const char*, std::vector<std::string>> listings[] = {
        {"\\", {"\x93\xFA\x96\x7B", "\x95\x5C.TXT"}},
        {"\\\x93\xFA\x96\x7B", {"\x83\x5C\x83\x74\x83\x67.TXT"}},
    };
    for (const auto& [path, expected] : listings) {
        std::vector<hl::emu::FlashEntry> entries;
        ASSERT_EQ(flash.list(path, entries), st::kOk) << path;
        std::vector<std::string> names;
        for (const auto& e : entries) names.push_back(e.name);
        EXPECT_EQ(names, expected) << path;
    }
    // The second name must split into two parts, not three, because the 5C after 83 belongs to a
    // character. It also asks for ".txt" where the sample is stored as ".TXT", so the lookup has
    // to ignore case.
    for (const char* name : {"\x95\x5C.TXT", "\\\x93\xFA\x96\x7B\\\x83\x5C\x83\x74\x83\x67.txt"}) {
        Bytes data;
        hl::emu::FileFacts facts;
        EXPECT_EQ(flash.read_file(name, data, facts), st::kOk) << name;
        EXPECT_GT(facts.size, 0u) << name;
    }
}

}  // namespace
}  // namespace emutest
