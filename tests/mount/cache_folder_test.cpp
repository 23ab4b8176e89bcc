// The cache folder: where it goes, and that only its user can enter it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "cache_folder.h"

namespace hostlink::mount {
namespace {

// The environment comes in through a lookup function, so the cases leave the process's own
// variables alone. The user id 1234 shows up in the path only where the fallback under /tmp is
// taken.
TEST(CacheFolder, RootFollowsTheEnvironment) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    const Case cases[] = {
        {"XDG_CACHE_HOME first", {{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/home/u"}}, "/x/cache/hostlink/mount"},
        {"then HOME", {{"HOME", "/home/u"}}, "/home/u/.cache/hostlink/mount"},
        {"a relative XDG_CACHE_HOME does not count",
         {{"XDG_CACHE_HOME", "cache"}, {"HOME", "/home/u"}},
         "/home/u/.cache/hostlink/mount"},
        {"neither: a folder of this user's under /tmp", {}, "/tmp/hostlink-mount-1234"},
        {"an empty HOME does not count", {{"HOME", ""}}, "/tmp/hostlink-mount-1234"},
    };
    for (const Case& c : cases) {
        // Answers as getenv does: null for a name that is not set, an empty string for one set to
        // nothing. The empty HOME case depends on that difference.
        const auto lookup = [&](const char* name) -> const char* {
            auto it = c.environment.find(name);
            return it == c.environment.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(cache_root_for(lookup, 1234), c.expected) << c.what;
    }
}

class PrivateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/mount-cache-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    static mode_t mode_of(const std::string& path) {
        // lstat reports a link itself, not its target. The mask 07777 keeps the set-id and sticky
        // bits, so a stray one would fail the comparison too.
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    std::string root_;
    const uid_t me_ = ::geteuid();
};

TEST_F(PrivateFolder, MadeWithMode0700AllTheWay) {
    const std::string path = root_ + "/a/b/mount";
    ASSERT_EQ(make_private_folder(path, me_), 0);
    EXPECT_EQ(mode_of(root_ + "/a"), 0700u);
    EXPECT_EQ(mode_of(root_ + "/a/b"), 0700u);
    EXPECT_EQ(mode_of(path), 0700u);
    EXPECT_EQ(make_private_folder(path, me_), 0) << "made again: still fine";
}

TEST_F(PrivateFolder, OwnFolderThatIsTooOpenIsClosed) {
    const std::string path = root_ + "/open";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // mkdir's mode is cut down by the umask (0777 under 022 gives 0755), so chmod sets the open
    // mode exactly.
    ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(make_private_folder(path, me_), 0);
    EXPECT_EQ(mode_of(path), 0700u);
}

TEST_F(PrivateFolder, SomeoneElsesFolderOrALinkIsRefused) {
    const std::string theirs = root_ + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    // The folder really belongs to this user; asking on behalf of the next user id makes it
    // someone else's without needing root.
    EXPECT_EQ(make_private_folder(theirs, me_ + 1), EPERM);
    EXPECT_EQ(mode_of(theirs), 0755u) << "left as it was";

    const std::string link = root_ + "/link";
    ASSERT_EQ(::symlink(theirs.c_str(), link.c_str()), 0);
    // Link and target both belong to this user here, so it is being a link that gets it refused,
    // not its owner.
    EXPECT_EQ(make_private_folder(link, me_), EPERM);
    EXPECT_EQ(mode_of(theirs), 0755u);

    const std::string file = root_ + "/file";
    // A failed creat gives -1, which close refuses, so one check covers both calls.
    ASSERT_EQ(::close(::creat(file.c_str(), 0600)), 0);
    EXPECT_EQ(make_private_folder(file, me_), ENOTDIR);
    EXPECT_EQ(make_private_folder("relative/path", me_), EINVAL);
}

}  // namespace
}  // namespace hostlink::mount
