// hl-emulator as a child process on a pseudo-terminal, a fresh flash folder
// and a private lock folder for each test, so that tests may run in parallel.
#pragma once

#include <fcntl.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace posixtest {

namespace fs = std::filesystem;

inline constexpr int kEmulatorStartMs = 10000;

inline std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch folder removed with its owner.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "hl-posix-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Read-only files made by the tests must not stop the clean-up.
        for (auto& e : fs::recursive_directory_iterator(path_, ec)) {
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Starts the emulator and waits for its READY line. Killed (by its pid) when
// the object goes.
class Emulator {
public:
    Emulator(const fs::path& work, std::vector<std::string> options) {
        flash_ = work / "flash";
        link_ = work / "tty";
        wire_log_ = work / "wire.log";
        fs::create_directories(flash_);
        std::vector<std::string> argv = {HL_EMULATOR_PATH,   "--link",        link_.string(),
                                         "--flash",          flash_.string(), "--wire-log",
                                         wire_log_.string(), "--seed-demo",   "--quiet"};
        argv.insert(argv.end(), options.begin(), options.end());
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
#if defined(__linux__)
            // A test killed by its time-out must not leave the device running.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        from_ = out[0];
        if (!wait_ready()) throw std::runtime_error("hl-emulator did not start");
    }
    ~Emulator() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::poll(nullptr, 0, 10);
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        if (from_ >= 0) ::close(from_);
    }
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    const fs::path& flash() const { return flash_; }
    const fs::path& link() const { return link_; }
    // The device pulled away: its end of the line closes at once.
    void kill_now() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string wire_log() const { return read_text(wire_log_); }
    // Whether the PC sent this byte (as the log writes it, e.g. "18") on a
    // line of its own bytes.
    bool pc_sent_byte(const std::string& hex) const {
        std::istringstream lines(wire_log());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string ms, who, word;
            words >> ms >> who;
            if (who != "PC") continue;
            while (words >> word)
                if (word == hex) return true;
        }
        return false;
    }

private:
    bool wait_ready() {
        std::string seen;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEmulatorStartMs);
        while (std::chrono::steady_clock::now() < give_up) {
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<std::size_t>(n));
            if (seen.find("READY ") != std::string::npos && seen.find('\n') != std::string::npos) return true;
        }
        return false;
    }

    pid_t pid_ = -1;
    int from_ = -1;
    fs::path flash_;
    fs::path link_;
    fs::path wire_log_;
};

#ifdef HL_LINK_CLIENT_PATH
// The tests' client program (link_client.c), its standard input held open to keep it
// waiting, its output read line by line.
class Client {
public:
    Client(const fs::path& device, const char* mode, const char* arg1 = nullptr, const char* arg2 = nullptr) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            ::execl(HL_LINK_CLIENT_PATH, HL_LINK_CLIENT_PATH, device.c_str(), mode, arg1, arg2,
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Client() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The next line, or "" when none comes within 15 s.
    std::string line() {
        std::string s;
        char c;
        while (true) {
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, 15000) <= 0 || ::read(from_, &c, 1) != 1) return s;
            if (c == '\n') return s;
            s += c;
        }
    }
    void kill_hard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
};
#endif

}  // namespace posixtest
