// Per-command work: argument checks, request payloads, and (catalogue.cpp)
// the handlers that take a command's response apart. What each command is -
// its name limit, its answer's size - is the command table's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hostlink/command/call_frame.h"
#include "hostlink/command/command_table.h"
#include "hostlink/protocol/wire.h"

namespace hostlink::catalogue {

inline constexpr std::size_t kDirEntrySize = 22;
inline constexpr std::size_t kClockSize = 6;             // what u_stime sends
inline constexpr std::size_t kChkdskTextCapacity = 513;  // the caller's buffer, NUL included

// Success, or ArgumentTooLong for an empty name or one beyond the command's limit.
Outcome check_single_name(std::uint8_t code, const char* name);
// Success; SystemError when either name is empty; ArgumentTooLong when
// either, with its NUL, is beyond the command's limit.
Outcome check_name_pair(std::uint8_t code, const char* first, const char* second);
// Success, or SystemError for a file the size field cannot carry.
Outcome check_upload_size(const UploadFacts& facts);

void fill_plain(wire::RequestBlock& block, std::uint8_t code, std::uint8_t subcode = 0);
void fill_single_name(wire::RequestBlock& block, std::uint8_t code, std::uint8_t subcode, const char* name);
void fill_name_pair(wire::RequestBlock& block, std::uint8_t code, const char* first, const char* second);
void fill_format(wire::RequestBlock& block, int format_type, const int (&params)[4]);
void fill_upload(wire::RequestBlock& block, const char* device_name, const UploadFacts& facts);
void fill_clock(wire::RequestBlock& block, const std::uint8_t* clock);

// A directory entry is refused when a field holds the "erased" pattern.
bool dir_entry_valid(const std::uint8_t* entry);

}  // namespace hostlink::catalogue

namespace hostlink {

// The engine's ResponseHandler: the answer's own code picks the handler.
ResponseDecision handle_response(std::uint8_t running_command, std::span<const std::uint8_t> packet,
                                 CommandResults& results);

}  // namespace hostlink
