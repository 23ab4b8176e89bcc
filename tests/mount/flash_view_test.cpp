// The mount's file-system logic against an in-memory device; time is a clock the test moves.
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
using Trouble = MemoryDevice::Trouble;
using namespace std::chrono_literals;

// A status this device never uses for anything: the mount must not need to know it.
constexpr int kUnknownStatus = 4242;

// Each test gets a fresh device, session and view over a temporary folder of its own. Tests act
// through view_, then look at device_ for what really arrived and at log_ for what the user was
// told. Troubles queued in device_.troubles meet the calls that follow, so a test lists the
// folders it needs before queueing one.
class FlashViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty root_ means mkdtemp failed. Stopping here keeps prepare_cache from working on
        // "/cache" at the top of the file system.
        ASSERT_FALSE(root_.empty());
        device_.add_file("\\MEMO.TXT", "memo text\r\n");
        device_.add_dir("\\LOGS");
        device_.add_file("\\LOGS\\LOG01.TXT", "log 01\r\n");
        device_.add_dir("\\EMPTY");
        ASSERT_TRUE(session_.open().ok());
        ASSERT_EQ(view_.prepare_cache(), 0);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string read_all(const std::string& path) { return read_all(view_, path); }
    // Takes the view as an argument for tests that build a second one with other settings. It
    // makes a single read, so it returns at most the first 4096 bytes; a failed read gives an
    // empty string.
    static std::string read_all(FlashView& view, const std::string& path) {
        std::uint64_t h = 0;
        EXPECT_EQ(view.open(path, O_RDONLY, h), 0) << path;
        char buffer[4096];
        const long n = view.read(h, buffer, sizeof buffer, 0);
        EXPECT_EQ(view.release(h), 0);
        return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
    }

    // Returns the error of the open or create, or else that of the flush, which is where a failed
    // upload shows. The handle is released even after a failed flush, so no test is left with an
    // open file.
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

    // The calls that reach the device, for "decided before the device is asked".
    int device_calls() const {
        // Listings are left out along with connecting, since the view may have to list a folder to
        // decide a case. What remains is what would fetch or change something.
        int n = 0;
        for (const auto& [name, count] : device_.calls)
            if (name != "connect" && name != "disconnect" && name != "list") n += count;
        return n;
    }

    bool logged(const std::string& part) const {
        for (const std::string& line : log_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    static std::string temporary_folder() {
        // The array is writable because mkdtemp fills in the name. On failure the result is empty,
        // which SetUp checks for.
        char pattern[] = "/tmp/mount-test-XXXXXX";
        return ::mkdtemp(pattern) ? pattern : "";
    }

    std::string root_ = temporary_folder();  // before the view, which keeps its cache there
    // Stands still unless a test adds to it, so nothing that depends on elapsed time happens by
    // accident.
    std::chrono::steady_clock::time_point now_{};
    std::vector<std::string> log_;
    MemoryDevice device_;
    // The order of these members matters: the session uses device_, log_ and now_, and the view
    // uses the session. Members are destroyed in reverse, so each goes before what it refers to.
    LinkSession session_{device_, [this](const std::string& line) { log_.push_back(line); }, [this] { return now_; }};
    FlashView view_{session_, root_ + "/cache", [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(FlashViewTest, ShowsEntriesAsTheDeviceListsThem) {
    device_.add_file("\\LOCKED.TXT", "ro", HL_ATTR_ARCHIVE | HL_ATTR_READ_ONLY);
    NodeInfo node;
    ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
    // "memo text" is 9 bytes and the line break 2 more: sizes are the device's bytes, with no line
    // break conversion.
    EXPECT_EQ(node.size, 11);
    EXPECT_FALSE(node.read_only);
    EXPECT_EQ(node.mtime, local_time_of(2024, 1, 2, 3, 4, 6));
    ASSERT_EQ(view_.stat("/LOCKED.TXT", node), 0);
    EXPECT_TRUE(node.read_only);
    ASSERT_EQ(view_.stat("/LOGS", node), 0);
    EXPECT_TRUE(node.directory);
    ASSERT_EQ(view_.stat("/logs/log01.txt", node), 0) << "names match without regard to case";
    EXPECT_EQ(node.name, "LOG01.TXT");
    EXPECT_EQ(view_.stat("/NONE.TXT", node), -ENOENT);
    // A missing parent and a parent that is a file give different errors, as POSIX path lookup
    // does.
    EXPECT_EQ(view_.stat("/NODIR/X.TXT", node), -ENOENT);
    EXPECT_EQ(view_.stat("/MEMO.TXT/X.TXT", node), -ENOTDIR);
}

TEST_F(FlashViewTest, ShiftJisNamesShowInUtf8AndReachTheDeviceAsTheirBytes) {
    // The second byte of this character is 0x5C, the backslash. Cutting the path byte by byte
    // would see a separator inside the name, so the folder, a file in it and a file beside it are
    // all tried.
    device_.add_dir("\\\x95\x5C");  // 表
    device_.add_file("\\\x95\x5C\\A.TXT", "in a folder");
    device_.add_file("\\\x95\x5C.TXT", "beside it");
    // 0x81 begins a two-byte character but nothing follows it. Such a byte is shown as a colon and
    // its hex digits, and "A:81" must lead back to the same byte when the file is opened.
    device_.add_file("\\A\x81", "a lone lead byte");
    device_.add_dir("\\..");  // a device may list it
    std::vector<NodeInfo> nodes;
    ASSERT_EQ(view_.list("/", nodes), 0);
    std::set<std::string> shown;
    for (const NodeInfo& node : nodes) shown.insert(node.name);
    // The ".." the device listed is missing here on purpose: it must not be shown as an entry of
    // the folder.
    EXPECT_EQ(shown, (std::set<std::string>{"MEMO.TXT", "LOGS", "EMPTY", "表", "表.TXT", "A:81"}));
    EXPECT_EQ(read_all("/表/A.TXT"), "in a folder");
    EXPECT_EQ(read_all("/表.TXT"), "beside it");
    EXPECT_EQ(read_all("/A:81"), "a lone lead byte");

    ASSERT_EQ(write_file("/表/新.TXT", "new", true), 0);
    // The way back: the UTF-8 name typed by the user reaches the device as the Shift-JIS bytes
    // 0x90 0x56.
    ASSERT_NE(device_.find("\\\x95\x5C\\\x90\x56.TXT"), nullptr);
    ASSERT_EQ(view_.list("/表", nodes), 0);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[1].name, "新.TXT");

    std::uint64_t h = 0;
    EXPECT_EQ(view_.create("/ŝ.TXT", h), -EILSEQ);
    // The whole log is compared, so this also shows that everything before it, the lone lead byte
    // included, passed without a message.
    EXPECT_EQ(log_, std::vector<std::string>{"name \"ŝ.TXT\": the device cannot hold \"ŝ\" (U+015D)"});
    NodeInfo node;
    EXPECT_EQ(view_.stat("/ŝ.TXT", node), -ENOENT) << "a name the device cannot hold is on no device";
    // The one upload is that of the file created in the folder above; the refused name sent
    // nothing.
    EXPECT_EQ(device_.calls["upload"], 1);
}

TEST_F(FlashViewTest, ListingGrowsUntilTheTotalFits) {
    for (int i = 0; i < 150; ++i) device_.add_file("\\BIG\\F" + std::to_string(i) + ".TXT", "x");
    device_.add_dir("\\BIG");
    std::vector<NodeInfo> nodes;
    ASSERT_EQ(view_.list("/BIG", nodes), 0);
    EXPECT_EQ(nodes.size(), 150u);
    // The first request for BIG has room for too few entries but learns the total, 150. The second
    // asks for exactly that many, so two requests are enough however large the folder is.
    ASSERT_EQ(device_.list_capacities.size(), 3u);  // the root, then BIG twice
    EXPECT_EQ(device_.list_capacities[1], kInitialListingEntries);
    EXPECT_EQ(device_.list_capacities[2], 150u);
}

TEST_F(FlashViewTest, ListingsAreKeptUntilTheMountChangesSomethingOrTheLinkIsMadeAnew) {
    NodeInfo node;
    std::vector<NodeInfo> nodes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
        ASSERT_EQ(view_.list("/", nodes), 0);
        // An hour passes between rounds, so a listing that expired with age would be asked for
        // again and raise the count above 1.
        now_ += 1h;
    }
    EXPECT_EQ(device_.calls["list"], 1) << "the port is the mount's: nothing else changes the device";

    ASSERT_EQ(view_.make_dir("/NEW"), 0);
    ASSERT_EQ(view_.stat("/NEW", node), 0) << "a change made through the mount shows at once";
    ASSERT_EQ(view_.remove_dir("/NEW"), 0);
    EXPECT_EQ(view_.stat("/NEW", node), -ENOENT);

    // While the line was down the device was free: what was listed before is asked again.
    device_.add_file("\\OTHER.TXT", "made elsewhere");
    device_.lose_line();
    // The read succeeds although the line was lost, because the session makes the link anew. That
    // also discards the old listings, which is why OTHER.TXT is found next.
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    ASSERT_EQ(view_.stat("/OTHER.TXT", node), 0);
}

TEST_F(FlashViewTest, OpenFetchesAFileOnceUntilTheDeviceCopyChanges) {
    // This handle stays open to the end, so that the test can see what an old handle reads once
    // the file has been fetched again.
    std::uint64_t first = 0;
    ASSERT_EQ(view_.open("/MEMO.TXT", O_RDONLY, first), 0);
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    EXPECT_EQ(device_.calls["download"], 1);

    // Changed while the device was free: the next call finds the link gone and makes it anew.
    device_.find("\\MEMO.TXT")->content = "changed";
    // The date moves along with the content, as it would on a real change. The listing is where
    // the mount can notice that its copy is out of date.
    device_.find("\\MEMO.TXT")->dos_time += 1;
    device_.forget_link();
    std::vector<NodeInfo> nodes;
    // LOGS has not been listed yet, so this call has to go to the device and is the one that finds
    // the link gone. Without it the root's kept listing would still vouch for the old copy.
    ASSERT_EQ(view_.list("/LOGS", nodes), 0);
    EXPECT_EQ(read_all("/MEMO.TXT"), "changed");
    EXPECT_EQ(device_.calls["download"], 2);
    char buffer[32];
    // 7 is the length of "changed"; the old copy would have given 11.
    EXPECT_EQ(view_.read(first, buffer, sizeof buffer, 0), 7) << "handles already open read the new copy";
    EXPECT_EQ(view_.release(first), 0);
}

TEST_F(FlashViewTest, WrittenFileIsSentOnFlushAndShownBeforeIt) {
    std::uint64_t h = 0;
    ASSERT_EQ(view_.create("/LOGS/NEW.TXT", h), 0);
    ASSERT_EQ(view_.write(h, "abc", 3, 0), 3);
    NodeInfo node;
    // The size comes from the local copy, as the device does not have the file yet. The listing
    // below likewise counts LOG01.TXT and the unsent file.
    ASSERT_EQ(view_.stat("/LOGS/NEW.TXT", node), 0);
    EXPECT_EQ(node.size, 3);
    std::vector<NodeInfo> nodes;
    ASSERT_EQ(view_.list("/LOGS", nodes), 0);
    EXPECT_EQ(nodes.size(), 2u);
    EXPECT_EQ(device_.calls["upload"], 0);

    ASSERT_EQ(view_.flush(h), 0);
    ASSERT_EQ(view_.release(h), 0);
    // The flush has already sent the data, so the release must not upload it a second time.
    EXPECT_EQ(device_.calls["upload"], 1) << "nothing new to send at release";
    ASSERT_NE(device_.find("\\LOGS\\NEW.TXT"), nullptr);
    EXPECT_EQ(device_.find("\\LOGS\\NEW.TXT")->content, "abc");
    EXPECT_EQ(read_all("/LOGS/NEW.TXT"), "abc");
    EXPECT_EQ(device_.calls["download"], 0) << "the copy just sent is the device's";

    // Truncating on open throws away the old content, so fetching it over the line first would be
    // wasted time.
    ASSERT_EQ(write_file("/MEMO.TXT", "new memo", false), 0);
    EXPECT_EQ(device_.find("\\MEMO.TXT")->content, "new memo");
    EXPECT_EQ(device_.calls["download"], 0) << "open with O_TRUNC needs no fetch";
}

TEST_F(FlashViewTest, WritesAfterTheLastFlushAreSentAtTheLastRelease) {
    // A shared mapping's pages written back after close(): writes, then release, no flush.
    std::uint64_t first = 0, second = 0;
    ASSERT_EQ(view_.open("/MEMO.TXT", O_RDWR, first), 0);
    ASSERT_EQ(view_.open("/MEMO.TXT", O_RDWR, second), 0);
    // Nothing has been written yet, so this flush sends nothing; the count of 0 further down
    // covers it too.
    ASSERT_EQ(view_.flush(first), 0);
    // Overwrites the first 4 of 11 bytes. The rest must survive, so the upload is the whole file
    // and not just what was written.
    ASSERT_EQ(view_.write(first, "MEMO", 4, 0), 4);
    ASSERT_EQ(view_.release(first), 0);
    EXPECT_EQ(device_.calls["upload"], 0) << "another handle is still open";
    ASSERT_EQ(view_.release(second), 0);
    EXPECT_EQ(device_.find("\\MEMO.TXT")->content, "MEMO text\r\n");

    NodeInfo node;
    // Lists the root again after the upload, so that the refusal queued next is not used up by a
    // listing. The open needs no download either, because the copy just sent is still good; the
    // refusal is left for the upload.
    ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
    // A status from the device travels as HL_E_DEVICE minus the status, so this is the device
    // answering 4242.
    device_.troubles = {{HL_E_DEVICE - kUnknownStatus}};
    ASSERT_EQ(view_.open("/MEMO.TXT", O_RDWR, first), 0);
    ASSERT_EQ(view_.write(first, "memo", 4, 0), 4);
    // With no flush after the write, the release is the last chance to report the failure.
    EXPECT_EQ(view_.release(first), -EIO);
    EXPECT_TRUE(logged("could not send /MEMO.TXT to the device (device status 4242); the data written is kept in "));
}

TEST_F(FlashViewTest, FileDeletedWhileOpenStaysDeleted) {
    struct Case {
        const char* what;
        bool created;
    };
    // Both cases run on one device, and the first removes MEMO.TXT for good. That is why both
    // names can be checked as absent each time.
    for (const Case c : {Case{"file of the device", false}, Case{"file not sent yet", true}}) {
        SCOPED_TRACE(c.what);
        std::uint64_t h = 0;
        ASSERT_EQ(c.created ? view_.create("/GONE.TXT", h) : view_.open("/MEMO.TXT", O_RDWR, h), 0);
        ASSERT_EQ(view_.unlink(c.created ? "/GONE.TXT" : "/MEMO.TXT"), 0);
        // As on POSIX, an open handle outlives the name: the write and the flush succeed, but the
        // data must not bring the file back on the device.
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
    NodeInfo node;
    ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
    // A call that meets trouble on the line is tried once more, so it takes two troubles to make
    // the upload fail. This is also why the upload count further down is 2.
    device_.troubles = {{HL_E_LINK}, {HL_E_LINK}};
    EXPECT_EQ(write_file("/MEMO.TXT", "precious", false), -EIO);
    EXPECT_EQ(device_.find("\\MEMO.TXT")->content, "memo text\r\n");
    const std::string& line = log_.back();
    // The message ends with the path of the kept file, so the text after the last space is that
    // path. It is copied because a reference into log_ may not outlast the next message.
    const std::string kept = line.substr(line.rfind(' ') + 1);
    EXPECT_NE(line.find("could not send /MEMO.TXT to the device (trouble on the line)"), std::string::npos) << line;
    EXPECT_EQ(file_text(kept), "precious") << line;

    // The unsent data has been set aside, so it must not be taken for the device's content:
    // reading shows the old text, not "precious".
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n") << "the device copy is read again";
    view_.send_pending();
    EXPECT_EQ(device_.calls["upload"], 2) << "what failed with an error is not sent behind the user's back";
    view_.drop_cache();
    EXPECT_EQ(file_text(kept), "precious") << "kept after the unmount";
}

TEST_F(FlashViewTest, LostLineFailsTheOperationWithEioAndLaterOnesQuickly) {
    NodeInfo node;
    ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
    // The second value makes the line drop as well, and port_gone keeps the session from
    // connecting again, so the repetition has no link to go over.
    device_.troubles = {{HL_E_LINK, true}};
    device_.port_gone = true;
    std::uint64_t h = 0;
    EXPECT_EQ(view_.open("/MEMO.TXT", O_RDONLY, h), -EIO);
    // The order shows the course of events: the attempt to reconnect fails first, then the read is
    // given up.
    EXPECT_EQ(log_,
              (std::vector<std::string>{"cannot reach the device: cannot open /dev/memory: No such file or directory",
                                        "read /MEMO.TXT: the line was lost"}));
    EXPECT_EQ(view_.unlink("/MEMO.TXT"), -EIO) << "no link: nothing is sent";
    // The file is known from the kept listing, so the unlink gets past its checks and fails for
    // want of a link, before anything is sent.
    EXPECT_EQ(device_.calls["remove"], 0);
    EXPECT_EQ(log_.size(), 2u) << "the outage is said once";
    EXPECT_EQ(view_.stat("/MEMO.TXT", node), 0) << "what was listed is still shown";

    device_.port_gone = false;
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    EXPECT_EQ(log_.back(), "the link to the device is back");
}

TEST_F(FlashViewTest, ChangeSentAgainAfterADropChecksTheListingBeforeItFails) {
    device_.add_file("\\OLD.TXT", "old");
    device_.add_dir("\\GOING");
    struct Case {
        const char* what;
        std::function<int()> op;
        bool carried_out;  // before the line dropped: the repetition is then refused
        int expected;
    };
    // The order of the cases matters: the second deletes the file the first has renamed. In the
    // first four the device has done the work before the drop and refuses the repetition, and a
    // fresh listing then shows the change in place, so the result is 0.
    const Case cases[] = {
        {"rename done before the drop", [&] { return view_.rename("/OLD.TXT", "/NEW.TXT", 0); }, true, 0},
        {"delete done before the drop", [&] { return view_.unlink("/NEW.TXT"); }, true, 0},
        {"folder made before the drop", [&] { return view_.make_dir("/MADE"); }, true, 0},
        {"folder removed before the drop", [&] { return view_.remove_dir("/GOING"); }, true, 0},
        {"rename not done: done by the repetition", [&] { return view_.rename("/MEMO.TXT", "/M.TXT", 0); }, false, 0},
    };
    // What the operations look up first is listed before the line drops.
    const auto list_first = [&] {
        std::vector<NodeInfo> nodes;
        ASSERT_EQ(view_.list("/", nodes), 0);
        // Removing a folder needs its listing to know it is empty. GOING is listed only while it
        // exists, as one of the cases removes it.
        if (device_.find("\\GOING")) {
            ASSERT_EQ(view_.list("/GOING", nodes), 0);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        list_first();
        // The drop meets the operation's own call, because the listings it needs have just been
        // made. The third value says whether the device carried the call out before the line went.
        device_.troubles = {{HL_E_LINK, true, c.carried_out}};
        EXPECT_EQ(c.op(), c.expected);
    }
    EXPECT_EQ(device_.find("\\OLD.TXT"), nullptr);
    EXPECT_EQ(device_.find("\\NEW.TXT"), nullptr);
    EXPECT_NE(device_.find("\\MADE"), nullptr);
    EXPECT_EQ(device_.find("\\GOING"), nullptr);
    EXPECT_NE(device_.find("\\M.TXT"), nullptr);

    // Refused the second time and not done either: a failure after all.
    list_first();
    // The first entry drops the line with the rename not done, the second refuses the repetition.
    // The listing still shows the old name, so the refusal counts and -EIO is returned.
    device_.troubles = {{HL_E_LINK, true}, {HL_E_DEVICE - kUnknownStatus}};
    EXPECT_EQ(view_.rename("/M.TXT", "/N.TXT", 0), -EIO);
    EXPECT_TRUE(logged("rename /M.TXT to /N.TXT: device status 4242"));
}

TEST_F(FlashViewTest, WhatTheListingsSayIsDecidedBeforeTheDeviceIsAsked) {
    device_.add_file("\\LOCKED.TXT", "ro", HL_ATTR_ARCHIVE | HL_ATTR_READ_ONLY);
    std::uint64_t h = 0;
    struct Case {
        const char* what;
        std::function<int()> op;
        int expected;
    };
    // The checks rest on listings alone, including whether a folder is empty. As no case changes
    // the device, each starts from the same state. The flags 1 and 2 of rename are Linux's
    // RENAME_NOREPLACE and RENAME_EXCHANGE.
    const Case cases[] = {
        {"delete a missing file", [&] { return view_.unlink("/NONE.TXT"); }, -ENOENT},
        {"delete a folder", [&] { return view_.unlink("/LOGS"); }, -EISDIR},
        {"delete beneath a file", [&] { return view_.unlink("/MEMO.TXT/X"); }, -ENOTDIR},
        {"open a missing file", [&] { return view_.open("/NONE.TXT", O_RDONLY, h); }, -ENOENT},
        {"open a folder", [&] { return view_.open("/LOGS", O_RDONLY, h); }, -EISDIR},
        {"write a read-only file", [&] { return view_.open("/LOCKED.TXT", O_WRONLY, h); }, -EACCES},
        {"create in a missing folder", [&] { return view_.create("/NONE/X.TXT", h); }, -ENOENT},
        {"create beneath a file", [&] { return view_.create("/MEMO.TXT/X.TXT", h); }, -ENOTDIR},
        {"make a folder that exists", [&] { return view_.make_dir("/LOGS"); }, -EEXIST},
        {"make a folder over a file", [&] { return view_.make_dir("/MEMO.TXT"); }, -EEXIST},
        {"make a folder in a missing one", [&] { return view_.make_dir("/NONE/NEW"); }, -ENOENT},
        {"remove a missing folder", [&] { return view_.remove_dir("/NONE"); }, -ENOENT},
        {"remove a file as a folder", [&] { return view_.remove_dir("/MEMO.TXT"); }, -ENOTDIR},
        {"remove a folder with files", [&] { return view_.remove_dir("/LOGS"); }, -ENOTEMPTY},
        {"remove the root", [&] { return view_.remove_dir("/"); }, -EBUSY},
        {"rename a missing file", [&] { return view_.rename("/NONE.TXT", "/X.TXT", 0); }, -ENOENT},
        {"rename into a missing folder", [&] { return view_.rename("/MEMO.TXT", "/NONE/X.TXT", 0); }, -ENOENT},
        {"rename a file over a folder", [&] { return view_.rename("/MEMO.TXT", "/LOGS", 0); }, -EISDIR},
        {"rename a folder over a file", [&] { return view_.rename("/EMPTY", "/MEMO.TXT", 0); }, -ENOTDIR},
        {"rename a folder over a full one", [&] { return view_.rename("/EMPTY", "/LOGS", 0); }, -ENOTEMPTY},
        {"rename a folder into itself", [&] { return view_.rename("/LOGS", "/LOGS/SUB", 0); }, -EINVAL},
        {"rename without replacing", [&] { return view_.rename("/MEMO.TXT", "/LOCKED.TXT", 1); }, -EEXIST},
        {"swap two names", [&] { return view_.rename("/MEMO.TXT", "/LOGS", 2 /* RENAME_EXCHANGE */); }, -EINVAL},
        {"rename onto itself", [&] { return view_.rename("/MEMO.TXT", "/MEMO.TXT", 0); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.op(), c.expected) << c.what;
    // Covers all the cases at once, the successful rename onto itself included: that one has
    // nothing to send.
    EXPECT_EQ(device_calls(), 0);
}

TEST_F(FlashViewTest, WhatTheDeviceCannotHoldFailsWithItsErrno) {
    device_.add_dir("\\A");
    device_.add_dir("\\A\\BBBBBBBBBBBB");
    device_.add_dir("\\A\\BBBBBBBBBBBB\\CCCCCCCCCCCC");
    device_.add_dir("\\A\\BBBBBBBBBBBB\\CCCCCCCCCCCC\\DDDDDDDDDDDD");
    device_.add_dir("\\A\\BBBBBBBBBBBB\\CCCCCCCCCCCC\\DDDDDDDDDDDD\\EEEEEEEEEEEE");
    // "/A/" is 3 bytes and each of the four folders 12 and a slash, so 3 + 4 * 13 = 55. Adding 9,
    // 8 or 7 letters gives 64, 63 or 62 bytes, just around the limits, while each component stays
    // within 12.
    const std::string deep = "/A/BBBBBBBBBBBB/CCCCCCCCCCCC/DDDDDDDDDDDD/EEEEEEEEEEEE/";  // 55 bytes
    std::uint64_t h = 0;
    struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    struct Case {
        const char* what;
        std::function<int()> op;
        int expected;
    };
    // The limits differ by operation: a folder of 63 bytes can be made, but a rename stops at 62.
    // The two cases that fit really change the device, and the second moves LOG01.TXT away, so a
    // case added after it cannot count on that file.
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
        {"another owner", [&] { return view_.chown("/MEMO.TXT", 4321, static_cast<gid_t>(-1)); }, -EPERM},
        {"the owner shown", [&] { return view_.chown("/MEMO.TXT", 0, 0); }, 0},
        {"folder date", [&] { return view_.set_times("/LOGS", times, nullptr); }, -EPERM},
    };
    for (const Case& c : cases) EXPECT_EQ(c.op(), c.expected) << c.what;
    EXPECT_EQ(device_.calls["upload"], 0);
    EXPECT_NE(device_.find("\\A\\BBBBBBBBBBBB\\CCCCCCCCCCCC\\DDDDDDDDDDDD\\EEEEEEEEEEEE\\IIIIIII"), nullptr);
}

TEST_F(FlashViewTest, RefusalByTheDeviceIsEioWithItsStatusLogged) {
    struct Case {
        const char* what;
        std::function<int()> op;
        const char* line;
    };
    std::uint64_t h = 0;
    std::vector<NodeInfo> fresh;
    const Case cases[] = {
        {"rename", [&] { return view_.rename("/MEMO.TXT", "/OTHER.TXT", 0); }, "rename /MEMO.TXT to /OTHER.TXT"},
        {"delete", [&] { return view_.unlink("/MEMO.TXT"); }, "delete /MEMO.TXT"},
        {"make folder", [&] { return view_.make_dir("/NEW"); }, "make folder /NEW"},
        {"remove folder", [&] { return view_.remove_dir("/EMPTY"); }, "remove folder /EMPTY"},
        {"read", [&] { return view_.open("/LOGS/LOG01.TXT", O_RDONLY, h); }, "read /LOGS/LOG01.TXT"},
        {"list", [&] { return view_.list("/FRESH", fresh); }, "list /FRESH"},
    };
    // FRESH is left out of the folders listed in the loop, so the "list" case has to ask the
    // device and meets the refusal.
    device_.add_dir("\\FRESH");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the call itself meets the refusal: what it looks up first is listed already.
        for (const char* folder : {"/", "/LOGS", "/EMPTY"}) ASSERT_EQ(view_.list(folder, fresh), 0);
        log_.clear();
        // One refusal is enough for each case: unlike trouble on the line, an answer from the
        // device is final and the call is not repeated. Had it been, the second try would have
        // succeeded.
        device_.troubles = {{HL_E_DEVICE - kUnknownStatus}};
        EXPECT_EQ(c.op(), -EIO);
        // Comparing the whole log also shows that each refusal is reported once, with no message
        // about the link.
        EXPECT_EQ(log_, std::vector<std::string>{std::string(c.line) + ": device status 4242"});
    }
}

TEST_F(FlashViewTest, ReadOnlyMountChangesNothing) {
    MountSettings settings;
    settings.read_only = true;
    // A second view over the same session, with a cache folder of its own so that the two do not
    // share files. Its messages are dropped.
    FlashView view(
        session_, root_ + "/ro", [](const std::string&) {}, settings);
    ASSERT_EQ(view.prepare_cache(), 0);
    std::uint64_t h = 0;
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    struct Case {
        const char* what;
        std::function<int()> op;
    };
    // The mount's being read-only is decided before anything else. Even chmod to 0644, the mode
    // already shown and accepted by an ordinary mount, is refused here, and so is O_TRUNC on a
    // file opened for reading.
    const Case cases[] = {
        {"create", [&] { return view.create("/NEW.TXT", h); }},
        {"open to write", [&] { return view.open("/MEMO.TXT", O_WRONLY, h); }},
        {"open to truncate", [&] { return view.open("/MEMO.TXT", O_RDONLY | O_TRUNC, h); }},
        {"truncate", [&] { return view.truncate("/MEMO.TXT", 0, nullptr); }},
        {"delete", [&] { return view.unlink("/MEMO.TXT"); }},
        {"make folder", [&] { return view.make_dir("/NEW"); }},
        {"remove folder", [&] { return view.remove_dir("/EMPTY"); }},
        {"rename", [&] { return view.rename("/MEMO.TXT", "/X.TXT", 0); }},
        {"chmod", [&] { return view.chmod("/MEMO.TXT", 0644); }},
        {"touch", [&] { return view.set_times("/MEMO.TXT", times, nullptr); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.op(), -EROFS) << c.what;
    EXPECT_EQ(device_calls(), 0);
    // Reading must still work, and the file must not have been changed by the attempts above.
    EXPECT_EQ(read_all(view, "/MEMO.TXT"), "memo text\r\n");
}

TEST_F(FlashViewTest, QuietAcceptsWhatCannotBeKept) {
    MountSettings settings;
    settings.quiet = true;
    settings.umask = 027;
    FlashView view(
        session_, root_ + "/quiet", [](const std::string&) {}, settings);
    ASSERT_EQ(view.prepare_cache(), 0);
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    // Without the quiet setting a mode that cannot be kept, another owner and a folder's date each
    // give -EPERM. Here they report success and nothing is sent.
    EXPECT_EQ(view.chmod("/MEMO.TXT", 0755), 0);
    EXPECT_EQ(view.chown("/MEMO.TXT", 4321, 4321), 0);
    EXPECT_EQ(view.set_times("/LOGS", times, nullptr), 0);
    EXPECT_EQ(device_calls(), 0) << "accepted, not kept";
    EXPECT_EQ(view.chmod("/NONE.TXT", 0755), -ENOENT) << "what is not there is still not there";
}

TEST_F(FlashViewTest, RenameReplacesLikePosix) {
    device_.add_file("\\OLD.TXT", "old");
    ASSERT_EQ(view_.rename("/MEMO.TXT", "/OLD.TXT", 0), 0);
    EXPECT_EQ(device_.find("\\MEMO.TXT"), nullptr);
    EXPECT_EQ(device_.find("\\OLD.TXT")->content, "memo text\r\n");

    // Both names mean the same entry, as the device ignores case. Treating the target as a file to
    // be replaced would delete the very file being renamed.
    ASSERT_EQ(view_.rename("/OLD.TXT", "/old.txt", 0), 0) << "a change of case is not a replacement";
    ASSERT_NE(device_.find("\\OLD.TXT"), nullptr);
    // find ignores case as well, so the stored name is compared to see that the new spelling
    // arrived.
    EXPECT_EQ(device_.find("\\OLD.TXT")->name, "\\old.txt");

    ASSERT_EQ(view_.rename("/LOGS", "/EMPTY", 0), 0) << "an empty folder is replaced";
    EXPECT_EQ(read_all("/EMPTY/LOG01.TXT"), "log 01\r\n");
    NodeInfo node;
    // What was listed under the old folder name must be forgotten too, or LOG01.TXT would seem to
    // be in two places.
    EXPECT_EQ(view_.stat("/LOGS/LOG01.TXT", node), -ENOENT);
}

TEST_F(FlashViewTest, TouchSendsTheFileWithItsNewDate) {
    const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    // The new date reaches the device by sending the file again, which takes one upload even
    // though no byte of the content changes.
    ASSERT_EQ(view_.set_times("/MEMO.TXT", times, nullptr), 0);
    EXPECT_EQ(device_.calls["upload"], 1);
    EXPECT_EQ(device_.find("\\MEMO.TXT")->content, "memo text\r\n");
}

TEST_F(FlashViewTest, ListingsAreAnsweredWhileATransferHoldsTheLink) {
    NodeInfo node;
    // Lists the root beforehand, so that the stat made during the upload can be answered without
    // the link.
    ASSERT_EQ(view_.stat("/MEMO.TXT", node), 0);
    std::promise<void> upload_started, upload_may_end;
    std::shared_future<void> may_end = upload_may_end.get_future().share();
    // Runs inside the transfer, on the thread that flushes, and holds the link until the test lets
    // go. A promise can be set just once, so this hook allows for a single transfer.
    device_.on_transfer = [&] {
        upload_started.set_value();
        may_end.wait();
        return 0;
    };
    std::uint64_t h = 0;
    ASSERT_EQ(view_.create("/SLOW.TXT", h), 0);
    auto closing = std::async(std::launch::async, [&] { return view_.flush(h); });
    upload_started.get_future().wait();
    auto looking = std::async(std::launch::async, [&] { return view_.stat("/LOGS", node); });
    // The wait has a limit because a stat that needed the link would never end while the upload is
    // held.
    const bool answered = looking.wait_for(10s) == std::future_status::ready;
    // Comes before the checks so that both threads can finish either way. The futures of
    // std::async wait for their thread when destroyed, so a failure with the upload still held
    // would hang the test.
    upload_may_end.set_value();
    EXPECT_TRUE(answered) << "stat waited for the upload";
    EXPECT_EQ(looking.get(), 0);
    EXPECT_EQ(closing.get(), 0);
    EXPECT_EQ(view_.release(h), 0);
    // The listing made at the start served the create and the stat as well.
    EXPECT_EQ(device_.calls["list"], 1);
}

TEST_F(FlashViewTest, UnmountStopsTheRunningCallAndSendsWhatWasWrittenOnceMore) {
    std::promise<void> upload_started;
    std::promise<int> cancelled;
    // Plays a transfer that goes on until it is cancelled; its result is whatever the test puts
    // into the promise below.
    device_.on_transfer = [&] {
        upload_started.set_value();
        return cancelled.get_future().get();  // until the stop cancels it
    };
    std::uint64_t h = 0;
    ASSERT_EQ(view_.open("/MEMO.TXT", O_WRONLY | O_TRUNC, h), 0);
    ASSERT_EQ(view_.write(h, "late", 4, 0), 4);
    auto closing = std::async(std::launch::async, [&] { return view_.flush(h); });
    // The stop must come while the upload is running, or there would be no call for it to cancel.
    upload_started.get_future().wait();
    session_.request_stop();
    EXPECT_EQ(device_.cancels, 1);
    cancelled.set_value(HL_E_CANCELLED);
    // The data stays waiting to be sent, so the caller hears of an interruption and not of an I/O
    // error.
    EXPECT_EQ(closing.get(), -EINTR);
    // Its promises are used up, and a second transfer through this hook would throw. The upload
    // made by send_pending has to run without it.
    device_.on_transfer = nullptr;
    NodeInfo node;
    std::uint64_t other = 0;
    EXPECT_EQ(view_.open("/LOGS/LOG01.TXT", O_RDONLY, other), -EINTR) << "nothing new starts";
    EXPECT_EQ(device_.calls["download"], 0);
    EXPECT_TRUE(log_.empty()) << "nothing failed that the unmount will not take care of";

    // Until the session is resumed it refuses every new call, as the open above shows, so
    // send_pending has to come after this.
    session_.resume();
    view_.send_pending();
    EXPECT_EQ(device_.find("\\MEMO.TXT")->content, "late");
    EXPECT_EQ(view_.release(h), 0);
}

TEST_F(FlashViewTest, WhatCouldNotBeSentAtUnmountIsKept) {
    std::uint64_t h = 0;
    ASSERT_EQ(view_.create("/NEW.TXT", h), 0);
    ASSERT_EQ(view_.write(h, "unsent", 6, 0), 6);
    // The create has already listed the root, so the refusal is left for the upload that
    // send_pending makes.
    device_.troubles = {{HL_E_DEVICE - kUnknownStatus}};
    view_.send_pending();  // as if the kernel had never released the file
    ASSERT_EQ(log_.size(), 1u);
    const std::string kept = log_[0].substr(log_[0].rfind(' ') + 1);
    EXPECT_NE(log_[0].find("could not send /NEW.TXT to the device (device status 4242)"), std::string::npos);
    // The data was dealt with when the upload failed, so the release neither sends it again nor
    // reports the failure a second time.
    EXPECT_EQ(view_.release(h), 0);
    view_.drop_cache();
    // The kept file has to outlive the cache: after the unmount it is the one place that holds
    // what the user wrote.
    EXPECT_EQ(file_text(kept), "unsent");
}

TEST_F(FlashViewTest, CacheIsPrivateAndRemovedAtUnmount) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/cache").c_str(), &st), 0);
    // Both levels are checked: the folder given to the view and the one it makes for this mount,
    // since either could let others in.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(view_.cache_folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(read_all("/MEMO.TXT"), "memo text\r\n");
    // Taken before the cache is dropped, to have the path to look for afterwards. The read above
    // has put a file in the folder, so the removal has to deal with more than an empty one.
    const std::string folder = view_.cache_folder();
    EXPECT_FALSE(std::filesystem::is_empty(folder));
    view_.drop_cache();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

}  // namespace
}  // namespace hostlink::mount
