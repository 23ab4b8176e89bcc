// avigen - writes the progress dialog's clips into a folder:
//   avigen <folder>
// The library's resources take the files committed under
// hostlink/resources/clips; run this (target update_dialog_clips) after
// changing the artwork and commit the result.
#include <cstdio>
#include <fstream>
#include <string>

#include "clips.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    for (const auto& file : avigen::clip_files()) {
        const std::string path = std::string(argv[1]) + "/" + std::string(file.file_name);
        const auto bytes = avigen::encode_avi(file.make());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "avigen: cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s: clip %d, %zu bytes\n", path.c_str(), file.resource_id, bytes.size());
    }
    return 0;
}
