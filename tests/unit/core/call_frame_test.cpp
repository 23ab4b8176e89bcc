// The frame every export runs in: busy flag, request block, the modal run of
// one exchange, and what reaches the caller through the return value and err.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "scripted_device.h"

namespace hostlink::testing {
namespace {

// Out-buffers and values the exports are called with.
struct Buffers {
    std::uint8_t version[8]{};
    // Used in both directions: gtime writes into it and stime sends it. The six distinct start
    // values give stime a payload without further setup.
    std::uint8_t clock[6]{1, 2, 3, 4, 5, 6};
    std::uint8_t sys[512]{};
    std::uint8_t entries[22 * 4]{};
    // -7 marks an output that has not been written. Tests look for it after a failed call, so a
    // scripted success has to deliver something else: dir gives 9, and the battery bytes 1, 2, 0,
    // 0 give 513.
    int dir_value = -7;
    int battery = -7;
    int code = -7;
    // Room for 512 characters and the closing NUL, which is as much as a check-disk text may fill.
    char text[513]{};
    int counts[2]{-7, -7};
};

// Bytes counting up from the seed: seed 1 gives 1 to 22. Neighbouring bytes differ, so no field of
// several bytes can be all 0xFF, which would make the entry invalid. Byte 8 is a field of its own,
// however, and seed 247 would turn it into 0xFF, so keep the seeds small.
Bytes valid_entry(std::uint8_t seed) {
    Bytes e(22);
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(seed + i);
    return e;
}

// Builds a successful directory answer: eight bytes of fields, with the directory value at offset
// 2 and the count at offset 6, followed by the entries. The count is written as passed and not
// taken from entries.size(), so the caller has to keep the two in step.
Bytes listing_page(std::uint16_t count, std::uint32_t dir_value, const std::vector<Bytes>& entries) {
    Bytes data(8, 0);
    wire::put_u32(data.data() + 2, dir_value);
    wire::put_u16(data.data() + 6, count);
    for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
    return response(command::Directory, 0, data);
}

// One export as a table row, so that a rule for the whole catalogue is checked in a single loop. A
// test scripts the Bench first, through succeed or with a failure of its own, and runs call on the
// same Bench afterwards.
struct Command {
    const char* name;
    // The first four bytes of the request; empty for the negotiation.
    Bytes header;
    std::function<int(Bench&, Buffers&, int*)> call;
    // Scripts the device (and the PC side) for a successful call.
    std::function<void(Bench&)> succeed;
    // What the export returns when it succeeds. It differs from 0 for dir, which returns the
    // number of entries counted.
    int success_value = 0;
};

// The third and fourth header bytes hold the request length without the checksum, low byte first.
// For copy of "A" and "BC" that is 4 header bytes, 4 bytes of name lengths, and 2 + 3 bytes of
// names with their NULs, together 13. Changing an argument in a row therefore means changing its
// header too.
std::vector<Command> all_commands() {
    // The returned script captures code, data and subcode by value. It is stored in the table and
    // runs after this function has returned, when references to the parameters would dangle.
    auto answer = [](std::uint8_t code, Bytes data = {}, std::uint8_t subcode = 0) {
        return [=](Bench& b) { b.dev.respond(code, 0, data, subcode); };
    };
    return {
        {"nego",
         {},
         [](Bench& b, Buffers&, int* err) { return b.frame.nego(b.args, err); },
         [](Bench& b) { b.p.link.port_open = false; }},
        {"end", bytes({0, 0, 4, 0}), [](Bench& b, Buffers&, int* err) { return b.frame.end(b.args, err); },
         answer(command::End)},
        {"copy", bytes({1, 0, 13, 0}),
         [](Bench& b, Buffers&, int* err) { return b.frame.copy(b.args, "A", "BC", err); }, answer(command::Copy)},
        {"del", bytes({2, 0, 5, 0}), [](Bench& b, Buffers&, int* err) { return b.frame.del(b.args, "F", err); },
         answer(command::Delete)},
        {"dir", bytes({3, 1, 5, 0}),
         [](Bench& b, Buffers& o, int* err) {
             // The capacity is passed in bytes: 88, room for four entries. The scripted page holds
             // one, so the call stores one and returns 1.
             return b.frame.dir(b.args, "\\", o.entries, sizeof o.entries, &o.dir_value, err);
         },
         [](Bench& b) { b.dev.respond(listing_page(1, 9, {valid_entry(1)})); }, 1},
        {"format", bytes({4, 2, 12, 0}),
         [](Bench& b, Buffers&, int* err) { return b.frame.format(b.args, 1, 2, 3, 4, 2, err); },
         answer(command::Format)},
        {"stdform", bytes({4, 3, 12, 0}), [](Bench& b, Buffers&, int* err) { return b.frame.stdform(b.args, 3, err); },
         answer(command::Format)},
        {"ren", bytes({5, 0, 13, 0}), [](Bench& b, Buffers&, int* err) { return b.frame.ren(b.args, "A", "BC", err); },
         answer(command::Rename)},
        {"reset", bytes({6, 0, 4, 0}), [](Bench& b, Buffers&, int* err) { return b.frame.reset(b.args, err); },
         answer(command::Reset)},
        {"ver", bytes({7, 0, 4, 0}), [](Bench& b, Buffers& o, int* err) { return b.frame.ver(b.args, o.version, err); },
         answer(command::Version, Bytes(8, 0x31))},
        {"download", bytes({8, 0, 5, 0}),
         [](Bench& b, Buffers&, int* err) { return b.frame.download(b.args, "F", "C:\\f", err); },
         [](Bench& b) {
             // A download needs two things from the device: the answer to its request and then the
             // file itself, here one without content.
             b.dev.respond(download_response(0, 0, 0, 0));
             b.dev.serve_file({});
         }},
        {"upload", bytes({9, 0, 16, 0}),
         [](Bench& b, Buffers&, int* err) { return b.frame.upload(b.args, "C:\\f", "F", err); },
         answer(command::Upload)},
        {"mkdir", bytes({10, 0, 5, 0}), [](Bench& b, Buffers&, int* err) { return b.frame.mkdir(b.args, "D", err); },
         answer(command::MakeDirectory)},
        {"rmdir", bytes({11, 0, 5, 0}), [](Bench& b, Buffers&, int* err) { return b.frame.rmdir(b.args, "D", err); },
         answer(command::RemoveDirectory)},
        {"chdir", bytes({12, 0, 5, 0}), [](Bench& b, Buffers&, int* err) { return b.frame.chdir(b.args, "D", err); },
         answer(command::ChangeDirectory)},
        {"gtime", bytes({13, 0, 4, 0}),
         [](Bench& b, Buffers& o, int* err) { return b.frame.gtime(b.args, o.clock, err); },
         answer(command::GetClock, Bytes(6, 0x32))},
        {"stime", bytes({14, 0, 10, 0}),
         [](Bench& b, Buffers& o, int* err) { return b.frame.stime(b.args, o.clock, err); }, answer(command::SetClock)},
        {"gpower", bytes({15, 0, 4, 0}),
         [](Bench& b, Buffers& o, int* err) { return b.frame.gpower(b.args, &o.battery, err); },
         answer(command::Battery, bytes({1, 2, 0, 0}))},
        {"gsysfile", bytes({16, 0, 4, 0}),
         [](Bench& b, Buffers& o, int* err) { return b.frame.gsysfile(b.args, o.sys, err); },
         answer(command::GetSysfile, Bytes(512, 0x33))},
        {"ssysfile", bytes({17, 0, 4, 0}),
         [](Bench& b, Buffers& o, int* err) { return b.frame.ssysfile(b.args, o.sys, err); },
         answer(command::SetSysfile)},
        {"chkdsk", bytes({18, 0, 4, 0}),
         [](Bench& b, Buffers& o, int* err) { return b.frame.chkdsk(b.args, 0, &o.code, o.text, o.counts, err); },
         answer(command::CheckDisk, bytes({1, 0, 2, 0}), 0)},
    };
}

// Recomputes the checksum independently of the code under test. The bytes are added up, the sum is
// inverted and the low eight bits are kept: the end request 00 00 04 00 sums to 0x04, which gives
// 0xFB.
std::uint8_t ones_complement_sum(const Bytes& body) {
    unsigned sum = 0;
    for (std::uint8_t b : body) sum += b;
    return static_cast<std::uint8_t>(~sum);
}

// The calls that reach the device run over every delivery of its bytes.
class Frame : public ::testing::TestWithParam<Delivery> {};
// Runs each TEST_P of this suite once per delivery. The value takes effect through Bench
// b(GetParam()); a plain Bench b would repeat the same default run for each delivery.
INSTANTIATE_TEST_SUITE_P(Deliveries, Frame, kEveryDelivery, delivery_name);

TEST_P(Frame, EveryCommandReportsZeroOnSuccess) {
    for (const auto& c : all_commands()) {
        Bench b(GetParam());
        Buffers o;
        c.succeed(b);
        // Starts at a value other than 0, so the check below shows that success really writes 0
        // instead of leaving err alone.
        int err = 12345;
        EXPECT_EQ(c.call(b, o, &err), c.success_value) << c.name;
        EXPECT_EQ(err, 0) << c.name;
        EXPECT_FALSE(b.p.busy) << c.name << ": the busy flag is released";
        // The counts are compared with each other and not with a fixed number: however many blocks
        // a command obtained, they must all be back when it returns.
        EXPECT_EQ(b.p.blocks_released, b.p.blocks_obtained) << c.name;
        ASSERT_FALSE(b.p.sent_blocks.empty()) << c.name;
        EXPECT_EQ(b.p.sent_blocks.back().port(), 1) << c.name;
        EXPECT_EQ(b.p.sent_blocks.back().speed_code(), 3) << c.name;
        if (c.header.empty()) {
            EXPECT_TRUE(b.dev.requests.empty()) << c.name << ": the negotiation sends no packet";
            EXPECT_EQ(b.dev.hellos, 1) << c.name;
            // The checks below take a packet apart, and front() on the empty request list would be
            // undefined behaviour.
            continue;
        }
        ASSERT_EQ(b.dev.requests.size(), 1u) << c.name;
        const Bytes& r = b.dev.requests.front();
        ASSERT_GE(r.size(), 5u) << c.name;
        EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), c.header) << c.name;
        // The length word covers header and payload but not the checksum, so the request on the
        // line is one byte longer: reset announces 4 and sends 5.
        EXPECT_EQ(r.size(), wire::get_u16(r.data() + 2) + 1u) << c.name;
        EXPECT_EQ(r.back(), ones_complement_sum(Bytes(r.begin(), r.end() - 1))) << c.name;
    }
}

