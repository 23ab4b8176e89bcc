/*
 * Plays the device's end of a line to a PC as a state machine: the caller passes in received bytes
 * and the time and gets back the bytes to send. on_bytes() runs the timers that are due, then
 * gives each byte to feed(), which picks a handler by the current mode. A complete request is
 * checked, looked up in the command table and run, and its response waits for the PC's ACK. That
 * ACK starts whatever the handler left in `post`, such as a transfer. The caller asks
 * next_deadline_ms() when to call on_time(), since nothing here runs by itself.
 */
#include "device.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "bytes.h"
#include "commands.h"
#include "flash.h"
#include "wire_log.h"
#include "xmodem.h"

namespace hl::emu {
namespace {

// A request that stops half-way is dropped after this much silence, well
// before the PC sends it again (2 s).
constexpr uint64_t kPacketGapMs = 1000;
// How long a response waits for the PC's ACK or NAK.
constexpr uint64_t kResponseAckWaitMs = 10000;
constexpr int kMaxResponseResends = 10;
// Longest request: 4 header bytes and 256 payload bytes.
constexpr uint16_t kMaxRequestLength = 260;
constexpr uint8_t kGarbageByte = 0x3F;
// Bytes of one listing entry: time 2, date 2, size 4, attributes 1 and the name field of
// kEntryName, so 9 + 13 = 22.
constexpr std::size_t kEntrySize = 22;
constexpr std::size_t kEntryName = 13;
// Zero bytes a refused listing and a refused download still carry: the
// listing header and the file facts, which the PC reads whatever the status.
constexpr std::size_t kListingHeader = 8;
// Size 4, time 2, date 2 and attributes 1, the same nine bytes that start_download() sends on
// success.
constexpr std::size_t kDownloadFacts = 9;
// Subcodes of the listing: a new snapshot, and its next page.
constexpr uint8_t kListFirst = 1;
constexpr uint8_t kListNext = 2;
// Format types the device knows.
constexpr uint8_t kFormatTypeFirst = 1;
constexpr uint8_t kFormatTypeLast = 3;
// Check disk: mode 0 asks for the counts; any other for the text report,
// whose response carries subcode 1.
constexpr uint8_t kCheckDiskCounts = 0;
constexpr uint8_t kCheckDiskReport = 1;

// Days from 1970-01-01 to a date of the Gregorian calendar, negative before it. Years are counted
// from March, so that the leap day is the last day of a year and the month lengths follow one
// formula. 2000-01-01 becomes year 1999, day 306 of that year, day 146037 of its 400-year era, and
// 4 * 146097 + 146037 - 719468 = 10957.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is moved down first; this keeps yoe
    // within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil(), through the same March-based year: 10957 gives era 4, day
// 146037 of the era, year 399 of the era, day 306 and mp 10, which is January 1; the last line
// then moves 1999 on to 2000.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

// `m` must be 1 to 12, as it indexes the table unchecked; set_clock_to() tests the month before it
// calls this.
unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

std::string as_text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// What the next byte from the PC means and which timer counts. feed(), run_timers() and deadline()
// each switch on it, so a new mode needs a case in all three, in leave() if it owns anything, and
// in mode_name().
enum class Mode { Unlinked, HelloAckHeld, Idle, ResponseDue, AwaitResponseAck, Sending, Receiving, External };

// The mode as phase() reports it (and a log or a failing test prints it).
std::string_view mode_name(Mode m) {
    switch (m) {
        case Mode::Unlinked: return "unlinked";
        case Mode::HelloAckHeld: return "hello-ack-held";
        case Mode::Idle: return "idle";
        case Mode::ResponseDue: return "response-due";
        case Mode::AwaitResponseAck: return "await-response-ack";
        case Mode::Sending: return "sending";
        case Mode::Receiving: return "receiving";
        case Mode::External: return "external";
    }
    return "?";
}

// Serves the log note alone: an unknown value is still taken as the second byte of the switch.
const char* speed_name(uint8_t b) {
    switch (b) {
        case 0x14: return "9600";
        case 0x13: return "19200";
        case 0x12: return "38400";
        default: return "unknown";
    }
}

}  // namespace

// Seconds since 2000-01-01 00:00:00, negative for earlier dates. Ranges are not checked here.
// 2000-03-01 at midnight is 31 + 29 = 60 days, so 5184000.
int64_t clock_seconds(int year, int month, int day, int hour, int minute, int second) {
    return (days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
            days_from_civil(2000, 1, 1)) *
               86400 +
           hour * 3600 + minute * 60 + second;
}

// All state of the device. The optional timers and transfer objects belong to single modes and are
// dropped by leave(), while `post`, `listing` and the last request and response outlive a change
// of mode.
struct Device::Impl {
    // What follows the PC's ACK of the response.
    struct Post {
        enum Kind { None, Unlink, Download, Upload, SysfileIn } kind = None;
        // Filled for a download only: the whole file, read before the response went out.
        Bytes data;
        std::string name;
        // Bytes the PC is going to send, for an upload or a system file; a download takes its size
        // from `data`.
        uint32_t size = 0;
        uint16_t fat_time = 0, fat_date = 0;
    };
    // A snapshot of a directory that the PC fetches page by page. `next` is the index of the first
    // entry not yet sent and `page` counts from 0. Changes to the flash after the first page do
    // not show in it.
    struct Listing {
        std::vector<FlashEntry> entries;
        std::size_t next = 0;
        uint16_t page = 0;
    };
    // A request as the command handlers see it.
    struct Request {
        uint8_t code = 0;
        uint8_t sub = 0;
        // A view into the packet that execute() was given, so it must not be kept beyond the
        // handler's return; `name` is a copy and may be.
        std::span<const uint8_t> payload;
        std::string name;  // the payload read as a device name
    };
    // One row of the command table: the handler builds the response (and may
    // leave a Post for after its acknowledgement).
    struct CommandRow {
        uint8_t code;
        const char* name;
        Bytes (Impl::*handler)(const Request&);
        std::size_t refusal_padding;  // zero bytes a refusal carries after its status
    };

