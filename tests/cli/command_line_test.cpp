// Argument parsing: what each command line turns into, and what is refused.
#include <gtest/gtest.h>

#include <hostlink.h>

#include <sstream>

#include "cli/command_line.h"
#include "cli/outcome.h"
#include "cli/transfer_plan.h"

#include <optional>

namespace hostlink::cli {
namespace {

// Feeds word lists to the argument parser and the transfer planners and compares what comes back
// with tables of expected values. The parser tests go through parse, which puts the program name
// in front before it takes the C pointers, since an insertion afterwards could leave them
// dangling. An accepted line carries an invocation with global options and one command; a refused
// one carries an exit code and a text instead. The planner tests pass lambdas or plain flags where
// a disk or device would have to be looked at, so they touch neither.
ParseResult parse(std::vector<std::string> words) {
    words.insert(words.begin(), "hostlink");
    std::vector<const char*> argv;
    for (const auto& w : words) argv.push_back(w.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Puts the bar in front of a word only when something is already there, so {"A", "B"} gives A|B
// and an empty list gives an empty string. An empty first word leaves no trace: {"", "x"} reads
// the same as {"x"}, so a table row cannot tell those two apart.
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : "|") + w;
    return s;
}

// Options and numbers are taken out of the positional arguments, and this table pins what is left.
// backup /tmp/b LOGS -n --delete -v keeps /tmp/b|LOGS, and chkdsk 1 keeps nothing, since its
// number goes to chkdsk_mode.
TEST(CommandLine, EachCommandBecomesItsVerbAndArguments) {
    struct Case {
        std::vector<std::string> words;
        Verb verb;
        const char* args;
    };
    const Case cases[] = {
        {{"ls"}, Verb::ls, ""},
        {{"ls", "-l", "LOGS/*.TXT"}, Verb::ls, "LOGS/*.TXT"},
        {{"get", "A", "B"}, Verb::get, "A|B"},
        {{"put", "a.txt", "LOGS"}, Verb::put, "a.txt|LOGS"},
        {{"cp", "A", "B"}, Verb::cp, "A|B"},
        {{"mv", "A", "B"}, Verb::mv, "A|B"},
        {{"rm", "A", "B", "C"}, Verb::rm, "A|B|C"},
        {{"mkdir", "D"}, Verb::mkdir, "D"},
        {{"rmdir", "D"}, Verb::rmdir, "D"},
        {{"cd", "D"}, Verb::cd, "D"},
        {{"format"}, Verb::format, ""},
        {{"chkdsk", "1"}, Verb::chkdsk, ""},
        {{"time"}, Verb::time, ""},
        {{"time", "--set", "2024-01-02", "03:04"}, Verb::time, "2024-01-02|03:04"},
        {{"battery"}, Verb::battery, ""},
        {{"version"}, Verb::version, ""},
        {{"reset"}, Verb::reset, ""},
        {{"sysfile", "get", "s.bin"}, Verb::sysfile_get, "s.bin"},
        {{"sysfile", "put", "s.bin"}, Verb::sysfile_put, "s.bin"},
        {{"batch"}, Verb::batch, ""},
        {{"batch", "cmds.txt"}, Verb::batch, "cmds.txt"},
        {{"get", "-r", "-n", "LOGS", "*.TXT"}, Verb::get, "LOGS|*.TXT"},
        {{"put", "-r", "photos", "PICS/"}, Verb::put, "photos|PICS/"},
        {{"backup", "/tmp/b"}, Verb::backup, "/tmp/b"},
        {{"backup", "/tmp/b", "LOGS", "-n", "--delete", "-v"}, Verb::backup, "/tmp/b|LOGS"},
        {{"restore", "/tmp/b", "NEW"}, Verb::restore, "/tmp/b|NEW"},
        {{"verify", "/tmp/b", "--content"}, Verb::verify, "/tmp/b"},
        {{"ports"}, Verb::ports, ""},
    };
    for (const auto& c : cases) {
        const ParseResult r = parse(c.words);
        ASSERT_TRUE(r.invocation) << joined(c.words) << ": " << r.text;
        EXPECT_EQ(r.invocation->command.verb, c.verb) << joined(c.words);
        EXPECT_EQ(joined(r.invocation->command.args), c.args) << joined(c.words);
    }
}

// --emulator's folder is optional: a command's name after a bare --emulator stays the command.
TEST(CommandLine, EmulatorFolderAndReset) {
    struct Case {
        std::vector<std::string> words;
        // Kept apart from the folder, since a bare --emulator switches the emulator on and leaves
        // the folder empty. Comparing dir alone could not tell that row from plain ls.
        bool emulator;
        std::string dir;
        bool reset;
        Verb verb;
    };
    // --emulator-reset on its own also turns the emulator on. In the second row --json after the
    // bare --emulator is read as the next option, not as the folder, and mkdir X as the command.
    const Case cases[] = {
        {{"--emulator", "ls"}, true, "", false, Verb::ls},
        {{"--emulator", "--json", "mkdir", "X"}, true, "", false, Verb::mkdir},
        {{"--emulator=/tmp/e", "ls"}, true, "/tmp/e", false, Verb::ls},
        {{"--emulator-reset", "ls"}, true, "", true, Verb::ls},
        {{"--emulator=e", "--emulator-reset", "version"}, true, "e", true, Verb::version},
        {{"ls"}, false, "", false, Verb::ls},
    };
    for (const auto& c : cases) {
        const ParseResult r = parse(c.words);
        ASSERT_TRUE(r.invocation) << joined(c.words) << ": " << r.text;
        const auto& g = r.invocation->global;
        EXPECT_EQ(g.emulator, c.emulator) << joined(c.words);
        EXPECT_EQ(g.emulator_dir, c.dir) << joined(c.words);
        EXPECT_EQ(g.emulator_reset, c.reset) << joined(c.words);
        EXPECT_EQ(r.invocation->command.verb, c.verb) << joined(c.words);
    }
}

TEST(CommandLine, OptionsOfCommandsAndGlobalOptions) {
    auto r = parse(
        {"--port", "/dev/ttyUSB0", "--speed", "38400", "--timeout", "30", "--trace", "t.log", "--json", "ls", "-l"});
    ASSERT_TRUE(r.invocation) << r.text;
    // Refers into r, so it is good only until r is assigned the next result. The checks further
    // down go through r.invocation again for that reason.
    const auto& g = r.invocation->global;
    EXPECT_EQ(joined(g.ports), "/dev/ttyUSB0");
    EXPECT_EQ(g.speed, 38400);
    EXPECT_EQ(g.timeout_s, 30);
    EXPECT_EQ(g.trace_path, "t.log");
    EXPECT_TRUE(g.json);
    EXPECT_FALSE(g.emulator);
    EXPECT_TRUE(r.invocation->command.long_listing);

    r = parse({"--emulator", "format", "--params", "1", "2", "3", "65535", "3", "--yes"});
    ASSERT_TRUE(r.invocation) << r.text;
    EXPECT_TRUE(r.invocation->global.emulator);
    // --params takes the four numbers after it, which leaves the fifth, 3, to be the format type.
    // 65535 is accepted here, and 65536 is among the refused lines below.
    EXPECT_EQ(r.invocation->command.format_params, (std::array<int, 4>{1, 2, 3, 65535}));
    EXPECT_EQ(r.invocation->command.format_type, 3);
    EXPECT_TRUE(r.invocation->command.confirmed);

    r = parse({"format"});
    ASSERT_TRUE(r.invocation);
    EXPECT_EQ(r.invocation->command.format_type, 1);
    EXPECT_FALSE(r.invocation->command.format_params);
    // A format without --yes still parses. Consent is the runner's business, so the parser just
    // reports that it was not given.
    EXPECT_FALSE(r.invocation->command.confirmed);

    r = parse({"get", "A", "-d", "out"});
    ASSERT_TRUE(r.invocation);
    EXPECT_EQ(r.invocation->command.output_dir, "out");
    r = parse({"chkdsk", "255"});
    ASSERT_TRUE(r.invocation);
    EXPECT_EQ(r.invocation->command.chkdsk_mode, 255);
    EXPECT_TRUE(parse({"time", "--set"}).invocation->command.set_time);

    r = parse({"ls"});
    // Defaults when nothing is given. An explicit --timeout 0 is refused further down, so a 0 here
    // can only mean that the option was absent.
    EXPECT_EQ(r.invocation->global.speed, 19200);
    EXPECT_EQ(r.invocation->global.timeout_s, 0);

    r = parse({"--port", "a=/dev/ttyUSB0", "--port", "/dev/ttyUSB1", "backup", "b"});
    ASSERT_TRUE(r.invocation) << r.text;
    EXPECT_EQ(joined(r.invocation->global.ports), "a=/dev/ttyUSB0|/dev/ttyUSB1");

    struct Flags {
        std::vector<std::string> words;
        bool Command::*flag;
    };
    // The same letter means different things by command: -n is no_clobber for get but dry_run for
    // backup. --content, -c and --checksum end up in one flag.
    const Flags flags[] = {
        {{"get", "-r", "A"}, &Command::recursive},
        {{"put", "--recursive", "a"}, &Command::recursive},
        {{"get", "-n", "A"}, &Command::no_clobber},
        {{"put", "--no-clobber", "a"}, &Command::no_clobber},
        {{"rm", "--stop-on-error", "A"}, &Command::stop_on_error},
        {{"get", "--stop-on-error", "A"}, &Command::stop_on_error},
        {{"backup", "b", "-n"}, &Command::dry_run},
        {{"restore", "b", "--dry-run"}, &Command::dry_run},
        {{"backup", "b", "--delete"}, &Command::delete_gone},
        {{"restore", "b", "-v"}, &Command::verbose},
        {{"verify", "b", "--content"}, &Command::content},
        {{"backup", "b", "-c"}, &Command::content},
        {{"backup", "b", "--checksum"}, &Command::content},
    };
    for (const auto& f : flags) {
        r = parse(f.words);
        ASSERT_TRUE(r.invocation) << joined(f.words) << r.text;
        EXPECT_TRUE(r.invocation->command.*f.flag) << joined(f.words);
    }
}

TEST(CommandLine, UsageErrorsExitWithTwoAndOneLine) {
    // Several rows sit right next to an accepted limit: 256 for chkdsk beside the accepted 255,
    // 65536 for --params, 0 and 4 for a format type of 1 to 3. A row here must fail in parsing
    // alone, since no device or file is involved.
    const std::vector<std::string> bad[] = {
        {"frobnicate"},
        {"--speed", "57600", "ls"},
        {"--speed", "fast", "ls"},
        {"--timeout", "0", "ls"},
        {"--timeout", "-5", "ls"},
        {"get"},
        {"get", "A", "-o", "x", "-d", "y"},
        {"cp", "A"},
        {"mv", "A"},
        {"ls", "-h", "A", "B"},  // -h is ls's sizes, not help
        {"mkdir"},
        {"mkdir", "A", "B"},
        {"format", "4"},
        {"format", "0"},
        {"format", "--params", "1", "2", "3"},
        {"format", "--params", "1", "2", "3", "65536"},
        {"chkdsk", "256"},
        {"sysfile"},
        {"sysfile", "get"},
        {"ls", "A", "B"},
        {"ls", "--bogus"},
        {"backup"},
        {"backup", "a", "b", "c"},
        {"verify", "a", "b"},
        {"verify", "a", "--delete"},
        {"verify", "a", "--verify"},  // verify --content is the check of a backup
        {"get", "A", "--no-verify"},
        {"backup", "a", "--verify", "--no-verify"},
        {"ports", "x"},
    };
    for (const auto& words : bad) {
        const ParseResult r = parse(words);
        EXPECT_FALSE(r.invocation) << joined(words);
        EXPECT_EQ(r.exit_code, kExitUsage) << joined(words);
        EXPECT_TRUE(r.to_stderr) << joined(words);
        EXPECT_EQ(r.text.rfind("hostlink: ", 0), 0u) << r.text;
        EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 1) << r.text;
    }
    EXPECT_NE(parse({"--speed", "57600", "ls"}).text.find("unsupported speed 57600"), std::string::npos);
}

// A mistake is named in the program's words: which command or option, what it takes, and the
// closest names to a mistyped one.
TEST(CommandLine, UsageErrorsSayWhichOptionAndWhatItTakes) {
    // The expected text is the bare error. Where two names are suggested the closer one comes
    // first: verion is one letter short of version and two letters off verify. frobnicate is near
    // nothing and gets no suggestion.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"lss"}, "unknown command 'lss' (did you mean ls?)"},
        {{"gte", "A"}, "unknown command 'gte' (did you mean get?)"},
        {{"--json", "verion"}, "unknown command 'verion' (did you mean version or verify?)"},
        {{"sysfile", "got", "x"}, "sysfile: unknown command 'got' (did you mean get?)"},
        {{"sysfile"}, "sysfile: give one of get, put"},
        {{"get", "--recursiv", "A"}, "get: unknown option --recursiv (did you mean --recursive?)"},
        {{"backup", "b", "--dry-rn"}, "backup: unknown option --dry-rn (did you mean --dry-run?)"},
        // A program option mistyped before the command reaches the command.
        {{"--prot", "x", "ls"}, "ls: unknown option --prot (did you mean --port?)"},
        // ... and one typed after the command is named where it goes, not offered as its own look-alike.
        {{"backup", "b", "--json"}, "backup: --json goes before the command: hostlink --json backup ..."},
        {{"sysfile", "get", "--port=/dev/ttyS1", "x"},
         "sysfile get: --port goes before the command: hostlink --port DEV sysfile get ..."},
        {{"ls", "--emulator"}, "ls: --emulator goes before the command: hostlink --emulator[=DIR] ls ..."},
        {{"ls", "-x"}, "ls: unknown option -x"},
        {{"ls", "-lah"}, "ls: unknown option -a"},  // the letter not known, not the rest of the cluster
        {{"verify", "a", "--delete"}, "verify: unknown option --delete"},
        {{"ports", "x"}, "ports: unexpected argument 'x'"},
        {{"ls", "A", "B"}, "ls: takes at most 1 argument (path), given 2"},
        {{"cp", "A"}, "cp: takes at least 2 arguments (names), given 1"},
        {{"backup", "a", "b", "c"}, "backup: takes 1 to 2 arguments (dir), given 3"},
        {{"format", "--params", "1", "2", "3"}, "format: --params takes 4 values, given 3"},
        {{"get"}, "get: missing files (Device files, patterns, or with -r folders)"},
        {{"get", "A", "--output"}, "get: --output needs a value (FILE)"},
        {{"--port"}, "--port needs a value (DEV)"},
        {{"format", "4"}, "format: type: '4' is not between 1 and 3"},
        {{"get", "A", "-o", "x", "-d", "y"}, "get: --output and --directory do not go together: give one"},
    };
    for (const auto& [words, error] : cases) {
        const ParseResult r = parse(words);
        EXPECT_EQ(r.error, error) << joined(words);
        // text is error with its frame: the program's name in front, the hint and the newline
        // behind. For ls -x that gives hostlink: ls: unknown option -x (see hostlink --help).
        EXPECT_EQ(r.text, "hostlink: " + std::string(error) + " (see hostlink --help)\n");
    }
}

