// The English texts the library gives its callers where Windows has a
// dialog: the step of the running exchange, for the progress callback, and
// the meaning of a result code and of its cause.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "hostlink/command/result_texts.h"
#include "hostlink/protocol/link_types.h"
#include "hostlink/protocol/outcome.h"

namespace hostlink {

// The device name a request carries (the first of a pair), or "" for a
// command without one. request: the block from byte 0, header included.
std::string request_name(std::span<const std::uint8_t> request);

// What the exchange is doing now, e.g. "sending request", "receiving MEMO.TXT".
std::string step_text(std::uint8_t command, LinkState state, std::string_view name);

// The step of a transfer's check: a download fetched again, an upload's
// copy read back from the device.
std::string verifying_text(std::string_view name);

// cause_text, why a call ended in a few words, is in outcome_table.h.

}  // namespace hostlink
