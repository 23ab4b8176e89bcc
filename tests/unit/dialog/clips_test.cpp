// The committed animation clips: numbers the Windows animation control and
// the dialog rely on, read back with a parser of their own, and the
// generator reproducing each file byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "clips.h"
#include "hostlink/resources/resource_ids.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32(const Bytes& b, size_t at) {
    return std::uint32_t(b.at(at)) | std::uint32_t(b.at(at + 1)) << 8 | std::uint32_t(b.at(at + 2)) << 16 |
           std::uint32_t(b.at(at + 3)) << 24;
}
std::uint16_t u16(const Bytes& b, size_t at) { return std::uint16_t(b.at(at) | b.at(at + 1) << 8); }
std::string fourcc(const Bytes& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b.at(at)), 4); }

struct Chunk {
    std::string id;    // chunk id, or the list type for RIFF/LIST
    std::string path;  // enclosing lists, e.g. "AVI /hdrl/strl"
    size_t data;       // first data byte (after the list type for lists)
    size_t size;       // data size as recorded (for lists: without the type)
};

// Every chunk of the file in order, lists flattened with their path.
void walk(const Bytes& b, size_t from, size_t to, const std::string& path, std::vector<Chunk>& out) {
    size_t at = from;
    while (at + 8 <= to) {
        const std::string id = fourcc(b, at);
        const std::uint32_t size = u32(b, at + 4);
        ASSERT_LE(at + 8 + size, to) << "chunk " << id << " overruns its parent in " << path;
        if (id == "RIFF" || id == "LIST") {
            const std::string type = fourcc(b, at + 8);
            out.push_back({type, path, at + 12, size - 4});
            walk(b, at + 12, at + 8 + size, path + "/" + type, out);
        } else {
            out.push_back({id, path, at + 8, size});
        }
        at += 8 + size + (size & 1);
    }
    EXPECT_EQ(at, to) << "trailing bytes in " << path;
}

std::vector<Chunk> chunks_of(const std::string& path, const std::string& id, const std::vector<Chunk>& all) {
    std::vector<Chunk> found;
    for (const Chunk& c : all)
        if (c.path == path && c.id == id) found.push_back(c);
    return found;
}

struct ClipCase {
    int resource_id;
    const char* file;
    std::uint32_t frames;
    std::uint32_t width;
    std::uint32_t height;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.file; }

const ClipCase kClips[] = {
    {HL_CLIP_UPLOAD, "upload.avi", 26, 215, 33},
    {HL_CLIP_DOWNLOAD, "download.avi", 26, 215, 33},
    {HL_CLIP_WORKING, "working.avi", 36, 85, 34},
};

class CommittedClip : public testing::TestWithParam<ClipCase> {};

