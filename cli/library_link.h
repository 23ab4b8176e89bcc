// The Link of the commands, served by libhostlink.
#pragma once

#include "cli/link.h"

namespace hostlink::cli {

class LibraryLink : public Link {
public:
    // port: the library's port number (its path set with hl_set_port_path);
    // display_mode: -1 (cancellable, no overall limit) or a time-out in seconds.
    LibraryLink(int port, int display_mode, int speed_code) : port_(port), mode_(display_mode), speed_(speed_code) {}

    int nego() override;
    int end() override;
    int copy(const std::string& source, const std::string& target) override;
    int del(const std::string& name) override;
    int dir(const std::string& path, std::size_t capacity_entries, Listing& listing) override;
    int format(const std::array<int, 4>& params, int type) override;
    int stdform(int type) override;
    int ren(const std::string& old_name, const std::string& new_name) override;
    int reset() override;
    int ver(VersionBytes& version) override;
    int download(const std::string& device_name, const std::string& local_path) override;
    int upload(const std::string& local_path, const std::string& device_name) override;
    int mkdir(const std::string& name) override;
    int rmdir(const std::string& name) override;
    int chdir(const std::string& name) override;
    int gtime(ClockBytes& clock) override;
    int stime(const ClockBytes& clock) override;
    int gpower(int& battery) override;
    int gsysfile(SystemFile& data) override;
    int ssysfile(const SystemFile& data) override;
    int chkdsk(int mode, ChkdskResult& result) override;
    FailureFacts explain(int err) override;

private:
    int port_;
    int mode_;
    int speed_;
};

}  // namespace hostlink::cli
