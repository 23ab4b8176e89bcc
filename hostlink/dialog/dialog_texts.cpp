// dialog_texts.cpp - the progress dialog's look as data: one row per command.
#include "hostlink/dialog/dialog_texts.h"

#include <algorithm>

namespace hostlink::dialog {
namespace {

// How a command's status text and name are spread over the two lines.
enum class Layout : std::uint8_t {
    name,             // lower: the name (transfers), in both modes
    status_or_name,   // -1: lower = status; -2: upper = status, lower = name
    status_and_wait,  // upper = status, lower = "please wait", in both modes
    status,           // lower = status, in both modes
    negotiation,      // no text; Cancel usable at once (no timer runs)
};

// Where the name sits in the request's payload.
enum class NameAt : std::uint8_t {
    none,
    payload_start,  // NUL-terminated at payload offset 0 (block is zero-filled)
    second_name,    // copy/rename: after two u16 prefixes and the first name
    upload_name,    // after a u16 prefix whose low byte is the name's length
};

struct Look {
    std::uint8_t command;
    Layout layout;
    std::string_view status;
    NameAt name;
    std::uint16_t clip;   // clip replacing the set-up one, 0 = keep it
    bool directory_clip;  // started here at the counter's frame
};

// Commands missing here (end, reset, system file) show nothing.
constexpr Look kLooks[] = {
    {command::Download, Layout::name, {}, NameAt::payload_start, HL_CLIP_DOWNLOAD, false},
    {command::Upload, Layout::name, {}, NameAt::upload_name, HL_CLIP_UPLOAD, false},
    {command::Delete, Layout::status_or_name, texts::deleting_file, NameAt::payload_start, 0, false},
    {command::Directory, Layout::status_or_name, texts::reading_directory, NameAt::payload_start, 0, true},
    {command::MakeDirectory, Layout::status_or_name, texts::making_directory, NameAt::payload_start, 0, false},
    {command::RemoveDirectory, Layout::status_or_name, texts::removing_directory, NameAt::payload_start, 0, false},
    {command::ChangeDirectory, Layout::status_or_name, texts::changing_directory, NameAt::payload_start, 0, false},
    {command::Copy, Layout::status_or_name, texts::copying_file, NameAt::second_name, 0, false},
    {command::Rename, Layout::status_or_name, texts::renaming, NameAt::second_name, 0, false},
    {command::Format, Layout::status_and_wait, texts::formatting, NameAt::none, 0, false},
    {command::CheckDisk, Layout::status_and_wait, texts::checking_flash, NameAt::none, 0, false},
    {command::GetClock, Layout::status, texts::reading_clock, NameAt::none, 0, false},
    {command::SetClock, Layout::status, texts::setting_clock, NameAt::none, 0, false},
    {command::Battery, Layout::status, texts::reading_battery, NameAt::none, 0, false},
    {command::Version, Layout::status, texts::reading_version, NameAt::none, 0, false},
    {command::Negotiate, Layout::negotiation, {}, NameAt::none, 0, false},
};

const Look* find_look(std::uint8_t command) {
    const auto* it = std::find_if(std::begin(kLooks), std::end(kLooks),
                                  [command](const Look& look) { return look.command == command; });
    return it == std::end(kLooks) ? nullptr : it;
}

// Bytes [offset, offset + max_len) of the body, cut at the first NUL and at
// the end of the payload - a bad prefix can never read past the block.
std::string_view body_string(std::span<const std::uint8_t> body, std::size_t offset, std::size_t max_len) {
    if (offset >= body.size()) return {};
    const std::size_t len = std::min(max_len, body.size() - offset);
    const auto* start = body.data() + offset;
    const auto* end = std::find(start, start + len, std::uint8_t{0});
    return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start)};
}

