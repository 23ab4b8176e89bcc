// Where the built-in emulator keeps its flash between runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hostlink::cli {

// HOSTLINK_EMULATOR_FLASH, else $XDG_DATA_HOME/hostlink/emulator-flash,
// else $HOME/.local/share/hostlink/emulator-flash; nullopt without any of
// them. Empty variables count as unset. env looks a variable up.
std::optional<std::string> emulator_flash_dir(const std::function<const char*(const char*)>& env);

}  // namespace hostlink::cli
