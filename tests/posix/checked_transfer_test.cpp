// Transfers checked above the blocks' 8-bit sum (hl_set_verify), against the
// emulator with faults that change a block's bytes and keep its sum: what
// the protocol alone lets through, the check catches.
#include <gtest/gtest.h>
#include <hostlink.h>
#include <sys/stat.h>
#include <utime.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator_process.h"

namespace posixtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The i / 251 term keeps the data from repeating every 256 bytes, which i * 7 alone would do. With
// seed 3, byte 0 is 3 and byte 256 is 3 + 1792 + 1 = 1796, cut to 4.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return b;
}

struct LinkDeleter {
    void operator()(hl_link* l) const { hl_free(l); }
};
using Link = std::unique_ptr<hl_link, LinkDeleter>;

// The PC's requests with this command code in the emulator's wire log (an
// acknowledgement may come in the same read, before the request).
int requests(const Emulator& d, const std::string& code) {
    // The log is read whole on each call, so the count covers everything this emulator has logged;
    // a test that wants only later requests must take the difference of two counts.
    std::istringstream lines(d.wire_log());
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string ms, who, word;
        in >> ms >> who;
        if (who != "PC") continue;
        std::vector<std::string> words;
        while (in >> word) words.push_back(word);
        // Steps over leading acknowledgements so that at lands on the command code: for the words
        // 06 08 00 and so on, at becomes 1.
        std::size_t at = 0;
        while (at < words.size() && words[at] == "06") ++at;
        // Adds 1 when the comparison holds. The size test comes first and keeps the indexing in
        // range: a lone 06 leaves at = 1 with one word, 1 >= 6 fails, and nothing is counted.
        n += words.size() >= at + 5 && words[at] == code && words[at + 1] == "00";
    }
    return n;
}

// Names in a folder that the checks leave behind (they must leave none).
std::vector<std::string> scratch_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 can match only at the start, so this is a prefix test.
        if (name.rfind(".hostlink", 0) == 0) names.push_back(name);
    }
    return names;
}

// Whether the progress callback was told of a check.
struct Steps {
    // Once set it stays set; start() clears it, so it speaks for the current case only.
    bool verifying = false;
    // Static because the library takes a plain function pointer; the Steps object comes back
    // through context, as start() registered it.
    static void on_progress(void* context, long long, long long, const char* step) {
        if (std::string(step).rfind("verifying ", 0) == 0) static_cast<Steps*>(context)->verifying = true;
    }
};

class CheckedTransfer : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("XDG_RUNTIME_DIR", work_.path().c_str(), 1); }
    // A device with these faults, a file on it, and a link to it with the mode set.
    void start(std::vector<std::string> faults, int mode) {
        std::vector<std::string> options;
        // Each fault becomes two arguments, so two faults give --fault, the first, --fault, the
        // second.
        for (auto& f : faults) options.insert(options.end(), {"--fault", f});
        const fs::path folder = work_.path() / "device";
        fs::create_directories(folder);
        device_ = std::make_unique<Emulator>(folder, std::move(options));
        // The file has to be in the flash folder before a test downloads it or backs it up.
        write_bytes(device_->flash() / "F.BIN", content_);
        // In a loop this frees the previous case's link, whose emulator has just been replaced
        // above. That is why each case disconnects before it ends.
        link_.reset(hl_new(device_->link().c_str()));
        ASSERT_TRUE(link_);
        hl_set_speed(link_.get(), 38400);
        ASSERT_EQ(hl_set_verify(link_.get(), mode), HL_OK);
        steps_ = Steps{};
        hl_set_progress(link_.get(), &Steps::on_progress, &steps_);
        ASSERT_EQ(hl_connect(link_.get()), HL_OK) << hl_last_error(link_.get()).text;
    }
    fs::path local(const std::string& name) const { return work_.path() / name; }

    // Members are destroyed in reverse order: the link goes before the emulator it talks to, and
    // the folder holding both their files goes last.
    TempDir work_;
    const Bytes content_ = pattern(1000, 3);
    std::unique_ptr<Emulator> device_;
    Link link_;
    Steps steps_;
};

