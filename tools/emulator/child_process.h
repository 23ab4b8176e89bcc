// A program run as a child with its standard input and output on pipes: how
// the emulator hands a data phase to lrzsz, and how its tests talk to rx, sx
// and hl-emulator.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hl::emu {

struct PipedChild {
    pid_t pid = -1;
    int to = -1;    // its standard input
    int from = -1;  // its standard output
};

// Starts argv[0] (a path) with argv in `cwd`; its standard error goes to
// /dev/null when `quiet`. The parent's ends of the pipes are close-on-exec.
// Throws std::runtime_error when a pipe or the fork fails; a program that
// cannot be run exits with 127 (126: `cwd` unusable).
PipedChild spawn_piped(const std::vector<std::string>& argv, const std::filesystem::path& cwd, bool quiet);

}  // namespace hl::emu
