// The frame every exported command runs in, and the 21 commands themselves,
// written against a small platform interface so that they run the same on
// Windows and in the unit tests.
//
// Each command is two halves around its exchange: prepare_* takes the busy
// flag, checks the arguments and makes the request block and what serves it;
// finish() turns the exchange's outcome into the results, the caller's
// buffers and err. Between the two any front end runs the exchange from its
// own loop (start the engine with request() and setup(), feed it, until it
// has ended). The 21 calls run it in the platform's modal dialog, the
// blocking convenience on top of the two halves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "hostlink/command/display_mode.h"
#include "hostlink/protocol/link_engine.h"
#include "hostlink/protocol/wire.h"

namespace hostlink {

// What an upload announces in place of its file's date and attributes (a
// restore sends the dates its backup recorded).
struct AnnouncedStamp {
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
    std::uint8_t attributes = 0;
};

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

// One exchange a call has prepared, from prepare_* to finish(). Holds the
// call's busy flag, its request block and the PC files that serve it.
class PreparedExchange {
public:
    PreparedExchange() = default;

    // False when the call failed before its exchange: finish() says why.
    bool ready() const { return ready_; }
    // Only while ready.
    wire::RequestBlock& request() { return *block_.block(); }
    const ExchangeSetup& setup() const { return setup_; }
    // How the 21 calls' dialog shows it.
    DisplayMode mode() const { return mode_; }

private:
    friend class CallFrame;
    class BusyHold {
    public:
        BusyHold() = default;
        explicit BusyHold(FramePlatform& p) : platform_(p.claim_busy() ? &p : nullptr) {}
        BusyHold(BusyHold&& o) noexcept : platform_(std::exchange(o.platform_, nullptr)) {}
        BusyHold& operator=(BusyHold&& o) noexcept {
            release();
            platform_ = std::exchange(o.platform_, nullptr);
            return *this;
        }
        ~BusyHold() { release(); }
        bool held() const { return platform_ != nullptr; }
        void release() {
            if (platform_) std::exchange(platform_, nullptr)->release_busy();
        }

    private:
        FramePlatform* platform_ = nullptr;
    };

    // The request block, from the platform's obtain_block to its release.
    class BlockHold {
    public:
        BlockHold() = default;
        explicit BlockHold(FramePlatform& p) : platform_(&p), block_(p.obtain_block()) {}
        BlockHold(BlockHold&& o) noexcept
            : platform_(std::exchange(o.platform_, nullptr)), block_(std::exchange(o.block_, nullptr)) {}
        BlockHold& operator=(BlockHold&& o) noexcept {
            release();
            platform_ = std::exchange(o.platform_, nullptr);
            block_ = std::exchange(o.block_, nullptr);
            return *this;
        }
        ~BlockHold() { release(); }
        wire::RequestBlock* block() const { return block_; }
        // Whether the platform let it go; true when there was none.
        bool release() {
            if (block_ == nullptr) return true;
            return platform_->release_block(std::exchange(block_, nullptr));
        }

    private:
        FramePlatform* platform_ = nullptr;
        wire::RequestBlock* block_ = nullptr;
    };

    BusyHold busy_;
    bool ready_ = false;
    Outcome early_;  // why the call failed before its exchange
    BlockHold block_;
    ExchangeSetup setup_;
    DisplayMode mode_;
    std::unique_ptr<DownloadFile> download_;
    std::unique_ptr<UploadFile> upload_;
    std::unique_ptr<UploadSource> sysfile_;
    // After the exchange, with its outcome: the PC file's end; gives the call's outcome.
    std::function<Outcome(Outcome)> after_;
    // After success: the call's return value, the caller's buffers filled.
    std::function<int()> done_;
};

class CallFrame {
public:
    CallFrame(FramePlatform& platform, LinkEngine& engine) : platform_(platform), engine_(engine) {}

    // ---- the 21 calls: prepared, run in the platform's dialog, finished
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
    // `stamp`: announced in place of the file's own date and attributes.
    int upload(const CallArgs& a, const char* local_path, const char* device_name, int* err,
               std::optional<AnnouncedStamp> stamp = std::nullopt);
    int mkdir(const CallArgs& a, const char* name, int* err);
    int rmdir(const CallArgs& a, const char* name, int* err);
    int chdir(const CallArgs& a, const char* name, int* err);
    int gtime(const CallArgs& a, std::uint8_t* clock, int* err);
    int stime(const CallArgs& a, const std::uint8_t* clock, int* err);
    int gpower(const CallArgs& a, int* battery, int* err);
    int gsysfile(const CallArgs& a, std::uint8_t* sys_data, int* err);
    int ssysfile(const CallArgs& a, const std::uint8_t* sys_data, int* err);
    int chkdsk(const CallArgs& a, int mode, int* code, char* text, int* counts, int* err);

    // ---- the first halves, for a front end that runs the exchange itself.
    // The arguments are read again by finish() (buffers, names): they must
    // live until then. u_nego's probe of an open port is an exchange of its
    // own; prepare_nego is the hello alone.
    PreparedExchange prepare_nego(const CallArgs& a);
    PreparedExchange prepare_end(const CallArgs& a);
    PreparedExchange prepare_copy(const CallArgs& a, const char* source, const char* target);
    PreparedExchange prepare_single_name(const CallArgs& a, std::uint8_t code, const char* name);
    PreparedExchange prepare_dir(const CallArgs& a, const char* path, std::uint8_t* entries, int capacity,
                                 int* dir_value);
    PreparedExchange prepare_format(const CallArgs& a, const int (&params)[4], int format_type);
    PreparedExchange prepare_rename(const CallArgs& a, const char* old_name, const char* new_name);
    PreparedExchange prepare_reset(const CallArgs& a);
    // Version, clock, system file: the answer's data goes to `destination` as it is.
    PreparedExchange prepare_data_answer(const CallArgs& a, std::uint8_t code, std::uint8_t* destination);
    PreparedExchange prepare_download(const CallArgs& a, const char* device_name, const char* local_path);
    PreparedExchange prepare_upload(const CallArgs& a, const char* local_path, const char* device_name,
                                    std::optional<AnnouncedStamp> stamp = std::nullopt);
    PreparedExchange prepare_set_clock(const CallArgs& a, const std::uint8_t* clock);
    PreparedExchange prepare_battery(const CallArgs& a, int* battery);
    PreparedExchange prepare_set_sysfile(const CallArgs& a, const std::uint8_t* sys_data);
    PreparedExchange prepare_check_disk(const CallArgs& a, int mode, int* code, char* text, int* counts);

    // ---- the second half: the call's return value, err and results, from
    // how the engine's exchange ended (or why it never ran). Releases the
    // block and the busy flag.
    int finish(PreparedExchange& x, int* err);

    // How the calling thread's last call ended and why; `err` carries only
    // its public code.
    static const Outcome& last_outcome();

private:
    // The first half every command shares: the busy flag, `check`, the
    // block and `fill`, then what the exchange needs from the call.
    template <class Check, class Fill>
    PreparedExchange prepare(const CallArgs& a, Check check, Fill fill, std::function<int()> done = {});
    // The policy of the exchange about to run: the caller's bounds or the
    // display mode's.
    void set_policy(const CallArgs& a, std::uint8_t command_code);
    // The blocking convenience: the prepared exchange in the platform's dialog.
    int run_in_dialog(PreparedExchange x, int* err);

    static int fail(int* err, Outcome why);
    static int succeed(int* err, int value);

    FramePlatform& platform_;
    LinkEngine& engine_;
};

}  // namespace hostlink
