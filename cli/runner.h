// Runs one invocation against one device: the checks that need no device,
// the connection, the command (or a batch of them), and the disconnection.
#pragma once

#include <ctime>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/link.h"
#include "cli/outcome.h"
#include "cli/transfer_plan.h"

namespace hostlink::cli {

// What the person sees while a call runs; the terminal front end draws it.
class Feedback {
public:
    enum class Activity { waiting, transfer, long_operation, quick, sync };
    virtual ~Feedback() = default;
    virtual void begin(Activity, const std::string& /*label*/) {}
    virtual void end() {}
};

// Whole lines of output. Runners of several devices side by side share one
// that keeps their lines apart; without one a runner writes to its streams.
class LineSink {
public:
    virtual ~LineSink() = default;
    virtual void out_line(const std::string& line) = 0;  // a result (standard output)
    virtual void err_line(const std::string& line) = 0;  // a message (standard error)
};

// This computer's files, as the commands need them (tests and fuzzing give their own).
struct LocalEntry {
    std::string name;
    bool folder = false;
};
struct LocalFiles {
    std::function<bool(const std::string&)> is_file;  // a regular file (following links)
    std::function<bool(const std::string&)> is_dir;
    std::function<bool(const std::string&)> exists;  // anything at all: also a device, a FIFO, a socket
    std::function<std::vector<LocalEntry>(const std::string&)> list;  // a folder's entries, sorted by name
    std::function<bool(const std::string&)> make_dirs;                // true when it is a folder afterwards
};
// The real ones (std::filesystem).
LocalFiles real_local_files();

struct RunnerSettings {
    std::string port_label;  // the serial device, for messages
    int timeout_s = 0;       // --timeout, for messages
    bool json = false;
    bool may_ask = false;      // a person can answer a question (terminal on stdin and stderr)
    bool device_given = true;  // false: no port was named (verify then checks the stored files only)
    std::string device_name;   // one of several devices: its name, before each of its lines
    LineSink* sink = nullptr;
    std::function<bool()> interrupted = [] { return false; };
    LocalFiles local;
    // The local time now, for time --set now.
    std::function<std::tm()> local_now;
    // What to do about a port that could not be opened with this errno ("" when nothing to say).
    std::function<std::string(int)> port_advice = [](int) { return std::string(); };
    // Told each listing `ls` shows (its folder as typed, the names as shown), for the shell's completion.
    std::function<void(const std::string& folder, const std::string& shown)> on_listing;
};

// A device folder and everything in it, as its listings say (rm -r).
struct DeviceTree {
    std::string path;
    std::vector<std::string> files;
    std::vector<DeviceTree> folders;
};

class Runner {
public:
    Runner(Link& link, Feedback& feedback, RunnerSettings settings, std::ostream& out, std::ostream& err,
           std::istream& in);
    // Returns the exit code.
    int run(const Command& command);

private:
    // The count of a command's items: the exit code says whether one, some or a stop failed.
    struct Tally {
        int items = 0;
        int failed = 0;
        int first_failure = kExitOk;
        bool stopped = false;
        int stop_code = kExitOk;
        int exit_code() const;
    };

    int run_command(const Command& command);
    int run_batch(const Command& command);
    int check(const Command& command);
    // Names the device cannot hold are refused before anything is sent.
    int check_device_names(const std::string& verb, const Command& command);
    int check_get(const Command& command);
    int check_put(const Command& command);
    int execute(const Command& command);
    int connect();
    int disconnect(int code);

    int list(const Command& command);
    int format(const Command& command);
    int chkdsk(const Command& command);
    int clock(const Command& command);
    int battery();
    int version();
    int sysfile_get(const Command& command);
    int sysfile_put(const Command& command);
    int sync(const Command& command);
    int simple(const std::string& context, int result);