    Config cfg;
    FlashFs flash;
    FaultSet faults;
    WireLog log;
    Mode mode = Mode::Unlinked;  // changed by enter() only
    // Time of the latest call in milliseconds. The entry points take the maximum of it and the
    // caller's time, so it never runs backwards.
    uint64_t now = 0;

    // Link set-up.
    std::optional<uint64_t> hello_at = 0;
    std::optional<uint64_t> held_ack_at;
    std::string window;  // the last bytes received while unlinked
    // The last byte was the first of a speed switch, so the next one is its speed. It holds across
    // calls, as the two bytes may arrive apart.
    bool speed_lead_seen = false;
    // Bytes gathered for one log note by flush_ignored(); they have no part in recognising the
    // hello answer.
    Bytes ignored;

    // Requests and responses.
    Bytes rx;
    std::optional<uint64_t> gap_at;
    // When the link last showed life; the idle limit in run_timers() and deadline() counts from
    // here.
    uint64_t last_rx_ms = 0;
    // Kept whole, because a repeat is recognised by comparing every byte of the packet.
    Bytes last_request;
    Bytes last_response;
    int last_code = -1;
    // Starts as true so that the first request cannot pass for a repeat.
    bool last_response_acked = true;
    Post post;
    std::optional<uint64_t> response_at;
    std::optional<uint64_t> ack_wait_at;
    int resends = 0;

    std::optional<Listing> listing;
    std::optional<XmodemSender> sender;
    std::optional<XmodemReceiver> receiver;
    Post transfer;                      // the running transfer's facts
    std::optional<HandOver> hand_over;  // left to the peer, not yet taken
    bool hand_over_taken = false;
    std::size_t flips = 0;              // corruptions the block sum let through, so far
    std::optional<int64_t> flip_block;  // the running receive keeps this block changed

    // What the device's clock shows, in seconds since 2000, at the moment `now` is 0. Setting the
    // clock changes this value and leaves `now` alone.
    int64_t clock_base;
    std::array<uint8_t, 512> sysfile{};

    // `cfg` is declared before the other members and so is filled first; their initialisers read
    // from it and no longer from the moved `c`.
    explicit Impl(Config c)
        : cfg(std::move(c)), flash(cfg.flash_dir), faults(cfg.faults), clock_base(cfg.clock_at_zero) {
        if (!cfg.wire_log_path.empty() && !log.open(cfg.wire_log_path))
            throw std::invalid_argument("cannot open the wire log " + cfg.wire_log_path);
        if (cfg.system_file.empty()) {
            // Default content: the low byte of each offset, so 0 to 255 twice over the 512 bytes.
            for (std::size_t i = 0; i < sysfile.size(); ++i) sysfile[i] = static_cast<uint8_t>(i);
        } else {
            std::copy_n(cfg.system_file.begin(), std::min(cfg.system_file.size(), sysfile.size()), sysfile.begin());
        }
    }

    void note(const std::string& text) {
        if (cfg.on_event) cfg.on_event(now, text);
    }

    // A Silent fault for code -1 mutes the device as a whole: no timers run, no bytes are handled
    // and no deadline is given. A Silent fault for one command is dealt with in handle_request().
    bool muted() const { return faults.has(FaultKind::Silent, -1); }

    // ----------------------------------------------------------------- modes

    // The one place the mode changes. A mode that is left takes what it owned
    // with it (its timer, its transfer), so nothing of a past mode can fire
    // later; entering the mode the device is in keeps them (a response sent
    // again keeps its count of resends).
    void enter(Mode next) {
        if (next != mode) leave(mode);
        mode = next;
    }

    // Runs while `mode` still holds the old value. Leaving Sending or Receiving destroys the
    // transfer object, so whoever needs its outcome or data must read them before calling enter().
    void leave(Mode old) {
        switch (old) {
            case Mode::Unlinked: hello_at.reset(); break;
            case Mode::HelloAckHeld: held_ack_at.reset(); break;
            case Mode::Idle:
                rx.clear();
                gap_at.reset();
                break;
            case Mode::ResponseDue: response_at.reset(); break;
            case Mode::AwaitResponseAck:
                ack_wait_at.reset();
                resends = 0;
                break;
            case Mode::Sending: sender.reset(); break;
            case Mode::Receiving:
                receiver.reset();
                flip_block.reset();
                break;
            case Mode::External: hand_over.reset(); break;
        }
    }

    // ------------------------------------------------------------ link state

    void link(Bytes& out) {
        // The line end must come before the ACK, as all output keeps the order in which it is
        // appended.
        if (cfg.crlf_before_hello_ack) {
            out.push_back(kCr);
            out.push_back(kLf);
        }
        out.push_back(kAck);
        enter(Mode::Idle);
        // The idle limit starts afresh; otherwise a long wait before the answer could count
        // against the new link.
        last_rx_ms = now;
        // Forgetting the last request, with the flag below, makes the first packet of a session
        // run anew even if it equals the last one of the session before.
        last_request.clear();
        last_response_acked = true;
        note("linked");
    }

    void unlink(const char* why) {
        enter(Mode::Unlinked);
        // The next prompt comes a full interval from now, not at once.
        hello_at = now + cfg.hello_interval_ms;
        window.clear();
        listing.reset();
        post = Post{};
        flash.reset_current_dir();
        note(std::string("link down: ") + why);
    }

