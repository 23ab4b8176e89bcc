// hl_name_to_local and hl_name_to_device: the name rules of device_names_posix.h for C callers
// (and ctypes), with the library's usual buffers.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "hostlink/include/hostlink.h"
#include "hostlink/posix/device_names_posix.h"

namespace {

// snprintf's contract without its truncation: the whole name or nothing.
int hand_out(const std::string& name, char* out, std::size_t out_size) {
    if (name.size() > static_cast<std::size_t>(INT_MAX)) return HL_NAME_BAD_ARGUMENT;
    if (out_size > name.size()) {
        std::memcpy(out, name.c_str(), name.size() + 1);
    } else if (out_size > 0) {
        out[0] = '\0';
    }
    return static_cast<int>(name.size());
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A message cut to fit, never inside a UTF-8 character.
void hand_out_text(const std::string& text, char* out, std::size_t out_size) {
    if (out == nullptr || out_size == 0) return;
    std::size_t length = std::min(text.size(), out_size - 1);
    if (length < text.size())
        while (length > 0 && continuation_byte(text[length])) --length;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

bool bad_buffer(const char* name, const char* out, std::size_t out_size) {
    return name == nullptr || (out == nullptr && out_size > 0);
}

}  // namespace

extern "C" {

HL_API int hl_name_to_local(const char* device_name, char* out, size_t out_size) {
    if (bad_buffer(device_name, out, out_size)) return HL_NAME_BAD_ARGUMENT;
    return hand_out(hostlink::names::to_local(device_name), out, out_size);
}

HL_API int hl_name_to_device(const char* local_name, char* out, size_t out_size, char* why, size_t why_size) {
    if (bad_buffer(local_name, out, out_size)) return HL_NAME_BAD_ARGUMENT;
    const hostlink::names::DeviceName converted = hostlink::names::to_device(local_name);
    hand_out_text(converted.problem, why, why_size);
    if (converted.ok()) return hand_out(converted.name, out, out_size);
    if (out_size > 0) out[0] = '\0';
    return HL_NAME_REFUSED;
}

}  // extern "C"
