#include "hostlink/command/result_texts.h"

#include <cstdio>

namespace hostlink {

namespace {

const char* row_text(std::int32_t code) {
    const ResultRow* row = result_row(code);
    return row != nullptr ? row->text : nullptr;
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
