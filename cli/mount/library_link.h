// DeviceLink over one hl_link of the hostlink library.
#pragma once

#include <string>

#include "hostlink/protocol/device_facts.h"

#include "device_link.h"

namespace hostlink::mount {

struct LinkSettings {
    std::string port_path;
    int baud = kDefaultBaud;
    int idle_seconds = 0;    // 0: the protocol's own limits
    std::string trace_path;  // empty: none (HOSTLINK_TRACE still applies)
};

class LibraryLink final : public DeviceLink {
public:
    explicit LibraryLink(const LinkSettings& settings);
    ~LibraryLink() override;
    LibraryLink(const LibraryLink&) = delete;
    LibraryLink& operator=(const LibraryLink&) = delete;

    // Why the link could not be made (an unusable path or speed, a trace file that does not open);
    // empty when it is ready.
    const std::string& problem() const { return problem_; }

    CallResult connect(int hello_silence_seconds) override;
    CallResult disconnect() override;
    bool connected() const override;
    CallResult list(const std::string& path, std::vector<hl_entry>& entries) override;
    CallResult download(const std::string& device_name, const std::string& local_path) override;
    CallResult upload(const std::string& local_path, const std::string& device_name) override;
    CallResult remove(const std::string& name) override;
    CallResult rename(const std::string& from, const std::string& to) override;
    CallResult make_dir(const std::string& name) override;
    CallResult remove_dir(const std::string& name) override;
    void cancel() override;

private:
    CallResult result_of(int rc) const;

    hl_link* link_ = nullptr;
    int idle_seconds_ = 0;
    std::string problem_;
};

}  // namespace hostlink::mount
