// dialog_texts.h - what the progress dialog shows, decided without Windows.
//
// The Win32 side (dialog_look_win32) only carries these decisions out, so
// everything a user can see - texts, which line they go to, which clip plays
// from which frame, when Cancel becomes usable - is decided (and tested) here.
//
// All texts are Shift-JIS (code page 932) byte strings, meant for the ANSI
// window functions. Their blanks are part of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hostlink/command/display_mode.h"
#include "hostlink/resources/resource_ids.h"

namespace hostlink::dialog {

// Progress bar set-up: one step at a time from empty to full.
inline constexpr int kProgressMin = 0;
inline constexpr int kProgressMax = DisplayMode::kBarSteps;
inline constexpr int kProgressStep = 1;

// Clip playing: ACM_PLAY repeat count and "up to the last frame".
inline constexpr int kPlayForever = -1;
inline constexpr std::uint16_t kLastFrame = 0xFFFF;

// The part of the request block the look reads: the 4-byte header (command
// code at byte 0) and the 256-byte payload behind it.
inline constexpr std::size_t kRequestHeaderBytes = 4;
inline constexpr std::size_t kRequestBodyBytes = 260;

// Names longer than this many bytes are shortened for display (what a
// device name may be is the command table's: kShortNameLimit and its kin).
inline constexpr std::size_t kShownNameLimit = 25;
inline constexpr std::string_view kShownNamePrefix = "... ";

namespace texts {
// "ただ今，ﾃﾞｨﾚｸﾄﾘ情報取得中です．   " (34 bytes) - reading directory information
inline constexpr std::string_view reading_directory =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xC3\xDE\xA8\xDA\xB8\xC4\xD8\x8F\xEE\x95\xF1\x8E\xE6\x93\xBE"
    "\x92\x86\x82\xC5\x82\xB7\x81\x44   ";
// "ただ今，ﾌｧｲﾙ削除中です．   " (27 bytes) - deleting the file
inline constexpr std::string_view deleting_file =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xCC\xA7\xB2\xD9\x8D\xED\x8F\x9C\x92\x86\x82\xC5\x82\xB7\x81\x44   ";
// "ただ今，ﾃﾞｨﾚｸﾄﾘ作成中です．   " (30 bytes) - making the directory
inline constexpr std::string_view making_directory =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xC3\xDE\xA8\xDA\xB8\xC4\xD8\x8D\xEC\x90\xAC"
    "\x92\x86\x82\xC5\x82\xB7\x81\x44   ";
// "ただ今，ﾃﾞｨﾚｸﾄﾘ削除中です．   " (30 bytes) - removing the directory
inline constexpr std::string_view removing_directory =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xC3\xDE\xA8\xDA\xB8\xC4\xD8\x8D\xED\x8F\x9C"
    "\x92\x86\x82\xC5\x82\xB7\x81\x44   ";
// "ただ今，ﾃﾞｨﾚｸﾄﾘ移動中です．   " (30 bytes) - changing the directory
inline constexpr std::string_view changing_directory =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xC3\xDE\xA8\xDA\xB8\xC4\xD8\x88\xDA\x93\xAE"
    "\x92\x86\x82\xC5\x82\xB7\x81\x44   ";
// "ただ今，ﾌｧｲﾙｺﾋﾟｰ中です．   " (27 bytes) - copying the file
inline constexpr std::string_view copying_file =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xCC\xA7\xB2\xD9\xBA\xCB\xDF\xB0\x92\x86\x82\xC5\x82\xB7\x81\x44   ";
// "ただ今，ﾌｧｲﾙ(ﾃﾞｨﾚｸﾄﾘ)名変更中です．   " (38 bytes) - renaming the file (directory)
inline constexpr std::string_view renaming =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xCC\xA7\xB2\xD9(\xC3\xDE\xA8\xDA\xB8\xC4\xD8)"
    "\x96\xBC\x95\xCF\x8D\x58\x92\x86\x82\xC5\x82\xB7\x81\x44   ";
// "ただ今，ﾌｫｰﾏｯﾄ中です．         " (31 bytes) - formatting
inline constexpr std::string_view formatting =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xCC\xAB\xB0\xCF\xAF\xC4\x92\x86\x82\xC5\x82\xB7\x81\x44         ";
// "ただ今，ﾌﾗｯｼｭﾒﾓﾘ整合性ﾁｪｯｸ中です． " (35 bytes) - checking the flash memory
inline constexpr std::string_view checking_flash =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xCC\xD7\xAF\xBC\xAD\xD2\xD3\xD8\x90\xAE\x8D\x87\x90\xAB"
    "\xC1\xAA\xAF\xB8\x92\x86\x82\xC5\x82\xB7\x81\x44 ";
// "しばらくお待ちください．．．．    " (34 bytes) - please wait
inline constexpr std::string_view please_wait =
    "\x82\xB5\x82\xCE\x82\xE7\x82\xAD\x82\xA8\x91\xD2\x82\xBF\x82\xAD\x82\xBE\x82\xB3\x82\xA2"
    "\x81\x44\x81\x44\x81\x44\x81\x44    ";
// "ただ今，時刻取得中です．" (24 bytes) - reading the clock
inline constexpr std::string_view reading_clock =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\x8E\x9E\x8D\x8F\x8E\xE6\x93\xBE\x92\x86\x82\xC5\x82\xB7\x81\x44";
// "ただ今，時刻設定中です．" (24 bytes) - setting the clock
inline constexpr std::string_view setting_clock =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\x8E\x9E\x8D\x8F\x90\xDD\x92\xE8\x92\x86\x82\xC5\x82\xB7\x81\x44";
// "ただ今，電池情報取得中です．" (28 bytes) - reading the battery information
inline constexpr std::string_view reading_battery =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\x93\x64\x92\x72\x8F\xEE\x95\xF1\x8E\xE6\x93\xBE"
    "\x92\x86\x82\xC5\x82\xB7\x81\x44";
// "ただ今，ﾊﾞｰｼﾞｮﾝ情報取得中です．" (31 bytes) - reading the version information
inline constexpr std::string_view reading_version =
    "\x82\xBD\x82\xBE\x8D\xA1\x81\x43\xCA\xDE\xB0\xBC\xDE\xAE\xDD\x8F\xEE\x95\xF1\x8E\xE6\x93\xBE"
    "\x92\x86\x82\xC5\x82\xB7\x81\x44";
// "  " (2 bytes) - clears the upper line on cancel
inline constexpr std::string_view cancel_upper = "  ";
// " ただ今，中断処理中です．" (25 bytes) - cancelling
inline constexpr std::string_view cancelling =
    " \x82\xBD\x82\xBE\x8D\xA1\x81\x43\x92\x86\x92\x66\x8F\x88\x97\x9D\x92\x86\x82\xC5\x82\xB7\x81\x44";
}  // namespace texts

// The text shown for a device name: names of up to 25 bytes whole, longer
// ones as "... " and the tail that starts after a backslash at or before
// byte n - 25 (after the first byte when there is none). Counted in bytes.
std::string shorten_name(std::string_view name);

// True for the modes that show texts and a clip (-1 and -2).
bool has_look(int display_mode);

// How the window is first shown: negative modes without activation and left
// disabled; the others enabled and minimised without activation.
enum class ShowStyle : std::uint8_t { no_activate, minimised_enabled };
ShowStyle show_style(int display_mode);

// What the mode set-up does, in this order: hide the upper text, reset the
// bar, hide the bar, open the clip, start it.
struct ModeSetup {
    bool applies = false;             // mode -1 or -2; otherwise nothing at all
    bool hide_upper_text = false;     // control 106 (mode -1)
    bool reset_progress_bar = false;  // position 0, range 0..33, step 1 (mode -1)
    bool hide_progress_bar = false;   // control 104 (mode -2)
    bool keeps_progress_bar = false;  // the bar's handle is handed back for stepping
    std::uint16_t clip = 0;           // clip opened in control 107, 0 = none
    bool play_clip = false;           // endless from frame 0 (not for a listing)
    bool operator==(const ModeSetup&) const = default;
};
ModeSetup mode_setup(int display_mode, std::uint8_t command);

// Where a listing starts clip 127: frame 0 and 15 in turn, with two starts
// at frame 0 in a row where the count wraps after 10. One counter lives for
// the whole process (directory_clip_counter); tests use their own.
class DirectoryClipCounter {
public:
    // The start frame for the next listing; moves the count on.
    std::uint16_t next_start_frame();
    int count() const { return count_; }

private:
    int count_ = 0;
};
DirectoryClipCounter& directory_clip_counter();

// What show_command_texts does for one request, in this order: upper line,
// lower line, clip, Cancel. Empty optionals leave the control alone.
struct CommandTexts {
    std::optional<std::string> upper;        // control 106
    std::optional<std::string> lower;        // control 105
    std::optional<std::uint16_t> open_clip;  // ACM_OPEN this clip (replacing the set-up one)
    std::optional<std::uint16_t> play_from;  // ACM_PLAY endless from this frame to the last
    bool enable_cancel_and_dialog = false;   // button, then window, if still disabled
    bool operator==(const CommandTexts&) const = default;
};

// request: the request block from byte 0 (at least the header; bytes beyond
// kRequestBodyBytes are ignored). Moves the counter only for a listing shown
// in mode -1 or -2.
CommandTexts command_texts(int display_mode, std::span<const std::uint8_t> request, DirectoryClipCounter& counter);

// The texts set when the user presses Cancel (modes -1 and -2 only).
struct CancelTexts {
    std::optional<std::string_view> upper;  // control 106
    std::optional<std::string_view> lower;  // control 105
    bool operator==(const CancelTexts&) const = default;
};
CancelTexts cancel_texts(int display_mode);

// Whether WM_DESTROY closes the clip (only where one was opened).
bool closes_clip_on_destroy(int display_mode);

}  // namespace hostlink::dialog
