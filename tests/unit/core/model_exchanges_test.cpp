// Whole exchanges of every kind - listing, download, upload, the system file
// read and written - run by the engine against the emulator's device model on
// its demo flash, time the simulated 500 ms tick. They show the core and the
// model agree end to end wherever both are built (natively and as
// WebAssembly, where the flash is a folder in memory).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "emulator/device.h"
#include "emulator/flash.h"
#include "hostlink/command/dir_entry.h"
#include "scripted_device.h"

namespace hostlink::testing {
namespace {

// The handle calls' arguments: unattended, no overall limit.
constexpr CallArgs kUnattended{1, 0, 3};

// The stamp the demo flash gives every file.
constexpr std::uint16_t kDemoTime = (3 << 11) | (4 << 5) | 3;
constexpr std::uint16_t kDemoDate = ((2024 - 1980) << 9) | (1 << 5) | 2;

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The device model behind the fake line, already linked, its clock the ticks'.
class ModelRig {
public:
    ModelRig() {
        // Other test processes, of this build or another, share the folder.
        flash_ = std::filesystem::temp_directory_path() /
                 ("hostlink-model-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                  "-" + std::to_string(std::random_device{}()));
        std::filesystem::remove_all(flash_);
        EXPECT_TRUE(hl::emu::FlashFs::seed_demo(flash_));
        hl::emu::Config config;
        config.flash_dir = flash_;
        device_ = std::make_unique<hl::emu::Device>(config);
        p.link.port_open = true;
        p.device = [this](const Bytes& w) { return device_->on_bytes(w, now()); };
        p.link.after_tick = [this] {
            Bytes out = device_->on_time(now());
            if (!out.empty()) p.pending.push_back(std::move(out));
        };
        const Bytes answer(wire::kHelloAnswer.begin(), wire::kHelloAnswer.end());
        device_->on_time(now());
        device_->on_bytes(answer, now());
        EXPECT_TRUE(device_->linked());
    }
    ~ModelRig() { std::filesystem::remove_all(flash_); }

    std::uint64_t now() const { return static_cast<std::uint64_t>(p.link.ticks) * kTickPeriodMs; }
    const hl::emu::Device& device() const { return *device_; }
    Bytes flash_file(const char* name) const { return read_file(flash_ / name); }

    FakePlatform p;

private:
    std::filesystem::path flash_;
    std::unique_ptr<hl::emu::Device> device_;
};

TEST(ModelExchanges, ListingGathersEveryPageOfAFolder) {
    ModelRig rig;
    std::array<std::uint8_t, 23 * kDirEntryBytes> entries{};
    int value = -1;
    ASSERT_EQ(rig.p.frame.dir(kUnattended, "LOGS", entries.data(), static_cast<int>(entries.size()), &value, nullptr),
              23)
        << "five pages of five, the last short";
    for (int i = 0; i < 23; ++i) {
        const DirEntry e = decode_dir_entry(
            std::span<const std::uint8_t, kDirEntryBytes>(entries.data() + i * kDirEntryBytes, kDirEntryBytes));
        char name[16];
        std::snprintf(name, sizeof name, "LOG%02d.TXT", i + 1);
        EXPECT_EQ(e.name, name);
        EXPECT_EQ(e.size, 8u) << name;
        EXPECT_EQ(e.dos_date, kDemoDate) << name;
        EXPECT_EQ(e.dos_time, kDemoTime) << name;
    }
}

// A file of whole blocks, many of them, and one whose last block is mostly
// padding that must not reach the PC.
TEST(ModelExchanges, DownloadBringsTheFileWithItsStamp) {
    for (const char* name : {"BIG.BIN", "B130.BIN"}) {
        ModelRig rig;
        EXPECT_EQ(rig.p.frame.download(kUnattended, name, "C:\\f", nullptr), 0) << name;
        EXPECT_TRUE(rig.p.files.committed) << name;
        EXPECT_EQ(rig.p.files.written, rig.flash_file(name)) << name;
        EXPECT_EQ(rig.p.files.date, kDemoDate) << name;
        EXPECT_EQ(rig.p.files.time, kDemoTime) << name;
    }
}

TEST(ModelExchanges, UploadLeavesTheFileOnTheFlash) {
    ModelRig rig;
    rig.p.files.content = pattern(1000);
    EXPECT_EQ(rig.p.frame.upload(kUnattended, "C:\\up", "UP.BIN", nullptr), 0);
    EXPECT_TRUE(rig.p.files.upload_closed);
    EXPECT_EQ(rig.flash_file("UP.BIN"), rig.p.files.content);
}

// Written, then read back over the same link: what the device keeps is what
// the PC sent, and what the PC reads is what the device keeps.
TEST(ModelExchanges, SystemFileWrittenIsReadBack) {
    ModelRig rig;
    const Bytes sent = pattern(512, 3);
    EXPECT_EQ(rig.p.frame.ssysfile(kUnattended, sent.data(), nullptr), 0);
    EXPECT_EQ(Bytes(rig.device().system_file().begin(), rig.device().system_file().end()), sent);
    Bytes read(512);
    EXPECT_EQ(rig.p.frame.gsysfile(kUnattended, read.data(), nullptr), 0);
    EXPECT_EQ(read, sent);
}

}  // namespace
}  // namespace hostlink::testing
