/*
 * Presents a host folder as the device's flash, with backslash-separated names in Shift_JIS bytes
 * that match without regard to ASCII case. File and directory operations pass their names to
 * resolve(), which splits and checks the name, walks it from the root or from cwd_, and reports
 * the on-disk spelling and whether the target exists; the operation then applies its own rules and
 * answers with a status code. cwd_ is the state they share: change_dir sets it, and rename,
 * remove_dir and format put it back to the root when its directory is gone. The seed functions
 * fill a folder with sample files directly, without going through resolve().
 */
#include "flash.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <system_error>

#include "status.h"

namespace hl::emu {
namespace fs = std::filesystem;

namespace {

bool sjis_lead(uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }
// The second byte may be 0x5C, a backslash, or an ASCII letter. Code that scans a name must
// therefore step over whole pairs, or it would split or fold in the middle of a character.
bool sjis_trail(uint8_t c) { return (c >= 0x40 && c <= 0x7E) || (c >= 0x80 && c <= 0xFC); }

bool has_wildcard(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<uint8_t>(s[i]);
        if (sjis_lead(c)) {
            ++i;
            continue;
        }
        if (c == '*' || c == '?') return true;
    }
    return false;
}

// ASCII case folding that leaves the second byte of a double-byte character alone.
std::string fold(std::string_view s) {
    std::string r(s);
    for (std::size_t i = 0; i < r.size(); ++i) {
        const auto c = static_cast<uint8_t>(r[i]);
        if (sjis_lead(c) && i + 1 < r.size()) {
            ++i;
            continue;
        }
        if (c >= 'a' && c <= 'z') r[i] = static_cast<char>(c - 32);
    }
    return r;
}

// Refusing "." and ".." means a name can only lead downwards from its starting directory. A '/'
// must be refused too, because the host path would take it as a separator.
uint16_t check_component(std::string_view comp, bool wildcards) {
    if (comp.empty() || comp == "." || comp == ".." || comp.size() > kMaxComponent) return status::kBadName;
    for (std::size_t i = 0; i < comp.size(); ++i) {
        const auto c = static_cast<uint8_t>(comp[i]);
        if (sjis_lead(c)) {
            if (i + 1 >= comp.size() || !sjis_trail(static_cast<uint8_t>(comp[i + 1]))) return status::kBadName;
            ++i;
            continue;
        }
        // Bytes 0xA1 to 0xDF pass as single-byte characters; the values refused here are control
        // codes and bytes that neither stand alone nor lead a pair.
        if (c < 0x20 || c == 0x7F || c == 0x80 || c == 0xA0 || c >= 0xFD) return status::kBadName;
        if (c == '/' || c == ':' || c == '"' || c == '<' || c == '>' || c == '|') return status::kBadName;
        if ((c == '*' || c == '?') && !wildcards) return status::kBadName;
    }
    return status::kOk;
}

// Bytes of the character at i: a lead byte and its second byte go together.
std::size_t char_length(std::string_view s, std::size_t i) {
    const bool pair =
        i + 1 < s.size() && sjis_lead(static_cast<uint8_t>(s[i])) && sjis_trail(static_cast<uint8_t>(s[i + 1]));
    // A lead byte without a valid second byte counts as one, so a scan moves forward even on
    // malformed input.
    return pair ? 2 : 1;
}

// '*' any run, '?' one character (of one or two bytes); "*.*" also matches names without a dot, as on DOS.
bool glob(std::string_view pat, std::string_view name) {
    if (pat == "*.*") return true;
    // star is the position of the last '*' seen and mark the place in the name where its run
    // currently ends. Case is not handled here, so the caller folds both sides first.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        const std::size_t pl = p < pat.size() ? char_length(pat, p) : 0;
        const std::size_t nl = char_length(name, n);
        if (p < pat.size() && ((pl == 1 && pat[p] == '?') || pat.substr(p, pl) == name.substr(n, nl))) {
            p += pl;
            n += nl;
        } else if (p < pat.size() && pl == 1 && pat[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last '*' swallows one more character and matching restarts after
            // it. For "*.TXT" and "A.B.TXT" the first dot matches but T against B fails, so mark
            // moves from 1 to 2 and then 3, where ".TXT" fits.
            p = star + 1;
            mark += char_length(name, mark);
            n = mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// Finds the entry of `dir` whose name equals `comp` without regard to case;
// an exact match wins. Symbolic links and special files are not seen.
std::optional<std::pair<std::string, bool>> find_entry(const fs::path& dir, std::string_view comp) {
    std::error_code ec;
    const std::string want = fold(comp);
    std::optional<std::pair<std::string, bool>> best;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // Folding keeps the length, so names of another length can be dropped before the costlier
        // comparison.
        if (n.size() != comp.size() || fold(n) != want) continue;
        std::error_code sec;
        const auto st = fs::symlink_status(it->path(), sec);
        if (sec || !(fs::is_regular_file(st) || fs::is_directory(st))) continue;
        if (n == comp) return std::make_pair(n, fs::is_directory(st));
        // On a case-sensitive host several names may differ only in case. Taking the smallest in
        // byte order makes the choice independent of the order in which the host lists them.
        if (!best || n < best->first) best = std::make_pair(n, fs::is_directory(st));
    }
    return best;
}

bool facts_of(const fs::path& p, bool is_dir, FlashEntry& e) {
    std::error_code ec;
    e.is_dir = is_dir;
    e.size = 0;
    if (!is_dir) {
        const auto size = fs::file_size(p, ec);
        if (ec) return false;
        // The size is capped at 0x7FFFFFFF for listings; read_file refuses a larger file instead
        // of cutting it.
        e.size = static_cast<uint32_t>(std::min<uintmax_t>(size, 0x7FFFFFFF));
    }
    const auto t = fs::last_write_time(p, ec);
    if (ec) return false;
    std::tie(e.fat_time, e.fat_date) = FlashFs::fat_time_date(t);
    return true;
}

// A file time as system time and back. Older libc++ (emscripten's) has no
// file_clock::to_sys/from_sys; its file clock counts from the system clock's
// epoch, so the count carries over as it is.
template <class FileClock = std::chrono::file_clock>
std::chrono::system_clock::time_point to_system_time(typename FileClock::time_point t) {
    using std::chrono::system_clock;
    if constexpr (requires { FileClock::to_sys(t); }) {
        return std::chrono::time_point_cast<system_clock::duration>(FileClock::to_sys(t));
    } else {
        return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(t.time_since_epoch()));
    }
}

template <class FileClock = std::chrono::file_clock>
typename FileClock::time_point to_file_time(std::chrono::system_clock::time_point t) {
    // FileClock is a template parameter so that this test depends on it: a missing from_sys then
    // selects the other branch, where a non-template function would fail to compile.
    // to_system_time relies on the same.
    if constexpr (requires { FileClock::from_sys(t); }) {
        return std::chrono::time_point_cast<typename FileClock::duration>(FileClock::from_sys(t));
    } else {
        return typename FileClock::time_point(
            std::chrono::duration_cast<typename FileClock::duration>(t.time_since_epoch()));
    }
}

std::optional<fs::file_time_type> from_fat(uint16_t fat_time, uint16_t fat_date) {
    std::tm tm{};
    // The date packs years since 1980, month and day; the time packs hours, minutes and two-second
    // units. Date 22562 gives 22562 >> 9 = 44, month 1, day 2, which is 2 January 2024, and
    // tm_year becomes 124.
    tm.tm_year = 80 + (fat_date >> 9);
    tm.tm_mon = ((fat_date >> 5) & 15) - 1;
    tm.tm_mday = fat_date & 31;
    tm.tm_hour = fat_time >> 11;
    tm.tm_min = (fat_time >> 5) & 63;
    tm.tm_sec = (fat_time & 31) * 2;
    // The bit fields can hold values such as month 0 or 15 and second 62. mktime would silently
    // carry those over into another date, so they are refused first.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
        return std::nullopt;
    // A negative tm_isdst lets mktime work out whether daylight saving time applies; fat_time_date
    // uses local time as well.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return to_file_time(std::chrono::system_clock::from_time_t(t));
}

}  // namespace

FlashFs::FlashFs(fs::path root) : root_(std::move(root)) {
    std::error_code ec;
    // A failure is not reported here; it shows later when operations find no usable root.
    fs::create_directories(root_, ec);
}

std::pair<uint16_t, uint16_t> FlashFs::fat_time_date(fs::file_time_type t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(to_system_time(t));
    std::tm tm{};
    localtime_r(&tt, &tm);
    int year = tm.tm_year + 1900;
    // Years the format cannot hold are clamped: earlier ones to 1 January 1980 at 00:00:00, later
    // ones to 31 December 2107 at 23:59:58.
    if (year < 1980) return {0, static_cast<uint16_t>((1 << 5) | 1)};
    if (year > 2107)
        return {static_cast<uint16_t>((23 << 11) | (59 << 5) | 29), static_cast<uint16_t>((127 << 9) | (12 << 5) | 31)};
    // Seconds are stored halved, so an odd second is lost: 7 becomes 3 and reads back as 6.
    const auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    const auto date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return {time, date};
}

uint16_t FlashFs::split_name(std::string_view name, bool& absolute, std::vector<std::string>& parts, bool wildcards) {
    parts.clear();
    absolute = false;
    // A name ends at its first NUL byte, and whatever follows is ignored.
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    if (name.empty()) return status::kBadName;
    std::size_t i = 0;
    if (name[0] == '\\') {
        absolute = true;
        i = 1;
    }
    std::vector<std::string> raw(1);
    for (; i < name.size(); ++i) {
        const auto c = static_cast<uint8_t>(name[i]);
        // A pair is copied whole, so a backslash that is the second byte of a character does not
        // separate components.
        if (sjis_lead(c) && i + 1 < name.size()) {
            raw.back().push_back(name[i]);
            raw.back().push_back(name[++i]);
        } else if (c == '\\') {
            raw.emplace_back();
        } else {
            raw.back().push_back(name[i]);
        }
    }
    // "A\" gives the components "A" and "", and the empty one is dropped. "A\\" still has an empty
    // component after that, which check_component refuses.
    if (raw.back().empty()) {
        if (raw.size() == 1) return absolute ? status::kOk : status::kBadName;  // "\" is the root
        raw.pop_back();                                                         // one trailing backslash is allowed
    }
    for (std::size_t j = 0; j < raw.size(); ++j) {
        // Wildcards are accepted in the last component alone, and only when the caller allows
        // them.
        if (uint16_t st = check_component(raw[j], wildcards && j + 1 == raw.size()); st != status::kOk) return st;
    }
    parts = std::move(raw);
    return status::kOk;
}

fs::path FlashFs::host_of(const std::vector<std::string>& parts) const {
    fs::path p = root_;
    for (const auto& c : parts) p /= c;
    return p;
}

// A missing last component is not an error: the result is kOk with exists false, which lets
// callers create it. Callers that need the target must test exists themselves. A missing or
// non-directory component before the last gives kNotFound.
uint16_t FlashFs::resolve(std::string_view name, Resolved& out, bool wildcards) const {
    bool absolute = false;
    std::vector<std::string> parts;
    if (uint16_t st = split_name(name, absolute, parts, wildcards); st != status::kOk) return st;
    out = Resolved{};
    if (!absolute) out.parts = cwd_;
    fs::path dir = host_of(out.parts);
    // These values hold for a name without components, the root "\", for which the loop does not
    // run.
    out.exists = true;
    out.is_dir = true;
    for (std::size_t j = 0; j < parts.size(); ++j) {
        const bool last = j + 1 == parts.size();
        // A pattern is kept in parts unresolved and with exists false; list() recognises it by
        // that combination.
        if (last && has_wildcard(parts[j])) {
            out.parts.push_back(parts[j]);
            out.exists = false;
            out.is_dir = false;
            break;
        }
        auto found = find_entry(dir, parts[j]);
        if (!found) {
            if (!last) return status::kNotFound;
            out.parts.push_back(parts[j]);
            out.exists = false;
            out.is_dir = false;
            break;
        }
        if (!last && !found->second) return status::kNotFound;
        // The on-disk spelling is stored, not the one given, so "logs\log01.txt" reaches
        // LOGS/LOG01.TXT on a case-sensitive host. A component that does not exist yet keeps the
        // spelling given.
        out.parts.push_back(found->first);
        out.is_dir = found->second;
        dir /= found->first;
    }
    out.host = host_of(out.parts);
    return status::kOk;
}

// The path returned may not exist yet, since resolve() accepts a missing last component.
std::optional<fs::path> FlashFs::host_path(std::string_view name, uint16_t* status) const {
    Resolved r;
    const uint16_t st = resolve(name, r);
    if (status) *status = st;
    if (st != status::kOk) return std::nullopt;
    return r.host;
}

uint16_t FlashFs::list(std::string_view path, std::vector<FlashEntry>& out) const {
    out.clear();
    Resolved r;
    // An empty path means the current directory here; resolve() would refuse it as a bad name.
    if (path.empty()) {
        r.parts = cwd_;
        r.host = host_of(cwd_);
        r.exists = r.is_dir = true;
    } else if (uint16_t st = resolve(path, r, true); st != status::kOk) {
        return st;
    }
    std::string pattern = "*";
    fs::path dir = r.host;
    if (!r.exists && !r.parts.empty() && has_wildcard(r.parts.back())) {
        // Pattern and names are both folded, so "*.txt" finds LOG01.TXT. The pattern is the last
        // component of r.host, so its parent is the directory to read.
        pattern = fold(r.parts.back());
        dir = r.host.parent_path();
    } else if (!r.exists) {
        return status::kNotFound;
    } else if (!r.is_dir) {
        FlashEntry e;
        e.name = r.parts.back();
        if (!facts_of(r.host, false, e)) return status::kIoError;
        out.push_back(std::move(e));
        return status::kOk;
    }
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        FlashEntry e;
        e.name = it->path().filename().string();
        // Host names that the device's naming rules do not allow are left out, as no request could
        // name them.
        if (check_component(e.name, false) != status::kOk || !glob(pattern, fold(e.name))) continue;
        std::error_code sec;
        const auto st = fs::symlink_status(it->path(), sec);
        if (sec || !(fs::is_regular_file(st) || fs::is_directory(st))) continue;
        // An entry whose size or time cannot be read, perhaps because it has just vanished, is
        // skipped without failing the whole listing.
        if (!facts_of(it->path(), fs::is_directory(st), e)) continue;
        out.push_back(std::move(e));
    }
    if (ec) return status::kIoError;
    // The host's directory order is unspecified. Names that fold alike are ordered by their bytes,
    // so the result is the same for the same content.
    std::sort(out.begin(), out.end(), [](const FlashEntry& a, const FlashEntry& b) {
        const auto fa = fold(a.name), fb = fold(b.name);
        return fa != fb ? fa < fb : a.name < b.name;
    });
    return status::kOk;
}

