#include "cli/emulator_session.h"

#include <signal.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cli/local_text.h"
#include "cli/stop_signals.h"
#include "emulator/device.h"
#include "emulator/flash.h"
#include "emulator/pty_server.h"

namespace hostlink::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMemoName = "MEMO.TXT";
constexpr const char* kMemoText =
    "This is the built-in device emulator of hostlink.\r\n"
    "Its files live on this computer, so what you put here is still here next time.\r\n"
    "Try: hostlink --emulator ls -l\r\n";

bool empty_or_missing(const fs::path& dir) {
    std::error_code ec;
    return !fs::exists(dir, ec) || fs::is_empty(dir, ec);
}

void seed_flash(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string error;
    if (ec || !hl::emu::FlashFs::seed_demo(dir, &error))
        throw std::runtime_error("cannot prepare the emulator's flash in " + shown_local(dir.string()) + ": " +
                                 (ec ? ec.message() : error));
    std::ofstream memo(dir / kMemoName, std::ios::binary);
    memo << kMemoText;
    if (!memo.flush()) throw std::runtime_error("cannot write " + shown_local((dir / kMemoName).string()));
}

int64_t local_clock_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return hl::emu::clock_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

EmulatorSession::EmulatorSession(const std::string& flash_dir, const std::string& wire_log) {
    if (empty_or_missing(flash_dir)) seed_flash(flash_dir);
    hl::emu::Config config;
    config.flash_dir = flash_dir;
    config.clock_at_zero = local_clock_now();
    hl::emu::PtyOptions options;
    options.wire_log_path = wire_log;
    server_ = std::make_unique<hl::emu::PtyServer>(std::move(config), std::move(options));

    // The stop signals are for the main thread, whose library call they cancel.
    sigset_t block, previous;
    sigemptyset(&block);
    for (const int stop : kStopSignals) sigaddset(&block, stop);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    thread_ = std::thread([this] {
        try {
            server_->serve();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "hostlink: the emulator stopped: %s\n", e.what());
        }
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

EmulatorSession::~EmulatorSession() {
    server_->request_stop();
    thread_.join();
}

const std::string& EmulatorSession::port_path() const { return server_->slave_path(); }

}  // namespace hostlink::cli
