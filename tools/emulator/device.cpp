#include "device.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "bytes.h"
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
constexpr uint8_t kSpeedSwitchLead = 0x14;
constexpr std::size_t kEntrySize = 22;
constexpr std::size_t kEntryName = 13;

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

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

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

std::string as_text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

enum class Mode { Unlinked, HelloAckHeld, Idle, ResponseDue, AwaitResponseAck, Sending, Receiving, External };

const char* speed_name(uint8_t b) {
    switch (b) {
        case 0x14: return "9600";
        case 0x13: return "19200";
        case 0x12: return "38400";
        default: return "unknown";
    }
}

}  // namespace

int64_t clock_seconds(int year, int month, int day, int hour, int minute, int second) {
    return (days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
            days_from_civil(2000, 1, 1)) *
               86400 +
           hour * 3600 + minute * 60 + second;
}

struct Device::Impl {
    // What follows the PC's ACK of the response.
    struct Post {
        enum Kind { None, Unlink, Download, Upload, SysfileIn } kind = None;
        Bytes data;
        std::string name;
        uint32_t size = 0;
        uint16_t fat_time = 0, fat_date = 0;
    };
    struct Listing {
        std::vector<FlashEntry> entries;
        std::size_t next = 0;
        uint16_t page = 0;
    };

    Config cfg;
    FlashFs flash;
    FaultSet faults;
    WireLog log;
    Mode mode = Mode::Unlinked;
    uint64_t now = 0;

    // Link set-up.
    std::optional<uint64_t> hello_at = 0;
    std::optional<uint64_t> held_ack_at;
    std::string window;  // the last bytes received while unlinked
    bool speed_lead_seen = false;
    Bytes ignored;

    // Requests and responses.
    Bytes rx;
    std::optional<uint64_t> gap_at;
    uint64_t last_rx_ms = 0;
    Bytes last_request;
    Bytes last_response;
    int last_code = -1;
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

    int64_t clock_base;
    std::array<uint8_t, 512> sysfile{};

    explicit Impl(Config c)
        : cfg(std::move(c)), flash(cfg.flash_dir), faults(cfg.faults), clock_base(cfg.clock_at_zero) {
        if (!cfg.wire_log_path.empty() && !log.open(cfg.wire_log_path))
            throw std::invalid_argument("cannot open the wire log " + cfg.wire_log_path);
        if (cfg.system_file.empty()) {
            for (std::size_t i = 0; i < sysfile.size(); ++i) sysfile[i] = static_cast<uint8_t>(i);
        } else {
            std::copy_n(cfg.system_file.begin(), std::min(cfg.system_file.size(), sysfile.size()), sysfile.begin());
        }
    }

    void note(const std::string& text) {
        if (cfg.on_event) cfg.on_event(now, text);
    }

    bool muted() const { return faults.has(FaultKind::Silent, -1); }

    // ------------------------------------------------------------ link state

    void link(Bytes& out) {
        if (cfg.crlf_before_hello_ack) {
            out.push_back(kCr);
            out.push_back(kLf);
        }
        out.push_back(kAck);
        mode = Mode::Idle;
        hello_at.reset();
        held_ack_at.reset();
        rx.clear();
        gap_at.reset();
        last_rx_ms = now;
        last_request.clear();
        last_response_acked = true;
        note("linked");
    }

    void unlink(const char* why) {
        mode = Mode::Unlinked;
        hello_at = now + cfg.hello_interval_ms;
        held_ack_at.reset();
        window.clear();
        rx.clear();
        gap_at.reset();
        response_at.reset();
        ack_wait_at.reset();
        listing.reset();
        sender.reset();
        receiver.reset();
        hand_over.reset();
        post = Post{};
        flash.reset_current_dir();
        note(std::string("link down: ") + why);
    }

