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
constexpr Outcome kNoBlock = Outcome::ours(SystemError, Cause::NotStarted);
constexpr auto kNoCheck = [](PreparedExchange&) { return Outcome{}; };
}  // namespace

void CallFrame::set_policy(const CallArgs& a, std::uint8_t command_code) {
    LinkPolicy policy = a.policy ? *a.policy : policy_for(DisplayMode{a.display_mode}, command_code);
    // The options are the link's, whatever bounds this exchange.
    policy.options = engine_.options();
    engine_.policy() = policy;
}

// `check` runs once the busy flag is held (it reads the caller's strings,
// and may open the PC file); `fill` once the block is there.
template <class Check, class Fill>
PreparedExchange CallFrame::prepare(const CallArgs& a, Check check, Fill fill, std::function<int()> done) {
    PreparedExchange x;
    x.busy_ = PreparedExchange::BusyHold(platform_);
    if (!x.busy_.held()) {
        x.early_ = kBusy;
        return x;
    }
    x.done_ = std::move(done);
    if (x.early_ = check(x); !x.early_.succeeded()) return x;
    x.block_ = PreparedExchange::BlockHold(platform_);
    wire::RequestBlock* block = x.block_.block();
    if (!block) {
        x.early_ = kNoBlock;
        return x;
    }
    // Nothing of an earlier call's destinations may survive into this one.
    engine_.results() = CommandResults{};
    engine_.transfer() = TransferState{};
    if (x.early_ = fill(*block, x); !x.early_.succeeded()) return x;
    block->set_port(a.port);
    block->set_speed_code(a.speed_code);
    x.setup_.command_name = export_name(block->command);
    x.setup_.traced_mode = a.display_mode;
    x.mode_ = DisplayMode{a.display_mode};
    set_policy(a, block->command);
    // Reported if the exchange never runs (the dialog cannot even be
    // created): never an earlier exchange's outcome.
    engine_.preset_outcome(Outcome::ours(LinkFailed, Cause::NotStarted));
    x.ready_ = true;
    return x;
}

int CallFrame::finish(PreparedExchange& x, int* err) {
    Outcome outcome = x.ready_ ? engine_.outcome() : x.early_;
    if (!x.block_.release()) outcome = kNoBlock;
    if (x.after_) outcome = x.after_(outcome);
    const int r = outcome.succeeded() ? succeed(err, x.done_ ? x.done_() : 0) : fail(err, outcome);
    x = PreparedExchange{};
    return r;
}

int CallFrame::run_in_dialog(PreparedExchange x, int* err) {
    if (x.ready()) {
        if (err) *err = 0;
        platform_.run_dialog(x.request(), x.setup(), x.mode());
    }
    return finish(x, err);
}

namespace {
// A command with nothing to hand out but its return value of 0.
std::function<int()> nothing() {
    return [] { return 0; };
}
}  // namespace

PreparedExchange CallFrame::prepare_single_name(const CallArgs& a, std::uint8_t code, const char* name) {
    return prepare(
        a, [&](PreparedExchange&) { return catalogue::check_single_name(code, name); },
        [&](wire::RequestBlock& b, PreparedExchange&) {
            catalogue::fill_single_name(b, code, 0, name);
            return Outcome{};
        },
        nothing());
}

PreparedExchange CallFrame::prepare_data_answer(const CallArgs& a, std::uint8_t code, std::uint8_t* destination) {
    return prepare(
        a, kNoCheck,
        [&](wire::RequestBlock& b, PreparedExchange&) {
            engine_.results().destination = destination;
            catalogue::fill_plain(b, code);
            return Outcome{};
        },
        nothing());
}

namespace {
// A request of its code alone.
auto plain(std::uint8_t code, std::uint8_t subcode = 0) {
    return [code, subcode](wire::RequestBlock& b, PreparedExchange&) {
        catalogue::fill_plain(b, code, subcode);
        return Outcome{};
    };
}
}  // namespace

PreparedExchange CallFrame::prepare_nego(const CallArgs& a) {
    // The block is never sent: the exchange is the hello handshake.
    return prepare(
        a, kNoCheck,
        [](wire::RequestBlock& b, PreparedExchange&) {
            b.command = command::Negotiate;
            b.subcode = 0;
            b.set_length(0);
            return Outcome{};
        },
        nothing());
}

PreparedExchange CallFrame::prepare_end(const CallArgs& a) {
    return prepare(a, kNoCheck, plain(command::End), nothing());
}

PreparedExchange CallFrame::prepare_reset(const CallArgs& a) {
    return prepare(a, kNoCheck, plain(command::Reset), nothing());
}

PreparedExchange CallFrame::prepare_copy(const CallArgs& a, const char* source, const char* target) {
    return prepare(
        a, [&](PreparedExchange&) { return catalogue::check_name_pair(command::Copy, source, target); },
        [&](wire::RequestBlock& b, PreparedExchange&) {
            catalogue::fill_name_pair(b, command::Copy, source, target);
            return Outcome{};
        },
        nothing());
}

