// Several devices at once (backup and restore): which ports, and the name
// each device's folder and lines get.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace hostlink::cli {

struct DeviceSpec {
    std::string name;  // its folder under the backup folder, and the prefix of its lines
    std::string port;
};

// HOSTLINK_PORT's value: ports separated by commas, blanks around them dropped.
std::vector<std::string> split_port_list(const std::string& text);

// --port values as devices: "NAME=PORT" is named NAME; otherwise the name is
// the port's /dev/serial/by-id link name (by_id_name, "" when none), else
// the port's file name. error gets why not, when names clash or cannot be
// folder names.
std::vector<DeviceSpec> name_devices(const std::vector<std::string>& ports,
                                     const std::function<std::string(const std::string&)>& by_id_name,
                                     std::string* error);

}  // namespace hostlink::cli
