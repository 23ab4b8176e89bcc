#include "cli/emulator_library.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "cli/emulator_home.h"
#include "cli/emulator_session.h"
#include "emulator/saved_device.h"

struct hl_emulator {
    explicit hl_emulator(const hostlink::cli::EmulatorSetup& setup) : session(setup) {}
    hostlink::cli::EmulatorSession session;
};

namespace {

// How another program that wants the same emulator folder is told who holds it.
constexpr const char* kUser = "a program of the Python package (Link.emulator)";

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

hl_emulator* hl_emulator_start(const char* dir, const char* wire_log, char* error, size_t error_size) {
    if (dir == nullptr || *dir == '\0') {
        copy_out("no folder for the emulator's files", error, error_size);
        return nullptr;
    }
    try {
        const hostlink::cli::EmulatorSetup setup{dir, kUser, false, wire_log ? wire_log : ""};
        return new hl_emulator{setup};
    } catch (const hl::emu::DeviceInUse& e) {
        // As a real device's port would be: one program at a time.
        copy_out(std::string("another program is using the emulator in ") + dir + ": " + e.what(), error, error_size);
        return nullptr;
    } catch (const std::exception& e) {
        copy_out(e.what(), error, error_size);
        return nullptr;
    }
}

const char* hl_emulator_port(const hl_emulator* emulator) {
    return emulator ? emulator->session.port_path().c_str() : "";
}

void hl_emulator_stop(hl_emulator* emulator) { delete emulator; }

int hl_emulator_command_line_dir(char* out, size_t size) {
    const auto dir = hostlink::cli::emulator_dir("", [](const char* name) { return std::getenv(name); });
    return dir && copy_out(*dir, out, size) ? 0 : -1;
}

}  // extern "C"
