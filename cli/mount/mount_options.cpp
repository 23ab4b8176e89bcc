// Feeds the typed -o values to libfuse's option parser as a small made-up command line.
// parse_mount_options builds the argument vector, on_option writes each option it knows into the
// caller's MountSettings at once and tells libfuse whether to keep the word, and the kept words
// become for_fuse. A bad number comes back as text in the Parsing that the callbacks of one parse
// share. FUSE_USE_VERSION must be defined before a libfuse header is included.
#define FUSE_USE_VERSION 35
#include "mount_options.h"

#include <fuse_opt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace hostlink::mount {

namespace {

// Values from 0 up stay clear of the negative keys libfuse passes for arguments that match no
// entry; those reach on_option's default case.
enum Key : int { ReadOnly, ReadWrite, Quiet, Uid, Gid, Umask };

// FUSE_OPT_KEY's offset: "no field, call the handler".
constexpr unsigned long kKeyOnly = static_cast<unsigned long>(-1U);

constexpr fuse_opt kOptions[] = {
    {"ro", kKeyOnly, ReadOnly},
    {"rw", kKeyOnly, ReadWrite},
    {"quiet", kKeyOnly, Quiet},
    {"uid=", kKeyOnly, Uid},
    {"gid=", kKeyOnly, Gid},
    {"umask=", kKeyOnly, Umask},
    FUSE_OPT_END,
};

constexpr int kDiscard = 0;
constexpr int kKeep = 1;
constexpr int kFail = -1;
constexpr int kDecimal = 10;
constexpr int kOctal = 8;
constexpr unsigned long kMaxUmask = 0777;

struct Parsing {
    MountSettings* settings;
    std::string error;
};

// The number after '=' in "name=value", or false when it is not one (all of it, in range).
bool number_after_equals(const char* arg, int base, unsigned long max, unsigned long& out) {
    // The '=' is there to find, as the templates that lead here end in one.
    const char* value = std::strchr(arg, '=') + 1;
    // strtoul takes a sign and wraps a negative number round to an unsigned one, so signs are
    // refused first.
    if (*value == '\0' || *value == '-' || *value == '+') return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoul(value, &end, base);
    // "22x" leaves end on the x and an octal "8" leaves it on the 8, so both fail; an octal "022"
    // gives 18.
    return errno == 0 && *end == '\0' && out <= max;
}

int take_number(Parsing& p, const char* arg, int base, unsigned long max, unsigned long& out) {
    if (number_after_equals(arg, base, max, out)) return kDiscard;
    p.error = std::string("-o ") + arg + ": " + (base == kOctal ? "an octal mode up to 777" : "a number") +
              " is needed after '='";
    return kFail;
}

int on_option(void* data, const char* arg, int key, fuse_args*) {
    auto& p = *static_cast<Parsing*>(data);
    MountSettings& s = *p.settings;
    unsigned long value = 0;
    switch (key) {
        case ReadOnly: s.read_only = true; return kKeep;  // the kernel refuses writes as well
        case ReadWrite: s.read_only = false; return kKeep;
        case Quiet: s.quiet = true; return kDiscard;
        case Uid: {
            const int rc = take_number(p, arg, kDecimal, std::numeric_limits<uid_t>::max(), value);
            if (rc == kDiscard) s.uid = static_cast<uid_t>(value);
            return rc;
        }
        case Gid: {
            const int rc = take_number(p, arg, kDecimal, std::numeric_limits<gid_t>::max(), value);
            if (rc == kDiscard) s.gid = static_cast<gid_t>(value);
            return rc;
        }
        case Umask: {
            const int rc = take_number(p, arg, kOctal, kMaxUmask, value);
            if (rc == kDiscard) s.umask = static_cast<mode_t>(value);
            return rc;
        }
        default: return kKeep;  // libfuse's, or an error it names
    }
}

}  // namespace

std::string parse_mount_options(const std::vector<std::string>& values, MountSettings& settings,
                                std::vector<std::string>& for_fuse) {
    std::vector<std::string> words{"hostlink"};
    for (const std::string& value : values) {
        words.emplace_back("-o");
        words.push_back(value);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // args points into the strings of words, so words must not change or grow until the parse is
    // over.
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(words.size()), argv.data());
    Parsing parsing{&settings, {}};
    const int rc = fuse_opt_parse(&args, &parsing, kOptions, on_option);
    // After a failure for_fuse stays empty, but settings keeps what the options before the bad one
    // wrote.
    for_fuse.clear();
    if (rc == 0) {
        // Index 0 is the program name. "ro,uid=1000" and "allow_other" come back as "-o" and
        // "ro,allow_other".
        for (int i = 1; i < args.argc; ++i) for_fuse.emplace_back(args.argv[i]);
    } else if (parsing.error.empty()) {
        parsing.error = "the -o options cannot be read";
    }
    fuse_opt_free_args(&args);
    return parsing.error;
}

}  // namespace hostlink::mount