uint16_t FlashFs::read_file(std::string_view name, Bytes& data, FileFacts& facts) const {
    Resolved r;
    if (uint16_t st = resolve(name, r); st != status::kOk) return st;
    if (!r.exists) return status::kNotFound;
    if (r.is_dir) return status::kWrongKind;
    FlashEntry e;
    if (!facts_of(r.host, false, e)) return status::kIoError;
    std::error_code ec;
    // facts_of has capped its size, so the real one is asked for again to refuse a file that is
    // too large.
    if (fs::file_size(r.host, ec) > 0x7FFFFFFF || ec) return status::kIoError;
    std::ifstream in(r.host, std::ios::binary);
    if (!in) return status::kIoError;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return status::kIoError;
    // The size comes from the bytes read, so it agrees with data even if the file changed after
    // facts_of.
    facts = FileFacts{static_cast<uint32_t>(data.size()), e.fat_time, e.fat_date};
    return status::kOk;
}

// Applies the name checks of write_file without touching the disk, so a target can be refused
// before there is any data. Empty parts mean the root, which is no file.
uint16_t FlashFs::check_writable(std::string_view name) const {
    Resolved r;
    if (uint16_t st = resolve(name, r); st != status::kOk) return st;
    if (r.parts.empty()) return status::kBadName;
    if (r.exists && r.is_dir) return status::kWrongKind;
    return status::kOk;
}

