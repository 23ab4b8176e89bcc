// What the fuzz targets share: reading their input front to back (so that a
// seed can be written by hand and read in order), and the check that ends
// the run with a finding.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hostlink::fuzz {

// A broken invariant is a finding: libFuzzer keeps the input that broke it,
// and the report names the check.
// (The builtins: this clang has no std::source_location.)
inline void require(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (holds) return;
    std::fprintf(stderr, "broken invariant: %s:%d\n", file, line);
    std::abort();
}

// Bytes taken one field after another; past the end every field reads as
// zero or empty, so that any input is a complete program.
class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit ByteReader(std::string_view text)
        : ByteReader(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}

    bool empty() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() { return u16() | static_cast<std::uint32_t>(u16()) << 16; }
    std::string take(std::size_t n) {
        n = std::min(n, size_ - std::min(pos_, size_));
        std::string out(reinterpret_cast<const char*>(data_) + pos_, n);
        pos_ += n;
        return out;
    }
    // A string whose length is the next byte.
    std::string text() { return take(byte()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace hostlink::fuzz