    // Several files: get, put, rm (in device_files.cpp).
    int get(const Command& command);
    int put(const Command& command);
    int remove(const Command& command);
    struct DeviceItem {
        std::string path;  // the device's bytes
        bool folder = false;
    };
    // A typed name or pattern as the device's files (folders only when wanted); false: it failed.
    bool expand(const std::string& verb, const std::string& typed, bool want_folders, std::vector<DeviceItem>& items,
                Tally& tally);
    // Every entry of a device folder ("" the current one), asked again with room for all.
    int list_all(const std::string& path, std::vector<hl_entry>& entries);
    // A device file or folder by its path, from its folder's listing.
    int lookup(const std::string& path, std::optional<hl_entry>& found);
    // Every file and folder a get or put sends, before anything goes (get lists device folders for it).
    void plan_download(const std::string& device_path, const std::string& local, bool folder, int depth,
                       std::vector<PlannedMove>& moves, Tally& tally);
    void plan_upload(const std::string& local, const std::string& device_path, bool folder, int depth,
                     std::vector<PlannedMove>& moves);
    // What carry_out does with each planned move of get or put.
    struct MoveSteps {
        std::function<std::string(const PlannedMove&)> context;                              // names it in messages
        std::function<std::string(const PlannedMove&, const PlannedMove& first)> collision;  // why it does not go
        std::function<bool(const PlannedMove&)> folder;  // false: what it holds does not go either
        std::function<void(const PlannedMove&)> file;
        bool no_clobber = false;  // -n: a file another one just made is left alone, as cp -n leaves it
    };
    void carry_out(const std::vector<PlannedMove>& moves, const MoveSteps& steps, Tally& tally);
    void get_file(const std::string& device_path, const std::string& local, const Command& c, Tally& tally);
    bool get_folder(const std::string& device_path, const std::string& local, Tally& tally);
    // Whether the listing of its folder shows this name a folder.
    bool names_a_device_folder(const std::string& device_path);
    void put_file(const std::string& local, const std::string& device_path, const Command& c, Tally& tally);
    bool put_folder(const std::string& local, const std::string& device_path, Tally& tally);
    // get -o -: the file spooled to a private temporary file, then onto standard output.
    int get_to_standard_output(const Command& command);
    // put - NAME: standard input spooled to a private temporary file first (the device wants the size up front).
    int put_standard_input(const Command& command);
    // cp and mv: into an existing device folder (or a target ending in '/') under their own names.
    int copy_or_move(const Command& command);
    // mkdir -p: each folder of the path that is missing.
    int make_folders(const Command& command);
    // ls -R: the folder, then each folder within, depth first.
    int list_recursive(const Command& command);
    int gather_tree(DeviceTree& tree);
    // rm -r: files first, then their folder, deepest first; a folder that kept something stays.
    int remove_recursive(const Command& command);
    bool remove_tree(const DeviceTree& tree, Tally& tally);
    // On a terminal (without -f) the person says whether the folder goes.
    bool may_remove_folder(const Command& command, const DeviceTree& tree);
    // One listing whole (asked again with room for every entry the device announced).
    int fetch_listing(const std::string& path, Listing& listing);
    // Whether the device has a file or folder of this name in its folder (for -n and for folders to make).
    int device_has(const std::string& device_path, std::optional<hl_entry>& found);
    // One item failed: its message; stop here when it leaves the link unusable or --stop-on-error.
    void item_failed(Tally& tally, const std::string& context, const std::string& text, int exit_code,
                     bool stops = false);
    void call_failed(Tally& tally, const std::string& context, int result);
    bool go_on(Tally& tally, const std::string& context);

    // Prints one line "hostlink: [NAME: ][line N: ]context: text" and returns code.
    int report(const std::string& context, const std::string& text, int code);
    int failed(const std::string& context, int result);
    // The library's account of a failed call whose result this is.
    Failure failure_of(int result);
    // "hostlink: warning: context: text": something went wrong that the exit code does not count.
    void warn(const std::string& context, const std::string& text);
    int transfer(Feedback::Activity activity, const std::string& label, const std::function<int()>& call);
    void out_line(const std::string& line);
    std::string device_prefix() const;

    Link& link_;
    Feedback& feedback_;
    RunnerSettings settings_;
    std::ostream& out_;
    std::ostream& err_;
    std::istream& in_;
    std::string line_prefix_;
    bool in_batch_ = false;
    bool batch_on_stdin_ = false;  // standard input holds the batch itself: put - has nothing to read
    std::string first_error_;      // the first failure's message, for --json
    bool document_out_ = false;    // the command printed its JSON document (a sync's carries its failures)
    bool stop_on_error_ = false;
    // Device folders listed during one command (for -n and for folders made), by path.
    std::map<std::string, std::vector<hl_entry>> listed_;
};

}  // namespace hostlink::cli
