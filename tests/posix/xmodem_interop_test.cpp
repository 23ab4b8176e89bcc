// The library's XMODEM ends against an independent implementation: the
// emulator hands its data phases to lrzsz (sx sends the device's file, rx
// receives the PC's), so what the library writes and reads on the line is
// checked by a peer that shares no code with it. Skipped without lrzsz.
#include <gtest/gtest.h>
#include <hostlink.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "emulator_process.h"

namespace posixtest {
namespace {

constexpr int kPort = 1;
constexpr int kMode = 20;  // an exchange bounded to 20 s: lrzsz starts in a few ms
constexpr int kSpeed = HL_SPEED_38400;

bool have_lrzsz() { return ::access("/usr/bin/sx", X_OK) == 0 && ::access("/usr/bin/rx", X_OK) == 0; }

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(gen());
    return v;
}

class XmodemInterop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_lrzsz()) GTEST_SKIP() << "lrzsz (/usr/bin/sx, /usr/bin/rx) is not installed";
        ::setenv("XDG_RUNTIME_DIR", work_.path().c_str(), 1);
        emulator_ = std::make_unique<Emulator>(work_.path(), std::vector<std::string>{"--xmodem-peer", "lrzsz"});
        ASSERT_EQ(hl_set_port_path(kPort, emulator_->link().c_str()), 0);
        int err = 99;
        ASSERT_EQ(u_nego(nullptr, kPort, kMode, kSpeed, &err), 0) << hl_strerror(err);
        linked_ = true;
    }
    void TearDown() override {
        int err = 0;
        if (linked_) {
            EXPECT_EQ(u_end(nullptr, kPort, kMode, kSpeed, &err), 0) << hl_strerror(err);
        }
    }

    TempDir work_;
    std::unique_ptr<Emulator> emulator_;
    bool linked_ = false;
};

// Sizes around the block boundaries: nothing at all (NAK, EOT), one byte,
// a block but one, exactly one block, a block and two bytes, two blocks, a
// few KiB with a short last block, and enough blocks for the block number
// to wrap past 255.
const std::size_t kSizes[] = {0, 1, 127, 128, 130, 256, 5 * 1024 + 77, 300 * 128 + 5};

TEST_F(XmodemInterop, DownloadsFromSxAreByteIdentical) {
    // sx fills the last block with 0x1A; the library keeps only the
    // announced size.
    for (std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const auto data = random_bytes(size, static_cast<unsigned>(size));
        write_bytes(emulator_->flash() / "DOWN.BIN", data);
        const fs::path target = work_.path() / ("down-" + std::to_string(size));
        int err = 99;
        ASSERT_EQ(u_download(nullptr, kPort, kMode, kSpeed, "DOWN.BIN", target.c_str(), &err), 0) << hl_strerror(err);
        EXPECT_EQ(read_bytes(target), data);
    }
}

TEST_F(XmodemInterop, UploadsIntoRxAreByteIdentical) {
    // rx keeps whole blocks, the library's 0x1A fill included; the device
    // keeps the announced size of them, so the stored file is exact.
    for (std::size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const auto data = random_bytes(size, static_cast<unsigned>(size) + 1000);
        const fs::path source = work_.path() / ("up-" + std::to_string(size));
        write_bytes(source, data);
        int err = 99;
        ASSERT_EQ(u_upload(nullptr, kPort, kMode, kSpeed, source.c_str(), "UP.BIN", &err), 0) << hl_strerror(err);
        EXPECT_EQ(read_bytes(emulator_->flash() / "UP.BIN"), data);
    }
}

TEST_F(XmodemInterop, SystemFileIntoRx) {
    unsigned char mine[512];
    for (int i = 0; i < 512; ++i) mine[i] = static_cast<unsigned char>((i * 13 + 5) & 0xFF);
    int err = 99;
    ASSERT_EQ(u_ssysfile(nullptr, kPort, kMode, kSpeed, mine, &err), 0) << hl_strerror(err);
    unsigned char back[512]{};
    ASSERT_EQ(u_gsysfile(nullptr, kPort, kMode, kSpeed, back, &err), 0) << hl_strerror(err);
    EXPECT_EQ(std::memcmp(back, mine, 512), 0);
}

}  // namespace
}  // namespace posixtest