uint16_t FlashFs::write_file(std::string_view name, std::span<const uint8_t> data,
                             std::optional<std::pair<uint16_t, uint16_t>> fat_time_date) {
    Resolved r;
    if (uint16_t st = resolve(name, r); st != status::kOk) return st;
    if (r.parts.empty()) return status::kBadName;
    if (r.exists && r.is_dir) return status::kWrongKind;
    {
        std::ofstream out(r.host, std::ios::binary | std::ios::trunc);
        if (!out) return status::kIoError;
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) return status::kIoError;
    }
    if (fat_time_date) {
        // A stamp that does not decode is ignored: the file keeps the time the host gave it and
        // the write still succeeds.
        if (auto t = from_fat(fat_time_date->first, fat_time_date->second)) {
            std::error_code ec;
            fs::last_write_time(r.host, *t, ec);
        }
    }
    return status::kOk;
}

uint16_t FlashFs::copy(std::string_view from, std::string_view to) {
    Resolved a, b;
    if (uint16_t st = resolve(from, a); st != status::kOk) return st;
    if (!a.exists) return status::kNotFound;
    if (a.is_dir) return status::kWrongKind;
    if (uint16_t st = resolve(to, b); st != status::kOk) return st;
    if (b.parts.empty()) return status::kBadName;
    // Unlike write_file, a copy does not replace an existing target, and copying a file onto
    // itself is refused here too.
    if (b.exists) return status::kExists;
    std::error_code ec;
    fs::copy_file(a.host, b.host, ec);
    return ec ? status::kIoError : status::kOk;
}

