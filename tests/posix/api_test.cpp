// The public interface's own promises, without a device: the text of every
// result, a link's error text that no other link can take away, and the
// library's version.
#include <gtest/gtest.h>
#include <hostlink.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(ResultTexts, EveryCodeHasItsOwnText) {
    const int handle_codes[] = {HL_E_LINK,      HL_E_BAD_ENTRY, HL_E_CANCELLED,     HL_E_NAME,
                                HL_E_TIMED_OUT, HL_E_BUSY,      HL_E_NOT_CONNECTED, HL_E_ARGUMENT,
                                HL_E_PORT,      HL_E_PC,        HL_E_VERIFY};
    std::set<std::string> seen;
    for (const int code : handle_codes) {
        const std::string text = hl_strerror(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.find("status"), std::string::npos) << code << ": " << text;
        EXPECT_EQ(text.find("unknown"), std::string::npos) << code << ": " << text;
        EXPECT_TRUE(seen.insert(text).second) << code << " says what another code says: " << text;
    }
    EXPECT_STREQ(hl_strerror(HL_OK), "success");
}

// The 21 calls' err values say what the handle code of the same meaning says.
TEST(ResultTexts, ErrValuesSayWhatTheirHandleCodeSays) {
    const std::pair<int, int> same[] = {
        {HL_LINK_FAILED, HL_E_LINK},       {HL_BAD_DIRECTORY_ENTRY, HL_E_BAD_ENTRY}, {HL_CANCELLED, HL_E_CANCELLED},
        {HL_ARGUMENT_TOO_LONG, HL_E_NAME}, {HL_TIMED_OUT, HL_E_TIMED_OUT},           {HL_LINK_BUSY, HL_E_BUSY},
        {HL_SYSTEM_ERROR, HL_E_PC},
    };
    for (const auto& [err, code] : same) EXPECT_EQ(std::string(hl_strerror(err)), hl_strerror(code)) << err;
}

TEST(ResultTexts, DeviceStatusesMapBack) {
    for (const int status : {1, 2, 3, 4, 5, 0x1234, 65535}) {
        const int code = HL_E_DEVICE - status;
        EXPECT_TRUE(HL_IS_DEVICE_STATUS(code)) << status;
        EXPECT_EQ(HL_DEVICE_STATUS(code), status);
        EXPECT_EQ(hl_strerror(code), "the device refused: status " + std::to_string(status));
    }
    // Through err, a device's status is the number itself; 2 and 3 are ours.
    EXPECT_STREQ(hl_strerror(5), "device status 5");
    EXPECT_STREQ(hl_strerror(65535), "device status 65535");
    EXPECT_FALSE(HL_IS_DEVICE_STATUS(HL_E_DEVICE));
}

TEST(ResultTexts, NumbersThatAreNoResultSaySo) {
    for (const int code : {-11, -17, int{HL_E_DEVICE}, HL_E_DEVICE - 65536, 65536}) {
        EXPECT_EQ(hl_strerror(code), "unknown result " + std::to_string(code));
    }
}

struct LinkDeleter {
    void operator()(hl_link* l) const { hl_free(l); }
};
using Link = std::unique_ptr<hl_link, LinkDeleter>;

class TwoLinks : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hl-api-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(folder_); }

    fs::path folder_;
};

// Each link keeps its own text: asking link b for its error must not free or
// overwrite the one link a handed out (ASan sees the former).
TEST_F(TwoLinks, OneLinksErrorTextOutlivesTheOthersCalls) {
    Link a(hl_new((folder_ / "a").c_str()));
    Link b(hl_new((folder_ / "b-with-a-name-long-enough-to-need-a-bigger-buffer").c_str()));
    ASSERT_TRUE(a && b);
    ASSERT_EQ(hl_connect(a.get()), HL_E_PORT);
    const char* a_text = hl_last_error(a.get()).text;
    const std::string a_copy = a_text;
    ASSERT_NE(a_copy.find("/a:"), std::string::npos) << a_copy;

    ASSERT_EQ(hl_connect(b.get()), HL_E_PORT);
    EXPECT_NE(std::string(hl_last_error(b.get()).text), a_copy);
    EXPECT_EQ(a_text, a_copy);
    // Asking a again hands out the same text.
    EXPECT_STREQ(hl_last_error(a.get()).text, a_copy.c_str());
    EXPECT_EQ(a_text, a_copy);
}

// A call refused before anything is sent is the last call as hl_last_error
// tells it, and the next call that runs takes its place.
TEST_F(TwoLinks, ARefusedCallIsTheLastError) {
    Link link(hl_new((folder_ / "missing").c_str()));
    ASSERT_TRUE(link);
    hl_link* l = link.get();
    unsigned char clock[6];
    struct Case {
        const char* what;
        std::function<int()> call;
        int code;
    };
    const Case cases[] = {
        {"not connected", [&] { return hl_get_clock(l, clock); }, HL_E_NOT_CONNECTED},
        {"no buffer", [&] { return hl_get_clock(l, nullptr); }, HL_E_ARGUMENT},
        {"a port that does not open", [&] { return hl_connect(l); }, HL_E_PORT},
        {"a negative capacity", [&] { return hl_list(l, "\\", nullptr, -1, nullptr); }, HL_E_ARGUMENT},
        {"not connected again", [&] { return hl_remove(l, "A.TXT"); }, HL_E_NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.what;
        const hl_error e = hl_last_error(l);
        EXPECT_EQ(e.code, c.code) << c.what;
        // A refusal is said as its code is; the port's text names the path.
        if (c.code != HL_E_PORT) {
            EXPECT_STREQ(e.text, hl_strerror(c.code)) << c.what;
        }
    }
}

// The header's numbers are the project's, and the library a program loads
// says the same.
TEST(LibraryVersion, HeaderAndLibraryCarryTheProjectsVersion) {
    EXPECT_STREQ(HL_VERSION_STRING, HL_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(HL_VERSION_MAJOR) + "." + std::to_string(HL_VERSION_MINOR) + "." +
                  std::to_string(HL_VERSION_PATCH),
              HL_VERSION_STRING);
    EXPECT_STREQ(hl_library_version(), HL_VERSION_STRING);
}

}  // namespace