TEST(CommandLine, HelpListsCommandsAndExitCodes) {
    // Asking for help gives no invocation but counts as success: the exit code is 0 and the text
    // is not meant for standard error.
    const ParseResult top = parse({"--help"});
    EXPECT_FALSE(top.invocation);
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_FALSE(top.to_stderr);
    for (const char* word : {"ls",
                             "get",
                             "put",
                             "cp",
                             "mv",
                             "rm",
                             "mkdir",
                             "rmdir",
                             "cd",
                             "format",
                             "chkdsk",
                             "time",
                             "battery",
                             "version",
                             "reset",
                             "sysfile",
                             "batch",
                             "backup",
                             "restore",
                             "verify",
                             "ports",
                             "--version",
                             "23",
                             "HOSTLINK_PORT",
                             "HOSTLINK_TRACE",
                             "130",
                             "busy"})
        EXPECT_NE(top.text.find(word), std::string::npos) << word;
    // No words at all prints the same help, but as a usage error: the text is equal while the exit
    // code and the stream differ, so a script that forgot its command still notices.
    const ParseResult bare = parse({});
    EXPECT_EQ(bare.exit_code, kExitUsage);
    EXPECT_TRUE(bare.to_stderr);
    EXPECT_EQ(bare.text, top.text);
    const ParseResult get = parse({"get", "--help"});
    EXPECT_EQ(get.exit_code, 0);
    EXPECT_NE(get.text.find("--directory"), std::string::npos) << get.text;
}

