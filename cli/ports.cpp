/*
 * Lists serial ports by walking sysfs below a root folder and describes each one as text or JSON.
 * find_serial_ports gathers the facts and leaves the question of access to the function it is
 * given, so it can run on a tree that is not the real system. For a port that cannot be opened,
 * two views of group membership are compared: process_has_group asks about this running process,
 * account_has_group about the user database. Their difference separates "log in again" from "join
 * the group".
 */
#include "cli/ports.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/listing.h"
#include "cli/local_text.h"

namespace hostlink::cli {

namespace {

namespace fs = std::filesystem;

// The most groups an account is looked up with.
constexpr int kMaxGroups = 256;

// A file that is missing or cannot be read gives "", the same as an empty one.
std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Only the last part of the link's target counts: a driver link to "../../drivers/ftdi_sio" gives
// "ftdi_sio". What is not a link gives "".
std::string link_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

// The USB device above a tty's interface: the first folder up that has idVendor.
std::string usb_id_of(const fs::path& device) {
    std::error_code ec;
    // The links have to be resolved first: the parents of the resolved path are the hardware above
    // the port, while those of the path as given are the folders of /sys/class/tty.
    fs::path at = fs::canonical(device, ec);
    if (ec) return {};
    // The climb ends at the root or after eight folders, so a port that is not on USB ends with
    // "".
    for (int depth = 0; depth < 8 && at.has_relative_path(); ++depth, at = at.parent_path()) {
        if (fs::exists(at / "idVendor", ec) && fs::exists(at / "idProduct", ec))
            return first_line(at / "idVendor") + ":" + first_line(at / "idProduct");
    }
    return {};
}

// The leading '/' of inside has to go, because joining an absolute path with operator/ would
// discard root: "/tmp/t" and "/dev" give "/tmp/t/dev".
std::string root_path(const std::string& root, const std::string& inside) {
    return (root.empty() || root == "/") ? inside : (fs::path(root) / fs::path(inside).relative_path()).string();
}

bool process_has_group(gid_t gid) {
    // Asked separately, since getgroups need not include the effective group.
    if (getegid() == gid) return true;
    gid_t groups[kMaxGroups];
    const int n = getgroups(kMaxGroups, groups);
    // getgroups returns -1 on failure, also when there are more than kMaxGroups groups; max() then
    // makes the range empty instead of ending it before its start.
    return std::find(groups, groups + std::max(n, 0), gid) != groups + std::max(n, 0);
}

bool account_has_group(gid_t gid) {
    const passwd* pw = getpwuid(getuid());
    if (!pw) return false;
    gid_t groups[kMaxGroups];
    int n = kMaxGroups;
    // With more than kMaxGroups groups this fails too, and the account counts as not being in the
    // group.
    if (getgrouplist(pw->pw_name, pw->pw_gid, groups, &n) < 0) return false;
    return std::find(groups, groups + n, gid) != groups + n;
}

std::string group_name(gid_t gid) {
    const group* g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

}  // namespace

std::string serial_by_id_name(const std::string& root, const std::string& device_path) {
    std::error_code ec;
    const fs::path wanted = fs::canonical(device_path, ec);
    if (ec) return {};
    for (fs::directory_iterator it(root_path(root, "/dev/serial/by-id"), ec), end; !ec && it != end; it.increment(ec)) {
        // An error code of its own for each link: a dangling one is passed over, while an error in
        // ec would end the loop.
        std::error_code each;
        if (fs::canonical(it->path(), each) == wanted && !each) return it->path().filename().string();
    }
    return {};
}

std::vector<SerialPort> find_serial_ports(const std::string& root,
                                          const std::function<PortAccess(const std::string&)>& access) {
    std::vector<SerialPort> ports;
    std::error_code ec;
    const std::string dev = root_path(root, "/dev");
    for (fs::directory_iterator it(root_path(root, "/sys/class/tty"), ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path device = it->path() / "device";
        std::error_code each;
        if (!fs::exists(device, each)) continue;  // consoles and pseudo-terminals have no device
        if (link_name(device / "subsystem") == "platform") continue;
        SerialPort p;
        p.name = it->path().filename().string();
        // The device path carries the root in front, while by_id below is written without it.
        p.device = dev + "/" + p.name;
        p.driver = link_name(device / "driver");
        p.usb_id = usb_id_of(device);
        const std::string by_id = serial_by_id_name(root, p.device);
        if (!by_id.empty()) p.by_id = "/dev/serial/by-id/" + by_id;
        p.access = access(p.device);
        ports.push_back(std::move(p));
    }
    // Compared as plain text, so ttyUSB10 comes before ttyUSB2.
    std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return ports;
}

std::string group_advice(const std::string& group, bool in_account) {
    if (in_account) return "your account is in group " + group + ", but this session is not yet: log in again";
    return "it belongs to group " + group + ", which you are not in: run 'sudo usermod -aG " + group +
           " $USER', then log in again";
}

PortAccess check_port_access(const std::string& device_path) {
    if (::access(device_path.c_str(), R_OK | W_OK) == 0) return {};
    struct stat st {};
    if (::stat(device_path.c_str(), &st) != 0) return {false, "no device node"};
    // The group's bits must be exactly read and write: mode 0660 leads to the advice, 0640 does
    // not, since joining that group would not be enough.
    if ((st.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP) && !process_has_group(st.st_gid))
        return {false, group_advice(group_name(st.st_gid), account_has_group(st.st_gid))};
    return {false, "no permission to read and write it"};
}

std::string permission_advice(const std::string& device_path) {
    struct stat st {};
    // Only a group that may read and write the port is worth joining.
    if (::stat(device_path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP) ||
        process_has_group(st.st_gid))
        return {};
    // Reached only when the process lacks the group; for one that already has it, joining could
    // not help.
    return group_advice(group_name(st.st_gid), account_has_group(st.st_gid));
}

std::string ports_text(const std::vector<SerialPort>& ports) {
    if (ports.empty()) return "no serial ports found\n";
    std::string out;
    for (const auto& p : ports) {
        out += shown_local(p.device);
        if (!p.usb_id.empty()) out += "  usb " + p.usb_id;
        if (!p.driver.empty()) out += "  " + p.driver;
        if (!p.by_id.empty()) out += "  " + shown_local(p.by_id);
        if (!p.access.ok) out += "  (cannot open: " + p.access.why + ")";
        out += "\n";
    }
    return out;
}

nlohmann::ordered_json ports_json(const std::vector<SerialPort>& ports) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& p : ports) {
        nlohmann::ordered_json j;
        j["device"] = p.device;
        j["name"] = p.name;
        // An unknown value is written as null, so that these keys are present for every port; only
        // "why" comes and goes, with "accessible".
        j["by_id"] = p.by_id.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(p.by_id);
        j["usb_id"] = p.usb_id.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(p.usb_id);
        j["driver"] = p.driver.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(p.driver);
        j["accessible"] = p.access.ok;
        if (!p.access.ok) j["why"] = p.access.why;
        list.push_back(std::move(j));
    }
    nlohmann::ordered_json doc = json_document();
    doc["ports"] = std::move(list);
    return doc;
}

}  // namespace hostlink::cli
