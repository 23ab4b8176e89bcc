// The Link of the commands, served by libhostlink: one hl_link per device.
#pragma once

#include <hostlink.h>

#include "cli/link.h"

namespace hostlink::cli {

// Owns one hl_link from construction to destruction, and makes its calls on that link alone. The
// pointer is stored as given, without a check, so whether the link was made at all is for the
// caller to find out first.
class LibraryLink : public Link {
public:
    // Takes the link (made with hl_new and set up by the caller) and frees it.
    explicit LibraryLink(hl_link* link) : link_(link) {}
    // Also runs on deletion through a Link pointer, since the base destructor is virtual.
    ~LibraryLink() override { hl_free(link_); }
    // A copy would free the same link a second time. Deleting these also leaves the class without
    // moves, so pass it by reference or pointer.
    LibraryLink(const LibraryLink&) = delete;
    LibraryLink& operator=(const LibraryLink&) = delete;

    // Lends the link for direct hl_* calls; it must not be freed by the borrower or used after
    // this object is gone.
    hl_link* handle() const { return link_; }

    int connect() override;
    int disconnect() override;
    bool connected() override;
    int set_verify(int mode) override;
    int list(const std::string& path, std::size_t capacity, Listing& listing) override;
    int download(const std::string& device_name, const std::string& local_path) override;
    int upload(const std::string& local_path, const std::string& device_name) override;
    int copy(const std::string& source, const std::string& target) override;
    int rename(const std::string& old_name, const std::string& new_name) override;
    int remove(const std::string& name) override;
    int mkdir(const std::string& name) override;
    int rmdir(const std::string& name) override;
    int chdir(const std::string& name) override;
    int format(int type, const std::optional<FormatParams>& params) override;
    int check_disk(int mode, ChkdskResult& result) override;
    int get_clock(ClockBytes& clock) override;
    int set_clock(const ClockBytes& clock) override;
    int battery(int& value) override;
    int version(VersionBytes& version) override;
    int reset() override;
    int read_sysfile(SystemFile& data) override;
    int write_sysfile(const SystemFile& data) override;
    int sync(const SyncRequest& request, const SyncReport& report, hl_sync_summary& summary) override;
    Failure last_error() override;

private:
    hl_link* link_;
};

}  // namespace hostlink::cli