TEST(CommandLine, SpeedsOfTheLibrary) {
    for (int baud : {38400, 19200, 9600, 4800, 2400, 1200, 600, 300}) EXPECT_TRUE(is_supported_speed(baud)) << baud;
    for (int baud : {0, 110, 57600, 115200, -9600}) EXPECT_FALSE(is_supported_speed(baud)) << baud;
}

TEST(CommandLine, VersionIsTheProjectsAndExitsZero) {
    const ParseResult r = parse({"--version"});
    EXPECT_FALSE(r.invocation);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.text, "hostlink " HOSTLINK_VERSION "\n");
}

TEST(BatchLine, QuotesGroupWordsAndBackslashesStay) {
    // In the raw string the backslashes are single, as a user types them in a batch file. Quotes
    // group a word and are dropped, while backslashes are not escapes, so device paths can be
    // written as they are.
    auto r = parse_batch_line(R"(get "\LOGS\LOG01.TXT" -o "my file.txt")");
    ASSERT_TRUE(r.invocation) << r.text;
    EXPECT_EQ(joined(r.invocation->command.args), "\\LOGS\\LOG01.TXT");
    EXPECT_EQ(r.invocation->command.output_path, "my file.txt");

    r = parse_batch_line("  mkdir   NEW  ");
    ASSERT_TRUE(r.invocation);
    EXPECT_EQ(r.invocation->command.verb, Verb::mkdir);

    // Some lines that are fine for the program itself are refused inside a batch: another batch,
    // backup and ports, and a global option such as --port in front of the command.
    for (const char* bad :
         {"batch x", "mount /mnt", "--port /dev/x ls", "nonsense", "cp A", "backup /tmp/b", "ports"}) {
        r = parse_batch_line(bad);
        EXPECT_FALSE(r.invocation) << bad;
        EXPECT_FALSE(r.error.empty()) << bad;
    }
    // A lone carriage return counts as blank because it is what an empty line with Windows line
    // ends leaves once the newline is cut off. '#' starts a comment only as the first character
    // that is not blank, which the next list checks.
    for (const char* skip : {"", "   ", "\t", "# a comment", "   # indented", "\r"})
        EXPECT_TRUE(is_blank_or_comment(skip)) << skip;
    for (const char* run : {"ls", " ls # not a comment start"}) EXPECT_FALSE(is_blank_or_comment(run));
}

