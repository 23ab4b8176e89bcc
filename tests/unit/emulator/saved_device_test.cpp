// The built-in emulator's folder: one process at a time, a flash that is
// made whole or not at all, and what it keeps of the clock and system file.
#include "emulator/saved_device.h"

#include "pc_side.h"

namespace emutest {
namespace {

namespace fs = std::filesystem;
using hl::emu::SavedDevice;

TEST(SavedDevice, ASecondUserIsRefusedWithTheFirstOnesName) {
    TempDir dir;
    {
        // The inner block ends the first user's life before the last check, which needs the folder
        // free.
        SavedDevice first(dir.path() / "emu", "hostlink --emulator mount /m -f");
        try {
            // Both users live in one process here, so a lock owned by the process, such as
            // fcntl's, would not refuse the second.
            SavedDevice second(dir.path() / "emu", "hostlink --emulator ls");
            FAIL() << "the folder was taken twice";
        } catch (const hl::emu::DeviceInUse& e) {
            EXPECT_EQ(std::string(e.what()), "hostlink --emulator mount /m -f (pid " + std::to_string(getpid()) + ")");
        }
    }
    EXPECT_NO_THROW(SavedDevice(dir.path() / "emu", "hostlink --emulator ls")) << "free again once the first is gone";
}

TEST(SavedDevice, TheFlashIsMadeOnceAndWhole) {
    TempDir dir;
    SavedDevice saved(dir.path(), "test");
    ASSERT_TRUE(saved.is_new());
    std::string error;
    // This fill leaves a file behind and then fails. It writes through the pointer unchecked, so
    // it must not be given a null one.
    const auto half_way = [](const fs::path& flash, std::string* why) {
        write_file(flash / "A.TXT", bytes("a"));
        *why = "disk full";
        return false;
    };
    EXPECT_FALSE(saved.create_flash(half_way, &error));
    EXPECT_EQ(error, "disk full");
    EXPECT_TRUE(saved.is_new()) << "a fill cut short leaves no flash";
    const auto fill = [](const fs::path& flash, std::string*) {
        write_file(flash / "B.TXT", bytes("b"));
        return true;
    };
    ASSERT_TRUE(saved.create_flash(fill, &error)) << error;
    EXPECT_FALSE(saved.is_new());
    EXPECT_EQ(read_file(saved.flash_dir() / "B.TXT"), bytes("b"));
    // The file of the failed fill must not turn up in the flash made by the next one.
    EXPECT_FALSE(fs::exists(saved.flash_dir() / "A.TXT"));
    // An empty flash (a format) is no new device.
    fs::remove(saved.flash_dir() / "B.TXT");
    EXPECT_FALSE(saved.is_new());
}

TEST(SavedDevice, KeepsTheClockOffsetAndSystemFileForTheNextRunUntilForgotten) {
    TempDir dir;
    std::array<uint8_t, 512> sys{};
    // The first and last bytes are marked, so a shifted or shortened copy shows.
    sys[0] = 0x5A;
    sys[511] = 0xA5;
    {
        SavedDevice first_run(dir.path(), "test");
        EXPECT_EQ(first_run.clock_offset(), 0);
        EXPECT_TRUE(first_run.system_file().empty());
        // The offset is negative, so its sign has to survive the file. Both values are kept before
        // the flash exists, and making it must not wipe them.
        ASSERT_TRUE(first_run.keep_clock_offset(-86400));
        ASSERT_TRUE(first_run.keep_system_file(sys));
        ASSERT_TRUE(first_run.create_flash([](const fs::path&, std::string*) { return true; }, nullptr));
    }
    SavedDevice next_run(dir.path(), "test");
    EXPECT_FALSE(next_run.is_new());
    EXPECT_EQ(next_run.clock_offset(), -86400);
    EXPECT_EQ(next_run.system_file(), std::vector<uint8_t>(sys.begin(), sys.end()));
    std::string error;
    // Forgetting takes flash, clock and system file together, while this object still holds the
    // folder.
    ASSERT_TRUE(next_run.forget(&error)) << error;
    EXPECT_TRUE(next_run.is_new());
    EXPECT_EQ(next_run.clock_offset(), 0);
    EXPECT_TRUE(next_run.system_file().empty());
}

// Whatever else lies in the files is no clock and no system file.
TEST(SavedDevice, DamagedFilesCountAsNoneKept) {
    TempDir dir;
    SavedDevice saved(dir.path(), "test");
    // Trailing letters spoil the whole text, so "12x" is not 12. Twenty nines overflow int64_t and
    // count as 0, not as its largest value. The last row shows that a newline at the end is
    // accepted.
    const std::pair<const char*, int64_t> clocks[] = {{"", 0}, {"12x\n", 0}, {"99999999999999999999", 0}, {"-5\n", -5}};
    for (const auto& [text, expected] : clocks) {
        // The object stays open while the file changes, so clock_offset() must read it at each
        // call.
        write_file(dir.path() / "clock-offset", bytes(text));
        EXPECT_EQ(saved.clock_offset(), expected) << text;
    }
    // One byte short of 512: the system file is taken whole or not at all.
    write_file(dir.path() / "system-file", Bytes(511, 1));
    EXPECT_TRUE(saved.system_file().empty());
}

}  // namespace
}  // namespace emutest
