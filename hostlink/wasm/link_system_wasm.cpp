// A link's system in WebAssembly: no pipe and no thread to wake, so a cancel
// is a count the exchange loop looks at between two reads of the caller's
// transport (which may also be woken through its own wake callback); the
// trace is a file of the runtime's file system, appended line by line.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "hostlink/link/link_system.h"

namespace hostlink {

namespace {

class CountedCancel final : public CallCancel {
public:
    void raise() override { requests_.fetch_add(1); }
    void forget_earlier() override { seen_ = requests_.load(); }
    bool raised() const override { return requests_.load() != seen_; }
    std::uint64_t requests() const override { return requests_.load(); }
    void release() override { delete this; }

private:
    std::atomic<std::uint64_t> requests_{0};
    std::uint64_t seen_ = 0;
};

class StdioTraceFile final : public LinkTraceFile {
public:
    ~StdioTraceFile() override { close(); }
    bool open(const char* path) override {
        std::lock_guard guard(lock_);
        close();
        if (path == nullptr || *path == '\0') return true;
        file_ = std::fopen(path, "a");
        return file_ != nullptr;
    }
    void open_from_environment() override { open(std::getenv("HOSTLINK_TRACE")); }
    bool on() const override { return file_ != nullptr; }
    void write(std::string_view lines) override {
        std::lock_guard guard(lock_);
        if (file_ == nullptr) return;
        // A trace never fails a call: a file that cannot be written is dropped.
        if (std::fwrite(lines.data(), 1, lines.size(), file_) != lines.size() || std::fflush(file_) != 0) close();
    }

private:
    void close() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }
    std::mutex lock_;
    std::FILE* file_ = nullptr;
};

}  // namespace

CallCancel* claim_link_cancel() { return new (std::nothrow) CountedCancel; }

std::unique_ptr<LinkTraceFile> make_link_trace_file() { return std::make_unique<StdioTraceFile>(); }

}  // namespace hostlink