TEST_F(CheckedTransfer, DownloadFetchesUntilTwoFetchesAgree) {
    struct Case {
        const char* what;
        int mode;
        std::vector<std::string> faults;
        int rc;
        int fetches;
        bool line_errors;  // hl_last_line_errors above 0
        bool right;        // the local file holds the device's bytes (else: the earlier file)
    };
    // With one corrupted fetch, the first and second differ and the third equals the second, so
    // three fetches are expected. When every fetch is corrupted differently, the fourth is the
    // last and the call fails.
    const Case cases[] = {
        {"unchecked, the sum lets the corruption through", HL_VERIFY_OFF, {"xs-flip:2"}, HL_OK, 1, false, false},
        {"always: a clean line costs one more fetch", HL_VERIFY_ALWAYS, {}, HL_OK, 2, false, true},
        {"always: a corrupted first fetch is fetched again", HL_VERIFY_ALWAYS, {"xs-flip:2"}, HL_OK, 3, false, true},
        {"after line errors: a clean line is fetched once", HL_VERIFY_AFTER_LINE_ERRORS, {}, HL_OK, 1, false, true},
        {"after line errors: a noisy line is checked",
         HL_VERIFY_AFTER_LINE_ERRORS,
         {"xs-repeat:1*1"},
         HL_OK,
         2,
         true,
         true},
        {"after line errors: noise that passed the sum comes with noise that did not",
         HL_VERIFY_AFTER_LINE_ERRORS,
         {"xs-repeat:1*1", "xs-flip:2"},
         HL_OK,
         3,
         true,
         true},
        {"no two fetches agree: the bound", HL_VERIFY_ALWAYS, {"xs-flip:2*inf"}, HL_E_VERIFY, 4, false, false},
    };
    for (const auto& c : cases) {
        start(c.faults, c.mode);
        const fs::path target = local("f.bin");
        // Known old contents tell a file that was left alone from one that was replaced, even by
        // wrong bytes.
        write_bytes(target, {'o', 'l', 'd'});
        EXPECT_EQ(hl_download(link_.get(), "F.BIN", target.c_str()), c.rc) << c.what;
        EXPECT_EQ(requests(*device_, "08"), c.fetches) << c.what;
        // A single fetch has nothing to be compared with, so the verifying step may show only from
        // the second fetch on.
        EXPECT_EQ(steps_.verifying, c.fetches > 1) << c.what << ": the progress says what runs";
        EXPECT_EQ(hl_last_line_errors(link_.get()) > 0, c.line_errors) << c.what;
        const Bytes got = read_bytes(target);
        if (c.right) {
            EXPECT_EQ(got, content_) << c.what;
        } else if (c.rc == HL_OK) {
            // The corruption changes bytes but not the length, so a size check alone would not
            // notice it.
            EXPECT_EQ(got.size(), content_.size()) << c.what;
            EXPECT_NE(got, content_) << c.what;
        } else {
            EXPECT_EQ(got, (Bytes{'o', 'l', 'd'})) << c.what << ": the earlier file is kept";
            EXPECT_STREQ(hl_last_error(link_.get()).text,
                         "the device's file could not be read the same way twice: the line may be disturbed");
        }
        // Holds for the failing case too: giving up must also clear away the fetched copies.
        EXPECT_EQ(scratch_in(work_.path()), std::vector<std::string>{}) << c.what;
        ASSERT_EQ(hl_disconnect(link_.get()), HL_OK) << c.what;
        fs::remove_all(work_.path() / "device");
    }
}

TEST_F(CheckedTransfer, DownloadKeepsTheDevicesDateAndRefusesWhatPlainDownloadsRefuse) {
    // The corrupted first fetch makes the download go through the repeated fetches, so the date is
    // checked on a file that came out of them.
    start({"xs-flip:1"}, HL_VERIFY_ALWAYS);
    const fs::path target = local("f.bin");
    ASSERT_EQ(hl_download(link_.get(), "F.BIN", target.c_str()), HL_OK) << hl_last_error(link_.get()).text;
    struct stat on_device {
    }, here{};
    ASSERT_EQ(::stat((device_->flash() / "F.BIN").c_str(), &on_device), 0);
    ASSERT_EQ(::stat(target.c_str(), &here), 0);
    // Two seconds is the step of a DOS time, so an odd second can't survive the trip exactly.
    EXPECT_LE(std::llabs(static_cast<long long>(here.st_mtime - on_device.st_mtime)), 2) << "dated as the device's";
    // A read-only target is refused before anything is sent.
    ::chmod(target.c_str(), 0444);
    // The download above has already left requests in the log, so the refusal is shown by an
    // unchanged count, not by zero.
    const int before = requests(*device_, "08");
    EXPECT_EQ(hl_download(link_.get(), "F.BIN", target.c_str()), HL_E_PC);
    EXPECT_EQ(requests(*device_, "08"), before);
}

