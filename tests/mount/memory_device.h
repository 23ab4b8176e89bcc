// A device in memory behind the DeviceLink interface: files and folders with the device's name
// rules (case-insensitive, 12-byte components), its status words, 22-byte listing entries, and a
// link that can be dropped or made to fail.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "device_link.h"
#include "device_names.h"
#include "hostlink/command/device_path.h"

namespace hostlink::mount::testing {

using names::fold_case;

inline constexpr int kStatusNotFound = 4;
inline constexpr int kStatusExists = 5;
inline constexpr int kStatusWrongKind = 7;
inline constexpr int kStatusNotEmpty = 8;

// 2024-01-02 03:04:06 as FAT date and time.
inline constexpr std::uint16_t kDemoDate = ((2024 - 1980) << 9) | (1 << 5) | 2;
inline constexpr std::uint16_t kDemoTime = (3 << 11) | (4 << 5) | 3;

class MemoryDevice final : public DeviceLink {
public:
    struct Node {
        std::string name;  // full device name as created, e.g. \LOGS\A.TXT
        bool directory = false;
        std::string content;
        std::uint8_t attributes = 0x20;
        std::uint16_t fat_date = kDemoDate;
        std::uint16_t fat_time = kDemoTime;
    };

    MemoryDevice() { nodes_["\\"] = Node{"\\", true, {}}; }

    void add_file(const std::string& name, const std::string& content, std::uint8_t attributes = 0x20) {
        nodes_[fold_case(name)] = Node{name, false, content, attributes};
    }
    void add_dir(const std::string& name) { nodes_[fold_case(name)] = Node{name, true, {}}; }
    const Node* find(const std::string& name) const {
        auto it = nodes_.find(fold_case(name));
        return it == nodes_.end() ? nullptr : &it->second;
    }
    Node* find(const std::string& name) {
        auto it = nodes_.find(fold_case(name));
        return it == nodes_.end() ? nullptr : &it->second;
    }

    // The device forgets the link (it restarted, or timed the PC out): calls fail until negotiated.
    void drop_link() { linked_ = false; }
    // The next calls (not negotiations) fail with these codes, one each, before reaching the device.
    std::deque<int> failures;
    // Negotiations fail while this is not 0.
    int refuse_negotiation = 0;
    // Uploads fail with this code while it is not 0 (the device keeps its copy).
    int refuse_uploads = 0;
    // Called at the start of every upload (lets a test hold the link).
    std::function<void()> on_upload;

    std::map<std::string, int> calls;
    std::vector<std::size_t> list_capacities;