std::string_view raw_name(std::span<const std::uint8_t> body, NameAt where) {
    constexpr std::size_t p = kRequestHeaderBytes;
    auto byte_at = [&](std::size_t i) -> std::size_t { return i < body.size() ? body[i] : 0; };
    switch (where) {
        case NameAt::payload_start: return body_string(body, p, body.size());
        case NameAt::second_name:
            // Two u16 prefixes (each counting its name's NUL), then both names.
            return body_string(body, p + 4 + byte_at(p), byte_at(p + 2));
        case NameAt::upload_name: return body_string(body, p + 2, byte_at(p));
        case NameAt::none: break;
    }
    return {};
}

}  // namespace

std::string shorten_name(std::string_view name) {
    const std::size_t n = name.size();
    if (n <= kShownNameLimit) return std::string(name);
    // Back from n - 25 to a backslash; the first byte ends the scan whatever it is.
    std::size_t cut = n - kShownNameLimit;
    while (cut > 0 && name[cut] != '\\') --cut;
    std::string shown(kShownNamePrefix);
    shown.append(name.substr(cut + 1));
    return shown;
}

bool has_look(int display_mode) { return DisplayMode{display_mode}.shows_texts(); }

ShowStyle show_style(int display_mode) {
    return DisplayMode{display_mode}.shown_without_focus() ? ShowStyle::no_activate : ShowStyle::minimised_enabled;
}

ModeSetup mode_setup(int display_mode, std::uint8_t command) {
    ModeSetup setup;
    if (!has_look(display_mode)) return setup;
    setup.applies = true;
    setup.keeps_progress_bar = true;
    setup.hide_upper_text = DisplayMode{display_mode}.shows_bar();
    setup.reset_progress_bar = DisplayMode{display_mode}.shows_bar();
    setup.hide_progress_bar = display_mode == DisplayMode::kText;
    setup.clip = HL_CLIP_WORKING;
    // A listing starts its clip itself, at the frame its counter gives.
    setup.play_clip = command != hostlink::command::Directory;
    return setup;
}

std::uint16_t DirectoryClipCounter::next_start_frame() {
    const std::uint16_t frame = (count_ % 2 != 0) ? 15 : 0;
    count_ = count_ == 10 ? 0 : count_ + 1;
    return frame;
}

DirectoryClipCounter& directory_clip_counter() {
    static DirectoryClipCounter counter;
    return counter;
}

CommandTexts command_texts(int display_mode, std::span<const std::uint8_t> request, DirectoryClipCounter& counter) {
    CommandTexts shown;
    if (!has_look(display_mode) || request.empty()) return shown;
    const Look* look = find_look(request[0]);
    if (look == nullptr) return shown;

    const auto body = request.first(std::min(request.size(), kRequestBodyBytes));
    auto name = [&] { return shorten_name(raw_name(body, look->name)); };

    switch (look->layout) {
        case Layout::name: shown.lower = name(); break;
        case Layout::status_or_name:
            if (DisplayMode{display_mode}.shows_bar()) {
                shown.lower = std::string(look->status);
            } else {
                shown.upper = std::string(look->status);
                shown.lower = name();
            }
            break;
        case Layout::status_and_wait:
            // In mode -1 the upper line is hidden, so only "please wait" is seen.
            shown.upper = std::string(look->status);
            shown.lower = std::string(texts::please_wait);
            break;
        case Layout::status: shown.lower = std::string(look->status); break;
        case Layout::negotiation: shown.enable_cancel_and_dialog = true; break;
    }

    if (look->clip != 0) {
        shown.open_clip = look->clip;
        shown.play_from = 0;
    }
    if (look->directory_clip) shown.play_from = counter.next_start_frame();
    return shown;
}

CancelTexts cancel_texts(int display_mode) {
    if (!has_look(display_mode)) return {};
    return {texts::cancel_upper, texts::cancelling};
}

bool closes_clip_on_destroy(int display_mode) { return has_look(display_mode); }

}  // namespace hostlink::dialog