TEST(Plans, DownloadsLandUnderTheirNames) {
    // One folder exists as far as the planner can tell, so the same kind of value is a file name
    // or a folder by this answer alone: copy.txt names the file, existing gives existing/A.
    const auto is_dir = [](const std::string& p) { return p == "existing"; };
    struct Case {
        std::vector<std::string> files;
        std::string o, d;
        std::vector<std::pair<std::string, std::string>> moves;
        bool refused;
    };
    // Device names get '\' as separator, so LOGS/LOG01.TXT is asked for as LOGS\LOG01.TXT, while
    // the local side keeps just the last part. out and out/ both give a single slash. Two files
    // cannot share the one name copy.txt, and LOGS/ ends without a file name, so both are refused.
    const Case cases[] = {
        {{"MEMO.TXT"}, "", "", {{"MEMO.TXT", "MEMO.TXT"}}, false},
        {{"LOGS/LOG01.TXT", "\\A.BIN"}, "", "", {{"LOGS\\LOG01.TXT", "LOG01.TXT"}, {"\\A.BIN", "A.BIN"}}, false},
        {{"LOGS/LOG01.TXT"}, "", "out/", {{"LOGS\\LOG01.TXT", "out/LOG01.TXT"}}, false},
        {{"A", "B"}, "", "out", {{"A", "out/A"}, {"B", "out/B"}}, false},
        {{"A"}, "copy.txt", "", {{"A", "copy.txt"}}, false},
        {{"LOGS\\A"}, "existing", "", {{"LOGS\\A", "existing/A"}}, false},
        {{"A", "B"}, "copy.txt", "", {}, true},
        {{"LOGS/"}, "", "", {}, true},
    };
    for (const auto& c : cases) {
        const Plan p = plan_downloads(c.files, c.o, c.d, is_dir);
        EXPECT_EQ(!p.error.empty(), c.refused) << joined(c.files);
        // Sizes must agree before the loop, which indexes c.moves by the plan's length. Refused
        // rows expect no moves, so a plan with an error may not be half filled.
        ASSERT_EQ(p.moves.size(), c.moves.size()) << joined(c.files);
        for (std::size_t i = 0; i < p.moves.size(); ++i) {
            EXPECT_EQ(p.moves[i].from, c.moves[i].first);
            EXPECT_EQ(p.moves[i].to, c.moves[i].second);
        }
    }
}