PreparedExchange CallFrame::prepare_rename(const CallArgs& a, const char* old_name, const char* new_name) {
    return prepare(
        a, [&](PreparedExchange&) { return catalogue::check_name_pair(command::Rename, old_name, new_name); },
        [&](wire::RequestBlock& b, PreparedExchange&) {
            catalogue::fill_name_pair(b, command::Rename, old_name, new_name);
            return Outcome{};
        },
        nothing());
}

PreparedExchange CallFrame::prepare_dir(const CallArgs& a, const char* path, std::uint8_t* entries, int capacity,
                                        int* dir_value) {
    CommandResults& out = engine_.results();
    return prepare(
        a, [&](PreparedExchange&) { return catalogue::check_single_name(command::Directory, path); },
        [&](wire::RequestBlock& b, PreparedExchange&) {
            out.destination = entries;
            // No buffer holds nothing, whatever capacity comes with it.
            out.capacity_left = entries != nullptr ? capacity : 0;
            catalogue::fill_single_name(b, command::Directory, 1, path);
            return Outcome{};
        },
        [&out, dir_value] {
            if (dir_value) *dir_value = static_cast<int>(out.dir_value);
            return static_cast<int>(out.listing_total);
        });
}

PreparedExchange CallFrame::prepare_format(const CallArgs& a, const int (&params)[4], int format_type) {
    return prepare(
        a, kNoCheck,
        [&](wire::RequestBlock& b, PreparedExchange&) {
            catalogue::fill_format(b, format_type, params);
            return Outcome{};
        },
        nothing());
}

PreparedExchange CallFrame::prepare_set_clock(const CallArgs& a, const std::uint8_t* clock) {
    return prepare(
        a, kNoCheck,
        [&](wire::RequestBlock& b, PreparedExchange&) {
            catalogue::fill_clock(b, clock);
            return Outcome{};
        },
        nothing());
}

PreparedExchange CallFrame::prepare_battery(const CallArgs& a, int* battery) {
    return prepare(a, kNoCheck, plain(command::Battery), [this, battery] {
        // Written only after success: a failed call leaves it untouched.
        if (battery) *battery = engine_.results().battery;
        return 0;
    });
}

PreparedExchange CallFrame::prepare_set_sysfile(const CallArgs& a, const std::uint8_t* sys_data) {
    return prepare(
        a, kNoCheck,
        [&](wire::RequestBlock& b, PreparedExchange& x) {
            // The system file goes out as a send of its 512 bytes.
            x.sysfile_ = std::make_unique<transfer::MemorySource>(sys_data, kSysfileSize);
            x.setup_.upload = x.sysfile_.get();
            engine_.transfer().transfer_size = static_cast<std::int32_t>(kSysfileSize);
            catalogue::fill_plain(b, command::SetSysfile);
            return Outcome{};
        },
        nothing());
}

PreparedExchange CallFrame::prepare_check_disk(const CallArgs& a, int mode, int* code, char* text, int* counts) {
    CommandResults& out = engine_.results();
    return prepare(
        a, kNoCheck,
        [&](wire::RequestBlock& b, PreparedExchange&) {
            out.chkdsk_code = code;
            out.chkdsk_text = text;
            out.chkdsk_counts = counts;
            catalogue::fill_plain(b, command::CheckDisk, static_cast<std::uint8_t>(mode));
            return Outcome{};
        },
        // The answer's own kind decides, not the mode asked for.
        [&out] { return out.chkdsk_counts_arrived ? 0 : 1; });
}

PreparedExchange CallFrame::prepare_download(const CallArgs& a, const char* device_name, const char* local_path) {
    return prepare(
        a,
        [&](PreparedExchange& x) {
            if (const Outcome check = catalogue::check_single_name(command::Download, device_name);
                !check.succeeded()) {
                return check;
            }
            x.download_ = platform_.create_download_file(local_path);
            if (!x.download_) return kPcFile;
            x.setup_.download = x.download_.get();
            // Asked now, so that the answer's check needs nothing of the system.
            x.setup_.free_space = x.download_->free_space();
            DownloadFile* file = x.download_.get();
            x.after_ = [this, file](Outcome outcome) {
                // The exchange is over: nothing writes to the file any more.
                const TransferState& t = engine_.transfer();
                file->set_times(t.file.dos_date, t.file.dos_time);
                file->close();
                if (outcome.succeeded() && !file->commit(t.file.attributes)) outcome = kPcFile;
                if (!outcome.succeeded()) file->discard();
                return outcome;
            };
            return Outcome{};
        },
        [&](wire::RequestBlock& b, PreparedExchange&) {
            catalogue::fill_single_name(b, command::Download, 0, device_name);
            return Outcome{};
        },
        nothing());
}

