// clips.cpp - artwork of the three clips: a handheld device, a PC and a small
// courier who carries a sheet of data between them.
#include "clips.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "hostlink/resources/resource_ids.h"

namespace avigen {
namespace {

enum Colour : std::uint8_t {
    bg = kBackground,
    black,
    dark_gray,
    gray,
    light_gray,
    white,
    navy,
    blue,
    sky,
    lcd_off,
    lcd_on,
    lcd_ink,
    orange,
    red,
    skin,
    yellow,
};

constexpr std::array<Rgb, kColours> kPalette{{
    kBackgroundColour,  // bg: shows the dialog through (ACS_TRANSPARENT)
    {0, 0, 0},          // black
    {80, 80, 80},       // dark_gray
    {128, 128, 128},    // gray
    {200, 200, 200},    // light_gray
    {255, 255, 255},    // white
    {0, 0, 128},        // navy
    {32, 96, 208},      // blue
    {128, 200, 255},    // sky
    {56, 80, 56},       // lcd_off
    {176, 232, 144},    // lcd_on
    {24, 72, 24},       // lcd_ink
    {255, 128, 0},      // orange
    {208, 0, 0},        // red
    {255, 204, 153},    // skin
    {255, 224, 64},     // yellow
}};

class Canvas {
public:
    Canvas(int width, int height) : w_(width), h_(height), px_(std::size_t(width) * std::size_t(height), bg) {}

    void put(int x, int y, std::uint8_t c) {
        if (x >= 0 && y >= 0 && x < w_ && y < h_) px_[std::size_t(y) * std::size_t(w_) + std::size_t(x)] = c;
    }
    // Corners inclusive.
    void fill(int x0, int y0, int x1, int y1, std::uint8_t c) {
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) put(x, y, c);
    }
    void frame(int x0, int y0, int x1, int y1, std::uint8_t c) {
        hline(x0, x1, y0, c);
        hline(x0, x1, y1, c);
        for (int y = y0; y <= y1; ++y) {
            put(x0, y, c);
            put(x1, y, c);
        }
    }
    void hline(int x0, int x1, int y, std::uint8_t c) {
        for (int x = x0; x <= x1; ++x) put(x, y, c);
    }
    void line(int x0, int y0, int x1, int y1, std::uint8_t c) {
        const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int err = dx + dy;
        for (;;) {
            put(x0, y0, c);
            if (x0 == x1 && y0 == y1) break;
            const int e2 = 2 * err;
            if (e2 >= dy) {
                err += dy;
                x0 += sx;
            }
            if (e2 <= dx) {
                err += dx;
                y0 += sy;
            }
        }
    }
    void disc(int cx, int cy, int r, std::uint8_t c) {
        for (int y = -r; y <= r; ++y)
            for (int x = -r; x <= r; ++x)
                if (x * x + y * y <= r * r + r / 2) put(cx + x, cy + y, c);
    }
    // Filled box with a black outline and cut corners.
    void rounded_box(int x0, int y0, int x1, int y1, std::uint8_t c) {
        fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, c);
        hline(x0 + 1, x1 - 1, y0, black);
        hline(x0 + 1, x1 - 1, y1, black);
        line(x0, y0 + 1, x0, y1 - 1, black);
        line(x1, y0 + 1, x1, y1 - 1, black);
    }

    std::vector<std::uint8_t> take() { return std::move(px_); }

private:
    int w_, h_;
    std::vector<std::uint8_t> px_;
};

// The handheld: 20 x 30 pixels from (x, y).
void draw_device(Canvas& c, int x, int y, bool screen_lit, int busy_dots = -1) {
    c.rounded_box(x, y, x + 19, y + 29, light_gray);
    c.line(x + 18, y + 2, x + 18, y + 28, gray);  // shade on the right
    c.hline(x + 2, x + 18, y + 28, gray);         // and at the bottom
    c.frame(x + 3, y + 3, x + 16, y + 15, black);
    c.fill(x + 4, y + 4, x + 15, y + 14, screen_lit ? lcd_on : lcd_off);
    if (screen_lit) {
        c.hline(x + 5, x + 13, y + 6, lcd_ink);
        c.hline(x + 5, x + 10, y + 8, lcd_ink);
        c.hline(x + 5, x + 12, y + 10, lcd_ink);
        if (busy_dots >= 0) {
            for (int i = 0; i < 4; ++i)
                c.fill(x + 5 + 3 * i, y + 12, x + 6 + 3 * i, y + 13, i <= busy_dots ? lcd_ink : lcd_on);
        } else {
            c.hline(x + 5, x + 8, y + 12, lcd_ink);
        }
    }
    // Keys: a cross pad at the left, two round buttons at the right.
    c.fill(x + 4, y + 21, x + 8, y + 23, dark_gray);
    c.fill(x + 5, y + 20, x + 7, y + 24, dark_gray);
    c.disc(x + 12, y + 23, 1, red);
    c.disc(x + 15, y + 21, 1, red);
    c.hline(x + 4, x + 7, y + 26, gray);
    c.hline(x + 10, x + 13, y + 26, gray);
}

