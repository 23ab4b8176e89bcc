/*
 * Maps device operations onto a single hl_link handle and folds each return code into a CallResult
 * through result_of. The constructor makes and configures the handle; connecting is a separate
 * step. A set-up failure is left as text in problem_ rather than thrown, so the owner has to look
 * there before using the link.
 */
#include "library_link.h"

namespace hostlink::mount {

LibraryLink::LibraryLink(const LinkSettings& settings) : idle_seconds_(settings.idle_seconds) {
    link_ = hl_new(settings.port_path.c_str());
    if (link_ == nullptr) {
        problem_ = "cannot make a link to " + settings.port_path;
        // The setters below need a handle, so set-up ends here.
        return;
    }
    if (hl_set_speed(link_, settings.baud) != HL_OK) problem_ = "unsupported speed " + std::to_string(settings.baud);
    // Silence bounds every call; a whole transfer may take as long as it takes.
    if (hl_set_timeouts(link_, 0, idle_seconds_) != HL_OK) problem_ = "bad time-out";
    if (!settings.trace_path.empty() && hl_set_trace(link_, settings.trace_path.c_str()) != HL_OK)
        problem_ = "cannot open the trace file " + settings.trace_path;
}

LibraryLink::~LibraryLink() { hl_free(link_); }

// Zero and above is success: 12 becomes count 12 and the error fields keep their defaults. A
// negative code is kept with the library's errno and text.
CallResult LibraryLink::result_of(int rc) const {
    CallResult result;
    if (rc >= 0) {
        result.count = rc;
        return result;
    }
    // Read at once: the text lasts until the next call on the link.
    const hl_error error = hl_last_error(link_);
    result.code = rc;
    result.sys_errno = error.sys_errno;
    result.text = error.text;
    return result;
}

CallResult LibraryLink::connect(int hello_silence_seconds) {
    // The hello limit can only tighten the usual one, where 0 sets none: 5 against 0 or 30 applies
    // 5, but 5 against 3 leaves 3.
    const bool bounded = hello_silence_seconds > 0 && (idle_seconds_ == 0 || hello_silence_seconds < idle_seconds_);
    if (bounded) hl_set_timeouts(link_, 0, hello_silence_seconds);
    const int rc = hl_connect(link_);
    if (bounded) hl_set_timeouts(link_, 0, idle_seconds_);
    return result_of(rc);
}

CallResult LibraryLink::disconnect() { return result_of(hl_disconnect(link_)); }

bool LibraryLink::connected() const { return hl_is_connected(link_) != 0; }

CallResult LibraryLink::list(const std::string& path, std::vector<hl_entry>& entries) {
    // The vector's size is the room offered, so the caller sizes it beforehand; it is not resized
    // here.
    return result_of(hl_list(link_, path.c_str(), entries.data(), static_cast<int>(entries.size()), nullptr));
}

CallResult LibraryLink::download(const std::string& device_name, const std::string& local_path) {
    return result_of(hl_download(link_, device_name.c_str(), local_path.c_str()));
}

CallResult LibraryLink::upload(const std::string& local_path, const std::string& device_name) {
    return result_of(hl_upload(link_, local_path.c_str(), device_name.c_str()));
}

CallResult LibraryLink::remove(const std::string& name) { return result_of(hl_remove(link_, name.c_str())); }

CallResult LibraryLink::rename(const std::string& from, const std::string& to) {
    return result_of(hl_rename(link_, from.c_str(), to.c_str()));
}

CallResult LibraryLink::make_dir(const std::string& name) { return result_of(hl_mkdir(link_, name.c_str())); }

CallResult LibraryLink::remove_dir(const std::string& name) { return result_of(hl_rmdir(link_, name.c_str())); }

void LibraryLink::cancel() { hl_cancel_call(link_); }

}  // namespace hostlink::mount
