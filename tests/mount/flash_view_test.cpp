// The mount's file-system logic against an in-memory device; time passes in 500 ms ticks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "flash_view.h"
#include "memory_device.h"

namespace hostlink::mount {
namespace {

using testing::MemoryDevice;
using namespace std::chrono_literals;

constexpr auto kTick = 500ms;

class FlashViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/mount-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        device_.add_file("\\MEMO.TXT", "memo text\r\n");
        device_.add_dir("\\LOGS");
        device_.add_file("\\LOGS\\LOG01.TXT", "log 01\r\n");
        ASSERT_EQ(session_.open().err, 0);
        ASSERT_EQ(view_.prepare_cache(), 0);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void tick(int n = 1) { now_ += n * kTick; }

    std::string read_all(const std::string& path) {
        std::uint64_t h = 0;
        EXPECT_EQ(view_.open(path, O_RDONLY, h), 0);
        char buffer[4096];
        const long n = view_.read(h, buffer, sizeof buffer, 0);
        EXPECT_EQ(view_.release(h), 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }

    int write_file(const std::string& path, const std::string& data, bool create) {
        std::uint64_t h = 0;
        int rc = create ? view_.create(path, h) : view_.open(path, O_WRONLY | O_TRUNC, h);
        if (rc != 0) return rc;
        EXPECT_EQ(view_.write(h, data.data(), data.size(), 0), static_cast<long>(data.size()));
        rc = view_.flush(h);
        EXPECT_EQ(view_.release(h), 0);
        return rc;
    }

    static std::string file_text(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::string root_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::string> log_;
    MemoryDevice device_;
    LinkSession session_{device_};
    FlashView view_{session_, root_ + "/cache", [this](const std::string& line) { log_.push_back(line); },
                    [this] { return now_; }};
};

TEST_F(FlashViewTest, ShowsEntriesAsTheDeviceListsThem) {
    device_.add_file("\\LOCKED.TXT", "ro", 0x21);
    NodeInfo node;
    ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
    EXPECT_EQ(node.size, 11);
    EXPECT_EQ(mode_of(node), S_IFREG | 0644);
    std::tm tm{};
    tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 2, tm.tm_hour = 3, tm.tm_min = 4, tm.tm_sec = 6, tm.tm_isdst = -1;
    EXPECT_EQ(node.mtime, std::mktime(&tm));
    ASSERT_EQ(view_.stat("/LOCKED.TXT", node), 0);
    EXPECT_EQ(mode_of(node), S_IFREG | 0444);
    ASSERT_EQ(view_.stat("/LOGS", node), 0);
    EXPECT_TRUE(S_ISDIR(mode_of(node)));
    ASSERT_EQ(view_.stat("/logs/log01.txt", node), 0) << "names match without regard to case";
    EXPECT_EQ(node.name, "LOG01.TXT");
    EXPECT_EQ(view_.stat("/NONE.TXT", node), -ENOENT);
    EXPECT_EQ(view_.stat("/NODIR/X.TXT", node), -ENOENT);
}

TEST_F(FlashViewTest, ShiftJisNamesShowInUtf8AndReachTheDeviceAsTheirBytes) {
    device_.add_dir("\\\x95\x5C");  // 表
    device_.add_file("\\\x95\x5C\\A.TXT", "in a folder");
    device_.add_file("\\\x95\x5C.TXT", "beside it");
    device_.add_file("\\A\x81", "a lone lead byte");
    device_.add_dir("\\..");  // a device may list it
    std::vector<NodeInfo> nodes;
    ASSERT_EQ(view_.list("/", nodes), 0);
    std::set<std::string> shown;
    for (const NodeInfo& node : nodes) shown.insert(node.name);
    EXPECT_EQ(shown, (std::set<std::string>{"MEMO.TXT", "LOGS", "表", "表.TXT", "A:81"}));
    EXPECT_EQ(read_all("/表/A.TXT"), "in a folder");
    EXPECT_EQ(read_all("/表.TXT"), "beside it");
    EXPECT_EQ(read_all("/A:81"), "a lone lead byte");

    ASSERT_EQ(write_file("/表/新.TXT", "new", true), 0);
    ASSERT_NE(device_.find("\\\x95\x5C\\\x90\x56.TXT"), nullptr);
    ASSERT_EQ(view_.list("/表", nodes), 0);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].name, "新.TXT");

