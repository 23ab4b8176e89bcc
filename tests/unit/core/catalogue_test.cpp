// The command catalogue: argument checks, request payloads, and what each
// command takes from its response and hands to the caller.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "scripted_device.h"

namespace hostlink::testing {
namespace {

// Fill byte for the caller's buffers. Room that still holds it after a call counts as not written.
constexpr std::uint8_t kGuard = 0xA5;

// The body of the request the device saw, checksum dropped.
Bytes body_of(const Bytes& request) { return Bytes(request.begin(), request.end() - 1); }

// Appends by the string's size and not up to a NUL, so the tail may contain NULs. Such a tail has
// to be built with an explicit length, as in std::string("NEW\0", 4); from the bare literal the
// string would end before the NUL.
Bytes with_prefix(Bytes head, const std::string& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Every test but the refusals before any exchange runs over every delivery
// of the device's bytes.
class Catalogue : public ::testing::TestWithParam<Delivery> {};
INSTANTIATE_TEST_SUITE_P(Deliveries, Catalogue, kEveryDelivery, delivery_name);

// ------------------------------------------------------------ name checks

struct NameCommand {
    const char* name;
    std::uint8_t code;
    // The longest name accepted, counted without a NUL. One character more is refused.
    std::size_t limit;
    std::size_t name_offset;  // where the name starts in the request
    std::function<int(Bench&, const char*, int*)> call;
};

// The exports with a single device name. For upload the name starts at 6 because a two-byte length
// stands between header and name; in the other requests it follows the header directly. The rows
// fix the remaining arguments, so the tests vary nothing but the name.
const NameCommand kNameCommands[] = {
    {"del", command::Delete, 126, 4, [](Bench& b, const char* n, int* e) { return b.frame.del(b.args, n, e); }},
    {"dir", command::Directory, 126, 4,
     [](Bench& b, const char* n, int* e) {
         int value = 0;
         return b.frame.dir(b.args, n, nullptr, 0, &value, e);
     }},
    {"rmdir", command::RemoveDirectory, 126, 4,
     [](Bench& b, const char* n, int* e) { return b.frame.rmdir(b.args, n, e); }},
    {"chdir", command::ChangeDirectory, 126, 4,
     [](Bench& b, const char* n, int* e) { return b.frame.chdir(b.args, n, e); }},
    {"download", command::Download, 126, 4,
     [](Bench& b, const char* n, int* e) { return b.frame.download(b.args, n, "C:\\x", e); }},
    {"mkdir", command::MakeDirectory, 63, 4,
     [](Bench& b, const char* n, int* e) { return b.frame.mkdir(b.args, n, e); }},
    {"upload", command::Upload, 63, 6,
     [](Bench& b, const char* n, int* e) { return b.frame.upload(b.args, "C:\\x", n, e); }},
};

TEST_P(Catalogue, SingleNameUpToItsLimitIsSent) {
    for (const auto& c : kNameCommands) {
        Bench b(GetParam());
        b.dev.respond(c.code, 9);  // refused: the request is what counts here
        const std::string name(c.limit, 'n');
        int err = 0;
        EXPECT_EQ(c.call(b, name.c_str(), &err), -1) << c.name;
        EXPECT_EQ(err, 9) << c.name;
        ASSERT_EQ(b.dev.requests.size(), 1u) << c.name;
        const Bytes& r = b.dev.requests.front();
        // The length word at the limit: 4 + 126 = 130 for del, and 6 + 63 + 9 = 78 for upload. The
        // nine bytes follow the name: four for the size, two words of two bytes each and the
        // attribute byte.
        EXPECT_EQ(wire::get_u16(r.data() + 2), c.name_offset + c.limit + (c.code == command::Upload ? 9 : 0)) << c.name;
        EXPECT_EQ(std::string(r.begin() + static_cast<std::ptrdiff_t>(c.name_offset),
                              r.begin() + static_cast<std::ptrdiff_t>(c.name_offset + c.limit)),
                  name)
            << c.name;
    }
}

TEST(CatalogueChecks, SingleNameEmptyOrPastItsLimitIsRefusedWithoutAnExchange) {
    for (const auto& c : kNameCommands) {
        // An empty name gets the same code as one that is too long. This differs from copy and
        // ren, where an empty name gives SystemError.
        for (const std::string name : {std::string(c.limit + 1, 'n'), std::string()}) {
            Bench b;
            b.dev.respond(c.code, 0);
            int err = 0;
            EXPECT_EQ(c.call(b, name.c_str(), &err), -1) << c.name << " " << name.size();
            EXPECT_EQ(err, ArgumentTooLong) << c.name << " " << name.size();
            EXPECT_EQ(b.p.dialogs, 0) << c.name;
            EXPECT_EQ(b.p.blocks_obtained, 0) << c.name;
            // Matters for download and upload: the name has to be checked before the PC file is
            // created or opened, so that a refused call leaves the user's files alone.
            EXPECT_EQ(b.p.downloads_created + b.p.uploads_opened, 0) << c.name;
            EXPECT_TRUE(b.p.link.writes.empty()) << c.name;
            EXPECT_FALSE(b.p.busy) << c.name;
        }
    }
}

TEST_P(Catalogue, NamePairsOfCopyAndRename) {
    using Call = std::function<int(Bench&, const char*, const char*, int*)>;
    const std::pair<std::uint8_t, Call> commands[] = {
        {command::Copy, [](Bench& b, const char* x, const char* y, int* e) { return b.frame.copy(b.args, x, y, e); }},
        {command::Rename, [](Bench& b, const char* x, const char* y, int* e) { return b.frame.ren(b.args, x, y, e); }},
    };
    struct Case {
        std::size_t first, second;  // lengths; 0 is an empty name
        int err;                    // 0: sent
    };
    // Each name may have 62 characters. The rows 0/63 and 63/0 break both rules at once and expect
    // SystemError, so the test for an empty name has to come before the one for length, whichever
    // of the two names is empty.
    const Case cases[] = {
        {62, 62, 0},         {63, 1, ArgumentTooLong}, {1, 63, ArgumentTooLong}, {0, 1, SystemError},
        {1, 0, SystemError}, {0, 63, SystemError},     {63, 0, SystemError},
    };
    for (const auto& [code, call] : commands) {
        for (const auto& c : cases) {
            Bench b(GetParam());
            b.dev.respond(code, 0);
            const std::string first(c.first, 'a'), second(c.second, 'b');
            int err = 12345;
            EXPECT_EQ(call(b, first.c_str(), second.c_str(), &err), c.err ? -1 : 0)
                << int(code) << " " << c.first << "/" << c.second;
            EXPECT_EQ(err, c.err) << int(code) << " " << c.first << "/" << c.second;
            // Refused pairs end here: no request was sent, so there is nothing to take apart
            // below.
            if (c.err) {
                EXPECT_EQ(b.p.dialogs, 0);
                EXPECT_TRUE(b.p.link.writes.empty());
                continue;
            }
            ASSERT_EQ(b.dev.requests.size(), 1u);
            // 134 is 4 header bytes, two length words of 2 bytes and two names of 63, each being
            // 62 letters and a NUL. The checksum, which body_of drops, is the 135th byte.
            Bytes expected = bytes({code, 0, 134, 0, 63, 0, 63, 0});
            expected = with_prefix(expected, first);
            expected.push_back(0);
            expected = with_prefix(expected, second);
            expected.push_back(0);
            EXPECT_EQ(body_of(b.dev.requests.front()), expected) << "the longest request: 135 bytes on the line";
        }
    }
}

// ---------------------------------------------------------------- payloads

TEST_P(Catalogue, TwoNamePayloadCountsEachNul) {
    for (const std::uint8_t code : {command::Copy, command::Rename}) {
        Bench b(GetParam());
        b.dev.respond(code, 0);
        int err = 0;
        const int ret =
            code == command::Copy ? b.frame.copy(b.args, "A", "BC", &err) : b.frame.ren(b.args, "A", "BC", &err);
        EXPECT_EQ(ret, 0);
        // Both length words stand ahead of both names: 2 for "A" and 3 for "BC", NULs included.
        // The total is 4 + 4 + 2 + 3 = 13.
        EXPECT_EQ(b.last_request_body(), bytes({code, 0, 13, 0, 0x02, 0x00, 0x03, 0x00, 0x41, 0x00, 0x42, 0x43, 0x00}));
    }
}

TEST_P(Catalogue, FormatSendsItsTypeAsSubcodeAndTheLow16BitsOfEachParameter) {
    struct Case {
        int type;
        std::uint8_t subcode;
    };
    // Types 1 to 3 are sent as they are. Anything else, here 0, 4 and -1, falls back to 1 and is
    // not reported as an error.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 1}, Case{-1, 1}}) {
        Bench b(GetParam());
        b.dev.respond(command::Format, 0);
        int err = 0;
        // The parameters are cut to 16 bits and sent low byte first: 0x12345 loses its leading 1
        // and becomes 45 23, -1 becomes FF FF, and 0x8000 becomes 00 80.
        EXPECT_EQ(b.frame.format(b.args, 0x12345, -1, 0, 0x8000, c.type, &err), 0);
        EXPECT_EQ(b.last_request_body(), bytes({4, c.subcode, 12, 0, 0x45, 0x23, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80}))
            << c.type;
    }
}

TEST_P(Catalogue, StandardFormatSendsEightZeroBytes) {
    for (const int type : {2, 7}) {
        Bench b(GetParam());
        b.dev.respond(command::Format, 0);
        int err = 12345;
        EXPECT_EQ(b.frame.stdform(b.args, type, &err), 0);
        EXPECT_EQ(err, 0);
        // The type follows the same rule as in format, so 7 becomes subcode 1. The four parameters
        // are still sent, as zeros, which keeps the length at 12.
        EXPECT_EQ(b.last_request_body(), bytes({4, type == 2 ? 2 : 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
}

TEST_P(Catalogue, UploadPayloadAnnouncesTheFileWithItsAttributesMasked) {
    struct Case {
        std::uint8_t attributes;
        std::uint8_t sent;
    };
    // Bits 0 and 7 are cleared before sending, which amounts to a mask of 0x7E: 0x21 becomes 0x20,
    // 0x81 becomes 0x00, and 0x40 passes unchanged.
    for (const Case c : {Case{0x21, 0x20}, Case{0xFF, 0x7E}, Case{0x81, 0x00}, Case{0x40, 0x40}}) {
        Bench b(GetParam());
        // The announced size must equal the length of this content. 300 is 0x012C and goes out as
        // 2C 01 00 00, although the first value in facts below is 0.
        b.p.files.content = pattern(300);
        b.p.files.facts = UploadFacts{0, 0x6000, 0x5A21, c.attributes};
        b.dev.respond(command::Upload, 9);
        int err = 0;
        EXPECT_EQ(b.frame.upload(b.args, "C:\\pc.bin", "AB", &err), -1);
        EXPECT_EQ(err, 9);
        EXPECT_EQ(b.last_request_body(),
                  bytes({9, 0, 17, 0, 2, 0, 'A', 'B', 0x2C, 0x01, 0, 0, 0x00, 0x60, 0x21, 0x5A, c.sent}))
            << int(c.attributes);
        // The refusal with status 9 comes after the PC file was opened to announce it, so the
        // failing path has to close it too.
        EXPECT_TRUE(b.p.files.upload_closed);
    }
}

TEST_P(Catalogue, CheckDiskSendsTheLowByteOfItsModeAsSubcode) {
    struct Case {
        int mode;
        std::uint8_t subcode;
    };
    // Only the low eight bits of the mode are sent: 0x102 becomes 02 and -2 becomes FE. No mode is
    // refused for being out of range.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{0x1FF, 0xFF}, Case{0x102, 0x02}, Case{-2, 0xFE}}) {
        Bench b(GetParam());
        b.dev.respond(command::CheckDisk, 9);
        int code = 0, counts[2] = {};
        char text[513] = {};
        int err = 0;
        EXPECT_EQ(b.frame.chkdsk(b.args, c.mode, &code, text, counts, &err), -1);
        EXPECT_EQ(b.last_request_body(), bytes({18, c.subcode, 4, 0})) << c.mode;
    }
}

TEST_P(Catalogue, SetClockSendsTheSixBytesUnchanged) {
    Bench b(GetParam());
    b.dev.respond(command::SetClock, 0);
    // The bytes are passed on without a plausibility check, the 0xFF at the end included. The
    // length is 4 + 6 = 10.
    const std::uint8_t clock[6] = {0x19, 0x07, 0x14, 0x0C, 0x3B, 0xFF};
    int err = 12345;
    EXPECT_EQ(b.frame.stime(b.args, clock, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(b.last_request_body(), bytes({14, 0, 10, 0, 0x19, 0x07, 0x14, 0x0C, 0x3B, 0xFF}));
}

// ---------------------------------------------------------------- handlers

// Version, clock and system file: copied into the caller's buffer only by a
// successful response that holds them whole.
TEST_P(Catalogue, DataIsCopiedOnlyFromASuccessfulCompleteResponse) {
    struct Command {
        const char* name;
        std::uint8_t code;
        std::size_t size;
        std::function<int(Bench&, std::uint8_t*, int*)> call;
    };
    const Command commands[] = {
        {"ver", command::Version, 8, [](Bench& b, std::uint8_t* d, int* e) { return b.frame.ver(b.args, d, e); }},
        {"gtime", command::GetClock, 6, [](Bench& b, std::uint8_t* d, int* e) { return b.frame.gtime(b.args, d, e); }},
        {"gsysfile", command::GetSysfile, 512,
         [](Bench& b, std::uint8_t* d, int* e) { return b.frame.gsysfile(b.args, d, e); }},
    };
    struct Case {
        const char* what;
        std::uint16_t status;
        // -1 stands for leaving out all of the data. A positive number is cut from the end, so 1
        // makes a version of 7 bytes where 8 are needed.
        int missing;  // bytes of data left out of the response
        int ret, err;
    };
    // The second row sends the complete data together with status 4. A handler that looked at the
    // size alone would copy it, so the status has to be tested as well.
    const Case cases[] = {
        {"success", 0, 0, 0, 0},
        {"refused with data", 4, 0, -1, 4},
        {"success one byte short", 0, 1, -1, LinkFailed},
        {"success without data", 0, -1, -1, LinkFailed},
    };
    for (const auto& cmd : commands) {
        for (const auto& c : cases) {
            Bench b(GetParam());
            const Bytes data = pattern(cmd.size, 3);
            const std::size_t sent = c.missing < 0 ? 0 : cmd.size - static_cast<std::size_t>(c.missing);
            b.dev.respond(cmd.code, c.status, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent)));
            // The 16 bytes behind the command's own size reveal a copy that runs too far.
            Bytes buffer(cmd.size + 16, kGuard);
            int err = 12345;
            EXPECT_EQ(cmd.call(b, buffer.data(), &err), c.ret) << cmd.name << ": " << c.what;
            EXPECT_EQ(err, c.err) << cmd.name << ": " << c.what;
            Bytes expected(cmd.size + 16, kGuard);
            if (c.ret == 0) std::copy(data.begin(), data.end(), expected.begin());
            // Comparing the whole buffer covers both rules at once: after a failure no byte has
            // changed, and after a success nothing behind the data has.
            EXPECT_EQ(buffer, expected) << cmd.name << ": " << c.what;
            EXPECT_EQ(b.p.link.last_write(), kAck) << cmd.name << ": " << c.what << ": every response is acknowledged";
        }
    }
}

TEST_P(Catalogue, BatteryValueIsWrittenOnlyAfterSuccess) {
    struct Case {
        std::uint16_t status;
        Bytes data;
        int ret, err, battery;
    };
    // Four bytes, low byte first. The first row sets the top bit, which must survive as a negative
    // int. The second carries a fifth byte that is ignored: 10 0E 00 00 gives 0x0E10. Three bytes
    // are too few and give LinkFailed, even with status 0.
    const Case cases[] = {
        {0, bytes({0x01, 0x00, 0x00, 0x80}), 0, 0, static_cast<int>(0x80000001u)},
        {0, bytes({0x10, 0x0E, 0x00, 0x00, 0x55}), 0, 0, 0x0E10},
        {4, bytes({0x01, 0x02, 0x03, 0x04}), -1, 4, 4242},
        {0, bytes({0x01, 0x02, 0x03}), -1, LinkFailed, 4242},
    };
    for (const auto& c : cases) {
        Bench b(GetParam());
        b.dev.respond(command::Battery, c.status, c.data);
        int battery = 4242, err = 12345;
        EXPECT_EQ(b.frame.gpower(b.args, &battery, &err), c.ret) << hex(c.data);
        EXPECT_EQ(err, c.err) << hex(c.data);
        EXPECT_EQ(battery, c.battery) << hex(c.data);
        EXPECT_EQ(b.p.link.last_write(), kAck);
    }
}

TEST_P(Catalogue, DeviceStatusReachesTheCallerAndTheResponseIsStillAcknowledged) {
    // 2 and 3 are also numbers of the library's own codes and must still arrive as the device sent
    // them. 0xFFFF has to come out as 65535; with sign extension it would be -1.
    for (const std::uint16_t status : {std::uint16_t{7}, std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{0xFFFF}}) {
        Bench b(GetParam());
        b.dev.respond(command::Delete, status);
        int err = 0;
        EXPECT_EQ(b.frame.del(b.args, "F", &err), -1) << status;
        EXPECT_EQ(err, static_cast<int>(status)) << "the status word, zero-extended";
        EXPECT_EQ(b.p.link.last_write(), kAck) << status;
    }
}

// Check disk: the answer's own subcode decides what is filled and returned.
TEST_P(Catalogue, CheckDiskResults) {
    struct Case {
        const char* what;
        std::uint16_t status;
        std::uint8_t subcode;
        // Subcode 0 carries two 16-bit counts. In the rows with another subcode the data is one
        // code byte followed by the text.
        Bytes data;
        // The return value tells the caller which outputs are filled: 0 means the counts, 1 means
        // the code and the text. The other group stays as it was, which the -7 and "-" entries of
        // the table check.
        int ret, err;
        int code;          // expected through `code`
        std::string text;  // expected text (without NUL); "-" when untouched
        std::vector<int> counts;
    };
    const std::string untouched = "-";
    // The counts are zero-extended, so FF FF gives 65535. In the second row the explicit length 15
    // keeps the NUL and the "junk" behind it in the data, and the text has to stop at that NUL.
    // The three LinkFailed or status rows at the end leave all outputs untouched.
    const Case cases[] = {
        {"counts", 0, 0, bytes({0x34, 0x12, 0xFF, 0xFF}), 0, 0, -7, untouched, {0x1234, 0xFFFF}},
        {"code and text",
         0,
         1,
         with_prefix(bytes({0xFE}), std::string("BAD BLOCKS\0junk", 15)),
         1,
         0,
         0xFE,
         "BAD BLOCKS",
         {-7, -7}},
        {"text without NUL is terminated", 0, 2, with_prefix(bytes({0x03}), "AB"), 1, 0, 3, "AB", {-7, -7}},
        {"empty text", 0, 2, bytes({0x03}), 1, 0, 3, "", {-7, -7}},
        {"mode asked for does not matter", 0, 1, bytes({0x00, 0x00}), 1, 0, 0, "", {-7, -7}},
        {"refused", 5, 0, bytes({0x34, 0x12, 0x01, 0x00}), -1, 5, -7, untouched, {-7, -7}},
        {"refused with text", 5, 1, with_prefix(bytes({0x01}), "X"), -1, 5, -7, untouched, {-7, -7}},
        {"counts cut short", 0, 0, bytes({0x34, 0x12, 0x01}), -1, LinkFailed, -7, untouched, {-7, -7}},
        {"code missing", 0, 1, {}, -1, LinkFailed, -7, untouched, {-7, -7}},
    };
    for (const auto& c : cases) {
        Bench b(GetParam());
        b.dev.respond(command::CheckDisk, c.status, c.data, c.subcode);
        int code = -7, counts[2] = {-7, -7}, err = 12345;
        char text[513 + 16];
        std::memset(text, '-', sizeof text);
        // Makes an untouched buffer read as "-", the marker in the table. The dashes behind it see
        // to it that a text stored without its NUL does not compare equal by luck.
        text[1] = '\0';
        // The mode asked for is 0 in all rows while the answers come with 0, 1 or 2, so a result
        // chosen by the request would fail here.
        EXPECT_EQ(b.frame.chkdsk(b.args, 0, &code, text, counts, &err), c.ret) << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(std::string(text), c.text) << c.what;
        EXPECT_EQ(std::vector<int>(counts, counts + 2), c.counts) << c.what;
        EXPECT_EQ(b.p.link.last_write(), kAck) << c.what;
    }
}

TEST_P(Catalogue, CheckDiskTextNeverRunsPastItsBuffer) {
    struct Case {
        const char* what;
        std::size_t letters;  // text bytes in the response
        bool nul;             // followed by a NUL inside the response
        std::size_t expected;
    };
    const Case cases[] = {
        {"longest text with its NUL", 512, true, 512},
        {"513 letters, no NUL, response full", 513, false, 512},
        {"no NUL, shorter response", 40, false, 40},
    };
    for (const auto& c : cases) {
        Bench b(GetParam());
        Bytes data = with_prefix(bytes({0x07}), std::string(c.letters, 'T'));
        if (c.nul) data.push_back(0);
        // Keeps a new case within the response size meant here. The largest one has a code byte
        // and 513 letters, 514 bytes of data, and reaches exactly 520 with the six bytes around
        // them.
        ASSERT_LE(data.size() + 6, 520u);
        // Bytes after the response in the same read must not pass for text.
        Bytes reply = response(command::CheckDisk, 0, data, 1);
        reply.insert(reply.end(), 64, 'Z');
        // A raw reply goes out as it stands, so the ACK for the request has to be put in front by
        // hand.
        b.dev.reply_raw(with_prefix(bytes({wire::ACK}), std::string(reply.begin(), reply.end())));
        std::vector<char> text(513 + 64, '#');
        int code = 0, counts[2] = {}, err = 0;
        EXPECT_EQ(b.frame.chkdsk(b.args, 1, &code, text.data(), counts, &err), 1) << c.what;
        EXPECT_EQ(std::string(text.data()), std::string(c.expected, 'T')) << c.what;
        // The text and its NUL. With 513 letters and no NUL, 512 letters are kept and the last
        // place goes to the terminator, 513 bytes in all; with 40 letters it is 41. From this
        // index on the '#' filling must be intact.
        const std::size_t written = c.expected + 1;
        EXPECT_EQ(std::string(text.begin() + static_cast<std::ptrdiff_t>(written), text.end()),
                  std::string(text.size() - written, '#'))
            << c.what << ": nothing beyond the text and its NUL, never beyond 513 bytes";
    }
}

// A response is taken apart by its own code; whatever it is, it never writes
// into a buffer that is not meant for its data.
TEST_P(Catalogue, ResponseOfAnotherCommandNeverOverrunsTheCallersBuffer) {
    struct Case {
        const char* what;
        // What the caller's buffer is supposed to hold. The real buffer is larger, so that writing
        // too much can be seen.
        std::size_t size;  // the caller's buffer
        std::function<int(Bench&, std::uint8_t*, int*)> call;
        std::uint8_t answer_code;
        std::size_t answer_size;
    };
    const Case cases[] = {
        {"clock answered with a version", 6,
         [](Bench& b, std::uint8_t* d, int* e) { return b.frame.gtime(b.args, d, e); }, command::Version, 8},
        {"version answered with a system file", 8,
         [](Bench& b, std::uint8_t* d, int* e) { return b.frame.ver(b.args, d, e); }, command::GetSysfile, 512},
        {"empty listing answered with a version", 0,
         [](Bench& b, std::uint8_t* d, int* e) {
             int value = 0;
             return b.frame.dir(b.args, "\\", d, 0, &value, e);
         },
         command::Version, 8},
    };
    for (const auto& c : cases) {
        Bench b(GetParam());
        b.dev.respond(c.answer_code, 0, pattern(c.answer_size, 1));
        // 600 spare bytes exceed the largest answer, 512, so a copy of the wrong size would land
        // in the guard area and not outside the vector.
        Bytes buffer(c.size + 600, kGuard);
        int err = 0;
        EXPECT_EQ(c.call(b, buffer.data(), &err), -1) << c.what << ": the data asked for did not come";
        // Only the area behind the caller's size is compared. This test makes no statement about
        // the bytes within it.
        EXPECT_EQ(Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(c.size), buffer.end()), Bytes(600, kGuard))
            << c.what;
        EXPECT_EQ(b.p.link.last_write(), kAck) << c.what;
    }
}

// A command that brings data or starts a data phase succeeds only with its
// own answer: another command's bare success would leave the caller's buffers
// untouched, move nothing, or (download) replace the user's file with nothing.
TEST_P(Catalogue, DataCommandAnsweredWithAnotherCommandsSuccessFails) {
    struct Case {
        const char* what;
        std::uint8_t code;
        std::function<int(Bench&, std::uint8_t*, int*)> call;
    };
    const Case cases[] = {
        {"dir", command::Directory,
         [](Bench& b, std::uint8_t* d, int* e) {
             // Outputs that the loop cannot reach are checked inside the row's own call, while
             // they are still in scope.
             int value = -7;
             const int r = b.frame.dir(b.args, "\\", d, 22 * 4, &value, e);
             EXPECT_EQ(value, -7) << "dir value untouched";
             return r;
         }},
        {"ver", command::Version, [](Bench& b, std::uint8_t* d, int* e) { return b.frame.ver(b.args, d, e); }},
        {"download", command::Download,
         [](Bench& b, std::uint8_t*, int* e) {
             const int r = b.frame.download(b.args, "DEV.BIN", "C:\\pc.bin", e);
             EXPECT_FALSE(b.p.files.committed) << "the user's file is not replaced";
             EXPECT_TRUE(b.p.files.discarded);
             return r;
         }},
        {"upload", command::Upload,
         [](Bench& b, std::uint8_t*, int* e) {
             // Gives the upload something to send, so that an empty block list below really means
             // that no data phase was started.
             b.p.files.content = pattern(300);
             return b.frame.upload(b.args, "C:\\pc.bin", "DEV.BIN", e);
         }},
        {"gtime", command::GetClock, [](Bench& b, std::uint8_t* d, int* e) { return b.frame.gtime(b.args, d, e); }},
        {"gpower", command::Battery,
         [](Bench& b, std::uint8_t*, int* e) {
             int battery = 4242;
             const int r = b.frame.gpower(b.args, &battery, e);
             EXPECT_EQ(battery, 4242) << "battery untouched";
             return r;
         }},
        {"gsysfile", command::GetSysfile,
         [](Bench& b, std::uint8_t* d, int* e) { return b.frame.gsysfile(b.args, d, e); }},
        {"ssysfile", command::SetSysfile,
         [](Bench& b, std::uint8_t*, int* e) {
             const Bytes data = pattern(512);
             return b.frame.ssysfile(b.args, data.data(), e);
         }},
        {"chkdsk", command::CheckDisk,
         [](Bench& b, std::uint8_t*, int* e) {
             int code = -7, counts[2] = {-7, -7};
             char text[513] = "old";
             const int r = b.frame.chkdsk(b.args, 0, &code, text, counts, e);
             EXPECT_EQ(code, -7);
             EXPECT_EQ(counts[0], -7);
             EXPECT_STREQ(text, "old");
             return r;
         }},
    };
    for (const auto& c : cases) {
        // Commands whose answer is a bare status. None of them has a row in the table, so no
        // command gets its own answer by chance.
        for (const std::uint8_t answer : {command::Delete, command::Reset, command::Copy}) {
            Bench b(GetParam());
            b.dev.respond(answer, 0);
            Bytes buffer(512 + 16, kGuard);
            int err = 12345;
            EXPECT_EQ(c.call(b, buffer.data(), &err), -1) << c.what << " answered by " << int(answer);
            // The device reported status 0, so this code comes from the library: an answer of the
            // wrong kind counts as a failure of the link and not as a device error.
            EXPECT_EQ(err, LinkFailed) << c.what << " answered by " << int(answer);
            EXPECT_EQ(buffer, Bytes(512 + 16, kGuard)) << c.what << " answered by " << int(answer);
            EXPECT_EQ(b.p.link.last_write(), kAck) << c.what << ": the answer is acknowledged, nothing more";
            EXPECT_TRUE(b.dev.blocks.empty()) << c.what << ": nothing is sent";
            EXPECT_EQ(b.dev.requests.size(), 1u) << c.what;
        }
    }
}

// Out-buffers belong to the call that passed them: a later command whose
// answer carries data of their kind leaves them alone.
TEST_P(Catalogue, BuffersOfAnEarlierCallAreNeverWrittenAgain) {
    // One Bench serves all the calls, because the test is about pointers that might stay behind in
    // the frame or its handlers. A fresh Bench per call would hide them.
    Bench b(GetParam());
    int err = 0;
    Bytes version(8, 0);
    b.dev.respond(command::Version, 0, Bytes(8, 0x11));
    ASSERT_EQ(b.frame.ver(b.args, version.data(), &err), 0);
    int code = -7, counts[2] = {-7, -7};
    char text[513] = "old";
    // An answer with subcode 0 fills the counts with 1 and 2 and leaves code and text at their
    // markers. Those markers can then show a late write by the text answer further down.
    b.dev.respond(command::CheckDisk, 0, bytes({1, 0, 2, 0}), 0);
    ASSERT_EQ(b.frame.chkdsk(b.args, 0, &code, text, counts, &err), 0);
    Bytes entries(22 * 4, kGuard);
    int dir_value = 0;
    b.dev.respond(command::Directory, 0, with_prefix(bytes({0, 0, 0, 0, 0, 0, 1, 0}), std::string(22, '\1')));
    ASSERT_EQ(b.frame.dir(b.args, "\\", entries.data(), static_cast<int>(entries.size()), &dir_value, &err), 1);
    const Bytes entries_before = entries;
    const int counts_before[2] = {counts[0], counts[1]};

    // Resets answered by a version, a check-disk text and a listing page.
    b.dev.respond(command::Version, 0, Bytes(8, 0x99));
    // The results of the resets do not matter and are not checked. reset hands over no out-buffer,
    // so any data that gets stored would have to go through a pointer kept from an earlier call.
    b.frame.reset(b.args, &err);
    b.dev.respond(command::CheckDisk, 0, with_prefix(bytes({0x42}), std::string("NEW\0", 4)), 1);
    b.frame.reset(b.args, &err);
    // The late answers differ from the first ones: these counts would be 0x0909 instead of 1 and
    // 2. A stray write therefore changes a value compared below.
    b.dev.respond(command::CheckDisk, 0, bytes({9, 9, 9, 9}), 0);
    b.frame.reset(b.args, &err);
    b.dev.respond(command::Directory, 0, with_prefix(bytes({0, 0, 0, 0, 0, 0, 1, 0}), std::string(22, '\x77')));
    b.frame.reset(b.args, &err);

    EXPECT_EQ(version, Bytes(8, 0x11));
    EXPECT_EQ(code, -7);
    EXPECT_STREQ(text, "old");
    EXPECT_EQ(counts[0], counts_before[0]);
    EXPECT_EQ(counts[1], counts_before[1]);
    EXPECT_EQ(entries, entries_before);
}

// ----------------------------------------------------------------- listing

class Listing : public ::testing::TestWithParam<Delivery> {};
INSTANTIATE_TEST_SUITE_P(Deliveries, Listing, kEveryDelivery, delivery_name);

// entry(1) runs from 0x10 to 0x25. No seed makes an invalid entry: byte 8 ends in the hex digit 8
// whatever the seed, and neighbouring bytes differ, so no field is all 0xFF. Seeds 0 to 15 give
// different first bytes, which shows up a lost or swapped entry.
Bytes entry(std::uint8_t seed) {
    Bytes e(22);
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = static_cast<std::uint8_t>(seed * 16 + i);
    return e;
}

// A listing page: count as announced, the directory value, the entries held.
Bytes page(std::uint16_t count, std::uint32_t dir_value, const std::vector<Bytes>& entries, std::uint16_t status = 0) {
    Bytes data(8, 0);
    wire::put_u16(data.data(), 0xBEEF);  // not used by the library
    wire::put_u32(data.data() + 2, dir_value);
    // Written as passed, so a test can announce more entries than the page holds: page(3, 1,
    // {entry(0)}) promises three and carries one.
    wire::put_u16(data.data() + 6, count);
    for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
    return response(command::Directory, status, data);
}
// A page whose count and content agree. Passing the number of entries sent so far as first_seed
// makes several pages one running sequence, so the expected buffer is simply entry(0), entry(1)
// and so on.
Bytes page_of(std::uint16_t count, std::uint32_t dir_value, std::uint8_t first_seed) {
    std::vector<Bytes> entries;
    for (std::uint16_t i = 0; i < count; ++i) entries.push_back(entry(static_cast<std::uint8_t>(first_seed + i)));
    return page(count, dir_value, entries);
}
Bytes concat(const std::vector<Bytes>& pieces) {
    Bytes all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The request for a further page: subcode 2 instead of 1, and no name. 3 + 2 + 4 is 9, and its
// complement is the checksum 0xF6.
const Bytes kContinuation = bytes({0x03, 0x02, 0x04, 0x00, 0xF6});

// Keeps one listing call together with its Bench and its outputs. Script the device through b
// first, then call run, then read the members. The start values of dir_value and err show whether
// the call wrote them.
struct ListingRun {
    Bench b;
    Bytes entries;
    int dir_value = -7;
    int err = 12345;
    int ret = 0;

    explicit ListingRun(Delivery delivery) : b(delivery) {}

    // capacity is what the library is told, in bytes; room is what the buffer really has, 352
    // bytes or 16 entries by default. With a capacity below the room, a write past the capacity
    // stays inside the vector and can be found.
    ListingRun& run(int capacity, std::size_t room = 22 * 16) {
        entries.assign(room, kGuard);
        ret = b.frame.dir(b.args, "\\A", entries.data(), capacity, &dir_value, &err);
        return *this;
    }
    std::size_t continuations() const {
        std::size_t n = 0;
        // Adds 1 for each request equal to the continuation. Whole packets are compared, so length
        // and checksum have to be right as well.
        for (const auto& r : b.dev.requests) n += r == kContinuation;
        return n;
    }
    // The room behind the first n stored entries is untouched.
    bool untouched_after(std::size_t n) const {
        // n may not exceed the number of entries the room holds, or the start iterator would lie
        // past the end.
        return std::all_of(entries.begin() + static_cast<std::ptrdiff_t>(22 * n), entries.end(),
                           [](std::uint8_t x) { return x == kGuard; });
    }
};

TEST_P(Listing, FullPagesAreFollowedUntilAShortOne) {
    struct Case {
        std::vector<std::uint16_t> pages;
        int total;
        std::size_t continuations;
    };
    // Five entries or more make a full page and ask for the next; the first page with fewer ends
    // the listing. Ten entries in pages of five therefore need an empty page to finish, and the
    // page of 6 in the last row is followed like one of 5.
    const Case cases[] = {{{5, 5, 0}, 10, 2}, {{4}, 4, 0}, {{0}, 0, 0}, {{6, 5, 3}, 14, 2}};
    for (const auto& c : cases) {
        ListingRun x(GetParam());
        std::uint8_t seed = 0;
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            // Each page gets a directory value of its own, 0x1111, 0x2222 and so on, which shows
            // whose value reaches the caller. The seed moves on by the page's count, so the
            // entries are numbered across the pages.
            x.b.dev.respond(page_of(c.pages[i], 0x1111u * static_cast<std::uint32_t>(i + 1), seed));
            seed = static_cast<std::uint8_t>(seed + c.pages[i]);
        }
        x.run(22 * 16);
        EXPECT_EQ(x.ret, c.total) << c.total;
        EXPECT_EQ(x.err, 0);
        EXPECT_EQ(x.continuations(), c.continuations) << c.total;
        EXPECT_EQ(x.b.dev.requests.size(), 1 + c.continuations);
        EXPECT_EQ(body_of(x.b.dev.requests.front()), bytes({3, 1, 6, 0, '\\', 'A'})) << "first page: subcode 1";
        EXPECT_EQ(x.dir_value, static_cast<int>(0x1111u * c.pages.size())) << "the last page's value";
        Bytes expected;
        for (std::uint8_t i = 0; i < c.total; ++i) {
            const Bytes e = entry(i);
            expected.insert(expected.end(), e.begin(), e.end());
        }
        EXPECT_EQ(Bytes(x.entries.begin(), x.entries.begin() + 22 * c.total), expected);
        EXPECT_TRUE(x.untouched_after(static_cast<std::size_t>(c.total)));
        EXPECT_EQ(x.b.dev.count(bytes({wire::ACK})), static_cast<int>(c.pages.size())) << "each page acknowledged";
    }
}

TEST_P(Listing, CapacityLimitsWhatIsStoredNotWhatIsCountedOrFetched) {
    struct Case {
        int capacity;
        std::size_t stored;
    };
    // The number stored is the capacity divided by 22, rounded down: 21 bytes hold none, 50 hold
    // two. A negative capacity counts as none.
    for (const Case c : {Case{0, 0}, Case{21, 0}, Case{22, 1}, Case{50, 2}, Case{-5, 0}}) {
        ListingRun x(GetParam());
        // An invalid entry beyond the capacity does not fail the listing.
        std::vector<Bytes> first = {entry(0), entry(1), Bytes(22, 0xFF), entry(3), entry(4)};
        if (c.capacity == 0) first[0] = Bytes(22, 0xFF);  // nothing is tested at all
        x.b.dev.respond(page(5, 1, first));
        x.b.dev.respond(page_of(5, 2, 5));
        x.b.dev.respond(page_of(2, 3, 10));
        x.run(c.capacity);
        // 5 + 5 + 2, whatever the capacity. The pages are all fetched even when nothing can be
        // stored, so the caller can learn from the result that its buffer was too small.
        EXPECT_EQ(x.ret, 12) << c.capacity;
        EXPECT_EQ(x.err, 0) << c.capacity;
        EXPECT_EQ(x.continuations(), 2u) << c.capacity;
        EXPECT_EQ(x.dir_value, 3) << c.capacity;
        Bytes expected;
        for (std::size_t i = 0; i < c.stored; ++i) expected.insert(expected.end(), first[i].begin(), first[i].end());
        EXPECT_EQ(Bytes(x.entries.begin(), x.entries.begin() + static_cast<std::ptrdiff_t>(22 * c.stored)), expected);
        EXPECT_TRUE(x.untouched_after(c.stored)) << c.capacity;
    }
}

TEST_P(Listing, InvalidEntryWithinTheCapacityEndsTheListing) {
    struct Case {
        const char* what;
        std::vector<Bytes> pages;
        std::size_t stored;
        std::size_t requests;
    };
    const Bytes bad(22, 0xFF);
    // In the first row the bad entry is the third, so two are stored and the scripted second page
    // is not asked for. In the second row five entries of page one and one of page two are stored
    // before it. The listing stops at the bad entry and does not skip it.
    const Case cases[] = {
        {"first page", {page(5, 1, {entry(0), entry(1), bad, entry(3), entry(4)}), page_of(1, 2, 5)}, 2, 1},
        {"second page", {page_of(5, 1, 0), page(2, 2, {entry(5), bad})}, 6, 2},
    };
    for (const auto& c : cases) {
        ListingRun x(GetParam());
        for (const auto& p : c.pages) x.b.dev.respond(p);
        x.run(22 * 16);
        EXPECT_EQ(x.ret, -1) << c.what;
        EXPECT_EQ(x.err, BadDirectoryEntry) << c.what;
        // The value is handed over when the whole listing has succeeded, so the values of pages
        // read before the failure must not show.
        EXPECT_EQ(x.dir_value, -7) << c.what << ": not written";
        EXPECT_EQ(x.b.dev.requests.size(), c.requests) << c.what << ": no further page";
        Bytes expected;
        for (std::uint8_t i = 0; i < c.stored; ++i) {
            const Bytes e = entry(i);
            expected.insert(expected.end(), e.begin(), e.end());
        }
        EXPECT_EQ(Bytes(x.entries.begin(), x.entries.begin() + static_cast<std::ptrdiff_t>(22 * c.stored)), expected)
            << c.what << ": entries stored before it stay";
        EXPECT_TRUE(x.untouched_after(c.stored)) << c.what << ": the invalid entry is not stored";
        // The page with the bad entry is still acknowledged: its content is refused, not its
        // transfer.
        EXPECT_EQ(x.b.p.link.last_write(), bytes({wire::ACK})) << c.what;
    }
}

TEST_P(Listing, EachErasedFieldMakesAnEntryInvalid) {
    struct Case {
        std::size_t from, to;  // bytes set to 0xFF, inclusive
        bool valid;
    };
    // The fields that count are bytes 0-1, 2-3, 4-7, 8 and 9-16, and one of them entirely 0xFF is
    // enough. A partly erased field, as in 5-7, is valid, and so is a run across a border, as in
    // 1-2 or 3-4. Bytes 17-21 are not looked at.
    const Case cases[] = {
        {0, 1, false}, {2, 3, false}, {4, 7, false}, {8, 8, false},  {9, 16, false}, {0, 0, true},
        {1, 2, true},  {5, 7, true},  {9, 15, true}, {10, 16, true}, {17, 21, true}, {3, 4, true},
    };
    for (const auto& c : cases) {
        ListingRun x(GetParam());
        // Starts from zeros, so the only 0xFF bytes are those the case sets. A single valid entry
        // also makes a short page, which ends the listing after one request.
        Bytes e(22, 0x00);
        for (std::size_t i = c.from; i <= c.to; ++i) e[i] = 0xFF;
        x.b.dev.respond(page(1, 1, {e}));
        x.run(22);
        EXPECT_EQ(x.ret, c.valid ? 1 : -1) << c.from << "-" << c.to;
        EXPECT_EQ(x.err, c.valid ? 0 : BadDirectoryEntry) << c.from << "-" << c.to;
        EXPECT_EQ(Bytes(x.entries.begin(), x.entries.begin() + 22), c.valid ? e : Bytes(22, kGuard));
    }
}

TEST_P(Listing, RefusalOnALaterPageKeepsTheEntriesAlreadyStored) {
    ListingRun x(GetParam());
    x.b.dev.respond(page_of(5, 1, 0));
    // The status 0x0105 needs both of its bytes. If the high one were dropped, err would be 5.
    x.b.dev.respond(page(0, 2, {}, 0x0105));
    x.run(22 * 16);
    EXPECT_EQ(x.ret, -1);
    EXPECT_EQ(x.err, 0x0105);
    EXPECT_EQ(x.dir_value, -7);
    EXPECT_EQ(Bytes(x.entries.begin(), x.entries.begin() + 22), entry(0));
    // The buffer keeps the five entries of the first page although the call returns -1. A caller
    // has to look at the return value before using what is there.
    EXPECT_TRUE(x.untouched_after(5));
    EXPECT_EQ(x.b.p.link.last_write(), bytes({wire::ACK}));
}

// A count that promises more entries than the response holds: the bytes
// behind the response (here: more of the same read) are never taken.
TEST_P(Listing, CountBeyondTheResponseNeverReadsPastIt) {
    // With room for 16 entries the second announced one is needed and missing, so the listing
    // fails after storing the first. With 22 bytes the one entry present is enough, and the count
    // of 3, which also marks the last page, is returned as it is.
    for (const int capacity : {22 * 16, 22}) {
        ListingRun x(GetParam());
        Bytes reply = bytes({wire::ACK});
        const Bytes p = page(3, 1, {entry(0)});
        reply.insert(reply.end(), p.begin(), p.end());
        // Well-formed entries, just the ones the count promises. Code that read on past the
        // response would find them valid and store them, so the damage would show only in the room
        // behind entry 0.
        const Bytes more = concat({entry(1), entry(2)});
        reply.insert(reply.end(), more.begin(), more.end());
        x.b.dev.reply_raw(reply);
        x.run(capacity);
        EXPECT_EQ(Bytes(x.entries.begin(), x.entries.begin() + 22), entry(0)) << capacity;
        EXPECT_TRUE(x.untouched_after(1)) << capacity;
        if (capacity == 22) {
            EXPECT_EQ(x.ret, 3) << "nothing is read beyond the capacity; the count is taken as announced";
        } else {
            EXPECT_EQ(x.ret, -1);
            EXPECT_EQ(x.err, LinkFailed);
        }
    }
}

TEST_P(Listing, ResponseTooShortForTheListingFields) {
    struct Case {
        std::uint16_t status;
        int err;
    };
    // Both answers hold four of the eight bytes that the listing fields take. The device status is
    // looked at first: status 6 reaches the caller as 6, and only with status 0 does the missing
    // data become LinkFailed.
    for (const Case c : {Case{0, LinkFailed}, Case{6, 6}}) {
        ListingRun x(GetParam());
        x.b.dev.respond(command::Directory, c.status, bytes({0, 0, 1, 0}));
        x.run(22 * 16);
        EXPECT_EQ(x.ret, -1);
        EXPECT_EQ(x.err, c.err);
        EXPECT_EQ(x.dir_value, -7);
        EXPECT_TRUE(x.untouched_after(0));
        EXPECT_EQ(x.b.p.link.last_write(), bytes({wire::ACK}));
    }
}

}  // namespace
}  // namespace hostlink::testing