// A device status goes through err unchanged, while the return value is -1 for all exports. The
// negotiation sends no request that a status could answer, so its failure is made on the PC side:
// the port is closed and cannot be opened.
TEST_P(Frame, EveryCommandReportsItsFailureThroughErr) {
    for (const auto& c : all_commands()) {
        Bench b(GetParam());
        Buffers o;
        int expected = 9;
        if (c.header.empty()) {
            b.p.link.port_open = false;
            b.p.link.port_can_open = false;
            expected = LinkFailed;
        } else {
            b.dev.respond(c.header[0], 9);
        }
        int err = 0;
        EXPECT_EQ(c.call(b, o, &err), -1) << c.name;
        EXPECT_EQ(err, expected) << c.name;
        EXPECT_FALSE(b.p.busy) << c.name;
    }
}

// The caller sees only the code; the frame keeps who failed and why, so that
// a device's status 2 or 3 is not taken for our own code of the same value.
TEST_P(Frame, LastOutcomeKeepsTheCauseBehindTheCode) {
    Bytes erased_entry(22, 0xFF);
    struct Case {
        const char* what;
        std::function<void(Bench&)> script;
        std::function<int(Bench&, int*)> call;
        int err;
        Cause cause;
    };
    // Captures the pointer and not the text. The string behind it must outlive the table, which is
    // why long_name is a named local and not a temporary.
    auto del = [](const char* name) { return [=](Bench& b, int* err) { return b.frame.del(b.args, name, err); }; };
    // Static storage lets the captureless lambda below use the array. Its content carries over
    // from case to case, so no check here may rely on it.
    static std::uint8_t entries[22 * 4];
    auto dir = [](Bench& b, int* err) { return b.frame.dir(b.args, "\\", entries, sizeof entries, nullptr, err); };
    auto download = [](Bench& b, int* err) { return b.frame.download(b.args, "F", "f", err); };
    // One character more than the 126 that del accepts.
    const std::string long_name(127, 'N');
    // Several rows share a code and differ in the cause. LinkBusy comes from a running call and
    // from a port held by another process; SystemError comes from the PC file and from the request
    // block. Comparing err alone could not tell them apart.
    const Case cases[] = {
        {"name too long", [](Bench&) {}, del(long_name.c_str()), ArgumentTooLong, Cause::ArgumentRefused},
        {"device status 3", [](Bench& b) { b.dev.respond(command::Delete, 3); }, del("F"), 3, Cause::DeviceStatus},
        {"erased directory entry", [&](Bench& b) { b.dev.respond(listing_page(1, 0, {erased_entry})); }, dir,
         BadDirectoryEntry, Cause::IncompleteAnswer},
        {"device status 2 to a listing", [](Bench& b) { b.dev.respond(command::Directory, 2); }, dir, 2,
         Cause::DeviceStatus},
        {"another call runs", [](Bench& b) { b.p.busy = true; }, del("F"), LinkBusy, Cause::CallBusy},
        {"another process holds the port", [](Bench& b) { b.p.link.owned = false; }, del("F"), LinkBusy,
         Cause::PortBusy},
        {"PC file cannot be created", [](Bench& b) { b.p.files.create_fails = true; }, download, SystemError,
         Cause::PcSide},
        {"request block unavailable", [](Bench& b) { b.p.block_fails = true; }, del("F"), SystemError,
         Cause::NotStarted},
        {"device cancels the request", [](Bench& b) { b.dev.reply_raw(bytes({wire::CAN})); }, del("F"), LinkFailed,
         Cause::DeviceCancelled},
        {"success", [](Bench& b) { b.dev.respond(command::Delete, 0); }, del("F"), 0, Cause::Success},
    };
    for (const auto& c : cases) {
        Bench b(GetParam());
        // An earlier failure must not colour this call's outcome.
        int earlier = 0;
        // Runs before the script, while the busy flag is free and the port usable, so that the
        // long name is what fails. The refusal happens before any exchange and uses up no scripted
        // answer.
        b.frame.del(b.args, long_name.c_str(), &earlier);
        c.script(b);
        int err = 12345;
        c.call(b, &err);
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(b.frame.last_outcome().public_code(), c.err) << c.what;
        EXPECT_EQ(b.frame.last_outcome().cause(), c.cause) << c.what;
    }
}

