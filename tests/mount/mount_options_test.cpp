// -o as libfuse's parser reads it: the mount's own options taken out, the rest handed on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mount_options.h"

namespace hostlink::mount {
namespace {

// Each case starts from fresh settings with uid 7 and gid 8 filled in, so a case that names no
// owner shows that the parser leaves the caller's values as they were.
TEST(MountOptions, OwnOptionsAreTakenOutAndTheRestHandedOn) {
    struct Case {
        std::vector<std::string> values;
        bool read_only;
        bool quiet;
        uid_t uid;
        gid_t gid;
        mode_t umask;
        std::vector<std::string> for_fuse;
    };
    // "ro" is both read and handed on, while uid, gid, umask and quiet stop here. What is left of
    // separate values is joined with commas behind a single "-o", and the later word wins: "ro"
    // then "rw" gives read_only false, yet both reach libfuse in their order.
    const Case cases[] = {
        {{}, false, false, 7, 8, kDefaultUmask, {}},
        {{"ro"}, true, false, 7, 8, kDefaultUmask, {"-o", "ro"}},
        {{"uid=1000,gid=100,umask=027"}, false, false, 1000, 100, 027, {}},
        {{"quiet", "allow_other"}, false, true, 7, 8, kDefaultUmask, {"-o", "allow_other"}},
        {{"ro,allow_other", "umask=0"}, true, false, 7, 8, 0, {"-o", "ro,allow_other"}},
        {{"ro", "rw"}, false, false, 7, 8, kDefaultUmask, {"-o", "ro,rw"}},
        {{"max_read=4096"}, false, false, 7, 8, kDefaultUmask, {"-o", "max_read=4096"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values));
        MountSettings settings;
        settings.uid = 7;
        settings.gid = 8;
        std::vector<std::string> for_fuse;
        // An empty string means success; anything else is the message for the user.
        EXPECT_EQ(parse_mount_options(c.values, settings, for_fuse), "");
        EXPECT_EQ(settings.read_only, c.read_only);
        EXPECT_EQ(settings.quiet, c.quiet);
        EXPECT_EQ(settings.uid, c.uid);
        EXPECT_EQ(settings.gid, c.gid);
        EXPECT_EQ(settings.umask, c.umask);
        EXPECT_EQ(for_fuse, c.for_fuse);
    }
}

TEST(MountOptions, BadValuesAreNamed) {
    struct Case {
        const char* value;
        const char* error;
    };
    // "0888" fails on its digits, since 8 is not octal, while "1777" is valid octal but above 777.
    // "-1" must be refused as text, because converted to the unsigned uid_t it would wrap to a
    // huge id.
    const Case cases[] = {
        {"uid=me", "-o uid=me: a number is needed after '='"},
        {"gid=", "-o gid=: a number is needed after '='"},
        {"uid=-1", "-o uid=-1: a number is needed after '='"},
        {"umask=0888", "-o umask=0888: an octal mode up to 777 is needed after '='"},
        {"umask=1777", "-o umask=1777: an octal mode up to 777 is needed after '='"},
    };
    for (const Case& c : cases) {
        MountSettings settings;
        std::vector<std::string> for_fuse;
        EXPECT_EQ(parse_mount_options({c.value}, settings, for_fuse), c.error) << c.value;
    }
}

}  // namespace
}  // namespace hostlink::mount
