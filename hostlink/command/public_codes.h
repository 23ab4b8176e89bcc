// The public header's codes are the library's own: included by each
// platform's exports (only they see hostlink.h), so a change on either side
// fails to compile instead of passing a wrong number to the caller.
#pragma once

#include "hostlink/include/hostlink.h"
#include "hostlink/protocol/display_mode.h"
#include "hostlink/protocol/link_types.h"

namespace hostlink {

static_assert(static_cast<int>(ResultOk) == HL_OK);
static_assert(static_cast<int>(LinkFailed) == HL_LINK_FAILED);
static_assert(static_cast<int>(Cancelled) == HL_CANCELLED);
static_assert(static_cast<int>(TimedOut) == HL_TIMED_OUT);
static_assert(static_cast<int>(LinkBusy) == HL_LINK_BUSY);
static_assert(static_cast<int>(SystemError) == HL_SYSTEM_ERROR);
static_assert(static_cast<int>(BadDirectoryEntry) == HL_BAD_DIRECTORY_ENTRY);
static_assert(static_cast<int>(ArgumentTooLong) == HL_ARGUMENT_TOO_LONG);

static_assert(DisplayMode::kProgressBar == HL_MODE_PROGRESS_BAR);
static_assert(DisplayMode::kText == HL_MODE_TEXT);
static_assert(!DisplayMode{HL_MODE_MINIMISED}.has_usable_cancel() &&
              !DisplayMode{HL_MODE_MINIMISED}.has_overall_timeout());

}  // namespace hostlink