    CallResult negotiate() override {
        ++calls["negotiate"];
        if (refuse_negotiation) return {-1, refuse_negotiation};
        linked_ = true;
        return {};
    }
    CallResult end() override {
        ++calls["end"];
        linked_ = false;
        return {};
    }
    CallResult list(const std::string& path, std::vector<std::uint8_t>& entries) override {
        ++calls["list"];
        list_capacities.push_back(entries.size());
        if (CallResult r; fails(r)) return r;
        const Node* dir = find(path);
        if (!dir) return status(kStatusNotFound);
        std::vector<const Node*> children;
        if (dir->directory) {
            const std::string folder = fold_case(path);
            for (const auto& [key, node] : nodes_)
                if (key != "\\" && names::parent(key) == folder) children.push_back(&node);
        } else {
            children.push_back(dir);  // a file's listing is the file itself
        }
        std::size_t stored = 0;
        for (const Node* node : children) {
            if ((stored + 1) * 22 > entries.size()) break;
            encode(*node, entries.data() + 22 * stored++);
        }
        return {static_cast<int>(children.size()), 0};
    }
    CallResult download(const std::string& name, const std::string& local_path) override {
        ++calls["download"];
        if (CallResult r; fails(r)) return r;
        const Node* node = find(name);
        if (!node) return status(kStatusNotFound);
        if (node->directory) return status(kStatusWrongKind);
        // Written beside the target and put in place whole, as the library does.
        const std::string partial = local_path + ".part";
        std::ofstream(partial, std::ios::binary | std::ios::trunc) << node->content;
        std::rename(partial.c_str(), local_path.c_str());
        return {};
    }
    CallResult upload(const std::string& local_path, const std::string& name) override {
        ++calls["upload"];
        if (on_upload) on_upload();
        if (CallResult r; fails(r)) return r;
        if (refuse_uploads) return {-1, refuse_uploads};
        if (name.size() > kMaxCreateName) return {-1, kErrTooLong};
        if (!parent_exists(name)) return status(kStatusNotFound);
        std::ifstream in(local_path, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        Node* old = find(name);
        add_file(old ? old->name : name, data.str());
        find(name)->fat_time = static_cast<std::uint16_t>(kDemoTime + ++uploads_);  // a new date on every upload
        return {};
    }
    CallResult remove(const std::string& name) override {
        ++calls["remove"];
        if (CallResult r; fails(r)) return r;
        const Node* node = find(name);
        if (!node) return status(kStatusNotFound);
        if (node->directory) return status(kStatusWrongKind);
        nodes_.erase(fold_case(name));
        return {};
    }
    CallResult rename(const std::string& from, const std::string& to) override {
        ++calls["rename"];
        if (CallResult r; fails(r)) return r;
        if (!find(from)) return status(kStatusNotFound);
        if (find(to) && !names::same_name(from, to)) return status(kStatusExists);
        std::map<std::string, Node> moved;
        const std::string key = fold_case(from);
        for (auto it = nodes_.begin(); it != nodes_.end();) {
            if (names::is_within(key, it->first)) {
                Node node = it->second;
                node.name = to + node.name.substr(from.size());
                moved[fold_case(node.name)] = node;
                it = nodes_.erase(it);
            } else {
                ++it;
            }
        }
        nodes_.merge(moved);
        return {};
    }
    CallResult make_dir(const std::string& name) override {
        ++calls["make_dir"];
        if (CallResult r; fails(r)) return r;
        if (find(name)) return status(kStatusExists);
        if (!parent_exists(name)) return status(kStatusNotFound);
        add_dir(name);
        return {};
    }
    CallResult remove_dir(const std::string& name) override {
        ++calls["remove_dir"];
        if (CallResult r; fails(r)) return r;
        const Node* node = find(name);
        if (!node) return status(kStatusNotFound);
        if (!node->directory) return status(kStatusWrongKind);
        const std::string folder = fold_case(name);
        for (const auto& [key, other] : nodes_)
            if (key != folder && names::is_within(folder, key)) return status(kStatusNotEmpty);
        nodes_.erase(fold_case(name));
        return {};
    }
    void cancel() override {}
    std::string describe(int err) const override { return "code " + std::to_string(err); }

private:
    static CallResult status(int code) { return {-1, code}; }

    bool fails(CallResult& out) {
        if (!failures.empty()) {
            out = {-1, failures.front()};
            failures.pop_front();
            return true;
        }
        if (!linked_) {
            out = {-1, kErrTimedOut};
            return true;
        }
        return false;
    }

    bool parent_exists(const std::string& name) const {
        const Node* parent = find(names::parent(name));
        return parent && parent->directory;
    }

    static void encode(const Node& node, std::uint8_t* out) {
        const auto size = static_cast<std::uint32_t>(node.content.size());
        out[0] = static_cast<std::uint8_t>(node.fat_time);
        out[1] = static_cast<std::uint8_t>(node.fat_time >> 8);
        out[2] = static_cast<std::uint8_t>(node.fat_date);
        out[3] = static_cast<std::uint8_t>(node.fat_date >> 8);
        for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(node.directory ? 0 : size >> (8 * i));
        out[8] = node.directory ? 0x10 : node.attributes;
        const std::string leaf = names::basename(node.name);
        for (std::size_t i = 0; i < 13; ++i) out[9 + i] = i < leaf.size() ? static_cast<std::uint8_t>(leaf[i]) : 0;
    }

    std::map<std::string, Node> nodes_;  // by folded device name
    bool linked_ = false;
    int uploads_ = 0;
};

}  // namespace hostlink::mount::testing
