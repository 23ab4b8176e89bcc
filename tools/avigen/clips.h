// clips.h - the progress dialog's animation clips, drawn in code and written
// as uncompressed 4-bit AVI files that the Windows animation control plays.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace avigen {

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline constexpr int kColours = 16;
inline constexpr std::uint8_t kBackground = 0;  // palette index of the flat background
inline constexpr Rgb kBackgroundColour{255, 0, 255};
inline constexpr int kFramesPerSecond = 11;
inline constexpr std::uint32_t kMicroSecPerFrame = 90909;

// One clip: palette indices, row 0 at the top, width * height per frame.
struct Clip {
    int width = 0;
    int height = 0;
    std::array<Rgb, kColours> palette{};
    std::vector<std::vector<std::uint8_t>> frames;
};

Clip upload_clip();    // PC -> device, 26 frames of 215 x 33
Clip download_clip();  // device -> PC, 26 frames of 215 x 33
Clip working_clip();   // figure circling the device, 36 frames of 85 x 34

// A RIFF AVI: one video stream ('vids', 'DIB '), BI_RGB 4-bit frames in
// '00db' chunks, 11 frames per second, with an idx1 index.
std::vector<std::uint8_t> encode_avi(const Clip& clip);

struct ClipFile {
    int resource_id;
    std::string_view file_name;  // under hostlink/resources/clips
    Clip (*make)();
};
std::span<const ClipFile> clip_files();

}  // namespace avigen