    void unlinked_byte(uint8_t b, Bytes& out) {
        if (speed_lead_seen) {
            note(std::string("adapter speed switch: 14 ") + hex_bytes(std::span(&b, 1)) + " (" + speed_name(b) +
                 " baud)");
            speed_lead_seen = false;
        } else if (b == kSpeedSwitchLead) {
            speed_lead_seen = true;
        }
        ignored.push_back(b);
        window.push_back(static_cast<char>(b));
        if (window.size() > cfg.hello_answer.size()) window.erase(0, window.size() - cfg.hello_answer.size());
        if (window != cfg.hello_answer) return;
        window.clear();
        ignored.resize(ignored.size() - std::min(ignored.size(), cfg.hello_answer.size()));
        if (auto f = faults.fire(FaultKind::HoldHelloAck, -1)) {
            if (f->arg == 0) {
                note("hello answer left unacknowledged (fault)");
                return;
            }
            note("hello answer acknowledged late (fault)");
            mode = Mode::HelloAckHeld;
            held_ack_at = now + static_cast<uint64_t>(f->arg);
            hello_at.reset();
            return;
        }
        link(out);
    }

    void flush_ignored() {
        if (ignored.empty()) return;
        note("ignored while unlinked: " + hex_bytes(ignored));
        ignored.clear();
    }

    // -------------------------------------------------------------- requests

    void idle_byte(uint8_t b, Bytes& out) {
        last_rx_ms = now;
        if (rx.empty() && b == kSpeedSwitchLead) {
            // Command 20 never travels as a packet: this is the PC's adapter being
            // set up for a new session, so the old link is gone.
            unlink("adapter speed switch seen while linked");
            speed_lead_seen = true;
            return;
        }
        rx.push_back(b);
        gap_at = now + kPacketGapMs;
        if (rx.size() < 4) return;
        const uint16_t length = get_u16(rx, 2);
        if (length < 4 || length > kMaxRequestLength) {
            note("request with impossible length " + std::to_string(length) + " refused: " + hex_bytes(rx));
            out.push_back(kNak);
            rx.clear();
            gap_at.reset();
            return;
        }
        if (rx.size() < static_cast<std::size_t>(length) + 1) return;
        Bytes packet;
        packet.swap(rx);
        gap_at.reset();
        handle_request(packet, out);
    }

    void handle_request(const Bytes& pkt, Bytes& out) {
        const std::size_t length = pkt.size() - 1;
        if (packet_checksum(std::span(pkt).first(length)) != pkt[length]) {
            note("request checksum wrong: " + hex_bytes(pkt));
            out.push_back(kNak);
            return;
        }
        const int code = pkt[0];
        const bool repeat = !last_response_acked && pkt == last_request;
        if (faults.fire(FaultKind::Silent, code)) {
            note("request " + std::to_string(code) + " left unanswered (fault)");
            return;
        }
        if (faults.fire(FaultKind::Can, code)) {
            note("request " + std::to_string(code) + " refused with CAN (fault)");
            out.push_back(kCan);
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
            post = Post{};
            if (auto f = faults.fire(FaultKind::Status, code)) {
                note("request " + std::to_string(code) + " answered with status " + std::to_string(f->arg) +
                     " (fault)");
                last_response = failure_response(pkt, static_cast<uint16_t>(f->arg));
            } else {
                last_response = execute(pkt);
            }
            last_response_acked = false;
        }
        if (auto f = faults.fire(FaultKind::Delay, code)) {
            note("response held back " + std::to_string(f->arg) + " ms (fault)");
            mode = Mode::ResponseDue;
            response_at = now + static_cast<uint64_t>(f->arg);
            return;
        }
        transmit_response(out);
    }

    void transmit_response(Bytes& out) {
        Bytes r = last_response;
        if (faults.fire(FaultKind::BadChecksum, last_code)) {
            note("response sent with a wrong checksum (fault)");
            r.back() = static_cast<uint8_t>(r.back() ^ 0xFF);
        }
        out.insert(out.end(), r.begin(), r.end());
        mode = Mode::AwaitResponseAck;
        response_at.reset();
        ack_wait_at = now + kResponseAckWaitMs;
    }