uint16_t FlashFs::rename(std::string_view from, std::string_view to) {
    Resolved a, b;
    if (uint16_t st = resolve(from, a); st != status::kOk) return st;
    if (a.parts.empty()) return status::kBadName;
    if (!a.exists) return status::kNotFound;
    if (uint16_t st = resolve(to, b); st != status::kOk) return st;
    if (b.parts.empty()) return status::kBadName;
    // A change of case only finds the entry itself as the target.
    if (b.exists && b.host != a.host) return status::kExists;
    // resolve() returned the old on-disk spelling, so the last component is taken again from the
    // request. Renaming A.TXT to a.txt would otherwise rename the file to its own name.
    if (b.exists) {
        bool absolute = false;
        std::vector<std::string> parts;
        split_name(to, absolute, parts);
        b.host = b.host.parent_path() / parts.back();
    }
    std::error_code ec;
    fs::rename(a.host, b.host, ec);
    // The renamed directory may be the current one or lie above it, and then cwd_ no longer leads
    // anywhere.
    fix_cwd();
    return ec ? status::kIoError : status::kOk;
}

uint16_t FlashFs::remove_file(std::string_view name) {
    Resolved r;
    if (uint16_t st = resolve(name, r); st != status::kOk) return st;
    if (!r.exists) return status::kNotFound;
    if (r.is_dir) return status::kWrongKind;
    std::error_code ec;
    fs::remove(r.host, ec);
    return ec ? status::kIoError : status::kOk;
}

