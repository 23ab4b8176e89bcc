// A device in memory behind the DeviceLink interface: files and folders with the device's name
// rules (case-insensitive, 12-byte components), refusals with status words of its own, decoded
// listing entries, and a line that can be lost, a port that can vanish and a device that can
// forget the link or stay silent.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device_link.h"
#include "device_names.h"
#include "hostlink/command/device_path.h"

namespace hostlink::mount::testing {

using names::fold_case;

// This device's own status words. The mount gives them no meaning; tests only tell them apart.
inline constexpr int kStatusNotFound = 4;
inline constexpr int kStatusExists = 5;
inline constexpr int kStatusWrongKind = 7;
inline constexpr int kStatusNotEmpty = 8;

// 2024-01-02 03:04:06 as DOS date and time.
inline constexpr std::uint16_t kDemoDate = ((2024 - 1980) << 9) | (1 << 5) | 2;
inline constexpr std::uint16_t kDemoTime = (3 << 11) | (4 << 5) | 3;

inline CallResult refusal(int status) { return {.code = HL_E_DEVICE - status, .text = "the device refused"}; }

class MemoryDevice final : public DeviceLink {
public:
    struct Node {
        std::string name;  // full device name as created, e.g. \LOGS\A.TXT
        bool directory = false;
        std::string content;
        std::uint8_t attributes = HL_ATTR_ARCHIVE;
        std::uint16_t dos_date = kDemoDate;
        std::uint16_t dos_time = kDemoTime;
    };

    // What goes wrong with the next call (not a connect or disconnect).
    struct Trouble {
        int code = HL_E_LINK;
        bool line_lost = false;    // the port is closed: connected() turns false
        bool carried_out = false;  // the device did what was asked before the failure
    };

    MemoryDevice() { nodes_["\\"] = Node{"\\", true, {}}; }

    void add_file(const std::string& name, const std::string& content, std::uint8_t attributes = HL_ATTR_ARCHIVE) {
        nodes_[fold_case(name)] = Node{name, false, content, attributes};
    }
    void add_dir(const std::string& name) { nodes_[fold_case(name)] = Node{name, true, {}, HL_ATTR_DIRECTORY}; }
    const Node* find(const std::string& name) const {
        auto it = nodes_.find(fold_case(name));
        return it == nodes_.end() ? nullptr : &it->second;
    }
    Node* find(const std::string& name) {
        auto it = nodes_.find(fold_case(name));
        return it == nodes_.end() ? nullptr : &it->second;
    }

    // The device forgets the link (it restarted, or timed the PC out); the port stays open.
    void forget_link() { linked_ = false; }
    // The line is lost at once (the adapter unplugged), before the next call.
    void lose_line() { connected_ = linked_ = false; }

    std::deque<Trouble> troubles;
    bool port_gone = false;  // connect fails at once: the port cannot be opened
    bool silent = false;     // connect times out: no hello
    // Called at the start of every download or upload (lets a test hold the link); a non-zero
    // result ends the call with that code.
    std::function<int()> on_transfer;

    std::map<std::string, int> calls;
    std::vector<std::size_t> list_capacities;
    std::vector<int> hello_bounds;  // what each connect was given
    std::atomic<int> cancels{0};

    CallResult connect(int hello_silence_seconds) override {
        ++calls["connect"];
        hello_bounds.push_back(hello_silence_seconds);
        if (port_gone)
            return {
                .code = HL_E_PORT, .sys_errno = ENOENT, .text = "cannot open /dev/memory: No such file or directory"};
        if (silent) return {.code = HL_E_TIMED_OUT, .text = "no answer in time"};
        connected_ = linked_ = true;
        return {};
    }
    CallResult disconnect() override {
        ++calls["disconnect"];
        connected_ = linked_ = false;
        return {};
    }
    bool connected() const override { return connected_; }

