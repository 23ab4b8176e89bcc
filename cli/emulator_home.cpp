/*
 * Picks the emulator's folder from the first usable source, reading variables only through env,
 * and neither creates nor checks the folder.
 */
#include "cli/emulator_home.h"

namespace hostlink::cli {

std::optional<std::string> emulator_dir(const std::string& given, const std::function<const char*(const char*)>& env) {
    if (!given.empty()) return given;
    const auto absolute = [&](const char* name) -> std::optional<std::string> {
        const char* value = env(name);
        // A null, empty or relative value falls through to the next source.
        if (value && *value == '/') return std::string(value);
        return std::nullopt;
    };
    if (auto state = absolute("XDG_STATE_HOME")) return *state + "/hostlink/emulator";
    if (auto home = absolute("HOME")) return *home + "/.local/state/hostlink/emulator";
    return std::nullopt;
}

}  // namespace hostlink::cli
