// Progress bar and spinner on the terminal (standard error), fed by the
// library's progress callback; silent when standard error is no terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/runner.h"

namespace hostlink::cli {

class TerminalFeedback : public Feedback {
public:
    // Draws on the terminal of fd when enabled (the caller checks isatty),
    // through a descriptor of its own that never blocks.
    TerminalFeedback(int fd, bool enabled);
    ~TerminalFeedback() override;

    void begin(Activity activity, const std::string& label) override;
    void end() override;

    // For hl_set_progress_callback with this object as context.
    static void on_progress(void* context, long long done, long long total, const char* step);

private:
    void draw_loop();
    void draw_once(unsigned frame);
    void erase();

    const int fd_;
    const bool enabled_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool active_ = false;
    bool quitting_ = false;
    bool drawn_ = false;
    Activity activity_ = Activity::quick;
    std::string label_;
    std::string step_;      // in UTF-8
    std::string raw_step_;  // as the library gave it
    long long done_ = 0;
    long long total_ = 0;
    std::chrono::steady_clock::time_point started_;
    std::thread drawer_;
};

// Several devices side by side on a terminal: one line each, redrawn in
// place; messages are printed above it.
class DeviceBoard {
public:
    DeviceBoard(int fd, std::size_t devices);
    ~DeviceBoard();  // the last lines stay on the screen
    DeviceBoard(const DeviceBoard&) = delete;
    DeviceBoard& operator=(const DeviceBoard&) = delete;

    // urgent: drawn at once; otherwise at most every tenth of a second.
    void set(std::size_t device, const std::string& line, bool urgent);
    void message(const std::string& line);

private:
    void draw();

    const int fd_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::size_t drawn_ = 0;
    std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace hostlink::cli
