// The one-line progress display of a transfer or a long device operation,
// as text. Drawing it on the terminal is the front end's business.
#pragma once

#include <cstdint>
#include <string>

namespace hostlink::cli {

struct ProgressSnapshot {
    std::string label;       // file name or what the device is doing
    long long done = 0;      // bytes so far
    long long total = 0;     // 0: no byte count (a command without data)
    double elapsed_s = 0.0;  // since the call started
};

// "1023 B", "1.5 KiB", "12.0 MiB".
std::string byte_count_text(long long bytes);
// "0:07", "12:03", "1:02:03".
std::string duration_text(double seconds);

// A transfer: label, bar, percentage, bytes, rate and time left, fitted to
// width columns (the bar shrinks first, then the label is cut).
std::string transfer_line(const ProgressSnapshot& p, std::size_t width);
// No byte count: a turning spinner, label and the time spent so far.
std::string spinner_line(const ProgressSnapshot& p, unsigned frame, std::size_t width);

}  // namespace hostlink::cli
