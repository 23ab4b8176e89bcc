// Where the built-in emulator keeps its device between runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hostlink::cli {

// `given` (--emulator=DIR) when not empty, else $XDG_STATE_HOME/hostlink/emulator,
// else $HOME/.local/state/hostlink/emulator; nullopt without any of them.
// Variables that are empty or not absolute count as unset, as the XDG base
// directories have it. env looks a variable up.
std::optional<std::string> emulator_dir(const std::string& given, const std::function<const char*(const char*)>& env);

}  // namespace hostlink::cli
