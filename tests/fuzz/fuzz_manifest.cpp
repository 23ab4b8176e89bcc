// Feeds arbitrary bytes to the backup manifest's reader
// (hostlink/sync/manifest.h): a file in the backup folder that a person may
// edit or damage, or that may come from anywhere. What must hold:
// - the reader refuses with one line that says what is wrong, or gives a
//   manifest whose every local path stays inside the backup folder (relative,
//   no empty, "." or ".." component, no NUL) and names none of the backup's
//   own files (".hostlink-..." at its top), each once; whose device paths are
//   relative paths the device reads as the same components ('\' between
//   them, none empty, "." or "..", no NUL), each once whatever the case of its
//   letters; whose device folders are absolute; and whose files carry a
//   SHA-256 of 64 lower-case hex digits;
// - what it writes of that manifest reads back as the same manifest, and is
//   written again the same.
//
// Input: the manifest's bytes.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device_reading.h"
#include "fuzz_input.h"
#include "hostlink/sync/manifest.h"

using namespace hostlink::fuzz;
namespace sync = hostlink::sync;

namespace {

constexpr std::size_t kSha256HexDigits = 64;
constexpr std::uint64_t kLargestFile = 0xFFFFFFFF;

bool names_no_file(std::string_view component) {
    return component.empty() || component == "." || component == ".." || component.find('\0') != std::string_view::npos;
}

std::vector<std::string> local_components(std::string_view path) {
    std::vector<std::string> parts(1);
    for (const char c : path) {
        if (c == '/')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

void check_local_path(const std::string& path) {
    const std::vector<std::string> parts = local_components(path);
    for (const std::string& part : parts) require(!names_no_file(part));
    require(!parts.front().starts_with(sync::kReservedPrefix));
}

void check_device_path(const std::string& path) {
    for (const std::string& part : parts_between_separators(path)) require(!names_no_file(part));
}

// Absolute: a separator before each component and nothing else; the root is "\".
void check_device_folder(const std::string& folder) {
    std::string rebuilt;
    for (const std::string& part : path_components(folder)) rebuilt += "\\" + part;
    require(folder == (rebuilt.empty() ? "\\" : rebuilt));
    require(folder.find('\0') == std::string::npos);
}

bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void check_manifest(const sync::Manifest& m) {
    check_device_folder(m.device_folder);
    std::set<std::string> folded_paths;
    std::set<std::string> local_paths;
    for (const auto& [key, r] : m.records) {
        // Kept by the device's rule for names, which ignores the case of letters.
        require(key == upper_case_letters(r.device_path));
        check_device_path(r.device_path);
        check_local_path(r.local_path);
        require(folded_paths.insert(key).second);
        require(local_paths.insert(r.local_path).second);
        require(r.size <= kLargestFile);
        if (r.folder)
            require(r.sha256.empty());
        else
            require(r.sha256.size() == kSha256HexDigits && is_lower_hex(r.sha256));
    }
    for (const sync::RunRecord& run : m.runs) check_device_folder(run.device_folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const sync::ManifestRead read = sync::read_manifest({reinterpret_cast<const char*>(data), size});
    if (!read.manifest) {
        require(read.problem.starts_with("manifest: ") && read.problem.find_first_of("\r\n") == std::string::npos);
        return 0;
    }
    require(read.problem.empty());
    check_manifest(*read.manifest);
    const std::string written = sync::manifest_text(*read.manifest);
    const sync::ManifestRead again = sync::read_manifest(written);
    require(again.manifest && *again.manifest == *read.manifest);
    require(sync::manifest_text(*again.manifest) == written);
    return 0;
}
