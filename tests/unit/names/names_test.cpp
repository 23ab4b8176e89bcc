// The device's names: where its Shift-JIS paths split, and how they read in UTF-8 and come back.
#include <gtest/gtest.h>

#include <string>

#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::names {
namespace {

// Names seen on the device, as this computer shows them, and where they split.
TEST(Names, DeviceNamesReadInUtf8AndComeBackAsTheSameBytes) {
    ASSERT_STREQ(device_charset(), "CP932") << "the rows below are CP932's";
    struct Row {
        const char* what;
        std::string device;
        std::string local;
        std::string leaf;
        std::string parent;
        bool local_file;
    };
    const Row rows[] = {
        {"ASCII", "\\LOGS\\LOG01.TXT", "\\LOGS\\LOG01.TXT", "LOG01.TXT", "\\LOGS", true},
        {"表 (95 5C) last", "LOGS\\\x95\x5C.TXT", "LOGS\\表.TXT", "\x95\x5C.TXT", "LOGS", true},
        {"表 as a folder", "\\\x95\x5C\\A.TXT", "\\表\\A.TXT", "A.TXT", "\\\x95\x5C", true},
        {"表 alone: its 5C is no separator", "\x95\x5C", "表", "\x95\x5C", "", true},
        {"half-width kana", "\xB1\xB2.TXT", "ｱｲ.TXT", "\xB1\xB2.TXT", "", true},
        {"full-width tilde", "\x81\x60", "～", "\x81\x60", "", true},
        {"lone lead byte at the end", "A\x81", "A:81", "A\x81", "", true},
        {"lead byte before no second byte", "\x81.TXT", ":81.TXT", "\x81.TXT", "", true},
        {"undefined code", "\x85\x40", ":85:40", "\x85\x40", "", true},
        {"undefined code ending in 5C", "\\\x85\x5C", "\\:85:5C", "\x85\x5C", "\\", true},
        {"NEC's copy of an IBM code", "\xED\x40", ":ED:40", "\xED\x40", "", true},
        {"the IBM code itself", "\xFA\x5C", "纊", "\xFA\x5C", "", true},
        {"bytes that are no character", "\x80\xA0\xFD", ":80:A0:FD", "\x80\xA0\xFD", "", true},
        {"':' in a name", "A:B", "A:3AB", "A:B", "", true},
        {"'/' in a name: no separator", "LOGS\\A/B", "LOGS\\A:2FB", "A/B", "LOGS", true},
        {"control byte", "A\x01", "A:01", "A\x01", "", true},
        {"'.'", "\\LOGS\\.", "\\LOGS\\.", ".", "\\LOGS", false},
        {"'..'", "LOGS\\..", "LOGS\\..", "..", "LOGS", false},
        {"a folder, no file", "LOGS\\", "LOGS\\", "", "LOGS", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(to_local(r.device), r.local);
        const DeviceName back = to_device(r.local);
        EXPECT_EQ(back.problem, "");
        EXPECT_EQ(back.name, r.device) << "device -> local -> device";
        EXPECT_EQ(basename(r.device), r.leaf);
        EXPECT_EQ(parent(r.device), r.parent);
        EXPECT_EQ(may_name_local_file(r.leaf), r.local_file);
    }
}

// What a person types, and the device's bytes for it.
TEST(Names, TypedNamesBecomeTheDevicesBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"MEMO.TXT", "MEMO.TXT"},
        {"/LOGS/LOG01.TXT", "\\LOGS\\LOG01.TXT"},
        {"LOGS\\SUB/A.TXT", "LOGS\\SUB\\A.TXT"},
        {"LOGS/表.TXT", "LOGS\\\x95\x5C.TXT"},
        {"A:2fB", "A/B"},            // an escape in lower case: the byte, here the device's own '/'
        {"〜", "\x81\x60"},          // WAVE DASH, as CP932 writes it
        {"A:B:4", "A:B:4"},          // ':' without two hex digits is itself
        {"12:30.TXT", "12:30.TXT"},  // and with digits that no device name would escape
        {":81:5C", "\x81\x5C"},      // the second byte of an escaped character is one, whatever it is
        {":3A:30", "::30"},          // a ':' of the device's, then a typed ":30"
    };
    for (const auto& [typed, device] : cases) {
        const DeviceName name = to_device(typed);
        EXPECT_EQ(name.problem, "") << typed;
        EXPECT_EQ(name.name, device) << typed;
    }
}

