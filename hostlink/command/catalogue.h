// Per-command knowledge: argument limits and checks, request payloads, and
// (catalogue.cpp) the handlers that take a command's response apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "hostlink/command/call_frame.h"
#include "hostlink/protocol/wire.h"

namespace hostlink::catalogue {

// Name limits in bytes, without the NUL.
inline constexpr std::size_t kLongNameLimit = 126;   // delete, list, rmdir, chdir, download
inline constexpr std::size_t kShortNameLimit = 63;   // mkdir, upload
inline constexpr std::size_t kPairPrefixLimit = 63;  // copy, rename: each name with its NUL

inline constexpr std::size_t kDirEntrySize = 22;
inline constexpr std::size_t kVersionSize = 8;
inline constexpr std::size_t kClockSize = 6;
inline constexpr std::size_t kSysfileSize = 512;
inline constexpr std::size_t kChkdskTextCapacity = 513;  // the caller's buffer, NUL included

// Success, or ArgumentTooLong for an empty name or one beyond the limit.
Outcome check_single_name(const char* name, std::size_t limit);
// Success; SystemError when either name is empty; ArgumentTooLong when
// either is 63 bytes or longer.
Outcome check_name_pair(const char* first, const char* second);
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
