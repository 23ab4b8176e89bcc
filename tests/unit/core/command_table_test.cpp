// The command table and the texts made from it: the exports' names for the
// trace, and the English step, result and cause texts of the progress
// callback and hl_strerror.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "hostlink/command/catalogue.h"
#include "hostlink/command/command_table.h"
#include "hostlink/command/step_texts.h"
#include "hostlink/protocol/outcome_table.h"

namespace hostlink {
namespace {

// Compares the words shown to a person, and the names used in the trace, with their expected
// spelling, and walks kResultRows and kCauseRows so that a row added to either is checked too. The
// request-name cases build a block with a catalogue filler and pass it to request_name as a span
// of the header plus the largest payload, whatever length the block itself declares. Step texts
// depend on command and engine state together, result texts on a code, and cause texts on a Cause.
std::span<const std::uint8_t> whole(const wire::RequestBlock& b) {
    return {b.bytes(), wire::kHeaderSize + wire::kMaxPayload};
}

TEST(CommandTable, ExportNames) {
    struct Case {
        std::uint8_t code;
        const char* name;
    };
    const Case cases[] = {{command::End, "u_end"},           {command::Directory, "u_dir"},
                          {command::Download, "u_download"}, {command::CheckDisk, "u_chkdsk"},
                          {command::Negotiate, "u_nego"},    {19, "?"}};
    // The cast prints the code as a number; a uint8_t would be streamed as a character.
    for (const auto& c : cases) EXPECT_EQ(export_name(c.code), c.name) << int(c.code);
}

TEST(StepTexts, NameComesFromEachKindOfRequest) {
    wire::RequestBlock block{};
    catalogue::fill_single_name(block, command::Download, 0, "MEMO.TXT");
    EXPECT_EQ(request_name(whole(block)), "MEMO.TXT");
    // Clearing the block keeps the previous request's name from lingering behind the next one.
    block = {};
    catalogue::fill_name_pair(block, command::Rename, "OLD.TXT", "NEW.TXT");
    EXPECT_EQ(request_name(whole(block)), "OLD.TXT");
    block = {};
    catalogue::fill_upload(block, "UP.BIN", UploadFacts{1234, 1, 2, 0});
    EXPECT_EQ(request_name(whole(block)), "UP.BIN");
    block = {};
    catalogue::fill_plain(block, command::Version);
    EXPECT_EQ(request_name(whole(block)), "");
    // A length field beyond the block does not read past it.
    block = {};
    catalogue::fill_single_name(block, command::Delete, 0, "A");
    // The field now claims 65535 bytes, yet the answer must still be the one-letter name.
    block.set_length(0xFFFF);
    EXPECT_EQ(request_name(whole(block)), "A");
}

TEST(StepTexts, StepFollowsTheEngineState) {
    struct Case {
        std::uint8_t command;
        LinkState state;
        const char* text;
    };
    // The state alone does not decide the text: AwaitResponse gives "formatting" for Format,
    // "asking for MEMO.TXT" for Download and the general "waiting for the answer" for code 19.
    const Case cases[] = {
        {command::Negotiate, LinkState::AwaitHello, "waiting for the device"},
        {command::Version, LinkState::AwaitRequestAck, "sending request"},
        {command::Format, LinkState::AwaitResponse, "formatting"},
        {command::Download, LinkState::AwaitResponse, "asking for MEMO.TXT"},
        {command::Download, LinkState::ReceiveFileBlocks, "receiving MEMO.TXT"},
        {command::Upload, LinkState::AwaitUploadBlockAck, "sending MEMO.TXT"},
        {command::SetSysfile, LinkState::AwaitSysfileBlockAck, "sending the system file"},
        {command::CheckDisk, LinkState::AwaitResponse, "checking the flash memory"},
        {command::Directory, LinkState::AwaitResponse, "reading the directory"},
        {19, LinkState::AwaitResponse, "waiting for the answer"},
    };
    // Each row passes the same name, so a text without it shows that the step ignores the name.
    for (const Case& c : cases) EXPECT_EQ(step_text(c.command, c.state, "MEMO.TXT"), c.text) << c.text;
}

TEST(StepTexts, ResultTexts) {
    const std::pair<int, const char*> cases[] = {
        {-1, "the link failed"},
        {-3, "cancelled"},
        {-5, "the device did not answer in time"},
        {-6, "the link is busy: another program is using the port"},
        {-16, "a PC-side failure"},
        {7, "device status 7"},
        {65535, "device status 65535"},
    };
    for (const auto& [code, text] : cases) EXPECT_STREQ(result_text(code), text) << code;
    // Both texts are held at once, so one buffer shared by the two calls would make them equal and
    // fail here.
    EXPECT_STRNE(result_text(2), result_text(3));
}

// A person tells two outcomes apart by their words alone: no two results, and
// no two causes, may say the same, and each trace name is its own.
TEST(StepTexts, OutcomeWordsAreUnique) {
    std::set<std::string> results, names, causes, cause_names;
    for (const ResultRow& row : kResultRows) {
        EXPECT_TRUE(results.insert(row.text).second) << row.text;
        // An empty name is skipped, so several rows may go without one.
        if (*row.name != '\0') EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_STREQ(result_text(row.code), row.text);
        // A row with has_err set answers to two codes, and both must lead to the same words.
        if (row.has_err) EXPECT_STREQ(result_text(row.err), row.text);
    }
    for (const CauseRow& row : kCauseRows) {
        EXPECT_TRUE(cause_names.insert(row.name).second) << row.name;
        if (*row.text != '\0') EXPECT_TRUE(causes.insert(row.text).second) << row.text;
        // A cause that decides the handle code names one the table knows.
        EXPECT_NE(result_row(row.handle), nullptr) << row.name;
    }
    EXPECT_STREQ(result_name(BadDirectoryEntry), "status");  // 2 and 3 read as a device's status in the trace
    EXPECT_STREQ(result_name(SystemError), "SystemError");
}

TEST(StepTexts, EveryFailureHasACause) {
    // The list is written by hand: a new Cause is not covered until it is added here.
    for (const Cause c : {Cause::DeviceCancelled, Cause::RetriesExhausted, Cause::IncompleteAnswer,
                          Cause::BrokenTransfer, Cause::PcSide, Cause::UserCancelled, Cause::TimedOut, Cause::PortBusy,
                          Cause::CallBusy, Cause::ArgumentRefused, Cause::NoReader, Cause::EndedFromOutside,
                          Cause::NotStarted, Cause::LineLost, Cause::ReadsDisagree, Cause::CopyDiffers}) {
        // The walk over kCauseRows lets an empty text pass; the causes listed here must have one.
        EXPECT_GT(std::strlen(cause_text(c)), 0u) << cause_name(c);
    }
    EXPECT_STREQ(cause_text(Cause::LineLost), "the line was lost: the adapter was unplugged or the device went away");
}

}  // namespace
}  // namespace hostlink
