// What the device answers to each command of the catalogue, and what the
// commands do to its flash.
#include "pc_side.h"

#include "emulator/flash.h"

namespace emutest {
namespace {

namespace st = hl::emu::status;
namespace fs = std::filesystem;

// Each test starts with a running device that is already linked, so its body can send requests at
// once. Both helpers read the same reply layout: the ACK at byte 0, the length at 3, the status at
// 5, data from 7 and the checksum in the last byte.
class CommandTest : public DeviceTest {
protected:
    void SetUp() override {
        start();
        link();
    }
    // Status of the response to `req` (the response is acknowledged).
    uint16_t status_of(const Bytes& req) {
        const Bytes r = command(req);
        EXPECT_GE(r.size(), 7u);
        EXPECT_EQ(r.at(0), ACK);
        // The size is tested again because EXPECT_GE reports a failure but lets the function run
        // on. A reply too short to hold a status comes back as 0xFFFF.
        return r.size() >= 7 ? u16(r, 5) : 0xFFFF;
    }
    // Data of a successful response.
    Bytes data_of(const Bytes& req) {
        const Bytes r = command(req);
        EXPECT_EQ(u16(r, 5), 0);
        // The length counts the response's own header and data, but neither the ACK before it nor
        // the checksum after it. Eight data bytes make a 16-byte reply with a length of 14.
        EXPECT_EQ(u16(r, 3), r.size() - 2) << "length field";
        return Bytes(r.begin() + 7, r.end() - 1);
    }
};

TEST_F(CommandTest, FixedAnswers) {
    EXPECT_EQ(data_of(request(7)), bytes("EMU01.00"));
    EXPECT_EQ(data_of(request(15)), (Bytes{0x3C, 0x0F, 0, 0}));  // 3900
    // 2024-01-01 12:00:00 at time 0; the clock runs with the caller's time.
    EXPECT_EQ(data_of(request(13)), (Bytes{24, 1, 1, 12, 0, 0}));
    // now_ is in milliseconds. 3661 seconds are 1 h 1 min 1 s, which takes 12:00:00 to 13:01:01.
    now_ += 3661 * 1000;
    EXPECT_EQ(data_of(request(13)), (Bytes{24, 1, 1, 13, 1, 1}));
    const Bytes sys = data_of(request(16));
    ASSERT_EQ(sys.size(), 512u);
    EXPECT_EQ(sys[0], 0);
    EXPECT_EQ(sys[511], 255);
}

// Clock bytes are the year less 2000, month, day, hour, minute and second. The valid value comes
// first, so the reading at the end also shows that the refused ones after it left the clock alone.
TEST_F(CommandTest, SetClock) {
    struct Case {
        Bytes clock;
        uint16_t status;
    };
    const Case cases[] = {
        {{24, 2, 29, 23, 59, 58}, st::kOk},       // leap day
        {{23, 2, 29, 0, 0, 0}, st::kBadRequest},  // no leap day in 2023
        {{24, 13, 1, 0, 0, 0}, st::kBadRequest}, {{24, 1, 1, 24, 0, 0}, st::kBadRequest},
        {{24, 1, 0, 0, 0, 0}, st::kBadRequest},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of(request(14, 0, c.clock)), c.status) << int(c.clock[1]);
    EXPECT_EQ(status_of(request(14, 0, Bytes{1, 2, 3})), st::kBadRequest) << "short payload";
    // Two seconds past 23:59:58 on 29 February is midnight on 1 March, so the carry runs through
    // each field up to the month.
    now_ += 2000;
    EXPECT_EQ(data_of(request(13)), (Bytes{24, 3, 1, 0, 0, 0})) << "set at 23:59:58, two seconds on";
}

// A device that outlasts its process is told each clock the PC sets, and only those.
TEST_F(CommandTest, TheClockSetIsReported) {
    std::vector<int64_t> told;
    auto c = base_config();
    c.on_clock_set = [&told](int64_t clock) { told.push_back(clock); };
    // This replaces the device that SetUp started, since the callback has to be in the
    // configuration beforehand. The new device has no link yet, hence the second link().
    start(std::move(c));
    link();
    now_ += 5000;
    EXPECT_EQ(status_of(request(14, 0, Bytes{24, 1, 0, 0, 0, 0})), st::kBadRequest);
    EXPECT_EQ(status_of(request(14, 0, Bytes{30, 5, 6, 7, 8, 9})), st::kOk);
    // Comparing the whole vector shows that the refused setting, with day 0, reported nothing. The
    // value is the date that was set, with nothing added for the five seconds that had already
    // passed.
    EXPECT_EQ(told, std::vector<int64_t>{hl::emu::clock_seconds(2030, 5, 6, 7, 8, 9)});
}

TEST_F(CommandTest, FileAndDirectoryOperations) {
    write_file(flash() / "A.TXT", bytes("abc"));
    write_file(flash() / "D" / "IN.TXT", bytes("x"));
    struct Case {
        const char* what;
        Bytes req;
        uint16_t status;
    };
    // The cases share one flash and depend on their order. B.TXT exists only after the first copy,
    // becomes C.TXT and then c.TxT, and NEW has to be made before it can be refused as a duplicate
    // and removed. Renaming to another case must not be refused because the name finds the file
    // itself.
    const Case cases[] = {
        {"copy", request(1, 0, two_names("A.TXT", "B.TXT")), st::kOk},
        {"copy onto an existing name", request(1, 0, two_names("A.TXT", "B.TXT")), st::kExists},
        {"copy of a missing file", request(1, 0, two_names("NO.TXT", "C.TXT")), st::kNotFound},
        {"copy of a directory", request(1, 0, two_names("D", "E")), st::kWrongKind},
        {"copy with a prefix beyond the payload", request(1, 0, Bytes{9, 0, 9, 0, 'A', 0}), st::kBadRequest},
        {"rename", request(5, 0, two_names("B.TXT", "C.TXT")), st::kOk},
        {"rename onto an existing name", request(5, 0, two_names("C.TXT", "A.TXT")), st::kExists},
        {"rename to another case", request(5, 0, two_names("c.txt", "c.TxT")), st::kOk},
        {"delete a directory", request(2, "D"), st::kWrongKind},
        {"mkdir", request(10, "NEW"), st::kOk},
        {"mkdir again", request(10, "new"), st::kExists},
        {"mkdir under a missing parent", request(10, "X\\Y"), st::kNotFound},
        {"rmdir of a non-empty directory", request(11, "D"), st::kNotEmpty},
        {"rmdir of a file", request(11, "A.TXT"), st::kWrongKind},
        {"rmdir", request(11, "NEW"), st::kOk},
        {"rmdir of the root", request(11, "\\"), st::kBadName},
        {"chdir to a file", request(12, "A.TXT"), st::kWrongKind},
        {"chdir to a missing directory", request(12, "NONE"), st::kNotFound},
    };
    for (const auto& c : cases) EXPECT_EQ(status_of(c.req), c.status) << c.what;
    EXPECT_EQ(read_file(flash() / "A.TXT"), bytes("abc"));
    EXPECT_FALSE(fs::exists(flash() / "NEW"));
    // This check and the next need a host file system that tells case apart; the device's own
    // lookup ignores case, as the delete below shows.
    EXPECT_TRUE(fs::exists(flash() / "c.TxT")) << "renamed by case";
    EXPECT_FALSE(fs::exists(flash() / "C.TXT"));
    EXPECT_EQ(status_of(request(2, "C.TXT")), st::kOk) << "found regardless of case";
    EXPECT_FALSE(fs::exists(flash() / "c.TxT"));
}

TEST_F(CommandTest, CurrentDirectoryAppliesToRelativeNames) {
    write_file(flash() / "SUB" / "IN.TXT", bytes("x"));
    EXPECT_EQ(status_of(request(12, "\\SUB")), st::kOk);
    EXPECT_EQ(dev().current_directory(), "\\SUB");
    // The source has no leading backslash and is looked up in \SUB, while the target starts with
    // one and lands in the root.
    EXPECT_EQ(status_of(request(1, 0, two_names("IN.TXT", "\\TOP.TXT"))), st::kOk);
    EXPECT_EQ(status_of(request(10, "INNER")), st::kOk);
    EXPECT_TRUE(fs::is_directory(flash() / "SUB" / "INNER"));
    EXPECT_TRUE(fs::exists(flash() / "TOP.TXT"));
    // Reset returns to the root but keeps the link.
    EXPECT_EQ(status_of(request(6)), st::kOk);
    EXPECT_EQ(dev().current_directory(), "\\");
    EXPECT_TRUE(dev().linked());
}

TEST_F(CommandTest, FormatEmptiesTheFlash) {
    write_file(flash() / "A.TXT", bytes("abc"));
    write_file(flash() / "D" / "E" / "F.TXT", bytes("x"));
    EXPECT_EQ(status_of(request(4, 1, Bytes(8, 0))), st::kOk);
    // is_empty needs the folder to exist, so a format must clear the contents and leave the flash
    // folder itself in place.
    EXPECT_TRUE(fs::is_empty(flash()));
    EXPECT_EQ(status_of(request(4, 0, Bytes(8, 0))), st::kBadRequest) << "format type 0";
}

TEST_F(CommandTest, CheckDiskAnswersWithTheSubcodeOfItsMode) {
    write_file(flash() / "A.TXT", bytes("abc"));
    write_file(flash() / "D" / "B.TXT", bytes("x"));
    const Bytes counts = command(request(18, 0));
    // The counts are two little-endian 16-bit numbers, 2 files and 1 directory. B.TXT lies inside
    // D, so the count goes down into subdirectories.
    EXPECT_EQ(counts, cat(Bytes{ACK}, response(18, 0, 0, Bytes{2, 0, 1, 0})));
    const Bytes text = command(request(18, 7));
    // Mode 7 answers with subcode 1 and a text between two zero bytes, where mode 0 answered with
    // subcode 0 and binary counts.
    const Bytes body = cat(Bytes{0}, cat(bytes("OK 2 FILES 1 DIRS"), Bytes{0}));
    EXPECT_EQ(text, cat(Bytes{ACK}, response(18, 1, 0, body)));
}

// Listing pages: 6-7 page number, 8-11 entries in the listing, 12-13 count,
// then 22-byte entries.
class ListingTest : public CommandTest {
protected:
    // Subcode 1 starts a listing and 2 fetches its next page. The data begins at byte 6 of the
    // response, so the page number, total and count stand at 0, 2 and 6 here.
    Bytes page(uint8_t sub, const Bytes& path = {}) { return data_of(request(3, sub, path)); }
    // The name starts 9 bytes into its entry and ends with a zero. That leaves 22 - 9 = 13 bytes,
    // just enough for an 8.3 name and its terminator.
    static std::string name_at(const Bytes& d, std::size_t i) {
        const std::size_t at = 8 + 22 * i + 9;
        return std::string(reinterpret_cast<const char*>(&d[at]));
    }
};

TEST_F(ListingTest, PagesOfFiveEndWithAShortOrEmptyPage) {
    struct Case {
        int files;
        std::vector<int> pages;
    };
    // A page with fewer than five entries ends the listing. Ten files fill two pages exactly, so
    // an empty third one is needed to say so, while seven end with the page of two.
    const Case cases[] = {{10, {5, 5, 0}}, {4, {4}}, {0, {0}}, {7, {5, 2}}};
    for (const auto& c : cases) {
        fs::remove_all(flash());
        fs::create_directories(flash() / "L");
        for (int i = 0; i < c.files; ++i)
            write_file(flash() / "L" / ("F" + std::to_string(10 + i) + ".TXT"), bytes("x"));
        // seen runs on across the pages, so a repeated or dropped entry shows up as a wrong name.
        // Numbering from 10 keeps two digits in each name, so that name order and number order
        // agree.
        int seen = 0;
        for (std::size_t p = 0; p < c.pages.size(); ++p) {
            const Bytes d = page(p == 0 ? 1 : 2, bytes("\\L"));
            ASSERT_GE(d.size(), 8u);
            EXPECT_EQ(u16(d, 0), p);
            EXPECT_EQ(u32(d, 2), static_cast<uint32_t>(c.files));
            ASSERT_EQ(u16(d, 6), c.pages[p]) << c.files << " files, page " << p;
            ASSERT_EQ(d.size(), 8u + 22u * c.pages[p]);
            for (int i = 0; i < c.pages[p]; ++i) EXPECT_EQ(name_at(d, i), "F" + std::to_string(10 + seen++) + ".TXT");
        }
        EXPECT_EQ(status_of(request(3, 2)), st::kBadRequest) << "the listing is over";
    }
}

TEST_F(ListingTest, EntryLayoutAndPatterns) {
    write_file(flash() / "DATA.BIN", Bytes(300, 1));
    fs::create_directories(flash() / "SUB");
    write_file(flash() / "NOTE.TXT", bytes("n"));
    const Bytes d = page(1, bytes("\\"));
    ASSERT_EQ(u16(d, 6), 3);
    EXPECT_EQ(name_at(d, 0), "DATA.BIN");
    EXPECT_EQ(name_at(d, 1), "NOTE.TXT");
    EXPECT_EQ(name_at(d, 2), "SUB");
    const Bytes e0(d.begin() + 8, d.begin() + 30);
    EXPECT_EQ(u32(e0, 4), 300u);
    EXPECT_EQ(e0[8], 0x20);
    // The word at byte 2 is a FAT date, whose top seven bits hold the years since 1980; 2024 gives
    // 44.
    EXPECT_GE(e0[3] >> 1, 44) << "a date from 2024 on";
    // The third entry starts 2 * 22 = 44 bytes after the 8-byte page header, and its attribute is
    // at byte 8.
    EXPECT_EQ(d[8 + 44 + 8], 0x10) << "directory attribute";
    // Fields of all ones are what the bad-entry fault puts into a listing, so a sound entry must
    // not contain them.
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t at = 8 + 22 * i;
        EXPECT_NE(u16(d, at), 0xFFFF);
        EXPECT_NE(u16(d, at + 2), 0xFFFF);
        EXPECT_NE(u32(d, at + 4), 0xFFFFFFFFu);
        EXPECT_NE(d[at + 8], 0xFF);
    }
    EXPECT_EQ(u16(page(1, bytes("*.TXT")), 6), 1);
    // The pattern *.* also matches SUB, which has no dot.
    EXPECT_EQ(u16(page(1, bytes("*.*")), 6), 3);
    EXPECT_EQ(u16(page(1, bytes("data.bin")), 6), 1) << "a single file";
    // command() is used because data_of() expects status 0. A failed listing still carries its
    // 8-byte page header, all zeros.
    const Bytes missing = command(request(3, 1, bytes("\\NONE")));
    EXPECT_EQ(missing, cat(Bytes{ACK}, response(3, 1, st::kNotFound, Bytes(8, 0))));
}

TEST_F(CommandTest, DemoContentIsListable) {
    // seed_demo refuses a folder that has something in it, so whatever is there goes first. The
    // second call fails for the same reason.
    fs::remove_all(flash());
    ASSERT_TRUE(hl::emu::FlashFs::seed_demo(flash()));
    EXPECT_FALSE(hl::emu::FlashFs::seed_demo(flash())) << "only into an empty folder";
    const Bytes d = data_of(request(3, 1, bytes("\\LOGS")));
    // The total covers the whole listing, so 23 can be read from the first page although that page
    // holds five entries at most.
    EXPECT_EQ(u32(d, 2), 23u);
    EXPECT_EQ(read_file(flash() / "BIG.BIN").size(), 300u * 128u);
}

}  // namespace
}  // namespace emutest
