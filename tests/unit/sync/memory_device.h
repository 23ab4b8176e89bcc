// A device in memory for the backup tests: folders and files with their
// bytes, dates and attributes, looked up as the device does (ASCII case
// ignored, Shift-JIS second bytes no separators), and faults to order: a
// refused transfer or listing, the link lost from a given call on, "." and
// ".." in every listing. Its refusals carry a status word of its own, which
// the code under test must not read.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostlink/sync/sync_device.h"

namespace hostlink::testing {

inline constexpr std::uint16_t dos_date(int year, int month, int day) {
    return static_cast<std::uint16_t>((year - 1980) << 9 | month << 5 | day);
}
inline constexpr std::uint16_t dos_time(int hour, int minute, int second) {
    return static_cast<std::uint16_t>(hour << 11 | minute << 5 | second / 2);
}

class MemoryDevice : public sync::SyncDevice {
public:
    struct Node {
        std::string path;  // as created: "\LOGS\A.TXT"
        bool folder = false;
        std::string bytes;
        std::uint16_t date = dos_date(2024, 1, 2);
        std::uint16_t time = dos_time(3, 4, 6);
        std::uint8_t attributes = 0;

        bool operator==(const Node&) const = default;
    };

    static constexpr int kRefusal = 4;  // any number: its meaning is the device's own
    static constexpr int kLinkCode = -1;

    // ---- the device's contents
    void put_folder(const std::string& path) { nodes_[key(path)] = Node{path, true, {}, 0, 0, sync::kAttrFolder}; }
    void put_file(const std::string& path, const std::string& bytes, std::uint16_t date = dos_date(2024, 1, 2),
                  std::uint16_t time = dos_time(3, 4, 6), std::uint8_t attributes = 0x20) {
        nodes_[key(path)] = Node{path, false, bytes, date, time, attributes};
    }
    void erase(const std::string& path) { nodes_.erase(key(path)); }
    Node* find(const std::string& path) {
        auto it = nodes_.find(key(path));
        return it == nodes_.end() ? nullptr : &it->second;
    }
    // Every node by its path as the device shows it.
    std::map<std::string, Node> contents() const {
        std::map<std::string, Node> out;
        for (const auto& [k, n] : nodes_) out[n.path] = n;
        return out;
    }

    // ---- faults
    std::set<std::string> refuse_download;  // device names whose download is refused
    std::set<std::string> refuse_list;      // folders whose listing is refused
    int link_lost_at_call = -1;             // from this call on (0 = the first), the link is gone
    bool list_dots = false;
    bool stop = false;  // stop_requested()

    // ---- what was asked
    int calls = 0;
    std::vector<std::string> downloads;
    std::vector<std::string> uploads;

    // ---- SyncDevice
    sync::CallResult list(std::string_view folder, std::vector<sync::DeviceEntry>& entries) override {
        if (auto lost = call()) return *lost;
        const std::string f(folder);
        const Node* dir = f == "\\" ? &root_ : find(f);
        if (!dir || !dir->folder || refuse_list.contains(f)) return refused();
        if (list_dots)
            for (const char* dot : {".", ".."}) entries.push_back({dot, 0, 0, 0, sync::kAttrFolder});
        for (const auto& [k, n] : nodes_) {
            if (parent_key(k) != key(f)) continue;
            entries.push_back({leaf(n.path), static_cast<std::uint32_t>(n.bytes.size()), n.date, n.time, n.attributes});
        }
        return {};
    }

    sync::CallResult download(std::string_view name, const std::string& local_path) override {
        if (auto lost = call()) return *lost;
        const Node* n = find(std::string(name));
        if (!n || n->folder || refuse_download.contains(std::string(name))) return refused();
        downloads.emplace_back(name);
        std::ofstream out(local_path, std::ios::binary | std::ios::trunc);
        out << n->bytes;
        return out ? sync::CallResult{} : sync::CallResult{sync::CallStatus::PcFailed, -16, 0, 0, "cannot write"};
    }

