// The names `ls` leaves for the shell's completion.
#include "cli/name_cache.h"

#include <gtest/gtest.h>

#include <map>

namespace hostlink::cli {
namespace {

// Checks two steps of the completion cache that need no disk: choosing the file for a port and
// folding a listing into the names kept so far. The environment is passed in as a lookup, where
// nullptr means unset. A relative XDG_CACHE_HOME is passed over for HOME, and an empty HOME leaves
// no file at all.
TEST(NameCache, FileIsPerPortInTheUsersCacheFolder) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        std::string port;
        Env vars;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/dev/ttyUSB0", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, "/c/hostlink/names/%2Fdev%2FttyUSB0"},
        {"emulator", {{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}}, "/h/.cache/hostlink/names/emulator"},
        // '%' is escaped too, so that no two ports share a file.
        {"/a%2Fb", {{"HOME", "/h"}}, "/h/.cache/hostlink/names/%2Fa%252Fb"},
        {"emulator", {{"HOME", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto env = [&c](const char* name) -> const char* {
            const auto it = c.vars.find(name);
            return it == c.vars.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(name_cache_file(c.port, env), c.expected) << c.port;
    }
}

TEST(NameCache, AListingReplacesItsFolderOnly) {
    const std::string cached = "A.TXT\nLOGS/\nLOGS/OLD.TXT\nLOGS/SUB/\nLOGS/SUB/X.TXT\n";
    struct Case {
        const char* what;
        std::string folder, shown, expected;
    };
    // Listing LOGS drops its direct entries, LOGS/OLD.TXT and LOGS/SUB/, keeps the deeper
    // LOGS/SUB/X.TXT and appends the new names with their folder in front. A pattern or a single
    // file shows just part of a folder, so the cache has to stay as it was.
    const Case cases[] = {
        {"the root", "", "B.TXT\nLOGS/\n", "LOGS/OLD.TXT\nLOGS/SUB/\nLOGS/SUB/X.TXT\nB.TXT\nLOGS/\n"},
        {"a folder, in the device's spelling", "\\LOGS\\", "NEW.TXT\n", "A.TXT\nLOGS/\nLOGS/SUB/X.TXT\nLOGS/NEW.TXT\n"},
        {"an empty folder", "LOGS/SUB", "", "A.TXT\nLOGS/\nLOGS/OLD.TXT\nLOGS/SUB/\n"},
        {"a pattern", "LOGS/*.TXT", "OLD.TXT\n", cached},
        {"one file", "logs/old.txt", "OLD.TXT\n", cached},
    };
    for (const auto& c : cases) EXPECT_EQ(cache_after_listing(cached, c.folder, c.shown), c.expected) << c.what;
}

}  // namespace
}  // namespace hostlink::cli