uint16_t FlashFs::make_dir(std::string_view name) {
    Resolved r;
    if (uint16_t st = resolve(name, r); st != status::kOk) return st;
    // The root counts as existing. Parent directories are not created, because resolve() has
    // already failed when one is missing.
    if (r.parts.empty() || r.exists) return status::kExists;
    std::error_code ec;
    fs::create_directory(r.host, ec);
    return ec ? status::kIoError : status::kOk;
}

uint16_t FlashFs::remove_dir(std::string_view name) {
    Resolved r;
    if (uint16_t st = resolve(name, r); st != status::kOk) return st;
    if (r.parts.empty()) return status::kBadName;
    if (!r.exists) return status::kNotFound;
    if (!r.is_dir) return status::kWrongKind;
    std::error_code ec;
    // is_empty gives false on an error as well, so ec tells the two cases apart. Host entries that
    // listings hide, such as symbolic links, also make the directory not empty.
    if (!fs::is_empty(r.host, ec)) return ec ? status::kIoError : status::kNotEmpty;
    fs::remove(r.host, ec);
    fix_cwd();
    return ec ? status::kIoError : status::kOk;
}

uint16_t FlashFs::change_dir(std::string_view name) {
    Resolved r;
    if (uint16_t st = resolve(name, r); st != status::kOk) return st;
    if (!r.exists) return status::kNotFound;
    if (!r.is_dir) return status::kWrongKind;
    // cwd_ changes only after every check has passed, and it takes the on-disk spelling, which
    // later calls to resolve() use without looking it up again.
    cwd_ = r.parts;
    return status::kOk;
}

