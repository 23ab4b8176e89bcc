/*
 * Translates between fault text and Fault values, and decides which live fault fires. One table
 * gives a kind its name, its argument rule and its defaults; parse_fault and to_string both read
 * it, so a kind missing there can be neither parsed nor named. Firing takes the first match in
 * insertion order and counts it down, so the order of add() decides between overlapping faults.
 * flip_keeping_sum does not use the table and alters block data in place.
 */
#include "faults.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace hl::emu {
namespace {

enum class Arg { None, Optional, Required };

struct KindInfo {
    FaultKind kind;
    std::string_view name;
    Arg arg;
    int64_t default_arg;
    int default_times;  // -1 unlimited
};

// One-shot by default only where the fault is meant to be recovered from
// within the same exchange; everything else stays until removed.
constexpr std::array<KindInfo, 21> kKinds{{
    {FaultKind::Silent, "silent", Arg::None, 0, -1},
    {FaultKind::Can, "can", Arg::None, 0, -1},
    {FaultKind::Status, "status", Arg::Required, 0, -1},
    {FaultKind::BadChecksum, "badsum", Arg::None, 0, 1},
    {FaultKind::Garbage, "garbage", Arg::Optional, 1, 1},
    {FaultKind::Delay, "delay", Arg::Required, 0, -1},
    {FaultKind::HoldHelloAck, "hold-hello-ack", Arg::Optional, 0, -1},
    {FaultKind::LoseHelloAck, "lose-hello-ack", Arg::None, 0, 1},
    {FaultKind::SendRepeat, "xs-repeat", Arg::Required, 0, -1},
    {FaultKind::SendSkip, "xs-skip", Arg::Required, 0, -1},
    {FaultKind::SendEotAfter, "xs-eot", Arg::Required, 0, -1},
    {FaultKind::SendExtra, "xs-extra", Arg::None, 0, -1},
    {FaultKind::SendCanAfter, "xs-can", Arg::Required, 0, -1},
    {FaultKind::SendSilentAfter, "xs-silent", Arg::Required, 0, -1},
    {FaultKind::SendEotPause, "xs-eot-pause", Arg::Required, 0, -1},
    {FaultKind::SendFlip, "xs-flip", Arg::Required, 0, 1},
    {FaultKind::RecvNak, "xr-nak", Arg::Required, 0, -1},
    {FaultKind::RecvCanAfter, "xr-can", Arg::Required, 0, -1},
    {FaultKind::RecvNoEotAck, "xr-noeot", Arg::None, 0, -1},
    {FaultKind::RecvFlip, "xr-flip", Arg::Required, 0, 1},
    {FaultKind::BadEntry, "bad-entry", Arg::Required, 0, -1},
}};

const KindInfo* info_of(FaultKind k) {
    for (const auto& i : kKinds)
        if (i.kind == k) return &i;
    return nullptr;
}

// The whole text must be consumed, so "12x", "+5" and an empty text fail, as does a number too
// large for 64 bits. A negative number is refused after out has been written, so out counts only
// when this returns true.
bool to_int(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

bool fail(std::string* error, std::string msg) {
    if (error) *error = std::move(msg);
    return false;
}

bool parse_into(std::string_view text, Fault& f, std::string* error) {
    std::string_view rest = text;
    std::string_view times_text, code_text, arg_text;
    bool has_times = false, has_code = false, has_arg = false;
    // Suffixes are cut from the right, count first and then code. "delay:200@8*2" gives the count
    // "2", the code "8", the argument "200" and the kind "delay".
    if (auto star = rest.rfind('*'); star != std::string_view::npos) {
        times_text = rest.substr(star + 1);
        rest = rest.substr(0, star);
        has_times = true;
    }
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        code_text = rest.substr(at + 1);
        rest = rest.substr(0, at);
        has_code = true;
    }
    if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        arg_text = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        has_arg = true;
    }
    const KindInfo* info = nullptr;
    for (const auto& i : kKinds)
        if (i.name == rest) info = &i;
    if (!info) return fail(error, "unknown fault kind '" + std::string(rest) + "'");
    f = Fault{};
    f.kind = info->kind;
    f.arg = info->default_arg;
    f.times = info->default_times;
    if (has_arg) {
        if (info->arg == Arg::None) return fail(error, "fault '" + std::string(info->name) + "' takes no argument");
        if (!to_int(arg_text, f.arg)) return fail(error, "bad argument '" + std::string(arg_text) + "'");
    } else if (info->arg == Arg::Required) {
        return fail(error, "fault '" + std::string(info->name) + "' needs :ARG");
    }
    if (f.kind == FaultKind::Status && (f.arg < 1 || f.arg > 0xFFFF)) return fail(error, "status must be 1..65535");
    if (has_code) {
        int64_t c = 0;
        if (!to_int(code_text, c) || c > 255) return fail(error, "bad command code '" + std::string(code_text) + "'");
        f.code = static_cast<int>(c);
    }
    // A count of 0 is refused because has() and fire() treat times 0 as spent; -1 stands for inf.
    if (has_times) {
        int64_t t = 0;
        if (times_text == "inf") {
            f.times = -1;
        } else if (to_int(times_text, t) && t >= 1 && t <= 1000000) {
            f.times = static_cast<int>(t);
        } else {
            return fail(error, "bad count '" + std::string(times_text) + "' (a number from 1, or inf)");
        }
    }
    return true;
}

}  // namespace