PreparedExchange CallFrame::prepare_upload(const CallArgs& a, const char* local_path, const char* device_name,
                                           std::optional<AnnouncedStamp> stamp) {
    return prepare(
        a, [&](PreparedExchange&) { return catalogue::check_single_name(command::Upload, device_name); },
        [&](wire::RequestBlock& b, PreparedExchange& x) {
            x.upload_ = platform_.open_upload_file(local_path);
            if (!x.upload_) return kPcFile;
            UploadFile* file = x.upload_.get();
            x.after_ = [file](Outcome outcome) {
                file->close();
                return outcome;
            };
            UploadFacts facts = file->facts();
            if (stamp) {
                facts.dos_date = stamp->dos_date;
                facts.dos_time = stamp->dos_time;
                facts.attributes = stamp->attributes;
            }
            // A size the 32-bit field cannot carry is refused before anything is sent.
            if (const Outcome check = catalogue::check_upload_size(facts); !check.succeeded()) return check;
            x.setup_.upload = file;
            engine_.transfer().transfer_size = static_cast<std::int32_t>(facts.size);
            catalogue::fill_upload(b, device_name, facts);
            return Outcome{};
        },
        nothing());
}

// ------------------------------------------------------------ the 21 calls

int CallFrame::nego(const CallArgs& a, int* err) {
    // An open port may still have a live link: a version exchange tells.
    if (platform_.shared_port_open()) {
        std::uint8_t scratch[command_row(command::Version)->answer_size];
        if (ver(a, scratch, err) == 0) return 0;
    }
    return run_in_dialog(prepare_nego(a), err);
}

int CallFrame::end(const CallArgs& a, int* err) { return run_in_dialog(prepare_end(a), err); }

int CallFrame::reset(const CallArgs& a, int* err) { return run_in_dialog(prepare_reset(a), err); }

int CallFrame::copy(const CallArgs& a, const char* source, const char* target, int* err) {
    return run_in_dialog(prepare_copy(a, source, target), err);
}

int CallFrame::ren(const CallArgs& a, const char* old_name, const char* new_name, int* err) {
    return run_in_dialog(prepare_rename(a, old_name, new_name), err);
}

int CallFrame::del(const CallArgs& a, const char* name, int* err) {
    return run_in_dialog(prepare_single_name(a, command::Delete, name), err);
}
int CallFrame::mkdir(const CallArgs& a, const char* name, int* err) {
    return run_in_dialog(prepare_single_name(a, command::MakeDirectory, name), err);
}
int CallFrame::rmdir(const CallArgs& a, const char* name, int* err) {
    return run_in_dialog(prepare_single_name(a, command::RemoveDirectory, name), err);
}
int CallFrame::chdir(const CallArgs& a, const char* name, int* err) {
    return run_in_dialog(prepare_single_name(a, command::ChangeDirectory, name), err);
}

int CallFrame::dir(const CallArgs& a, const char* path, std::uint8_t* entries, int capacity, int* dir_value, int* err) {
    return run_in_dialog(prepare_dir(a, path, entries, capacity, dir_value), err);
}

int CallFrame::format(const CallArgs& a, int param1, int param2, int param3, int param4, int format_type, int* err) {
    const int params[4] = {param1, param2, param3, param4};
    return run_in_dialog(prepare_format(a, params, format_type), err);
}

int CallFrame::stdform(const CallArgs& a, int format_type, int* err) {
    // format() sets the policy once it holds the busy flag; setting it here
    // as well would change it for a call refused as busy.
    return format(a, 0, 0, 0, 0, format_type, err);
}

int CallFrame::ver(const CallArgs& a, std::uint8_t* version, int* err) {
    return run_in_dialog(prepare_data_answer(a, command::Version, version), err);
}

int CallFrame::gtime(const CallArgs& a, std::uint8_t* clock, int* err) {
    return run_in_dialog(prepare_data_answer(a, command::GetClock, clock), err);
}

int CallFrame::stime(const CallArgs& a, const std::uint8_t* clock, int* err) {
    return run_in_dialog(prepare_set_clock(a, clock), err);
}

int CallFrame::gpower(const CallArgs& a, int* battery, int* err) {
    return run_in_dialog(prepare_battery(a, battery), err);
}

int CallFrame::gsysfile(const CallArgs& a, std::uint8_t* sys_data, int* err) {
    return run_in_dialog(prepare_data_answer(a, command::GetSysfile, sys_data), err);
}

int CallFrame::ssysfile(const CallArgs& a, const std::uint8_t* sys_data, int* err) {
    return run_in_dialog(prepare_set_sysfile(a, sys_data), err);
}

int CallFrame::chkdsk(const CallArgs& a, int mode, int* code, char* text, int* counts, int* err) {
    return run_in_dialog(prepare_check_disk(a, mode, code, text, counts), err);
}

int CallFrame::download(const CallArgs& a, const char* device_name, const char* local_path, int* err) {
    return run_in_dialog(prepare_download(a, device_name, local_path), err);
}

int CallFrame::upload(const CallArgs& a, const char* local_path, const char* device_name, int* err,
                      std::optional<AnnouncedStamp> stamp) {
    return run_in_dialog(prepare_upload(a, local_path, device_name, stamp), err);
}

}  // namespace hostlink
