#include "cli/library_link.h"

#include <hostlink.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace hostlink::cli {

namespace {

// Every call hands out its result code through err; the return value adds
// nothing the commands need beyond u_dir's total and u_chkdsk's kind.
template <class Call>
int result_of(Call call) {
    int err = HL_OK;
    call(&err);
    return err;
}

}  // namespace

#define HL_ARGS nullptr, port_, mode_, speed_

int LibraryLink::nego() {
    return result_of([&](int* e) { return u_nego(HL_ARGS, e); });
}
int LibraryLink::end() {
    return result_of([&](int* e) { return u_end(HL_ARGS, e); });
}
int LibraryLink::copy(const std::string& s, const std::string& t) {
    return result_of([&](int* e) { return u_copy(HL_ARGS, s.c_str(), t.c_str(), e); });
}
int LibraryLink::del(const std::string& n) {
    return result_of([&](int* e) { return u_del(HL_ARGS, n.c_str(), e); });
}
int LibraryLink::dir(const std::string& path, std::size_t capacity_entries, Listing& listing) {
    const std::size_t capacity = std::min<std::size_t>(capacity_entries * 22, INT_MAX / 22 * 22);
    listing.entries.assign(capacity, 0);
    int total = 0;
    const int err = result_of([&](int* e) {
        total = u_dir(HL_ARGS, path.c_str(), listing.entries.data(), static_cast<int>(capacity), &listing.dir_value, e);
        return total;
    });
    if (err) return err;
    listing.total = total;
    listing.entries.resize(std::min<std::size_t>(capacity, static_cast<std::size_t>(total) * 22));
    return err;
}
int LibraryLink::format(const std::array<int, 4>& p, int type) {
    return result_of([&](int* e) { return u_format(HL_ARGS, p[0], p[1], p[2], p[3], type, e); });
}
int LibraryLink::stdform(int type) {
    return result_of([&](int* e) { return u_stdform(HL_ARGS, type, e); });
}
int LibraryLink::ren(const std::string& o, const std::string& n) {
    return result_of([&](int* e) { return u_ren(HL_ARGS, o.c_str(), n.c_str(), e); });
}
int LibraryLink::reset() {
    return result_of([&](int* e) { return u_reset(HL_ARGS, e); });
}
int LibraryLink::ver(VersionBytes& v) {
    return result_of([&](int* e) { return u_ver(HL_ARGS, v.data(), e); });
}
int LibraryLink::download(const std::string& d, const std::string& l) {
    return result_of([&](int* e) { return u_download(HL_ARGS, d.c_str(), l.c_str(), e); });
}
int LibraryLink::upload(const std::string& l, const std::string& d) {
    return result_of([&](int* e) { return u_upload(HL_ARGS, l.c_str(), d.c_str(), e); });
}
int LibraryLink::mkdir(const std::string& n) {
    return result_of([&](int* e) { return u_mkdir(HL_ARGS, n.c_str(), e); });
}
int LibraryLink::rmdir(const std::string& n) {
    return result_of([&](int* e) { return u_rmdir(HL_ARGS, n.c_str(), e); });
}
int LibraryLink::chdir(const std::string& n) {
    return result_of([&](int* e) { return u_chdir(HL_ARGS, n.c_str(), e); });
}
int LibraryLink::gtime(ClockBytes& c) {
    return result_of([&](int* e) { return u_gtime(HL_ARGS, c.data(), e); });
}
int LibraryLink::stime(const ClockBytes& c) {
    return result_of([&](int* e) { return u_stime(HL_ARGS, c.data(), e); });
}
int LibraryLink::gpower(int& b) {
    return result_of([&](int* e) { return u_gpower(HL_ARGS, &b, e); });
}
int LibraryLink::gsysfile(SystemFile& d) {
    return result_of([&](int* e) { return u_gsysfile(HL_ARGS, d.data(), e); });
}
int LibraryLink::ssysfile(const SystemFile& d) {
    return result_of([&](int* e) { return u_ssysfile(HL_ARGS, d.data(), e); });
}
int LibraryLink::chkdsk(int mode, ChkdskResult& r) {
    char text[HL_CHKDSK_TEXT_SIZE] = {};
    int counts[2] = {};
    int code = 0;
    int kind = 0;
    const int err = result_of([&](int* e) {
        kind = u_chkdsk(HL_ARGS, mode, &code, text, counts, e);
        return kind;
    });
    if (err) return err;
    r.counted = kind == 0;
    r.counts = {counts[0], counts[1]};
    r.code = code;
    r.text = std::string(text, strnlen(text, sizeof text));
    return err;
}
FailureFacts LibraryLink::explain(int err) {
    const hl_outcome last = hl_last_outcome();
    FailureFacts facts;
    facts.text = hl_strerror(err);
    if (last.err == err) {
        facts.from_device = last.from_device != 0;
        facts.cause = last.cause;
    } else {
        // Not the call just made: err alone decides, 2 and 3 as our own codes.
        facts.from_device = err > 0 && err != HL_BAD_DIRECTORY_ENTRY && err != HL_ARGUMENT_TOO_LONG;
    }
    if (facts.from_device) facts.text = "device status " + std::to_string(err);
    return facts;
}

#undef HL_ARGS

}  // namespace hostlink::cli
