// Where the mount keeps its copies of the device's files: a folder only its user can enter, even
// on a machine shared with others.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace hostlink::mount {

using Environment = std::function<const char*(const char* name)>;

// $XDG_CACHE_HOME/hostlink/mount, else $HOME/.cache/hostlink/mount, else /tmp/hostlink-mount-<uid>
// (relative values do not count).
std::string cache_root_for(const Environment& environment, uid_t uid);

// Makes path a folder of uid's with mode 0700, making the folders missing on the way with 0700
// too. An existing folder of uid's is given mode 0700; one that belongs to someone else, or is a
// symbolic link, is refused. 0 or an errno.
int make_private_folder(const std::string& path, uid_t uid);

}  // namespace hostlink::mount