    sync::CallResult upload(const std::string& local_path, std::string_view name,
                            const sync::UploadStamp& stamp) override {
        if (auto lost = call()) return *lost;
        const std::string path(name);
        const Node* n = find(path);
        if ((n && n->folder) || !parent_is_folder(path)) return refused();
        std::ifstream in(local_path, std::ios::binary);
        if (!in) return {sync::CallStatus::PcFailed, -16, 0, 0, "cannot read"};
        uploads.push_back(path);
        put_file(path, std::string(std::istreambuf_iterator<char>(in), {}), stamp.dos_date, stamp.dos_time,
                 stamp.attributes);
        return {};
    }

    sync::CallResult make_folder(std::string_view name) override {
        if (auto lost = call()) return *lost;
        const std::string path(name);
        if (find(path) || !parent_is_folder(path)) return refused();
        put_folder(path);
        return {};
    }

    sync::CallResult remove_file(std::string_view name) override {
        if (auto lost = call()) return *lost;
        const Node* n = find(std::string(name));
        if (!n || n->folder) return refused();
        erase(std::string(name));
        return {};
    }

    sync::CallResult remove_folder(std::string_view name) override {
        if (auto lost = call()) return *lost;
        const std::string path(name);
        const Node* n = find(path);
        if (!n || !n->folder) return refused();
        for (const auto& [k, other] : nodes_)
            if (parent_key(k) == key(path)) return refused();
        erase(path);
        return {};
    }

    bool stop_requested() override { return stop; }

private:
    // Shift-JIS lead bytes take the next byte along, also a 0x5C.
    static bool lead(char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    }
    // Absolute, upper-case ASCII, no trailing separator; separators found character by character.
    static std::string key(const std::string& path) {
        std::string k;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (lead(path[i]) && i + 1 < path.size()) {
                k += path.substr(i++, 2);
            } else {
                const char c = path[i];
                k += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
            }
        }
        if (k.empty() || k[0] != '\\') k.insert(0, "\\");
        while (k.size() > 1 && k.back() == '\\' && !ends_in_pair(k)) k.pop_back();
        return k;
    }
    static bool ends_in_pair(const std::string& k) {
        std::size_t i = 0;
        bool pair = false;
        while (i < k.size()) {
            pair = lead(k[i]) && i + 1 < k.size();
            i += pair ? 2 : 1;
        }
        return pair;
    }
    static std::size_t last_separator(const std::string& k) {
        std::size_t last = 0;
        for (std::size_t i = 0; i < k.size(); ++i) {
            if (lead(k[i]) && i + 1 < k.size())
                ++i;
            else if (k[i] == '\\')
                last = i;
        }
        return last;
    }
    static std::string parent_key(const std::string& k) {
        const std::size_t cut = last_separator(k);
        return cut == 0 ? "\\" : k.substr(0, cut);
    }
    static std::string leaf(const std::string& path) { return path.substr(last_separator(path) + 1); }
    bool parent_is_folder(const std::string& path) {
        const std::string p = parent_key(key(path));
        const Node* n = p == "\\" ? &root_ : find(p);
        return n && n->folder;
    }
    std::optional<sync::CallResult> call() {
        const int index = calls++;
        if (link_lost_at_call >= 0 && index >= link_lost_at_call)
            return sync::CallResult{sync::CallStatus::LinkFailed, kLinkCode, 0, 0, "the link failed"};
        return std::nullopt;
    }
    static sync::CallResult refused() {
        return {sync::CallStatus::Refused, -65536 - kRefusal, kRefusal, 0, "device status " + std::to_string(kRefusal)};
    }

    std::map<std::string, Node> nodes_;  // by key()
    Node root_{"\\", true, {}, 0, 0, sync::kAttrFolder};
};

}  // namespace hostlink::testing
