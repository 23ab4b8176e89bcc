// The public header's codes are the library's own: included by each
// platform's exports (only they see hostlink.h), so a change on either side
// fails to compile instead of passing a wrong number to the caller.
#pragma once

#include "hostlink/command/result_texts.h"
#include "hostlink/include/hostlink.h"
#include "hostlink/command/display_mode.h"
#include "hostlink/protocol/device_facts.h"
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

#if !defined(_WIN32)
static_assert(static_cast<int>(HandleOk) == HL_OK);
static_assert(static_cast<int>(HandleLinkFailed) == HL_E_LINK);
static_assert(static_cast<int>(HandleBadEntry) == HL_E_BAD_ENTRY);
static_assert(static_cast<int>(HandleCancelled) == HL_E_CANCELLED);
static_assert(static_cast<int>(HandleName) == HL_E_NAME);
static_assert(static_cast<int>(HandleTimedOut) == HL_E_TIMED_OUT);
static_assert(static_cast<int>(HandleBusy) == HL_E_BUSY);
static_assert(static_cast<int>(HandleNotConnected) == HL_E_NOT_CONNECTED);
static_assert(static_cast<int>(HandleArgument) == HL_E_ARGUMENT);
static_assert(static_cast<int>(HandlePort) == HL_E_PORT);
static_assert(static_cast<int>(HandleVerify) == HL_E_VERIFY);
static_assert(static_cast<int>(HandlePcSide) == HL_E_PC);
static_assert(static_cast<int>(HandleDevice) == HL_E_DEVICE);
#endif

static_assert(speed_row_for_code(HL_SPEED_38400)->baud == 38400 && speed_row_for_code(HL_SPEED_19200)->baud == 19200 &&
              speed_row_for_code(HL_SPEED_9600)->baud == 9600 && speed_row_for_code(HL_SPEED_4800)->baud == 4800 &&
              speed_row_for_code(HL_SPEED_2400)->baud == 2400 && speed_row_for_code(HL_SPEED_1200)->baud == 1200 &&
              speed_row_for_code(HL_SPEED_600)->baud == 600 && speed_row_for_code(HL_SPEED_300)->baud == 300);

#if !defined(_WIN32)
static_assert(HL_ATTR_READ_ONLY == attribute::ReadOnly && HL_ATTR_HIDDEN == attribute::Hidden &&
              HL_ATTR_SYSTEM == attribute::System && HL_ATTR_DIRECTORY == attribute::Directory &&
              HL_ATTR_ARCHIVE == attribute::Archive);
#endif

static_assert(DisplayMode::kProgressBar == HL_MODE_PROGRESS_BAR);
static_assert(DisplayMode::kText == HL_MODE_TEXT);
static_assert(!DisplayMode{HL_MODE_MINIMISED}.has_usable_cancel() &&
              !DisplayMode{HL_MODE_MINIMISED}.has_overall_timeout());

}  // namespace hostlink