TEST_P(CommittedClip, IsAPlayableFourBitAviWithTheRightNumbers) {
    const ClipCase& c = GetParam();
    const Bytes b = read_file(std::string(HOSTLINK_CLIPS_DIR) + "/" + c.file);
    ASSERT_GE(b.size(), 12u) << c.file << " missing";
    ASSERT_EQ(fourcc(b, 0), "RIFF");
    ASSERT_EQ(fourcc(b, 8), "AVI ");
    ASSERT_EQ(u32(b, 4) + 8, b.size());

    std::vector<Chunk> all;
    walk(b, 0, b.size(), "", all);
    ASSERT_FALSE(HasFatalFailure());

    // Main header.
    const auto avih = chunks_of("/AVI /hdrl", "avih", all);
    ASSERT_EQ(avih.size(), 1u);
    ASSERT_GE(avih[0].size, 56u);
    const size_t h = avih[0].data;
    EXPECT_EQ(u32(b, h + 0), 90909u) << "microseconds per frame (11 per second)";
    EXPECT_EQ(u32(b, h + 16), c.frames) << "total frames";
    EXPECT_EQ(u32(b, h + 24), 1u) << "streams";
    EXPECT_EQ(u32(b, h + 32), c.width);
    EXPECT_EQ(u32(b, h + 36), c.height);

    // Exactly one stream: video, uncompressed DIB, 11/1 frames per second.
    ASSERT_EQ(chunks_of("/AVI /hdrl", "strl", all).size(), 1u);
    const auto strh = chunks_of("/AVI /hdrl/strl", "strh", all);
    ASSERT_EQ(strh.size(), 1u);
    const size_t s = strh[0].data;
    EXPECT_EQ(fourcc(b, s), "vids");
    const std::string handler = fourcc(b, s + 4);
    EXPECT_TRUE(handler == "DIB " || handler == std::string(4, '\0')) << handler;
    EXPECT_EQ(u32(b, s + 20), 1u) << "scale";
    EXPECT_EQ(u32(b, s + 24), 11u) << "rate";
    EXPECT_EQ(u32(b, s + 32), c.frames) << "length";

    // Frame format: BI_RGB, 4 bits, 16-colour palette, bottom-up.
    const auto strf = chunks_of("/AVI /hdrl/strl", "strf", all);
    ASSERT_EQ(strf.size(), 1u);
    const size_t f = strf[0].data;
    ASSERT_EQ(u32(b, f), 40u);
    ASSERT_EQ(strf[0].size, 40u + 16u * 4u);
    EXPECT_EQ(u32(b, f + 4), c.width);
    EXPECT_EQ(u32(b, f + 8), c.height);
    EXPECT_EQ(u16(b, f + 12), 1u) << "planes";
    EXPECT_EQ(u16(b, f + 14), 4u) << "bits per pixel";
    EXPECT_EQ(u32(b, f + 16), 0u) << "BI_RGB";
    const std::uint32_t clr_used = u32(b, f + 32);
    EXPECT_TRUE(clr_used == 16 || clr_used == 0);
    auto colour = [&](unsigned i) {  // RGBQUAD is blue, green, red, 0
        const size_t q = f + 40 + 4 * i;
        return std::uint32_t(b[q + 2]) << 16 | std::uint32_t(b[q + 1]) << 8 | b[q];
    };

    // Frames: one '00db' chunk each, whole rows, nothing else in movi.
    const std::uint32_t stride = ((c.width * 4 + 31) / 32) * 4;
    const std::uint32_t frame_bytes = stride * c.height;
    std::vector<Chunk> movi;
    for (const Chunk& ch : all)
        if (ch.path == "/AVI /movi") movi.push_back(ch);
    ASSERT_EQ(movi.size(), c.frames);
    const auto movi_list = chunks_of("/AVI ", "movi", all);
    ASSERT_EQ(movi_list.size(), 1u);
    const size_t movi_type = movi_list[0].data - 4;
    for (const Chunk& ch : movi) {
        EXPECT_EQ(ch.id, "00db");
        EXPECT_EQ(ch.size, frame_bytes);
    }

    // The background: the control takes the top-left pixel's colour as the
    // one to see through, so every corner of every frame must be magenta.
    auto pixel = [&](const Chunk& frame, std::uint32_t x, std::uint32_t y) {
        const std::uint8_t v = b[frame.data + (c.height - 1 - y) * stride + x / 2];
        return x % 2 == 0 ? v >> 4 : v & 0x0F;
    };
    for (size_t i = 0; i < movi.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        for (auto [x, y] : {std::pair{0u, 0u}, {c.width - 1, 0u}, {0u, c.height - 1}, {c.width - 1, c.height - 1}})
            EXPECT_EQ(colour(unsigned(pixel(movi[i], x, y))), 0xFF00FFu) << x << "," << y;
        if (i > 0) {
            EXPECT_NE(std::memcmp(&b[movi[i].data], &b[movi[i - 1].data], frame_bytes), 0)
                << "a frame repeats the one before";
        }
    }

    // Index: one key frame entry per chunk, offsets from the 'movi' type.
    const auto idx1 = chunks_of("/AVI ", "idx1", all);
    ASSERT_EQ(idx1.size(), 1u);
    ASSERT_EQ(idx1[0].size, 16u * c.frames);
    for (std::uint32_t i = 0; i < c.frames; ++i) {
        const size_t e = idx1[0].data + 16 * i;
        EXPECT_EQ(fourcc(b, e), "00db");
        EXPECT_EQ(u32(b, e + 4) & 0x10u, 0x10u) << "key frame";
        EXPECT_EQ(movi_type + u32(b, e + 8), movi[i].data - 8) << "entry " << i;
        EXPECT_EQ(u32(b, e + 12), frame_bytes);
    }
}

TEST_P(CommittedClip, IsReproducedByTheGenerator) {
    const ClipCase& c = GetParam();
    const Bytes committed = read_file(std::string(HOSTLINK_CLIPS_DIR) + "/" + c.file);
    for (const avigen::ClipFile& file : avigen::clip_files()) {
        if (file.resource_id != c.resource_id) continue;
        EXPECT_EQ(file.file_name, c.file);
        const Bytes made = avigen::encode_avi(file.make());
        EXPECT_EQ(made.size(), committed.size());
        EXPECT_TRUE(made == committed) << c.file << " differs from the generator's output; "
                                       << "run the update_dialog_clips target and commit the result";
        return;
    }
    ADD_FAILURE() << "the generator has no clip " << c.resource_id;
}

INSTANTIATE_TEST_SUITE_P(Clips, CommittedClip, testing::ValuesIn(kClips),
                         [](const testing::TestParamInfo<ClipCase>& param) {
                             return std::to_string(param.param.resource_id);
                         });

}  // namespace