TEST(CallFrameBusy, HeldBusyFlagRefusesEveryCommandAndTouchesNothing) {
    for (const auto& c : all_commands()) {
        Bench b;
        Buffers o;
        // Everything else is prepared for success, which leaves the busy flag as the one reason
        // for the refusal.
        c.succeed(b);
        b.p.busy = true;  // another exchange runs
        // 77 marks the policy of the exchange already running. Finding it unchanged after the call
        // shows that the frame tests the flag before it sets up a policy of its own.
        b.p.engine.policy().overall_seconds = 77;
        b.args.display_mode = 5;
        int err = 0;
        EXPECT_EQ(c.call(b, o, &err), -1) << c.name;
        EXPECT_EQ(err, LinkBusy) << c.name;
        EXPECT_TRUE(b.p.busy) << c.name << ": the flag is not ours to release";
        EXPECT_EQ(b.p.engine.policy().overall_seconds, 77) << c.name << ": the policy in force is not touched";
        EXPECT_EQ(b.p.blocks_obtained, 0) << c.name;
        EXPECT_EQ(b.p.dialogs, 0) << c.name;
        EXPECT_EQ(b.p.downloads_created + b.p.uploads_opened, 0) << c.name;
        EXPECT_TRUE(b.p.link.writes.empty()) << c.name;
    }
}

