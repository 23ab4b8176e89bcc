// This computer's file names as messages and listings show them.
#pragma once

#include <string>
#include <string_view>

namespace hostlink::cli {

// A local path for the terminal: as it is, unless it holds a byte a terminal would act on or
// cannot show (a control character, C0, DEL or C1, or a byte that is not UTF-8); then quoted as
// ls and cp quote it (their shell-escape style), 'a'$'\n''b', which a shell reads back as the name.
// Only for showing: what is sent or written keeps the name's own bytes.
std::string shown_local(std::string_view path);

}  // namespace hostlink::cli
