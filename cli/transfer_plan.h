// Which file goes where for get and put, decided before the link is used.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hostlink::cli {

struct FileMove {
    std::string from;
    std::string to;
};

struct Plan {
    std::vector<FileMove> moves;
    std::string error;  // a usage error; moves is empty then
};

// get DEVICE-FILE... [-o PATH | -d DIR]: device paths as typed (UTF-8, '/'
// or '\' between folders); the moves come from the device's bytes. Each file
// lands under its own name, in UTF-8, in DIR (or the current folder), or at
// PATH (one file only; an existing folder there takes the file under its
// name). A name the device cannot hold is refused, and so is "." or "..".
Plan plan_downloads(const std::vector<std::string>& device_files, const std::string& output_path,
                    const std::string& output_dir, const std::function<bool(const std::string&)>& is_local_dir);

// put LOCAL-FILE... [DEVICE-DIR]: the last of several arguments is the
// device folder when it is not a local file. Each file keeps its name, in
// the device's bytes; a name the device cannot hold is refused.
Plan plan_uploads(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& is_local_file);

// The printable ASCII version bytes as text (trailing blanks and NULs
// dropped), or upper-case hex when any byte is not printable.
std::string version_text(const std::array<uint8_t, 8>& bytes);

}  // namespace hostlink::cli
