// Start-up configuration of the download tool: the settings file, the
// command-line argument and the lines that log them.
#ifndef SIMPLEGET_CORE_SETTINGS_H
#define SIMPLEGET_CORE_SETTINGS_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ini_lines.h"
#include "core/texts.h"

namespace simpleget {

// Display names of the two port entries, used in the log and the error message.
inline constexpr std::array<const char*, 2> PortNames = {texts::kPortDockingStation, texts::kPortInfrared};

// Everything read at start-up; only PortIndex changes afterwards.
struct Settings {
    std::array<std::int32_t, 2> PortNumbers{1, 0};  // COM port numbers; entry 1 is 0 when absent
    std::int32_t PortIndex = 0;                     // entry of PortNumbers tried first
    std::int32_t Speed = 19200;                     // baud, for the log and the error message
    std::int32_t SpeedCode = 4;                     // handed to the library
    std::int32_t AutoClose = 0;                     // 1: quit after a successful run
    std::string DownloadPath;                       // PC file to write
    std::string DownloadName;                       // device file to fetch

    std::int32_t port() const { return PortNumbers[static_cast<std::size_t>(PortIndex)]; }
    const char* port_name() const { return PortNames[static_cast<std::size_t>(PortIndex)]; }
};

// Whether a byte starts a double-byte character in the ANSI code page the
// paths are written in: the second byte of such a character may be 0x5C,
// which must not be taken for a backslash. The Windows program asks the
// system; the tests use Shift-JIS, the code page the tool was made for.
using LeadByteTest = bool (*)(unsigned char byte);
bool shift_jis_lead_byte(unsigned char byte);

struct LineSpeed {
    std::int32_t Speed;
    std::int32_t SpeedCode;
};

// The speed code for a rate in baud; a rate the tool does not know runs at 19200.
LineSpeed line_speed(std::int32_t speed);

// Reads the five keys and derives PortIndex and SpeedCode; argument is the
// first command-line argument (quotes already removed), empty when none.
Settings configure(const IniLines& ini, std::string_view argument, LeadByteTest lead_byte);

// The program's path with its extension replaced by ".INI".
std::string ini_path_for(std::string_view program_path, LeadByteTest lead_byte);

// The first argument after the program name on a full command line. Blanks
// separate arguments except inside double quotes; the quotes are dropped.
std::string first_argument(std::string_view command_line);

// The part of a path after its last backslash or colon.
std::string file_name_part(std::string_view path, LeadByteTest lead_byte);

// The six lines that open the log.
std::vector<std::string> startup_log_lines(const Settings& settings);

}  // namespace simpleget

#endif