TEST_F(CheckedTransfer, UploadIsReadBackAndSentAgainUntilTheDevicesCopyIsRight) {
    struct Case {
        const char* what;
        int mode;
        std::vector<std::string> faults;
        int rc;
        int uploads;
        int read_backs;
        bool right;  // the device's copy is the file sent
    };
    // Every read-back is a download of the copy, counted as 08. One corrupted upload gives upload,
    // differing read-back, upload, matching read-back: 2 and 2. At the bound, three uploads are
    // each read back and the wrong copy stays on the device.
    const Case cases[] = {
        {"unchecked, the sum lets the corruption through", HL_VERIFY_OFF, {"xr-flip:2@9"}, HL_OK, 1, 0, false},
        {"always: a clean line costs a read-back", HL_VERIFY_ALWAYS, {}, HL_OK, 1, 1, true},
        {"always: a corrupted copy is sent again", HL_VERIFY_ALWAYS, {"xr-flip:2@9"}, HL_OK, 2, 2, true},
        {"after line errors: a clean line is not read back", HL_VERIFY_AFTER_LINE_ERRORS, {}, HL_OK, 1, 0, true},
        {"after line errors: a noisy line is read back",
         HL_VERIFY_AFTER_LINE_ERRORS,
         {"xr-nak:1@9*1"},
         HL_OK,
         1,
         1,
         true},
        {"after line errors: a noisy, corrupted copy is sent again",
         HL_VERIFY_AFTER_LINE_ERRORS,
         {"xr-nak:1@9*1", "xr-flip:2@9"},
         HL_OK,
         2,
         2,
         true},
        {"the copy keeps differing: the bound", HL_VERIFY_ALWAYS, {"xr-flip:2@9*inf"}, HL_E_VERIFY, 3, 3, false},
    };
    const Bytes sent = pattern(300, 9);
    for (const auto& c : cases) {
        start(c.faults, c.mode);
        const fs::path source = local("up.bin");
        write_bytes(source, sent);
        EXPECT_EQ(hl_upload(link_.get(), source.c_str(), "UP.BIN"), c.rc) << c.what;
        EXPECT_EQ(requests(*device_, "09"), c.uploads) << c.what;
        EXPECT_EQ(requests(*device_, "08"), c.read_backs) << c.what;
        EXPECT_EQ(steps_.verifying, c.read_backs > 0) << c.what << ": the progress says what runs";
        // Compared as a bool so that the same line also demands a wrong copy where the case
        // expects one.
        EXPECT_EQ(read_bytes(device_->flash() / "UP.BIN") == sent, c.right) << c.what;
        if (c.rc == HL_E_VERIFY) {
            EXPECT_STREQ(hl_last_error(link_.get()).text,
                         "the device's copy kept differing from the file sent: the line may be disturbed");
        }
        EXPECT_EQ(read_bytes(source), sent) << c.what;
        ASSERT_EQ(hl_disconnect(link_.get()), HL_OK) << c.what;
        // Takes UP.BIN away with the folder; a right copy left by one case could otherwise hide a
        // failed upload in the next.
        fs::remove_all(work_.path() / "device");
    }
}

// A restore announces the backup's dates, not the stored files' own: a file
// sent again announces them again.
TEST_F(CheckedTransfer, RestoreSentAgainKeepsTheBackupsDate) {
    start({"xr-flip:1@9"}, HL_VERIFY_ALWAYS);
    const fs::path backup = local("backup");
    hl_sync_summary summary{};
    ASSERT_EQ(hl_backup(link_.get(), backup.c_str(), nullptr, nullptr, nullptr, nullptr, &summary), 0) << summary.text;
    struct stat original {};
    // Taken before the file is removed below, since the restored date is compared with it.
    ASSERT_EQ(::stat((device_->flash() / "F.BIN").c_str(), &original), 0);
    // The stored copy's own date moves on; the manifest keeps the device's.
    const utimbuf later{original.st_atime + 86400, original.st_mtime + 86400};
    // A full day is far outside the two seconds allowed at the end, so a restore that used the
    // stored file's own date would fail there.
    ASSERT_EQ(::utime((backup / "F.BIN").c_str(), &later), 0);
    // With the file gone from the device, the restore has to send it.
    ASSERT_EQ(hl_remove(link_.get(), "F.BIN"), HL_OK);

    ASSERT_EQ(hl_restore(link_.get(), backup.c_str(), nullptr, nullptr, nullptr, nullptr, &summary), 0) << summary.text;
    // The first upload is the corrupted one, and the second must carry the date again, which the
    // last check looks at.
    EXPECT_EQ(requests(*device_, "09"), 2) << "sent again after the read-back differed";
    EXPECT_EQ(read_bytes(device_->flash() / "F.BIN"), content_);
    struct stat restored {};
    ASSERT_EQ(::stat((device_->flash() / "F.BIN").c_str(), &restored), 0);
    EXPECT_LE(std::llabs(static_cast<long long>(restored.st_mtime - original.st_mtime)), 2);
}

TEST_F(CheckedTransfer, ModesOutsideTheThreeAreRefused) {
    EXPECT_EQ(hl_set_verify(nullptr, HL_VERIFY_ALWAYS), HL_E_ARGUMENT);
    Link link(hl_new("/nonexistent"));
    // These are the nearest values on either side of the valid modes. The link is never connected,
    // so the refusal doesn't depend on a device.
    for (int mode : {-1, 3}) EXPECT_EQ(hl_set_verify(link.get(), mode), HL_E_ARGUMENT) << mode;
    EXPECT_EQ(hl_last_line_errors(nullptr), HL_E_ARGUMENT);
}

}  // namespace
}  // namespace posixtest
