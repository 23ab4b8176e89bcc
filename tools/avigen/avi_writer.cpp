// avi_writer.cpp - a minimal RIFF AVI: hdrl (avih, strl with strh and strf),
// movi with one '00db' chunk per frame, idx1. Nothing the animation control
// cannot play: one video stream, no audio, uncompressed bottom-up DIB rows.
#include <stdexcept>

#include "clips.h"

namespace avigen {
namespace {

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v >> 16));
    }
    void fourcc(const char (&s)[5]) {
        for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(s[i]));
    }
    void bytes(const std::vector<std::uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }

    // Opens a chunk (or RIFF/LIST with its type); close() fills in the size.
    std::size_t open(const char (&id)[5]) {
        fourcc(id);
        const std::size_t at = out_.size();
        u32(0);
        return at;
    }
    std::size_t open_list(const char (&id)[5], const char (&type)[5]) {
        const std::size_t at = open(id);
        fourcc(type);
        return at;
    }
    void close(std::size_t size_at) {
        const auto size = static_cast<std::uint32_t>(out_.size() - size_at - 4);
        for (int i = 0; i < 4; ++i) out_[size_at + std::size_t(i)] = static_cast<std::uint8_t>(size >> (8 * i));
        if (size % 2 != 0) u8(0);  // RIFF chunks are word aligned
    }
    std::size_t pos() const { return out_.size(); }
    std::vector<std::uint8_t> take() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

std::uint32_t row_bytes(int width) { return ((static_cast<std::uint32_t>(width) * 4 + 31) / 32) * 4; }

// Two pixels per byte, left pixel in the high nibble, rows bottom-up.
std::vector<std::uint8_t> pack_frame(const Clip& clip, const std::vector<std::uint8_t>& px) {
    const std::uint32_t stride = row_bytes(clip.width);
    std::vector<std::uint8_t> out(stride * std::uint32_t(clip.height), 0);
    for (int y = 0; y < clip.height; ++y) {
        std::uint8_t* row = out.data() + std::size_t(clip.height - 1 - y) * stride;
        for (int x = 0; x < clip.width; ++x) {
            const std::uint8_t v = px[std::size_t(y) * std::size_t(clip.width) + std::size_t(x)] & 0x0F;
            row[x / 2] = static_cast<std::uint8_t>(row[x / 2] | (x % 2 == 0 ? v << 4 : v));
        }
    }
    return out;
}

constexpr std::uint32_t kAvifHasIndex = 0x10;
constexpr std::uint32_t kAviifKeyframe = 0x10;

}  // namespace

std::vector<std::uint8_t> encode_avi(const Clip& clip) {
    if (clip.width <= 0 || clip.height <= 0 || clip.frames.empty()) throw std::invalid_argument("empty clip");
    const auto frames = static_cast<std::uint32_t>(clip.frames.size());
    const std::uint32_t frame_bytes = row_bytes(clip.width) * std::uint32_t(clip.height);
    const auto width = static_cast<std::uint32_t>(clip.width);
    const auto height = static_cast<std::uint32_t>(clip.height);

    Writer w;
    const auto riff = w.open_list("RIFF", "AVI ");
    const auto hdrl = w.open_list("LIST", "hdrl");

    const auto avih = w.open("avih");
    w.u32(kMicroSecPerFrame);
    w.u32(frame_bytes * kFramesPerSecond);  // max bytes per second
    w.u32(0);                               // padding granularity
    w.u32(kAvifHasIndex);
    w.u32(frames);
    w.u32(0);  // initial frames
    w.u32(1);  // streams
    w.u32(frame_bytes);
    w.u32(width);
    w.u32(height);
    for (int i = 0; i < 4; ++i) w.u32(0);
    w.close(avih);

    const auto strl = w.open_list("LIST", "strl");
    const auto strh = w.open("strh");
    w.fourcc("vids");
    w.fourcc("DIB ");
    w.u32(0);                 // flags
    w.u16(0);                 // priority
    w.u16(0);                 // language
    w.u32(0);                 // initial frames
    w.u32(1);                 // scale
    w.u32(kFramesPerSecond);  // rate: rate / scale = frames per second
    w.u32(0);                 // start
    w.u32(frames);
    w.u32(frame_bytes);
    w.u32(0xFFFFFFFF);  // quality: default
    w.u32(0);           // sample size: varies (video)
    w.u16(0);
    w.u16(0);
    w.u16(static_cast<std::uint16_t>(width));
    w.u16(static_cast<std::uint16_t>(height));
    w.close(strh);

    const auto strf = w.open("strf");
    w.u32(40);  // BITMAPINFOHEADER
    w.u32(width);
    w.u32(height);  // positive: bottom-up
    w.u16(1);       // planes
    w.u16(4);       // bits per pixel
    w.u32(0);       // BI_RGB
    w.u32(frame_bytes);
    w.u32(0);
    w.u32(0);
    w.u32(kColours);  // colours used
    w.u32(0);         // all important
    for (const Rgb& c : clip.palette) {
        w.u8(c.b);
        w.u8(c.g);
        w.u8(c.r);
        w.u8(0);
    }
    w.close(strf);
    w.close(strl);
    w.close(hdrl);

    const auto movi = w.open_list("LIST", "movi");
    const std::size_t movi_type_at = movi + 4;  // index offsets count from the 'movi' type
    std::vector<std::uint32_t> offsets;
    for (const auto& px : clip.frames) {
        if (px.size() != std::size_t(width) * height) throw std::invalid_argument("frame size");
        offsets.push_back(static_cast<std::uint32_t>(w.pos() - movi_type_at));
        const auto chunk = w.open("00db");
        w.bytes(pack_frame(clip, px));
        w.close(chunk);
    }
    w.close(movi);

    const auto idx1 = w.open("idx1");
    for (std::uint32_t off : offsets) {
        w.fourcc("00db");
        w.u32(kAviifKeyframe);
        w.u32(off);
        w.u32(frame_bytes);
    }
    w.close(idx1);
    w.close(riff);
    return w.take();
}

}  // namespace avigen
