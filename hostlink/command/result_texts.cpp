#include "hostlink/command/result_texts.h"

#include <cstdio>
#include <optional>

#include "hostlink/protocol/link_types.h"

namespace hostlink {

namespace {

// One row per meaning, with the number each kind of value gives it.
struct ResultRow {
    std::optional<std::int32_t> err;  // none: only a handle call says it
    HandleCode code;
    const char* text;
};
constexpr ResultRow kResults[] = {
    {ResultOk, HandleOk, "success"},
    {LinkFailed, HandleLinkFailed, "the link failed"},
    {BadDirectoryEntry, HandleBadEntry, "the device sent a damaged directory entry"},
    {Cancelled, HandleCancelled, "cancelled"},
    {ArgumentTooLong, HandleName, "a name that is empty or longer than the device takes"},
    {TimedOut, HandleTimedOut, "the device did not answer in time"},
    {LinkBusy, HandleBusy, "the link is busy: another program is using the port"},
    {std::nullopt, HandleNotConnected, "the link is not connected"},
    {std::nullopt, HandleArgument, "a missing argument or a value out of range"},
    {std::nullopt, HandlePort, "the port cannot be opened or is not a serial port"},
    {std::nullopt, HandleVerify, "a checked transfer could not be made to agree: the line may be disturbed"},
    {SystemError, HandlePcSide, "a PC-side failure"},
};

// The lookup takes a number for either kind of value: no number may stand
// for two meanings.
constexpr bool says(const ResultRow& row, std::int32_t n) { return row.err == n || row.code == n; }
constexpr bool each_number_means_one_thing() {
    for (const ResultRow& a : kResults)
        for (const ResultRow& b : kResults) {
            if (&a == &b) continue;
            if (says(b, a.code) || (a.err && says(b, *a.err))) return false;
        }
    return true;
}
static_assert(each_number_means_one_thing());

const char* row_text(std::int32_t code) {
    for (const ResultRow& row : kResults)
        if (says(row, code)) return row.text;
    return nullptr;
}

const char* formatted(const char* format, long value) {
    thread_local char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

const char* result_text(std::int32_t code) {
    if (const char* text = row_text(code)) return text;
    if (code > 0 && code <= kHighestDeviceStatus) return formatted("device status %ld", code);
    const long status = static_cast<long>(HandleDevice) - code;
    if (status >= 1 && status <= kHighestDeviceStatus) return formatted("the device refused: status %ld", status);
    return formatted("unknown result %ld", code);
}

}  // namespace hostlink
