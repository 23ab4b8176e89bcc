// The frame every exported command runs in, and the 21 commands themselves,
// written against a small platform interface so that they run the same on
// Windows and in the unit tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "hostlink/command/display_mode.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/wire.h"

namespace hostlink {

// Facts of a PC file that an upload announces to the device.
struct UploadFacts {
    std::uint64_t size = 0;
    std::uint16_t dos_time = 0;  // last write, local time
    std::uint16_t dos_date = 0;
    std::uint8_t attributes = 0;  // as the file system reports them
};

// The PC file a download writes. It is written beside the target and put in
// place only when the transfer has succeeded, so that a failed download never
// destroys a file the user already had.
class DownloadFile : public DownloadSink {
public:
    // Free space of the volume that will hold the file; nullopt when unknown.
    virtual std::optional<DiskSpace> free_space() = 0;
    // Gives the file the device's date and time (local time, DOS format).
    // Invalid values leave the times as they are.
    virtual void set_times(std::uint16_t dos_date, std::uint16_t dos_time) = 0;
    virtual void close() = 0;
    // Puts the closed file in place at the target path with the device's
    // attribute byte. False when that fails; nothing of the attempt is left.
    virtual bool commit(std::uint8_t attributes) = 0;
    // Removes everything of the attempt; an earlier file stays unchanged.
    virtual void discard() = 0;
};

class UploadFile : public UploadSource {
public:
    virtual UploadFacts facts() = 0;
    virtual void close() = 0;
};

// What the frame needs of the operating system.
class FramePlatform {
public:
    virtual ~FramePlatform() = default;
    // Test-and-set of the system-wide busy flag.
    virtual bool claim_busy() = 0;
    virtual void release_busy() = 0;
    // Whether the port is open, in this or in another process.
    virtual bool shared_port_open() = 0;
    // A zeroed request block, or nullptr.
    virtual wire::RequestBlock* obtain_block() = 0;
    virtual bool release_block(wire::RequestBlock* block) = 0;
    // Runs the progress dialog modally, shown as `mode`; the exchange runs
    // inside it under the engine's policy, with what the call sets up for it.
    // False when the dialog could not be created.
    virtual bool run_dialog(wire::RequestBlock& block, const ExchangeSetup& setup, DisplayMode mode) = 0;
    // nullptr when the file cannot be created (download) or opened (upload).
    virtual std::unique_ptr<DownloadFile> create_download_file(const char* local_path) = 0;
    virtual std::unique_ptr<UploadFile> open_upload_file(const char* local_path) = 0;
};

// The four leading arguments every export takes (the owner window is the
// platform's).
struct CallArgs {
    CallArgs() = default;
    constexpr CallArgs(std::int32_t port_number, std::int32_t mode, std::int32_t speed,
                       std::optional<LinkPolicy> own_policy = std::nullopt)
        : port(port_number), display_mode(mode), speed_code(speed), policy(own_policy) {}

    std::int32_t port = 0;
    std::int32_t display_mode = 0;
    std::int32_t speed_code = 0;
    // A front end's own bounds in place of the display mode's; its options
    // are the link's all the same (LinkEngine::options).
    std::optional<LinkPolicy> policy;
};

class CallFrame {
public:
    CallFrame(FramePlatform& platform, LinkEngine& engine) : platform_(platform), engine_(engine) {}

    int nego(const CallArgs& a, int* err);
    int end(const CallArgs& a, int* err);
    int copy(const CallArgs& a, const char* source, const char* target, int* err);
    int del(const CallArgs& a, const char* name, int* err);
    int dir(const CallArgs& a, const char* path, std::uint8_t* entries, int capacity, int* dir_value, int* err);
    int format(const CallArgs& a, int param1, int param2, int param3, int param4, int format_type, int* err);
    int stdform(const CallArgs& a, int format_type, int* err);
    int ren(const CallArgs& a, const char* old_name, const char* new_name, int* err);
    int reset(const CallArgs& a, int* err);
    int ver(const CallArgs& a, std::uint8_t* version, int* err);
    int download(const CallArgs& a, const char* device_name, const char* local_path, int* err);
    int upload(const CallArgs& a, const char* local_path, const char* device_name, int* err);
    int mkdir(const CallArgs& a, const char* name, int* err);
    int rmdir(const CallArgs& a, const char* name, int* err);
    int chdir(const CallArgs& a, const char* name, int* err);
    int gtime(const CallArgs& a, std::uint8_t* clock, int* err);
    int stime(const CallArgs& a, const std::uint8_t* clock, int* err);
    int gpower(const CallArgs& a, int* battery, int* err);
    int gsysfile(const CallArgs& a, std::uint8_t* sys_data, int* err);
    int ssysfile(const CallArgs& a, const std::uint8_t* sys_data, int* err);
    int chkdsk(const CallArgs& a, int mode, int* code, char* text, int* counts, int* err);

    // How the calling thread's last call ended and why; `err` carries only
    // its public code.
    static const Outcome& last_outcome();

private:
    class BusyHold;
    // The policy of the exchange about to run: the caller's bounds or the
    // display mode's.
    void set_policy(const CallArgs& a, std::uint8_t command_code);
    // Obtains and fills a block (the fill may add to `setup`), runs the
    // dialog, releases the block.
    template <class Fill>
    Outcome exchange(const CallArgs& a, int* err, ExchangeSetup& setup, Fill fill);
    // The whole frame of a command with at most a name check before it and
    // nothing to hand out but the return value of `done` after success.
    // `check` is an Outcome or a function giving one; a function runs only
    // once the busy flag is held, since it reads the caller's strings.
    template <class Check, class Fill, class Done>
    int run(const CallArgs& a, int* err, Check check, Fill fill, Done done, ExchangeSetup setup = {});
    int run_single_name(const CallArgs& a, std::uint8_t code, const char* name, int* err);
    // A command whose answer's data goes to the caller's buffer as it is.
    int run_data_answer(const CallArgs& a, std::uint8_t code, std::uint8_t* destination, int* err);

    static int fail(int* err, Outcome why);
    static int succeed(int* err, int value);

    FramePlatform& platform_;
    LinkEngine& engine_;
};

}  // namespace hostlink
