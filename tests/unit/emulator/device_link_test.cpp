// The device's side of the link: hello, request framing, acknowledgements
// and the repetition rules, byte for byte.
#include "pc_side.h"

namespace emutest {
namespace {

const Bytes kHello{0x0D, 0x0A};

using LinkTest = DeviceTest;

TEST_F(LinkTest, HelloRepeatsUntilAnsweredAndSpeedSwitchBytesAreIgnored) {
    std::vector<std::string> notes;
    auto c = base_config();
    c.on_event = [&](uint64_t, std::string_view n) { notes.emplace_back(n); };
    start(c);
    EXPECT_EQ(dev().on_time(0), kHello);
    EXPECT_TRUE(tick(499).empty());
    EXPECT_EQ(tick(1), kHello);
    // The second hello went out at 500, so the next is due 500 ms after that.
    EXPECT_EQ(dev().next_deadline_ms(), 1000u);
    // The PC's adapter set-up, then the answer split over two reads.
    EXPECT_TRUE(send(Bytes{0x14, 0x12}).empty());
    // A partial answer is kept between reads and gets no reply until its last letter arrives.
    EXPECT_TRUE(send(bytes("LN")).empty());
    EXPECT_FALSE(dev().linked());
    EXPECT_EQ(send(bytes("K")), Bytes{ACK});
    EXPECT_TRUE(dev().linked());
    EXPECT_TRUE(tick(5000).empty()) << "no hello once linked";
    bool speed_noted = false;
    // The two ignored bytes must still be reported as an event that names the speed.
    for (const auto& n : notes)
        speed_noted |= n.find("14 12") != std::string::npos && n.find("38400") != std::string::npos;
    EXPECT_TRUE(speed_noted);
}

TEST_F(LinkTest, HelloAnswerAndCrLfOptionAreConfigurable) {
    auto c = base_config();
    c.hello_answer = "XYZ";
    c.hello_interval_ms = 200;
    c.crlf_before_hello_ack = true;
    start(c);
    EXPECT_EQ(dev().on_time(0), kHello);
    EXPECT_EQ(tick(200), kHello);
    // Once another answer is configured, the usual one no longer links, and it must not spoil the
    // match of the right one after it.
    EXPECT_TRUE(send(bytes("LNK")).empty());
    EXPECT_EQ(send(bytes("XYZ")), (Bytes{0x0D, 0x0A, ACK}));
}

TEST_F(LinkTest, CommandIsAcknowledgedAndAnswered) {
    start();
    link();
    // Reset: 06 00 04 00 F5 -> ACK, then 06 00 06 00 00 00 F3.
    EXPECT_EQ(request(6), (Bytes{0x06, 0x00, 0x04, 0x00, 0xF5}));
    // The checksum is the inverted sum of the bytes before it: 06 + 04 gives 0A and so F5 for the
    // request, 06 + 06 gives 0C and so F3 for the response.
    EXPECT_EQ(send(request(6)), (Bytes{ACK, 0x06, 0x00, 0x06, 0x00, 0x00, 0x00, 0xF3}));
    EXPECT_EQ(dev().phase(), "await-response-ack");
    EXPECT_TRUE(send(Bytes{ACK}).empty());
    EXPECT_EQ(dev().phase(), "idle");
}

TEST_F(LinkTest, RequestAndAckInOneReadAndRequestSplitOverReads) {
    start();
    link();
    const Bytes ver = request(7);
    // Two bytes do not yet hold the length, so the device waits without a reply.
    EXPECT_TRUE(send(Bytes(ver.begin(), ver.begin() + 2)).empty());
    EXPECT_EQ(send(Bytes(ver.begin() + 2, ver.end())).at(0), ACK);
    // The ACK of one response and the next request arrive together.
    EXPECT_EQ(send(cat(Bytes{ACK}, request(6))), cat(Bytes{ACK}, response(6, 0, 0)));
}

TEST_F(LinkTest, EndCommandDropsTheLinkAfterItsAck) {
    start();
    link();
    EXPECT_EQ(request(0), (Bytes{0x00, 0x00, 0x04, 0x00, 0xFB}));
    EXPECT_EQ(send(request(0)), cat(Bytes{ACK}, response(0, 0, 0)));
    // The link outlives the response so that the PC can still acknowledge it or ask for it again.
    EXPECT_TRUE(dev().linked()) << "still waiting for the PC's ACK";
    EXPECT_TRUE(send(Bytes{ACK}).empty());
    EXPECT_FALSE(dev().linked());
    // The hello starts again a full interval after the link drops, not at once.
    EXPECT_TRUE(tick(499).empty());
    EXPECT_EQ(tick(1), kHello);
    // A request to an unlinked device goes unanswered.
    EXPECT_TRUE(send(request(7)).empty());
}

TEST_F(LinkTest, BadRequestChecksumAndImpossibleLengthAreRefusedWithNak) {
    start();
    link();
    Bytes bad = request(7);
    bad.back() ^= 1;
    EXPECT_EQ(send(bad), Bytes{NAK});
    // The length counts its own four-byte header, so 3 is impossible. The next line declares
    // 0x0105, or 261, which is too long. Both are refused on the header alone, without waiting for
    // more bytes.
    EXPECT_EQ(send(Bytes{0x07, 0x00, 0x03, 0x00}), Bytes{NAK});
    EXPECT_EQ(send(Bytes{0x07, 0x00, 0x05, 0x01}), Bytes{NAK});
    EXPECT_EQ(send(request(7)).at(0), ACK) << "the repetition is served";
}

TEST_F(LinkTest, ResponseIsSentAgainOnNak) {
    start();
    link();
    const Bytes first = send(request(15));
    ASSERT_EQ(first.at(0), ACK);
    // Drops the ACK: a resend carries only the response, as the request was acknowledged before.
    const Bytes resp(first.begin() + 1, first.end());
    EXPECT_EQ(send(Bytes{NAK}), resp);
    EXPECT_EQ(send(Bytes{NAK}), resp);
    EXPECT_TRUE(send(Bytes{ACK}).empty());
}

TEST_F(LinkTest, RepeatedRequestGetsTheSameResponseWithoutRunningTwice) {
    start();
    write_file(flash() / "A.TXT", bytes("a"));
    link();
    const Bytes first = send(request(2, "A.TXT"));
    EXPECT_EQ(first, cat(Bytes{ACK}, response(2, 0, 0)));
    // The PC missed the answer and sends the request again.
    EXPECT_EQ(send(request(2, "A.TXT")), first);
    // This ACK ends the repetition rule. Until it arrives the same request gets the stored answer;
    // afterwards the delete really runs again and no longer finds the file.
    EXPECT_TRUE(send(Bytes{ACK}).empty());
    // Once acknowledged, the same bytes are a new request.
    EXPECT_EQ(send(request(2, "A.TXT")), cat(Bytes{ACK}, response(2, 0, hl::emu::status::kNotFound)));
}

TEST_F(LinkTest, StalledRequestIsDroppedAfterSilence) {
    start();
    link();
    EXPECT_TRUE(send(Bytes{0x07, 0x00, 0x04}).empty());
    EXPECT_EQ(dev().next_deadline_ms(), now_ + 1000);
    // After one second the three bytes are discarded silently. Were they kept, the next request
    // would be read as their continuation and fail.
    EXPECT_TRUE(tick(1000).empty());
    EXPECT_EQ(send(request(7)).at(0), ACK);
}

TEST_F(LinkTest, UnknownCommandGetsAStatus) {
    start();
    link();
    // A well-formed request with an unknown number is still acknowledged; the refusal is in the
    // status, while NAK is kept for framing errors.
    EXPECT_EQ(send(request(19)), cat(Bytes{ACK}, response(19, 0, hl::emu::status::kUnknownCommand)));
}

TEST_F(LinkTest, CancelWhileAwaitingTheResponseAckReturnsToIdle) {
    start();
    link();
    send(request(15));
    EXPECT_TRUE(send(Bytes{CAN}).empty());
    EXPECT_EQ(dev().phase(), "idle");
}

TEST_F(LinkTest, SpeedSwitchWhileLinkedStartsANewSession) {
    start();
    link();
    // The same two bytes that are ignored before linking end an existing link, and the hello
    // starts over.
    EXPECT_TRUE(send(Bytes{0x14, 0x12}).empty());
    EXPECT_FALSE(dev().linked());
    EXPECT_EQ(tick(500), kHello);
    EXPECT_EQ(send(bytes("LNK")), Bytes{ACK});
}

TEST_F(LinkTest, OptionalIdleLimitDropsTheLink) {
    auto c = base_config();
    c.link_idle_ms = 3000;
    start(c);
    link();
    EXPECT_TRUE(tick(2999).empty());
    EXPECT_TRUE(dev().linked());
    // Reaches exactly 3000 ms without traffic, the point at which the link is dropped.
    tick(1);
    EXPECT_FALSE(dev().linked());
}

TEST_F(LinkTest, WireLogRecordsBothDirections) {
    auto c = base_config();
    c.wire_log_path = (dir_.path() / "wire.log").string();
    start(c);
    link();
    // Moves the clock so that the request and its answer carry a different time from the link
    // set-up in the log.
    now_ = 20;
    send(request(6));
    // Destroying the device closes the log, so that everything written is in the file before it is
    // read.
    dev_.reset();
    std::ifstream in(dir_.path() / "wire.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all,
              "0 DEV 0D 0A\n"
              "0 PC 4C 4E 4B\n"
              "0 DEV 06\n"
              "20 PC 06 00 04 00 F5\n"
              "20 DEV 06 06 00 06 00 00 00 F3\n");
}

}  // namespace
}  // namespace emutest
