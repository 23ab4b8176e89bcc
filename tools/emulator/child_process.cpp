/*
 * Starts a program with its standard input and output on two pipes and gives the parent the other
 * ends. The child changes folder, redirects and execs, or leaves through _exit() with a code that
 * tells which step failed.
 */
#include "child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hl::emu {

PipedChild spawn_piped(const std::vector<std::string>& argv, const std::filesystem::path& cwd, bool quiet) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // Built before the fork: the child only calls what is safe after it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    PipedChild c;
    c.pid = fork();
    if (c.pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // dup2 clears close-on-exec on the copies the program keeps.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        if (quiet) {
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, STDERR_FILENO);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    // The close() calls below may overwrite errno, so the fork's own error is kept first.
    const int fork_errno = errno;
    close(in[0]);
    // While the parent held this write end, reading c.from would never report end of file after
    // the program exits.
    close(out[1]);
    if (c.pid < 0) {
        close(in[1]);
        close(out[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(fork_errno));
    }
    c.to = in[1];
    c.from = out[0];
    return c;
}

}  // namespace hl::emu