    // Looks for the hello answer in the stream at any offset. Every byte enters the window,
    // including those of a speed switch.
    void unlinked_byte(uint8_t b, Bytes& out) {
        if (speed_lead_seen) {
            note(std::string("adapter speed switch: 14 ") + hex_bytes(std::span(&b, 1)) + " (" + speed_name(b) +
                 " baud)");
            // One byte ends the switch whatever its value, so a second 20 is taken as the speed
            // and not as a new start.
            speed_lead_seen = false;
        } else if (b == command::kSpeedSwitch) {
            speed_lead_seen = true;
        }
        ignored.push_back(b);
        window.push_back(static_cast<char>(b));
        // Keeps the last three bytes. With an answer of "abc" and the input "xabc", the window
        // goes from "xab" to "abc" and matches.
        if (window.size() > cfg.hello_answer.size()) window.erase(0, window.size() - cfg.hello_answer.size());
        if (window != cfg.hello_answer) return;
        window.clear();
        // Takes the answer itself out of the bytes to be logged. The minimum matters when the
        // answer is split over calls: if two of its bytes were already logged by the last call,
        // only one is left here to remove.
        ignored.resize(ignored.size() - std::min(ignored.size(), cfg.hello_answer.size()));
        if (auto f = faults.fire(FaultKind::HoldHelloAck, -1)) {
            // With an argument of 0 the device stays unlinked and goes on prompting, so a later
            // answer can still link it. Any other argument is the delay in milliseconds.
            if (f->arg == 0) {
                note("hello answer left unacknowledged (fault)");
                return;
            }
            note("hello answer acknowledged late (fault)");
            enter(Mode::HelloAckHeld);
            held_ack_at = now + static_cast<uint64_t>(f->arg);
            return;
        }
        if (faults.fire(FaultKind::LoseHelloAck, -1)) {
            note("hello answer acknowledged, the ACK lost on the line (fault)");
            // link() runs in full but writes to a buffer that is thrown away: the device counts
            // itself linked while the PC has seen no ACK.
            Bytes lost;
            link(lost);
            return;
        }
        link(out);
    }

    // Called once at the end of on_bytes(), so bytes that arrive together share one note.
    void flush_ignored() {
        if (ignored.empty()) return;
        note("ignored while unlinked: " + hex_bytes(ignored));
        ignored.clear();
    }

    // -------------------------------------------------------------- requests

    void idle_byte(uint8_t b, Bytes& out) {
        last_rx_ms = now;
        // Tested only at the start of a packet; inside one, the value 20 is ordinary data.
        if (rx.empty() && b == command::kSpeedSwitch) {
            // Command 20 never travels as a packet: this is the PC's adapter being
            // set up for a new session, so the old link is gone.
            unlink("adapter speed switch seen while linked");
            // The lead byte was used up here, so the flag is set by hand for unlinked_byte() to
            // read the next byte as the speed.
            speed_lead_seen = true;
            return;
        }
        rx.push_back(b);
        // Each byte restarts the limit: it bounds the silence between two bytes, not the time for
        // the whole packet.
        gap_at = now + kPacketGapMs;
        if (rx.size() < 4) return;
        // The length covers the four header bytes and the payload but not the checksum that
        // follows.
        const uint16_t length = get_u16(rx, 2);
        if (length < 4 || length > kMaxRequestLength) {
            note("request with impossible length " + std::to_string(length) + " refused: " + hex_bytes(rx));
            // Without a believable length the end of the packet is unknown, so it is refused at
            // once rather than read on.
            out.push_back(kNak);
            rx.clear();
            gap_at.reset();
            return;
        }
        // The extra byte is the checksum: a request without payload has length 4 and takes 5
        // bytes, the longest takes 261.
        if (rx.size() < static_cast<std::size_t>(length) + 1) return;
        Bytes packet;
        // The packet moves to a local, since handling it leaves Idle and that clears `rx`.
        packet.swap(rx);
        gap_at.reset();
        handle_request(packet, out);
    }

    // Handles one complete packet. The checksum comes first, because no field, not even the code
    // used to pick a fault, can be relied on before it. The ACK goes out ahead of the response, in
    // the same output unless the response is held back.
    void handle_request(const Bytes& pkt, Bytes& out) {
        const std::size_t length = pkt.size() - 1;
        if (packet_checksum(std::span(pkt).first(length)) != pkt[length]) {
            note("request checksum wrong: " + hex_bytes(pkt));
            out.push_back(kNak);
            return;
        }
        const int code = pkt[0];
        // The same packet while its response is unacknowledged means the PC missed the response.
        // It gets the stored one and the command is not run again; a delete run twice, for
        // instance, would act on the flash a second time.
        const bool repeat = !last_response_acked && pkt == last_request;
        if (faults.fire(FaultKind::Silent, code)) {
            note("request " + std::to_string(code) + " left unanswered (fault)");
            return;
        }
        if (faults.fire(FaultKind::Can, code)) {
            note("request " + std::to_string(code) + " refused with CAN (fault)");
            out.push_back(kCan);
            // Counts the exchange as finished, so that the same request sent again is run and not
            // answered with an old response.
            last_response_acked = true;
            return;
        }
        if (auto f = faults.fire(FaultKind::Garbage, code)) {
            note("garbage before the ACK (fault)");
            out.insert(out.end(), static_cast<std::size_t>(f->arg), kGarbageByte);
        }
        out.push_back(kAck);
        if (repeat) {
            note("request " + std::to_string(code) + " repeated before its response was acknowledged: same response");
        } else {
            last_request = pkt;
            last_code = code;
            // Drops what an earlier, unacknowledged request had planned, before the handler may
            // plan anew.
            post = Post{};
            if (auto f = faults.fire(FaultKind::Status, code)) {
                note("request " + std::to_string(code) + " answered with status " + std::to_string(f->arg) +
                     " (fault)");
                // The handler is not called, so the flash stays as it is and no Post is left.
                last_response = refusal(pkt[0], pkt[1], static_cast<uint16_t>(f->arg));
            } else {
                last_response = execute(pkt);
            }
            last_response_acked = false;
        }
        if (auto f = faults.fire(FaultKind::Delay, code)) {
            note("response held back " + std::to_string(f->arg) + " ms (fault)");
            enter(Mode::ResponseDue);
            // Set after enter(), with the response already built: the command has taken effect and
            // only its sending waits.
            response_at = now + static_cast<uint64_t>(f->arg);
            return;
        }
        transmit_response(out);
    }

    void transmit_response(Bytes& out) {
        // A copy, so that the checksum fault spoils this one sending and a resend after the PC's
        // NAK can go out intact.
        Bytes r = last_response;
        if (faults.fire(FaultKind::BadChecksum, last_code)) {
            note("response sent with a wrong checksum (fault)");
            r.back() = static_cast<uint8_t>(r.back() ^ 0xFF);
        }
        out.insert(out.end(), r.begin(), r.end());
        // On a resend the device is already in this mode, so enter() keeps the count of resends;
        // the wait below starts again each time.
        enter(Mode::AwaitResponseAck);
        ack_wait_at = now + kResponseAckWaitMs;
    }

