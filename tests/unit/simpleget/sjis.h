// Test helper: Shift-JIS bytes of a UTF-8 text, so that expectations can be
// written readably and independently of the program's own byte constants.
#ifndef SIMPLEGET_TEST_SJIS_H
#define SIMPLEGET_TEST_SJIS_H

#include <iconv.h>

#include <stdexcept>
#include <string>
#include <string_view>

inline std::string sjis(std::string_view utf8) {
    iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no CP932 converter");
    std::string in(utf8);
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t src_left = in.size();
    std::size_t dst_left = out.size();
    std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) throw std::runtime_error("text not representable in CP932");
    out.resize(out.size() - dst_left);
    return out;
}

#endif
