// Copies the log to a file as well, for tests that drive the window program
// from outside. The window program enables it only when asked to.
#ifndef SIMPLEGET_CORE_LOG_MIRROR_H
#define SIMPLEGET_CORE_LOG_MIRROR_H

#include <string>

#include "core/download.h"

namespace simpleget {

// Passes every call on to the inner log and appends each line, with CR LF,
// to the file, which it empties first. The file is reopened per line so that
// it is complete whenever the program stops.
class LogFileMirror : public LogView {
public:
    LogFileMirror(LogView& inner, std::string path);
    void add_line(std::string_view line) override;
    void repaint() override { inner_.repaint(); }

private:
    LogView& inner_;
    std::string path_;
};

}  // namespace simpleget

#endif
