// Feeds arbitrary bytes to the download tool's path rules as its command
// line: the argument taken from it, the device file name cut from that
// argument, and the settings file named after the program. In Shift-JIS the
// second byte of a character may be 0x5C; it must never be taken for the
// backslash that ends a folder, and no rule may read past the text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/ini_lines.h"
#include "core/settings.h"

using namespace simpleget;

namespace {

void require(bool cond) {
    if (!cond) std::abort();
}

bool no_lead_bytes(unsigned char) { return false; }

// Where each character of the text starts, a lead byte taking the next byte with it.
std::vector<bool> character_starts(std::string_view text, LeadByteTest lead_byte) {
    std::vector<bool> starts(text.size() + 1, false);
    std::size_t i = 0;
    while (i < text.size()) {
        starts[i] = true;
        i += lead_byte(static_cast<unsigned char>(text[i])) ? 2 : 1;
    }
    starts[text.size()] = true;
    return starts;
}

bool is_delimiter(char c, std::string_view delimiters) { return delimiters.find(c) != std::string_view::npos; }

// The part after the last backslash or colon that starts a character: the
// name is a tail of the path, cut just after such a delimiter or not at all,
// and holds no such delimiter itself.
void check_cut(std::string_view path, std::string_view part, std::string_view delimiters, LeadByteTest lead_byte) {
    require(part.size() <= path.size());
    const std::size_t cut = path.size() - part.size();
    require(path.substr(cut) == part);
    const std::vector<bool> starts = character_starts(path, lead_byte);
    if (cut > 0) require(is_delimiter(path[cut - 1], delimiters) && starts[cut - 1]);
    for (std::size_t i = cut; i < path.size(); ++i) require(!(is_delimiter(path[i], delimiters) && starts[i]));
}

void check_path_rules(std::string_view path, LeadByteTest lead_byte) {
    const Settings s = configure(IniLines{}, path, lead_byte);
    require(s.DownloadPath == path);
    check_cut(path, s.DownloadName, "\\:", lead_byte);
    require(file_name_part(path, lead_byte) == s.DownloadName);

    const std::string ini = ini_path_for(path, lead_byte);
    require(ini.size() >= 4 && ini.compare(ini.size() - 4, 4, ".INI") == 0);
    const std::string_view stem = std::string_view(ini).substr(0, ini.size() - 4);
    require(path.substr(0, stem.size()) == stem);
    if (stem.size() < path.size()) {
        // The extension replaced starts at a dot of the file name part.
        require(path[stem.size()] == '.');
        check_cut(path, path.substr(stem.size() + 1), ".\\:", lead_byte);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view command_line(reinterpret_cast<const char*>(data), size);
    const std::string argument = first_argument(command_line);
    require(argument.size() <= command_line.size());
    require(argument.find('"') == std::string::npos);

    // Exact buffers, so that AddressSanitizer sees a read past the end.
    for (std::string_view text : {std::string_view(argument), command_line}) {
        const std::vector<char> copy(text.begin(), text.end());
        const std::string_view exact(copy.data(), copy.size());
        check_path_rules(exact, shift_jis_lead_byte);
        check_path_rules(exact, no_lead_bytes);
    }
    return 0;
}