    void response_ack_byte(uint8_t b, Bytes& out) {
        last_rx_ms = now;
        if (b == kAck) {
            // Set before run_post(), which may start a transfer: from here on an identical request
            // is a new one.
            last_response_acked = true;
            run_post(out);
        } else if (b == kNak) {
            // Ten NAKs each bring the response again; the eleventh gives up. The response still
            // counts as unacknowledged, so the same request sent again gets it once more.
            if (++resends > kMaxResponseResends) {
                note("response refused too often; given up");
                enter(Mode::Idle);
                return;
            }
            transmit_response(out);
        } else if (b == kCan) {
            note("response cancelled by the PC");
            last_response_acked = true;
            post = Post{};
            enter(Mode::Idle);
        } else {
            // The PC has moved on (or repeats its request): read a new request.
            enter(Mode::Idle);
            // `post` is left alone here: if the byte begins a repeat of the request, the stored
            // response goes out again and its ACK still starts the planned step.
            idle_byte(b, out);
        }
    }

    // While a response is held back only CAN has an effect; other bytes are dropped, a repeated
    // request included.
    void delayed_response_byte(uint8_t b) {
        last_rx_ms = now;
        if (b != kCan) return;
        note("delayed response cancelled by the PC");
        last_response_acked = true;
        post = Post{};
        enter(Mode::Idle);
    }

    void run_post(Bytes& out) {
        // Taken out of `post` first, so the step cannot be started twice and unlink() may clear
        // the member.
        Post p = std::move(post);
        post = Post{};
        enter(Mode::Idle);
        switch (p.kind) {
            case Post::None: break;
            // End and reset leave the same Post; the code of the last request tells them apart for
            // the note.
            case Post::Unlink: unlink(last_code == command::kEnd ? "end command" : "reset"); break;
            case Post::Download:
            case Post::Upload:
            case Post::SysfileIn:
                if (cfg.hand_over_data_phase) {
                    start_hand_over(std::move(p));
                    break;
                }
                start_transfer(std::move(p), out);
                break;
        }
    }

    // The command whose data phase a Post starts.
    static uint8_t transfer_code(Post::Kind kind) {
        if (kind == Post::Download) return command::kDownload;
        return kind == Post::Upload ? command::kUpload : command::kSetSysfile;
    }

    // Splits the Post in two: the peer gets the data and the size, while `transfer` keeps the
    // kind, name, size and times that end_hand_over() needs to store what comes back.
    void start_hand_over(Post p) {
        HandOver h;
        h.kind = p.kind == Post::Download ? HandOver::Send : HandOver::Receive;
        h.code = transfer_code(p.kind);
        // Read before the move on the next line, after which the size of `p.data` would no longer
        // tell the file's length.
        h.size = p.kind == Post::Download ? static_cast<uint32_t>(p.data.size()) : p.size;
        h.data = std::move(p.data);
        p.data.clear();
        transfer = std::move(p);
        hand_over = std::move(h);
        hand_over_taken = false;
        enter(Mode::External);
        note("data phase left to the peer");
    }

    void end_hand_over(bool ok, std::span<const uint8_t> received) {
        // A late or second report changes nothing, because the device has left the mode it belongs
        // to.
        if (mode != Mode::External) return;
        enter(Mode::Idle);
        last_rx_ms = now;
        if (!ok) {
            note("the peer's data phase failed");
        } else if (transfer.kind == Post::Download) {
            note("download done by the peer");
        } else if (received.size() < transfer.size) {
            note("the peer kept " + std::to_string(received.size()) + " bytes, fewer than the announced " +
                 std::to_string(transfer.size));
        } else {
            // Keeps the announced length and drops what follows. A file of 300 bytes sent in
            // blocks of 128 arrives as 384 bytes, of which the last 84 are padding.
            store_received(received.first(transfer.size));
        }
        transfer = Post{};
    }

    void start_transfer(Post p, Bytes& out) {
        switch (p.kind) {
            case Post::None:
            case Post::Unlink: break;
            case Post::Download: start_sending(std::move(p)); break;
            case Post::Upload:
            case Post::SysfileIn: start_receiving(std::move(p), out); break;
        }
    }

    // Collects the faults for the sender, which gets them only on construction, so they must all
    // be fired before it is made. No bytes go out from here: the first ones come from a later
    // on_byte() or on_time().
    void start_sending(Post p) {
        SendFaults f;
        auto take = [&](FaultKind k, int64_t& field) {
            // The field keeps its default unless the fault fires.
            if (auto x = faults.fire(k, command::kDownload)) field = x->arg;
        };
        take(FaultKind::SendRepeat, f.repeat_block);
        take(FaultKind::SendSkip, f.skip_block);
        take(FaultKind::SendEotAfter, f.eot_after);
        take(FaultKind::SendCanAfter, f.can_after);
        take(FaultKind::SendSilentAfter, f.silent_after);
        take(FaultKind::SendEotPause, f.eot_pause_ms);
        f.extra_block = faults.fire(FaultKind::SendExtra, command::kDownload).has_value();
        if (auto x = faults.fire(FaultKind::SendFlip, command::kDownload)) {
            // Changed before the sender gets the data, so the blocks are built from the altered
            // bytes.
            flip_keeping_sum(p.data, x->arg, flips++);
            note("block " + std::to_string(x->arg) + " goes out with two bytes changed");
        }
        transfer = std::move(p);
        sender.emplace(std::move(transfer.data), f, now);
        // A moved-from container has no promised content; clearing it makes it empty for certain.
        transfer.data.clear();
        enter(Mode::Sending);
    }

    void start_receiving(Post p, Bytes& out) {
        const uint8_t code = transfer_code(p.kind);
        ReceiveFaults f;
        if (auto x = faults.fire(FaultKind::RecvNak, code)) f.nak_block = x->arg;
        if (auto x = faults.fire(FaultKind::RecvCanAfter, code)) f.can_after = x->arg;
        f.no_eot_ack = faults.fire(FaultKind::RecvNoEotAck, code).has_value();
        // Only noted here; store_received() makes the change once the transfer has succeeded.
        if (auto x = faults.fire(FaultKind::RecvFlip, code)) flip_block = x->arg;
        transfer = std::move(p);
        receiver.emplace(transfer.size, f);
        enter(Mode::Receiving);
        receiver->start(now, out);
        // start() may already have settled the transfer, and no later byte would then bring the
        // device back to Idle.
        check_transfer();
    }

