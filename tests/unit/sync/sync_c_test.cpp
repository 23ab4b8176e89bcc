// The C form of the runs: items and summary as a C caller gets them, and the
// result codes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hostlink/posix/sync_c_posix.h"
#include "memory_device.h"

namespace hostlink::posix {
namespace {

// Holds copies: the strings take over the text behind the item's char pointers, so the tests can
// read it after the callback has returned.
struct Heard {
    int kind, state, code, device_status;
    std::string device_name, local_path, text, line;
};

// The context is the vector the test passes right after the callback. Returning 0 lets the run go
// on.
int hear(void* context, const hl_sync_item* item) {
    static_cast<std::vector<Heard>*>(context)->push_back({item->kind, item->state, item->code, item->device_status,
                                                          item->device_name, item->local_path, item->text, item->line});
    return 0;
}

// A non-zero return ends the run, here at the first item reported.
int stop_at_once(void*, const hl_sync_item*) { return 1; }

class SyncCTest : public ::testing::Test {
protected:
    // mkdtemp writes the real name over the X's, so it needs the string's own buffer. The backup
    // folder beneath is not created here; that is left to the first run.
    SyncCTest() {
        std::string pattern = ::testing::TempDir() + "sync-c-XXXXXX";
        dir = std::string(::mkdtemp(pattern.data())) + "/backup";
        device.put_file("\\A.TXT", "a");
        device.put_folder("\\LOGS");
        device.put_file("\\LOGS\\B.TXT", "bb");
    }
    ~SyncCTest() override { std::filesystem::remove_all(std::filesystem::path(dir).parent_path()); }

    testing::MemoryDevice device;
    std::string dir;
    std::vector<Heard> heard;
    hl_sync_summary summary{};
};

TEST_F(SyncCTest, AFailedItemCarriesTheLinksCodeAndTheRunCountsIt) {
    device.refuse_download.insert("\\LOGS\\B.TXT");
    EXPECT_EQ(backup_for_c(device, dir.c_str(), "/", nullptr, hear, &heard, &summary), 1);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].kind, HL_SYNC_NEW);
    EXPECT_EQ(heard[0].line, "new       A.TXT");
    // The items come in path order: A.TXT, the folder LOGS, then the refused file.
    const Heard& failed = heard[2];
    EXPECT_EQ(failed.state, HL_SYNC_FAILED);
    EXPECT_EQ(failed.device_name, "\\LOGS\\B.TXT");
    EXPECT_EQ(failed.local_path, "LOGS/B.TXT");
    // With the refusal number 4 this is -65540; the bare 4 arrives separately in device_status.
    EXPECT_EQ(failed.code, -65536 - testing::MemoryDevice::kRefusal) << "the link's code, unchanged";
    EXPECT_EQ(failed.device_status, testing::MemoryDevice::kRefusal);
    EXPECT_EQ(failed.line, "new       LOGS/B.TXT: device status 4");
    EXPECT_EQ(summary.files, 1u);
    EXPECT_EQ(summary.failed, 1u);
    // A refused file does not stop the run, so the summary has no code, and the failure shows in
    // the count and in the return value 1.
    EXPECT_EQ(summary.code, 0);
    // rfind from position 0 tests for a prefix; the elapsed time after it varies.
    EXPECT_EQ(std::string(summary.line).rfind("1 file, 1 byte in ", 0), 0u) << summary.line;
}

TEST_F(SyncCTest, ARunThatStopsGivesTheCodeOfWhatStoppedIt) {
    EXPECT_EQ(backup_for_c(device, dir.c_str(), "\\", nullptr, stop_at_once, nullptr, &summary), HL_E_CANCELLED);
    EXPECT_STREQ(summary.text, "stopped by the caller");

    device.link_lost_at_call = 0;
    EXPECT_EQ(backup_for_c(device, dir.c_str(), "\\", nullptr, nullptr, nullptr, &summary),
              testing::MemoryDevice::kLinkCode);
    device.link_lost_at_call = -1;

    const std::string elsewhere = dir + "-none";
    EXPECT_EQ(verify_for_c(nullptr, elsewhere.c_str(), nullptr, nullptr, nullptr, &summary), HL_E_ARGUMENT);
    EXPECT_NE(std::string(summary.text).find("no backup here"), std::string::npos) << summary.text;
    // With no summary to fill, the return value alone has to carry the error.
    EXPECT_EQ(backup_for_c(device, nullptr, "\\", nullptr, nullptr, nullptr, nullptr), HL_E_ARGUMENT);
}

TEST_F(SyncCTest, RestoreWithoutAFolderGoesWhereTheBackupCameFromAndVerifyCountsWhatDiffers) {
    ASSERT_EQ(backup_for_c(device, dir.c_str(), "LOGS", nullptr, nullptr, nullptr, nullptr), 0);
    testing::MemoryDevice formatted;
    formatted.put_folder("\\LOGS");
    hl_sync_options verbose{};
    verbose.verbose = 1;
    // A null folder means the one recorded in the manifest, \LOGS, so B.TXT must land there and
    // not in the root.
    EXPECT_EQ(restore_for_c(formatted, dir.c_str(), nullptr, &verbose, hear, &heard, &summary), 0);
    ASSERT_NE(formatted.find("\\LOGS\\B.TXT"), nullptr);

    // B.TXT grows from 2 bytes to 3 and C.TXT is unknown to the backup: two differences.
    formatted.find("\\LOGS\\B.TXT")->bytes = "bbb";
    formatted.put_file("\\LOGS\\C.TXT", "c");
    EXPECT_EQ(verify_for_c(&formatted, dir.c_str(), nullptr, nullptr, nullptr, &summary), 2);
    EXPECT_EQ(summary.differences, 2u);
}

}  // namespace
}  // namespace hostlink::posix
