// A link as the device of a backup, a restore or a verify: each of the run's
// calls is one call of the link, and a cancel of the link stops the run,
// also when it comes between two of its calls.
#pragma once

#include <cstdint>

#include "hostlink/link/device_link.h"
#include "hostlink/sync/sync_device.h"

namespace hostlink::posix {

class LinkSyncDevice final : public sync::SyncDevice {
public:
    // Whether the transfers are checked as the link is set to check them:
    // a verify's fetches are themselves the check, and stay plain.
    enum class Transfers { AsTheLinkChecks, Plain };
    explicit LinkSyncDevice(DeviceLink& link, Transfers transfers = Transfers::AsTheLinkChecks)
        : link_(link), transfers_(transfers), requests_at_start_(link.cancel_requests()) {}

    sync::CallResult list(std::string_view folder, std::vector<sync::DeviceEntry>& entries) override;
    sync::CallResult download(std::string_view device_name, const std::string& local_path) override;
    sync::CallResult upload(const std::string& local_path, std::string_view device_name,
                            const sync::UploadStamp& stamp) override;
    sync::CallResult make_folder(std::string_view name) override;
    sync::CallResult remove_file(std::string_view name) override;
    sync::CallResult remove_folder(std::string_view name) override;
    bool stop_requested() override { return link_.cancel_requests() != requests_at_start_; }

private:
    template <class Command>
    sync::CallResult call(Command command);
    // Runs `run`, one call of the link, and tells how it ended.
    template <class Run>
    sync::CallResult ran(Run run);

    DeviceLink& link_;
    const Transfers transfers_;
    const std::uint64_t requests_at_start_;
};

}  // namespace hostlink::posix
