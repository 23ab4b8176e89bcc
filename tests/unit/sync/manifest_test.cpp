// The manifest written and read back, and every way a damaged or hostile
// one is refused.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "hostlink/sync/manifest.h"

namespace hostlink::sync {
namespace {

// One folder and one file inside it, named with a character whose second byte is 0x5C, the
// backslash code. The local names write such bytes as a colon and two hex digits, and the colon of
// A:B.TXT becomes :3A in the same way. The folder has no digest and the file is marked kept, so a
// round trip covers both states.
Manifest sample() {
    Manifest m;
    m.device_folder = "\\LOGS";
    Record folder{"\x95\x5C", ":95:5C", true, 0, 0x5822, 0x1803, 0x10, "", false};
    Record file{"\x95\x5C\\A:B.TXT", ":95:5C/A:3AB.TXT", false, 12, 0x5822, 0x1803, 0x21, std::string(64, 'c'), true};
    m.records[folder.device_path] = folder;
    m.records[file.device_path] = file;
    m.runs.push_back({"\\LOGS", "2024-05-01T10:00:00Z", "2024-05-01T10:02:00Z", true});
    return m;
}

TEST(ManifestTest, ReadsBackWhatItWrote) {
    const Manifest m = sample();
    const ManifestRead read = read_manifest(manifest_text(m));
    ASSERT_TRUE(read.manifest) << read.problem;
    EXPECT_EQ(*read.manifest, m);
}

// Beside the device's raw date numbers a person reads the local time; a manifest
// without it (an earlier one) reads the same, and a date that cannot be has none.
TEST(ManifestTest, EntriesShowTheirDateAsLocalTimeBesideTheRawNumbers) {
    Manifest m = sample();
    // No calendar has this date, so the record must be written without a time text. The other one
    // keeps 0x5822 and 0x1803: year 1980 + 44, month 1, day 2, then hour 3, minute 0 and 3 times 2
    // seconds, which gives the text expected below.
    m.records.begin()->second.dos_date = 0;  // month 0, day 0
    auto j = nlohmann::json::parse(manifest_text(m));
    const auto& entries = j["entries"];
    const auto dated =
        std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.contains("modified"); });
    ASSERT_NE(dated, entries.end());
    EXPECT_EQ((*dated)["modified"], "2024-01-02T03:00:06");
    EXPECT_EQ((*dated)["dos_date"], 0x5822);
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.contains("modified"); }), 1)
        << "a day 0 of month 0 has no time";

    // With the text gone, the equality below holds just if the reader takes the date from the raw
    // numbers.
    for (auto& e : j["entries"]) e.erase("modified");
    const ManifestRead read = read_manifest(j.dump());
    ASSERT_TRUE(read.manifest) << read.problem;
    EXPECT_EQ(*read.manifest, m);
}

TEST(ManifestTest, KeepsOnlyTheLatestRuns) {
    Manifest m = sample();
    // The run from sample and the kRunsKept + 3 added here exceed the limit by four. The counter
    // serves as the start time in seconds and ends at kRunsKept + 2; the expected text below holds
    // as long as that number has two digits and stays below 60.
    for (std::size_t i = 0; i < kRunsKept + 3; ++i)
        add_run(m, {"\\", utc_text(static_cast<std::int64_t>(i)), "", true});
    ASSERT_EQ(m.runs.size(), kRunsKept);
    EXPECT_EQ(m.runs.back().started, "1970-01-01T00:00:" + std::to_string(kRunsKept + 2) + "Z");
    // A leap day in a century year, which a rule skipping every year divisible by 100 would miss.
    EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
}

