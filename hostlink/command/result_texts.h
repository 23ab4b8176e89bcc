// The English text of every result the library hands out: the err values of
// the 21 calls and the codes of the handle calls, a device's refusal
// included, from outcome_table.h. hl_strerror and a link's last-error text
// both read it, so they cannot say one code in two ways.
#pragma once

#include <cstdint>

#include "hostlink/protocol/outcome_table.h"

namespace hostlink {

// A short text for either kind of value: an err value of the 21 calls (a
// positive one other than 2 and 3 is the device's status: "device status s")
// or a handle call's code (HandleDevice - s: "the device refused: status s").
// Never null; a device status's text stays valid until the next call on the
// same thread, every other text for ever.
const char* result_text(std::int32_t code);

}  // namespace hostlink
