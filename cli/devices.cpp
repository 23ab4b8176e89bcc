/*
 * Turns port arguments into devices whose names are distinct and can each serve as one folder
 * name. split_port_list cuts a comma-separated value into ports; name_devices names a port from
 * the text before its '=', else from the callback, else from the last component of its path. The
 * first unusable or repeated name ends the work with an empty list and the reason in *error, so a
 * caller gets all of the devices or none.
 */
#include "cli/devices.h"

#include <set>
#include <utility>

#include "cli/local_text.h"

namespace hostlink::cli {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string file_name(const std::string& path) {
    // Trailing slashes go first, so "/dev/ttyS0/" gives "ttyS0"; a lone "/" stays, yields "" and
    // is then refused by may_name_folder.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto cut = p.find_last_of('/');
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

bool may_name_folder(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<std::string> split_port_list(const std::string& text) {
    std::vector<std::string> ports;
    std::size_t from = 0;
    for (;;) {
        const auto cut = text.find(',', from);
        // Blank pieces are dropped: "a, ,b," gives "a" and "b".
        const std::string one = trimmed(text.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
        if (!one.empty()) ports.push_back(one);
        if (cut == std::string::npos) break;
        from = cut + 1;
    }
    return ports;
}

std::vector<DeviceSpec> name_devices(const std::vector<std::string>& ports,
                                     const std::function<std::string(const std::string&)>& by_id_name,
                                     std::string* error) {
    std::vector<DeviceSpec> devices;
    std::set<std::string> taken;
    for (const auto& given : ports) {
        DeviceSpec d;
        // Only the first '=' counts: "A=/dev/x=1" is port "/dev/x=1" named A.
        const auto equals = given.find('=');
        // "NAME=PORT"; a '=' after a '/' is part of a path.
        if (equals != std::string::npos && given.substr(0, equals).find('/') == std::string::npos) {
            d.name = given.substr(0, equals);
            d.port = given.substr(equals + 1);
        } else {
            d.port = given;
            d.name = by_id_name(given);
            if (d.name.empty()) d.name = file_name(given);
        }
        if (!may_name_folder(d.name)) {
            // Made whole, then moved in: g++ 12 -O2 takes a short literal copied into a string for an
            // overlapping copy (-Wrestrict).
            std::string why(1, '\'');
            why.append(shown_local(d.name)).append("' cannot name a device's folder (give NAME=PORT)");
            *error = std::move(why);
            return {};
        }
        // insert() reports false in second when the name is already there.
        if (!taken.insert(d.name).second) {
            *error = "two devices are named " + shown_local(d.name) + " (give NAME=PORT to tell them apart)";
            return {};
        }
        devices.push_back(std::move(d));
    }
    // No ports also gives an empty list, but with *error untouched.
    return devices;
}

}  // namespace hostlink::cli
