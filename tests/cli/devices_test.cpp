// Several devices' names, and this computer's serial ports from a sysfs tree
// made in a temporary folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/devices.h"
#include "cli/ports.h"

namespace hostlink::cli {
namespace {

namespace fs = std::filesystem;

// Spaces around an item are cut off and empty items dropped, so the ",," at the end adds nothing
// and an empty text gives an empty list. A "name=" prefix stays on its item here; name_devices
// takes it apart later.
TEST(Devices, PortListsAreCommaSeparated) {
    EXPECT_EQ(split_port_list("/dev/ttyUSB0"), (std::vector<std::string>{"/dev/ttyUSB0"}));
    EXPECT_EQ(split_port_list(" a=/dev/ttyUSB0 , /dev/ttyUSB1,,"),
              (std::vector<std::string>{"a=/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_TRUE(split_port_list("").empty());
}

TEST(Devices, NamedByTheirOwnNameByIdLinkOrFileName) {
    // Knows a by-id name for ttyUSB1 alone, so the first case below needs three sources in turn:
    // the name before '=', the by-id name, and for ttyS3, which has neither, the last part of the
    // path.
    const auto by_id = [](const std::string& port) {
        return port == "/dev/ttyUSB1" ? std::string("usb-FTDI_A1-if00-port0") : std::string();
    };
    struct Case {
        std::vector<std::string> ports;
        std::vector<std::string> names;  // empty: refused
    };
    // An expected empty list means the whole set is refused, not just the bad item: "/a/port" and
    // "/b/port" both come down to "port", so neither is kept. The names ".." and "" before a '='
    // are refused as well.
    const Case cases[] = {
        {{"dock=/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS3"}, {"dock", "usb-FTDI_A1-if00-port0", "ttyS3"}},
        {{"/tmp/x=y/port"}, {"port"}},  // a '=' inside a path is the path's
        {{"/a/port", "/b/port"}, {}},   // two of one name
        {{"a=/dev/x", "a=/dev/y"}, {}},
        {{"..=/dev/x"}, {}},
        {{"=/dev/x"}, {}},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto devices = name_devices(c.ports, by_id, &error);
        std::vector<std::string> names;
        for (const auto& d : devices) names.push_back(d.name);
        EXPECT_EQ(names, c.names) << c.ports.front();
        // The message and the devices exclude each other: a refusal must set error, and a success
        // must leave it empty.
        EXPECT_EQ(error.empty(), !c.names.empty()) << error;
    }
    std::string error;
    // The "dock=" prefix must be gone from the port, since what is left is the path to open.
    EXPECT_EQ(name_devices({"dock=/dev/ttyUSB0"}, by_id, &error).at(0).port, "/dev/ttyUSB0");
}

// A sysfs and /dev of its own: a USB adapter with its by-id link, a platform
// port that PCs list without hardware, and a console without a device.
class FakeSysfs : public ::testing::Test {
protected:
    // The process id keeps test programs that run at the same time out of each other's trees.
    fs::path root = fs::temp_directory_path() / ("hostlink-sysfs-" + std::to_string(getpid()));

    void SetUp() override {
        // Clears what a run that died before TearDown may have left under the same process id;
        // creating a link that is already there would throw.
        fs::remove_all(root);
        const fs::path usb = root / "sys/devices/pci0000:00/usb1/1-1";
        // The tty lies two levels below 1-1, the folder that gets idVendor and idProduct, so the
        // search has to climb from the tty's device to find the USB ids.
        fs::create_directories(usb / "1-1:1.0/ttyUSB0");
        // The value ends in a newline, as in a real sysfs. The expected "0403:6001" holds only if
        // the reader strips it.
        write(usb / "idVendor", "0403\n");
        write(usb / "idProduct", "6001\n");
        fs::create_directories(root / "sys/bus/usb-serial/drivers/ftdi_sio");
        fs::create_directories(root / "sys/bus/platform/drivers/serial8250");
        fs::create_directories(root / "sys/bus/platform");
        fs::create_directories(root / "sys/bus/usb-serial");
        fs::create_directory_symlink("../../../bus/usb-serial/drivers/ftdi_sio", usb / "1-1:1.0/ttyUSB0/driver");
        fs::create_directory_symlink("../../../bus/usb-serial", usb / "1-1:1.0/ttyUSB0/subsystem");
        const fs::path platform = root / "sys/devices/platform/serial8250";
        fs::create_directories(platform);
        fs::create_directory_symlink("../../../bus/platform", platform / "subsystem");
        fs::create_directory_symlink("../../../bus/platform/drivers/serial8250", platform / "driver");

        const fs::path tty = root / "sys/class/tty";
        fs::create_directories(tty / "ttyUSB0");
        fs::create_directories(tty / "ttyS0");
        fs::create_directories(tty / "console");
        fs::create_directory_symlink("../../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", tty / "ttyUSB0/device");
        fs::create_directory_symlink("../../../devices/platform/serial8250", tty / "ttyS0/device");

        fs::create_directories(root / "dev/serial/by-id");
        for (const char* node : {"ttyUSB0", "ttyS0", "console"}) write(root / "dev" / node, "");
        fs::create_symlink("../../ttyUSB0", root / "dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
    }
    void TearDown() override { fs::remove_all(root); }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
};

TEST_F(FakeSysfs, PortsComeWithTheirUsbIdsDriverByIdLinkAndAccess) {
    // Decides access by name, so the result does not depend on the rights of whoever runs the
    // tests. It gets the full path under root, hence ends_with.
    const auto refuse = [](const std::string& device) {
        return device.ends_with("ttyUSB0") ? PortAccess{false, "group dialout"} : PortAccess{};
    };
    const auto ports = find_serial_ports(root.string(), refuse);
    // Of the three tty entries one is left: ttyS0 sits on the platform bus and console has no
    // device link. ASSERT stops the test here, because ports[0] is read next.
    ASSERT_EQ(ports.size(), 1u);
    const SerialPort& p = ports[0];
    EXPECT_EQ(p.name, "ttyUSB0");
    EXPECT_EQ(p.device, (root / "dev/ttyUSB0").string());
    // The by-id path is given without the temporary root, while device above includes it.
    EXPECT_EQ(p.by_id, "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
    EXPECT_EQ(p.usb_id, "0403:6001");
    EXPECT_EQ(p.driver, "ftdi_sio");
    EXPECT_FALSE(p.access.ok);
    EXPECT_EQ(ports_text(ports), p.device +
                                     "  usb 0403:6001  ftdi_sio  /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0  "
                                     "(cannot open: group dialout)\n");
    const auto j = ports_json(ports);
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["ports"][0]["usb_id"], "0403:6001");
    EXPECT_EQ(j["ports"][0]["accessible"], false);
    EXPECT_EQ(j["ports"][0]["why"], "group dialout");
    // Gives the bare link name, not its path, and an empty string for a port that no link points
    // to.
    EXPECT_EQ(serial_by_id_name(root.string(), (root / "dev/ttyUSB0").string()), "usb-FTDI_FT232R_A1-if00-port0");
    EXPECT_EQ(serial_by_id_name(root.string(), (root / "dev/ttyS0").string()), "");
}

// The flag tells whether the account already belongs to the group: false leads to the usermod
// command, true only to a new login, since a running session keeps the groups it started with.
TEST(Ports, NoneFoundAndTheAdviceOfAGroup) {
    EXPECT_EQ(ports_text({}), "no serial ports found\n");
    EXPECT_EQ(group_advice("dialout", false),
              "it belongs to group dialout, which you are not in: run 'sudo usermod -aG dialout $USER', then log in "
              "again");
    EXPECT_EQ(group_advice("uucp", true), "your account is in group uucp, but this session is not yet: log in again");
}

}  // namespace
}  // namespace hostlink::cli
