#include "library_link.h"

#include "hostlink/include/hostlink.h"

namespace hostlink::mount {

namespace {

template <typename Call>
CallResult call_with_err(Call&& call) {
    CallResult result;
    result.rc = call(&result.err);
    // Asked on the thread that made the call: the library keeps it per thread.
    if (!result.ok()) result.from_device = hl_last_outcome().from_device != 0;
    return result;
}

}  // namespace

CallResult LibraryLink::negotiate() {
    return call_with_err([&](int* err) { return u_nego(nullptr, port_, negotiate_mode_, speed_code_, err); });
}

CallResult LibraryLink::end() {
    return call_with_err([&](int* err) { return u_end(nullptr, port_, negotiate_mode_, speed_code_, err); });
}

CallResult LibraryLink::list(const std::string& path, std::vector<std::uint8_t>& entries) {
    int dir_value = 0;
    return call_with_err([&](int* err) {
        return u_dir(nullptr, port_, display_mode_, speed_code_, path.c_str(), entries.data(),
                     static_cast<int>(entries.size()), &dir_value, err);
    });
}

CallResult LibraryLink::download(const std::string& device_name, const std::string& local_path) {
    return call_with_err([&](int* err) {
        return u_download(nullptr, port_, display_mode_, speed_code_, device_name.c_str(), local_path.c_str(), err);
    });
}

CallResult LibraryLink::upload(const std::string& local_path, const std::string& device_name) {
    return call_with_err([&](int* err) {
        return u_upload(nullptr, port_, display_mode_, speed_code_, local_path.c_str(), device_name.c_str(), err);
    });
}

CallResult LibraryLink::remove(const std::string& name) {
    return call_with_err(
        [&](int* err) { return u_del(nullptr, port_, display_mode_, speed_code_, name.c_str(), err); });
}

CallResult LibraryLink::rename(const std::string& from, const std::string& to) {
    return call_with_err(
        [&](int* err) { return u_ren(nullptr, port_, display_mode_, speed_code_, from.c_str(), to.c_str(), err); });
}

CallResult LibraryLink::make_dir(const std::string& name) {
    return call_with_err(
        [&](int* err) { return u_mkdir(nullptr, port_, display_mode_, speed_code_, name.c_str(), err); });
}

CallResult LibraryLink::remove_dir(const std::string& name) {
    return call_with_err(
        [&](int* err) { return u_rmdir(nullptr, port_, display_mode_, speed_code_, name.c_str(), err); });
}

void LibraryLink::cancel() { hl_cancel(); }

std::string LibraryLink::describe(int err) const {
    // Asked right after the failed call on the same thread: the library
    // then knows whether err is the device's status and why a call failed.
    const hl_outcome last = hl_last_outcome();
    if (last.err != err) return hl_strerror(err);
    if (last.from_device) return "device status " + std::to_string(err);
    if (*last.cause == '\0') return hl_strerror(err);
    return std::string(hl_strerror(err)) + ": " + last.cause;
}

}  // namespace hostlink::mount