    // Follows every call into the sender or receiver and returns the device to Idle once they stop
    // running.
    void check_transfer() {
        if (mode == Mode::Sending && sender->status() != TransferStatus::Running) {
            note("download " + sender->outcome());
            enter(Mode::Idle);
        } else if (mode == Mode::Receiving && receiver->status() != TransferStatus::Running) {
            if (receiver->status() == TransferStatus::Done) {
                // Must come before enter(Mode::Idle): the data is the receiver's, and leaving the
                // mode destroys both the receiver and `flip_block`.
                store_received(receiver->data());
            } else {
                note("receive " + receiver->outcome());
            }
            enter(Mode::Idle);
        }
    }

    // Shared end of both ways of receiving, through the receiver here or through a peer. It reads
    // the target from `transfer`, which must still hold the facts of this transfer.
    void store_received(std::span<const uint8_t> received) {
        Bytes data(received.begin(), received.end());
        if (flip_block) {
            flip_keeping_sum(data, *flip_block, flips++);
            note("block " + std::to_string(*flip_block) + " kept with two bytes changed");
            flip_block.reset();
        }
        if (transfer.kind == Post::SysfileIn) {
            // Fewer than 512 bytes replace only the beginning and leave the rest as it was; more
            // are cut off.
            std::copy_n(data.begin(), std::min(data.size(), sysfile.size()), sysfile.begin());
            note("system file received");
            if (cfg.on_system_file) cfg.on_system_file(sysfile);
        } else {
            // The request was acknowledged long before, so a failure at this point reaches the log
            // and not the PC.
            const uint16_t st =
                flash.write_file(transfer.name, data, std::make_pair(transfer.fat_time, transfer.fat_date));
            note("upload of " + transfer.name + (st == status::kOk ? " stored" : " could not be stored"));
        }
    }

    // -------------------------------------------------------------- commands

    static Bytes response(uint8_t code, uint8_t sub, uint16_t st, std::span<const uint8_t> data = {}) {
        Bytes r{code, sub};
        // Counts code, subcode, the length itself, status and data, but not the checksum: an
        // answer without data says 6 and takes 7 bytes, the system file says 518 and takes 519.
        put_u16(r, static_cast<uint16_t>(6 + data.size()));
        put_u16(r, st);
        r.insert(r.end(), data.begin(), data.end());
        r.push_back(packet_checksum(r));
        return r;
    }

    // A refusal keeps the layout the PC reads regardless of the status (the
    // command table says how many zero bytes follow the status).
    static Bytes refusal(uint8_t code, uint8_t sub, uint16_t st) {
        const CommandRow* row = find_command(code);
        // A refused listing thus carries 8 zero bytes, says length 14 and takes 15 bytes. A code
        // outside the table gets no padding.
        return response(code, sub, st, Bytes(row ? row->refusal_padding : 0, 0));
    }

    // The response of a command that carries no data on success.
    static Bytes answer(const Request& r, uint16_t st) {
        return st == status::kOk ? response(r.code, r.sub, st) : refusal(r.code, r.sub, st);
    }

    Bytes execute(const Bytes& pkt) {
        Request r;
        r.code = pkt[0];
        r.sub = pkt[1];
        // Cuts off 4 header bytes and the checksum. The subtraction cannot wrap, since idle_byte()
        // refuses lengths below 4 and a packet has at least 5 bytes.
        r.payload = std::span<const uint8_t>(pkt).subspan(4, pkt.size() - 5);
        r.name = as_text(r.payload);
        const CommandRow* row = find_command(r.code);
        note("request " + std::to_string(r.code) + "/" + std::to_string(r.sub) +
             (row ? std::string(" ") + row->name : std::string()) +
             (r.payload.empty() ? std::string() : " payload " + hex_bytes(r.payload)));
        if (!row) {
            note("unknown command " + std::to_string(r.code));
            return answer(r, status::kUnknownCommand);
        }
        return (this->*row->handler)(r);
    }

    // Payload: two u16 lengths, then both names back to back. Lengths 3 and 4 put the names at
    // offsets 4 and 7 and need 11 bytes; further bytes are ignored. An empty name is refused.
    static bool two_names(std::span<const uint8_t> p, std::string& a, std::string& b) {
        if (p.size() < 4) return false;
        const std::size_t l1 = get_u16(p, 0), l2 = get_u16(p, 2);
        if (l1 == 0 || l2 == 0 || 4 + l1 + l2 > p.size()) return false;
        a = as_text(p.subspan(4, l1));
        b = as_text(p.subspan(4 + l1, l2));
        return true;
    }

    uint16_t on_two_names(const Request& r, uint16_t (FlashFs::*op)(std::string_view, std::string_view)) {
        std::string a, b;
        if (!two_names(r.payload, a, b)) return status::kBadRequest;
        return (flash.*op)(a, b);
    }

    Bytes end_session(const Request& r) {
        // The link must outlast the response, so it is dropped only on the PC's ACK, or when the
        // wait for that ACK runs out.
        post.kind = Post::Unlink;
        return answer(r, status::kOk);
    }

    Bytes copy_file(const Request& r) { return answer(r, on_two_names(r, &FlashFs::copy)); }
    Bytes rename_entry(const Request& r) { return answer(r, on_two_names(r, &FlashFs::rename)); }
    Bytes delete_file(const Request& r) { return answer(r, flash.remove_file(r.name)); }
    Bytes make_directory(const Request& r) { return answer(r, flash.make_dir(r.name)); }
    Bytes remove_directory(const Request& r) { return answer(r, flash.remove_dir(r.name)); }
    Bytes change_directory(const Request& r) { return answer(r, flash.change_dir(r.name)); }

