/*
 * Turns the settings lines and the command-line argument into one Settings value, and derives the
 * settings file's path from the program's. Both path functions share one forward scan that steps
 * over double-byte characters, since a backward search could not tell a second byte from a real
 * backslash. Missing or non-integer values fall back to defaults instead of failing, and PortIndex
 * always comes out as 0 or 1.
 */
#include "core/settings.h"

namespace simpleget {

namespace {

// Index of the last delimiter, or npos when there is none. In the Shift-JIS bytes 83 5C 5C 61 the
// lead byte 83 skips index 1, so the result is 2.
std::size_t last_delimiter(std::string_view text, std::string_view delimiters, LeadByteTest lead_byte) {
    std::size_t found = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lead_byte(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        if (delimiters.find(text[i]) != std::string_view::npos) found = i;
    }
    return found;
}

// NUL is no separator because it ends the command line. The cast keeps bytes from 0x80 up from
// turning negative and passing as blanks.
bool is_separator(char c) { return static_cast<unsigned char>(c) <= ' ' && c != '\0'; }

}  // namespace

bool shift_jis_lead_byte(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

LineSpeed line_speed(std::int32_t speed) {
    static constexpr LineSpeed table[] = {
        {115200, 1}, {57600, 2}, {38400, 3}, {19200, 4}, {9600, 5},
        {4800, 6},   {2400, 7},  {1200, 8},  {600, 9},   {300, 10},
    };
    for (const LineSpeed& entry : table) {
        if (entry.Speed == speed) return entry;
    }
    return {19200, 4};
}

Settings configure(const IniLines& ini, std::string_view argument, LeadByteTest lead_byte) {
    Settings s;
    s.PortNumbers[0] = ini.integer("Port0", 1);
    s.PortNumbers[1] = ini.integer("Port1", 0);
    std::int32_t default_port = ini.integer("DefaultPort", 0);
    std::int32_t speed = ini.integer("Speed", 19200);
    s.AutoClose = ini.integer("AutoClose", 0);

    // Without an infrared port there is nothing to start on but the dock.
    s.PortIndex = (default_port < 0 || default_port > 1 || s.PortNumbers[1] == 0) ? 0 : default_port;

    // Both fields come from the table entry, so Speed=14400, which is not listed, is also logged
    // as 19200,4.
    LineSpeed rate = line_speed(speed);
    s.Speed = rate.Speed;
    s.SpeedCode = rate.SpeedCode;

    s.DownloadPath = std::string(argument);
    s.DownloadName = file_name_part(argument, lead_byte);
    return s;
}

std::string ini_path_for(std::string_view program_path, LeadByteTest lead_byte) {
    std::size_t dot = last_delimiter(program_path, ".\\:", lead_byte);
    // A dot counts only when no backslash or colon follows it: C:\a.b\get becomes C:\a.b\get.INI,
    // while C:\a\get.exe becomes C:\a\get.INI.
    if (dot == std::string_view::npos || program_path[dot] != '.') return std::string(program_path) + ".INI";
    return std::string(program_path.substr(0, dot)) + ".INI";
}

std::string first_argument(std::string_view command_line) {
    std::size_t i = 0;
    std::string token;
    // Pass 0 reads the program name and pass 1 replaces it with the argument, which stays empty
    // when the line has ended.
    for (int index = 0; index <= 1; ++index) {
        while (i < command_line.size() && is_separator(command_line[i])) ++i;
        token.clear();
        bool quoted = false;
        while (i < command_line.size() && command_line[i] != '\0' && (quoted || !is_separator(command_line[i]))) {
            if (command_line[i] == '"')
                quoted = !quoted;
            else
                token += command_line[i];
            ++i;
        }
    }
    return token;
}

std::string file_name_part(std::string_view path, LeadByteTest lead_byte) {
    std::size_t cut = last_delimiter(path, "\\:", lead_byte);
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::vector<std::string> startup_log_lines(const Settings& s) {
    return {
        "Port0 = " + std::to_string(s.PortNumbers[0]),
        "Port1 = " + std::to_string(s.PortNumbers[1]),
        "DefaultPort = " + std::to_string(s.PortIndex),
        "Speed = " + std::to_string(s.Speed) + "," + std::to_string(s.SpeedCode),
        "AutoClose = " + std::to_string(s.AutoClose),
        "Download File = \"" + s.DownloadPath + "\"",
    };
}

}  // namespace simpleget