enum class PcScreen { desktop, empty, filled };

// The PC: monitor, neck and foot; 34 x 27 pixels from (x, y).
void draw_pc(Canvas& c, int x, int y, PcScreen screen) {
    c.rounded_box(x, y, x + 33, y + 21, light_gray);
    c.hline(x + 2, x + 32, y + 20, gray);
    c.frame(x + 3, y + 3, x + 30, y + 18, black);
    switch (screen) {
        case PcScreen::desktop:
            c.fill(x + 4, y + 4, x + 29, y + 17, blue);
            c.fill(x + 6, y + 6, x + 9, y + 9, yellow);   // a folder
            c.fill(x + 6, y + 11, x + 9, y + 14, white);  // a file
            c.hline(x + 4, x + 29, y + 17, gray);         // task bar
            break;
        case PcScreen::empty: c.fill(x + 4, y + 4, x + 29, y + 17, navy); break;
        case PcScreen::filled:
            c.fill(x + 4, y + 4, x + 29, y + 17, sky);
            c.fill(x + 7, y + 5, x + 26, y + 16, white);  // the received document
            for (int row = y + 7; row <= y + 14; row += 2) c.hline(x + 9, x + (row % 4 == 0 ? 20 : 24), row, dark_gray);
            break;
    }
    c.fill(x + 14, y + 22, x + 19, y + 24, gray);
    c.rounded_box(x + 8, y + 24, x + 25, y + 26, light_gray);
}

// The courier: feet at (cx, feet_y), facing dir (+1 right, -1 left).
// Leaping: legs split, arms up holding the sheet high.
void draw_figure(Canvas& c, int cx, int feet_y, int dir, bool leaping) {
    const int d = dir;
    if (leaping) {
        const int hip_y = feet_y - 4, shoulder_y = feet_y - 8;
        c.line(cx, hip_y, cx + 3 * d, feet_y - 2, black);  // front leg
        c.line(cx, hip_y, cx - 3 * d, feet_y - 1, black);  // back leg
        c.line(cx, shoulder_y, cx, hip_y, orange);
        c.line(cx + d, shoulder_y, cx + d, hip_y, orange);
        c.line(cx + d, shoulder_y, cx + 3 * d, shoulder_y - 3, black);  // arms up
        c.disc(cx + 2 * d, shoulder_y - 2, 2, black);
        c.put(cx + 2 * d, shoulder_y - 2, skin);
        c.put(cx + 2 * d + d, shoulder_y - 2, skin);
        // The sheet, held up ahead.
        const int px = cx + 4 * d;
        c.frame(std::min(px, px + 3 * d), shoulder_y - 8, std::max(px, px + 3 * d), shoulder_y - 4, black);
        c.line(std::min(px, px + 3 * d) + 1, shoulder_y - 7, std::min(px, px + 3 * d) + 1, shoulder_y - 5, white);
        c.line(std::min(px, px + 3 * d) + 2, shoulder_y - 7, std::min(px, px + 3 * d) + 2, shoulder_y - 5, white);
    } else {
        // Crouched, ready to spring: bent knees, sheet against the chest.
        const int hip_y = feet_y - 3, shoulder_y = feet_y - 6;
        c.line(cx, hip_y, cx + 2 * d, hip_y + 1, black);
        c.line(cx + 2 * d, hip_y + 1, cx + d, feet_y, black);
        c.line(cx, hip_y, cx - 2 * d, feet_y, black);
        c.line(cx, shoulder_y, cx, hip_y, orange);
        c.line(cx + d, shoulder_y, cx + d, hip_y, orange);
        c.disc(cx + d, shoulder_y - 3, 2, black);
        c.put(cx + d, shoulder_y - 3, skin);
        c.put(cx + 2 * d, shoulder_y - 3, skin);
        const int px = cx + 2 * d;
        c.frame(std::min(px, px + 3 * d), shoulder_y - 1, std::max(px, px + 3 * d), shoulder_y + 3, black);
        c.hline(std::min(px, px + 3 * d) + 1, std::max(px, px + 3 * d) - 1, shoulder_y, white);
        c.hline(std::min(px, px + 3 * d) + 1, std::max(px, px + 3 * d) - 1, shoulder_y + 1, white);
        c.hline(std::min(px, px + 3 * d) + 1, std::max(px, px + 3 * d) - 1, shoulder_y + 2, white);
    }
}