uint16_t FlashFs::format() {
    std::error_code ec;
    fs::create_directories(root_, ec);
    // The children are collected first, so that nothing is removed from the directory while it is
    // being iterated. The root folder itself stays.
    std::vector<fs::path> children;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return status::kIoError;
    for (const auto& c : children) {
        fs::remove_all(c, ec);
        if (ec) return status::kIoError;
    }
    cwd_.clear();
    return status::kOk;
}

void FlashFs::fix_cwd() {
    std::error_code ec;
    if (!fs::is_directory(host_of(cwd_), ec)) cwd_.clear();
}

std::string FlashFs::current_dir() const {
    std::string s = "\\";
    // A separator goes between components only, as the string already starts with one: no
    // components give "\", and LOGS with A gives "\LOGS\A".
    for (std::size_t i = 0; i < cwd_.size(); ++i) {
        if (i) s += '\\';
        s += cwd_[i];
    }
    return s;
}

// Counts the whole tree below the root, whatever the current directory is. Symbolic links count as
// neither kind, and an error ends the walk with the counts reached so far.
std::pair<uint32_t, uint32_t> FlashFs::count_entries() const {
    uint32_t files = 0, dirs = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        const auto st = fs::symlink_status(it->path(), sec);
        if (fs::is_regular_file(st)) ++files;
        if (fs::is_directory(st)) ++dirs;
    }
    return {files, dirs};
}

namespace {

// A fixed date keeps listings of the sample flash reproducible.
std::optional<fs::file_time_type> sample_stamp() {
    // The time is 3 hours, 4 minutes and 3 two-second units, so the stamp reads 2 January 2024,
    // 03:04:06.
    return from_fat((3 << 11) | (4 << 5) | 3, ((2024 - 1980) << 9) | (1 << 5) | 2);
}

// Folders named in the entries must exist already, as opening a stream does not create them.
// Failing to set a stamp is not treated as an error.
bool write_samples(const fs::path& root, const std::vector<std::pair<std::string, Bytes>>& files, std::string* error) {
    const auto stamp = sample_stamp();
    std::error_code ec;
    for (const auto& [name, data] : files) {
        const fs::path p = root / name;
        std::ofstream out(p, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!out.flush()) {
            if (error) *error = "cannot write " + p.string();
            return false;
        }
        out.close();
        if (stamp) fs::last_write_time(p, *stamp, ec);
    }
    return true;
}

}  // namespace

