/*
 * Picks the emulator's flash folder from the environment, the first variable with text winning. It
 * only builds the path and creates nothing.
 */
#include "cli/emulator_home.h"

namespace hostlink::cli {

std::optional<std::string> emulator_flash_dir(const std::function<const char*(const char*)>& env) {
    const auto set = [&](const char* name) -> std::optional<std::string> {
        // The lookup may give null, so the pointer is tested before its first character.
        const char* value = env(name);
        if (value && *value) return std::string(value);
        return std::nullopt;
    };
    if (auto dir = set("HOSTLINK_EMULATOR_FLASH")) return dir;
    if (auto data = set("XDG_DATA_HOME")) return *data + "/hostlink/emulator-flash";
    if (auto home = set("HOME")) return *home + "/.local/share/hostlink/emulator-flash";
    return std::nullopt;
}

}  // namespace hostlink::cli
