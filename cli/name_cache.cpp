/*
 * Merges one folder listing into the text file of names remembered for a port. remember_listing
 * reads the old text, cache_after_listing takes out the folder's former lines and appends the new
 * ones, and the result goes back to disk through a rename. Folders are compared in one form only:
 * folder_key makes it from what was typed, folder_of from a cached line. The text is the only
 * state, so a folder's lines are found again by looking at the lines themselves.
 */
#include "cli/name_cache.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

namespace hostlink::cli {

namespace {

namespace fs = std::filesystem;

// Enough for a well-filled device; an old listing past it is dropped first.
constexpr std::size_t kMostCachedNames = 4000;

// '%' is escaped as well as '/', or two ports could share a file: "a/b" becomes "a%2Fb", while a
// port really named "a%2Fb" becomes "a%252Fb".
std::string escaped_key(const std::string& port) {
    std::string key;
    for (const char c : port) {
        if (c == '%')
            key += "%25";
        else if (c == '/')
            key += "%2F";
        else
            key += c;
    }
    return key;
}

// "\LOGS\" and "LOGS/" alike become "LOGS"; the root is "".
std::string folder_key(const std::string& folder) {
    std::string key;
    for (const char c : folder) key += c == '\\' ? '/' : c;
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

// The closing '/' of a folder goes first, so that "LOGS/OLD/" belongs to "LOGS" and "LOGS/" to the
// root, "".
std::string folder_of(const std::string& line) {
    std::string name = line;
    if (!name.empty() && name.back() == '/') name.pop_back();
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string last_component(const std::string& key) {
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Folds a to z only, whatever the locale; bytes of other characters must match exactly.
bool same_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> name_cache_file(const std::string& port,
                                           const std::function<const char*(const char*)>& env) {
    const auto absolute = [&](const char* name) -> std::optional<std::string> {
        const char* value = env(name);
        if (value && *value == '/') return std::string(value);
        return std::nullopt;
    };
    if (auto cache = absolute("XDG_CACHE_HOME")) return *cache + "/hostlink/names/" + escaped_key(port);
    if (auto home = absolute("HOME")) return *home + "/.cache/hostlink/names/" + escaped_key(port);
    return std::nullopt;
}

std::string cache_after_listing(const std::string& cached, const std::string& folder, const std::string& shown) {
    const std::string key = folder_key(folder);
    const std::vector<std::string> listed = lines_of(shown);
    if (key.find_first_of("*?") != std::string::npos) return cached;
    // `ls LOGS/log01.txt` shows the one line "LOG01.TXT", which says nothing of the rest of LOGS.
    // A lone subfolder does not match here, since its line ends with '/'.
    if (listed.size() == 1 && same_ignoring_ascii_case(listed[0], last_component(key))) return cached;  // a file
    std::vector<std::string> kept;
    // Only the folder's direct entries go: a listing of LOGS drops "LOGS/A.TXT" but keeps
    // "LOGS/OLD/B.TXT", whose folder is "LOGS/OLD".
    for (const auto& line : lines_of(cached))
        if (folder_of(line) != key) kept.push_back(line);
    for (const auto& name : listed) kept.push_back(key.empty() ? name : key + "/" + name);
    // The new names stand last, so cutting at the front loses the oldest: 4100 lines start at
    // index 100.
    const std::size_t from = kept.size() > kMostCachedNames ? kept.size() - kMostCachedNames : 0;
    std::string text;
    for (std::size_t i = from; i < kept.size(); ++i) text += kept[i] + "\n";
    return text;
}

void remember_listing(const std::string& cache_file, const std::string& folder, const std::string& shown) {
    std::error_code ec;
    const fs::path file(cache_file);
    fs::create_directories(file.parent_path(), ec);
    if (ec) return;
    // Stays empty when there is no file yet, so the first listing starts from nothing.
    std::string cached;
    {
        std::ifstream in(file, std::ios::binary);
        cached.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Written beside and renamed over, so that a completion never reads half a file.
    const fs::path part = cache_file + "." + std::to_string(::getpid());
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << cache_after_listing(cached, folder, shown);
        // A full disk shows at the latest here, before the rename, so the earlier file stays as it
        // was.
        if (!out.flush()) {
            fs::remove(part, ec);
            return;
        }
    }
    fs::rename(part, file, ec);
    if (ec) fs::remove(part, ec);
}

}  // namespace hostlink::cli
