/*
 * Writes each log line to the inner log and then to the file, in binary mode so that the explicit
 * CR LF is stored unchanged.
 */
#include "core/log_mirror.h"

#include <fstream>

namespace simpleget {

LogFileMirror::LogFileMirror(LogView& inner, std::string path) : inner_(inner), path_(std::move(path)) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc);
}

void LogFileMirror::add_line(std::string_view line) {
    inner_.add_line(line);
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.write("\r\n", 2);
}

}  // namespace simpleget
