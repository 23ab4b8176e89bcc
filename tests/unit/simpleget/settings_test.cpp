/*
 * Checks how the simpleget tool turns INI text, a command line and a code page into Settings and
 * startup log lines. Most cases run through configure, which takes parsed INI lines, a download
 * path and a test for double-byte lead bytes, and compare log text or the path and device name.
 * The table of INI texts touches no disk, while the IniFile fixture writes a temporary file to
 * cover load_file, its size limit and a missing file. The last test holds the tool's speed codes
 * against the library's own table.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hostlink/protocol/device_facts.h"
#include "sjis.h"

namespace {

using simpleget::configure;
using simpleget::IniLines;
using simpleget::Settings;
using simpleget::shift_jis_lead_byte;
using Lines = std::vector<std::string>;

// The five settings lines of the log for an INI file's text.
Lines settings_lines(const std::string& ini_text) {
    // The download path plays no part in these cases. Its line is the last of the log, so a new
    // log line after it would make pop_back below drop the wrong one.
    Lines lines = startup_log_lines(configure(IniLines::from_text(ini_text), "", shift_jis_lead_byte));
    lines.pop_back();  // the download line
    return lines;
}

Lines expected(const char* port0, const char* port1, const char* default_port, const char* speed,
               const char* auto_close) {
    return {std::string("Port0 = ") + port0, std::string("Port1 = ") + port1,
            std::string("DefaultPort = ") + default_port, std::string("Speed = ") + speed,
            std::string("AutoClose = ") + auto_close};
}

struct IniCase {
    const char* name;
    std::string ini;
    Lines lines;
};

TEST(Settings, IniFileGivesTheLoggedSettings) {
    // Without a usable value the results are Port0 1, Port1 0, DefaultPort 0, speed 19200 and
    // AutoClose 0. DefaultPort=1 counts once Port1 is not 0: Port1=-3 lets it through, a missing
    // Port1 does not. A value must be an integer to its end and fit 32 bits, so 9600baud and
    // 2147483648 fall back while -2147483648 stays. It starts right after the first equals sign,
    // which makes Port0==3 read as =3 and fail. A blank before the sign keeps the key from
    // matching.
    const IniCase cases[] = {
        {"no file", "", expected("1", "0", "0", "19200,4", "0")},
        {"all keys", "Port0=2\r\nPort1=5\r\nDefaultPort=1\r\nSpeed=9600\r\nAutoClose=1\r\n",
         expected("2", "5", "1", "9600,5", "1")},
        {"key case ignored", "port1=3\nAUTOCLOSE=1", expected("1", "3", "0", "19200,4", "1")},
        {"blanks around equals", "Port1 = 3", expected("1", "0", "0", "19200,4", "0")},
        {"blank before equals", "Port1 =3", expected("1", "0", "0", "19200,4", "0")},
        {"first occurrence wins", "Port0=4\nPort0=7\nport0=9", expected("4", "0", "0", "19200,4", "0")},
        {"sections play no part", "[Other]\nPort0=6\n[Ports]\nPort1=2", expected("6", "2", "0", "19200,4", "0")},
        {"default port without infrared", "DefaultPort=1", expected("1", "0", "0", "19200,4", "0")},
        {"default port out of range", "DefaultPort=2\nPort1=2", expected("1", "2", "0", "19200,4", "0")},
        {"default port negative", "DefaultPort=-1\nPort1=2", expected("1", "2", "0", "19200,4", "0")},
        {"zero and negative ports kept", "Port0=0\nPort1=-3\nDefaultPort=1", expected("0", "-3", "1", "19200,4", "0")},
        {"unknown speed", "Speed=14400", expected("1", "0", "0", "19200,4", "0")},
        {"fastest speed", "Speed=115200", expected("1", "0", "0", "115200,1", "0")},
        {"second speed", "Speed=57600", expected("1", "0", "0", "57600,2", "0")},
        {"slowest speed", "Speed=300", expected("1", "0", "0", "300,10", "0")},
        {"values that are not integers", "Port0=abc\nPort1=\nSpeed=9600baud\nAutoClose=1x",
         expected("1", "0", "0", "19200,4", "0")},
        {"a bad value leaves the others", "Port0=x\nPort1=4", expected("1", "4", "0", "19200,4", "0")},
        {"value after the first equals", "Port0==3\nPort1=4=5", expected("1", "0", "0", "19200,4", "0")},
        {"leading blanks and sign", "Port0= 5\nPort1=+2", expected("5", "2", "0", "19200,4", "0")},
        {"out of range", "Port0=2147483648\nPort1=-2147483648", expected("1", "-2147483648", "0", "19200,4", "0")},
        {"CR only line ends", "Port0=3\rPort1=4\r", expected("3", "4", "0", "19200,4", "0")},
    };
    for (const IniCase& c : cases) EXPECT_EQ(settings_lines(c.ini), c.lines) << c.name;
}

struct ArgumentCase {
    const char* command_line;
    std::string path;
    std::string name;
};

TEST(Settings, CommandLineGivesPathAndDeviceName) {
    // The program's own name is skipped, quoted or not, and a second argument is dropped. A drive
    // colon ends the folder part as a backslash does, and a path ending in a backslash leaves an
    // empty name. In the Shift-JIS case a plain search for 0x5C would cut inside 表 and give .TXT.
    const ArgumentCase cases[] = {
        {R"(simpleget.exe C:\DATA\MEMO.TXT)", R"(C:\DATA\MEMO.TXT)", "MEMO.TXT"},
        {R"("C:\Program Files\simpleget.exe" "C:\My Data\MEMO.TXT")", R"(C:\My Data\MEMO.TXT)", "MEMO.TXT"},
        {R"(simpleget.exe   MEMO.TXT second)", "MEMO.TXT", "MEMO.TXT"},
        {R"(simpleget.exe A:MEMO.TXT)", "A:MEMO.TXT", "MEMO.TXT"},
        {R"(simpleget.exe C:\DATA\)", R"(C:\DATA\)", ""},
        {"simpleget.exe", "", ""},
        {"simpleget.exe  ", "", ""},
        // The second byte of 表 is 0x5C, the backslash code.
        {"simpleget.exe C:\\DATA\\\x95\x5c.TXT", "C:\\DATA\\\x95\x5c.TXT", "\x95\x5c.TXT"},
    };
    for (const ArgumentCase& c : cases) {
        Settings s = configure(IniLines(), simpleget::first_argument(c.command_line), shift_jis_lead_byte);
        EXPECT_EQ(s.DownloadPath, c.path) << c.command_line;
        EXPECT_EQ(s.DownloadName, c.name) << c.command_line;
    }
}

// A code page without double-byte characters, such as 1252.
bool no_lead_bytes(unsigned char) { return false; }

struct CodePageCase {
    const char* what;
    simpleget::LeadByteTest lead_byte;
    std::string path;
    std::string name;
};

TEST(Settings, DeviceNameFollowsTheCodePageOfThePath) {
    const CodePageCase cases[] = {
        // é is 0xE9 in 1252, a Shift-JIS lead byte: there it would take the
        // backslash after it as its second byte.
        {"1252", no_lead_bytes, "C:\\Caf\xE9\\MEMO.TXT", "MEMO.TXT"},
        {"932", shift_jis_lead_byte, "C:\\Caf\xE9\\MEMO.TXT", "Caf\xE9\\MEMO.TXT"},
        {"1252, byte 0x95", no_lead_bytes, "C:\\DATA\\\x95\\MEMO.TXT", "MEMO.TXT"},
        {"932, byte 0x95", shift_jis_lead_byte, "C:\\DATA\\\x95\\MEMO.TXT", "\x95\\MEMO.TXT"},
    };
    for (const CodePageCase& c : cases) {
        EXPECT_EQ(configure(IniLines(), c.path, c.lead_byte).DownloadName, c.name) << c.what;
        EXPECT_EQ(simpleget::file_name_part(c.path, c.lead_byte), c.name) << c.what;
    }
    EXPECT_EQ(simpleget::ini_path_for("C:\\V\xE9\\simpleget.exe", no_lead_bytes), "C:\\V\xE9\\simpleget.INI");
}

TEST(Settings, LastStartupLineQuotesThePath) {
    EXPECT_EQ(startup_log_lines(configure(IniLines(), R"(C:\My Data\MEMO.TXT)", shift_jis_lead_byte)).back(),
              R"(Download File = "C:\My Data\MEMO.TXT")");
    EXPECT_EQ(startup_log_lines(configure(IniLines(), "", shift_jis_lead_byte)).back(), R"(Download File = "")");
}

TEST(Settings, IniPathReplacesTheProgramsExtension) {
    // A dot starts an extension just in the last part of the path. C:\V1.0\SIMPLEGET has none
    // there, so .INI is appended, and the dot in the folder 表.1 is left alone.
    EXPECT_EQ(simpleget::ini_path_for(R"(C:\TOOLS\SIMPLEGET.EXE)", shift_jis_lead_byte), R"(C:\TOOLS\SIMPLEGET.INI)");
    EXPECT_EQ(simpleget::ini_path_for(R"(C:\V1.0\SIMPLEGET)", shift_jis_lead_byte), R"(C:\V1.0\SIMPLEGET.INI)");
    EXPECT_EQ(simpleget::ini_path_for(sjis(R"(C:\表.1\simpleget.exe)"), shift_jis_lead_byte),
              sjis(R"(C:\表.1\simpleget.INI)"));
}

class IniFile : public ::testing::Test {
protected:
    // This also runs for the test that writes no file: remove returns false for a missing path and
    // does not throw.
    void TearDown() override { std::filesystem::remove(path_); }
    // Unique per process and test: test cases may run in parallel.
    std::string path_ = (std::filesystem::temp_directory_path() /
                         ("simpleget_" + std::to_string(getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".INI"))
                            .string();
};

TEST_F(IniFile, IsReadWithItsLineEnds) {
    // Binary mode keeps the \r\n pairs as written. The stream is a temporary, closed at the end of
    // this statement, so load_file sees the whole text.
    std::ofstream(path_, std::ios::binary) << "[Ports]\r\nPort0=3\r\nport1=4\r\n";
    IniLines ini;
    ASSERT_TRUE(ini.load_file(path_));
    EXPECT_EQ(ini.lines(), (Lines{"[Ports]", "Port0=3", "port1=4"}));
    EXPECT_EQ(ini.integer("Port1", 0), 4);
}

struct SizeCase {
    const char* what;
    std::size_t filler;  // bytes of a comment line before the key's line
    std::string line;
    std::int32_t port0;  // -1: the key is not seen
};

// The file is read up to its first 64 KiB; what follows counts as the end of
// the file, even in the middle of a line.
TEST_F(IniFile, IsReadUpToItsFirst64KiB) {
    constexpr std::size_t limit = 64 * 1024;
    const SizeCase cases[] = {
        {"small", 10, "Port0=5", 5},
        {"key line ending at the limit", limit - 7, "Port0=5", 5},
        {"key line cut by the limit", limit - 7, "Port0=57", 5},
        {"key line beyond the limit", limit, "Port0=5", -1},
        {"far beyond the limit", 4 * limit, "Port0=5", -1},
    };
    for (const SizeCase& c : cases) {
        // The semicolons and the line feed make exactly filler bytes, so the key's line starts at
        // that offset. With filler 65529 the seven bytes of Port0=5 end at 65536, and Port0=57
        // loses its last digit and reads as 5.
        std::string text(c.filler - 1, ';');
        text += '\n';
        text += c.line + "\r\nPort1=2";
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        IniLines ini;
        ASSERT_TRUE(ini.load_file(path_)) << c.what;
        EXPECT_EQ(ini.integer("Port0", -1), c.port0) << c.what;
        // Port1 ends nine bytes after the key's line, counting the line break between them. The
        // small case needs 10 + 7 + 9 = 26 bytes and has it; a key line ending at the limit
        // already pushes it out.
        const bool port1_within = c.filler + c.line.size() + std::string_view("\r\nPort1=2").size() <= limit;
        EXPECT_EQ(ini.integer("Port1", -1), port1_within ? 2 : -1) << c.what;
    }
}

TEST_F(IniFile, MissingFileLeavesTheDefaults) {
    // Lines held beforehand must go: a failed load leaves the object empty, so Port0 gives the
    // caller's fallback 1 and not the old 9.
    IniLines ini({"Port0=9"});
    EXPECT_FALSE(ini.load_file(path_));
    EXPECT_TRUE(ini.lines().empty());
    EXPECT_EQ(ini.integer("Port0", 1), 1);
}

// The tool hands the library the speed code of the rate its settings name:
// for every rate the library knows, the library's own code.
TEST(LineSpeeds, TheLibrarysRatesGetTheLibrarysCodes) {
    // The loop follows the library's table, so a rate added there is tested without a change here.
    for (const hostlink::SpeedRow& row : hostlink::kSpeeds) {
        const simpleget::LineSpeed got = simpleget::line_speed(static_cast<std::int32_t>(row.baud));
        EXPECT_EQ(got.Speed, static_cast<std::int32_t>(row.baud));
        EXPECT_EQ(got.SpeedCode, row.code) << row.baud;
    }
}

}  // namespace