bool FlashFs::seed_name_samples(const fs::path& root, std::string* error) {
    // Both second bytes of 表 (95 5C) and ソ (83 5C) are a backslash.
    const std::string table = "\x95\x5C.TXT";
    const std::string japan = "\x93\xFA\x96\x7B";
    // A hex escape takes in all hex digits that follow it; the dot ends the last one here.
    const std::string software = "\x83\x5C\x83\x74\x83\x67.TXT";
    std::error_code ec;
    fs::create_directories(root / japan, ec);
    if (ec) {
        if (error) *error = "cannot make " + (root / japan).string() + ": " + ec.message();
        return false;
    }
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    const std::vector<std::pair<std::string, Bytes>> files = {
        {table, text("A name in the device's own characters.\r\n")},
        {japan + "/" + software, text("A folder and a file named in the device's own characters.\r\n")},
    };
    if (!write_samples(root, files, error)) return false;
    // The folder is stamped after its file is written, because creating a file in it changes its
    // time.
    if (const auto stamp = sample_stamp()) fs::last_write_time(root / japan, *stamp, ec);
    return true;
}

bool FlashFs::seed_demo(const fs::path& root, std::string* error) {
    std::error_code ec;
    fs::create_directories(root, ec);
    // The order matters: an error from create_directories is tested before is_empty reuses ec. A
    // folder with any content is refused, so seeding does not overwrite files.
    if (ec || !fs::is_empty(root, ec)) {
        if (error) *error = "the flash folder " + root.string() + " is not an empty folder";
        return false;
    }
    std::vector<std::pair<std::string, Bytes>> files;
    auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    files.emplace_back("README.TXT", text("Demo flash of the device emulator.\r\n"));
    files.emplace_back("HELLO.TXT", text("Hello from the device.\r\n"));
    files.emplace_back("EMPTY.DAT", Bytes{});
    files.emplace_back("ONE.BIN", Bytes{0x41});
    auto pattern = [](std::size_t n) {
        Bytes b(n);
        // The pattern repeats every 251 bytes, which does not line up with 128-byte blocks:
        // offsets 0, 128 and 256 hold 0, 128 and 5, so a lost or repeated block shows in the
        // content.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i % 251);
        return b;
    };
    files.emplace_back("B130.BIN", pattern(130));
    files.emplace_back("B256.BIN", pattern(256));
    files.emplace_back("BIG.BIN", pattern(300 * kBlockData));
    fs::create_directory(root / "LOGS", ec);
    // With the default listing page of 5, these 23 files take four full pages and a last one of 3.
    for (int i = 1; i <= 23; ++i) {
        char name[16], body[16];
        std::snprintf(name, sizeof name, "LOG%02d.TXT", i);
        std::snprintf(body, sizeof body, "log %02d\r\n", i);
        files.emplace_back(std::string("LOGS/") + name, text(body));
    }
    fs::create_directory(root / "FIVE", ec);
    // Five files exactly fill a default page, so a listing of this folder ends with an empty page.
    for (int i = 1; i <= 5; ++i) files.emplace_back("FIVE/F" + std::to_string(i) + ".TXT", text("five\r\n"));
    if (!write_samples(root, files, error)) return false;
    const auto stamp = sample_stamp();
    // Done last, since writing the files into these folders has changed the folders' own times.
    for (const char* d : {"LOGS", "FIVE"})
        if (stamp) fs::last_write_time(root / d, *stamp, ec);
    return true;
}

}  // namespace hl::emu