TEST(Plans, PutTakesTheLastArgumentAsTargetWhenItIsNoLocalFile) {
    const auto is_file = [](const std::string& p) { return p == "a.txt" || p == "dir/b.txt"; };
    struct Case {
        std::vector<std::string> args;
        const char* sources;
        std::optional<std::string> target;
    };
    // The last of several arguments is a target when is_file denies it: dir/b.txt is a local file
    // and stays a source, LOGS is not and becomes the target. A mistyped last file name is hence
    // taken for a device name.
    const Case cases[] = {
        {{"a.txt"}, "a.txt", std::nullopt},
        // A single argument is always a local file, even a missing one (reported before the link is used).
        {{"missing.txt"}, "missing.txt", std::nullopt},
        {{"a.txt", "dir/b.txt"}, "a.txt|dir/b.txt", std::nullopt},
        {{"a.txt", "dir/b.txt", "LOGS"}, "a.txt|dir/b.txt", "LOGS"},
        {{"photos", "PICS/"}, "photos", "PICS/"},
    };
    for (const auto& c : cases) {
        const PutArgs a = split_put_args(c.args, is_file);
        EXPECT_EQ(joined(a.sources), c.sources) << joined(c.args);
        EXPECT_EQ(a.target, c.target) << joined(c.args);
    }
}

