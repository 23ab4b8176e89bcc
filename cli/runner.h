// Runs one invocation against the device: the checks that need no device,
// one negotiation, the command (or a batch of them), and the end of the link.
#pragma once

#include <ctime>
#include <functional>
#include <iosfwd>
#include <string>

#include "cli/command_line.h"
#include "cli/link.h"
#include "cli/transfer_plan.h"

namespace hostlink::cli {

// What the person sees while a call runs; the terminal front end draws it.
class Feedback {
public:
    enum class Activity { waiting, transfer, long_operation, quick };
    virtual ~Feedback() = default;
    virtual void begin(Activity, const std::string& /*label*/) {}
    virtual void end() {}
};

struct RunnerSettings {
    std::string port_label;  // the serial device, for messages
    int timeout_s = 0;       // --timeout, for messages
    bool json = false;
    bool may_ask = false;  // a person can answer a question (terminal on stdin and stderr)
    std::function<bool()> interrupted = [] { return false; };
    std::function<bool(const std::string&)> is_local_file;  // regular file (following links)
    std::function<bool(const std::string&)> is_local_dir;
    // The local time now, for time --set now.
    std::function<std::tm()> local_now;
};

class Runner {
public:
    Runner(Link& link, Feedback& feedback, RunnerSettings settings, std::ostream& out, std::ostream& err,
           std::istream& in);
    // Returns the exit code.
    int run(const Command& command);

private:
    int run_batch(const Command& command);
    int check(const Command& command);
    // Names the device cannot hold are refused before anything is sent.
    int check_device_names(const std::string& verb, const Command& command);
    int execute(const Command& command);
    int connect();
    int disconnect(int code);

    int list(const Command& command);
    int get(const Command& command);
    int put(const Command& command);
    // The moves of a get or a put, one after the other; the first failure ends them.
    enum class Way { ToPc, ToDevice };
    int move_files(const Plan& plan, Way way);
    int format(const Command& command);
    int chkdsk(const Command& command);
    int clock(const Command& command);
    int battery();
    int version();
    int sysfile_get(const Command& command);
    int sysfile_put(const Command& command);
    int simple(const std::string& context, int err);

    // Prints one line "hostlink: [line N: ]context: text" and returns code.
    int report(const std::string& context, const std::string& text, int code);
    int failed(const std::string& context, int err);
    int transfer(Feedback::Activity activity, const std::string& label, const std::function<int()>& call);

    Link& link_;
    Feedback& feedback_;
    RunnerSettings settings_;
    std::ostream& out_;
    std::ostream& err_;
    std::istream& in_;
    std::string line_prefix_;
    bool in_batch_ = false;
};

}  // namespace hostlink::cli