TEST(Names, WhatTheDeviceCannotHoldIsRefusedNamingIt) {
    const std::pair<std::string, std::string> cases[] = {
        {"ŝ.TXT", R"(name "ŝ.TXT": the device cannot hold "ŝ" (U+015D))"},
        {"café", R"(name "café": the device cannot hold "é" (U+00E9))"},
        {"LOGS/😀", R"(name "LOGS/😀": the device cannot hold "😀" (U+1F600))"},
        {"caf\xE9.TXT", R"(name "caf\xE9.TXT": byte 0xE9 is not UTF-8)"},
        {"A\xC0\xAF", R"(name "A\xC0\xAF": byte 0xC0 is not UTF-8)"},        // '/' written long
        {"\xED\xA0\x80", R"(name "\xED\xA0\x80": byte 0xED is not UTF-8)"},  // a surrogate
        {"\xE8\xA1", R"(name "\xE8\xA1": byte 0xE8 is not UTF-8)"},          // cut short
        {"A:00", R"(name "A:00": the device cannot hold ":00" (a NUL byte))"},
        // Control characters are shown, never sent to the terminal as they are.
        {"\x1B[2Jcafé\n", R"(name "\x1B[2Jcafé\x0A": the device cannot hold "é" (U+00E9))"},
        {"\xC2\x9B"
         "2J",
         R"(name "\xC2\x9B2J": the device cannot hold "\xC2\x9B" (U+009B))"},
    };
    for (const auto& [local, problem] : cases) {
        const DeviceName name = to_device(local);
        EXPECT_FALSE(name.ok()) << local;
        EXPECT_EQ(name.problem, problem);
        EXPECT_EQ(name.name, "");
    }
}

TEST(DevicePaths, SplitJoinAndContainWithoutCuttingACharacter) {
    EXPECT_EQ(split("\\LOGS\\\\\x95\x5C.TXT\\"), (std::vector<std::string>{"LOGS", "\x95\x5C.TXT"}));
    EXPECT_EQ(split("\\"), std::vector<std::string>{});
    EXPECT_TRUE(is_absolute("\\A"));
    EXPECT_FALSE(is_absolute("A\\B"));
    EXPECT_EQ(parent("\\A.TXT"), "\\");
    EXPECT_EQ(to_device_path("/LOGS/\x95\x5C"), "\\LOGS\\\x95\x5C");
    struct JoinCase {
        std::string folder, name, joined;
    };
    const JoinCase joins[] = {
        {"LOGS", "A.TXT", "LOGS\\A.TXT"},
        {"\\LOGS\\", "A.TXT", "\\LOGS\\A.TXT"},
        {"", "A.TXT", "A.TXT"},
        {"\\\x95\x5C", "A.TXT", "\\\x95\x5C\\A.TXT"},  // ends in a character's 5C, not a separator
    };
    for (const auto& j : joins) EXPECT_EQ(join(j.folder, j.name), j.joined) << j.folder;
    struct WithinCase {
        std::string folder, path;
        bool within;
    };
    const WithinCase withins[] = {
        {"\\A", "\\A", true},
        {"\\A", "\\A\\B", true},
        {"\\", "\\A\\B", true},
        {"\\A", "\\AB", false},
        {"\\\x95", "\\\x95\x5C", false},   // the folder ends inside a character
        {"\\A\x81", "\\A\x81\\B", false},  // 81 5C is one character: no folder \A<81>
        {"\\\x95\x5C", "\\\x95\x5C\\B", true},
    };
    for (const auto& w : withins) EXPECT_EQ(is_within(w.folder, w.path), w.within) << w.folder << " " << w.path;
}

TEST(DevicePaths, CaseAndWildcardsCountCharactersNotBytes) {
    EXPECT_EQ(fold_case("memo.txt\x82\x61"), "MEMO.TXT\x82\x61") << "a second byte keeps its value";
    EXPECT_TRUE(same_name("Memo.txt", "MEMO.TXT"));
    EXPECT_FALSE(same_name("MEMO.TXT", "MEMO.TX"));
    struct Case {
        std::string pattern, name;
        bool match;
    };
    const Case cases[] = {
        {"*.TXT", "LOG01.TXT", true},
        {"*.txt", "LOG01.TXT", true},
        {"LOG??.TXT", "LOG01.TXT", true},
        {"LOG?.TXT", "LOG01.TXT", false},
        {"*.TXT", "LOG01.BIN", false},
        {"*.*", "README", true},
        {"*", "", true},
        {"?.TXT", "\x95\x5C.TXT", true},  // one character of two bytes
        {"??.TXT", "\x95\x5C.TXT", false},
        {"\x82\x61*", "\x82\x61X", true},
        {"\x82\x61*", "\x82\x41X", false},  // no folding inside a double-byte character
        {"A*B*C", "AXBYBC", true},
        {"A*B", "AXBC", false},
        {"*", "*A", true},  // a '*' in the name is no end of the pattern's '*'
        {"A*", "A*B", true},
    };
    for (const auto& c : cases) EXPECT_EQ(matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    EXPECT_TRUE(has_wildcard("LOG?.TXT"));
    EXPECT_FALSE(has_wildcard("LOG1.TXT"));
}

}  // namespace
}  // namespace hostlink::names