    CallResult list(const std::string& path, std::vector<hl_entry>& entries) override {
        list_capacities.push_back(entries.size());
        return guarded("list", [&] {
            const Node* dir = find(path);
            if (!dir) return refusal(kStatusNotFound);
            std::vector<const Node*> children;
            if (dir->directory) {
                const std::string folder = fold_case(path);
                for (const auto& [key, node] : nodes_)
                    if (key != "\\" && names::parent(key) == folder) children.push_back(&node);
            } else {
                children.push_back(dir);  // a file's listing is the file itself
            }
            for (std::size_t i = 0; i < children.size() && i < entries.size(); ++i) entries[i] = entry_of(*children[i]);
            CallResult total;
            total.count = static_cast<int>(children.size());
            return total;
        });
    }
    CallResult download(const std::string& name, const std::string& local_path) override {
        return guarded("download", [&] {
            if (int code = transfer_hook(); code != 0) return CallResult{.code = code, .text = "stopped"};
            const Node* node = find(name);
            if (!node) return refusal(kStatusNotFound);
            if (node->directory) return refusal(kStatusWrongKind);
            // Written beside the target and put in place whole, as the library does.
            const std::string partial = local_path + ".part";
            std::ofstream(partial, std::ios::binary | std::ios::trunc) << node->content;
            std::rename(partial.c_str(), local_path.c_str());
            return CallResult{};
        });
    }
    CallResult upload(const std::string& local_path, const std::string& name) override {
        return guarded("upload", [&] {
            if (int code = transfer_hook(); code != 0) return CallResult{.code = code, .text = "stopped"};
            if (name.size() > kMaxCreateName) return CallResult{.code = HL_E_NAME, .text = "name too long"};
            if (!parent_exists(name)) return refusal(kStatusNotFound);
            std::ifstream in(local_path, std::ios::binary);
            std::ostringstream data;
            data << in.rdbuf();
            Node* old = find(name);
            add_file(old ? old->name : name, data.str());
            find(name)->dos_time = static_cast<std::uint16_t>(kDemoTime + ++uploads_);  // a new date every time
            return CallResult{};
        });
    }
    CallResult remove(const std::string& name) override {
        return guarded("remove", [&] {
            const Node* node = find(name);
            if (!node) return refusal(kStatusNotFound);
            if (node->directory) return refusal(kStatusWrongKind);
            nodes_.erase(fold_case(name));
            return CallResult{};
        });
    }
    CallResult rename(const std::string& from, const std::string& to) override {
        return guarded("rename", [&] {
            if (!find(from)) return refusal(kStatusNotFound);
            if (find(to) && !names::same_name(from, to)) return refusal(kStatusExists);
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
            return CallResult{};
        });
    }
    CallResult make_dir(const std::string& name) override {
        return guarded("make_dir", [&] {
            if (find(name)) return refusal(kStatusExists);
            if (!parent_exists(name)) return refusal(kStatusNotFound);
            add_dir(name);
            return CallResult{};
        });
    }
    CallResult remove_dir(const std::string& name) override {
        return guarded("remove_dir", [&] {
            const Node* node = find(name);
            if (!node) return refusal(kStatusNotFound);
            if (!node->directory) return refusal(kStatusWrongKind);
            const std::string folder = fold_case(name);
            for (const auto& [key, other] : nodes_)
                if (key != folder && names::is_within(folder, key)) return refusal(kStatusNotEmpty);
            nodes_.erase(fold_case(name));
            return CallResult{};
        });
    }
    void cancel() override { ++cancels; }

private:
    template <class Op>
    CallResult guarded(const char* what, Op op) {
        ++calls[what];
        if (!connected_) return {.code = HL_E_NOT_CONNECTED, .text = "not connected"};
        if (!troubles.empty()) {
            const Trouble trouble = troubles.front();
            troubles.pop_front();
            if (trouble.carried_out) op();
            if (trouble.line_lost) lose_line();
            return {.code = trouble.code, .text = trouble.line_lost ? "the line was lost" : "trouble on the line"};
        }
        if (!linked_) return {.code = HL_E_LINK, .text = "too many retries: the line may be disturbed"};
        return op();
    }

    int transfer_hook() { return on_transfer ? on_transfer() : 0; }

    bool parent_exists(const std::string& name) const {
        const Node* parent = find(names::parent(name));
        return parent && parent->directory;
    }

    // The entry as the library hands it out, decoded.
    static hl_entry entry_of(const Node& node) {
        hl_entry e{};
        const std::string leaf = names::basename(node.name);
        std::memcpy(e.name, leaf.data(), std::min(leaf.size(), sizeof e.name - 1));
        e.attributes = node.attributes;
        e.size = node.directory ? 0 : node.content.size();
        e.dos_date = node.dos_date;
        e.dos_time = node.dos_time;
        e.year = 1980 + (node.dos_date >> 9);
        e.month = (node.dos_date >> 5) & 0x0F;
        e.day = node.dos_date & 0x1F;
        e.hour = node.dos_time >> 11;
        e.minute = (node.dos_time >> 5) & 0x3F;
        e.second = (node.dos_time & 0x1F) * 2;
        return e;
    }

    std::map<std::string, Node> nodes_;  // by folded device name
    bool connected_ = false;
    bool linked_ = false;
    int uploads_ = 0;
};

}  // namespace hostlink::mount::testing
