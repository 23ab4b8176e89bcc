// The device names `ls` has shown, kept per port for the shell's completion.
//
// A completion must never start a link: a TAB press would block for as long
// as the device takes and would take the port from whatever else uses it. So
// `ls` leaves what it listed in a small file, and completion reads only that.
// The file has one name a line, its folder in front with '/' ("LOGS/LOG01.TXT"),
// folders ending with '/', as `ls` shows them; a new listing of a folder
// replaces that folder's lines.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hostlink::cli {

// The cache file of a port (as given: "/dev/ttyUSB0", "emulator"):
// $XDG_CACHE_HOME/hostlink/names/KEY, else $HOME/.cache/hostlink/names/KEY,
// KEY being the port with '%' written %25 and '/' written %2F. nullopt
// without either variable (an empty or relative one counts as unset).
std::optional<std::string> name_cache_file(const std::string& port, const std::function<const char*(const char*)>& env);

// The cache's text after `ls FOLDER` (as typed; empty for the current
// folder, taken as the root) showed `shown` (format_short_listing's text).
// A pattern or a single file lists no folder: the text stays as it was.
std::string cache_after_listing(const std::string& cached, const std::string& folder, const std::string& shown);

// Reads, updates and writes the file; what goes wrong is left unsaid, since
// the listing itself has succeeded.
void remember_listing(const std::string& cache_file, const std::string& folder, const std::string& shown);

}  // namespace hostlink::cli
