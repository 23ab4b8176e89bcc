// Feeds arbitrary bytes to the download tool as its settings file: split into
// lines as the program does after reading it, then the settings rules on top.
// Whatever the file holds, the result must be a configuration the tool can
// run with: a port entry that exists, a known speed with its own code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ini_lines.h"
#include "core/settings.h"

using namespace simpleget;

namespace {

void require(bool cond) {
    if (!cond) std::abort();
}

void check_lines(const IniLines& ini, std::string_view text) {
    std::size_t bytes = 0;
    std::string joined;
    for (const std::string& line : ini.lines()) {
        require(line.find_first_of("\r\n") == std::string::npos);
        bytes += line.size();
        joined += line;
        joined += '\n';
    }
    require(bytes <= text.size());
    // The lines are the file: joined again with one kind of break, they split the same.
    require(IniLines::from_text(joined).lines() == ini.lines());
}

void check_integer(const IniLines& ini, std::string_view key) {
    constexpr std::int32_t kMissing = -7;
    const std::int32_t got = ini.integer(key, kMissing);
    const auto text = ini.value(key);
    if (!text) {
        require(got == kMissing);
        return;
    }
    const auto parsed = parse_integer(*text);
    require(got == parsed.value_or(kMissing));
    if (parsed) require(parse_integer(std::to_string(*parsed)) == parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The program reads no more than this of the file.
    text = text.substr(0, IniLines::kMaxIniBytes);
    const IniLines ini = IniLines::from_text(text);
    check_lines(ini, text);
    for (std::string_view key : {"Port0", "Port1", "DefaultPort", "Speed", "AutoClose"}) check_integer(ini, key);

    const Settings s = configure(ini, "C:\\DATA\\MEMO.TXT", shift_jis_lead_byte);
    require(s.PortIndex == 0 || s.PortIndex == 1);
    require(s.PortIndex == 0 || s.PortNumbers[1] != 0);
    const LineSpeed rate = line_speed(s.Speed);
    require(rate.Speed == s.Speed && rate.SpeedCode == s.SpeedCode);
    require(s.SpeedCode >= 1 && s.SpeedCode <= 10);
    require(s.DownloadName == "MEMO.TXT");
    (void)s.port();
    (void)s.port_name();
    require(startup_log_lines(s).size() == 6);
    return 0;
}
