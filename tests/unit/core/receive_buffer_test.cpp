// The receive buffer: whole chunks or nothing, indices that only emptying
// brings back.
#include <gtest/gtest.h>

#include <vector>

#include "hostlink/protocol/receive_buffer.h"

namespace hostlink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Values count up from `first` and wrap at 256. Starting the two runs at 1 and 0x80 lets a
// comparison tell old bytes from new ones.
Bytes run_of(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

TEST(ReceiveBuffer, ChunkThatDoesNotFitIsRefusedWhole) {
    constexpr std::size_t kRoom = ReceiveBuffer::kFullAt;  // bytes the buffer ever holds
    struct Case {
        const char* what;
        std::size_t before;  // appended first
        std::size_t taken;   // then read
        std::size_t chunk;
        bool fits;
    };
    // The 600/600 case holds the central rule: nothing is unread, yet the 600 places stay used up,
    // so kRoom - 599 bytes are one too many.
    const Case cases[] = {
        {"empty, chunk of the whole room", 0, 0, kRoom, true},
        {"empty, one byte more than the room", 0, 0, kRoom + 1, false},
        {"partly filled, chunk up to the room", 600, 0, kRoom - 600, true},
        {"partly filled, one byte too many", 600, 0, kRoom - 600 + 1, false},
        {"bytes read do not make room", 600, 600, kRoom - 600 + 1, false},
        {"full, empty chunk", kRoom, 0, 0, true},
        {"full, one byte", kRoom, 0, 1, false},
    };
    for (const auto& c : cases) {
        ReceiveBuffer buffer;
        const Bytes first = run_of(c.before, 1);
        ASSERT_TRUE(buffer.append_received(first)) << c.what;
        Bytes sink(c.taken);
        ASSERT_EQ(buffer.take_received(sink.data(), c.taken), c.taken) << c.what;
        const Bytes chunk = run_of(c.chunk, 0x80);
        EXPECT_EQ(buffer.append_received(chunk), c.fits) << c.what;
        // What is still unread of the first run comes first, followed by the whole chunk or by
        // nothing of it.
        Bytes expected(first.begin() + static_cast<std::ptrdiff_t>(c.taken), first.end());
        if (c.fits) expected.insert(expected.end(), chunk.begin(), chunk.end());
        const auto unread = buffer.unread_bytes();
        EXPECT_EQ(Bytes(unread.begin(), unread.end()), expected) << c.what << ": nothing of a refused chunk";
        // Fullness follows the bytes appended, not those unread, so c.taken plays no part.
        EXPECT_EQ(buffer.full(), c.before + (c.fits ? c.chunk : 0) >= kRoom) << c.what;
    }
}

TEST(ReceiveBuffer, EmptyingMakesTheWholeRoomUsableAgain) {
    ReceiveBuffer buffer;
    ASSERT_TRUE(buffer.append_received(run_of(900, 0)));
    // 900 and 200 make 1100, over the room. The refusal proves there is something for empty() to
    // restore.
    ASSERT_FALSE(buffer.append_received(run_of(200, 0)));
    buffer.empty();
    EXPECT_EQ(buffer.unread_count(), 0u);
    // A chunk of the full room fits only if appending starts again at the very beginning.
    EXPECT_TRUE(buffer.append_received(run_of(ReceiveBuffer::kFullAt, 3)));
    EXPECT_EQ(buffer.unread_bytes()[0], 3);
}

}  // namespace
}  // namespace hostlink