std::optional<Fault> parse_fault(std::string_view text, std::string* error) {
    Fault f;
    if (!parse_into(text, f, error)) return std::nullopt;
    return f;
}

std::string to_string(const Fault& f) {
    const KindInfo* info = info_of(f.kind);
    std::string s(info ? info->name : "?");
    // An optional argument equal to its default is left out: garbage with 1 and one firing prints
    // as "garbage*1", with 3 as "garbage:3*1".
    if (info && info->arg != Arg::None && !(info->arg == Arg::Optional && f.arg == info->default_arg))
        s.append(1, ':').append(std::to_string(f.arg));
    if (f.code >= 0) s.append(1, '@').append(std::to_string(f.code));
    s.append(1, '*').append(f.times < 0 ? std::string("inf") : std::to_string(f.times));
    return s;
}

void flip_keeping_sum(std::vector<uint8_t>& data, int64_t block, std::size_t firing) {
    constexpr std::size_t kBlock = 128;
    if (block < 1) return;
    const std::size_t begin = (static_cast<std::size_t>(block) - 1) * kBlock;
    if (begin >= data.size()) return;
    const std::size_t length = std::min(kBlock, data.size() - begin);
    if (length < 2) return;
    // Modulo length - 1 keeps at + 1 inside the block. With 130 bytes, block 2 starts at 128 and
    // has 2 bytes, so any firing hits 128 and 129; in a full block firing 130 gives 130 % 127 = 3.
    // A byte that wraps from 255 to 0 still leaves the sum modulo 256 unchanged.
    const std::size_t at = begin + firing % (length - 1);
    ++data[at];
    --data[at + 1];
}

const Fault* FaultSet::find(FaultKind kind, int code) const {
    for (const auto& f : faults_) {
        if (f.kind != kind || f.times == 0) continue;
        // A query with a code matches faults for that code and unscoped ones; a query with -1
        // matches unscoped faults alone. fire() repeats this test and must stay in step with it.
        if (code < 0 ? f.code < 0 : (f.code < 0 || f.code == code)) return &f;
    }
    return nullptr;
}

std::optional<Fault> FaultSet::fire(FaultKind kind, int code) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind != kind || it->times == 0) continue;
        if (!(code < 0 ? it->code < 0 : (it->code < 0 || it->code == code))) continue;
        // The copy is taken before the countdown, so its times still includes this firing.
        // Unlimited faults have -1 and skip the decrement.
        Fault copy = *it;
        if (it->times > 0 && --it->times == 0) faults_.erase(it);
        return copy;
    }
    return std::nullopt;
}

}  // namespace hl::emu
