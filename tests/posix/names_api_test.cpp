// The name calls of libhostlink as C callers (and ctypes) use them: the buffers' contract.
#include <gtest/gtest.h>

#include <string>

#include "hostlink/include/hostlink.h"

namespace {

TEST(NameCalls, HandOutTheWholeNameOrItsLength) {
    char out[16] = "untouched";
    // 表.TXT: 6 bytes on the device, 7 in UTF-8.
    EXPECT_EQ(hl_name_to_local("\x95\x5C.TXT", out, sizeof out), 7);
    EXPECT_STREQ(out, "表.TXT");
    EXPECT_EQ(hl_name_to_device("表.TXT", out, sizeof out, nullptr, 0), 6);
    EXPECT_STREQ(out, "\x95\x5C.TXT");

    EXPECT_EQ(hl_name_to_local("\x95\x5C.TXT", out, 7), 7) << "no room for the NUL";
    EXPECT_STREQ(out, "") << "nothing cut short";
    EXPECT_EQ(hl_name_to_local("\x95\x5C.TXT", nullptr, 0), 7) << "the length alone";
    EXPECT_EQ(hl_name_to_device("表.TXT", nullptr, 0, nullptr, 0), 6);

    EXPECT_EQ(hl_name_to_local(nullptr, out, sizeof out), HL_NAME_BAD_ARGUMENT);
    EXPECT_EQ(hl_name_to_local("A", nullptr, 4), HL_NAME_BAD_ARGUMENT);
    EXPECT_EQ(hl_name_to_device(nullptr, out, sizeof out, nullptr, 0), HL_NAME_BAD_ARGUMENT);
}

TEST(NameCalls, ARefusalSaysWhyInWholeCharacters) {
    char out[16] = "untouched";
    char why[128];
    EXPECT_EQ(hl_name_to_device("ŝ.TXT", out, sizeof out, why, sizeof why), HL_NAME_REFUSED);
    EXPECT_STREQ(out, "");
    EXPECT_STREQ(why, "name \"ŝ.TXT\": the device cannot hold \"ŝ\" (U+015D)");
    // Room for 40 bytes cuts the second "ŝ" (bytes 39 and 40 of the text): the whole character goes.
    char short_why[41];
    EXPECT_EQ(hl_name_to_device("ŝ.TXT", out, sizeof out, short_why, sizeof short_why), HL_NAME_REFUSED);
    EXPECT_STREQ(short_why, "name \"ŝ.TXT\": the device cannot hold \"");
    EXPECT_EQ(hl_name_to_device("ŝ.TXT", out, sizeof out, nullptr, 0), HL_NAME_REFUSED);
    EXPECT_EQ(hl_name_to_device("A.TXT", out, sizeof out, why, sizeof why), 5);
    EXPECT_STREQ(why, "") << "no reason after a success";
}

}  // namespace