    Bytes list_directory(const Request& r) {
        if (r.sub == kListFirst) {
            std::vector<FlashEntry> entries;
            const uint16_t st = flash.list(r.name, entries);
            // The old snapshot goes even when the new listing fails, so a request for the next
            // page cannot continue a different directory.
            listing.reset();
            if (st != status::kOk) return answer(r, st);
            listing = Listing{std::move(entries), 0, 0};
        } else if (r.sub != kListNext || !listing) {
            return answer(r, status::kBadRequest);
        }
        return listing_page(r.sub);
    }

    Bytes format_flash(const Request& r) {
        // The type is checked but makes no difference to the formatting.
        if (r.sub < kFormatTypeFirst || r.sub > kFormatTypeLast) return answer(r, status::kBadRequest);
        listing.reset();
        return answer(r, flash.format());
    }

    Bytes reset_device(const Request& r) {
        listing.reset();
        flash.reset_current_dir();
        // With this setting off, a reset ends the listing and returns to the starting directory
        // while the link stays up.
        if (cfg.reset_unlinks) post.kind = Post::Unlink;
        return answer(r, status::kOk);
    }

    Bytes report_version(const Request& r) { return response(r.code, r.sub, status::kOk, cfg.version); }

    Bytes start_download(const Request& r) {
        Bytes data;
        FileFacts facts;
        const uint16_t st = flash.read_file(r.name, data, facts);
        if (st != status::kOk) return answer(r, st);
        Bytes d;
        put_u32(d, facts.size);
        put_u16(d, facts.fat_time);
        put_u16(d, facts.fat_date);
        d.push_back(cfg.file_attributes);
        // Set only after the file was read, so a refused download leaves no transfer behind its
        // response.
        post.kind = Post::Download;
        post.data = std::move(data);
        post.name = r.name;
        return response(r.code, r.sub, status::kOk, d);
    }

    // Payload: u16 n, name (n bytes), u32 size, u16 DOS time, u16 DOS date, u8 attributes.
    Bytes start_upload(const Request& r) {
        const auto p = r.payload;
        if (p.size() < 2) return answer(r, status::kBadRequest);
        const std::size_t n = get_u16(p, 0);
        // 2 length bytes, the name, then 4 + 2 + 2 + 1 bytes. A name of 5 needs 16 bytes, with the
        // size at offset 7, the time at 11, the date at 13 and the attributes at 15; these last
        // must be present but are not used.
        if (p.size() < n + 11) return answer(r, status::kBadRequest);
        const std::string target = as_text(p.subspan(2, n));
        // Asked before any data flows, as this response is the last chance to tell the PC that the
        // target is refused.
        const uint16_t st = flash.check_writable(target);
        if (st != status::kOk) return answer(r, st);
        post.kind = Post::Upload;
        post.name = target;
        post.size = get_u32(p, 2 + n);
        post.fat_time = get_u16(p, 6 + n);
        post.fat_date = get_u16(p, 8 + n);
        return answer(r, status::kOk);
    }

    Bytes report_clock(const Request& r) { return response(r.code, r.sub, status::kOk, clock_bytes()); }
    Bytes set_clock(const Request& r) { return answer(r, set_clock_to(r.payload)); }

    Bytes report_battery(const Request& r) {
        Bytes d;
        put_u32(d, cfg.battery);
        return response(r.code, r.sub, status::kOk, d);
    }

    Bytes report_system_file(const Request& r) { return response(r.code, r.sub, status::kOk, sysfile); }

    Bytes receive_system_file(const Request& r) {
        post.kind = Post::SysfileIn;
        // The request announces no size; the file always has the 512 bytes of `sysfile`.
        post.size = static_cast<uint32_t>(sysfile.size());
        return answer(r, status::kOk);
    }

    Bytes check_disk(const Request& r) {
        const auto [files, dirs] = flash.count_entries();
        Bytes d;
        if (r.sub == kCheckDiskCounts) {
            // Larger counts are sent as 65535 instead of wrapping round in the u16 field.
            put_u16(d, static_cast<uint16_t>(std::min<uint32_t>(files, 0xFFFF)));
            put_u16(d, static_cast<uint16_t>(std::min<uint32_t>(dirs, 0xFFFF)));
            return response(r.code, kCheckDiskCounts, status::kOk, d);
        }
        // Two counts of ten digits make 35 characters and the final zero, so the text fits.
        char text[64];
        std::snprintf(text, sizeof text, "OK %u FILES %u DIRS", files, dirs);
        d.push_back(0);
        // The + 1 takes the terminating zero along. Three files and one directory read "OK 3 FILES
        // 1 DIRS".
        d.insert(d.end(), text, text + std::char_traits<char>::length(text) + 1);
        return response(r.code, kCheckDiskReport, status::kOk, d);
    }

    Bytes encode_entry(const FlashEntry& e, bool invalid) const {
        Bytes b;
        b.reserve(kEntrySize);
        // As a FAT time, 0xFFFF would be hour 31 and minute 63, which no real entry can have.
        put_u16(b, invalid ? 0xFFFF : e.fat_time);
        put_u16(b, e.fat_date);
        put_u32(b, e.size);
        b.push_back(e.is_dir ? 0x10 : cfg.file_attributes);
        // Fills the 13 bytes exactly: short names are padded with zeros, longer ones are cut, and
        // a name of 13 has no zero after it.
        for (std::size_t i = 0; i < kEntryName; ++i)
            b.push_back(i < e.name.size() ? static_cast<uint8_t>(e.name[i]) : 0);
        return b;
    }

    // Whether a bad-entry fault spoils the entry with this ordinal (from 1,
    // over the whole listing); it fires when it does.
    bool spoils_entry(std::size_t ordinal) {
        bool invalid = false;
        // The faults are searched first because fire() is not told the ordinal; called for each
        // entry, it could be spent on the wrong one.
        for (const auto& f : faults.all())
            if (f.kind == FaultKind::BadEntry && (f.code < 0 || f.code == command::kList) &&
                static_cast<std::size_t>(f.arg) == ordinal)
                invalid = true;
        if (invalid) {
            faults.fire(FaultKind::BadEntry, command::kList);
            note("listing entry " + std::to_string(ordinal) + " sent invalid (fault)");
        }
        return invalid;
    }

