// libhostlink-emulator through its C calls: a device that starts on a
// seeded folder and goes with its terminal, and refusals that say why in
// the caller's buffer, however small.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/emulator_library.h"

namespace {

namespace fs = std::filesystem;

fs::path fresh_folder(const std::string& name) {
    const fs::path dir = fs::path(testing::TempDir()) / ("emulator_library_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The threads of this process: the device's server is one while it runs. (Not its terminal's path, which
// another program may be given as soon as it is free.)
std::size_t threads() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(EmulatorLibrary, ServesASeededFolderUntilStoppedAndOneProgramAtATime) {
    const std::size_t before = threads();
    const fs::path dir = fresh_folder("seeded") / "device";  // missing: made, its flash seeded
    char error[256] = "untouched";
    hl_emulator* emulator = hl_emulator_start(dir.c_str(), nullptr, error, sizeof error);
    ASSERT_NE(emulator, nullptr) << error;
    const std::string port = hl_emulator_port(emulator);
    EXPECT_TRUE(fs::exists(port)) << port;
    EXPECT_TRUE(fs::exists(dir / "flash" / "README.TXT"));
    EXPECT_EQ(threads(), before + 1);
    // The folder is held while it is served, as a real device's port would be.
    EXPECT_EQ(hl_emulator_start(dir.c_str(), nullptr, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find("another program is using the emulator"), std::string::npos) << error;
    hl_emulator_stop(emulator);
    EXPECT_EQ(threads(), before);
    hl_emulator_stop(nullptr);
}

TEST(EmulatorLibrary, RefusalsSayWhyWithinTheBuffer) {
    const fs::path dir = fresh_folder("refused");
    const fs::path file = dir / "file";
    ASSERT_TRUE(std::ofstream(file).good());
    const std::string under_a_file = (file / "device").string();
    struct Case {
        const char* dir;
        size_t error_size;
    };
    for (const Case c :
         {Case{nullptr, 256}, Case{"", 256}, Case{under_a_file.c_str(), 256}, Case{under_a_file.c_str(), 4}}) {
        char error[256];
        std::memset(error, 'x', sizeof error);
        EXPECT_EQ(hl_emulator_start(c.dir, nullptr, error, c.error_size), nullptr) << (c.dir ? c.dir : "NULL");
        const size_t length = strnlen(error, sizeof error);
        EXPECT_LT(length, c.error_size);  // always terminated inside the caller's buffer
        EXPECT_GT(length, 0u);
    }
    EXPECT_EQ(hl_emulator_start("", nullptr, nullptr, 0), nullptr);  // no buffer at all
}

TEST(EmulatorLibrary, CommandLineDirIsTheCommandLinesFolder) {
    ASSERT_EQ(setenv("XDG_STATE_HOME", "/some/state", 1), 0);
    char out[64];
    ASSERT_EQ(hl_emulator_command_line_dir(out, sizeof out), 0);
    EXPECT_STREQ(out, "/some/state/hostlink/emulator");
    char small[4];
    EXPECT_EQ(hl_emulator_command_line_dir(small, sizeof small), -1);  // cut: not a folder to use
    EXPECT_STREQ(small, "/so");
    unsetenv("XDG_STATE_HOME");
}

}  // namespace