void draw_shadow(Canvas& c, int cx, int y, int height_above) {
    const int half = height_above > 6 ? 1 : 2;
    c.hline(cx - half, cx + half + 1, y, dark_gray);
}

constexpr int kTransferWidth = 215, kTransferHeight = 33, kTransferFrames = 26;
constexpr int kDeviceX = 6, kDeviceY = 2;
constexpr int kPcX = 174, kPcY = 4;
constexpr int kGround = 30;

// Three hops from one end to the other over frames 0..24; in frame 25 the
// courier has arrived and the destination's screen shows the data.
Clip transfer_clip(bool to_device) {
    Clip clip{kTransferWidth, kTransferHeight, kPalette, {}};
    const int near_pc = kPcX - 8, near_device = kDeviceX + 26;
    const int from = to_device ? near_pc : near_device, to = to_device ? near_device : near_pc;
    const int dir = to > from ? 1 : -1;
    for (int f = 0; f < kTransferFrames; ++f) {
        Canvas c(kTransferWidth, kTransferHeight);
        const bool arrived = f == kTransferFrames - 1;
        draw_device(c, kDeviceX, kDeviceY, to_device ? arrived : true);
        draw_pc(c, kPcX, kPcY, to_device ? PcScreen::desktop : (arrived ? PcScreen::filled : PcScreen::empty));
        if (!arrived) {
            const double t = f / 24.0;
            const double hop = t * 3.0 - std::floor(t * 3.0);
            const int lift = static_cast<int>(std::lround(12.0 * std::sin(std::numbers::pi * hop)));
            const int cx = from + static_cast<int>(std::lround((to - from) * t));
            draw_shadow(c, cx, kGround + 1, lift);
            draw_figure(c, cx, kGround - lift, dir, hop > 0.1 && hop < 0.9);
        }
        clip.frames.push_back(c.take());
    }
    return clip;
}

}  // namespace

Clip upload_clip() { return transfer_clip(true); }
Clip download_clip() { return transfer_clip(false); }

// The courier runs round the device: behind it (drawn first) on the upper
// half of the path, in front of it on the lower half.
Clip working_clip() {
    constexpr int kWidth = 85, kHeight = 34, kFrames = 36;
    Clip clip{kWidth, kHeight, kPalette, {}};
    for (int f = 0; f < kFrames; ++f) {
        Canvas c(kWidth, kHeight);
        const double theta = 2.0 * std::numbers::pi * f / kFrames;
        const int cx = 42 + static_cast<int>(std::lround(33.0 * std::cos(theta)));
        const int ground = 28 + static_cast<int>(std::lround(4.0 * std::sin(theta)));
        const bool in_front = std::sin(theta) > 0.0;
        const int dir = in_front ? -1 : 1;  // counter-clockwise seen from above
        const bool stride = f % 2 == 1;
        const int lift = stride ? 2 : 0;
        auto courier = [&] {
            draw_shadow(c, cx, ground + 1, lift);
            draw_figure(c, cx, ground - lift, dir, stride);
        };
        if (!in_front) courier();
        draw_device(c, 32, 2, true, (f / 3) % 4);
        if (in_front) courier();
        clip.frames.push_back(c.take());
    }
    return clip;
}

std::span<const ClipFile> clip_files() {
    static constexpr ClipFile kFiles[] = {
        {HL_CLIP_UPLOAD, "upload.avi", &upload_clip},
        {HL_CLIP_DOWNLOAD, "download.avi", &download_clip},
        {HL_CLIP_WORKING, "working.avi", &working_clip},
    };
    return kFiles;
}

}  // namespace avigen