TEST(CallFrameBusy, HeldBusyFlagLeavesTheCallersNamesUnread) {
    // One byte without a terminator: measuring it reads past its end, which
    // the sanitizers of the native build report. A refused call must not
    // look at the caller's strings at all; they may belong to a caller that
    // is itself in the middle of changing them.
    const auto unterminated = std::make_unique<char[]>(1);
    unterminated[0] = 'A';
    const char* name = unterminated.get();
    struct Case {
        const char* what;
        std::function<int(Bench&, int*)> call;
    };
    // The exports that take a name for the device. In download and upload the PC path is an
    // ordinary literal, so a report can come from the device name alone.
    const Case cases[] = {
        {"copy", [&](Bench& b, int* err) { return b.frame.copy(b.args, name, name, err); }},
        {"ren", [&](Bench& b, int* err) { return b.frame.ren(b.args, name, name, err); }},
        {"del", [&](Bench& b, int* err) { return b.frame.del(b.args, name, err); }},
        {"mkdir", [&](Bench& b, int* err) { return b.frame.mkdir(b.args, name, err); }},
        {"rmdir", [&](Bench& b, int* err) { return b.frame.rmdir(b.args, name, err); }},
        {"chdir", [&](Bench& b, int* err) { return b.frame.chdir(b.args, name, err); }},
        {"dir", [&](Bench& b, int* err) { return b.frame.dir(b.args, name, nullptr, 0, nullptr, err); }},
        {"download", [&](Bench& b, int* err) { return b.frame.download(b.args, name, "C:\\f", err); }},
        {"upload", [&](Bench& b, int* err) { return b.frame.upload(b.args, "C:\\f", name, err); }},
    };
    for (const Case& c : cases) {
        Bench b;
        b.p.busy = true;
        int err = 0;
        // These two checks can pass even if the name was read. What fails the test in that case is
        // the sanitizer's report, so a build without sanitizers proves less here.
        EXPECT_EQ(c.call(b, &err), -1) << c.what;
        EXPECT_EQ(err, LinkBusy) << c.what;
    }
}