    Bytes listing_page(uint8_t sub) {
        Listing& l = *listing;
        // Entries left, up to one page. `next` never passes the end, so the subtraction cannot
        // wrap.
        const std::size_t count = std::min<std::size_t>(cfg.listing_page, l.entries.size() - l.next);
        Bytes data;
        put_u16(data, l.page);
        put_u32(data, static_cast<uint32_t>(l.entries.size()));
        put_u16(data, static_cast<uint16_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            // Ordinals start at 1 and run on over the pages: with pages of 20, the first entry of
            // the second page is number 21.
            const Bytes e = encode_entry(l.entries[l.next + i], spoils_entry(l.next + i + 1));
            data.insert(data.end(), e.begin(), e.end());
        }
        l.next += count;
        ++l.page;
        // A page that is not full ends the listing. With 40 entries and pages of 20 the snapshot
        // stays after the second page, and a third, empty one closes it.
        if (count < cfg.listing_page) listing.reset();
        return response(command::kList, sub, status::kOk, data);
    }

    // One row per command the device knows; any other code is answered with
    // status::kUnknownCommand.
    static constexpr CommandRow kCommands[] = {
        {command::kEnd, "end", &Impl::end_session, 0},
        {command::kCopy, "copy", &Impl::copy_file, 0},
        {command::kDelete, "delete", &Impl::delete_file, 0},
        {command::kList, "list", &Impl::list_directory, kListingHeader},
        {command::kFormat, "format", &Impl::format_flash, 0},
        {command::kRename, "rename", &Impl::rename_entry, 0},
        {command::kReset, "reset", &Impl::reset_device, 0},
        {command::kVersion, "version", &Impl::report_version, 0},
        {command::kDownload, "download", &Impl::start_download, kDownloadFacts},
        {command::kUpload, "upload", &Impl::start_upload, 0},
        {command::kMakeDir, "mkdir", &Impl::make_directory, 0},
        {command::kRemoveDir, "rmdir", &Impl::remove_directory, 0},
        {command::kChangeDir, "chdir", &Impl::change_directory, 0},
        {command::kGetClock, "get clock", &Impl::report_clock, 0},
        {command::kSetClock, "set clock", &Impl::set_clock, 0},
        {command::kBattery, "battery", &Impl::report_battery, 0},
        {command::kGetSysfile, "get system file", &Impl::report_system_file, 0},
        {command::kSetSysfile, "set system file", &Impl::receive_system_file, 0},
        {command::kCheckDisk, "check disk", &Impl::check_disk, 0},
    };

    static const CommandRow* find_command(uint8_t code) {
        // std::find_if, not std::ranges::find: emscripten's libc++ has no ranges::find.
        const auto* row = std::find_if(std::begin(kCommands), std::end(kCommands),
                                       [code](const CommandRow& r) { return r.code == code; });
        // The table's end becomes a null pointer, which execute() and refusal() both test for.
        return row == std::end(kCommands) ? nullptr : row;
    }

    int64_t clock_now() const { return clock_base + static_cast<int64_t>(now / 1000); }

    Bytes clock_bytes() const {
        const int64_t s = clock_now();
        int64_t days = s / 86400, rest = s % 86400;
        // Division truncates toward zero, so a time before 2000 needs a step down: -1 gives day 0
        // and rest -1, corrected to day -1 and 86399, the last second of 1999.
        if (rest < 0) {
            rest += 86400;
            --days;
        }
        int64_t y;
        unsigned m, d;
        civil_from_days(days + days_from_civil(2000, 1, 1), y, m, d);
        return Bytes{static_cast<uint8_t>(y - 2000),
                     static_cast<uint8_t>(m),
                     static_cast<uint8_t>(d),
                     static_cast<uint8_t>(rest / 3600),
                     static_cast<uint8_t>(rest / 60 % 60),
                     static_cast<uint8_t>(rest % 60)};
    }