    void response_ack_byte(uint8_t b, Bytes& out) {
        last_rx_ms = now;
        if (b == kAck) {
            last_response_acked = true;
            ack_wait_at.reset();
            resends = 0;
            run_post(out);
        } else if (b == kNak) {
            if (++resends > kMaxResponseResends) {
                note("response refused too often; given up");
                resends = 0;
                ack_wait_at.reset();
                mode = Mode::Idle;
                return;
            }
            transmit_response(out);
        } else if (b == kCan) {
            note("response cancelled by the PC");
            last_response_acked = true;
            resends = 0;
            ack_wait_at.reset();
            post = Post{};
            mode = Mode::Idle;
        } else {
            // The PC has moved on (or repeats its request): read a new request.
            resends = 0;
            ack_wait_at.reset();
            mode = Mode::Idle;
            idle_byte(b, out);
        }
    }

    void run_post(Bytes& out) {
        Post p = std::move(post);
        post = Post{};
        mode = Mode::Idle;
        switch (p.kind) {
            case Post::None: break;
            case Post::Unlink: unlink(last_code == 0 ? "end command" : "reset"); break;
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

    void start_hand_over(Post p) {
        HandOver h;
        h.kind = p.kind == Post::Download ? HandOver::Send : HandOver::Receive;
        h.code = p.kind == Post::Download ? 8 : p.kind == Post::Upload ? 9 : 17;
        h.size = p.kind == Post::Download ? static_cast<uint32_t>(p.data.size()) : p.size;
        h.data = std::move(p.data);
        p.data.clear();
        transfer = std::move(p);
        hand_over = std::move(h);
        hand_over_taken = false;
        mode = Mode::External;
        note("data phase left to the peer");
    }

    void end_hand_over(bool ok, std::span<const uint8_t> received) {
        if (mode != Mode::External) return;
        mode = Mode::Idle;
        last_rx_ms = now;
        hand_over.reset();
        if (!ok) {
            note("the peer's data phase failed");
        } else if (transfer.kind == Post::Download) {
            note("download done by the peer");
        } else if (received.size() < transfer.size) {
            note("the peer kept " + std::to_string(received.size()) + " bytes, fewer than the announced " +
                 std::to_string(transfer.size));
        } else {
            store_received(received.first(transfer.size));
        }
        transfer = Post{};
    }

    void start_transfer(Post p, Bytes& out) {
        switch (p.kind) {
            case Post::None:
            case Post::Unlink: break;
            case Post::Download: {
                SendFaults f;
                auto take = [&](FaultKind k, int64_t& field) {
                    if (auto x = faults.fire(k, 8)) field = x->arg;
                };
                take(FaultKind::SendRepeat, f.repeat_block);
                take(FaultKind::SendSkip, f.skip_block);
                take(FaultKind::SendEotAfter, f.eot_after);
                take(FaultKind::SendCanAfter, f.can_after);
                take(FaultKind::SendSilentAfter, f.silent_after);
                take(FaultKind::SendEotPause, f.eot_pause_ms);
                f.extra_block = faults.fire(FaultKind::SendExtra, 8).has_value();
                transfer = std::move(p);
                sender.emplace(std::move(transfer.data), f, now);
                transfer.data.clear();
                mode = Mode::Sending;
                break;
            }
            case Post::Upload:
            case Post::SysfileIn: {
                const int code = p.kind == Post::Upload ? 9 : 17;
                ReceiveFaults f;
                if (auto x = faults.fire(FaultKind::RecvNak, code)) f.nak_block = x->arg;
                if (auto x = faults.fire(FaultKind::RecvCanAfter, code)) f.can_after = x->arg;
                f.no_eot_ack = faults.fire(FaultKind::RecvNoEotAck, code).has_value();
                transfer = std::move(p);
                receiver.emplace(transfer.size, f);
                mode = Mode::Receiving;
                receiver->start(now, out);
                check_transfer();
                break;
            }
        }
    }

    void check_transfer() {
        if (sender && sender->status() != TransferStatus::Running) {
            note("download " + sender->outcome());
            sender.reset();
            mode = Mode::Idle;
        }
        if (receiver && receiver->status() != TransferStatus::Running) {
            if (receiver->status() == TransferStatus::Done) {
                store_received(receiver->data());
            } else {
                note("receive " + receiver->outcome());
            }
            receiver.reset();
            mode = Mode::Idle;
        }
    }

    void store_received(std::span<const uint8_t> data) {
        if (transfer.kind == Post::SysfileIn) {
            std::copy_n(data.begin(), std::min(data.size(), sysfile.size()), sysfile.begin());
            note("system file received");
        } else {
            const uint16_t st =
                flash.write_file(transfer.name, data, std::make_pair(transfer.fat_time, transfer.fat_date));
            note("upload of " + transfer.name + (st == status::kOk ? " stored" : " could not be stored"));
        }
    }

    // -------------------------------------------------------------- commands

    static Bytes response(uint8_t code, uint8_t sub, uint16_t st, std::span<const uint8_t> data = {}) {
        Bytes r{code, sub};
        put_u16(r, static_cast<uint16_t>(6 + data.size()));
        put_u16(r, st);
        r.insert(r.end(), data.begin(), data.end());
        r.push_back(packet_checksum(r));
        return r;
    }

    // A refusal keeps the layout the PC reads regardless of the status: the
    // listing header, and the download facts (an empty file).
    static Bytes failure_response(const Bytes& pkt, uint16_t st) {
        const uint8_t code = pkt[0], sub = pkt[1];
        if (code == 3) return response(code, sub, st, Bytes(8, 0));
        if (code == 8) return response(code, sub, st, Bytes(9, 0));
        return response(code, sub, st);
    }

    static bool two_names(std::span<const uint8_t> p, std::string& a, std::string& b) {
        if (p.size() < 4) return false;
        const std::size_t l1 = get_u16(p, 0), l2 = get_u16(p, 2);
        if (l1 == 0 || l2 == 0 || 4 + l1 + l2 > p.size()) return false;
        a = as_text(p.subspan(4, l1));
        b = as_text(p.subspan(4 + l1, l2));
        return true;
    }

    Bytes encode_entry(const FlashEntry& e, bool invalid) const {
        Bytes b;
        b.reserve(kEntrySize);
        put_u16(b, invalid ? 0xFFFF : e.fat_time);
        put_u16(b, e.fat_date);
        put_u32(b, e.size);
        b.push_back(e.is_dir ? 0x10 : cfg.file_attributes);
        for (std::size_t i = 0; i < kEntryName; ++i)
            b.push_back(i < e.name.size() ? static_cast<uint8_t>(e.name[i]) : 0);
        return b;
    }

    Bytes listing_page(const Bytes& pkt) {
        const uint8_t sub = pkt[1];
        Listing& l = *listing;
        const std::size_t count = std::min<std::size_t>(cfg.listing_page, l.entries.size() - l.next);
        Bytes data;
        put_u16(data, l.page);
        put_u32(data, static_cast<uint32_t>(l.entries.size()));
        put_u16(data, static_cast<uint16_t>(count));
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t ordinal = l.next + i + 1;
            bool invalid = false;
            for (const auto& f : faults.all())
                if (f.kind == FaultKind::BadEntry && (f.code < 0 || f.code == 3) &&
                    static_cast<std::size_t>(f.arg) == ordinal)
                    invalid = true;
            if (invalid) {
                faults.fire(FaultKind::BadEntry, 3);
                note("listing entry " + std::to_string(ordinal) + " sent invalid (fault)");
            }
            const Bytes e = encode_entry(l.entries[l.next + i], invalid);
            data.insert(data.end(), e.begin(), e.end());
        }
        l.next += count;
        ++l.page;
        if (count < cfg.listing_page) listing.reset();
        return response(3, sub, status::kOk, data);
    }

    Bytes execute(const Bytes& pkt) {
        const uint8_t code = pkt[0], sub = pkt[1];
        const auto payload = std::span<const uint8_t>(pkt).subspan(4, pkt.size() - 5);
        const std::string name = as_text(payload);
        auto plain = [&](uint16_t st) {
            return st == status::kOk ? response(code, sub, st) : failure_response(pkt, st);
        };
        note("request " + std::to_string(code) + "/" + std::to_string(sub) +
             (payload.empty() ? std::string() : " payload " + hex_bytes(payload)));
        switch (code) {
            case 0: post.kind = Post::Unlink; return plain(status::kOk);
            case 1:
            case 5: {
                std::string a, b;
                if (!two_names(payload, a, b)) return plain(status::kBadRequest);
                return plain(code == 1 ? flash.copy(a, b) : flash.rename(a, b));
            }
            case 2: return plain(flash.remove_file(name));
            case 3: {
                if (sub == 1) {
                    std::vector<FlashEntry> entries;
                    const uint16_t st = flash.list(name, entries);
                    listing.reset();
                    if (st != status::kOk) return plain(st);
                    listing = Listing{std::move(entries), 0, 0};
                } else if (sub != 2 || !listing) {
                    return plain(status::kBadRequest);
                }
                return listing_page(pkt);
            }
            case 4:
                if (sub < 1 || sub > 3) return plain(status::kBadRequest);
                listing.reset();
                return plain(flash.format());
            case 6:
                listing.reset();
                flash.reset_current_dir();
                if (cfg.reset_unlinks) post.kind = Post::Unlink;
                return plain(status::kOk);
            case 7: return response(code, sub, status::kOk, cfg.version);
            case 8: {
                Bytes data;
                FileFacts facts;
                const uint16_t st = flash.read_file(name, data, facts);
                if (st != status::kOk) return plain(st);
                Bytes d;
                put_u32(d, facts.size);
                put_u16(d, facts.fat_time);
                put_u16(d, facts.fat_date);
                d.push_back(cfg.file_attributes);
                post.kind = Post::Download;
                post.data = std::move(data);
                post.name = name;
                return response(code, sub, status::kOk, d);
            }
            case 9: {
                if (payload.size() < 2) return plain(status::kBadRequest);
                const std::size_t n = get_u16(payload, 0);
                if (payload.size() < n + 11) return plain(status::kBadRequest);
                const std::string target = as_text(payload.subspan(2, n));
                const uint16_t st = flash.check_writable(target);
                if (st != status::kOk) return plain(st);
                post.kind = Post::Upload;
                post.name = target;
                post.size = get_u32(payload, 2 + n);
                post.fat_time = get_u16(payload, 6 + n);
                post.fat_date = get_u16(payload, 8 + n);
                return plain(status::kOk);
            }
            case 10: return plain(flash.make_dir(name));
            case 11: return plain(flash.remove_dir(name));
            case 12: return plain(flash.change_dir(name));
            case 13: return response(code, sub, status::kOk, clock_bytes());
            case 14: return plain(set_clock(payload));
            case 15: {
                Bytes d;
                put_u32(d, cfg.battery);
                return response(code, sub, status::kOk, d);
            }
            case 16: return response(code, sub, status::kOk, sysfile);
            case 17:
                post.kind = Post::SysfileIn;
                post.size = static_cast<uint32_t>(sysfile.size());
                return plain(status::kOk);
            case 18: {
                const auto [files, dirs] = flash.count_entries();
                Bytes d;
                if (sub == 0) {
                    put_u16(d, static_cast<uint16_t>(std::min<uint32_t>(files, 0xFFFF)));
                    put_u16(d, static_cast<uint16_t>(std::min<uint32_t>(dirs, 0xFFFF)));
                    return response(code, 0, status::kOk, d);
                }
                char text[64];
                std::snprintf(text, sizeof text, "OK %u FILES %u DIRS", files, dirs);
                d.push_back(0);
                d.insert(d.end(), text, text + std::char_traits<char>::length(text) + 1);
                return response(code, 1, status::kOk, d);
            }
            default: note("unknown command " + std::to_string(code)); return plain(status::kUnknownCommand);
        }
    }

    int64_t clock_now() const { return clock_base + static_cast<int64_t>(now / 1000); }

    Bytes clock_bytes() const {
        const int64_t s = clock_now();
        int64_t days = s / 86400, rest = s % 86400;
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

    uint16_t set_clock(std::span<const uint8_t> p) {
        if (p.size() < 6) return status::kBadRequest;
        const int y = 2000 + p[0];
        const unsigned m = p[1], d = p[2];
        if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m) || p[3] > 23 || p[4] > 59 || p[5] > 59)
            return status::kBadRequest;
        clock_base = clock_seconds(y, static_cast<int>(m), static_cast<int>(d), p[3], p[4], p[5]) -
                     static_cast<int64_t>(now / 1000);
        return status::kOk;
    }