// Covers both ends of a block's life. When the release fails, the exchange has already run and the
// device has answered with success. The out values must still be unwritten and the file
// uncommitted, so results may be handed over only once the block has been released.
TEST_P(Frame, RequestBlockThatCannotBeObtainedOrReleasedIsASystemError) {
    for (const bool obtain : {true, false}) {
        for (const auto& c : all_commands()) {
            Bench b(GetParam());
            Buffers o;
            c.succeed(b);
            (obtain ? b.p.block_fails : b.p.release_fails) = true;
            int err = 0;
            EXPECT_EQ(c.call(b, o, &err), -1) << c.name << (obtain ? " obtain" : " release");
            EXPECT_EQ(err, SystemError) << c.name << (obtain ? " obtain" : " release");
            EXPECT_FALSE(b.p.busy) << c.name;
            // An idle line can be expected for the obtain case alone, since a failing release
            // shows up after the exchange.
            if (obtain) {
                EXPECT_EQ(b.p.dialogs, 0) << c.name;
                EXPECT_TRUE(b.p.link.writes.empty()) << c.name;
            }
            EXPECT_FALSE(b.p.files.committed) << c.name;
            EXPECT_EQ(o.battery, -7) << c.name << ": nothing is handed out";
            EXPECT_EQ(o.dir_value, -7) << c.name;
        }
    }
}

// The engine still holds ResultOk from the reset when the second dialog fails to start. A frame
// that read the result without noting the failed start would report that old success.
TEST_P(Frame, DialogThatCannotRunNeverReportsAnEarlierOutcome) {
    for (const auto& c : all_commands()) {
        Bench b(GetParam());
        Buffers o;
        // An earlier exchange that succeeded.
        b.dev.respond(command::Reset, 0);
        int err = 0;
        ASSERT_EQ(b.frame.reset(b.args, &err), 0);
        ASSERT_EQ(b.p.engine.result(), ResultOk);
        // Drops what the reset wrote, so that the check for an empty list below speaks of the
        // second call alone.
        b.p.link.writes.clear();

        // Has to follow the reset: the script for nego closes the port, and reset does not open a
        // closed one.
        c.succeed(b);
        b.p.dialog_fails = true;
        err = 0;
        EXPECT_EQ(c.call(b, o, &err), -1) << c.name;
        EXPECT_NE(err, 0) << c.name;
        EXPECT_TRUE(b.p.link.writes.empty()) << c.name;
        EXPECT_FALSE(b.p.busy) << c.name;
        EXPECT_FALSE(b.p.files.committed) << c.name;
    }
}

// ------------------------------------------------------------- negotiation

// A caller that passes no buffer gets the total, whatever capacity it names.
TEST_P(Frame, ListingWithoutABufferOnlyCounts) {
    Bench b(GetParam());
    b.dev.respond(listing_page(2, 9, {valid_entry(1), valid_entry(2)}));
    int err = 12345;
    // 44 bytes would hold both entries, so the null pointer has to win over the capacity. The
    // pointer for the directory value is null as well and must be left out.
    EXPECT_EQ(b.frame.dir(b.args, "\\", nullptr, 44, nullptr, &err), 2);
    EXPECT_EQ(err, 0);
}

