// This computer's serial ports, from sysfs (as udev sees them), and whether
// this user may open them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hostlink::cli {

// Whether a device node may be opened for reading and writing, and if not why.
struct PortAccess {
    bool ok = true;
    std::string why;  // e.g. "group dialout, which you are not in"
};

struct SerialPort {
    std::string name;    // ttyUSB0
    std::string device;  // /dev/ttyUSB0
    std::string by_id;   // its /dev/serial/by-id link, or ""
    std::string usb_id;  // USB vendor:product, "0403:6001", or ""
    std::string driver;  // ftdi_sio, or ""
    PortAccess access;
};

// root: the folder holding sys/ and dev/ ("/" on a real system; a fake tree in tests).
// Ports of the platform bus (the ttyS* every PC lists, most of them with no
// hardware) are left out, as pySerial does. Sorted by name.
std::vector<SerialPort> find_serial_ports(const std::string& root,
                                          const std::function<PortAccess(const std::string&)>& access);

// The real check of a device node, by this process's user and groups.
PortAccess check_port_access(const std::string& device_path);

// The name of a device's port as its /dev/serial/by-id link says it (the
// link's own name), or "" when it has none. root as above.
std::string serial_by_id_name(const std::string& root, const std::string& device_path);

// What to do about a port owned by group: join it, or log in again when the
// account is in it but this session is not yet.
std::string group_advice(const std::string& group, bool in_account);
// For a port that could not be opened for lack of permission: who owns it
// and what to do, or "" when that cannot be found out.
std::string permission_advice(const std::string& device_path);

std::string ports_text(const std::vector<SerialPort>& ports);
nlohmann::ordered_json ports_json(const std::vector<SerialPort>& ports);

}  // namespace hostlink::cli
