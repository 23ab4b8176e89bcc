#include "cli/emulator_library.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "cli/emulator_home.h"
#include "cli/emulator_session.h"

struct hl_emulator {
    hostlink::cli::EmulatorSession session;
};

namespace {

// Copies text into a caller's buffer of size bytes, cut to fit; false when it did not fit whole.
bool copy_out(const std::string& text, char* out, size_t size) {
    if (out == nullptr || size == 0) return false;
    const size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
    return n == text.size();
}

}  // namespace

extern "C" {

hl_emulator* hl_emulator_start(const char* flash_dir, const char* wire_log, char* error, size_t error_size) {
    if (flash_dir == nullptr || *flash_dir == '\0') {
        copy_out("no folder for the emulator's files", error, error_size);
        return nullptr;
    }
    try {
        return new hl_emulator{hostlink::cli::EmulatorSession(flash_dir, wire_log ? wire_log : "")};
    } catch (const std::exception& e) {
        copy_out(e.what(), error, error_size);
        return nullptr;
    }
}

const char* hl_emulator_port(const hl_emulator* emulator) {
    return emulator ? emulator->session.port_path().c_str() : "";
}

void hl_emulator_stop(hl_emulator* emulator) { delete emulator; }

int hl_emulator_command_line_flash(char* out, size_t size) {
    const auto flash = hostlink::cli::emulator_flash_dir([](const char* name) { return std::getenv(name); });
    return flash && copy_out(*flash, out, size) ? 0 : -1;
}

}  // extern "C"