TEST_P(Frame, NegotiationProbesAnOpenPortWithAVersionExchange) {
    struct Case {
        const char* what;
        bool port_open;
        bool probe_answered;
        std::vector<std::uint8_t> exchanges;  // command codes of the blocks run
        int hellos;
    };
    const Case cases[] = {
        {"open port, version answered: no negotiation", true, true, {command::Version}, 0},
        {"open port, probe refused: negotiation on it", true, false, {command::Version, command::Negotiate}, 1},
        {"closed port: negotiation without probe", false, false, {command::Negotiate}, 1},
    };
    for (const auto& c : cases) {
        Bench b(GetParam());
        b.p.link.port_open = c.port_open;
        if (c.probe_answered) {
            b.dev.respond(command::Version, 0, Bytes(8, 0x44));
        } else {
            b.dev.reply_raw(Bytes{wire::CAN});
        }
        // Must end at 0 in the second case too, where the probe fails on the way: once the
        // negotiation succeeds, the caller hears nothing of the probe.
        int err = 12345;
        EXPECT_EQ(b.frame.nego(b.args, &err), 0) << c.what;
        EXPECT_EQ(err, 0) << c.what;
        std::vector<std::uint8_t> run;
        for (const auto& block : b.p.sent_blocks) run.push_back(block.command);
        EXPECT_EQ(run, c.exchanges) << c.what;
        EXPECT_EQ(b.dev.hellos, c.hellos) << c.what;
        EXPECT_TRUE(b.p.link.port_open) << c.what;
        EXPECT_FALSE(b.p.busy) << c.what;
    }
}

TEST_P(Frame, NegotiationThatFailsAfterAFailedProbeReportsItsOwnCode) {
    Bench b(GetParam());
    b.dev.reply_raw(Bytes{wire::CAN});                                            // the probe is refused
    // Silences only the calls with an empty write. Calls that carry bytes still reach the scripted
    // device, so the probe gets its CAN.
    b.p.device = [&](const Bytes& w) { return w.empty() ? Bytes{} : b.dev(w); };  // and no hello comes
    b.args.display_mode = 3;
    int err = 0;
    EXPECT_EQ(b.frame.nego(b.args, &err), -1);
    // A cancelled request gives LinkFailed, as the del row for it above shows. TimedOut therefore
    // comes from the negotiation and not from the probe before it.
    EXPECT_EQ(err, TimedOut);
    EXPECT_FALSE(b.p.link.port_open) << "a negotiation that did not succeed closes the port";
}

// -------------------------------------------------------------------- end

TEST_P(Frame, EndCommandClosesThePortWhateverItsOutcome) {
    struct Case {
        bool port_open_before;
        std::uint16_t status;
        int ret;
    };
    // The second row starts with a closed port and still expects a request and status 0, so end
    // opens the port itself. In the third the device refuses with 9, and the port has to be closed
    // all the same.
    for (const Case c : {Case{true, 0, 0}, Case{false, 0, 0}, Case{true, 9, -1}}) {
        Bench b(GetParam());
        b.p.link.port_open = c.port_open_before;
        b.dev.respond(command::End, c.status);
        int err = 12345;
        EXPECT_EQ(b.frame.end(b.args, &err), c.ret) << c.port_open_before << c.status;
        EXPECT_EQ(err, c.status);
        EXPECT_EQ(b.dev.requests, std::vector<Bytes>{bytes({0x00, 0x00, 0x04, 0x00, 0xFB})});
        EXPECT_FALSE(b.p.link.port_open);
        // Nothing but the negotiation and the end command opens it again.
        const std::size_t writes = b.p.link.writes.size();
        EXPECT_EQ(b.frame.reset(b.args, &err), -1);
        EXPECT_EQ(err, LinkFailed);
        // The number of writes is compared, because the end exchange has already filled the list.
        // An equal count means that reset was refused before a single byte went out.
        EXPECT_EQ(b.p.link.writes.size(), writes);
    }
}

}  // namespace
}  // namespace hostlink::testing
