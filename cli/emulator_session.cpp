/*
 * Runs the emulated device inside this process. The constructor takes hold of the folder, prepares
 * its flash, loads the kept clock offset and system file into the device's configuration, creates
 * the terminal server and starts the thread that serves it. While that runs, two callbacks write
 * clock and system file changes back through saved_. The destructor stops the server and waits for
 * the thread before the members go.
 */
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
#include "emulator/saved_device.h"

namespace hostlink::cli {

namespace {

namespace fs = std::filesystem;

constexpr const char* kMemoName = "MEMO.TXT";
constexpr const char* kMemoText =
    "This is the built-in device emulator of hostlink.\r\n"
    "Its files live on this computer, so what you put here is still here next time.\r\n"
    "Try: hostlink --emulator ls -l\r\n"
    "To start again from these samples: hostlink --emulator-reset ls\r\n";

bool fill_with_samples(const fs::path& dir, std::string* error) {
    if (!hl::emu::FlashFs::seed_demo(dir, error) || !hl::emu::FlashFs::seed_name_samples(dir, error)) return false;
    std::ofstream memo(dir / kMemoName, std::ios::binary);
    memo << kMemoText;
    // flush() pushes out the buffered text, so a failed write shows here instead of being lost in
    // the destructor.
    if (memo.flush()) return true;
    *error = "cannot write " + shown_local((dir / kMemoName).string());
    return false;
}

void prepare_flash(hl::emu::SavedDevice& saved, bool reset) {
    std::string error;
    // Forgetting comes before the is_new() test, so that a reset folder can be filled again as a
    // new one.
    if (reset && !saved.forget(&error)) throw std::runtime_error(error);
    if (saved.is_new() && !saved.create_flash(fill_with_samples, &error))
        throw std::runtime_error("cannot prepare the emulator's flash in " + shown_local(saved.dir().string()) + ": " +
                                 error);
}

int64_t local_clock_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0: 124 and 2 mean March 2024.
    return hl::emu::clock_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The device's clock and system file outlive the run, as a real device's do.
void keep_what_the_pc_sets(hl::emu::Config& config, const hl::emu::SavedDevice& saved) {
    // The lambda keeps a reference, so saved must outlive the server that owns the config. What is
    // kept is the distance from local time: a clock set 3600 ahead keeps 3600, which the next
    // start adds to the time it finds.
    config.on_clock_set = [&saved](int64_t clock) {
        if (!saved.keep_clock_offset(clock - local_clock_now()))
            std::fprintf(stderr, "hostlink: warning: the emulator could not keep its clock in %s\n",
                         shown_local(saved.dir().string()).c_str());
    };
    config.on_system_file = [&saved](const std::array<uint8_t, 512>& data) {
        if (!saved.keep_system_file(data))
            std::fprintf(stderr, "hostlink: warning: the emulator could not keep its system file in %s\n",
                         shown_local(saved.dir().string()).c_str());
    };
}

}  // namespace

EmulatorSession::EmulatorSession(const EmulatorSetup& setup)
    : saved_(std::make_unique<hl::emu::SavedDevice>(setup.dir, setup.user)) {
    prepare_flash(*saved_, setup.reset);
    hl::emu::Config config;
    config.flash_dir = saved_->flash_dir();
    config.clock_at_zero = local_clock_now() + saved_->clock_offset();
    config.system_file = saved_->system_file();
    keep_what_the_pc_sets(config, *saved_);
    hl::emu::PtyOptions options;
    options.wire_log_path = setup.wire_log;
    server_ = std::make_unique<hl::emu::PtyServer>(std::move(config), std::move(options));

    // The stop signals are for the main thread, whose library call they cancel.
    sigset_t block, previous;
    sigemptyset(&block);
    for (const int stop : kStopSignals) sigaddset(&block, stop);
    // A new thread inherits its creator's signal mask, so the signals are blocked before the
    // thread starts and the caller's own mask is put back after.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    thread_ = std::thread([this] {
        try {
            server_->serve();
        } catch (const std::exception& e) {
            // An exception leaving a thread's function would end the whole process, so it is
            // reported here.
            std::fprintf(stderr, "hostlink: the emulator stopped: %s\n", e.what());
        }
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

EmulatorSession::~EmulatorSession() {
    // Without the request, join() would wait for as long as serve() runs.
    server_->request_stop();
    thread_.join();
}

const std::string& EmulatorSession::port_path() const { return server_->slave_path(); }

}  // namespace hostlink::cli
