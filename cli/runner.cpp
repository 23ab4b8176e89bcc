#include "cli/runner.h"

#include <hostlink.h>

#include <fstream>
#include <istream>
#include <iterator>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/listing.h"
#include "cli/outcome.h"
#include "cli/transfer_plan.h"
#include "hostlink/command/device_path.h"
#include "hostlink/posix/device_names_posix.h"

namespace hostlink::cli {

namespace {

// The first listing buffer; a longer listing is asked for again with room
// for every entry the device announced.
constexpr std::size_t kListingStartEntries = 256;
// A folder that grows between two listings gets a few more tries.
constexpr int kListingAttempts = 3;
// What ls lists without an argument: everything in the current folder.
constexpr const char* kWholeFolder = "*.*";

std::string json_text(const nlohmann::ordered_json& j) {
    // Names arrive converted; a device's own text (chkdsk's) is Shift-JIS, and JSON wants UTF-8, so
    // its bad bytes become U+FFFD.
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The word of a verb whose arguments are all device names, for messages; nullptr for the others.
const char* device_names_verb(Verb verb) {
    switch (verb) {
        case Verb::ls: return "ls";
        case Verb::cp: return "cp";
        case Verb::mv: return "mv";
        case Verb::rm: return "rm";
        case Verb::mkdir: return "mkdir";
        case Verb::rmdir: return "rmdir";
        case Verb::cd: return "cd";
        default: return nullptr;
    }
}

// A device name as typed, in the device's bytes; checked to convert before the link is used.
std::string device_name(const std::string& typed) { return names::to_device(typed).name; }

std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Runner::Runner(Link& link, Feedback& feedback, RunnerSettings settings, std::ostream& out, std::ostream& err,
               std::istream& in)
    : link_(link), feedback_(feedback), settings_(std::move(settings)), out_(out), err_(err), in_(in) {}

int Runner::report(const std::string& context, const std::string& text, int code) {
    err_ << "hostlink: " << line_prefix_ << (context.empty() ? "" : context + ": ") << text << std::endl;
    return code;
}

int Runner::failed(const std::string& context, int err) {
    const FailureFacts facts = link_.explain(err);
    return report(context, failure_text(err, facts, settings_.port_label, settings_.timeout_s),
                  exit_code_for(err, facts.from_device));
}

int Runner::run(const Command& command) {
    if (command.verb == Verb::batch) return run_batch(command);
    if (const int code = check(command)) return code;
    if (const int code = connect()) return code;
    return disconnect(execute(command));
}

int Runner::connect() {
    const std::string how_to_stop = settings_.timeout_s > 0 ? "" : "; Ctrl-C gives up";
    feedback_.begin(Feedback::Activity::waiting, "waiting for the device on " + settings_.port_label + how_to_stop);
    const int err = link_.nego();
    feedback_.end();
    if (err == HL_LINK_FAILED)
        return report("", "no link to the device on " + settings_.port_label + " (is it docked and switched on?)",
                      kExitLinkFailed);
    return err ? failed("", err) : kExitOk;
}

int Runner::disconnect(int code) {
    line_prefix_.clear();
    const int err = link_.end();
    // After a failure the link is ended all the same; its own result then adds nothing.
    if (code != kExitOk || err == HL_OK) return code;
    return failed("ending the link", err);
}

int Runner::run_batch(const Command& command) {
    const std::string source = command.args.empty() ? "-" : command.args[0];
    std::ifstream file;
    if (source != "-") {
        file.open(source);
        if (!file) return report("batch", "cannot read " + source, kExitPcFailure);
    }
    std::istream& lines_in = source == "-" ? in_ : file;

    struct Line {
        int number;
        Command command;
    };
    std::vector<Line> lines;
    std::string text;
    for (int number = 1; std::getline(lines_in, text); ++number) {
        if (is_blank_or_comment(text)) continue;
        ParseResult parsed = parse_batch_line(text);
        if (!parsed.invocation) {
            line_prefix_ = "line " + std::to_string(number) + ": ";
            return report("", parsed.error.empty() ? "help is not available in a batch" : parsed.error, kExitUsage);
        }
        lines.push_back({number, parsed.invocation->command});
    }

    in_batch_ = true;
    if (const int code = connect()) return code;
    int code = kExitOk;
    for (const auto& line : lines) {
        line_prefix_ = "line " + std::to_string(line.number) + ": ";
        if (settings_.interrupted()) {
            code = report("", "cancelled", kExitCancelled);
            break;
        }
        code = check(line.command);
        if (code == kExitOk) code = execute(line.command);
        if (code != kExitOk) break;
    }
    return disconnect(code);
}

int Runner::check(const Command& c) {
    if (const char* verb = device_names_verb(c.verb)) return check_device_names(verb, c);
    switch (c.verb) {
        case Verb::get: {
            const Plan plan = plan_downloads(c.args, c.output_path, c.output_dir, settings_.is_local_dir);
            return plan.error.empty() ? kExitOk : report("get", plan.error, kExitUsage);
        }
        case Verb::put: {
            const Plan plan = plan_uploads(c.args, settings_.is_local_file);
            if (!plan.error.empty()) return report("put", plan.error, kExitUsage);
            for (const auto& move : plan.moves)
                if (!settings_.is_local_file(move.from))
                    return report("put " + move.from, "no such file", kExitPcFailure);
            return kExitOk;
        }
        case Verb::time: {
            if (!c.set_time && !c.args.empty()) return report("time", "add --set to set the clock", kExitUsage);
            if (c.args.size() == 1 && c.args[0] == "now") return kExitOk;
            if (c.args.size() == 1 || c.args.size() > 2)
                return report("time --set", "give 'now', or a date and a time: 2024-01-31 13:45:00", kExitUsage);
            std::string why;
            if (c.args.size() == 2 && !parse_clock(c.args[0], c.args[1], &why))
                return report("time --set", why, kExitUsage);
            return kExitOk;
        }
        case Verb::sysfile_put: {
            const auto data = read_whole_file(c.args[0]);
            if (!data) return report("sysfile put", "cannot read " + c.args[0], kExitPcFailure);
            if (data->size() != std::tuple_size_v<SystemFile>)
                return report(
                    "sysfile put",
                    c.args[0] + " holds " + std::to_string(data->size()) + " bytes; a system file is exactly 512",
                    kExitUsage);
            return kExitOk;
        }
        case Verb::format: {
            if (c.confirmed) return kExitOk;
            if (!settings_.may_ask || in_batch_)
                return report("format", "this erases everything on the device; add --yes to go ahead", kExitUsage);
            err_ << "Erase everything on the device and format it? [y/N] " << std::flush;
            std::string answer;
            std::getline(in_, answer);
            if (answer == "y" || answer == "Y" || answer == "yes") return kExitOk;
            return report("format", "left alone", kExitCancelled);
        }
        default: return kExitOk;
    }
}

int Runner::check_device_names(const std::string& verb, const Command& c) {
    for (const auto& typed : c.args) {
        const names::DeviceName name = names::to_device(typed);
        if (!name.ok()) return report(verb + " " + typed, name.problem, kExitUsage);
    }
    return kExitOk;
}

int Runner::execute(const Command& c) {
    const auto one = [&c] { return device_name(c.args.at(0)); };
    switch (c.verb) {
        case Verb::ls: return list(c);
        case Verb::get: return get(c);
        case Verb::put: return put(c);
        case Verb::cp: return simple("cp " + c.args[0], link_.copy(one(), device_name(c.args[1])));
        case Verb::mv: return simple("mv " + c.args[0], link_.ren(one(), device_name(c.args[1])));
        case Verb::rm:
            for (const auto& name : c.args) {
                if (settings_.interrupted()) return report("rm " + name, "cancelled", kExitCancelled);
                if (const int code = simple("rm " + name, link_.del(device_name(name)))) return code;
            }
            return kExitOk;
        case Verb::mkdir: return simple("mkdir " + c.args[0], link_.mkdir(one()));
        case Verb::rmdir: return simple("rmdir " + c.args[0], link_.rmdir(one()));
        case Verb::cd: return simple("cd " + c.args[0], link_.chdir(one()));
        case Verb::format: return format(c);
        case Verb::chkdsk: return chkdsk(c);
        case Verb::time: return clock(c);
        case Verb::battery: return battery();
        case Verb::version: return version();
        case Verb::reset: return simple("reset", link_.reset());
        case Verb::sysfile_get: return sysfile_get(c);
        case Verb::sysfile_put: return sysfile_put(c);
        case Verb::batch:
        case Verb::mount: break;
    }
    return report("", "this command cannot run here", kExitUsage);
}

int Runner::simple(const std::string& context, int err) { return err ? failed(context, err) : kExitOk; }

int Runner::transfer(Feedback::Activity activity, const std::string& label, const std::function<int()>& call) {
    feedback_.begin(activity, label);
    const int err = call();
    feedback_.end();
    return err;
}

int Runner::list(const Command& c) {
    const std::string path = c.args.empty() ? kWholeFolder : device_name(c.args[0]);
    const std::string context = c.args.empty() ? std::string("ls") : "ls " + c.args[0];
    Listing listing;
    std::size_t capacity = kListingStartEntries;
    for (int attempt = 0; attempt < kListingAttempts; ++attempt) {
        listing = Listing{};
        const int err =
            transfer(Feedback::Activity::quick, "listing", [&] { return link_.dir(path, capacity, listing); });
        if (err) return failed(context, err);
        if (static_cast<std::size_t>(listing.total) <= capacity) break;
        capacity = static_cast<std::size_t>(listing.total);
    }
    const auto entries = decode_dir_entries(listing.entries, static_cast<std::size_t>(listing.total));
    if (settings_.json)
        out_ << json_text(listing_json(path, entries, listing.total, listing.dir_value));
    else
        out_ << (c.long_listing ? format_long_listing(entries) : format_short_listing(entries));
    return kExitOk;
}

int Runner::get(const Command& c) {
    return move_files(plan_downloads(c.args, c.output_path, c.output_dir, settings_.is_local_dir), Way::ToPc);
}

int Runner::put(const Command& c) { return move_files(plan_uploads(c.args, settings_.is_local_file), Way::ToDevice); }

int Runner::move_files(const Plan& plan, Way way) {
    const bool to_pc = way == Way::ToPc;
    for (const auto& move : plan.moves) {
        // Messages and the progress line name the device file in the person's characters.
        const std::string context = to_pc ? "get " + names::to_local(move.from) : "put " + move.from;
        const std::string label = names::to_local(names::basename(to_pc ? move.from : move.to));
        if (settings_.interrupted()) return report(context, "cancelled", kExitCancelled);
        const int err = transfer(Feedback::Activity::transfer, label, [&] {
            return to_pc ? link_.download(move.from, move.to) : link_.upload(move.from, move.to);
        });
        if (err == HL_SYSTEM_ERROR) {
            return report(context, to_pc ? "cannot write " + move.to : "cannot read " + move.from, kExitPcFailure);
        }
        if (err) return failed(context, err);
    }
    return kExitOk;
}

int Runner::format(const Command& c) {
    const int err = transfer(Feedback::Activity::long_operation, "formatting the device", [&] {
        return c.format_params ? link_.format(*c.format_params, c.format_type) : link_.stdform(c.format_type);
    });
    return simple("format", err);
}

int Runner::chkdsk(const Command& c) {
    ChkdskResult result;
    const int err = transfer(Feedback::Activity::long_operation, "checking the flash memory",
                             [&] { return link_.chkdsk(c.chkdsk_mode, result); });
    if (err) return failed("chkdsk", err);
    if (settings_.json) {
        nlohmann::ordered_json j = {{"mode", c.chkdsk_mode}};
        if (result.counted) {
            j["files"] = result.counts[0];
            j["directories"] = result.counts[1];
        } else {
            j["result"] = result.code;
            j["text"] = result.text;
        }
        out_ << json_text(j);
    } else if (result.counted) {
        out_ << result.counts[0] << " files, " << result.counts[1] << " folders\n";
    } else {
        out_ << "result " << result.code << ": " << result.text << "\n";
    }
    return kExitOk;
}

int Runner::clock(const Command& c) {
    if (c.set_time) {
        ClockBytes clock{};
        if (c.args.size() == 2) {
            clock = *parse_clock(c.args[0], c.args[1]);
        } else {
            const auto now = clock_from_tm(settings_.local_now());
            if (!now) return report("time --set", "this computer's clock is outside 2000..2255", kExitPcFailure);
            clock = *now;
        }
        return simple("time --set", link_.stime(clock));
    }
    ClockBytes clock{};
    if (const int err = link_.gtime(clock)) return failed("time", err);
    if (settings_.json)
        out_ << json_text({{"time", format_clock(clock)}, {"bytes", clock}});
    else
        out_ << format_clock(clock) << "\n";
    return kExitOk;
}

int Runner::battery() {
    int value = 0;
    if (const int err = link_.gpower(value)) return failed("battery", err);
    if (settings_.json)
        out_ << json_text({{"battery", value}});
    else
        out_ << "battery: " << value << "\n";
    return kExitOk;
}

int Runner::version() {
    VersionBytes bytes{};
    if (const int err = link_.ver(bytes)) return failed("version", err);
    if (settings_.json)
        out_ << json_text({{"version", version_text(bytes)}, {"bytes", bytes}});
    else
        out_ << version_text(bytes) << "\n";
    return kExitOk;
}

int Runner::sysfile_get(const Command& c) {
    SystemFile data{};
    if (const int err = link_.gsysfile(data)) return failed("sysfile get", err);
    const auto* bytes = reinterpret_cast<const char*>(data.data());
    if (c.args[0] == "-") {
        out_.write(bytes, static_cast<std::streamsize>(data.size()));
        out_.flush();
        return kExitOk;
    }
    std::ofstream file(c.args[0], std::ios::binary | std::ios::trunc);
    if (!file.write(bytes, static_cast<std::streamsize>(data.size())) || !file.flush())
        return report("sysfile get", "cannot write " + c.args[0], kExitPcFailure);
    return kExitOk;
}

int Runner::sysfile_put(const Command& c) {
    const auto data = read_whole_file(c.args[0]);
    if (!data || data->size() != std::tuple_size_v<SystemFile>)
        return report("sysfile put", "cannot read 512 bytes from " + c.args[0], kExitPcFailure);
    SystemFile sys{};
    std::copy(data->begin(), data->end(), sys.begin());
    const int err = transfer(Feedback::Activity::transfer, "system file", [&] { return link_.ssysfile(sys); });
    return simple("sysfile put", err);
}

}  // namespace hostlink::cli
