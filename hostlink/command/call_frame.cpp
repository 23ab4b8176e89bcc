#include "hostlink/command/call_frame.h"

#include <type_traits>

#include "hostlink/command/catalogue.h"
#include "hostlink/command/command_table.h"

namespace hostlink {

namespace {
// Per thread: a call refused as busy must not overwrite the outcome of the
// call that is running on another thread.
thread_local Outcome t_last_outcome;
}  // namespace

const Outcome& CallFrame::last_outcome() { return t_last_outcome; }

// The one place where an outcome becomes the caller's `err`: a caller that
// passes none still gets a return value.
int CallFrame::fail(int* err, Outcome why) {
    t_last_outcome = why;
    if (err) *err = why.public_code();
    return -1;
}

int CallFrame::succeed(int* err, int value) {
    t_last_outcome = Outcome{};
    if (err) *err = 0;
    return value;
}

namespace {
constexpr Outcome kBusy = Outcome::ours(LinkBusy, Cause::CallBusy);
constexpr Outcome kPcFile = Outcome::ours(SystemError, Cause::PcSide);
}  // namespace

// Holds the busy flag from a successful claim to every return of the export.
class CallFrame::BusyHold {
public:
    explicit BusyHold(FramePlatform& p) : platform_(p), held_(p.claim_busy()) {}
    ~BusyHold() {
        if (held_) platform_.release_busy();
    }
    BusyHold(const BusyHold&) = delete;
    BusyHold& operator=(const BusyHold&) = delete;
    bool held() const { return held_; }

private:
    FramePlatform& platform_;
    bool held_;
};

void CallFrame::set_policy(const CallArgs& a, std::uint8_t command_code) {
    LinkPolicy policy = a.policy ? *a.policy : policy_for(DisplayMode{a.display_mode}, command_code);
    // The options are the link's, whatever bounds this exchange.
    policy.options = engine_.options();
    engine_.policy() = policy;
}

template <class Fill>
Outcome CallFrame::exchange(const CallArgs& a, int* err, ExchangeSetup& setup, Fill fill) {
    wire::RequestBlock* block = platform_.obtain_block();
    if (!block) return Outcome::ours(SystemError, Cause::NotStarted);
    if (err) *err = 0;
    // Nothing of an earlier call's destinations may survive into this one.
    engine_.results() = CommandResults{};
    engine_.transfer() = TransferState{};
    Outcome outcome = fill(*block);
    if (outcome.succeeded()) {
        block->set_port(a.port);
        block->set_speed_code(a.speed_code);
        setup.command_name = export_name(block->command);
        setup.traced_mode = a.display_mode;
        set_policy(a, block->command);
        // Reported if the dialog cannot even be created: never an earlier
        // exchange's outcome.
        engine_.preset_outcome(Outcome::ours(LinkFailed, Cause::NotStarted));
        platform_.run_dialog(*block, setup, DisplayMode{a.display_mode});
        outcome = engine_.outcome();
    }
    if (!platform_.release_block(block)) return Outcome::ours(SystemError, Cause::NotStarted);
    return outcome;
}

template <class Check, class Fill, class Done>
int CallFrame::run(const CallArgs& a, int* err, Check check, Fill fill, Done done, ExchangeSetup setup) {
    BusyHold busy(platform_);
    if (!busy.held()) return fail(err, kBusy);
    Outcome checked;
    if constexpr (std::is_invocable_v<Check>) {
        checked = check();
    } else {
        checked = check;
    }
    if (!checked.succeeded()) return fail(err, checked);
    const Outcome outcome = exchange(a, err, setup, [&](wire::RequestBlock& b) {
        fill(b);
        return Outcome{};
    });
    if (!outcome.succeeded()) return fail(err, outcome);
    return succeed(err, done());
}

namespace {
constexpr auto kNothing = [] { return 0; };
}  // namespace

int CallFrame::run_single_name(const CallArgs& a, std::uint8_t code, const char* name, int* err) {
    return run(
        a, err, [&] { return catalogue::check_single_name(code, name); },
        [&](wire::RequestBlock& b) { catalogue::fill_single_name(b, code, 0, name); }, kNothing);
}

int CallFrame::run_data_answer(const CallArgs& a, std::uint8_t code, std::uint8_t* destination, int* err) {
    return run(
        a, err, Outcome{},
        [&](wire::RequestBlock& b) {
            engine_.results().destination = destination;
            catalogue::fill_plain(b, code);
        },
        kNothing);
}

// -------------------------------------------------------------- the commands

int CallFrame::nego(const CallArgs& a, int* err) {
    // An open port may still have a live link: a version exchange tells.
    if (platform_.shared_port_open()) {
        std::uint8_t scratch[command_row(command::Version)->answer_size];
        if (ver(a, scratch, err) == 0) return 0;
    }
    // The block is never sent: the exchange is the hello handshake.
    return run(
        a, err, Outcome{},
        [](wire::RequestBlock& b) {
            b.command = command::Negotiate;
            b.subcode = 0;
            b.set_length(0);
        },
        kNothing);
}

int CallFrame::end(const CallArgs& a, int* err) {
    return run(
        a, err, Outcome{}, [](wire::RequestBlock& b) { catalogue::fill_plain(b, command::End); }, kNothing);
}

int CallFrame::reset(const CallArgs& a, int* err) {
    return run(
        a, err, Outcome{}, [](wire::RequestBlock& b) { catalogue::fill_plain(b, command::Reset); }, kNothing);
}

int CallFrame::copy(const CallArgs& a, const char* source, const char* target, int* err) {
    return run(
        a, err, [&] { return catalogue::check_name_pair(command::Copy, source, target); },
        [&](wire::RequestBlock& b) { catalogue::fill_name_pair(b, command::Copy, source, target); }, kNothing);
}

int CallFrame::ren(const CallArgs& a, const char* old_name, const char* new_name, int* err) {
    return run(
        a, err, [&] { return catalogue::check_name_pair(command::Rename, old_name, new_name); },
        [&](wire::RequestBlock& b) { catalogue::fill_name_pair(b, command::Rename, old_name, new_name); }, kNothing);
}

int CallFrame::del(const CallArgs& a, const char* name, int* err) {
    return run_single_name(a, command::Delete, name, err);
}
int CallFrame::mkdir(const CallArgs& a, const char* name, int* err) {
    return run_single_name(a, command::MakeDirectory, name, err);
}
int CallFrame::rmdir(const CallArgs& a, const char* name, int* err) {
    return run_single_name(a, command::RemoveDirectory, name, err);
}
int CallFrame::chdir(const CallArgs& a, const char* name, int* err) {
    return run_single_name(a, command::ChangeDirectory, name, err);
}

int CallFrame::dir(const CallArgs& a, const char* path, std::uint8_t* entries, int capacity, int* dir_value, int* err) {
    CommandResults& out = engine_.results();
    return run(
        a, err, [&] { return catalogue::check_single_name(command::Directory, path); },
        [&](wire::RequestBlock& b) {
            out.destination = entries;
            // No buffer holds nothing, whatever capacity comes with it.
            out.capacity_left = entries != nullptr ? capacity : 0;
            catalogue::fill_single_name(b, command::Directory, 1, path);
        },
        [&] {
            if (dir_value) *dir_value = static_cast<int>(out.dir_value);
            return static_cast<int>(out.listing_total);
        });
}

int CallFrame::format(const CallArgs& a, int param1, int param2, int param3, int param4, int format_type, int* err) {
    const int params[4] = {param1, param2, param3, param4};
    return run(
        a, err, Outcome{}, [&](wire::RequestBlock& b) { catalogue::fill_format(b, format_type, params); }, kNothing);
}

int CallFrame::stdform(const CallArgs& a, int format_type, int* err) {
    // format() sets the policy once it holds the busy flag; setting it here
    // as well would change it for a call refused as busy.
    return format(a, 0, 0, 0, 0, format_type, err);
}

int CallFrame::ver(const CallArgs& a, std::uint8_t* version, int* err) {
    return run_data_answer(a, command::Version, version, err);
}

int CallFrame::gtime(const CallArgs& a, std::uint8_t* clock, int* err) {
    return run_data_answer(a, command::GetClock, clock, err);
}

int CallFrame::stime(const CallArgs& a, const std::uint8_t* clock, int* err) {
    return run(
        a, err, Outcome{}, [&](wire::RequestBlock& b) { catalogue::fill_clock(b, clock); }, kNothing);
}

int CallFrame::gpower(const CallArgs& a, int* battery, int* err) {
    return run(
        a, err, Outcome{}, [](wire::RequestBlock& b) { catalogue::fill_plain(b, command::Battery); },
        [&] {
            // Written only after success: a failed call leaves it untouched.
            if (battery) *battery = engine_.results().battery;
            return 0;
        });
}

int CallFrame::gsysfile(const CallArgs& a, std::uint8_t* sys_data, int* err) {
    return run_data_answer(a, command::GetSysfile, sys_data, err);
}

int CallFrame::ssysfile(const CallArgs& a, const std::uint8_t* sys_data, int* err) {
    // The system file goes out as a send of its 512 bytes.
    transfer::MemorySource source(sys_data, kSysfileSize);
    ExchangeSetup setup;
    setup.upload = &source;
    return run(
        a, err, Outcome{},
        [&](wire::RequestBlock& b) {
            engine_.transfer().transfer_size = static_cast<std::int32_t>(kSysfileSize);
            catalogue::fill_plain(b, command::SetSysfile);
        },
        kNothing, setup);
}

int CallFrame::chkdsk(const CallArgs& a, int mode, int* code, char* text, int* counts, int* err) {
    CommandResults& out = engine_.results();
    return run(
        a, err, Outcome{},
        [&](wire::RequestBlock& b) {
            out.chkdsk_code = code;
            out.chkdsk_text = text;
            out.chkdsk_counts = counts;
            catalogue::fill_plain(b, command::CheckDisk, static_cast<std::uint8_t>(mode));
        },
        // The answer's own kind decides, not the mode asked for.
        [&] { return out.chkdsk_counts_arrived ? 0 : 1; });
}

// ---------------------------------------------------------- bulk transfers

int CallFrame::download(const CallArgs& a, const char* device_name, const char* local_path, int* err) {
    BusyHold busy(platform_);
    if (!busy.held()) return fail(err, kBusy);
    if (const Outcome check = catalogue::check_single_name(command::Download, device_name); !check.succeeded()) {
        return fail(err, check);
    }
    std::unique_ptr<DownloadFile> file = platform_.create_download_file(local_path);
    if (!file) return fail(err, kPcFile);

    ExchangeSetup setup;
    setup.download = file.get();
    // Asked now, so that the answer's check needs nothing of the system.
    setup.free_space = file->free_space();
    Outcome outcome = exchange(a, err, setup, [&](wire::RequestBlock& b) {
        catalogue::fill_single_name(b, command::Download, 0, device_name);
        return Outcome{};
    });
    // The dialog has closed: nothing writes to the file any more.
    const TransferState& t = engine_.transfer();
    file->set_times(t.file.dos_date, t.file.dos_time);
    file->close();
    if (outcome.succeeded() && !file->commit(t.file.attributes)) outcome = kPcFile;
    if (!outcome.succeeded()) {
        file->discard();
        return fail(err, outcome);
    }
    return succeed(err, 0);
}

int CallFrame::upload(const CallArgs& a, const char* local_path, const char* device_name, int* err) {
    BusyHold busy(platform_);
    if (!busy.held()) return fail(err, kBusy);
    if (const Outcome check = catalogue::check_single_name(command::Upload, device_name); !check.succeeded()) {
        return fail(err, check);
    }
    std::unique_ptr<UploadFile> file;
    ExchangeSetup setup;
    const Outcome outcome = exchange(a, err, setup, [&](wire::RequestBlock& b) {
        file = platform_.open_upload_file(local_path);
        if (!file) return kPcFile;
        const UploadFacts facts = file->facts();
        // A size the 32-bit field cannot carry is refused before anything is sent.
        if (const Outcome check = catalogue::check_upload_size(facts); !check.succeeded()) return check;
        setup.upload = file.get();
        engine_.transfer().transfer_size = static_cast<std::int32_t>(facts.size);
        catalogue::fill_upload(b, device_name, facts);
        return Outcome{};
    });
    if (file) file->close();
    if (!outcome.succeeded()) return fail(err, outcome);
    return succeed(err, 0);
}

}  // namespace hostlink