    // Payload: year since 2000, month, day, hour, minute, second, one byte each, in the order
    // clock_bytes() sends them. A bad value leaves the clock unchanged.
    uint16_t set_clock_to(std::span<const uint8_t> p) {
        if (p.size() < 6) return status::kBadRequest;
        const int y = 2000 + p[0];
        const unsigned m = p[1], d = p[2];
        // The order matters: the month is tested before days_in_month() uses it as an index.
        if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m) || p[3] > 23 || p[4] > 59 || p[5] > 59)
            return status::kBadRequest;
        const int64_t set = clock_seconds(y, static_cast<int>(m), static_cast<int>(d), p[3], p[4], p[5]);
        // Takes off the whole seconds already run, so that clock_now() gives `set` at this moment.
        // Setting 1000 at 5500 ms stores 995, and 995 + 5 is 1000 again.
        clock_base = set - static_cast<int64_t>(now / 1000);
        if (cfg.on_clock_set) cfg.on_clock_set(set);
        return status::kOk;
    }

    // ------------------------------------------------------------ the clock

    void run_timers(Bytes& out) {
        // Serves the mode the device is in at the call; a mode entered by one of these timers gets
        // its own turn with a later call.
        switch (mode) {
            case Mode::Unlinked:
                if (hello_at && now >= *hello_at) {
                    out.push_back(kCr);
                    out.push_back(kLf);
                    // At least 1 ms ahead: with an interval of 0 the deadline would stay due and a
                    // caller waiting on it would never get past it. Counting from `now` also means
                    // a late call sends one prompt, not one for each interval missed.
                    hello_at = now + std::max<uint64_t>(1, cfg.hello_interval_ms);
                }
                break;
            case Mode::HelloAckHeld:
                if (held_ack_at && now >= *held_ack_at) link(out);
                break;
            case Mode::Idle:
                if (gap_at && now >= *gap_at) {
                    note("incomplete request dropped: " + hex_bytes(rx));
                    rx.clear();
                    gap_at.reset();
                }
                // Comes after the check for a stalled request, so one dropped just above no longer
                // holds the link up. A limit of 0 turns this off.
                if (cfg.link_idle_ms > 0 && rx.empty() && now >= last_rx_ms + cfg.link_idle_ms) unlink("PC idle");
                break;
            case Mode::ResponseDue:
                if (response_at && now >= *response_at) transmit_response(out);
                break;
            case Mode::AwaitResponseAck:
                if (ack_wait_at && now >= *ack_wait_at) response_unacknowledged();
                break;
            case Mode::Sending:
                sender->on_time(now, out);
                check_transfer();
                break;
            case Mode::Receiving:
                receiver->on_time(now, out);
                check_transfer();
                break;
            case Mode::External: break;
        }
    }

    void response_unacknowledged() {
        note("response never acknowledged");
        // A PC that ends the session may be gone before it sends the ACK, so the link drops all
        // the same. A planned transfer is given up instead, since the PC never agreed to it.
        if (post.kind == Post::Unlink) {
            unlink("end command (unacknowledged)");
            return;
        }
        post = Post{};
        enter(Mode::Idle);
    }

    void feed(uint8_t b, Bytes& out) {
        // The mode is read anew for each byte, so one chunk may hold the ACK of a response and the
        // first bytes of the data phase.
        switch (mode) {
            case Mode::Unlinked: unlinked_byte(b, out); break;
            case Mode::HelloAckHeld: break;
            case Mode::Idle: idle_byte(b, out); break;
            case Mode::ResponseDue: delayed_response_byte(b); break;
            case Mode::AwaitResponseAck: response_ack_byte(b, out); break;
            case Mode::Sending:
                last_rx_ms = now;
                sender->on_byte(b, now, out);
                check_transfer();
                break;
            case Mode::Receiving:
                last_rx_ms = now;
                receiver->on_byte(b, now, out);
                check_transfer();
                break;
            case Mode::External:
                last_rx_ms = now;
                // Data bytes that arrive before the peer takes over are kept, and take_hand_over()
                // passes them on.
                if (hand_over) hand_over->early.push_back(b);
                break;
        }
    }

    // When on_time() is next needed, or nothing if only a byte can move the device on. Each case
    // must name the timers that run_timers() checks in that mode, or they would fire late.
    std::optional<uint64_t> deadline() const {
        if (muted()) return std::nullopt;
        switch (mode) {
            case Mode::Unlinked: return hello_at;
            case Mode::HelloAckHeld: return held_ack_at;
            case Mode::Idle: {
                std::optional<uint64_t> d = gap_at;
                if (cfg.link_idle_ms > 0) {
                    const uint64_t idle = last_rx_ms + cfg.link_idle_ms;
                    // Whichever comes first: the end of a stalled request or the idle limit.
                    d = d ? std::min(*d, idle) : idle;
                }
                return d;
            }
            case Mode::ResponseDue: return response_at;
            case Mode::AwaitResponseAck: return ack_wait_at;
            case Mode::Sending: return sender->deadline();
            case Mode::Receiving: return receiver->deadline();
            case Mode::External: return std::nullopt;
        }
        return std::nullopt;
    }
};

Device::Device(Config config) {
    if (config.flash_dir.empty()) throw std::invalid_argument("the flash folder is not set");
    if (config.hello_answer.size() != 3) throw std::invalid_argument("the hello answer must be three bytes");
    // A full page of 23 makes 8 + 23 * 22 = 514 data bytes.
    if (config.listing_page < 1 || config.listing_page > 23)
        throw std::invalid_argument("a listing page holds 1 to 23 entries");
    // Empty is allowed and selects the default pattern made by the constructor of Impl.
    if (config.system_file.size() != 0 && config.system_file.size() != 512)
        throw std::invalid_argument("the system file has 512 bytes");
    impl_ = std::make_unique<Impl>(std::move(config));
}

Device::~Device() = default;

std::vector<uint8_t> Device::on_bytes(std::span<const uint8_t> in, uint64_t now_ms) {
    Impl& d = *impl_;
    d.now = std::max(d.now, now_ms);
    // Logged before the test for muting, so the log shows what the PC sent even when the device
    // stays mute.
    d.log.pc(d.now, in);
    Bytes out;
    if (d.muted()) return out;
    // Timers go first, so that a new byte is judged by the state at its own time: a request
    // stalled for too long is dropped before this byte could be joined to it.
    d.run_timers(out);
    for (uint8_t b : in) d.feed(b, out);
    d.flush_ignored();
    d.log.dev(d.now, out);
    return out;
}

std::vector<uint8_t> Device::on_time(uint64_t now_ms) {
    Impl& d = *impl_;
    d.now = std::max(d.now, now_ms);
    Bytes out;
    if (d.muted()) return out;
    d.run_timers(out);
    d.log.dev(d.now, out);
    return out;
}

std::optional<uint64_t> Device::next_deadline_ms() const { return impl_->deadline(); }

// A hello answer whose ACK is held back does not count as linked yet.
bool Device::linked() const { return impl_->mode != Mode::Unlinked && impl_->mode != Mode::HelloAckHeld; }

std::string_view Device::phase() const {
    if (impl_->muted()) return "mute";
    return mode_name(impl_->mode);
}

std::string Device::current_directory() const { return impl_->flash.current_dir(); }

// Refers to the live array, so a system file received later shows through it.
const std::array<uint8_t, 512>& Device::system_file() const { return impl_->sysfile; }

std::optional<HandOver> Device::take_hand_over() {
    Impl& d = *impl_;
    // Each data phase is given out once; later calls get nothing until a new one starts.
    if (!d.hand_over || d.hand_over_taken) return std::nullopt;
    d.hand_over_taken = true;
    // Moves the content out but leaves the optional set, so feed() still has a place for bytes
    // that arrive during the peer's work.
    HandOver h = std::move(*d.hand_over);
    d.hand_over->early.clear();
    return h;
}

void Device::end_hand_over(bool ok, std::span<const uint8_t> received, uint64_t now_ms) {
    Impl& d = *impl_;
    d.now = std::max(d.now, now_ms);
    d.end_hand_over(ok, received);
}

void Device::add_fault(const Fault& fault) { impl_->faults.add(fault); }

void Device::clear_faults() { impl_->faults.clear(); }

const std::vector<Fault>& Device::faults() const { return impl_->faults.all(); }

}  // namespace hl::emu