    // ------------------------------------------------------------ the clock

    void run_timers(Bytes& out) {
        switch (mode) {
            case Mode::Unlinked:
                if (hello_at && now >= *hello_at) {
                    out.push_back(kCr);
                    out.push_back(kLf);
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
                if (cfg.link_idle_ms > 0 && rx.empty() && now >= last_rx_ms + cfg.link_idle_ms) unlink("PC idle");
                break;
            case Mode::ResponseDue:
                if (response_at && now >= *response_at) transmit_response(out);
                break;
            case Mode::AwaitResponseAck:
                if (ack_wait_at && now >= *ack_wait_at) {
                    note("response never acknowledged");
                    ack_wait_at.reset();
                    if (post.kind == Post::Unlink) {
                        unlink("end command (unacknowledged)");
                    } else {
                        post = Post{};
                        mode = Mode::Idle;
                    }
                }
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

    void feed(uint8_t b, Bytes& out) {
        switch (mode) {
            case Mode::Unlinked: unlinked_byte(b, out); break;
            case Mode::HelloAckHeld: break;
            case Mode::Idle: idle_byte(b, out); break;
            case Mode::ResponseDue:
                last_rx_ms = now;
                if (b == kCan) {
                    note("delayed response cancelled by the PC");
                    response_at.reset();
                    last_response_acked = true;
                    post = Post{};
                    mode = Mode::Idle;
                }
                break;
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
                if (hand_over) hand_over->early.push_back(b);
                break;
        }
    }

    std::optional<uint64_t> deadline() const {
        if (muted()) return std::nullopt;
        switch (mode) {
            case Mode::Unlinked: return hello_at;
            case Mode::HelloAckHeld: return held_ack_at;
            case Mode::Idle: {
                std::optional<uint64_t> d = gap_at;
                if (cfg.link_idle_ms > 0) {
                    const uint64_t idle = last_rx_ms + cfg.link_idle_ms;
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
    if (config.listing_page < 1 || config.listing_page > 23)
        throw std::invalid_argument("a listing page holds 1 to 23 entries");
    if (config.system_file.size() != 0 && config.system_file.size() != 512)
        throw std::invalid_argument("the system file has 512 bytes");
    impl_ = std::make_unique<Impl>(std::move(config));
}

Device::~Device() = default;

std::vector<uint8_t> Device::on_bytes(std::span<const uint8_t> in, uint64_t now_ms) {
    Impl& d = *impl_;
    d.now = std::max(d.now, now_ms);
    d.log.pc(d.now, in);
    Bytes out;
    if (d.muted()) return out;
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

bool Device::linked() const { return impl_->mode != Mode::Unlinked && impl_->mode != Mode::HelloAckHeld; }

std::string_view Device::phase() const {
    if (impl_->muted()) return "mute";
    switch (impl_->mode) {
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

std::string Device::current_directory() const { return impl_->flash.current_dir(); }

const std::array<uint8_t, 512>& Device::system_file() const { return impl_->sysfile; }

std::optional<HandOver> Device::take_hand_over() {
    Impl& d = *impl_;
    if (!d.hand_over || d.hand_over_taken) return std::nullopt;
    d.hand_over_taken = true;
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