// A valid manifest with one thing spoiled is refused, saying what.
TEST(ManifestTest, RefusesADamagedOrHostileManifest) {
    using Json = nlohmann::json;
    struct Case {
        const char* what;
        void (*spoil)(Json&);
        const char* problem;
    };
    // The hex fields decode to device bytes: 2e2e is two dots, 5c41 is \A and 4c4f4753 is LOGS
    // without a leading backslash. The number cases sit one step outside their range: -1 and 2 to
    // the power of 32 for a size, 65536 for a date.
    const Case cases[] = {
        {"another format", [](Json& j) { j["format"] = "tar"; }, "not a hostlink backup manifest"},
        {"a newer version", [](Json& j) { j["version"] = 2; }, "version 2"},
        {"no entries", [](Json& j) { j.erase("entries"); }, "\"entries\" is missing"},
        {"a local path up and out", [](Json& j) { j["entries"][1]["local"] = "../../.bashrc"; }, "leads outside"},
        {"an absolute local path", [](Json& j) { j["entries"][1]["local"] = "/etc/passwd"; }, "leads outside"},
        {"a local path down and up", [](Json& j) { j["entries"][1]["local"] = "a/../../b"; }, "leads outside"},
        {"a local path with a line break", [](Json& j) { j["entries"][1]["local"] = "../x\n\x1b[2J"; },
         "leads outside"},
        {"the manifest itself", [](Json& j) { j["entries"][1]["local"] = ".hostlink-manifest.json"; }, "backup itself"},
        {"a device name \"..\"", [](Json& j) { j["entries"][1]["device_hex"] = "2e2e"; }, "names no file"},
        {"an absolute device path", [](Json& j) { j["entries"][1]["device_hex"] = "5c41"; }, "no relative device path"},
        {"odd hex", [](Json& j) { j["entries"][1]["device_hex"] = "414"; }, "hex digits in pairs"},
        {"a size below 0", [](Json& j) { j["entries"][1]["size"] = -1; }, "\"size\" is not a whole number"},
        {"a size beyond 32 bits", [](Json& j) { j["entries"][1]["size"] = 1ull << 32; }, "\"size\""},
        {"a date beyond 16 bits", [](Json& j) { j["entries"][1]["dos_date"] = 65536; }, "\"dos_date\""},
        {"a short digest", [](Json& j) { j["entries"][1]["sha256"] = "abc"; }, "\"sha256\""},
        {"an unknown type", [](Json& j) { j["entries"][1]["type"] = "link"; }, "\"type\""},
        {"the same local file twice",
         [](Json& j) {
             // The copy lands at index 2, as sample has two entries. Its device name becomes B
             // (hex 42), so the shared local path is what is left to refuse.
             j["entries"].push_back(j["entries"][1]);
             j["entries"][2]["device_hex"] = "42";
         },
         "local file of an earlier entry"},
        {"a device folder that is not absolute", [](Json& j) { j["device_folder_hex"] = "4c4f4753"; }, "absolute"},
        // Every name sent to the device would end at the NUL: "\A" in place of "\A<00>B".
        {"a device folder with a NUL", [](Json& j) { j["device_folder_hex"] = "5c410042"; }, "absolute"},
        {"a run's device folder with a NUL", [](Json& j) { j["runs"][0]["device_folder_hex"] = "5c00"; }, "absolute"},
    };
    for (const Case& c : cases) {
        // A fresh manifest for each case keeps one damage from hiding another.
        Json j = Json::parse(manifest_text(sample()));
        c.spoil(j);
        const ManifestRead read = read_manifest(j.dump());
        EXPECT_FALSE(read.manifest) << c.what;
        EXPECT_NE(read.problem.find(c.problem), std::string::npos) << c.what << ": " << read.problem;
        // The local path with a line break and an escape byte must not carry either of them raw
        // into the message.
        EXPECT_EQ(read.problem.find_first_of("\n\x1b"), std::string::npos) << c.what << ": one line, no controls";
    }
    // Broken JSON, JSON that is no object and a byte that is no UTF-8 must come back as an absent
    // manifest; an exception would fail the test.
    for (const char* bytes : {"", "{", "[]", "null", "\xff"}) EXPECT_FALSE(read_manifest(bytes).manifest) << bytes;
}

// Earlier versions took a case-only rename on the device for a new file and
// wrote two records of one device name: such a manifest reads with the newer.
TEST(ManifestTest, TwoRecordsOfOneDeviceNameReadAsTheNewerOne) {
    struct Case {
        const char* what;
        // upper stands for the record HELLO.TXT, lower for hello.txt.
        bool upper_kept, lower_kept;
        std::uint16_t upper_date, lower_date;
        const char* kept;
    };
    // The rules apply in this order. In the first two rows the kept record has the later date and
    // still loses, so the mark outweighs the date. With equal dates the later entry wins, here the
    // one under key 2.
    const Case cases[] = {
        {"the one not kept", true, false, 0x5823, 0x5822, "hello.txt"},
        {"the one not kept, in either order", false, true, 0x5822, 0x5823, "HELLO.TXT"},
        {"else the later date", false, false, 0x5823, 0x5822, "HELLO.TXT"},
        {"else the later entry", false, false, 0x5822, 0x5822, "hello.txt"},
    };
    for (const Case& c : cases) {
        Manifest twice;
        twice.device_folder = "\\";
        // Two map keys for one name, as no manifest of this version holds.
        twice.records["1"] = {"HELLO.TXT", "HELLO.TXT",          false,       5, c.upper_date, 0,
                              0x20,        std::string(64, 'a'), c.upper_kept};
        twice.records["2"] = {"hello.txt", "hello.txt",          false,       5, c.lower_date, 0,
                              0x20,        std::string(64, 'b'), c.lower_kept};
        const ManifestRead read = read_manifest(manifest_text(twice));
        ASSERT_TRUE(read.manifest) << c.what << ": " << read.problem;
        ASSERT_EQ(read.manifest->records.size(), 1u) << c.what;
        EXPECT_EQ(read.manifest->records.begin()->second.device_path, c.kept) << c.what;
        ASSERT_NE(find_record(*read.manifest, "Hello.Txt"), nullptr) << "found as the device finds it";
    }
}

}  // namespace
}  // namespace hostlink::sync
