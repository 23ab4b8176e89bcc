// What the progress dialog shows: texts, name shortening, which line gets
// what for each command and mode, the listing clip's start frames.
#include "hostlink/dialog/dialog_texts.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hostlink::dialog {

// Readable output for failing comparisons.
void PrintTo(const CommandTexts& t, std::ostream* os) {
    // Prints an absent text as a bare dash and a present one in quotes, so a line that is left
    // alone (nullopt) can be told from one set to an empty string, which prints as "". Clip and
    // frame use -1 for absent, a value no uint16 can hold.
    auto opt = [&](const char* name, const auto& v) {
        *os << name << '=';
        if (v)
            *os << '"' << *v << '"';
        else
            *os << "-";
        *os << ' ';
    };
    opt("upper", t.upper);
    opt("lower", t.lower);
    *os << "open=" << (t.open_clip ? int(*t.open_clip) : -1) << " play=" << (t.play_from ? int(*t.play_from) : -1)
        << " enable=" << t.enable_cancel_and_dialog;
}

namespace {

// Converts through iconv, so the expected bytes come from a table other than the one behind the
// texts. Failures return a marker in angle brackets instead of throwing; the marker matches no
// text here, and the comparison then shows the reason in its output.
std::string to_cp932(const std::string& utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    // iconv_open signals failure with the value -1 cast to iconv_t, not with a null pointer.
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no CP932 converter>";
    // The input is copied because iconv takes a pointer to non-const char. Twice the UTF-8 length
    // is always enough room: a CP932 character takes at most two bytes and a UTF-8 one at least
    // one.
    std::string in = utf8, out(utf8.size() * 2 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    size_t src_left = in.size(), dst_left = out.size();
    // iconv moves both pointers forward and counts both remainders down, so the call leaves in
    // dst_left the part of the buffer it did not use.
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Closed before the result is looked at, so the descriptor is released on the failure path
    // too.
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<conversion failed>";
    // Cuts off the unused tail; without this the zero bytes left in the buffer would make every
    // comparison fail.
    out.resize(out.size() - dst_left);
    return out;
}

// Each text against an independent conversion of its readable form, and
// against the byte count it must have (blanks included).
TEST(DialogTexts, AreTheShiftJisBytesOfTheirReadableForm) {
    struct Case {
        std::string_view text;
        const char* utf8;
        // Written out by hand so that a blank lost from both the text and its readable form still
        // shows up. Full-width characters count two bytes, half-width katakana and blanks one:
        // deleting_file is 8 for the opening, 4 for the katakana, 12 for the rest and 3 blanks, 27
        // in all.
        size_t bytes;
    };
    const Case cases[] = {
        {texts::reading_directory, "ただ今，ﾃﾞｨﾚｸﾄﾘ情報取得中です．   ", 34},
        {texts::deleting_file, "ただ今，ﾌｧｲﾙ削除中です．   ", 27},
        {texts::making_directory, "ただ今，ﾃﾞｨﾚｸﾄﾘ作成中です．   ", 30},
        {texts::removing_directory, "ただ今，ﾃﾞｨﾚｸﾄﾘ削除中です．   ", 30},
        {texts::changing_directory, "ただ今，ﾃﾞｨﾚｸﾄﾘ移動中です．   ", 30},
        {texts::copying_file, "ただ今，ﾌｧｲﾙｺﾋﾟｰ中です．   ", 27},
        {texts::renaming, "ただ今，ﾌｧｲﾙ(ﾃﾞｨﾚｸﾄﾘ)名変更中です．   ", 38},
        {texts::formatting, "ただ今，ﾌｫｰﾏｯﾄ中です．         ", 31},
        {texts::checking_flash, "ただ今，ﾌﾗｯｼｭﾒﾓﾘ整合性ﾁｪｯｸ中です． ", 35},
        {texts::please_wait, "しばらくお待ちください．．．．    ", 34},
        {texts::reading_clock, "ただ今，時刻取得中です．", 24},
        {texts::setting_clock, "ただ今，時刻設定中です．", 24},
        {texts::reading_battery, "ただ今，電池情報取得中です．", 28},
        {texts::reading_version, "ただ今，ﾊﾞｰｼﾞｮﾝ情報取得中です．", 31},
        {texts::cancel_upper, "  ", 2},
        {texts::cancelling, " ただ今，中断処理中です．", 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(c.text.size(), c.bytes);
        EXPECT_EQ(std::string(c.text), to_cp932(c.utf8));
    }
}

// Names of up to 25 bytes stay whole. For a longer one of n bytes the cut is looked for from index
// n-25 towards the start, and what follows the backslash found is shown after "... ". With no
// backslash in that range the scan ends at index 0 and the first byte is dropped all the same.
TEST(ShortenName, KeepsShortNamesAndCutsLongOnesAfterABackslash) {
    const std::string no_backslash_40(40, 'N');
    // A name of 126 bytes starts its scan at index 101 and has to run all the way back to the
    // backslash at 3, so 122 bytes remain after the dots.
    std::string long_126 = "TOP\\";
    while (long_126.size() < 126) long_126 += 'x';
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"25 bytes shown whole", "ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWXY"},
        {"26 bytes, only backslash at 1", "A\\CDEFGHIJKLMNOPQRSTUVWXYZ", "... CDEFGHIJKLMNOPQRSTUVWXYZ"},
        {"example", "DATA\\LONGDIRECTORY\\FILENAME.EXT", "... LONGDIRECTORY\\FILENAME.EXT"},
        {"backslash exactly at n-25", std::string(6, 'a') + "\\" + std::string(24, 'b'), "... " + std::string(24, 'b')},
        {"backslash only after n-25 is not used", "ABCDEFGHIJKLMNOPQRST\\UVWXYZ1234",
         "... BCDEFGHIJKLMNOPQRST\\UVWXYZ1234"},
        {"no backslash: scan stops at the first byte", no_backslash_40, "... " + no_backslash_40.substr(1)},
        {"126 bytes, backslash at 3", long_126, "... " + long_126.substr(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shorten_name(c.name), c.shown);
    }
}

// The two bounds come from the extreme cuts. A cut at index 0 drops one byte and adds four, giving
// n+3; a cut at n-25, the latest allowed, keeps 24 bytes behind the four of the prefix.
TEST(ShortenName, ResultIsAtMostThreeBytesLongerAndKeepsAtLeast24) {
    for (size_t n = 26; n <= 126; ++n) {
        // Covers both ends of the scan, the middle, and the last two usable positions. For short
        // names n/2 lies beyond n-25 (13 against 1 when n is 26), so that backslash is passed over
        // and the first byte is dropped instead.
        for (size_t slash : {size_t{0}, size_t{1}, n / 2, n - 25, n - 26}) {
            std::string name(n, 'a');
            name[slash] = '\\';
            const std::string shown = shorten_name(name);
            SCOPED_TRACE(testing::Message() << "n=" << n << " slash=" << slash);
            // Fatal on purpose: the checks below subtract the four prefix bytes from an unsigned
            // size, which would wrap if the result were shorter.
            ASSERT_EQ(shown.substr(0, 4), "... ");
            EXPECT_LE(shown.size(), n + 3);
            EXPECT_GE(shown.size(), 4 + 24u);
            // What follows the dots must be an unchanged tail of the name, whatever the place of
            // the cut.
            EXPECT_EQ(name.substr(name.size() - (shown.size() - 4)), shown.substr(4));
        }
    }
}

// Request blocks as the exports build them: zero-filled, header then payload.
using Block = std::vector<std::uint8_t>;

// The command code is byte 0 and the payload begins at byte 4. The zero fill matters to the
// builders below, as it supplies the NULs they do not write.
Block bare(std::uint8_t command) {
    Block b(kRequestBodyBytes, 0);
    b[0] = command;
    return b;
}

// The name starts at byte 4 and ends at the first zero left by the fill. Its length is not checked
// against the block, so callers must pass names that fit.
Block single_name(std::uint8_t command, const std::string& name) {
    Block b = bare(command);
    std::copy(name.begin(), name.end(), b.begin() + 4);  // sent without NUL
    return b;
}

// Layout with two lengths, at bytes 4 and 6, and the names from byte 8. With kOther (12 bytes) and
// kName (14), the lengths are 13 and 15, the first name fills bytes 8 to 19, its NUL is byte 20
// and the second starts at 21.
Block two_names(std::uint8_t command, const std::string& first, const std::string& second) {
    Block b = bare(command);
    // Both lengths include the NUL, unlike the one in upload(). Each is stored in a single byte,
    // so a name may have at most 254 bytes here.
    b[4] = static_cast<std::uint8_t>(first.size() + 1);
    b[6] = static_cast<std::uint8_t>(second.size() + 1);
    std::copy(first.begin(), first.end(), b.begin() + 8);
    std::copy(second.begin(), second.end(), b.begin() + 8 + std::ptrdiff_t(first.size()) + 1);
    return b;
}

// The length at byte 4 excludes any NUL, and the name starts at byte 6. For kName, 14 bytes long,
// the name ends at byte 19 and the facts start at byte 20.
Block upload(const std::string& name) {
    Block b = bare(9);
    b[4] = static_cast<std::uint8_t>(name.size());
    std::copy(name.begin(), name.end(), b.begin() + 6);
    // File facts follow the name directly, without a NUL between.
    const std::uint8_t facts[] = {'S', 'I', 'Z', 'E', 'T', 'M', 'D', 'T', 0x20};
    // Because letters follow the name at once, code that looked for a NUL instead of using the
    // length would show "SIZE" and more as part of the name.
    std::copy(std::begin(facts), std::end(facts), b.begin() + 6 + std::ptrdiff_t(name.size()));
    return b;
}

const std::string kName = "MEMO\\TODAY.TXT";
const std::string kOther = "MEMO\\OLD.TXT";
// 31 bytes, so the scan starts at index 6 and finds the backslash at 4; the one at 18 comes too
// late to be used, which gives kLongShown.
const std::string kLong = "DATA\\LONGDIRECTORY\\FILENAME.EXT";
const std::string kLongShown = "... LONGDIRECTORY\\FILENAME.EXT";

// The upper line is nullopt, not an empty string: the expectation is that the command leaves that
// line alone.
CommandTexts lower_only(std::string_view text) { return {std::nullopt, std::string(text), {}, {}, false}; }
CommandTexts both(std::string_view upper, std::string_view lower) {
    return {std::string(upper), std::string(lower), {}, {}, false};
}

struct LookCase {
    const char* what;
    int mode;
    Block request;
    CommandTexts shown;
};

// Mode -2 moves the status up only for commands that have a name to show below it; the clock,
// battery and version queries keep it on the lower line. Transfers show just the name in both
// modes, and format and check disk fill both lines in both.
TEST(CommandTexts, EachCommandPutsItsTextsOnTheRightLines) {
    CommandTexts nothing;
    CommandTexts negotiate;
    // Negotiation sets no text and no clip; this flag is its whole effect.
    negotiate.enable_cancel_and_dialog = true;
    // Transfers open their own clip and play it from frame 0. A listing passes no clip to open,
    // only the frame to start from.
    auto with_clip = [](CommandTexts t, std::optional<std::uint16_t> open, std::uint16_t from) {
        t.open_clip = open;
        t.play_from = from;
        return t;
    };
    // For copy and rename the name shown is the second of the two, which is why kOther, always
    // passed first, appears in no expected result.
    const LookCase cases[] = {
        // Progress-bar mode: status text below, no name (except transfers).
        {"end", -1, bare(0), nothing},
        {"copy", -1, two_names(1, kOther, kName), lower_only(texts::copying_file)},
        {"delete", -1, single_name(2, kName), lower_only(texts::deleting_file)},
        {"listing", -1, single_name(3, kName), with_clip(lower_only(texts::reading_directory), {}, 0)},
        {"format", -1, bare(4), both(texts::formatting, texts::please_wait)},
        {"rename", -1, two_names(5, kOther, kName), lower_only(texts::renaming)},
        {"reset", -1, bare(6), nothing},
        {"version", -1, bare(7), lower_only(texts::reading_version)},
        {"download", -1, single_name(8, kLong), with_clip(lower_only(kLongShown), HL_CLIP_DOWNLOAD, 0)},
        {"upload", -1, upload(kName), with_clip(lower_only(kName), HL_CLIP_UPLOAD, 0)},
        {"mkdir", -1, single_name(10, kName), lower_only(texts::making_directory)},
        {"rmdir", -1, single_name(11, kName), lower_only(texts::removing_directory)},
        {"chdir", -1, single_name(12, kName), lower_only(texts::changing_directory)},
        {"get clock", -1, bare(13), lower_only(texts::reading_clock)},
        {"set clock", -1, bare(14), lower_only(texts::setting_clock)},
        {"battery", -1, bare(15), lower_only(texts::reading_battery)},
        {"get sysfile", -1, bare(16), nothing},
        {"set sysfile", -1, bare(17), nothing},
        {"check disk", -1, bare(18), both(texts::checking_flash, texts::please_wait)},
        {"negotiation", -1, bare(20), negotiate},
        {"unused code 19", -1, bare(19), nothing},
        // Text mode: status moves up, the name (shortened) goes below it.
        {"end", -2, bare(0), nothing},
        {"copy", -2, two_names(1, kOther, kName), both(texts::copying_file, kName)},
        {"delete", -2, single_name(2, kName), both(texts::deleting_file, kName)},
        {"listing", -2, single_name(3, kLong), with_clip(both(texts::reading_directory, kLongShown), {}, 0)},
        {"format", -2, bare(4), both(texts::formatting, texts::please_wait)},
        {"rename", -2, two_names(5, kOther, kLong), both(texts::renaming, kLongShown)},
        {"reset", -2, bare(6), nothing},
        {"version", -2, bare(7), lower_only(texts::reading_version)},
        {"download", -2, single_name(8, kName), with_clip(lower_only(kName), HL_CLIP_DOWNLOAD, 0)},
        {"upload", -2, upload(kName), with_clip(lower_only(kName), HL_CLIP_UPLOAD, 0)},
        {"mkdir", -2, single_name(10, kName), both(texts::making_directory, kName)},
        {"rmdir", -2, single_name(11, kName), both(texts::removing_directory, kName)},
        {"chdir", -2, single_name(12, kLong), both(texts::changing_directory, kLongShown)},
        {"get clock", -2, bare(13), lower_only(texts::reading_clock)},
        {"set clock", -2, bare(14), lower_only(texts::setting_clock)},
        {"battery", -2, bare(15), lower_only(texts::reading_battery)},
        {"get sysfile", -2, bare(16), nothing},
        {"set sysfile", -2, bare(17), nothing},
        {"check disk", -2, bare(18), both(texts::checking_flash, texts::please_wait)},
        {"negotiation", -2, bare(20), negotiate},
        // A 126-byte name (the longest a listing sends) fills the payload start.
        {"longest name", -2, single_name(3, std::string(126, 'q')),
         with_clip(both(texts::reading_directory, "... " + std::string(125, 'q')), {}, 0)},
    };
    for (const LookCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " in mode " << c.mode);
        // A new counter for each case keeps every listing the first one, starting at frame 0. With
        // a shared counter the second listing would start at 15.
        DirectoryClipCounter counter;
        EXPECT_EQ(command_texts(c.mode, c.request, counter), c.shown);
    }
}

// Every command is sent in the single-name layout, even those that use another one, since in these
// modes the result must not depend on the block at all.
TEST(CommandTexts, OtherModesShowNothingAndLeaveTheListingCounter) {
    const std::uint8_t commands[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20};
    for (int mode : {0, 5, 1, -3, -100}) {
        DirectoryClipCounter counter;
        for (std::uint8_t command : commands) {
            SCOPED_TRACE(testing::Message() << "command " << int(command) << " mode " << mode);
            EXPECT_EQ(command_texts(mode, single_name(command, kName), counter), CommandTexts{});
        }
        // The list above includes the listing command, so a zero here shows that a listing in
        // these modes does not use up a turn.
        EXPECT_EQ(counter.count(), 0);
    }
}

// Prefixes that point past the payload must not read past the block.
TEST(CommandTexts, NamesNeverComeFromBeyondThePayload) {
    // With a first length of 255 the second name would start at byte 8 + 255 = 263, beyond a
    // 256-byte payload that ends at byte 259.
    Block copy = bare(1);
    copy[4] = 0xFF;
    copy[6] = 0xFF;
    std::fill(copy.begin() + 8, copy.end(), std::uint8_t{'z'});
    DirectoryClipCounter counter;
    const CommandTexts shown = command_texts(-2, copy, counter);
    ASSERT_TRUE(shown.lower);
    // A name can be no longer than the 256 payload bytes, and shortening adds at most three.
    EXPECT_LE(shown.lower->size(), 256u + 3u);

    Block full = bare(8);
    std::fill(full.begin() + 4, full.end(), std::uint8_t{'y'});  // no NUL anywhere
    // With no terminator the name is taken as the 256 payload bytes; it has no backslash, so its
    // first byte is dropped and 255 remain.
    EXPECT_EQ(command_texts(-1, full, counter).lower, "... " + std::string(255, 'y'));

    // An empty block has not even a command byte to read, and must give the same empty result as a
    // command that shows nothing.
    EXPECT_EQ(command_texts(-1, {}, counter), CommandTexts{});
}

// Even counts start at frame 0 and odd ones at 15. The results fit a count that runs from 0 to 10
// and then returns to 0: the eleventh listing starts at 0 for count 10, and the twelfth at 0 again
// for the restarted count.
TEST(DirectoryClip, ListingsStartAtFrames0And15InTurnAndWrapAfterTen) {
    DirectoryClipCounter counter;
    std::vector<int> starts;
    for (int i = 0; i < 12; ++i) {
        // Other commands and other modes in between must not move the count.
        command_texts(-1, single_name(2, kName), counter);
        command_texts(0, single_name(3, kName), counter);
        // Alternates between the two modes to show that they draw on the same count rather than
        // one each.
        const CommandTexts shown = command_texts(i % 2 == 0 ? -1 : -2, single_name(3, kName), counter);
        ASSERT_TRUE(shown.play_from);
        EXPECT_FALSE(shown.open_clip);  // clip 127 was opened by the set-up
        starts.push_back(*shown.play_from);
    }
    EXPECT_EQ(starts, (std::vector<int>{0, 15, 0, 15, 0, 15, 0, 15, 0, 15, 0, 0}));
}

// Holds only while nothing earlier in the same process has counted a listing on the shared
// counter; the other tests here pass a counter of their own. The second check is that repeated
// calls return the same object, so the count carries over between calls.
TEST(DirectoryClip, TheProcessWideCounterStartsAtZero) {
    EXPECT_EQ(directory_clip_counter().count(), 0);
    EXPECT_EQ(&directory_clip_counter(), &directory_clip_counter());
}

TEST(ModeSetup, OnlyModesMinusOneAndMinusTwoSetUpTheirControls) {
    struct Case {
        int mode;
        std::uint8_t command;
        ModeSetup setup;
    };
    // Members not named keep their defaults. Designated initialisers must follow the order in
    // which ModeSetup declares its members, so reordering the struct breaks these two.
    const ModeSetup bar_mode{.applies = true,
                             .hide_upper_text = true,
                             .reset_progress_bar = true,
                             .keeps_progress_bar = true,
                             .clip = HL_CLIP_WORKING,
                             .play_clip = true};
    const ModeSetup text_mode{.applies = true,
                              .hide_progress_bar = true,
                              .keeps_progress_bar = true,
                              .clip = HL_CLIP_WORKING,
                              .play_clip = true};
    // For a listing the clip is set up but not started, because command_texts supplies its
    // starting frame, 0 or 15, afterwards.
    ModeSetup bar_listing = bar_mode;
    bar_listing.play_clip = false;
    ModeSetup text_listing = text_mode;
    text_listing.play_clip = false;
    const Case cases[] = {
        {-1, 2, bar_mode},     {-1, 3, bar_listing}, {-1, 8, bar_mode},   {-2, 20, text_mode},
        {-2, 3, text_listing}, {0, 2, ModeSetup{}},  {5, 3, ModeSetup{}}, {-3, 2, ModeSetup{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " command " << int(c.command));
        EXPECT_EQ(mode_setup(c.mode, c.command), c.setup);
    }
    // From 0 to 33 in steps of 1, so 33 steps fill the bar.
    EXPECT_EQ(kProgressMin, 0);
    EXPECT_EQ(kProgressMax, 33);
    EXPECT_EQ(kProgressStep, 1);
}

// The choices do not split the modes alike: -3 is shown without activation like -1 and -2, yet has
// no cancel texts and closes no clip, as with modes 0 and 5.
TEST(ModeLook, ShowingCancelAndDestroyFollowTheMode) {
    struct Case {
        int mode;
        ShowStyle style;
        CancelTexts cancel;
        bool closes_clip;
    };
    // Cancelling writes both lines: the upper one is overwritten with two blanks, so no earlier
    // status stays above the message.
    const CancelTexts cancelling{texts::cancel_upper, texts::cancelling};
    const Case cases[] = {
        {-1, ShowStyle::no_activate, cancelling, true}, {-2, ShowStyle::no_activate, cancelling, true},
        {-3, ShowStyle::no_activate, {}, false},        {0, ShowStyle::minimised_enabled, {}, false},
        {5, ShowStyle::minimised_enabled, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        EXPECT_EQ(show_style(c.mode), c.style);
        EXPECT_EQ(cancel_texts(c.mode), c.cancel);
        EXPECT_EQ(closes_clip_on_destroy(c.mode), c.closes_clip);
    }
}

}  // namespace
}  // namespace hostlink::dialog
