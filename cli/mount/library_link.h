// DeviceLink over the hostlink library's calls, all on one port with one speed and display mode.
#pragma once

#include "device_link.h"

namespace hostlink::mount {

class LibraryLink final : public DeviceLink {
public:
    // negotiate_mode bounds the negotiation, whose wait for the device's hello otherwise has no end
    // in a cancellable mode.
    LibraryLink(int port, int speed_code, int display_mode, int negotiate_mode)
        : port_(port), speed_code_(speed_code), display_mode_(display_mode), negotiate_mode_(negotiate_mode) {}

    CallResult negotiate() override;
    CallResult end() override;
    CallResult list(const std::string& path, std::vector<std::uint8_t>& entries) override;
    CallResult download(const std::string& device_name, const std::string& local_path) override;
    CallResult upload(const std::string& local_path, const std::string& device_name) override;
    CallResult remove(const std::string& name) override;
    CallResult rename(const std::string& from, const std::string& to) override;
    CallResult make_dir(const std::string& name) override;
    CallResult remove_dir(const std::string& name) override;
    void cancel() override;
    std::string describe(int err) const override;

private:
    int port_;
    int speed_code_;
    int display_mode_;
    int negotiate_mode_;
};

}  // namespace hostlink::mount