TEST(Plans, PutsGoIntoAFolderOrTakeTheTargetsNameAsCpDoes) {
    struct Case {
        std::vector<std::string> sources;
        std::string target;
        bool into_folder;
        std::vector<std::pair<std::string, std::string>> moves;  // empty: refused
    };
    // Whether the target is a folder is passed in, so the planner just joins names: a.txt with
    // /LOGS/SUB/ and true gives \LOGS\SUB\a.txt, and LOGS/NEW.TXT with false is the full new name.
    // A trailing slash on a source is dropped for the name but kept in from. '/' has no last part
    // to take a name from, and the device has no form for ŝ.
    const Case cases[] = {
        {{"a.txt"}, "", true, {{"a.txt", "a.txt"}}},
        {{"dir/b.txt"}, "", true, {{"dir/b.txt", "b.txt"}}},
        {{"a.txt", "dir/b.txt"}, "LOGS", true, {{"a.txt", "LOGS\\a.txt"}, {"dir/b.txt", "LOGS\\b.txt"}}},
        {{"a.txt"}, "/LOGS/SUB/", true, {{"a.txt", "\\LOGS\\SUB\\a.txt"}}},
        {{"a.txt"}, "LOGS/NEW.TXT", false, {{"a.txt", "LOGS\\NEW.TXT"}}},
        {{"photos/"}, "PICS", false, {{"photos/", "PICS"}}},
        {{"photos/"}, "", true, {{"photos/", "photos"}}},
        {{"a.txt", "dir/b.txt"}, "NEW", false, {}},  // several sources need a folder
        {{"/"}, "", true, {}},
        {{"ŝ.txt"}, "", true, {}},
        {{"a.txt"}, "ŝ", true, {}},
    };
    for (const auto& c : cases) {
        const Plan p = plan_uploads(c.sources, c.target, c.into_folder);
        EXPECT_EQ(p.error.empty(), !c.moves.empty()) << joined(c.sources) << " " << c.target;
        ASSERT_EQ(p.moves.size(), c.moves.size()) << joined(c.sources);
        for (std::size_t i = 0; i < p.moves.size(); ++i) {
            EXPECT_EQ(p.moves[i].from, c.moves[i].first);
            EXPECT_EQ(p.moves[i].to, c.moves[i].second);
        }
    }
}

TEST(Plans, ATargetIsAFolderByItsFormWhenItEndsInASeparator) {
    // The character 表 is the bytes 0x95 0x5C on the device, and 0x5C by itself is a backslash. The
    // row with that character alone makes sure that the end of such a name is not taken for a
    // separator.
    const std::pair<const char*, bool> cases[] = {
        {"LOGS/", true}, {"LOGS\\", true}, {"/", true},   {"LOGS", false},
        {"", false},     {"表", false},    {"表/", true}, {"A/B", false},
    };
    for (const auto& [typed, folder] : cases) EXPECT_EQ(names_a_folder(typed), folder) << typed;
}

}  // namespace
}  // namespace hostlink::cli