    std::uint64_t h = 0;
    EXPECT_EQ(view_.create("/ŝ.TXT", h), -EILSEQ);
    EXPECT_EQ(log_, std::vector<std::string>{"name \"ŝ.TXT\": the device cannot hold \"ŝ\" (U+015D)"});
    NodeInfo node;
    EXPECT_EQ(view_.stat("/ŝ.TXT", node), -ENOENT) << "a name the device cannot hold is on no device";
    EXPECT_EQ(device_.calls["upload"], 1);
}

TEST_F(FlashViewTest, ListingGrowsUntilTheTotalFits) {
    for (int i = 0; i < 150; ++i) device_.add_file("\\BIG\\F" + std::to_string(i) + ".TXT", "x");
    device_.add_dir("\\BIG");
    std::vector<NodeInfo> nodes;
    ASSERT_EQ(view_.list("/BIG", nodes), 0);
    EXPECT_EQ(nodes.size(), 150u);
    ASSERT_EQ(device_.list_capacities.size(), 2u);
    EXPECT_EQ(device_.list_capacities[0], kInitialListingEntries * kEntrySize);
    EXPECT_EQ(device_.list_capacities[1], 150 * kEntrySize);
}

TEST_F(FlashViewTest, ListingIsReusedBrieflyAndRefreshedAfterChanges) {
    NodeInfo node;
    std::vector<NodeInfo> nodes;
    ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
    ASSERT_EQ(view_.list("/", nodes), 0);
    tick(3);
    ASSERT_EQ(view_.stat("/LOGS", node), 0);
    EXPECT_EQ(device_.calls["list"], 1) << "fresh for " << kListingFresh.count() << " s";
    tick();
    ASSERT_EQ(view_.stat("/LOGS", node), 0);
    EXPECT_EQ(device_.calls["list"], 2);

    ASSERT_EQ(view_.make_dir("/NEW"), 0);
    ASSERT_EQ(view_.stat("/NEW", node), 0) << "a change made through the mount shows at once";
    ASSERT_EQ(view_.remove_dir("/NEW"), 0);
    EXPECT_EQ(view_.stat("/NEW", node), -ENOENT);
}

TEST_F(FlashViewTest, OpenFetchesAFileOnceUntilTheDeviceCopyChanges) {
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    EXPECT_EQ(device_.calls["download"], 1);

    device_.find("\\MEMO.TXT")->content = "changed";
    device_.find("\\MEMO.TXT")->fat_time += 1;
    tick(4);
    EXPECT_EQ(read_all("/MEMO.TXT"), "changed");
    EXPECT_EQ(device_.calls["download"], 2);
}

TEST_F(FlashViewTest, NewDeviceCopyReachesHandlesAlreadyOpen) {
    std::uint64_t first = 0;
    ASSERT_EQ(view_.open("/MEMO.TXT", O_RDONLY, first), 0);
    device_.find("\\MEMO.TXT")->content = "changed";
    device_.find("\\MEMO.TXT")->fat_time += 1;
    tick(4);
    EXPECT_EQ(read_all("/MEMO.TXT"), "changed");
    char buffer[32];
    EXPECT_EQ(view_.read(first, buffer, sizeof buffer, 0), 7);
    EXPECT_EQ(view_.release(first), 0);
}

TEST_F(FlashViewTest, WrittenFileIsSentOnCloseAndShownBeforeIt) {
    std::uint64_t h = 0;
    ASSERT_EQ(view_.create("/LOGS/NEW.TXT", h), 0);
    ASSERT_EQ(view_.write(h, "abc", 3, 0), 3);
    NodeInfo node;
    ASSERT_EQ(view_.stat("/LOGS/NEW.TXT", node), 0);
    EXPECT_EQ(node.size, 3);
    std::vector<NodeInfo> nodes;
    ASSERT_EQ(view_.list("/LOGS", nodes), 0);
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_EQ(device_.calls["upload"], 0);

    ASSERT_EQ(view_.flush(h), 0);
    ASSERT_EQ(view_.release(h), 0);
    ASSERT_NE(device_.find("\\LOGS\\NEW.TXT"), nullptr);
    EXPECT_EQ(device_.find("\\LOGS\\NEW.TXT")->content, "abc");
    EXPECT_EQ(read_all("/LOGS/NEW.TXT"), "abc");
    EXPECT_EQ(device_.calls["download"], 0) << "the copy just sent is the device's";

    ASSERT_EQ(write_file("/MEMO.TXT", "new memo", false), 0);
    EXPECT_EQ(device_.find("\\MEMO.TXT")->content, "new memo");
    EXPECT_EQ(device_.calls["download"], 0) << "open with O_TRUNC needs no fetch";
}

TEST_F(FlashViewTest, FileDeletedWhileOpenStaysDeleted) {
    struct Case {
        const char* what;
        bool created;
    };
    for (const Case c : {Case{"file of the device", false}, Case{"file not sent yet", true}}) {
        SCOPED_TRACE(c.what);
        std::uint64_t h = 0;
        ASSERT_EQ(c.created ? view_.create("/GONE.TXT", h) : view_.open("/MEMO.TXT", O_RDWR, h), 0);
        ASSERT_EQ(view_.unlink(c.created ? "/GONE.TXT" : "/MEMO.TXT"), 0);
        ASSERT_EQ(view_.write(h, "late", 4, 0), 4);
        EXPECT_EQ(view_.flush(h), 0);
        EXPECT_EQ(view_.release(h), 0);
        EXPECT_EQ(device_.find("\\GONE.TXT"), nullptr);
        EXPECT_EQ(device_.find("\\MEMO.TXT"), nullptr);
        NodeInfo node;
        EXPECT_EQ(view_.stat("/GONE.TXT", node), -ENOENT);
    }
    EXPECT_EQ(device_.calls["upload"], 0);
}

TEST_F(FlashViewTest, FailedUploadKeepsTheDataAndTheDeviceCopy) {
    device_.refuse_uploads = kErrLinkFailed;
    EXPECT_EQ(write_file("/MEMO.TXT", "precious", false), -EIO);
    EXPECT_EQ(device_.find("\\MEMO.TXT")->content, "memo text\r\n");
    ASSERT_EQ(log_.size(), 1u);
    const std::string& line = log_[0];
    const std::string kept = line.substr(line.rfind(' ') + 1);
    EXPECT_NE(line.find("\\MEMO.TXT"), std::string::npos) << line;
    EXPECT_EQ(file_text(kept), "precious") << line;

    device_.refuse_uploads = 0;
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n") << "the device copy is read again";
    view_.drop_cache();
    EXPECT_EQ(file_text(kept), "precious") << "kept after the unmount";
}

TEST_F(FlashViewTest, DroppedLinkIsNegotiatedAgain) {
    struct Case {
        const char* what;
        std::deque<int> failures;
        int refuse_negotiation;
        int expected_rc;
        int expected_negotiations;
    };
    const Case cases[] = {
        {"time-out: negotiated again, call repeated", {kErrTimedOut}, 0, 0, 2},
        {"link failure: the same", {kErrLinkFailed}, 0, 0, 2},
        {"only one repetition", {kErrLinkFailed, kErrLinkFailed}, 0, -EIO, 2},
        {"device status: not repeated", {testing::kStatusNotFound}, 0, -ENOENT, 1},
        {"busy: not repeated", {kErrLinkBusy}, 0, -EBUSY, 1},
        {"negotiation refused", {kErrTimedOut}, kErrTimedOut, -EIO, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryDevice device;
        device.add_file("\\A.TXT", "a");
        LinkSession session(device);
        ASSERT_EQ(session.open().err, 0);
        FlashView view(
            session, root_ + "/c", [](const std::string&) {}, [this] { return now_; });
        ASSERT_EQ(view.prepare_cache(), 0);
        device.failures = c.failures;
        device.refuse_negotiation = c.refuse_negotiation;
        NodeInfo node;
        EXPECT_EQ(view.stat("/A.TXT", node), c.expected_rc);
        EXPECT_EQ(device.calls["negotiate"], c.expected_negotiations);
        device.refuse_negotiation = 0;
        EXPECT_EQ(view.stat("/A.TXT", node), 0) << "the next access works";
    }
}

TEST_F(FlashViewTest, LinkDroppedByTheDeviceIsNegotiatedOnTheNextCall) {
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    device_.drop_link();
    device_.find("\\MEMO.TXT")->fat_time += 1;
    tick(4);
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    EXPECT_EQ(device_.calls["negotiate"], 2);
    EXPECT_TRUE(session_.linked());
}

TEST_F(FlashViewTest, WhatTheDeviceCannotDoFailsWithItsErrno) {
    device_.add_file("\\LOCKED.TXT", "ro", 0x21);
    device_.add_dir("\\A");
    device_.add_dir("\\A\\BBBBBBBBBBBB");
    device_.add_dir("\\A\\BBBBBBBBBBBB\\CCCCCCCCCCCC");
    device_.add_dir("\\A\\BBBBBBBBBBBB\\CCCCCCCCCCCC\\DDDDDDDDDDDD");
    device_.add_dir("\\A\\BBBBBBBBBBBB\\CCCCCCCCCCCC\\DDDDDDDDDDDD\\EEEEEEEEEEEE");
    const std::string deep = "/A/BBBBBBBBBBBB/CCCCCCCCCCCC/DDDDDDDDDDDD/EEEEEEEEEEEE/";  // 55 bytes
    std::uint64_t h = 0;
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    struct Case {
        const char* what;
        std::function<int()> op;
        int expected;
    };
    const Case cases[] = {
        {"component over 12 bytes", [&] { return view_.create("/ABCDEFGHIJKLM", h); }, -ENAMETOOLONG},
        {"new file name of 64 bytes", [&] { return view_.create(deep + "FFFFFFFFF", h); }, -ENAMETOOLONG},
        {"folder name of 64 bytes", [&] { return view_.make_dir(deep + "GGGGGGGGG"); }, -ENAMETOOLONG},
        {"folder name of 63 bytes", [&] { return view_.make_dir(deep + "GGGGGGGG"); }, 0},
        {"rename to 63 bytes", [&] { return view_.rename("/LOGS/LOG01.TXT", deep + "IIIIIIII", 0); }, -ENAMETOOLONG},
        {"rename to 62 bytes", [&] { return view_.rename("/LOGS/LOG01.TXT", deep + "IIIIIII", 0); }, 0},
        {"backslash in a name", [&] { return view_.create("/A\\B", h); }, -EINVAL},
        {"2 GiB by truncate", [&] { return view_.truncate("/MEMO.TXT", kMaxFileSize + 1, nullptr); }, -EFBIG},
        {"permissions beyond the read-only bit", [&] { return view_.chmod("/MEMO.TXT", 0600); }, -EPERM},
        {"making a file read-only", [&] { return view_.chmod("/MEMO.TXT", 0444); }, -EPERM},
        {"the mode shown is kept", [&] { return view_.chmod("/MEMO.TXT", 0644); }, 0},
        {"swapping two names", [&] { return view_.rename("/MEMO.TXT", "/LOGS", 2 /* RENAME_EXCHANGE */); }, -EINVAL},
        {"folder date", [&] { return view_.set_times("/LOGS", times, nullptr); }, -EPERM},
        {"open a folder", [&] { return view_.open("/LOGS", O_RDONLY, h); }, -EISDIR},
        {"unlink a folder", [&] { return view_.unlink("/LOGS"); }, -EISDIR},
        {"write a read-only file", [&] { return view_.open("/LOCKED.TXT", O_WRONLY, h); }, -EACCES},
        {"folder not empty", [&] { return view_.remove_dir("/A"); }, -ENOTEMPTY},
        {"folder exists", [&] { return view_.make_dir("/LOGS"); }, -EEXIST},
        {"rmdir of a file", [&] { return view_.remove_dir("/MEMO.TXT"); }, -ENOTDIR},
        {"file in a missing folder", [&] { return view_.create("/NONE/X.TXT", h); }, -ENOENT},
        {"file over a folder", [&] { return view_.rename("/MEMO.TXT", "/LOGS", 0); }, -EISDIR},
    };
    for (const Case& c : cases) EXPECT_EQ(c.op(), c.expected) << c.what;
    EXPECT_EQ(device_.calls["upload"], 0);
    EXPECT_NE(device_.find("\\A\\BBBBBBBBBBBB\\CCCCCCCCCCCC\\DDDDDDDDDDDD\\EEEEEEEEEEEE\\IIIIIII"), nullptr);
}

TEST_F(FlashViewTest, WritesUpTo2GiBOnly) {
    std::uint64_t h = 0;
    ASSERT_EQ(view_.create("/BIG.BIN", h), 0);
    EXPECT_EQ(view_.write(h, "x", 1, kMaxFileSize), -EFBIG);
    EXPECT_EQ(view_.write(h, "x", 1, kMaxFileSize - 1), 1);
    EXPECT_EQ(view_.truncate("/BIG.BIN", 0, &h), 0);
    EXPECT_EQ(view_.flush(h), 0);
    EXPECT_EQ(view_.release(h), 0);
    EXPECT_EQ(device_.find("\\BIG.BIN")->content, "");
}

TEST_F(FlashViewTest, RenameReplacesLikePosix) {
    device_.add_file("\\OLD.TXT", "old");
    ASSERT_EQ(view_.rename("/MEMO.TXT", "/OLD.TXT", 1 /* RENAME_NOREPLACE */), -EEXIST);
    ASSERT_EQ(view_.rename("/MEMO.TXT", "/OLD.TXT", 0), 0);
    EXPECT_EQ(device_.find("\\MEMO.TXT"), nullptr);
    EXPECT_EQ(device_.find("\\OLD.TXT")->content, "memo text\r\n");

    ASSERT_EQ(view_.rename("/OLD.TXT", "/old.txt", 0), 0) << "a change of case is not a replacement";
    ASSERT_NE(device_.find("\\OLD.TXT"), nullptr);
    EXPECT_EQ(device_.find("\\OLD.TXT")->name, "\\old.txt");

    ASSERT_EQ(view_.rename("/LOGS", "/ARCHIVE", 0), 0);
    EXPECT_EQ(read_all("/ARCHIVE/LOG01.TXT"), "log 01\r\n");
    NodeInfo node;
    EXPECT_EQ(view_.stat("/LOGS/LOG01.TXT", node), -ENOENT);
}

TEST_F(FlashViewTest, TouchSendsTheFileWithItsNewDate) {
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(view_.set_times("/MEMO.TXT", times, nullptr), 0);
    EXPECT_EQ(device_.calls["upload"], 1);
    EXPECT_EQ(device_.find("\\MEMO.TXT")->content, "memo text\r\n");
}

TEST_F(FlashViewTest, ListingsAreServedFromTheCacheWhileATransferHoldsTheLink) {
    NodeInfo node;
    ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
    std::promise<void> upload_started, upload_may_end;
    std::shared_future<void> may_end = upload_may_end.get_future().share();
    device_.on_upload = [&] {
        upload_started.set_value();
        may_end.wait();
    };
    std::uint64_t h = 0;
    ASSERT_EQ(view_.create("/SLOW.TXT", h), 0);
    auto closing = std::async(std::launch::async, [&] { return view_.flush(h); });
    upload_started.get_future().wait();
    tick(10);  // the listing is stale by now
    auto looking = std::async(std::launch::async, [&] { return view_.stat("/MEMO.TXT", node); });
    const bool answered = looking.wait_for(10s) == std::future_status::ready;
    upload_may_end.set_value();
    EXPECT_TRUE(answered) << "stat waited for the upload";
    EXPECT_EQ(looking.get(), 0);
    EXPECT_EQ(closing.get(), 0);
    EXPECT_EQ(view_.release(h), 0);
    EXPECT_EQ(device_.calls["list"], 1);
}

TEST_F(FlashViewTest, CacheIsRemovedAtUnmount) {
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    const std::string folder = view_.cache_folder();
    EXPECT_FALSE(std::filesystem::is_empty(folder));
    view_.drop_cache();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace hostlink::mount
